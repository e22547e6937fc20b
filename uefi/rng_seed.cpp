// The random seed table of the UEFI stub.
// State: firmware's mode, MMU and caches as the firmware left them, on the
// firmware's stack, boot services available; no statics (the GUIDs are
// constants reached PC-relatively).
#include "rng_seed.h"

#include <string.h>

#include "byte_order.h"
#include "console.h"
#include "efi_rng.h"
#include "firmware.h"

using kovra::load_le32;
using kovra::store_le32;

namespace {

EFI_STATUS locate_rng(EFI_RNG_PROTOCOL** rng) {
  *rng = nullptr;
  const EFI_STATUS status = boot_services()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr,
                                                            reinterpret_cast<void**>(rng));
  if (status != EFI_SUCCESS) return status;
  return *rng != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The end of every failed attempt: the earlier stage's table, if any, stays
// installed as it is.
EFI_STATUS keep_previous(const uint8_t* previous, EFI_STATUS status) {
  if (previous != nullptr) {
    print_message(MSG_WARNING "WARNING: Retaining bootloader-supplied seed only");
  }
  return status;
}

// Seed bytes never outlive a failure: the table is cleared before it goes back.
void discard(uint8_t* table, uint32_t size) {
  memset(table, 0, size);
  (void)boot_services()->FreePool(table);
}

}  // namespace

EFI_STATUS install_rng_seed_table() {
  EFI_RNG_PROTOCOL* rng = nullptr;
  EFI_STATUS status = locate_rng(&rng);
  if (status != EFI_SUCCESS) return status;

  auto* previous = static_cast<uint8_t*>(find_configuration_table(RNG_SEED_TABLE_GUID));
  uint32_t carried = 0;
  if (previous != nullptr) {
    const uint32_t previous_size = load_le32(previous);
    if (previous_size <= rng_carried_seed_max) carried = previous_size;
  }

  const uint32_t table_size = rng_seed_table_seed_offset + rng_fresh_seed_size + carried;
  uint8_t* table = nullptr;
  status = allocate_from_pool(EFI_MEMORY_TYPE::EfiACPIReclaimMemory, table_size,
                              reinterpret_cast<void**>(&table));
  if (status != EFI_SUCCESS) {
    print_message(MSG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    return keep_previous(previous, status);
  }

  // Raw entropy first; a firmware that offers only its default (conditioned)
  // algorithm answers EFI_UNSUPPORTED to that.
  uint8_t* seed = table + rng_seed_table_seed_offset;
  status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, rng_fresh_seed_size, seed);
  if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, rng_fresh_seed_size, seed);
  if (status == EFI_SUCCESS) {
    store_le32(table, rng_fresh_seed_size + carried);
    if (carried != 0) {
      memcpy(seed + rng_fresh_seed_size, previous + rng_seed_table_seed_offset, carried);
    }
    // Replaces the previous table's entry under the same GUID.
    status = boot_services()->InstallConfigurationTable(&RNG_SEED_TABLE_GUID, table);
  }
  if (status != EFI_SUCCESS) {
    discard(table, table_size);
    print_message(MSG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
    return keep_previous(previous, status);
  }

  // The carried seed now lives in the new table only; the old table keeps its
  // size word. A previous table too large to carry, or empty, is left alone.
  if (carried != 0) {
    memset(previous + rng_seed_table_seed_offset, 0, carried);
    (void)boot_services()->FreePool(previous);
  }
  return EFI_SUCCESS;
}

EFI_STATUS read_random_bytes(uint32_t size, uint8_t* buffer) {
  EFI_RNG_PROTOCOL* rng = nullptr;
  const EFI_STATUS status = locate_rng(&rng);
  if (status != EFI_SUCCESS) return status;
  return rng->GetRNG(rng, nullptr, size, buffer);
}
