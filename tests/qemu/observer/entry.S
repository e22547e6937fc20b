@ Entry, vectors and register helpers of the cache-maintenance observer: a
@ bare program that plays the boot loader or the firmware for a boot image
@ and watches, from HYP mode, every CP15 cache, barrier and TLB operation and
@ every SCTLR access the image makes in SVC (HSTR traps them).
@ State: entered by QEMU's reset on virt with virtualization on (cortex-a15
@ or cortex-a7): HYP mode, HYP MMU and caches off, at the link address. The
@ observer stays in HYP with its MMU off throughout; the guest runs in SVC.
#include "kovra/arm/asm.h"
#include "kovra/arm/cp15.h"

#define PSR_SVC_ALL_MASKED (PSR_MODE_SVC | PSR_A | PSR_I | PSR_F)

        .arm
        .syntax unified
        .arch   armv7-a
        .arch_extension virt
        .section .text.entry, "ax", %progbits

@ _start: In: reset state (HYP). Clears the BSS, sets the HYP stack, the HYP
@ vectors and the guest's catch-all vectors, then runs observer_main (which
@ never returns).
        .global _start
_start:
        ldr     r0, =observer_bss_start
        ldr     r1, =observer_bss_end
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b
        ldr     sp, =hyp_stack_top
        ldr     r0, =observer_hyp_vectors
        mcr_reg r0, HVBAR
        ldr     r0, =observer_guest_vectors
        mcr_reg r0, VBAR
        isb
        bl      observer_main
        b       .

@ observer_hyp_vectors: slot 5 (Hyp Trap) takes the trapped CP15 accesses;
@ anything else that reaches HYP ends the run.
        .balign 32
observer_hyp_vectors:
        .irp    slot, 0, 1, 2, 3, 4
        b       hyp_slot_\slot
        .endr
        b       observer_trap_entry             @ 0x14
        .irp    slot, 6, 7
        b       hyp_slot_\slot
        .endr
        .irp    slot, 0, 1, 2, 3, 4, 6, 7
hyp_slot_\slot:
        mov     r0, #\slot
        b       hyp_unexpected
        .endr
@ hyp_unexpected: In: r0 = slot. Out: never returns.
hyp_unexpected:
        ldr     sp, =hyp_stack_top
        mrc_reg r1, HSR
        mrs     r2, ELR_hyp
        bl      observer_hyp_unexpected
        b       .

@ observer_trap_entry: a trapped CP15 access from the guest.
@ In: the guest's r0-r12 and LR_usr (HYP shares them), sp = hyp_stack_top
@ (each trap starts from the same empty stack). Out: back to the guest at
@ the address observer_trap returns, with the frame's registers, which a
@ trapped read has changed.
observer_trap_entry:
        push    {r0-r12, lr}
        mov     r0, sp                          @ the frame
        mrc_reg r1, HSR
        mrs     r2, ELR_hyp
        mrs     r3, spsr
        bl      observer_trap
        msr     ELR_hyp, r0
        pop     {r0-r12, lr}
        eret

@ observer_guest_vectors: the guest's own vectors (VBAR). The images under
@ test take no exception in SVC, so any one of them ends the run.
        .balign 32
observer_guest_vectors:
        .irp    slot, 0, 1, 2, 3, 4, 5, 6, 7
        b       guest_slot_\slot
        .endr
        .irp    slot, 0, 1, 2, 3, 4, 5, 6, 7
guest_slot_\slot:
        mov     r0, #\slot
        b       guest_unexpected
        .endr
@ guest_unexpected: In: r0 = slot, lr = the guest's return address.
@ Out: never returns.
guest_unexpected:
        mov     r1, lr
        ldr     sp, =guest_stack_top
        bl      observer_guest_exception
        b       .
        .ltorg

        .text
