// Random bytes for the kernel: a seed table built from the firmware's
// EFI_RNG_PROTOCOL, carrying the seed an earlier boot stage left.
// State: firmware's mode, MMU and caches as the firmware left them, on the
// firmware's stack, boot services available; no statics.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"


// Read by the kernel under RNG_SEED_TABLE_GUID, little-endian: size u32, then
// size seed bytes. The record is the fixed head.
struct RngSeedTable {
  uint8_t size[4];
};
static_assert(sizeof(RngSeedTable) == 4);
inline constexpr uint32_t rng_seed_table_seed_offset = 4;
inline constexpr uint32_t rng_fresh_seed_size = 32;
// A previous table's seed is carried only up to this size: anything larger is
// not trusted to be a seed table of ours.
inline constexpr uint32_t rng_carried_seed_max = 0x200;

constexpr EFI_GUID RNG_SEED_TABLE_GUID =
    make_efi_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);

// Installs a new RngSeedTable: 32 fresh bytes, then the previous table's seed
// when it holds at most rng_carried_seed_max bytes (that table is then cleared
// and released). EFI_SUCCESS, or the failing service's status with the
// previous table left as it was.
[[nodiscard]] EFI_STATUS install_rng_seed_table();

// size bytes of the firmware's default algorithm at buffer.
[[nodiscard]] EFI_STATUS read_random_bytes(uint32_t size, uint8_t* buffer);
