// Where the kernel's device tree comes from: the firmware's configuration
// table, or files named in the load options, read from the volume the image
// was loaded from.
// State: firmware's mode and MMU, firmware's stack, boot services available.
#pragma once

#include <stdint.h>

#include "efi.h"


// The firmware's tree when its header is sound (its totalsize through
// size_out), else NULL with size_out untouched.
[[nodiscard]] const void* devicetree_from_config_table(uint32_t* size_out);

// Loads every file that option (UTF-16, option_size bytes) names in the load
// options, back to back into one EfiLoaderData page buffer below the limits.
// On success the address (0 when nothing was loaded) and the total size are
// stored and the caller owns the buffer (release_pages(total, address)); on
// failure nothing is stored and nothing is held.
[[nodiscard]] EFI_STATUS load_files_from_option(const EFI_LOADED_IMAGE_PROTOCOL* image,
                                                const CHAR16* option, uint32_t option_size,
                                                uint32_t soft_limit, uint32_t hard_limit,
                                                uint32_t* address_out, uint32_t* size_out);

// 592 bytes: EFI_FILE_INFO and room for a 256-unit FileName.
struct FileInfoRecord {
  EFI_FILE_INFO info;
  CHAR16 file_name[256];
};
static_assert(sizeof(FileInfoRecord) == 0x250);

