// Physical memory of the UEFI stub: the firmware's memory map read into pool
// memory, page allocations below a limit or at the lowest fitting address, and
// the placement of the decompressed kernel.
// State: firmware's mode and MMU, firmware's stack, boot services available.
#pragma once

#include <stdint.h>

#include "efi.h"


// Where fetch_memory_map leaves its results; the caller owns the variables.
// descriptor_version and map_key may be NULL.
struct MemoryMapRequest {
  uint8_t** memory_map;         // receives the pool buffer holding the map
  uint32_t* memory_map_size;    // bytes of the buffer the map fills
  uint32_t* descriptor_size;    // the firmware's descriptor stride
  uint32_t* descriptor_version;
  uint32_t* map_key;
  uint32_t* allocated_size;     // bytes actually allocated, >= memory_map_size
};

// Smallest descriptor stride accepted: the UEFI 2.x record is 40 bytes, and
// every field the stub reads lies within it.
inline constexpr uint32_t memory_descriptor_min_size = sizeof(EFI_MEMORY_DESCRIPTOR);

// Whether a successful GetMemoryMap answer can be walked safely: a whole
// record per stride, and a map no larger than the buffer it was read into.
[[nodiscard]] inline bool memory_map_answer_sound(uint32_t map_size, uint32_t descriptor_size,
                                                  uint32_t buffer_size) {
  return descriptor_size >= memory_descriptor_min_size && map_size <= buffer_size;
}

// Reads the memory map into a new EfiLoaderData pool buffer with at least 8
// spare descriptor slots. On success the caller owns the buffer (FreePool);
// on failure nothing is held. A firmware that keeps answering
// EFI_BUFFER_TOO_SMALL gets a bounded number of attempts.
[[nodiscard]] EFI_STATUS fetch_memory_map(const MemoryMapRequest* request);

// EfiLoaderData pages for size bytes lying wholly at or below limit; the
// address is stored on success only. Pages the firmware hands back anywhere
// else (above the limit or 4 GiB, or not page-aligned) are given back, and
// the answer is EFI_OUT_OF_RESOURCES.
[[nodiscard]] EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address, uint32_t limit);

// Gives back the pages of an allocation of size bytes; nothing for size 0.
void release_pages(uint32_t size, uint32_t address);

// EfiLoaderData for size bytes at the first fitting place of the map at or
// above minimum, aligned to at least 4 KiB, below 4 GiB. A place the
// firmware grants elsewhere than asked is given back and counts as refused.
[[nodiscard]] EFI_STATUS allocate_pages_lowest(uint32_t size, uint32_t alignment,
                                               uint32_t* address, uint32_t minimum);

// Places the kernel: a 32 MiB reservation from a 2 MiB-aligned kernel_base
// + 0x3000 and the destination kernel_base + kernel_offset. On failure
// nothing is written and nothing held.
[[nodiscard]] EFI_STATUS place_kernel_image(uint32_t* kernel_destination, uint32_t* image_size,
                                            uint32_t* reserve_addr, uint32_t* reserve_size);

// Copies an image to a new allocation (the preferred address, else the lowest
// fitting one). Nothing on the boot road calls it.
[[nodiscard]] EFI_STATUS relocate_image_copy(uint32_t* image_address, uint32_t image_size,
                                             uint32_t allocation_size, uint32_t preferred_address,
                                             uint32_t alignment, uint32_t minimum);

// Placement constants.
inline constexpr uint32_t kernel_base_alignment = 0x200000;
inline constexpr uint32_t kernel_reserve_offset = 0x3000;
inline constexpr uint32_t kernel_reserve_size = 0x2000000;
inline constexpr uint32_t kernel_placement_size = 0x2200000;

// The decompressed kernel's size, the little-endian word after the payload
// stream (read byte by byte: it is normally unaligned).
extern "C" const uint8_t payload_size_word[4];

