// The fake firmware's RAM-disk provider and PCI devices (see fake_devices.h).
#include "fake_devices.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace fake {

namespace {

// Answers four boot services for a RAM-disk provider and a list of PCI devices, while other
// protocols go on to the firmware's own functions. The service functions get no context argument,
// so they find the one live Devices through this pointer. Its constructor saves the boot services
// table and puts the hooks in; its destructor puts the saved table back. Most hooks record what
// the caller passed first and only then return a status set by the test or the configured data, so
// failed calls leave a trace too.
Devices* devices = nullptr;

// A hook called while no Devices exists stops the test program here instead of going through a
// null pointer.
Devices& dev() {
  if (devices == nullptr) abort();
  return *devices;
}

bool same_guid(const EFI_GUID* a, const EFI_GUID& b) { return memcmp(a, &b, sizeof b) == 0; }

std::string hex16(uint32_t value) {
  char text[8];
  snprintf(text, sizeof text, "0x%04x", value);
  return text;
}
// Pads to two digits, so offset 4 is logged as "0x04". The buffer holds seven characters and the
// terminator, which leaves room for five hex digits.
std::string hex8(uint32_t value) {
  char text[8];
  snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// The node length of a device-path node, read byte by byte.
uint32_t node_length(const uint8_t* node) { return node[2] | (node[3] << 8); }

// ---- RAM disk ---------------------------------------------------------------------------
EFI_STATUS locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                              EFI_HANDLE* device) {
  Devices& d = dev();
  if (!same_guid(protocol, EFI_LOAD_FILE2_PROTOCOL_GUID)) {
    return d.saved.LocateDevicePath(protocol, path, device);
  }
  d.firmware.note(Service::LocateDevicePath, "LocateDevicePath");
  // Record the whole path, node by node up to its end node.
  const auto* node = reinterpret_cast<const uint8_t*>(*path);
  std::vector<uint8_t> bytes;
  // The cap ends the walk on a path that has no end node.
  for (int nodes = 0; nodes < 16; ++nodes) {
    const uint32_t length = node_length(node);
    // A node's header alone takes four bytes. A smaller length is malformed, and a length of 0
    // would keep the walk on the same node.
    if (length < 4) break;
    bytes.insert(bytes.end(), node, node + length);
    // Checked after the copy, so the end node is part of the record: a 20-byte vendor node and its
    // end node give 24 bytes.
    if (node[0] == END_DEVICE_PATH_TYPE) break;
    node += length;
  }
  // Stored before any failure is returned, so a test can check the path even with no RAM disk
  // offered.
  d.ramdisk.located_path = bytes;
  EFI_STATUS status;
  if (d.firmware.consume_failure(Service::LocateDevicePath, &status)) return status;
  if (!d.ramdisk_offered) return EFI_NOT_FOUND;

  // The provider's handle carries exactly the vendor media node: a path that
  // starts with it matches, and the rest of the path is what follows.
  static constexpr uint8_t vendor_node[4] = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
  const auto* start = reinterpret_cast<const uint8_t*>(*path);
  // The 20 bytes are a four-byte header and the 16-byte GUID. The GUID is compared only once the
  // header, length included, has matched.
  if (memcmp(start, vendor_node, 4) != 0 ||
      memcmp(start + 4, &KOVRA_EFI_INITRD_MEDIA_GUID, 16) != 0) {
    return EFI_NOT_FOUND;
  }
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(start + 20));
  *device = d.ramdisk_handle;
  return EFI_SUCCESS;
}

EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                     BOOLEAN boot_policy, UINTN* size, void* buffer) {
  Devices& d = dev();
  if (self != d.load_file) abort();
  RamdiskProvider& r = d.ramdisk;
  // The four lists grow together, so entry i of each describes call i. The size is noted before it
  // can be overwritten below.
  r.file_paths.push_back(file_path);
  r.boot_policies.push_back(boot_policy);
  r.buffers.push_back(reinterpret_cast<uintptr_t>(buffer));
  r.sizes_offered.push_back(*size);
  // A null buffer marks the size query. The size is filled in only for EFI_BUFFER_TOO_SMALL; with
  // another status the caller's value stays as it was.
  if (buffer == nullptr) {
    if (r.size_query_status == EFI_BUFFER_TOO_SMALL) *size = r.data.size();
    return r.size_query_status;
  }
  if (r.load_status != EFI_SUCCESS) return r.load_status;
  if (*size < r.data.size()) {
    *size = r.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // The whole data is copied whatever load_reports says. With 5000 bytes and load_reports 100,
  // 5000 are written and 100 reported; 5001 reports one byte more than was written.
  memcpy(buffer, r.data.data(), r.data.size());
  *size = r.load_reports == UINT32_MAX ? r.data.size() : r.load_reports;
  return EFI_SUCCESS;
}

// ---- PCI ------------------------------------------------------------------------------------
EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void* key,
                         UINTN* size, EFI_HANDLE* buffer) {
  Devices& d = dev();
  if (!same_guid(protocol, EFI_PCI_IO_PROTOCOL_GUID)) {
    return d.saved.LocateHandle(type, protocol, key, size, buffer);
  }
  d.firmware.note(Service::LocateHandle, "LocateHandle");
  // Counts both the size query and the listing call, and also calls refused just below.
  ++d.pci_locate_calls;
  if (type != EFI_LOCATE_SEARCH_TYPE::ByProtocol || key != nullptr) return EFI_INVALID_PARAMETER;
  // Optional because EFI_SUCCESS is itself an answer a test may want here. The caller's size is
  // left alone.
  if (buffer == nullptr && d.size_query_status.has_value()) return *d.size_query_status;
  if (buffer != nullptr && d.list_status != EFI_SUCCESS) return d.list_status;
  if (d.pci.empty()) return EFI_NOT_FOUND;
  const UINTN needed = d.pci.size() * sizeof(EFI_HANDLE);
  // The null check comes first, so *size is read only when there is a buffer. Both cases report
  // the bytes needed, one handle per device.
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Handles go out in the order the devices were added. Only these bytes are written;
  // list_claims_extra raises the reported size, not the content.
  for (size_t i = 0; i < d.pci.size(); ++i) buffer[i] = d.pci[i]->handle;
  *size = needed + d.list_claims_extra;
  return EFI_SUCCESS;
}

EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  Devices& d = dev();
  // Until a RAM disk is offered its handle gets no special answer, and the request falls through
  // to the saved function.
  if (d.ramdisk_offered && handle == d.ramdisk_handle &&
      same_guid(protocol, EFI_LOAD_FILE2_PROTOCOL_GUID)) {
    d.firmware.note(Service::HandleProtocol, "HandleProtocol");
    if (d.ramdisk.handle_status != EFI_SUCCESS) return d.ramdisk.handle_status;
    *interface = d.load_file;
    return EFI_SUCCESS;
  }
  // Gives null for a handle that is no PCI device, which sends the request on to the saved
  // function.
  PciDevice* device = d.device_of(handle);
  if (device != nullptr && same_guid(protocol, EFI_PCI_IO_PROTOCOL_GUID)) {
    d.firmware.note(Service::HandleProtocol, "HandleProtocol");
    if (device->handle_status != EFI_SUCCESS) return device->handle_status;
    *interface = device->null_instance ? nullptr : device->protocol;
    return EFI_SUCCESS;
  }
  return d.saved.HandleProtocol(handle, protocol, interface);
}

EFI_STATUS disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  Devices& d = dev();
  PciDevice* device = d.device_of(controller);
  // An unknown controller is logged as "?" instead of ending the test, so a stray disconnect shows
  // up in the log comparison.
  d.log.push_back("disconnect " + (device != nullptr ? device->name : std::string("?")));
  d.disconnect_arguments.push_back({driver, child});
  return EFI_SUCCESS;
}

EFI_STATUS get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                        UINTN* function) {
  PciDevice* pci = dev().device_of(self);
  dev().log.push_back("location " + pci->name);
  // On failure the four outputs stay unwritten. On success only the bus differs between devices;
  // segment, device and function are fixed.
  if (pci->location_status != EFI_SUCCESS) return pci->location_status;
  *segment = 0;
  *bus = pci->bus;
  *device = 1;
  *function = 0;
  return EFI_SUCCESS;
}

