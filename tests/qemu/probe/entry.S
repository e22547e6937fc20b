@ Probe kernel entry. Entered as a kernel: ARM state at the probe's first
@ byte, any mode (SVC or HYP expected), MMU and caches as the boot image left
@ them (off, which the report checks), no stack. Position independent: every
@ address is taken relative to the running pc. Assembled for ARMv4 so that it
@ runs on StrongARM; newer instructions sit behind the MIDR architecture test.
#include "kovra/arm/asm.h"
#include "kovra/arm/cp15.h"
#include "probe_layout.h"

        .syntax unified
        .arm
        .section .text.entry, "ax", %progbits

@ probe_entry: the probe's first byte; a branch over the header words.
@ In: r0, r1, r2 as the boot image passed them; CPSR as the kernel's entry mode.
@ Out: never returns; ends QEMU through semihosting with the report's status.
@ Registers while recording: r4-r6 = entry r0-r2, r7 = CPSR, r8 = running
@ address of probe_entry, r9 = MIDR, r10/r11 = CNTVCT low/high, r12 = 1 when
@ the counter was read.
func probe_entry
        b       .Lrecord
        .word   PROBE_MAGIC
        .word   __probe_size
        .word   0                       @ CRC32, written after the link
        .word   __probe_bss_size
.Lrecord:
        mov     r4, r0
        mov     r5, r1
        mov     r6, r2
        mrs     r7, cpsr
        adr     r8, probe_entry
        mov     r10, #0
        mov     r11, #0
        mov     r12, #0
        @ MIDR exists everywhere; the ID registers only under the CPUID scheme,
        @ and the counter only when ID_PFR1 reports a generic timer.
        mrc_reg r9, MIDR
        and     r0, r9, #MIDR_ARCH_MASK
        cmp     r0, #MIDR_ARCH_CPUID
        bne     .Lno_counter
        mrc_reg r0, ID_PFR1
        tst     r0, #(0xf << ID_PFR1_GENERIC_TIMER_SHIFT)
        beq     .Lno_counter
        .arch   armv7-a
        mrrc_reg r10, r11, CNTVCT
        .arch   armv4
        mov     r12, #1
.Lno_counter:
        @ Zero the BSS (record, stack, tables): the loader need not have.
        ldr     r0, .Lbss_start_offset
        ldr     r1, .Lbss_end_offset
        add     r0, r8, r0
        add     r1, r8, r1
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b
        ldr     r0, .Lstack_top_offset
        add     sp, r8, r0
        ldr     r0, .Lrecord_offset
        add     r0, r8, r0
        str     r4, [r0, #ENTRY_R0]
        str     r5, [r0, #ENTRY_R1]
        str     r6, [r0, #ENTRY_R2]
        str     r7, [r0, #ENTRY_CPSR]
        str     r9, [r0, #ENTRY_MIDR]
        str     r8, [r0, #ENTRY_ADDRESS]
        str     r12, [r0, #ENTRY_HAS_COUNTER]
        str     r10, [r0, #ENTRY_CNTVCT]
        str     r11, [r0, #(ENTRY_CNTVCT + 4)]
        mrc_reg r1, SCTLR
        str     r1, [r0, #ENTRY_SCTLR]
        and     r1, r7, #PSR_MODE_MASK
        cmp     r1, #PSR_MODE_HYP
        bne     2f
        mrc_reg r1, HSCTLR
        str     r1, [r0, #ENTRY_HSCTLR]
2:      bl      probe_main
        bl      probe_exit
3:      b       3b

        @ Offsets from probe_entry, fixed by the linker script.
.Lbss_start_offset:     .word   __probe_bss_start_offset
.Lbss_end_offset:       .word   __probe_bss_end_offset
.Lstack_top_offset:     .word   __probe_stack_top_offset
.Lrecord_offset:        .word   entry_record - probe_entry
endfunc probe_entry

        .text
@ semihost_call: one semihosting request.
@ In: r0 = operation, r1 = argument. Out: r0 = the host's answer.
@ Keeps r1-r12 and sp; lr is saved because a real debug monitor takes the
@ call as an SVC exception, which overwrites lr in SVC mode.
func semihost_call
        stmfd   sp!, {lr}
        svc     0x123456
        ldmfd   sp!, {pc}
endfunc semihost_call
