// Processor-register reads of the UEFI stub, behind a seam: uefi/cpu_regs.S
// implements them for the image, the fake firmware for host tests.
// State: any mode the firmware runs applications in, MMU and caches as the
// firmware left them; the routines use no stack and no memory.
#pragma once

#include <stdint.h>

extern "C" {
uint32_t cpu_read_cpsr();
uint32_t cpu_read_sctlr();
uint32_t cpu_read_hsctlr();  // only in HYP mode
uint32_t cpu_read_id_mmfr0();
}

namespace kovra {
inline constexpr uint32_t psr_mode_mask = 0x1f;
inline constexpr uint32_t psr_mode_hyp = 0x1a;
inline constexpr uint32_t sctlr_m = 1u << 0;  // MMU enable (SCTLR and HSCTLR)
// ID_MMFR0 bits 3-0: VMSA support; 5 and above include the long-descriptor
// (LPAE) translation format (ARMv7 ARM B4.1.89).
inline constexpr uint32_t id_mmfr0_vmsa_mask = 0xf;
inline constexpr uint32_t id_mmfr0_vmsa_lpae = 5;
}  // namespace kovra
