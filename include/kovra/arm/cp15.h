/* Turns register names into coprocessor instructions: the preprocessor expands a name to its
   operand list, and the macro puts the core register in its place, so mrc_reg r0, SCTLR becomes
   mrc p15, 0, r0, c1, c0, 0. The 64-bit names CNTVCT and HTTBR carry three operands and fit only
   mrrc_reg and mcrr_reg. TTBR0 and PU_DCACHEABLE expand alike, so the caller must know the
   processor before choosing a meaning. The CTR masks apply after the shift, while those for
   ID_MMFR1, ID_PFR1 and ID_ISAR4 are already in place. An older CTR with D size field 4 means
   0x400 << 4, or 16 KiB. */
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
.macro mcrr_reg rt, rt2, cp, opc1, crm
        mcrr    \cp, \opc1, \rt, \rt2, \crm
.endm

@ Identification
#define MIDR            p15, 0, c0, c0, 0
#define CTR             p15, 0, c0, c0, 1
#define MPIDR           p15, 0, c0, c0, 5
#define ID_PFR1         p15, 0, c0, c1, 1
#define ID_MMFR0        p15, 0, c0, c1, 4
#define ID_MMFR1        p15, 0, c0, c1, 5
#define ID_ISAR4        p15, 0, c0, c2, 4
@ ID_PFR1 bits 19-16: generic timer present when non-zero
#define ID_PFR1_GENERIC_TIMER_SHIFT 16

@ Generic timer, virtual count (64-bit: mrrc_reg)
#define CNTVCT          p15, 1, c14

@ PL1 control and translation
#define SCTLR           p15, 0, c1, c0, 0
#define TTBR0           p15, 0, c2, c0, 0
#define TTBCR           p15, 0, c2, c0, 2
#define DACR            p15, 0, c3, c0, 0
#define VBAR            p15, 0, c12, c0, 0

@ Protection unit (ARM740T, ARM940T, ARM946E-S): same coordinates as the
@ translation registers of MMU parts, different meaning
#define PU_DCACHEABLE   p15, 0, c2, c0, 0
#define PU_ICACHEABLE   p15, 0, c2, c0, 1
#define PU_DBUFFERABLE  p15, 0, c3, c0, 0
#define PU_DATA_AP      p15, 0, c5, c0, 0
#define PU_INSN_AP      p15, 0, c5, c0, 1
#define PU_REGION7_DATA p15, 0, c6, c7, 0
#define PU_REGION7_INSN p15, 0, c6, c7, 1

@ Cache, branch-predictor and TLB maintenance (write-only operations)
@ ARM740T: invalidate the unified cache
#define CACHE_INV_740   p15, 0, c7, c0, 0
#define ICIALLU         p15, 0, c7, c5, 0
@ flush prefetch buffer before ARMv7
#define CP15ISB         p15, 0, c7, c5, 4
#define BPIALL          p15, 0, c7, c5, 6
@ invalidate the whole data cache
#define DCIALL          p15, 0, c7, c6, 0
@ invalidate both caches
#define IDCIALL         p15, 0, c7, c7, 0
@ drain write buffer before ARMv6
#define CP15DSB         p15, 0, c7, c10, 4
@ clean and invalidate the whole data cache
#define DCCIALL         p15, 0, c7, c14, 0
#define DCCIMVAC        p15, 0, c7, c14, 1
@ clean and invalidate one entry by index
#define DCCIINDEX       p15, 0, c7, c14, 2
@ test, clean, invalidate: read into APSR_nzcv
#define DCTCI           p15, 0, c7, c14, 3
@ clean and invalidate the unified cache
#define UCCIALL         p15, 0, c7, c15, 0
#define TLBIALL         p15, 0, c8, c7, 0

@ HYP mode (virtualization extensions)
#define HSCTLR          p15, 4, c1, c0, 0
#define HCR             p15, 4, c1, c1, 0
#define HDCR            p15, 4, c1, c1, 1
#define HCPTR           p15, 4, c1, c1, 2
#define HSTR            p15, 4, c1, c1, 3
#define HVBAR           p15, 4, c12, c0, 0
@ HYP stage-1 translation (long-descriptor format; HTTBR is 64-bit: mcrr_reg)
#define HTCR            p15, 4, c2, c0, 2
#define HMAIR0          p15, 4, c10, c2, 0
#define HTTBR           p15, 4, c2
@ Hyp Syndrome Register: why the last exception entered HYP
#define HSR             p15, 4, c5, c2, 0
#define VPIDR           p15, 4, c0, c0, 0
#define VMPIDR          p15, 4, c0, c0, 5
@ GIC system-register enable for HYP
#define ICC_HSRE        p15, 4, c12, c9, 5
#define ICH_HCR         p15, 4, c12, c11, 0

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
@ write buffer before ARMv6; RAO later
#define SCTLR_W         (1 << 3)
@ 32-bit exception handlers on ARMv3; RAO later
#define SCTLR_P         (1 << 4)
@ 32-bit data addresses on ARMv3; CP15BEN on ARMv7
#define SCTLR_D         (1 << 5)
#define SCTLR_ITD       (1 << 7)
#define SCTLR_SED       (1 << 8)
#define SCTLR_RR        (1 << 14)
#define SCTLR_WXN       (1 << 19)
#define SCTLR_UWXN      (1 << 20)
#define SCTLR_U         (1 << 22)
#define SCTLR_TRE       (1 << 28)
#define SCTLR_TE        (1 << 30)

@ TTBCR bits
#define TTBCR_N_MASK    0x7
#define TTBCR_PD0       (1 << 4)
#define TTBCR_EAE       (1 << 31)

@ ID register fields
@ bits 3-0: VMSA support
#define ID_MMFR0_VMSA_MASK        0xf
@ bits 19-16: whole-cache ops, separate L1 D
#define ID_MMFR1_L1_DC_WHOLE_MASK (0xf << 16)
@ bits 31-28: GIC system registers
#define ID_PFR1_GIC_MASK          (0xf << 28)
@ bits 19-16: DMB, DSB and ISB instructions
#define ID_ISAR4_BARRIER_MASK     (0xf << 16)

@ CTR: ARMv7 format (bits 31-29 = 0b100) and the older ARMv4-ARMv6 format
#define CTR_FORMAT_SHIFT          29
#define CTR_FORMAT_V7             4
@ log2(words) of the smallest D line
#define CTR_V7_DMINLINE_SHIFT     16
#define CTR_V7_DMINLINE_MASK      0xf
@ D size: 0x400 << field (bits 20-18)
#define CTR_OLD_DSIZE_SHIFT       18
#define CTR_OLD_DSIZE_MASK        0x7
@ D size multiplier: one and a half
#define CTR_OLD_DM                (1 << 14)
@ D line: 8 << field (bits 13-12)
#define CTR_OLD_DLEN_SHIFT        12
#define CTR_OLD_DLEN_MASK         0x3

@ HDCR and GIC system-register bits
#define HDCR_HPMN_MASK  0x1f
#define ICC_SRE_SRE     (1 << 0)
#define ICC_SRE_ENABLE  (1 << 3)
