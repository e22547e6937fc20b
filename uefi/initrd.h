// The initial RAM disk, taken from the one device that offers it: a handle
// carrying LOAD_FILE2 on a fixed vendor media device path.
// State: firmware's mode and MMU, firmware's stack, boot services available.
#pragma once

#include <stdint.h>

#include "efi.h"


// The vendor media node naming KOVRA_EFI_INITRD_MEDIA_GUID, then the end of
// the path: 24 bytes in the UEFI device-path byte format.
inline constexpr uint32_t initrd_media_device_path_size = 24;
extern const uint8_t initrd_media_device_path[initrd_media_device_path_size];

// Loads the RAM disk into EfiLoaderData pages wholly at or below limit.
// EFI_SUCCESS with a non-zero address: loaded, *size_out the bytes the
// provider reported loading and *allocated_out the size the pages were
// taken for, which may be larger; the caller owns the pages
// (release_pages(*allocated_out, *address_out)). EFI_SUCCESS with address
// and both sizes 0: none is offered. Any other status: nothing stored,
// nothing held.
[[nodiscard]] EFI_STATUS load_initrd_from_media_path(uint32_t* address_out, uint32_t* size_out,
                                                     uint32_t* allocated_out, uint32_t limit);
