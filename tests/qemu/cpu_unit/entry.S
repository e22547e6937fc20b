@ Entry and register-level helpers of the processor-unit program: a bare
@ program that calls the start code's cache, MMU and HYP routines directly
@ and checks what they do. Runs on virt (cortex-a15, virtualization on, RAM up
@ to 4 GiB) from QEMU's reset in HYP mode, MMU off, at its link address
@ (UNIT_BASE: the last MiB of the address space, or one far below it).
#include "kovra/arm/asm.h"
#include "kovra/arm/cp15.h"

#define VBAR            p15, 0, c12, c0, 0

        .arm
        .arch   armv7-a
        .arch_extension virt
        .section .text.entry, "ax", %progbits

@ _start: In: reset state (HYP). Sets the HYP stack and the catch-all vectors
@ of both modes, then runs unit_main (never returns).
        .global _start
_start:
        ldr     sp, =hyp_stack_top
        adr     r0, unit_vectors
        mcr_reg r0, HVBAR
        mcr_reg r0, VBAR
        bl      unit_main
        b       .

@ Every exception not expected by a test ends the run with its slot. One
@ instruction per slot, so that each entry names its own slot.
        .balign 32
        .global unit_vectors
unit_vectors:
        .irp    slot, 0, 1, 2, 3, 4, 5, 6, 7
        b       unit_vector_\slot
        .endr
        .irp    slot, 0, 1, 2, 3, 4, 5, 6, 7
unit_vector_\slot:
        mov     r0, #\slot
        b       unit_vector_taken
        .endr
unit_vector_taken:
        mov     r1, lr
        ldr     sp, =hyp_stack_top
        bl      unit_unexpected_exception
        b       .

@ test_vectors: a second HYP table; only its Hyp-trap slot leads anywhere.
        .balign 32
        .global test_vectors
test_vectors:
        .rept   5
        b       .
        .endr
        b       test_vectors_trap
        b       .
        b       .
test_vectors_trap:
        ldr     sp, =hyp_stack_top
        bl      unit_after_new_table
        b       .

@ unit_to_svc: In: HYP mode, lr = return. Out: returns in SVC mode with A, I
@ and F masked, on the SVC stack. Clobbers r0.
        .global unit_to_svc
unit_to_svc:
        mrs     r0, cpsr
        bic     r0, r0, #PSR_MODE_MASK
        orr     r0, r0, #PSR_MODE_SVC | PSR_I | PSR_F
        orr     r0, r0, #PSR_A
        msr     spsr_cxsf, r0
        msr     ELR_hyp, lr
        ldr     r0, =svc_stack_top
        msr     SP_svc, r0
        eret

@ GIC system-register interface seen from HYP: ID_PFR1 says whether it is
@ there, ICH_HCR is the virtual interface's control.
@ unit_read_*: Out: r0 = the register. unit_write_*: In: r0 = the value.
@ Clobber nothing else.
        .global unit_read_id_pfr1
unit_read_id_pfr1:
        mrc_reg r0, ID_PFR1
        bx      lr
        .global unit_read_ich_hcr
unit_read_ich_hcr:
        mrc_reg r0, ICH_HCR
        bx      lr
        .global unit_write_ich_hcr
unit_write_ich_hcr:
        mcr_reg r0, ICH_HCR
        isb
        bx      lr

@ unit_hvc: In: r0 = request, r1 = operand. Out: r0 = the answer.
        .global unit_hvc
unit_hvc:
        hvc     #0
        bx      lr

@ unit_call: calls `routine` with r0-r12 loaded from `in[13]` and stores
@ r0-r12 after the call into `out[13]`, and sp before and after in out[13],
@ out[14]. In: r0 = routine, r1 = in, r2 = out.
        .global unit_call
unit_call:
        push    {r4-r11, lr}
        push    {r0, r2}                        @ [sp] = routine, [sp, #4] = out
        ldmia   r1, {r0-r12}
        str     sp, sp_before
        adr     lr, 1f
        ldr     pc, [sp]
1:      str     sp, sp_after
        ldr     sp, sp_before
        str     r0, scratch_r0
        ldr     r0, [sp, #4]
        stmia   r0, {r0-r12}
        ldr     r1, scratch_r0
        str     r1, [r0]
        ldr     r1, sp_before
        str     r1, [r0, #52]
        ldr     r1, sp_after
        str     r1, [r0, #56]
        pop     {r0, r2}
        pop     {r4-r11, pc}
sp_before:
        .word   0
sp_after:
        .word   0
scratch_r0:
        .word   0
        .ltorg
