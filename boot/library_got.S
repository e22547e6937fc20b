@ relocate_library_got: makes libfdt's GOT valid where the image runs.
@ libfdt is PIC code that reads __stack_chk_guard through its GOT, and it runs
@ before the address-table fix-up (choose_ram_base on the boot-loader road)
@ and on the whole UEFI road; the GOT words hold link-time addresses (the
@ image is linked at 0), so the load displacement is added to each of them.
@ Our own code never uses the GOT (checked when the boot program is built).
@ Called once per road: by image_entry before choose_ram_base and by
@ uefi_image_entry first thing; a second call would add the displacement again.
@ Any privileged mode, MMU and caches as they are; no stack, no statics.
@ In: nothing. Out: nothing. Clobbers r0-r3, r12 and the flags (AAPCS).
#include "kovra/arm/asm.h"

        .arm
        .section .text.library_got, "ax", %progbits
func relocate_library_got
        adr     r0, .Lgot_words
        ldr     r1, [r0]
        subs    r1, r0, r1                      @ load displacement
        beq     2f
        ldr     r2, [r0, #4]
        add     r2, r0, r2                      @ running GOT start
        ldr     r3, [r0, #8]
        add     r3, r0, r3                      @ running GOT end
1:      cmp     r2, r3
        bhs     2f
        ldr     r12, [r2]
        add     r12, r12, r1
        str     r12, [r2], #4
        b       1b
2:      ret
endfunc relocate_library_got

        .balign 4
.Lgot_words:
        .word   .Lgot_words                     @ link address
        .word   library_got_start - .Lgot_words @ distances
        .word   library_got_end - .Lgot_words