@ observer_enter_guest: In: r0 = entry address, r1-r3 = the guest's r0-r2.
@ Out: never returns; the guest starts at r0 in SVC with A, I and F masked,
@ its other registers zero. The HYP stack is reset for the traps.
func observer_enter_guest
        msr     ELR_hyp, r0
        ldr     r0, =PSR_SVC_ALL_MASKED
        msr     spsr_cxsf, r0
        ldr     sp, =hyp_stack_top
        mov     r0, r1
        mov     r1, r2
        mov     r2, r3
        mov     r3, #0
        mov     r4, #0
        mov     r5, #0
        mov     r6, #0
        mov     r7, #0
        mov     r8, #0
        mov     r9, #0
        mov     r10, #0
        mov     r11, #0
        mov     r12, #0
        mov     lr, #0
        eret
        .ltorg
endfunc observer_enter_guest

@ observer_set_traps: In: r0 = HSTR value. Out: HCR = 0, HSTR = r0.
@ Clobbers r1.
func observer_set_traps
        mov     r1, #0
        mcr_reg r1, HCR
        mcr_reg r0, HSTR
        isb
        bx      lr
endfunc observer_set_traps

@ observer_enable_guest_mmu: the firmware's flat mapping for the guest.
@ In: r0 = translation table, r1 = SCTLR bits to set. Out: PL1 TTBR0 = r0,
@ TTBCR = 0, every domain manager, TLB empty, SCTLR |= r1. Clobbers r2.
func observer_enable_guest_mmu
        mcr_reg r0, TTBR0
        mov     r2, #0
        mcr_reg r2, TTBCR
        mvn     r2, #0
        mcr_reg r2, DACR
        mov     r2, #0
        mcr_reg r2, TLBIALL
        dsb
        isb
        mrc_reg r2, SCTLR
        orr     r2, r2, r1
        mcr_reg r2, SCTLR
        isb
        bx      lr
endfunc observer_enable_guest_mmu

@ observer_invalidate_tlb: carries out a trapped TLB operation for the guest
@ by invalidating everything. In: nothing. Out: nothing. Clobbers r0.
func observer_invalidate_tlb
        mov     r0, #0
        mcr_reg r0, TLBIALL
        dsb
        isb
        bx      lr
endfunc observer_invalidate_tlb

@ observer_read_sctlr: Out: r0 = the guest's (PL1) SCTLR.
func observer_read_sctlr
        mrc_reg r0, SCTLR
        bx      lr
endfunc observer_read_sctlr

@ observer_write_sctlr: In: r0 = the guest's new SCTLR. Out: written.
func observer_write_sctlr
        mcr_reg r0, SCTLR
        isb
        bx      lr
endfunc observer_write_sctlr

@ Identification registers as the guest reads them (its MIDR and MPIDR are
@ VPIDR and VMPIDR). In: nothing. Out: r0 = the register.
func observer_read_midr
        mrc_reg r0, VPIDR
        bx      lr
endfunc observer_read_midr

func observer_read_mpidr
        mrc_reg r0, VMPIDR
        bx      lr
endfunc observer_read_mpidr

func observer_read_ctr
        mrc_reg r0, CTR
        bx      lr
endfunc observer_read_ctr

func observer_read_id_pfr1
        mrc_reg r0, ID_PFR1
        bx      lr
endfunc observer_read_id_pfr1

func observer_read_id_mmfr0
        mrc_reg r0, ID_MMFR0
        bx      lr
endfunc observer_read_id_mmfr0

func observer_read_id_mmfr1
        mrc_reg r0, ID_MMFR1
        bx      lr
endfunc observer_read_id_mmfr1

func observer_read_id_isar4
        mrc_reg r0, ID_ISAR4
        bx      lr
endfunc observer_read_id_isar4

@ observer_read_sp_svc / observer_read_lr_svc: Out: r0 = the guest's SVC
@ stack pointer or link register (a trapped write from r13 or r14).
func observer_read_sp_svc
        mrs     r0, SP_svc
        bx      lr
endfunc observer_read_sp_svc

func observer_read_lr_svc
        mrs     r0, LR_svc
        bx      lr
endfunc observer_read_lr_svc
