@ Entry, exception vectors and semihosting calls of the XZ runner, a bare
@ program that QEMU's loader starts on virt in SVC mode with the MMU and the
@ caches off (runner.ld gives the layout).
#include "kovra/arm/asm.h"
#include "semihosting.h"

#define SEMIHOSTING_SYS_EXIT_EXTENDED   0x20    @ r1 -> {reason, exit code}
#define ADP_STOPPED_APPLICATION_EXIT    0x20026

        .arm
        .section .text.entry, "ax", %progbits

@ _start: In: reset state. Sets the stack, clears the BSS (the decoder's
@ statics among it, as the start code leaves them) and runs runner_main,
@ which ends the run itself.
func _start
        ldr     sp, =runner_stack_top
        ldr     r0, =runner_bss_start
        ldr     r1, =runner_bss_end
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b
        bl      runner_main
        b       .
endfunc _start

@ runner_write0: In: r0 = NUL-terminated text. Out: nothing; keeps every
@ register but r0, r1, r12 (AAPCS). The SVC overwrites lr in SVC mode.
func runner_write0
        push    {r4, lr}
        mov     r1, r0
        mov     r0, #SEMIHOSTING_SYS_WRITE0
        svc     #SEMIHOSTING_SVC
        pop     {r4, lr}
        ret
endfunc runner_write0

@ runner_exit: In: r0 = exit status of QEMU. Does not return.
func runner_exit
        sub     sp, sp, #8
        ldr     r1, =ADP_STOPPED_APPLICATION_EXIT
        str     r1, [sp]
        str     r0, [sp, #4]
        mov     r1, sp
        mov     r0, #SEMIHOSTING_SYS_EXIT_EXTENDED
        svc     #SEMIHOSTING_SVC
        b       .
endfunc runner_exit

@ The exception vectors, at address 0, too far from the program for a
@ branch: each slot loads the address of its stub below. Every exception
@ ends the run through runner_exception with r0 = the slot (0-7) and r1 = lr
@ of the exception, on a fresh stack.
        .section .vectors, "ax", %progbits
        .global runner_vectors
runner_vectors:
        .irp    slot, 0, 1, 2, 3, 4, 5, 6, 7
        ldr     pc, .Lvector_stub_\slot
        .endr
        .irp    slot, 0, 1, 2, 3, 4, 5, 6, 7
.Lvector_stub_\slot:
        .word   .Lvector_\slot
        .endr

        .text
        .irp    slot, 0, 1, 2, 3, 4, 5, 6, 7
.Lvector_\slot:
        mov     r0, #\slot
        b       .Lvector_taken
        .endr
.Lvector_taken:
        mov     r1, lr
        ldr     sp, =runner_stack_top
        bl      runner_exception
        b       .
        .ltorg
