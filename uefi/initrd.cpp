// The initial RAM disk through LOAD_FILE2 on the vendor media device path.
// State: firmware's mode, MMU and caches as the firmware left them, on the
// firmware's stack, boot services available; after the kernel is placed and
// before the device tree is built. No statics but the constant path.
#include "initrd.h"

#include "byte_order.h"
#include "console.h"
#include "firmware.h"
#include "memory.h"

// UEFI 2.10 section 10.3: each node is type, subtype and a little-endian
// length of the whole node; a vendor media node (type 4, subtype 3) holds
// only its GUID here, and an end-of-entire-path node (0x7f, 0xff) closes it.
const uint8_t initrd_media_device_path[initrd_media_device_path_size] = {
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 0x14, 0x00,
    // 5568e427-68fc-4f3d-ac74-ca555231cc68 in its in-memory byte order.
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 0x04, 0x00};

namespace {

// A failure to find the device, its protocol or pages for it: EFI_NOT_FOUND
// means no RAM disk, which is not an error.
EFI_STATUS none_offered_or(EFI_STATUS status, uint32_t* address_out, uint32_t* size_out,
                           uint32_t* allocated_out) {
  if (status != EFI_NOT_FOUND) return status;
  *address_out = 0;
  *size_out = 0;
  *allocated_out = 0;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_initrd_from_media_path(uint32_t* address_out, uint32_t* size_out,
                                       uint32_t* allocated_out, uint32_t limit) {
  if (address_out == nullptr || size_out == nullptr || allocated_out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // The firmware only reads the path; it moves the pointer to what follows
  // the matched part, which both LoadFile calls receive.
  auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(
      const_cast<uint8_t*>(initrd_media_device_path));
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status =
      boot_services()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &handle);
  if (status != EFI_SUCCESS) return none_offered_or(status, address_out, size_out, allocated_out);

  EFI_LOAD_FILE2_PROTOCOL* provider = nullptr;
  status = boot_services()->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                           reinterpret_cast<void**>(&provider));
  if (status != EFI_SUCCESS) return none_offered_or(status, address_out, size_out, allocated_out);

  // Only "buffer too small" tells the size; a provider that succeeds with no
  // buffer offers nothing that could be loaded.
  UINTN size = 0;
  status = provider->LoadFile(provider, remaining, 0, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  // Sizes are 32-bit; UINTN is wider only on the host.
  if (((static_cast<uint64_t>(size) >> 16) >> 16) != 0) return EFI_LOAD_ERROR;
  const auto allocated_size = static_cast<uint32_t>(size);

  uint32_t address = 0;
  status = allocate_pages_below(allocated_size, &address, limit);
  if (status != EFI_SUCCESS) return none_offered_or(status, address_out, size_out, allocated_out);

  // A provider claiming more bytes than the buffer holds would have the
  // kernel take memory beyond the allocation for RAM-disk data.
  UINTN loaded = allocated_size;
  status = provider->LoadFile(provider, remaining, 0, &loaded,
                              kovra::pointer_at(address));
  if (status != EFI_SUCCESS || loaded > allocated_size) {
    release_pages(allocated_size, address);
    return EFI_LOAD_ERROR;
  }

  *address_out = address;
  *size_out = static_cast<uint32_t>(loaded);
  *allocated_out = allocated_size;
  print_message(MSG_INFO "Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}
