// The road the observer plays, as run_observer.py writes it (little-endian
// 32-bit words, loaded by QEMU at observer_params_address). Keep both sides
// in step: the runner packs the words in this order.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace observer {

constexpr uint32_t params_magic = 0x5653424f;  // "OBSV" in memory order
constexpr uintptr_t params_address = 0x4e000000;

enum class EntryKind : uint32_t {
  boot_loader = 0,  // r0 = 0, r1 = machine type, r2 = tree
  firmware = 1,     // firmware_reentry: r0 = destination, r1 = tree, r2 = its size
};

struct Params {
  uint32_t magic;
  EntryKind entry_kind;
  uint32_t staging;        // where QEMU loaded the image file
  uint32_t image_size;     // its bytes
  uint32_t image_address;  // where this road runs it
  uint32_t entry_offset;   // entry point within the image
  uint32_t tree_source;    // QEMU's own device tree
  uint32_t tree_target;    // where the guest gets it
  uint32_t machine_type;
  uint32_t destination;    // the kernel's, on the firmware road
  uint32_t firmware_mmu;   // non-zero: the guest starts with a flat MMU and the caches on
  uint32_t ram_start;      // the RAM the firmware maps cacheable
  uint32_t ram_end;
  uint32_t ctr_override;   // non-zero: the CTR value the guest reads
};
static_assert(sizeof(Params) == 14 * 4);
static_assert(offsetof(Params, firmware_mmu) == 40);

}  // namespace observer
