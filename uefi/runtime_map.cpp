// Runtime virtual address map of the UEFI stub.
// State: firmware's mode and MMU, firmware's stack. The assignment runs inside
// the final-memory-map callback, just before ExitBootServices; the
// installation runs after it, with runtime services only.
#include "runtime_map.h"

#include <string.h>

#include "byte_order.h"
#include "efi.h"
#include "firmware.h"
#include "memory.h"
#include "options.h"

using kovra::load_le64;
using kovra::store_le64;

namespace {

constexpr uint64_t small_granule = 0x10000;
constexpr uint64_t large_granule = 0x200000;

constexpr uint64_t round_up(uint64_t value, uint64_t granule) {
  return (value + granule - 1) & ~(granule - 1);
}

bool is_runtime(const uint8_t* descriptor) {
  return (load_le64(descriptor + efi_desc_attribute_offset) & EFI_MEMORY_RUNTIME) != 0;
}

}  // namespace

bool assign_runtime_virtual_addresses(uint8_t* memory_map, uint32_t memory_map_size,
                                      uint32_t descriptor_size, uint8_t* runtime_map,
                                      uint32_t* runtime_entry_count, uint32_t runtime_map_room) {
  *runtime_entry_count = 0;
  if (descriptor_size < memory_descriptor_min_size) return false;
  uint32_t written = 0;
  uint64_t next = runtime_virtual_base;
  for (uint32_t offset = 0; memory_map_size - offset >= descriptor_size;
       offset += descriptor_size) {
    uint8_t* descriptor = memory_map + offset;
    if (!is_runtime(descriptor)) continue;
    const uint64_t physical = load_le64(descriptor + efi_desc_physical_start_offset);
    store_le64(descriptor + efi_desc_virtual_start_offset, physical);
    if (opt_novamap != 0) continue;

    if (identity_runtime_mapping == 0) {
      const uint64_t size = load_le64(descriptor + efi_desc_number_of_pages_offset) * efi_page_size;
      const uint64_t base = physical & ~(small_granule - 1);
      const uint64_t span = physical + size - base;
      // A large aligned region keeps its 2 MiB alignment so that the kernel
      // can map it with sections.
      const bool large = (physical & (large_granule - 1)) == 0 && span >= large_granule;
      next = round_up(next, large ? large_granule : small_granule);
      store_le64(descriptor + efi_desc_virtual_start_offset, next + (physical - base));
      next += span;
    }
    if (runtime_map_room - written < descriptor_size) return false;
    memcpy(runtime_map + written, descriptor, descriptor_size);
    written += descriptor_size;
    ++*runtime_entry_count;
  }
  return true;
}

void install_runtime_map(const uint8_t* runtime_map, uint32_t runtime_entry_count,
                         uint32_t descriptor_size, uint32_t descriptor_version,
                         uint8_t* memory_map, uint32_t memory_map_size) {
  if (opt_novamap != 0) return;
  const EFI_STATUS status = runtime_services()->SetVirtualAddressMap(
      runtime_entry_count * descriptor_size, descriptor_size, descriptor_version,
      const_cast<uint8_t*>(runtime_map));
  if (status == EFI_SUCCESS) return;
  // The kernel learns of the refusal from the final map only.
  for (uint32_t offset = 0; memory_map_size - offset >= descriptor_size;
       offset += descriptor_size) {
    uint8_t* descriptor = memory_map + offset;
    if (is_runtime(descriptor)) store_le64(descriptor + efi_desc_virtual_start_offset, 0);
  }
}
