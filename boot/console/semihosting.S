@ debug_console_put for test images (kovra-mkimage --debug-console
@ semihosting): each byte through SYS_WRITEC, so that a semihosting host
@ (QEMU with -semihosting-config enable=on) shows the decompressor's messages.
@ SVC or HYP, MMU and caches as they are, on the boot_stack, after the
@ address-table fix-up.
@ In: r0 = one byte. Out: nothing. Keeps every register but r0, r1, r12 (AAPCS).
#include "kovra/arm/asm.h"
#include "../semihosting.h"

        .arm
        .text
func debug_console_put
        @ The SVC overwrites lr in SVC mode, and SYS_WRITEC takes the byte
        @ by address: both go on the stack.
        stmfd   sp!, {r0, lr}
        mov     r1, sp
        mov     r0, #SEMIHOSTING_SYS_WRITEC
        svc     #SEMIHOSTING_SVC
        ldmfd   sp!, {r0, lr}
        ret
endfunc debug_console_put
