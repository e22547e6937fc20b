// The firmware's system table as the stub keeps it, the configuration-table
// lookup shared by the road, the device-tree sources and the tables the stub
// reads, and the checked way to pool memory. State: firmware's mode and MMU,
// firmware's stack, before the exit from boot services; statics are
// initialised data reached PC-relatively.
#include "firmware.h"

#include <string.h>

EFI_SYSTEM_TABLE* firmware_system_table = nullptr;
uint8_t identity_runtime_mapping = 0;

void* find_configuration_table(EFI_GUID guid) {
  const EFI_SYSTEM_TABLE* table = firmware_system_table;
  for (UINTN i = 0; i < table->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = table->ConfigurationTable[i];
    if (memcmp(entry.VendorGuid.bytes, guid.bytes, sizeof guid.bytes) == 0) {
      return entry.VendorTable;
    }
  }
  return nullptr;
}

EFI_STATUS allocate_from_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  void* block = nullptr;
  const EFI_STATUS status = boot_services()->AllocatePool(type, size, &block);
  if (status != EFI_SUCCESS) return status;
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  *buffer = block;
  return EFI_SUCCESS;
}
