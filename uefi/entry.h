// Entry point of the image as a UEFI application.
// State: called by the firmware in its mode (SVC), MMU and caches on, on the
// firmware's stack, before the address-table fix-up (the stub never uses it).
#pragma once

#include <stdint.h>

#include "efi.h"


extern "C" {
// Runs the stub's road and enters the kernel through firmware_reentry; returns
// only with an error status.
[[nodiscard]] EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);
}

// Configuration table left for the kernel, empty: three zero fields.
struct MemreserveTable {
  uint32_t flags;
  uint32_t count;
  uint64_t next;
};
static_assert(sizeof(MemreserveTable) == 16);

