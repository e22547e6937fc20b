// The device tree handed to the kernel and the exit from boot services.
// State: firmware's mode and MMU, firmware's stack; boot services available on
// entry and gone when build_devicetree_and_exit succeeds.
#pragma once

#include <stdint.h>

#include "efi.h"
#include "memory.h"


// What the final-memory-map callback needs, passed through leave_boot_services.
struct HandoverContext {
  uint8_t* runtime_map;           // the first map read's buffer, reused for the copies
  uint32_t* runtime_entry_count;  // descriptors copied into runtime_map
  void* devicetree;               // the handover_devicetree
  uint32_t runtime_map_room;      // bytes allocated for runtime_map
};

using FinalMemoryMapCallback = EFI_STATUS (*)(const MemoryMapRequest* request, void* context);

inline constexpr uint32_t handover_devicetree_size = 0x200000;

// Builds the handover_devicetree from source (NULL: an empty tree) and leaves
// boot services. On success *devicetree receives the tree's address; on
// failure it is unchanged, boot services are still available and the built
// tree is given back. source_size 0 means the caller does not know it.
[[nodiscard]] EFI_STATUS build_devicetree_and_exit(EFI_HANDLE image_handle, uint32_t* devicetree,
                                                   uint64_t initrd_address, uint64_t initrd_size,
                                                   const char* command_line, const void* source,
                                                   uint32_t source_size);

// Reads the final map, runs callback on it and calls ExitBootServices, with one
// more read and callback when the firmware refuses the map key.
[[nodiscard]] EFI_STATUS leave_boot_services(EFI_HANDLE image_handle,
                                             const MemoryMapRequest* request, void* context,
                                             FinalMemoryMapCallback callback);

// Assigns the runtime virtual addresses and writes the final map's address,
// size, descriptor size and version into "/chosen" in place.
[[nodiscard]] EFI_STATUS on_final_memory_map(const MemoryMapRequest* request, void* context);

