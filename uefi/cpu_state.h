// The processor state record: the firmware's mode and control register at the
// stub's entry and at its exit, published as a configuration table for the
// kernel, and the refusal of a processor without LPAE.
// State: firmware's mode and MMU, firmware's stack; the exit fields are written
// after ExitBootServices.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"


// Read by the kernel: little-endian words, this layout.
struct CpuStateRecord {
  uint32_t entry_psr;
  uint32_t entry_control;  // HSCTLR when entered in HYP mode, else SCTLR
  uint32_t exit_psr;
  uint32_t exit_control;
};
static_assert(sizeof(CpuStateRecord) == 16);
static_assert(offsetof(CpuStateRecord, exit_psr) == 8);

// The installed record; 0 at load.
extern CpuStateRecord* cpu_state_record;

// Prints the entry mode, installs the record with the entry state and refuses
// (EFI_UNSUPPORTED, record removed) a processor without LPAE.
[[nodiscard]] EFI_STATUS check_cpu_and_record_state();

// Writes the exit state into the record; after ExitBootServices.
void record_exit_cpu_state();