EFI_STATUS config_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                       uint32_t offset, UINTN count, void* buffer) {
  PciDevice* pci = dev().device_of(self);
  dev().log.push_back("read " + pci->name + " " + hex8(offset));
  dev().config_accesses.push_back({width, count});
  // Only single 16-bit accesses are served. The access was logged above, so a refused one can
  // still be seen.
  if (width != EFI_PCI_IO_PROTOCOL_WIDTH::EfiPciIoWidthUint16 || count != 1) {
    return EFI_INVALID_PARAMETER;
  }
  // Registers other than the class word and the command read as all ones.
  uint16_t value = 0xffff;
  if (offset == pci_class_word_offset) {
    if (pci->class_read_status != EFI_SUCCESS) return pci->class_read_status;
    value = pci->class_word;
  } else if (offset == pci_command_offset) {
    if (pci->command_read_status != EFI_SUCCESS) return pci->command_read_status;
    value = pci->command;
  }
  memcpy(buffer, &value, 2);
  return EFI_SUCCESS;
}

EFI_STATUS config_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                        uint32_t offset, UINTN count, void* buffer) {
  PciDevice* pci = dev().device_of(self);
  uint16_t value = 0;
  // The value is fetched before the width is checked because the log line needs it, so the buffer
  // must hold two bytes even for a write that is refused.
  memcpy(&value, buffer, 2);
  dev().log.push_back("write " + pci->name + " " + hex8(offset) + "=" + hex16(value));
  dev().config_accesses.push_back({width, count});
  if (width != EFI_PCI_IO_PROTOCOL_WIDTH::EfiPciIoWidthUint16 || count != 1) {
    return EFI_INVALID_PARAMETER;
  }
  // A failed write is in the log but leaves the command as it was, so a test can tell the attempt
  // from its effect.
  if (pci->write_status != EFI_SUCCESS) return pci->write_status;
  if (offset == pci_command_offset) pci->command = value;
  return EFI_SUCCESS;
}

}  // namespace

Devices::Devices(Firmware& f) : firmware(f) {
  if (devices != nullptr) abort();
  devices = this;
  EFI_BOOT_SERVICES* boot = f.system_table()->BootServices;
  // Must come before the hooks go in: a copy taken later would hold the hooks, and handing a
  // request on would call the same hook again without end.
  saved = *boot;
  boot->LocateDevicePath = locate_device_path;
  boot->LocateHandle = locate_handle;
  boot->HandleProtocol = handle_protocol;
  boot->DisconnectController = disconnect_controller;
  ramdisk_handle = f.arena_alloc(16);
  load_file = static_cast<EFI_LOAD_FILE2_PROTOCOL*>(f.arena_alloc(sizeof(EFI_LOAD_FILE2_PROTOCOL)));
  // The qualifier is needed because the member load_file hides the function of that name here.
  load_file->LoadFile = fake::load_file;
}

// Writes into the firmware's table, so the firmware must still be alive. Clearing the pointer lets
// the next Devices be built.
Devices::~Devices() {
  *firmware.system_table()->BootServices = saved;
  devices = nullptr;
}

RamdiskProvider& Devices::offer_ramdisk(std::vector<uint8_t> data) {
  ramdisk_offered = true;
  ramdisk.data = std::move(data);
  return ramdisk;
}

// The returned reference stays valid when more devices are added, because the list holds pointers
// and growing it does not move the devices themselves.
PciDevice& Devices::add_pci(const std::string& name, UINTN bus, uint16_t class_word,
                            uint16_t command) {
  auto device = std::make_unique<PciDevice>();
  device->name = name;
  device->bus = bus;
  device->class_word = class_word;
  device->command = command;
  device->handle = firmware.arena_alloc(16);
  device->protocol =
      static_cast<EFI_PCI_IO_PROTOCOL*>(firmware.arena_alloc(sizeof(EFI_PCI_IO_PROTOCOL), 8));
  device->protocol->Pci.Read = config_read;
  device->protocol->Pci.Write = config_write;
  device->protocol->GetLocation = get_location;
  pci.push_back(std::move(device));
  return *pci.back();
}

// Aborts on an unknown instance, so the PCI functions above use the result unchecked. The overload
// for handles returns null instead, since other handles are expected there.
PciDevice* Devices::device_of(EFI_PCI_IO_PROTOCOL* protocol) {
  for (auto& device : pci) {
    if (device->protocol == protocol) return device.get();
  }
  abort();
}

PciDevice* Devices::device_of(EFI_HANDLE handle) {
  for (auto& device : pci) {
    if (device->handle == handle) return device.get();
  }
  return nullptr;
}

}  // namespace fake
