@ HYP-mode monitor: a HYP vector table and a Hypervisor Call handler through
@ which the start code, once it has left HYP for SVC, asks HYP mode for a new
@ vector base (request 0) or a jump in HYP mode (request 1).
@ install_hyp_monitor runs in any mode (it acts only in HYP), the rest in HYP
@ or SVC on processors with the virtualization extensions. MMU and caches in
@ any state, no stack, no memory writes, before or after the address-table
@ fix-up: everything is reached PC-relatively.
#include "kovra/arm/asm.h"
#include "kovra/arm/cp15.h"
#include "arch_baseline.h"

#define HYP_REQUEST_VECTOR_BASE 0
#define HYP_REQUEST_JUMP        1
#define HYP_ANSWER_DONE         0
#define HYP_ANSWER_UNKNOWN      0x0badca11

        .arm
        .section .start.70, "ax", %progbits

@ hyp_monitor_vectors: HVBAR needs 32-byte alignment. Only the Hyp trap
@ entry (an HVC from a PL1 mode) leads anywhere; every other exception,
@ including an HVC issued in HYP mode itself, stops in place.
        .balign 32
        .global hyp_monitor_vectors
        .type   hyp_monitor_vectors, %function
hyp_monitor_vectors:
        b       .                               @ 0 reset
        b       .                               @ 1 undefined instruction
        b       .                               @ 2 HVC in HYP mode
        b       .                               @ 3 prefetch abort
        b       .                               @ 4 data abort
        b       hyp_monitor_dispatch            @ 5 Hyp trap: HVC from PL1
        b       .                               @ 6 IRQ
        b       .                               @ 7 FIQ
        .size   hyp_monitor_vectors, . - hyp_monitor_vectors

@ install_hyp_monitor: in HYP mode, point HVBAR at hyp_monitor_vectors and put
@ the HYP configuration into a neutral state (no traps, no stage 2, HYP MMU and
@ caches off); in any other mode do nothing.
@ In: lr = return. Out: same mode. Clobbers r4, r7 and the flags only.
func install_hyp_monitor
        mrs     r4, cpsr
        and     r4, r4, #PSR_MODE_MASK
        teq     r4, #PSR_MODE_HYP
        movne   pc, lr
        .arch   armv7-a
        .arch_extension virt
        adr     r4, hyp_monitor_vectors
        mcr_reg r4, HVBAR
        mov     r4, #0
        mcr_reg r4, HCR
        mcr_reg r4, HCPTR
        mcr_reg r4, HSTR
        mcr_reg r4, HSCTLR
        @ Keep the counters the PL1 modes may use; clear every trap and enable.
        mrc_reg r4, HDCR
        and     r4, r4, #HDCR_HPMN_MASK
        mcr_reg r4, HDCR
        mrc_reg r4, SCTLR
        orr     r4, r4, #SCTLR_CP15BEN
        bic     r4, r4, #SCTLR_ITD | SCTLR_SED
        bic     r4, r4, #SCTLR_WXN | SCTLR_UWXN
        mcr_reg r4, SCTLR
        @ PL1 reads of the identification registers see the real processor.
        mrc_reg r4, MIDR
        mcr_reg r4, VPIDR
        mrc_reg r4, MPIDR
        mcr_reg r4, VMPIDR
        @ With a GIC system-register interface: use it from HYP, let PL1 set
        @ its own enable untrapped, and keep the virtual interface off. An SRE
        @ bit that does not stick means the interface is not usable.
        mrc_reg r4, ID_PFR1
        tst     r4, #ID_PFR1_GIC_MASK
        moveq   pc, lr
        mrc_reg r4, ICC_HSRE
        orr     r4, r4, #ICC_SRE_SRE | ICC_SRE_ENABLE
        mcr_reg r4, ICC_HSRE
        isb
        mrc_reg r4, ICC_HSRE
        tst     r4, #ICC_SRE_SRE
        moveq   pc, lr
        mov     r4, #0
        mcr_reg r4, ICH_HCR
        ret
        arch_baseline
endfunc install_hyp_monitor

@ hyp_monitor_dispatch: reached from slot 5 in HYP mode.
@ In: r0 = request, r1 = operand; ELR_hyp/SPSR_hyp = the caller's return.
@ Out: request 0: HVBAR = r1, r0 = 0, back to the caller; request 1: on at r1
@ in HYP mode (interworking), caller not resumed; else r0 = 0x0BADCA11 and
@ back. Keeps every register but r0.
func hyp_monitor_dispatch
        .arch   armv7-a
        .arch_extension virt
        teq     r0, #HYP_REQUEST_VECTOR_BASE
        bne     1f
        mcr_reg r1, HVBAR
        mov     r0, #HYP_ANSWER_DONE
        eret
1:      teq     r0, #HYP_REQUEST_JUMP
        @ On ARMv7 a data-processing write of PC in ARM state interworks like
        @ bx, and the ARMv4 program must hold no bx, even here.
        moveq   pc, r1
        movw    r0, #:lower16:HYP_ANSWER_UNKNOWN
        movt    r0, #:upper16:HYP_ANSWER_UNKNOWN
        eret
        arch_baseline
endfunc hyp_monitor_dispatch

@ hyp_request_vector_base: ask the monitor for HVBAR = r0. From SVC it returns
@ once the base is set; in HYP the call is taken through the current HVBAR.
@ In: r0 = vector table address, lr = return. Clobbers r0, r1.
func hyp_request_vector_base
        .arch   armv7-a
        .arch_extension virt
        mov     r1, r0
        mov     r0, #HYP_REQUEST_VECTOR_BASE
        hvc     #0
        ret
        arch_baseline
endfunc hyp_request_vector_base

@ hyp_request_jump: ask the monitor to continue at r0 in HYP mode; does not
@ return while the monitor is installed.
@ In: r0 = address. Clobbers r0, r1.
func hyp_request_jump
        .arch   armv7-a
        .arch_extension virt
        mov     r1, r0
        mov     r0, #HYP_REQUEST_JUMP
        hvc     #0
        ret
        arch_baseline
endfunc hyp_request_jump
