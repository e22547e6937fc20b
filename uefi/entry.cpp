// The UEFI stub's road: from the firmware's call of uefi_image_entry to the
// call of firmware_reentry, which decompresses and enters the kernel.
// State: firmware's mode (SVC), MMU and caches on, on the firmware's stack,
// boot services available until build_devicetree_and_exit succeeds; the start
// code's address table is not fixed up, so the stub reaches its statics
// PC-relatively only.
#include "entry.h"

#include <string.h>

#include "byte_order.h"
#include "console.h"
#include "cpu_state.h"
#include "dt_sources.h"
#include "firmware.h"
#include "graphics_output.h"
#include "handover.h"
#include "initrd.h"
#include "kovra/handoff.h"
#include "memory.h"
#include "options.h"
#include "rng_seed.h"
#include "secure_boot.h"
#include "tpm_log.h"

using kovra::load_be32;
using kovra::load_le32;
using kovra::load_le64;
using kovra::pointer_at;

namespace {

// What a failing road gives back, in the order it gives it back. Every size
// starts at 0 so that releasing something never obtained does nothing.
struct RoadHoldings {
  char* command_line = nullptr;
  DisplayInfoTable* display = nullptr;
  uint32_t kernel_destination = 0;
  uint32_t image_size = 0;
  uint32_t reserve_addr = 0;
  uint32_t reserve_size = 0;
  uint32_t initrd_address = 0;
  uint32_t initrd_size = 0;       // what the provider loaded, for the tree
  uint32_t initrd_allocated = 0;  // what the pages were taken for
  uint32_t loaded_tree = 0;  // a tree read from "dtb=" files
  uint32_t loaded_tree_size = 0;
};

void release_command_line(RoadHoldings& held) { boot_services()->FreePool(held.command_line); }

void release_display(RoadHoldings& held) {
  remove_display_info_table(held.display);
  release_command_line(held);
}

void release_placement(RoadHoldings& held) {
  release_pages(held.image_size, held.kernel_destination);
  release_pages(held.reserve_size, held.reserve_addr);
  release_display(held);
}

void release_all(RoadHoldings& held) {
  release_pages(held.initrd_allocated, held.initrd_address);
  release_pages(held.loaded_tree_size, held.loaded_tree);
  release_placement(held);
}

// The display table is installed only when some handle carries graphics
// output, and kept only when the frame buffer could be described in it.
DisplayInfoTable* set_up_display() {
  UINTN handle_list_size = 0;
  if (boot_services()->LocateHandle(EFI_LOCATE_SEARCH_TYPE::ByProtocol,
                                    &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                    &handle_list_size, nullptr) != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  DisplayInfoTable* table = install_display_info_table();
  if (table == nullptr) return nullptr;
  if (configure_framebuffer(table, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                            static_cast<uint32_t>(handle_list_size)) != EFI_SUCCESS) {
    remove_display_info_table(table);
    return nullptr;
  }
  return table;
}

// The firmware's properties tables decide how runtime services are mapped.
void read_properties_tables() {
  const void* properties = find_configuration_table(EFI_PROPERTIES_TABLE_GUID);
  identity_runtime_mapping =
      properties != nullptr &&
              (load_le64(static_cast<const uint8_t*>(properties) +
                         efi_properties_memory_protection_offset) &
               EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA) != 0
          ? 1
          : 0;
  const void* rt_properties = find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID);
  if (rt_properties != nullptr &&
      (load_le32(static_cast<const uint8_t*>(rt_properties) + efi_rt_properties_supported_offset) &
       EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) {
    opt_novamap = 1;
  }
}

void install_memreserve_table() {
  void* record = nullptr;
  if (allocate_from_pool(EFI_MEMORY_TYPE::EfiLoaderData, sizeof(MemreserveTable), &record) !=
      EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  memset(record, 0, sizeof(MemreserveTable));
  if (boot_services()->InstallConfigurationTable(&MEMRESERVE_CONFIG_TABLE_GUID, record) !=
      EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Failed to install memreserve config table!\n");
  }
}

}  // namespace

extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  // libfdt reads its stack guard through the GOT, which must hold run-time
  // addresses before any libfdt call.
  relocate_library_got();

  firmware_system_table = system_table;
  if (load_le64(&system_table->Hdr.Signature) != EFI_SYSTEM_TABLE_SIGNATURE) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS status = check_cpu_and_record_state();
  if (status != EFI_SUCCESS) return status;

  EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
  status = boot_services()->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                           reinterpret_cast<void**>(&image));
  if (status != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Failed to get loaded image protocol\n");
    return status;
  }

  RoadHoldings held;
  uint32_t command_line_size = 0;
  held.command_line = build_command_line(image, &command_line_size);
  if (held.command_line == nullptr) {
    print_message(MSG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }
  status = apply_boot_options(held.command_line);
  if (status != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Failed to parse options\n");
    release_command_line(held);
    return status;
  }

  print_message(MSG_INFO "Booting Kovra Kernel...\n");

  held.display = set_up_display();

  status = place_kernel_image(&held.kernel_destination, &held.image_size, &held.reserve_addr,
                              &held.reserve_size);
  if (status != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Failed to relocate kernel\n");
    release_display(held);
    return status;
  }

  save_tpm_event_log();

  // Files named by "dtb=" could replace the platform's description, so they
  // count only when Secure Boot is off.
  const void* source_tree = nullptr;
  uint32_t source_size = 0;
  if (query_secure_boot_state() == SecureBootState::secure_boot_disabled) {
    static constexpr auto dtb_option = efi_text(u"dtb=");
    status = load_files_from_option(image, dtb_option.units, 8, 0xffffffff, 0xffffffff,
                                    &held.loaded_tree, &held.loaded_tree_size);
    if (status != EFI_SUCCESS) {
      print_message(MSG_ERROR "ERROR: Failed to load device tree!\n");
      release_placement(held);
      return status;
    }
  } else if (strstr(held.command_line, "dtb=") != nullptr) {
    print_message(MSG_ERROR "ERROR: Ignoring DTB from command line.\n");
  }
  if (held.loaded_tree != 0) {
    print_message(MSG_INFO "Using DTB from command line\n");
    source_tree = pointer_at(held.loaded_tree);
    source_size = held.loaded_tree_size;
  } else {
    source_tree = devicetree_from_config_table(&source_size);
    if (source_tree != nullptr) {
      print_message(MSG_INFO "Using DTB from configuration table\n");
    } else {
      print_message(MSG_INFO "Generating empty DTB\n");
    }
  }

  if (opt_noinitrd == 0) {
    // On failure the routine stores nothing, so the road goes on with none.
    if (load_initrd_from_media_path(&held.initrd_address, &held.initrd_size,
                                    &held.initrd_allocated,
                                    initrd_address_limit(held.kernel_destination)) !=
        EFI_SUCCESS) {
      print_message(MSG_ERROR "ERROR: Failed to load initrd!\n");
    }
  }

  // A kernel without a fresh seed still boots; the routine prints its own
  // warnings.
  (void)install_rng_seed_table();

  read_properties_tables();
  install_memreserve_table();

  uint32_t devicetree = 0;
  status = build_devicetree_and_exit(image_handle, &devicetree, held.initrd_address,
                                     held.initrd_size, held.command_line, source_tree,
                                     source_size);
  if (status != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    release_all(held);
    return status;
  }

  record_exit_cpu_state();
  firmware_reentry(held.kernel_destination, devicetree, load_be32(pointer_at(devicetree) + 4));
}
