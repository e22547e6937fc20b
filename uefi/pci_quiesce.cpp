// PCI bus-master quiescing through the firmware's PCI I/O instances.
// State: firmware's mode, MMU and caches as the firmware left them, on the
// firmware's stack, boot services available; called on the way out of boot
// services, before the final memory map (its pool buffer is gone by then).
// No statics.
#include "pci_quiesce.h"

#include "console.h"
#include "efi_pci.h"
#include "firmware.h"

namespace {

EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle) {
  void* protocol = nullptr;
  if (boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &protocol) !=
      EFI_SUCCESS) {
    return nullptr;
  }
  return static_cast<EFI_PCI_IO_PROTOCOL*>(protocol);
}

[[nodiscard]] bool read_config16(EFI_PCI_IO_PROTOCOL* pci, uint32_t offset, uint16_t* value) {
  return pci->Pci.Read(pci, EFI_PCI_IO_PROTOCOL_WIDTH::EfiPciIoWidthUint16, offset, 1, value) ==
         EFI_SUCCESS;
}

// Drivers of devices behind a bridge may be running DMA; a VGA display keeps
// its driver so that the console stays visible until the exit.
void disconnect_device(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
  if (pci == nullptr) return;
  UINTN segment = 0;
  UINTN bus = 0;
  UINTN device = 0;
  UINTN function = 0;
  if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0) {
    return;
  }
  uint16_t class_word = 0;
  if (!read_config16(pci, pci_class_word_offset, &class_word) ||
      class_word == pci_class_vga_display) {
    return;
  }
  (void)boot_services()->DisconnectController(handle, nullptr, nullptr);
}

// A bridge without Bus Master Enable forwards no DMA from the devices below it.
void stop_bridge_forwarding(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handle);
  if (pci == nullptr) return;
  uint16_t class_word = 0;
  if (!read_config16(pci, pci_class_word_offset, &class_word) ||
      class_word != pci_class_pci_bridge) {
    return;
  }
  uint16_t command = 0;
  if (!read_config16(pci, pci_command_offset, &command) ||
      (command & pci_command_bus_master) == 0) {
    return;
  }
  command = static_cast<uint16_t>(command & ~pci_command_bus_master);
  if (pci->Pci.Write(pci, EFI_PCI_IO_PROTOCOL_WIDTH::EfiPciIoWidthUint16, pci_command_offset, 1,
                     &command) != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void quiesce_pci_dma() {
  UINTN size = 0;
  EFI_STATUS status = boot_services()->LocateHandle(
      EFI_LOCATE_SEARCH_TYPE::ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) {
      print_message(MSG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    }
    return;
  }

  void* buffer = nullptr;
  if (allocate_from_pool(EFI_MEMORY_TYPE::EfiLoaderData, size, &buffer) != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  const UINTN allocated = size;
  auto* handles = static_cast<EFI_HANDLE*>(buffer);
  status = boot_services()->LocateHandle(EFI_LOCATE_SEARCH_TYPE::ByProtocol,
                                         &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    boot_services()->FreePool(buffer);
    return;
  }
  // Only the handles that were written and that fit in the buffer count.
  const UINTN count = (size < allocated ? size : allocated) / sizeof(EFI_HANDLE);

  for (UINTN i = 0; i < count; ++i) disconnect_device(handles[i]);
  for (UINTN i = 0; i < count; ++i) stop_bridge_forwarding(handles[i]);

  boot_services()->FreePool(buffer);
}
