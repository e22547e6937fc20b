// Virtual addresses for the firmware's runtime services after the hand-off:
// the runtime regions of the final memory map are packed upward from
// runtime_virtual_base and installed with SetVirtualAddressMap.
// State: assign_runtime_virtual_addresses runs between the final memory-map
// read and ExitBootServices (no allocation, no output, no firmware call);
// install_runtime_map runs after ExitBootServices, runtime services only.
#pragma once

#include <stdint.h>


inline constexpr uint64_t runtime_virtual_base = 0x20000000;

// Gives every EFI_MEMORY_RUNTIME descriptor of the map its VirtualStart and
// copies those descriptors to runtime_map (nothing is copied under
// opt_novamap). Returns false, with the copy cut short, when the copies would
// pass runtime_map_room bytes.
[[nodiscard]] bool assign_runtime_virtual_addresses(uint8_t* memory_map, uint32_t memory_map_size,
                                                    uint32_t descriptor_size, uint8_t* runtime_map,
                                                    uint32_t* runtime_entry_count,
                                                    uint32_t runtime_map_room);

// Hands the copies to SetVirtualAddressMap unless opt_novamap is set; when the
// firmware refuses them, the final map's runtime regions read VirtualStart 0.
void install_runtime_map(const uint8_t* runtime_map, uint32_t runtime_entry_count,
                         uint32_t descriptor_size, uint32_t descriptor_version,
                         uint8_t* memory_map, uint32_t memory_map_size);

