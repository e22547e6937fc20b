// The stub's one way to the firmware: the system table the firmware passed to
// uefi_image_entry, the lookup of its configuration tables and pool memory.
// State: firmware's mode, MMU and caches as the firmware left them, on the
// firmware's stack. firmware_system_table is initialised data reached
// PC-relatively (never through the address table, which is not fixed up yet).
#pragma once

#include "efi.h"


// Set by uefi_image_entry before anything else; 0 at load.
extern EFI_SYSTEM_TABLE* firmware_system_table;

// When set, runtime regions keep VirtualStart = PhysicalStart and are still
// handed to SetVirtualAddressMap; set from the firmware's properties table.
extern uint8_t identity_runtime_mapping;

inline EFI_BOOT_SERVICES* boot_services() { return firmware_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES* runtime_services() { return firmware_system_table->RuntimeServices; }

// VendorTable of the first configuration table whose GUID matches, or NULL.
[[nodiscard]] void* find_configuration_table(EFI_GUID guid);

// AllocatePool, the stub's only way to it. A firmware that answers
// EFI_SUCCESS without a buffer has allocated nothing the stub could use or
// give back: that answer becomes EFI_OUT_OF_RESOURCES. *buffer is written
// on success only.
[[nodiscard]] EFI_STATUS allocate_from_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer);

