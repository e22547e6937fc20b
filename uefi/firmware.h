// The stub's one way to the firmware: the system table the firmware passed to
// uefi_image_entry, and the lookup of its configuration tables.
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

