@ A stand-in boot loader: enters the image at image_address in SVC with the
@ machine type and the boot data in r1 and r2, as a loader does.
@ Entered by QEMU's loader in SVC, MMU and caches off, no stack. Built per
@ case with --defsym image_address=..., tree_address=...
        .arm
        .syntax unified
        .global _start
_start:
        ldr     r0, =0x5a5a5a5a                 @ r0 is ignored by the image
        ldr     r1, =0x1234                     @ machine type
        ldr     r2, =tree_address
        ldr     r3, =image_address
        mov     pc, r3
        .ltorg
