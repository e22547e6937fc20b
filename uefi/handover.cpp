// Device tree for the kernel and the exit from boot services.
// State: firmware's mode, MMU and caches as the firmware left them, on the
// firmware's stack. Boot services are available until ExitBootServices
// succeeds inside leave_boot_services; after that only the runtime map is
// installed. Between the final memory-map read and ExitBootServices nothing
// allocates, releases or prints, so the map key stays valid.
#include "handover.h"

#include <libfdt.h>
#include <string.h>

#include "byte_order.h"
#include "console.h"
#include "firmware.h"
#include "kovra/fdt_walk.h"
#include "options.h"
#include "pci_quiesce.h"
#include "runtime_map.h"

using kovra::address_of_pointer;
using kovra::pointer_at;
using kovra::store_be32;
using kovra::store_be64;

namespace {

// Writes the "/chosen" properties of the kernel's tree in their fixed order;
// the memory-map ones hold 0xff bytes until the final map is known.
bool fill_chosen(void* tree, int chosen, uint64_t initrd_address, uint64_t initrd_size,
                 const char* command_line) {
  if (command_line != nullptr && command_line[0] != '\0') {
    if (fdt_setprop(tree, chosen, "bootargs", command_line,
                    static_cast<int>(strlen(command_line) + 1)) != 0) {
      return false;
    }
  }
  uint8_t word[8];
  if (initrd_size != 0) {
    store_be64(word, initrd_address);
    if (fdt_setprop(tree, chosen, "kovra,initrd-start", word, 8) != 0) return false;
    store_be64(word, initrd_address + initrd_size);
    if (fdt_setprop(tree, chosen, "kovra,initrd-end", word, 8) != 0) return false;
  }
  store_be64(word, address_of_pointer(firmware_system_table));
  if (fdt_setprop(tree, chosen, "kovra,uefi-system-table", word, 8) != 0) return false;
  memset(word, 0xff, sizeof word);
  return fdt_setprop(tree, chosen, "kovra,uefi-mmap-start", word, 8) == 0 &&
         fdt_setprop(tree, chosen, "kovra,uefi-mmap-size", word, 4) == 0 &&
         fdt_setprop(tree, chosen, "kovra,uefi-mmap-desc-size", word, 4) == 0 &&
         fdt_setprop(tree, chosen, "kovra,uefi-mmap-desc-ver", word, 4) == 0;
}

// Copies the source tree into the 2 MiB, or creates an empty one there.
bool open_tree(void* tree, const void* source, uint32_t source_size) {
  if (source == nullptr) {
    if (fdt_create_empty_tree(tree, handover_devicetree_size) != 0) return false;
    uint8_t two[4];
    store_be32(two, 2);
    const int root = fdt_path_offset(tree, "/");
    (void)fdt_setprop(tree, root, "#address-cells", two, 4);
    (void)fdt_setprop(tree, root, "#size-cells", two, 4);
    return true;
  }
  if (fdt_check_header(source) != 0) {
    print_message(MSG_ERROR "ERROR: Device Tree header not valid!\n");
    return false;
  }
  if (source_size != 0 && source_size < kovra::load_be32(static_cast<const uint8_t*>(source) + 4)) {
    print_message(MSG_ERROR "ERROR: Truncated device tree! foo!\n");
    return false;
  }
  // A tree whose walk would never end (a property length leading back to
  // itself) cannot be edited: libfdt's lookups would loop over it.
  if (!kovra::fdt_tags_move_forward(source)) return false;
  return fdt_open_into(source, tree, handover_devicetree_size) == 0;
}

bool build_tree(void* tree, uint64_t initrd_address, uint64_t initrd_size,
                const char* command_line, const void* source, uint32_t source_size) {
  if (!open_tree(tree, source, source_size)) return false;
  // The kernel is told about reserved memory through the UEFI memory map.
  for (int index = fdt_num_mem_rsv(tree) - 1; index >= 0; --index) {
    (void)fdt_del_mem_rsv(tree, index);
  }
  int chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (chosen == -FDT_ERR_NOTFOUND) chosen = fdt_add_subnode(tree, 0, "chosen");
  if (chosen < 0) return false;
  if (!fill_chosen(tree, chosen, initrd_address, initrd_size, command_line)) return false;
  (void)fdt_pack(tree);
  return true;
}

}  // namespace

