// Devices for the fake UEFI firmware: a LOAD_FILE2 RAM-disk provider on the
// vendor media device path and PCI I/O instances with a configuration space
// of their own. It hooks into an existing fake::Firmware by replacing
// LocateDevicePath, LocateHandle, HandleProtocol and DisconnectController
// (handing other protocols and handles on to the originals). One instance at
// a time, created after and destroyed before the Firmware. Host only.
#pragma once

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi.h"
#include "efi_pci.h"
#include "fake_firmware.h"

namespace fake {

// The provider of the RAM disk and what the stub asked of it.
struct RamdiskProvider {
  std::vector<uint8_t> data;
  EFI_STATUS handle_status = EFI_SUCCESS;          // HandleProtocol(LOAD_FILE2) answers this error
  EFI_STATUS size_query_status = EFI_BUFFER_TOO_SMALL;  // answer to LoadFile without a buffer
  EFI_STATUS load_status = EFI_SUCCESS;            // an error answers LoadFile with a buffer
  uint32_t load_reports = UINT32_MAX;              // bytes reported loaded; UINT32_MAX: all copied
  // What the stub passed.
  std::vector<uint8_t> located_path;  // the device path given to LocateDevicePath
  std::vector<const void*> file_paths;
  std::vector<BOOLEAN> boot_policies;
  std::vector<uintptr_t> buffers;
  std::vector<UINTN> sizes_offered;
};

struct PciDevice {
  std::string name;
  UINTN bus = 0;
  uint16_t class_word = 0;
  uint16_t command = 0x0007;
  EFI_STATUS handle_status = EFI_SUCCESS;    // HandleProtocol(PCI I/O) answers this error
  bool null_instance = false;                // HandleProtocol succeeds with NULL
  EFI_STATUS location_status = EFI_SUCCESS;  // GetLocation
  EFI_STATUS class_read_status = EFI_SUCCESS;
  EFI_STATUS command_read_status = EFI_SUCCESS;
  EFI_STATUS write_status = EFI_SUCCESS;
  // Internals: the records the stub sees (in the firmware's arena).
  EFI_HANDLE handle = nullptr;
  EFI_PCI_IO_PROTOCOL* protocol = nullptr;
};

class Devices {
 public:
  explicit Devices(Firmware& firmware);
  ~Devices();
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  // ---- RAM disk -------------------------------------------------------------------
  // Installs the provider's handle on the vendor media path. LocateDevicePath
  // counts in the firmware's calls() and takes its fail() injections.
  RamdiskProvider& offer_ramdisk(std::vector<uint8_t> data);
  RamdiskProvider ramdisk;
  bool ramdisk_offered = false;
  EFI_HANDLE ramdisk_handle = nullptr;
  EFI_LOAD_FILE2_PROTOCOL* load_file = nullptr;

  // ---- PCI ----------------------------------------------------------------------------
  // A new device, listed after those added before.
  PciDevice& add_pci(const std::string& name, UINTN bus, uint16_t class_word,
                     uint16_t command = 0x0007);
  std::vector<std::unique_ptr<PciDevice>> pci;
  // Answers to LocateHandle(PCI I/O) instead of the list's: the size query's,
  // and the listing call's (EFI_SUCCESS: the list).
  std::optional<EFI_STATUS> size_query_status;
  EFI_STATUS list_status = EFI_SUCCESS;
  uint32_t list_claims_extra = 0;  // the listing call reports this many bytes more than written
  int pci_locate_calls = 0;
  // Device operations in call order: "disconnect NAME", "write NAME 0x0003",
  // "location NAME", "read NAME 0x0a".
  std::vector<std::string> log;
  std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> disconnect_arguments;  // driver, child
  // Width and count of every configuration access.
  std::vector<std::pair<EFI_PCI_IO_PROTOCOL_WIDTH, UINTN>> config_accesses;

  // ---- internals used by the service entry points ---------------------------------------
  Firmware& firmware;
  EFI_BOOT_SERVICES saved{};
  PciDevice* device_of(EFI_PCI_IO_PROTOCOL* protocol);
  PciDevice* device_of(EFI_HANDLE handle);
};

}  // namespace fake
