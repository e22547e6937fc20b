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

// Highest address the initial RAM disk may occupy: 512 MiB above the 4 MiB
// boundary at or below the kernel's destination. For a destination in the
// top 512 MiB of the 32-bit space the sum would wrap to a low address (and a
// wrap to 0 would lift the limit altogether); it stops at the top instead.
[[nodiscard]] constexpr uint32_t initrd_address_limit(uint32_t kernel_destination) {
  constexpr uint32_t boundary_mask = ~uint32_t{0x3fffff};
  constexpr uint32_t reach = 0x20000000;
  const uint32_t boundary = kernel_destination & boundary_mask;
  return boundary > UINT32_MAX - reach ? UINT32_MAX : boundary + reach;
}

// Configuration table left for the kernel, empty: three zero fields.
struct MemreserveTable {
  uint32_t flags;
  uint32_t count;
  uint64_t next;
};
static_assert(sizeof(MemreserveTable) == 16);

