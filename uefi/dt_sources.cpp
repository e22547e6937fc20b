// Device-tree sources of the UEFI stub: the firmware's table and "dtb=" files.
// State: firmware's mode, MMU and caches as the firmware left them, on the
// firmware's stack (the 592-byte file-info record lives there), boot services
// available; no statics.
#include "dt_sources.h"

#include <libfdt.h>
#include <string.h>

#include "byte_order.h"
#include "console.h"
#include "firmware.h"
#include "memory.h"
#include "options.h"

using kovra::load_le16;
using kovra::pointer_at;

// Hook over the raw load options before they are searched; it changes
// nothing on this platform.
void adjust_load_options(const void** load_options, uint32_t* load_options_size) {
  (void)load_options;
  (void)load_options_size;
}

namespace {

constexpr uint32_t file_name_max_units = 255;

constexpr uint32_t pages_of(uint32_t size) {
  return (size >> 12) + ((size & (efi_page_size - 1)) != 0 ? 1 : 0);
}

// The open volume and the growing buffer of one load, so that every failure
// gives back the same things.
struct FileLoad {
  EFI_FILE_PROTOCOL* volume = nullptr;
  uint32_t buffer = 0;
  uint32_t total = 0;

  void close_volume() {
    if (volume != nullptr) volume->Close(volume);
    volume = nullptr;
  }
  EFI_STATUS fail_with_file(EFI_FILE_PROTOCOL* file, EFI_STATUS status, uint32_t held) {
    file->Close(file);
    close_volume();
    release_pages(held, buffer);
    return status;
  }
};

// Takes a buffer for new_total bytes and moves what is loaded so far into it.
EFI_STATUS grow_buffer(FileLoad& load, uint32_t new_total, uint32_t soft_limit,
                       uint32_t hard_limit) {
  uint32_t fresh = 0;
  EFI_STATUS status;
  if (soft_limit < hard_limit) {
    status = allocate_pages_below(new_total, &fresh, soft_limit);
    if (status == EFI_OUT_OF_RESOURCES) status = allocate_pages_below(new_total, &fresh, hard_limit);
  } else {
    status = allocate_pages_below(new_total, &fresh, hard_limit);
  }
  if (status != EFI_SUCCESS) return status;
  if (load.buffer != 0) {
    memcpy(pointer_at(fresh), pointer_at(load.buffer), load.total);
    release_pages(load.total, load.buffer);
  }
  load.buffer = fresh;
  return EFI_SUCCESS;
}

}  // namespace

const void* devicetree_from_config_table(uint32_t* size_out) {
  const void* tree = find_configuration_table(EFI_DTB_TABLE_GUID);
  if (tree == nullptr) return nullptr;
  if (fdt_check_header(tree) != 0) {
    print_message(MSG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size_out = kovra::load_be32(static_cast<const uint8_t*>(tree) + 4);
  return tree;
}

EFI_STATUS load_files_from_option(const EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option,
                                  uint32_t option_size, uint32_t soft_limit, uint32_t hard_limit,
                                  uint32_t* address_out, uint32_t* size_out) {
  if (address_out == nullptr || size_out == nullptr) return EFI_INVALID_PARAMETER;

  const void* options = image->LoadOptions;
  uint32_t options_size = image->LoadOptionsSize;
  adjust_load_options(&options, &options_size);
  // Units are read byte-wise: the options need not be 2-byte aligned.
  const auto* view = static_cast<const uint8_t*>(options);
  uint32_t remaining = options != nullptr ? options_size / 2 : 0;
  const uint32_t option_units = option_size / 2;

  FileLoad load;
  FileInfoRecord record;
  for (;;) {
    uint32_t match = 0;
    bool found = false;
    for (; match + option_units < remaining; ++match) {
      if (memcmp(view + 2 * match, option, option_size) == 0) {
        found = true;
        break;
      }
    }
    if (!found) break;

    uint32_t k = match + option_units;
    while (k < remaining && (load_le16(view + 2 * k) == '\\' || load_le16(view + 2 * k) == '/')) {
      ++k;
    }
    uint32_t length = 0;
    while (k < remaining && length < file_name_max_units) {
      const uint16_t unit = load_le16(view + 2 * k);
      ++k;
      if (unit == 0 || unit == '\n' || unit == ' ') break;
      record.file_name[length++] = unit == '/' ? '\\' : unit;
    }
    record.file_name[length] = 0;
    view += 2 * k;
    remaining -= k;

    if (load.volume == nullptr) {
      EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* file_system = nullptr;
      EFI_STATUS status = boot_services()->HandleProtocol(
          image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
          reinterpret_cast<void**>(&file_system));
      if (status != EFI_SUCCESS) {
        print_message(MSG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
      }
      status = file_system->OpenVolume(file_system, &load.volume);
      if (status != EFI_SUCCESS) {
        load.volume = nullptr;
        print_message(MSG_ERROR "ERROR: Failed to open volume\n");
        return status;
      }
    }

    EFI_FILE_PROTOCOL* file = nullptr;
    EFI_STATUS status =
        load.volume->Open(load.volume, &file, record.file_name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
      print_message(MSG_ERROR "ERROR: Failed to open file: %ls\n", record.file_name);
      load.close_volume();
      release_pages(load.total, load.buffer);
      return status;
    }
    UINTN info_size = sizeof record;
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, &record);
    if (status != EFI_SUCCESS) {
      print_message(MSG_ERROR "ERROR: Failed to get file info\n");
      return load.fail_with_file(file, status, load.total);
    }

    // Sizes are 32-bit: a file or a total beyond 4 GiB cannot be held and is
    // refused like any allocation that fails, never loaded truncated.
    const uint64_t file_size = record.info.FileSize;
    if (file_size > 0xffffffffu - load.total) {
      print_message(MSG_ERROR "ERROR: Failed to allocate memory for files\n");
      return load.fail_with_file(file, EFI_OUT_OF_RESOURCES, load.total);
    }
    const auto size = static_cast<uint32_t>(file_size);
    const uint32_t new_total = load.total + size;
    if (pages_of(new_total) > pages_of(load.total)) {
      status = grow_buffer(load, new_total, soft_limit, hard_limit);
      if (status != EFI_SUCCESS) {
        print_message(MSG_ERROR "ERROR: Failed to allocate memory for files\n");
        return load.fail_with_file(file, status, load.total);
      }
    }

    uint8_t* destination = pointer_at(load.buffer + load.total);
    uint32_t left = size;
    while (left != 0) {
      UINTN count = left;
      status = file->Read(file, &count, destination);
      // A read that brings nothing, or claims more than was asked, cannot
      // finish the file within its buffer.
      if (status == EFI_SUCCESS && (count == 0 || count > left)) status = EFI_DEVICE_ERROR;
      if (status != EFI_SUCCESS) {
        print_message(MSG_ERROR "ERROR: Failed to read file\n");
        return load.fail_with_file(file, status, new_total);
      }
      destination += count;
      left -= static_cast<uint32_t>(count);
    }
    file->Close(file);
    load.total = new_total;
  }

  *address_out = load.buffer;
  *size_out = load.total;
  load.close_volume();
  return EFI_SUCCESS;
}