EFI_STATUS build_devicetree_and_exit(EFI_HANDLE image_handle, uint32_t* devicetree,
                                     uint64_t initrd_address, uint64_t initrd_size,
                                     const char* command_line, const void* source,
                                     uint32_t source_size) {
  uint8_t* runtime_map = nullptr;
  uint8_t* final_map = nullptr;
  uint32_t map_size = 0;
  uint32_t descriptor_size = 0;
  uint32_t descriptor_version = 0;
  uint32_t map_key = 0;
  uint32_t allocated_size = 0;
  MemoryMapRequest request{&runtime_map, &map_size,  &descriptor_size, &descriptor_version,
                           &map_key,     &allocated_size};

  EFI_STATUS status = fetch_memory_map(&request);
  if (status != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
    return status;
  }
  // The final read goes to a buffer of its own; the first one, with room for
  // eight more descriptors than it holds, receives the runtime copies.
  request.memory_map = &final_map;
  const uint32_t runtime_map_room = allocated_size;

  print_message(MSG_INFO "Exiting boot services...\n");

  uint32_t tree_address = 0;
  if (allocate_pages_below(handover_devicetree_size, &tree_address, 0xffffffff) != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    boot_services()->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }
  void* tree = pointer_at(tree_address);
  if (!build_tree(tree, initrd_address, initrd_size, command_line, source, source_size)) {
    print_message(MSG_ERROR "ERROR: Unable to construct new device tree.\n");
    release_pages(handover_devicetree_size, tree_address);
    boot_services()->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }

  uint32_t runtime_entry_count = 0;
  HandoverContext context{runtime_map, &runtime_entry_count, tree, runtime_map_room};
  status = leave_boot_services(image_handle, &request, &context, on_final_memory_map);
  if (status != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Exit boot services failed.\n");
    release_pages(handover_devicetree_size, tree_address);
    boot_services()->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }

  install_runtime_map(runtime_map, runtime_entry_count, descriptor_size, descriptor_version,
                      final_map, map_size);
  *devicetree = tree_address;
  return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, const MemoryMapRequest* request,
                               void* context, FinalMemoryMapCallback callback) {
  // Before the final read: quiescing allocates and prints, which would
  // change the map key.
  if (opt_disable_early_pci_dma != 0) quiesce_pci_dma();

  EFI_STATUS status = fetch_memory_map(request);
  if (status != EFI_SUCCESS) return status;

  status = callback(request, context);
  if (status != EFI_SUCCESS) {
    boot_services()->FreePool(*request->memory_map);
    return status;
  }
  status = boot_services()->ExitBootServices(image_handle, *request->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map changed since it was read (an event ran in between): read it
  // again into the same buffer, which fetch_memory_map left with spare room.
  UINTN map_size = *request->allocated_size;
  UINTN map_key = 0;
  UINTN descriptor_size = 0;
  uint32_t descriptor_version = 0;
  status = boot_services()->GetMemoryMap(&map_size, *request->memory_map, &map_key,
                                         &descriptor_size, &descriptor_version);
  if (status != EFI_SUCCESS) return status;
  if (!memory_map_answer_sound(static_cast<uint32_t>(map_size),
                               static_cast<uint32_t>(descriptor_size), *request->allocated_size)) {
    return EFI_UNSUPPORTED;
  }
  *request->memory_map_size = static_cast<uint32_t>(map_size);
  *request->map_key = static_cast<uint32_t>(map_key);
  *request->descriptor_size = static_cast<uint32_t>(descriptor_size);
  if (request->descriptor_version != nullptr) *request->descriptor_version = descriptor_version;

  status = callback(request, context);
  if (status != EFI_SUCCESS) return status;
  return boot_services()->ExitBootServices(image_handle, *request->map_key);
}

EFI_STATUS on_final_memory_map(const MemoryMapRequest* request, void* context) {
  auto* handover = static_cast<HandoverContext*>(context);
  if (!assign_runtime_virtual_addresses(*request->memory_map, *request->memory_map_size,
                                        *request->descriptor_size, handover->runtime_map,
                                        handover->runtime_entry_count,
                                        handover->runtime_map_room)) {
    return EFI_BUFFER_TOO_SMALL;
  }
  void* tree = handover->devicetree;
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) return EFI_LOAD_ERROR;

  uint8_t word[8];
  store_be64(word, address_of_pointer(*request->memory_map));
  if (fdt_setprop_inplace(tree, chosen, "kovra,uefi-mmap-start", word, 8) != 0) {
    return EFI_LOAD_ERROR;
  }
  store_be32(word, *request->memory_map_size);
  if (fdt_setprop_inplace(tree, chosen, "kovra,uefi-mmap-size", word, 4) != 0) {
    return EFI_LOAD_ERROR;
  }
  store_be32(word, *request->descriptor_size);
  if (fdt_setprop_inplace(tree, chosen, "kovra,uefi-mmap-desc-size", word, 4) != 0) {
    return EFI_LOAD_ERROR;
  }
  store_be32(word, *request->descriptor_version);
  if (fdt_setprop_inplace(tree, chosen, "kovra,uefi-mmap-desc-ver", word, 4) != 0) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}
