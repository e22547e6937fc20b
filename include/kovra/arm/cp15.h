@ System-control coprocessor registers, named once (ARMv7 ARM B4 / B8).
@ Use: mrc_reg r0, SCTLR  /  mcr_reg r0, SCTLR.
#pragma once

.macro mrc_reg rt, cp, opc1, crn, crm, opc2
        mrc     \cp, \opc1, \rt, \crn, \crm, \opc2
.endm
.macro mcr_reg rt, cp, opc1, crn, crm, opc2
        mcr     \cp, \opc1, \rt, \crn, \crm, \opc2
.endm
@ 64-bit registers (ARMv5TE and later): mrrc_reg low, high, NAME.
.macro mrrc_reg rt, rt2, cp, opc1, crm
        mrrc    \cp, \opc1, \rt, \rt2, \crm
.endm

@ Identification
#define MIDR            p15, 0, c0, c0, 0
#define CTR             p15, 0, c0, c0, 1
#define MPIDR           p15, 0, c0, c0, 5
#define ID_PFR1         p15, 0, c0, c1, 1
#define ID_MMFR0        p15, 0, c0, c1, 4
#define ID_MMFR1        p15, 0, c0, c1, 5
@ ID_PFR1 bits 19-16: generic timer present when non-zero
#define ID_PFR1_GENERIC_TIMER_SHIFT 16

@ Generic timer, virtual count (64-bit: mrrc_reg)
#define CNTVCT          p15, 1, c14

@ PL1 control and translation
#define SCTLR           p15, 0, c1, c0, 0
#define TTBR0           p15, 0, c2, c0, 0
#define TTBCR           p15, 0, c2, c0, 2
#define DACR            p15, 0, c3, c0, 0

@ HYP mode (virtualization extensions)
#define HSCTLR          p15, 4, c1, c0, 0
#define HCR             p15, 4, c1, c1, 0
#define HDCR            p15, 4, c1, c1, 1
#define HCPTR           p15, 4, c1, c1, 2
#define HSTR            p15, 4, c1, c1, 3
#define HVBAR           p15, 4, c12, c0, 0
#define VPIDR           p15, 4, c0, c0, 0
#define VMPIDR          p15, 4, c0, c0, 5

@ Program status word fields
#define PSR_MODE_MASK   0x1f
#define PSR_MODE_USR    0x10
#define PSR_MODE_SVC    0x13
#define PSR_MODE_HYP    0x1a
#define PSR_F           0x40
#define PSR_I           0x80
#define PSR_A           0x100

@ SCTLR / HSCTLR bits
#define SCTLR_M         (1 << 0)
#define SCTLR_A         (1 << 1)
#define SCTLR_C         (1 << 2)
#define SCTLR_CP15BEN   (1 << 5)
#define SCTLR_I         (1 << 12)
#define SCTLR_TE        (1 << 30)
