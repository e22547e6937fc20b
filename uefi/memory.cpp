// Memory map, page allocation and kernel placement of the UEFI stub.
// State: firmware's mode, MMU and caches as the firmware left them, on the
// firmware's stack, boot services available; no statics of its own.
#include "memory.h"

#include <string.h>

#include "byte_order.h"
#include "console.h"
#include "firmware.h"
#include "kovra/layout.h"

using kovra::load_le32;
using kovra::load_le64;

namespace {

// Descriptors the first buffer is sized for, and the spare slots a read must
// leave (the firmware's map grows while the stub allocates before the exit).
constexpr uint32_t first_map_descriptors = 32;
constexpr uint32_t spare_descriptor_slots = 8;
// Regrowths allowed before a firmware that keeps asking for more is given up
// on; an honest firmware needs one or two.
constexpr uint32_t memory_map_attempts = 8;

// Pages for size bytes, rounded up, without wrapping for sizes near 4 GiB.
constexpr uint32_t page_count(uint32_t size) {
  return (size >> 12) + ((size & (efi_page_size - 1)) != 0 ? 1 : 0);
}

constexpr uint64_t four_gib = 0x100000000ull;

// AllocatePages of EfiLoaderData, the stub's only way to it. requested is
// the address (AllocateAddress) or the highest acceptable address
// (AllocateMaxAddress). The stub keeps 32-bit addresses and hands them to
// the kernel, so the firmware's answer is believed only when its pages are
// page-aligned, lie wholly below 4 GiB and are where they were asked for:
// at exactly the address, or wholly at or below the maximum. Any other
// answer is a failed allocation; its pages go back, at the address the
// firmware named, and EFI_OUT_OF_RESOURCES is returned. *address is
// written on success only.
[[nodiscard]] EFI_STATUS take_pages(EFI_ALLOCATE_TYPE type, uint32_t pages, uint64_t requested,
                                    uint32_t* address) {
  EFI_PHYSICAL_ADDRESS memory = requested;
  const EFI_STATUS status =
      boot_services()->AllocatePages(type, EFI_MEMORY_TYPE::EfiLoaderData, pages, &memory);
  if (status != EFI_SUCCESS) return status;

  // pages comes from a 32-bit size, so bytes is at most 4 GiB.
  const uint64_t bytes = static_cast<uint64_t>(pages) * efi_page_size;
  bool placed = (memory & (efi_page_size - 1)) == 0 && memory <= four_gib - bytes;
  if (type == EFI_ALLOCATE_TYPE::AllocateAddress) placed = placed && memory == requested;
  if (type == EFI_ALLOCATE_TYPE::AllocateMaxAddress) {
    placed = placed && bytes <= requested + 1 && memory <= requested + 1 - bytes;
  }
  if (!placed) {
    (void)boot_services()->FreePages(memory, pages);
    return EFI_OUT_OF_RESOURCES;
  }
  *address = static_cast<uint32_t>(memory);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS fetch_memory_map(const MemoryMapRequest* request) {
  *request->descriptor_size = memory_descriptor_min_size;
  *request->memory_map_size = first_map_descriptors * memory_descriptor_min_size;
  *request->allocated_size = *request->memory_map_size;

  for (uint32_t attempt = 0;; ++attempt) {
    void* buffer = nullptr;
    EFI_STATUS status =
        allocate_from_pool(EFI_MEMORY_TYPE::EfiLoaderData, *request->memory_map_size, &buffer);
    if (status != EFI_SUCCESS) return status;

    UINTN map_size = *request->memory_map_size;
    UINTN map_key = 0;
    UINTN descriptor_size = 0;
    uint32_t descriptor_version = 0;
    status = boot_services()->GetMemoryMap(&map_size, buffer, &map_key, &descriptor_size,
                                           &descriptor_version);
    const auto reported_size = static_cast<uint32_t>(map_size);
    const auto reported_descriptor = static_cast<uint32_t>(descriptor_size);

    bool regrow = status == EFI_BUFFER_TOO_SMALL;
    if (status == EFI_SUCCESS) {
      if (!memory_map_answer_sound(reported_size, reported_descriptor,
                                   *request->allocated_size)) {
        boot_services()->FreePool(buffer);
        return EFI_UNSUPPORTED;
      }
      regrow = (*request->allocated_size - reported_size) / reported_descriptor <
               spare_descriptor_slots;
    }
    if (regrow) {
      boot_services()->FreePool(buffer);
      if (attempt + 1 >= memory_map_attempts) return EFI_BUFFER_TOO_SMALL;
      *request->memory_map_size = reported_size + spare_descriptor_slots * reported_descriptor;
      *request->allocated_size = *request->memory_map_size;
      continue;
    }
    if (status != EFI_SUCCESS) {
      boot_services()->FreePool(buffer);
      return status;
    }
    *request->memory_map_size = reported_size;
    *request->descriptor_size = reported_descriptor;
    if (request->map_key != nullptr) *request->map_key = static_cast<uint32_t>(map_key);
    if (request->descriptor_version != nullptr) *request->descriptor_version = descriptor_version;
    *request->memory_map = static_cast<uint8_t*>(buffer);
    return EFI_SUCCESS;
  }
}

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address, uint32_t limit) {
  // The last byte of the last whole page at or below limit, in 32 bits: a
  // limit of 0xffffffff stays itself.
  const uint32_t highest = ((limit + 1) & ~(efi_page_size - 1)) - 1;
  return take_pages(EFI_ALLOCATE_TYPE::AllocateMaxAddress, page_count(size), highest, address);
}

void release_pages(uint32_t size, uint32_t address) {
  if (size == 0) return;
  (void)boot_services()->FreePages(address, page_count(size));
}

EFI_STATUS allocate_pages_lowest(uint32_t size, uint32_t alignment, uint32_t* address,
                                 uint32_t minimum) {
  uint8_t* map = nullptr;
  uint32_t map_size = 0;
  uint32_t descriptor_size = 0;
  uint32_t allocated_size = 0;
  const MemoryMapRequest request{&map, &map_size, &descriptor_size, nullptr, nullptr,
                                 &allocated_size};
  const EFI_STATUS read = fetch_memory_map(&request);
  if (read != EFI_SUCCESS) return read;

  const uint32_t pages = page_count(size);
  const uint64_t bytes = static_cast<uint64_t>(pages) * efi_page_size;
  const uint64_t align = alignment < efi_page_size ? efi_page_size : alignment;

  EFI_STATUS status = EFI_NOT_FOUND;
  for (uint32_t offset = 0; map_size - offset >= descriptor_size; offset += descriptor_size) {
    const uint8_t* descriptor = map + offset;
    if (load_le32(descriptor + efi_desc_type_offset) !=
        static_cast<uint32_t>(EFI_MEMORY_TYPE::EfiConventionalMemory)) {
      continue;
    }
    if ((load_le64(descriptor + efi_desc_attribute_offset) & EFI_MEMORY_HOT_PLUGGABLE) != 0) {
      continue;
    }
    const uint64_t region_start = load_le64(descriptor + efi_desc_physical_start_offset);
    const uint64_t region_pages = load_le64(descriptor + efi_desc_number_of_pages_offset);
    if (region_pages < pages) continue;
    // Addresses leave this routine as 32-bit values: a region that does not
    // start below 4 GiB is skipped rather than truncated. Below that, capping
    // the page count at 4 GiB keeps the end computation from wrapping.
    if (region_start >= four_gib) continue;
    const uint64_t capped_pages = region_pages < (four_gib >> 12) ? region_pages : four_gib >> 12;
    const uint64_t region_end = region_start + capped_pages * efi_page_size;
    const uint64_t from = region_start > minimum ? region_start : minimum;
    const uint64_t start = (from + align - 1) & ~(align - 1);
    if (start + bytes > region_end || start + bytes > four_gib) continue;

    if (take_pages(EFI_ALLOCATE_TYPE::AllocateAddress, pages, start, address) == EFI_SUCCESS) {
      status = EFI_SUCCESS;
      break;
    }
  }
  boot_services()->FreePool(map);
  return status;
}

EFI_STATUS place_kernel_image(uint32_t* kernel_destination, uint32_t* image_size,
                              uint32_t* reserve_addr, uint32_t* reserve_size) {
  // The kernel decompresses into the reservation from kernel_offset - 0x3000
  // bytes above its start: check that it fits before anything is taken.
  constexpr uint32_t kernel_room =
      kernel_reserve_size - (KOVRA_KERNEL_OFFSET - kernel_reserve_offset);
  if (load_le32(payload_size_word) > kernel_room) {
    print_message(MSG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return EFI_OUT_OF_RESOURCES;
  }

  uint32_t start = 0;
  const EFI_STATUS status = allocate_pages_lowest(kernel_placement_size, efi_page_size, &start, 0);
  if (status != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  const uint32_t offset = start % kernel_base_alignment;
  uint32_t kernel_base = start - offset;
  if (offset > kernel_reserve_offset) {
    kernel_base += kernel_base_alignment;
    print_message(MSG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", start,
                  kernel_base);
  }
  const uint32_t reserve = kernel_base + kernel_reserve_offset;
  if (reserve > start) {
    (void)boot_services()->FreePages(start, (reserve - start) / efi_page_size);
  }
  (void)boot_services()->FreePages(
      reserve + kernel_reserve_size,
      (start + kernel_placement_size - reserve - kernel_reserve_size) / efi_page_size);

  *kernel_destination = kernel_base + KOVRA_KERNEL_OFFSET;
  *image_size = 0;
  *reserve_addr = reserve;
  *reserve_size = kernel_reserve_size;
  print_message(MSG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
                *kernel_destination, reserve);
  return EFI_SUCCESS;
}

EFI_STATUS relocate_image_copy(uint32_t* image_address, uint32_t image_size,
                               uint32_t allocation_size, uint32_t preferred_address,
                               uint32_t alignment, uint32_t minimum) {
  if (image_address == nullptr || image_size == 0 || allocation_size == 0 ||
      image_size > allocation_size) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t target = 0;
  if (take_pages(EFI_ALLOCATE_TYPE::AllocateAddress, page_count(allocation_size),
                 preferred_address, &target) != EFI_SUCCESS) {
    const EFI_STATUS status = allocate_pages_lowest(allocation_size, alignment, &target, minimum);
    if (status != EFI_SUCCESS) {
      print_message(MSG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  memcpy(kovra::pointer_at(target), kovra::pointer_at(*image_address), image_size);
  *image_address = target;
  return EFI_SUCCESS;
}
