@ Processor-register reads for the UEFI stub (seam declared in uefi/cpu_regs.h).
@ State: the firmware's mode (SVC, or HYP for cpu_read_hsctlr), MMU and caches
@ as the firmware left them, before the address-table fix-up. No stack, no
@ memory access; each routine clobbers only r0.
#include "kovra/arm/asm.h"
#include "kovra/arm/cp15.h"

        .text
        .arm

@ cpu_read_cpsr: In: nothing. Out: r0 = CPSR.
func cpu_read_cpsr
        mrs     r0, cpsr
        ret
endfunc cpu_read_cpsr

@ cpu_read_sctlr: In: nothing. Out: r0 = SCTLR.
func cpu_read_sctlr
        mrc_reg r0, SCTLR
        ret
endfunc cpu_read_sctlr

@ cpu_read_hsctlr: In: nothing; the processor is in HYP mode. Out: r0 = HSCTLR.
func cpu_read_hsctlr
        mrc_reg r0, HSCTLR
        ret
endfunc cpu_read_hsctlr

@ cpu_read_id_mmfr0: In: nothing. Out: r0 = ID_MMFR0 (ARMv6 and later).
func cpu_read_id_mmfr0
        mrc_reg r0, ID_MMFR0
        ret
endfunc cpu_read_id_mmfr0
