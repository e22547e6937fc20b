// The PCI I/O protocol of our own UEFI layer, written from UEFI 2.10 section
// 14.4 as far as the stub's bus-master quiescing needs it: the location of a
// device and 16-bit reads and writes of its configuration space.
// State: included by the stub, which runs in the firmware's mode (SVC, MMU
// and caches as the firmware left them) on the firmware's stack, with boot
// services available. On the host the same declarations serve the fakes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"


enum class EFI_PCI_IO_PROTOCOL_WIDTH : uint32_t {
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

struct EFI_PCI_IO_PROTOCOL;

using EFI_PCI_IO_PROTOCOL_CONFIG =
    EFI_STATUS (*)(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                   UINTN count, void* buffer);

// Read and Write of one address space (memory, I/O or configuration).
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_UNUSED_SERVICE Read;
  EFI_UNUSED_SERVICE Write;
};
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_UNUSED_SERVICE PollMem;
  EFI_UNUSED_SERVICE PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_UNUSED_SERVICE CopyMem;
  EFI_UNUSED_SERVICE Map;
  EFI_UNUSED_SERVICE Unmap;
  EFI_UNUSED_SERVICE AllocateBuffer;
  EFI_UNUSED_SERVICE FreeBuffer;
  EFI_UNUSED_SERVICE Flush;
  EFI_STATUS (*GetLocation)(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                            UINTN* function);
  EFI_UNUSED_SERVICE Attributes;
  EFI_UNUSED_SERVICE GetBarAttributes;
  EFI_UNUSED_SERVICE SetBarAttributes;
  uint64_t RomSize;
  void* RomImage;
};

// Configuration-space offsets and values of the PCI Local Bus standard 3.0
// section 6.2: the command register with Bus Master Enable, and the class
// word (sub-class in the low byte, base class in the high byte).
inline constexpr uint32_t pci_command_offset = 0x04;
inline constexpr uint16_t pci_command_bus_master = 0x0004;
inline constexpr uint32_t pci_class_word_offset = 0x0a;
inline constexpr uint16_t pci_class_vga_display = 0x0300;
inline constexpr uint16_t pci_class_pci_bridge = 0x0604;

constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID =
    make_efi_guid(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);

#if __SIZEOF_POINTER__ == 4
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS, Write) == 4);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);
#endif
