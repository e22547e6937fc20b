@ A stand-in for UEFI firmware at its hand-over: puts the processor in the
@ state a case names and calls the image's firmware_reentry as the UEFI stub
@ does, with the destination, QEMU's device tree (virt places it at the
@ bottom of RAM when no kernel is given) and the tree's totalsize.
@ Entered by QEMU's loader in SVC (or HYP with virtualization=on), MMU and
@ caches off, no stack. Built per case with -DFIRMWARE_SYSTEM_MODE and
@ --defsym reentry_address=...
        .arm
        .syntax unified
        .arch   armv7-a
        .global _start
_start:
#ifdef FIRMWARE_SYSTEM_MODE
        @ System mode with interrupts unmasked: the launch must keep both.
        cpsie   if, #0x1f
#endif
        ldr     r1, =0x40000000                 @ device tree
        ldr     r2, [r1, #4]
        rev     r2, r2                          @ totalsize is big-endian
        ldr     r0, =0x44008000                 @ kernel_destination
        ldr     r3, =reentry_address
        bx      r3
        .ltorg
