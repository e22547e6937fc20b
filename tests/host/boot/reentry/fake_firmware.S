@ A stand-in for UEFI firmware at its hand-over: puts the processor in the
@ state a case names and calls the image's firmware_reentry as the UEFI stub
@ does, with the destination, QEMU's device tree (virt places it at the
@ bottom of RAM when no kernel is given) and the tree's totalsize.
@ Entered by QEMU's loader in SVC (or HYP with virtualization=on), MMU and
@ caches off, no stack. Built per case with -DFIRMWARE_SYSTEM_MODE or
@ -DFIRMWARE_HYP_MMU_ON and --defsym reentry_address=...
#include "kovra/arm/cp15.h"

@ HTCR: 32-bit input (T0SZ 0), table walks inner/outer write-back
@ write-allocate (IRGN0, ORGN0 = 1) and inner shareable (SH0 = 3); bits 31
@ and 23 are ones (ARMv7 ARM, HTCR).
#define HTCR_FLAT       ((1 << 31) | (1 << 23) | (3 << 12) | (1 << 10) | (1 << 8))
@ HMAIR0: attribute 0 normal write-back memory, attribute 1 device.
#define HMAIR0_ATTRS    0x04ff
@ First-level 1 GiB block descriptors of the long-descriptor format:
@ block type, AttrIndx, AP[1] (should be one at PL2), inner shareable,
@ access flag; XN (bit 54, bit 22 of the high word) on the device blocks.
#define BLOCK           (1 | (1 << 6) | (3 << 8) | (1 << 10))
#define BLOCK_NORMAL    (BLOCK | (0 << 2))
#define BLOCK_DEVICE    (BLOCK | (1 << 2))
#define BLOCK_XN_HIGH   (1 << 22)

        .arm
        .syntax unified
        .arch   armv7-a
        .arch_extension virt
        .global _start
_start:
#ifdef FIRMWARE_SYSTEM_MODE
        @ System mode with interrupts unmasked: the launch must keep both.
        cpsie   if, #0x1f
#endif
#ifdef FIRMWARE_HYP_MMU_ON
        @ HYP with its own MMU and caches on and the CP15 barriers disabled,
        @ as U-Boot hands over to a UEFI application: HSCTLR = M, C, I.
        adr     r0, hyp_flat_map
        mov     r1, #0
        mcrr_reg r0, r1, HTTBR
        ldr     r0, =HTCR_FLAT
        mcr_reg r0, HTCR
        ldr     r0, =HMAIR0_ATTRS
        mcr_reg r0, HMAIR0
        isb
        ldr     r0, =(SCTLR_M | SCTLR_C | SCTLR_I)
        mcr_reg r0, HSCTLR
        isb
#endif
        ldr     r1, =0x40000000                 @ device tree
        ldr     r2, [r1, #4]
        rev     r2, r2                          @ totalsize is big-endian
        ldr     r0, =0x44008000                 @ kernel_destination
        ldr     r3, =reentry_address
        bx      r3
        .ltorg

#ifdef FIRMWARE_HYP_MMU_ON
        .balign 32
hyp_flat_map:
        .word   0x00000000 | BLOCK_DEVICE, BLOCK_XN_HIGH        @ flash, devices
        .word   0x40000000 | BLOCK_NORMAL, 0                    @ RAM
        .word   0x80000000 | BLOCK_DEVICE, BLOCK_XN_HIGH
        .word   0xc0000000 | BLOCK_DEVICE, BLOCK_XN_HIGH
#endif
