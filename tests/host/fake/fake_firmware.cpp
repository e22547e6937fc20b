// The fake UEFI firmware of the host tests (see fake_firmware.h), plus the
// host stand-ins of what the image's start code provides to the stub:
// firmware_reentry, relocate_library_got, the processor-register reads and
// payload_size_word.
#include "fake_firmware.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer through this predefined macro, while Clang answers through
// __has_feature below.
#define FAKE_POISONS_POOL_GAPS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested #if because a compiler without __has_feature could not parse
// the call inside the same condition as the defined() test.
#define FAKE_POISONS_POOL_GAPS 1
#endif
#endif
#ifdef FAKE_POISONS_POOL_GAPS
#include <sanitizer/asan_interface.h>
#endif

namespace fake {

// The one live Firmware, set by its constructor and cleared by its destructor. The service
// functions are plain function pointers without a context argument, so they reach their state
// through this.
Firmware* current = nullptr;
CpuRegisters cpu;

namespace {

// Layout from the aligned start: test data in the first 16 MiB, pool in the next 32 MiB, then a
// hole up to 64 MiB, and pages from there to 384 MiB.
constexpr uint64_t arena_bytes = 384ull << 20;
constexpr uint64_t arena_alignment = 32ull << 20;
constexpr uint64_t data_bytes = 16ull << 20;
constexpr uint64_t pool_bytes = 32ull << 20;
constexpr uint32_t table_capacity = 64;

// The explicit length keeps zero bytes inside the GUID, which a conversion from a C string would
// cut off. The result can then serve as part of a map key.
std::string guid_key(const EFI_GUID& guid) {
  return std::string(reinterpret_cast<const char*>(guid.bytes), sizeof guid.bytes);
}

// The text must end in a zero unit, which is not copied into the result.
std::u16string units_of(const CHAR16* text) {
  std::u16string result;
  while (*text != 0) result.push_back(static_cast<char16_t>(*text++));
  return result;
}

// Aborts when no Firmware exists, so a service called outside a test's firmware stops at once
// instead of following a null pointer.
Firmware& fw() {
  if (current == nullptr) abort();
  return *current;
}

// Under AddressSanitizer the bytes between pool blocks are poisoned, so that
// a stub reading or writing past a pool buffer (its own, or a record the
// firmware handed it) is reported there, as it would be past a heap block.
void poison(const void* at, uint64_t size) {
#ifdef FAKE_POISONS_POOL_GAPS
  ASAN_POISON_MEMORY_REGION(at, size);
#else
  (void)at;
  (void)size;
#endif
}
void unpoison(const void* at, uint64_t size) {
#ifdef FAKE_POISONS_POOL_GAPS
  ASAN_UNPOISON_MEMORY_REGION(at, size);
#else
  (void)at;
  (void)size;
#endif
}

// ---- boot services ------------------------------------------------------------------
EFI_STATUS svc_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE, UINTN pages,
                          EFI_PHYSICAL_ADDRESS* memory) {
  // Each service that uses note calls it before consume_failure, because both work on the same
  // counter: the first call is already number 1 when the planned failures are checked.
  fw().note(Service::AllocatePages, "AllocatePages");
  EFI_STATUS status;
  if (fw().consume_failure(Service::AllocatePages, &status)) return status;
  // Kept because allocate_pages overwrites *memory with the address it chose, and the hook below
  // wants both.
  const uint64_t asked = *memory;
  status = fw().allocate_pages(type, pages, memory);
  // A test can make the firmware answer with another address than the one chosen. The new range is
  // the last one in live_pages, and its start is changed along with the answer so that a later
  // FreePages of the reported address matches the record.
  if (status == EFI_SUCCESS && fw().misplace_pages) {
    const uint64_t reported = fw().misplace_pages(type, asked, *memory);
    fw().live_pages.back().start = reported;
    *memory = reported;
  }
  return status;
}
EFI_STATUS svc_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  fw().note(Service::FreePages, "FreePages");
  EFI_STATUS status;
  if (fw().consume_failure(Service::FreePages, &status)) return status;
  return fw().free_pages(memory, pages);
}
EFI_STATUS svc_get_memory_map(UINTN* size, void* map, UINTN* key, UINTN* descriptor_size,
                          uint32_t* version) {
  fw().note(Service::GetMemoryMap, "GetMemoryMap");
  EFI_STATUS status;
  if (fw().consume_failure(Service::GetMemoryMap, &status)) return status;
  // Runs before the map is written, so descriptors or allocations the hook changes already count
  // in this answer and its key. A planned failure returns earlier and skips the hook.
  if (fw().before_get_memory_map) fw().before_get_memory_map(fw().calls(Service::GetMemoryMap));
  return fw().get_memory_map(size, map, key, descriptor_size, version);
}
EFI_STATUS svc_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  fw().note(Service::AllocatePool, "AllocatePool");
  EFI_STATUS status;
  if (fw().consume_failure(Service::AllocatePool, &status)) return status;
  // Answers success with a null buffer. No block is recorded and the map key stays as it was.
  if (fw().pool_answers_null_now()) {
    *buffer = nullptr;
    return EFI_SUCCESS;
  }
  return fw().allocate_pool(type, size, buffer);
}
EFI_STATUS svc_free_pool(void* buffer) {
  fw().note(Service::FreePool, "FreePool");
  EFI_STATUS status;
  if (fw().consume_failure(Service::FreePool, &status)) return status;
  return fw().free_pool(buffer);
}
EFI_STATUS svc_handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  fw().note(Service::HandleProtocol, "HandleProtocol");
  EFI_STATUS status;
  if (fw().consume_failure(Service::HandleProtocol, &status)) return status;
  return fw().handle_protocol(handle, protocol, interface);
}
// Ignores its arguments and finds nothing; a planned failure can only replace the EFI_NOT_FOUND
// with another status.
EFI_STATUS svc_locate_handle(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, void*, UINTN*, EFI_HANDLE*) {
  fw().note(Service::LocateHandle, "LocateHandle");
  EFI_STATUS status;
  if (fw().consume_failure(Service::LocateHandle, &status)) return status;
  return EFI_NOT_FOUND;
}
EFI_STATUS svc_locate_device_path(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*) {
  fw().note(Service::LocateDevicePath, "LocateDevicePath");
  EFI_STATUS status;
  if (fw().consume_failure(Service::LocateDevicePath, &status)) return status;
  return EFI_NOT_FOUND;
}
EFI_STATUS svc_install_configuration_table(const EFI_GUID* guid, void* table) {
  fw().note(Service::InstallConfigurationTable, "InstallConfigurationTable");
  EFI_STATUS status;
  if (fw().consume_failure(Service::InstallConfigurationTable, &status)) return status;
  return fw().install_configuration_table(guid, table);
}
// The image handle is not checked; the map key and the scripted answers decide the result.
EFI_STATUS svc_exit_boot_services(EFI_HANDLE, UINTN key) {
  fw().note(Service::ExitBootServices, "ExitBootServices");
  EFI_STATUS status;
  if (fw().consume_failure(Service::ExitBootServices, &status)) return status;
  return fw().exit_boot_services(key);
}
EFI_STATUS svc_locate_protocol(const EFI_GUID*, void*, void**) {
  fw().note(Service::LocateProtocol, "LocateProtocol");
  EFI_STATUS status;
  if (fw().consume_failure(Service::LocateProtocol, &status)) return status;
  return EFI_NOT_FOUND;
}
// Returns at once without waiting, and leaves no trace in the log or the call counts.
EFI_STATUS svc_stall(UINTN) { return EFI_SUCCESS; }

// ---- runtime services -----------------------------------------------------------------
EFI_STATUS svc_set_virtual_address_map(UINTN size, UINTN descriptor_size, uint32_t version,
                                   void* map) {
  Firmware& f = fw();
  // Logged directly and not through note, so a call made after ExitBootServices does not raise
  // calls_after_exit_: runtime services stay legal then.
  f.log.push_back("SetVirtualAddressMap");
  EFI_STATUS status;
  if (f.consume_failure(Service::SetVirtualAddressMap, &status)) return status;
  // The map is copied byte for byte, since the buffer belongs to the caller and may change before
  // the test looks at it. The size must therefore match what map really points to.
  const auto* bytes = static_cast<const uint8_t*>(map);
  f.set_virtual_address_map_calls.push_back(
      {size, descriptor_size, version, std::vector<uint8_t>(bytes, bytes + size)});
  return f.set_virtual_address_map_status;
}
EFI_STATUS svc_get_variable(const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes,
                        UINTN* size, void* data) {
  Firmware& f = fw();
  f.log.push_back("GetVariable");
  EFI_STATUS status;
  if (f.consume_failure(Service::GetVariable, &status)) return status;
  return f.get_variable(name, vendor, attributes, size, data);
}

// ---- console ----------------------------------------------------------------------------
EFI_STATUS svc_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
  Firmware& f = fw();
  f.note(Service::OutputString, "OutputString");
  // Every call gets its own entry, so a test can see how the text was split between calls as well
  // as the text itself.
  std::vector<uint16_t> units;
  while (*text != 0) units.push_back(*text++);
  f.output_calls.push_back(units);
  return EFI_SUCCESS;
}

// ---- files --------------------------------------------------------------------------------
struct FileHandle {
  // Must stay the first member: handle_of turns the protocol pointer that the stub passes back
  // into a FileHandle by a plain cast.
  EFI_FILE_PROTOCOL protocol;
  FakeFile* file;  // NULL for the volume's root
  std::u16string name;
  uint64_t position = 0;
};
// Owns the root and file handles. Closing one does not remove it, so the pointer the stub holds
// stays valid until the Firmware is destroyed. The unique_ptr keeps each address fixed while the
// vector grows.
std::vector<std::unique_ptr<FileHandle>> file_handles;

FileHandle* handle_of(EFI_FILE_PROTOCOL* protocol) {
  return reinterpret_cast<FileHandle*>(protocol);
}

EFI_STATUS file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle, const CHAR16* name,
                     uint64_t mode, uint64_t) {
  fw().note(Service::Open, "Open");
  EFI_STATUS status;
  if (fw().consume_failure(Service::Open, &status)) return status;
  // Files open from the root handle only, and for plain reading only; a name relative to an open
  // file is refused.
  if (handle_of(self)->file != nullptr || mode != EFI_FILE_MODE_READ) return EFI_UNSUPPORTED;
  return fw().open_file(name, new_handle);
}
// Planned failures are not consulted here; closing is counted and succeeds.
EFI_STATUS file_close(EFI_FILE_PROTOCOL*) {
  fw().note(Service::Close, "Close");
  fw().closed_file();
  return EFI_SUCCESS;
}
EFI_STATUS file_read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
  fw().note(Service::Read, "Read");
  EFI_STATUS status;
  if (fw().consume_failure(Service::Read, &status)) return status;
  FileHandle* handle = handle_of(self);
  if (handle->file == nullptr) return EFI_UNSUPPORTED;
  FakeFile& file = *handle->file;
  if (file.read_status != EFI_SUCCESS) return file.read_status;
  // At most what is left of the file: with 10 bytes of data and the position at 8, a request for
  // 4096 gives 2, and a read_chunk of 1 lowers that to 1. At the end of the file the count is 0
  // with EFI_SUCCESS, which is how UEFI signals the end.
  uint64_t count = std::min<uint64_t>(*size, file.data.size() - handle->position);
  if (file.read_chunk != 0) count = std::min<uint64_t>(count, file.read_chunk);
  if (file.read_returns_nothing) count = 0;
  memcpy(buffer, file.data.data() + handle->position, count);
  // Moves by the bytes really copied. read_claims_extra is added only to the size reported to the
  // caller, so a false claim does not disturb the next read.
  handle->position += count;
  *size = count + file.read_claims_extra;
  return EFI_SUCCESS;
}
EFI_STATUS file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size,
                         void* buffer) {
  fw().note(Service::GetInfo, "GetInfo");
  EFI_STATUS status;
  if (fw().consume_failure(Service::GetInfo, &status)) return status;
  FileHandle* handle = handle_of(self);
  if (handle->file == nullptr || memcmp(type, &EFI_FILE_INFO_ID, sizeof *type) != 0) {
    return EFI_UNSUPPORTED;
  }
  if (handle->file->info_status != EFI_SUCCESS) return handle->file->info_status;
  // The record ends with the file name in 2-byte units including its terminating zero, so a
  // 10-unit name adds 22 bytes to the name offset.
  const UINTN needed = efi_file_info_name_offset + (handle->name.size() + 1) * 2;
  // The usual two-step protocol: a first call with too small a buffer learns the size, leaves the
  // buffer untouched, and the second call fills it.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_FILE_INFO info{};
  info.Size = needed;
  // UINT64_MAX in reported_size means no override, and the true data size is given. Any other
  // value is reported as it stands, while file_read still goes by the data.
  info.FileSize = handle->file->reported_size == UINT64_MAX ? handle->file->data.size()
                                                             : handle->file->reported_size;
  info.PhysicalSize = info.FileSize;
  memcpy(buffer, &info, sizeof info);
  auto* name = static_cast<uint8_t*>(buffer) + efi_file_info_name_offset;
  // Runs one step past the last unit to write the terminating zero. memcpy is used because the
  // caller's buffer need not be aligned for 16-bit stores.
  for (size_t i = 0; i <= handle->name.size(); ++i) {
    const uint16_t unit = i < handle->name.size() ? handle->name[i] : 0;
    memcpy(name + 2 * i, &unit, 2);
  }
  *size = needed;
  return EFI_SUCCESS;
}
// Operations not assigned here stay null because the structure is value-initialised, so a stub
// calling one of them fails immediately.
EFI_FILE_PROTOCOL make_file_protocol() {
  EFI_FILE_PROTOCOL protocol{};
  protocol.Revision = 0x00010000;
  protocol.Open = file_open;
  protocol.Close = file_close;
  protocol.Read = file_read;
  protocol.GetInfo = file_get_info;
  return protocol;
}
// Each call makes a fresh root handle. The null file marks it as the root, which file_open
// requires and which file_read and file_get_info refuse.
EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*, EFI_FILE_PROTOCOL** root) {
  fw().note(Service::OpenVolume, "OpenVolume");
  EFI_STATUS status;
  if (fw().consume_failure(Service::OpenVolume, &status)) return status;
  if (fw().open_volume_status != EFI_SUCCESS) return fw().open_volume_status;
  auto handle = std::make_unique<FileHandle>();
  handle->protocol = make_file_protocol();
  handle->file = nullptr;
  *root = &handle->protocol;
  file_handles.push_back(std::move(handle));
  fw().opened_handle();
  return EFI_SUCCESS;
}
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL file_system{0x00010000, open_volume};

}  // namespace

// Only one Firmware may exist at a time, because the services, the register values and the file
// handles are globals; a second one aborts.
Firmware::Firmware() {
  if (current != nullptr) abort();
  // MAP_32BIT puts the arena in the low 2 GiB, so its addresses survive the 32-bit values the stub
  // works with, such as the arguments of firmware_reentry. The mapping is one alignment unit
  // larger than needed to leave room for rounding up, and MAP_NORESERVE avoids reserving swap for
  // pages that are never touched.
  void* mapping = mmap(nullptr, arena_bytes + arena_alignment, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE, -1, 0);
  if (mapping == MAP_FAILED) {
    perror("fake firmware arena");
    abort();
  }
  arena_ = static_cast<uint8_t*>(mapping);
  arena_size_ = arena_bytes + arena_alignment;
  // Rounds up to the next 32 MiB boundary: a mapping at 0x41234000 gives 0x42000000. The original
  // address stays in arena_, as munmap needs it.
  const uint64_t aligned =
      (reinterpret_cast<uintptr_t>(arena_) + arena_alignment - 1) & ~(arena_alignment - 1);
  arena_cursor_ = reinterpret_cast<uint8_t*>(aligned);
  data_end_ = arena_cursor_ + data_bytes;
  pool_cursor_ = data_end_;
  pool_end_ = pool_cursor_ + pool_bytes;
  page_base_ = aligned + arena_alignment * 2;  // 64 MiB in
  page_limit_ = aligned + arena_bytes;
  current = this;
  // The register values and file handles are globals, so they are reset here to keep one test's
  // settings out of the next.
  cpu = CpuRegisters{};
  file_handles.clear();

  system_table_ = static_cast<EFI_SYSTEM_TABLE*>(arena_alloc(sizeof(EFI_SYSTEM_TABLE)));
  boot_ = static_cast<EFI_BOOT_SERVICES*>(arena_alloc(sizeof(EFI_BOOT_SERVICES)));
  runtime_ = static_cast<EFI_RUNTIME_SERVICES*>(arena_alloc(sizeof(EFI_RUNTIME_SERVICES)));
  con_out_ = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(
      arena_alloc(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL)));
  loaded_image_ =
      static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(arena_alloc(sizeof(EFI_LOADED_IMAGE_PROTOCOL)));
  // Allocated at full capacity once, so the ConfigurationTable pointer in the system table never
  // has to change when entries are added.
  tables_ = static_cast<EFI_CONFIGURATION_TABLE*>(
      arena_alloc(sizeof(EFI_CONFIGURATION_TABLE) * table_capacity));
  // Handles are opaque to the stub; only their addresses matter, and handle_protocol compares
  // against them.
  image_handle_ = arena_alloc(16);
  device_handle_ = arena_alloc(16);

  boot_->Hdr.Signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  // arena_alloc clears its memory, so services that are not filled in here are null pointers.
  boot_->AllocatePages = svc_allocate_pages;
  boot_->FreePages = svc_free_pages;
  boot_->GetMemoryMap = svc_get_memory_map;
  boot_->AllocatePool = svc_allocate_pool;
  boot_->FreePool = svc_free_pool;
  boot_->HandleProtocol = svc_handle_protocol;
  boot_->LocateHandle = svc_locate_handle;
  boot_->LocateDevicePath = svc_locate_device_path;
  boot_->InstallConfigurationTable = svc_install_configuration_table;
  boot_->ExitBootServices = svc_exit_boot_services;
  boot_->Stall = svc_stall;
  boot_->LocateProtocol = svc_locate_protocol;
  runtime_->Hdr.Signature = 0x56524553544e5552ull;  // "RUNTSERV"
  runtime_->SetVirtualAddressMap = svc_set_virtual_address_map;
  runtime_->GetVariable = svc_get_variable;
  con_out_->OutputString = svc_output_string;

  system_table_->Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  // UEFI keeps the major version in the upper half and the minor version times ten in the lower:
  // 2.70 is 0x00020046.
  system_table_->Hdr.Revision = (2u << 16) | 70;
  system_table_->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  system_table_->ConOut = con_out_;
  system_table_->BootServices = boot_;
  system_table_->RuntimeServices = runtime_;
  system_table_->ConfigurationTable = tables_;
  system_table_->NumberOfTableEntries = 0;

  loaded_image_->Revision = 0x1000;
  loaded_image_->SystemTable = system_table_;
  loaded_image_->DeviceHandle = device_handle_;
  // Depends on page_base_ and page_limit_, so it has to come after the arena has been divided.
  use_default_memory_map();
  // payload_size_word is a global of the image and outlives a Firmware, so each new one restores
  // the 1 MiB default.
  set_payload_size(0x100000);
}

Firmware::~Firmware() {
  file_handles.clear();
  // The next firmware's arena may be mapped at the same addresses.
  unpoison(arena_, arena_size_);
  munmap(arena_, arena_size_);
  current = nullptr;
}

// Hands out the data region front to back; nothing is returned until the whole arena is unmapped.
// The alignment must be a power of two for the mask to work: a cursor ending in 0x05 with
// alignment 8 moves to 0x08. Memory comes back zeroed, and exhaustion aborts the test.
void* Firmware::arena_alloc(uint32_t size, uint32_t alignment) {
  auto at = (reinterpret_cast<uintptr_t>(arena_cursor_) + alignment - 1) & ~uintptr_t{alignment - 1};
  arena_cursor_ = reinterpret_cast<uint8_t*>(at + size);
  if (arena_cursor_ > data_end_) {
    fprintf(stderr, "fake firmware: test data arena exhausted\n");
    abort();
  }
  memset(reinterpret_cast<void*>(at), 0, size);
  return reinterpret_cast<void*>(at);
}

// Rebuilds the map from nothing, dropping changes a test made before. It leaves deliberate holes:
// runtime code and boot data fill the first 0x20000 bytes, runtime data covers 0x22000 to 0x25000,
// and free memory starts only at 0x200000 and runs to the page limit.
void Firmware::use_default_memory_map(uint32_t extra_descriptors) {
  memory_map.clear();
  const uint64_t b = page_base_;
  memory_map.push_back({EFI_MEMORY_TYPE::EfiRuntimeServicesCode, b, 16, EFI_MEMORY_RUNTIME | 0xf});
  memory_map.push_back({EFI_MEMORY_TYPE::EfiBootServicesData, b + 0x10000, 16, 0xf});
  memory_map.push_back(
      {EFI_MEMORY_TYPE::EfiRuntimeServicesData, b + 0x22000, 3, EFI_MEMORY_RUNTIME | 0xf});
  memory_map.push_back({EFI_MEMORY_TYPE::EfiConventionalMemory, b + 0x200000,
                        (page_limit_ - b - 0x200000) / efi_page_size, 0xf});
  // Blocks of 0x1000 pages, 16 MiB each, laid end to end from 4 GiB. They make the map longer, but
  // a search in allocate_pages cannot pick them because it stops at page_limit_.
  for (uint32_t i = 0; i < extra_descriptors; ++i) {
    memory_map.push_back({EFI_MEMORY_TYPE::EfiConventionalMemory,
                          0x100000000ull + i * 0x1000000ull, 0x1000, 0xf});
  }
}

// nth counts from 1 and the failure applies to that call alone. Rules add up, and for one call the
// earliest matching rule wins.
void Firmware::fail(Service service, int nth, EFI_STATUS status) {
  failures_.push_back({service, {nth, nth, status}});
}
// The open end makes every call from nth onward fail.
void Firmware::fail_from(Service service, int nth, EFI_STATUS status) {
  failures_.push_back({service, {nth, INT32_MAX, status}});
}

// Must run before anything that asks for the number of the present call. Calls arriving after a
// successful ExitBootServices are counted separately, so a test can detect them.
void Firmware::note(Service service, const char* name) {
  ++calls_[static_cast<int>(service)];
  log.push_back(name);
  if (exited_) ++calls_after_exit_;
}

// Valid only within an AllocatePool call, after note has counted it: the counter is then the
// number of the present call.
bool Firmware::pool_answers_null_now() const {
  const int n = calls_[static_cast<int>(Service::AllocatePool)];
  return std::find(null_pools_.begin(), null_pools_.end(), n) != null_pools_.end();
}

// A matching rule stays in the list; the call number moving past its last value is what ends it.
// *status is written only when the result is true.
bool Firmware::consume_failure(Service service, EFI_STATUS* status) {
  const int n = calls_[static_cast<int>(service)];
  for (const auto& [which, failure] : failures_) {
    if (which == service && n >= failure.first && n <= failure.last) {
      *status = failure.status;
      return true;
    }
  }
  return false;
}

// Both ranges exclude their end, so neighbours that merely touch do not collide: a range ending at
// 0x2000 leaves 0x2000 free.
bool Firmware::range_free(uint64_t start, uint64_t pages) const {
  const uint64_t end = start + pages * efi_page_size;
  for (const PageRange& range : live_pages) {
    const uint64_t range_end = range.start + range.pages * efi_page_size;
    if (start < range_end && range.start < end) return false;
  }
  return true;
}

// Adding up the overlaps lets a request span several neighbouring allocations: ranges of 2 and 3
// adjoining pages together cover 5. A hole leaves the sum short and the answer false.
bool Firmware::range_allocated(uint64_t start, uint64_t pages) const {
  // Every page of [start, end) lies in some live range (ranges never overlap).
  uint64_t covered = 0;
  const uint64_t end = start + pages * efi_page_size;
  for (const PageRange& range : live_pages) {
    const uint64_t lo = std::max(start, range.start);
    const uint64_t hi = std::min(end, range.start + range.pages * efi_page_size);
    if (lo < hi) covered += hi - lo;
  }
  return covered == end - start;
}

EFI_STATUS Firmware::allocate_pages(EFI_ALLOCATE_TYPE type, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS* memory) {
  if (pages == 0) return EFI_INVALID_PARAMETER;
  const uint64_t bytes = static_cast<uint64_t>(pages) * efi_page_size;
  // The whole request must fit in a single free descriptor; two adjoining descriptors are not
  // joined.
  auto conventional_holds = [&](uint64_t start) {
    for (const Descriptor& d : memory_map) {
      if (d.type == EFI_MEMORY_TYPE::EfiConventionalMemory && start >= d.physical_start &&
          start + bytes <= d.physical_start + d.pages * efi_page_size) {
        return true;
      }
    }
    return false;
  };
  // A fixed address must be page-aligned and is checked against the memory map and the live
  // ranges, not against the arena bounds. A map that lists memory outside the arena can thus have
  // it allocated without real memory behind it.
  if (type == EFI_ALLOCATE_TYPE::AllocateAddress) {
    if ((*memory & (efi_page_size - 1)) != 0) return EFI_INVALID_PARAMETER;
    if (!conventional_holds(*memory) || !range_free(*memory, pages)) return EFI_NOT_FOUND;
    live_pages.push_back({*memory, pages});
    // Every successful allocation or release changes the key, so a key from an earlier
    // GetMemoryMap is refused by ExitBootServices.
    ++map_key_;
    return EFI_SUCCESS;
  }
  // Top-down below the limit, within the page arena, like most firmware.
  const uint64_t limit = type == EFI_ALLOCATE_TYPE::AllocateMaxAddress ? *memory : UINT64_MAX;
  uint64_t best = 0;
  bool found = false;
  for (const Descriptor& d : memory_map) {
    if (d.type != EFI_MEMORY_TYPE::EfiConventionalMemory) continue;
    const uint64_t lo = std::max<uint64_t>(d.physical_start, page_base_);
    uint64_t hi = std::min<uint64_t>(d.physical_start + d.pages * efi_page_size, page_limit_);
    // The limit is the last usable address, so one is added before rounding down to a page:
    // 0x50000fff allows an end of 0x50001000, but 0x50000ffe only 0x50000000. UINT64_MAX is left
    // out because adding one would wrap to zero.
    if (limit != UINT64_MAX) hi = std::min<uint64_t>(hi, (limit + 1) & ~uint64_t{efi_page_size - 1});
    // Also skips descriptors wholly outside the arena, where hi lies below lo.
    if (hi < lo + bytes) continue;
    uint64_t start = hi - bytes;
    while (start >= lo) {
      if (range_free(start, pages)) {
        // The highest candidate over all descriptors wins, whatever order the map lists them in.
        if (!found || start > best) best = start;
        found = true;
        break;
      }
      // Starting from start itself ensures that the next candidate ends no higher than the present
      // one begins, so the search moves down and finishes. For 0x2000 bytes ending at 0x10000 with
      // 0xd000 to 0x10000 taken, 0xe000 collides, lowest becomes 0xd000 and the next try is
      // 0xb000.
      uint64_t lowest = start;
      for (const PageRange& r : live_pages) {
        if (start < r.start + r.pages * efi_page_size && r.start < start + bytes) {
          lowest = std::min(lowest, r.start);
        }
      }
      // Checked before subtracting, so the candidate can neither leave the descriptor nor wrap
      // below zero.
      if (lowest < lo + bytes) break;
      start = lowest - bytes;
    }
  }
  if (!found) return EFI_OUT_OF_RESOURCES;
  live_pages.push_back({best, pages});
  ++map_key_;
  *memory = best;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  // Every page must be allocated, or nothing is released at all; the attempt is counted in
  // bad_frees for the test to check.
  if (pages == 0 || !range_allocated(memory, pages)) {
    ++bad_frees;
    return EFI_NOT_FOUND;
  }
  const uint64_t end = memory + static_cast<uint64_t>(pages) * efi_page_size;
  std::vector<PageRange> kept;
  for (const PageRange& r : live_pages) {
    const uint64_t r_end = r.start + r.pages * efi_page_size;
    if (r_end <= memory || end <= r.start) {
      kept.push_back(r);
      continue;
    }
    // Part of a range may be freed, which keeps the pieces on either side. Freeing 4 pages at
    // 0x12000 from 10 pages at 0x10000 leaves 2 pages at 0x10000 and 4 at 0x16000.
    if (r.start < memory) kept.push_back({r.start, (memory - r.start) / efi_page_size});
    if (end < r_end) kept.push_back({end, (r_end - end) / efi_page_size});
  }
  live_pages = kept;
  ++map_key_;
  return EFI_SUCCESS;
}

// Matches only the start of a range; an address further inside one gives 0.
uint64_t Firmware::pages_allocated_at(uint64_t address) const {
  for (const PageRange& r : live_pages) {
    if (r.start == address) return r.pages;
  }
  return 0;
}

uint64_t Firmware::live_page_count() const {
  uint64_t total = 0;
  for (const PageRange& r : live_pages) total += r.pages;
  return total;
}

EFI_STATUS Firmware::get_memory_map(UINTN* size, void* map, UINTN* key, UINTN* descriptor_size,
                                    uint32_t* version) {
  // The parameter descriptor_size hides the member of that name, hence the this-> here and below.
  const UINTN needed = memory_map.size() * this->descriptor_size;
  // With always_too_small each call asks for one descriptor more than it was offered, so a caller
  // that keeps growing its buffer never succeeds. Neither the key nor the version is written on
  // this path.
  if (always_too_small || *size < needed) {
    *size = always_too_small ? *size + this->descriptor_size : needed;
    *descriptor_size = this->descriptor_size;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* out = static_cast<uint8_t*>(map);
  // Fills the padding between records with a visible pattern, so a stub that steps by its own
  // structure size instead of the reported one reads 0xa5 bytes rather than harmless zeros.
  memset(out, 0xa5, needed);
  for (const Descriptor& d : memory_map) {
    EFI_MEMORY_DESCRIPTOR record{};
    record.Type = static_cast<uint32_t>(d.type);
    record.PhysicalStart = d.physical_start;
    record.VirtualStart = d.virtual_start;
    record.NumberOfPages = d.pages;
    record.Attribute = d.attribute;
    memcpy(out, &record, sizeof record);
    // The real stride is used even when a test has another one reported. override_descriptor_size
    // and map_claims_extra change only the numbers returned below, not the layout. The stride must
    // be at least the size of one record.
    out += this->descriptor_size;
  }
  *size = needed + map_claims_extra;
  *key = map_key_;
  *descriptor_size = override_descriptor_size ? reported_descriptor_size : this->descriptor_size;
  *version = descriptor_version;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  const uintptr_t at = (reinterpret_cast<uintptr_t>(pool_cursor_) + 7) & ~uintptr_t{7};
  if (at + size + 8 > reinterpret_cast<uintptr_t>(pool_end_)) return EFI_OUT_OF_RESOURCES;
  pool_cursor_ = reinterpret_cast<uint8_t*>(at + size + 8);  // a gap between blocks
  memset(reinterpret_cast<void*>(at), 0xcc, size);           // pool memory is not cleared
  const uintptr_t next = (reinterpret_cast<uintptr_t>(pool_cursor_) + 7) & ~uintptr_t{7};
  // Covers everything up to where the next block will begin: a 13-byte block at offset 0 moves the
  // cursor to 21, the next block starts at 24, and the 11 bytes from 13 on are poisoned.
  poison(reinterpret_cast<void*>(at + size), next - (at + size));
  live_pool[at] = {static_cast<uint32_t>(size), type};
  ++map_key_;
  *buffer = reinterpret_cast<void*>(at);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::free_pool(void* buffer) {
  const auto found = live_pool.find(reinterpret_cast<uintptr_t>(buffer));
  // Null, an address inside a block and a second free of the same block all end here, because only
  // the exact start of a live block is a key.
  if (found == live_pool.end()) {
    ++bad_frees;
    return EFI_INVALID_PARAMETER;
  }
  // Overwrites the content so that later use of the freed block shows up as 0xdd bytes. The space
  // is not handed out again, so no newer block can hide such use.
  memset(buffer, 0xdd, found->second.size);
  live_pool.erase(found);
  ++map_key_;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::install_configuration_table(const EFI_GUID* guid, void* table) {
  const UINTN n = system_table_->NumberOfTableEntries;
  for (UINTN i = 0; i < n; ++i) {
    // An entry with the same GUID is replaced or, when the table is null, removed; a new GUID is
    // appended after the loop.
    if (memcmp(tables_[i].VendorGuid.bytes, guid->bytes, 16) != 0) continue;
    if (table != nullptr) {
      tables_[i].VendorTable = table;
    } else {
      // Closes the gap and keeps the order: removing entry 1 of 5 moves the 3 behind it. Source
      // and target overlap, hence memmove.
      memmove(&tables_[i], &tables_[i + 1], (n - i - 1) * sizeof(EFI_CONFIGURATION_TABLE));
      system_table_->NumberOfTableEntries = n - 1;
    }
    return EFI_SUCCESS;
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  if (n == table_capacity) return EFI_OUT_OF_RESOURCES;
  tables_[n].VendorGuid = *guid;
  tables_[n].VendorTable = table;
  system_table_->NumberOfTableEntries = n + 1;
  return EFI_SUCCESS;
}

// Appends without looking for the GUID, so a test can set up duplicates. configuration_table then
// returns the first of them.
void Firmware::add_configuration_table(const EFI_GUID& guid, void* table) {
  const UINTN n = system_table_->NumberOfTableEntries;
  tables_[n].VendorGuid = guid;
  tables_[n].VendorTable = table;
  system_table_->NumberOfTableEntries = n + 1;
}

void* Firmware::configuration_table(const EFI_GUID& guid) const {
  for (UINTN i = 0; i < system_table_->NumberOfTableEntries; ++i) {
    if (memcmp(tables_[i].VendorGuid.bytes, guid.bytes, 16) == 0) return tables_[i].VendorTable;
  }
  return nullptr;
}

EFI_STATUS Firmware::exit_boot_services(UINTN key) {
  // Scripted answers are used up one per call, from the front. An EFI_SUCCESS entry does not force
  // success but lets the key check below decide, as an empty list does.
  if (!exit_boot_services_answers.empty()) {
    const EFI_STATUS answer = exit_boot_services_answers.front();
    exit_boot_services_answers.erase(exit_boot_services_answers.begin());
    if (answer != EFI_SUCCESS) return answer;
  }
  if (key != map_key_) return EFI_INVALID_PARAMETER;
  // Runs once the key is accepted but before exited_ is set, so services called from the hook do
  // not count as calls after the exit.
  if (during_exit_boot_services) during_exit_boot_services();
  exited_ = true;
  return EFI_SUCCESS;
}

void Firmware::set_variable(const std::u16string& name, const EFI_GUID& vendor,
                            uint32_t attributes, std::vector<uint8_t> data) {
  // Replaces the whole entry, so a status or success_without_data set earlier through variable()
  // is gone.
  variables_[{name, guid_key(vendor)}] = Variable{attributes, std::move(data)};
}

Variable& Firmware::variable(const std::u16string& name, const EFI_GUID& vendor) {
  // Creates an empty entry when there is none, which means that merely asking makes the variable
  // exist for GetVariable.
  return variables_[{name, guid_key(vendor)}];
}

EFI_STATUS Firmware::get_variable(const CHAR16* name, const EFI_GUID* vendor,
                                  uint32_t* attributes, UINTN* size, void* data) {
  const auto found = variables_.find({units_of(name), guid_key(*vendor)});
  if (found == variables_.end()) return EFI_NOT_FOUND;
  const Variable& v = found->second;
  if (v.status != EFI_SUCCESS) return v.status;
  // Claims success while writing only the size; the data buffer and the attributes keep what the
  // caller had in them.
  if (v.success_without_data) {
    *size = 0;
    return EFI_SUCCESS;
  }
  // Reports the size needed and leaves the data and attributes untouched, so the caller can retry
  // with a larger buffer.
  if (*size < v.data.size()) {
    *size = v.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(data, v.data.data(), v.data.size());
  *size = v.data.size();
  if (attributes != nullptr) *attributes = v.attributes;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol,
                                     void** interface) {
  // The stub's way to its files starts here: the image handle gives the loaded image, whose
  // DeviceHandle gives the file system below. A known protocol asked of the wrong handle is
  // unsupported.
  if (handle == image_handle_ &&
      memcmp(protocol, &EFI_LOADED_IMAGE_PROTOCOL_GUID, sizeof *protocol) == 0) {
    *interface = loaded_image_;
    return EFI_SUCCESS;
  }
  if (handle == device_handle_ &&
      memcmp(protocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, sizeof *protocol) == 0) {
    if (handle_file_system_status != EFI_SUCCESS) return handle_file_system_status;
    *interface = &file_system;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS Firmware::open_file(const CHAR16* name, EFI_FILE_PROTOCOL** new_handle) {
  const std::u16string key = units_of(name);
  // Recorded before the lookup, so a test also sees names that were tried and not found.
  opened_names.push_back(key);
  const auto found = files.find(key);
  if (found == files.end()) return EFI_NOT_FOUND;
  auto handle = std::make_unique<FileHandle>();
  handle->protocol = make_file_protocol();
  // Points into files, so the entry must not be erased while the handle is in use. The lookup is
  // exact, including case and path separators.
  handle->file = &found->second;
  handle->name = key;
  *new_handle = &handle->protocol;
  file_handles.push_back(std::move(handle));
  ++open_handles_;
  return EFI_SUCCESS;
}

void Firmware::set_load_options(const std::u16string& text) {
  set_load_options_bytes(text.data(), static_cast<uint32_t>(text.size() * 2));
}

void Firmware::set_load_options_bytes(const void* bytes, uint32_t size) {
  // The two extra bytes stay zero and end the text, although LoadOptionsSize does not count them:
  // 5 characters report 10 bytes and occupy 12. Alignment 2 suits 16-bit units.
  void* copy = arena_alloc(size + 2, 2);
  memcpy(copy, bytes, size);
  loaded_image_->LoadOptions = copy;
  loaded_image_->LoadOptionsSize = size;
}

std::string Firmware::console_text() const {
  std::string text;
  for (const auto& call : output_calls) {
    for (const uint16_t unit : call) {
      // Dropping the carriage returns lets tests compare against plain newlines. Units from 0x100
      // up have no single-byte form and become question marks.
      if (unit == '\r') continue;
      text.push_back(static_cast<char>(unit < 0x100 ? unit : '?'));
    }
  }
  return text;
}

}  // namespace fake

// ---- what the start code and the processor provide in the image ----------------------------
extern "C" {

// Little-endian bytes of 0x00100000, the 1 MiB default.
uint8_t payload_size_word[4] = {0, 0, 0x10, 0};

// Ends the stub's run by jumping back to the test's setjmp, which then returns 1. The arguments
// are stored first, as nothing after the jump could pass them on. The function that called setjmp
// must still be running, and an unarmed call aborts because reentry_jump would hold no valid
// target.
[[noreturn]] void firmware_reentry(uint32_t destination, uint32_t devicetree,
                                   uint32_t devicetree_size) {
  fake::Firmware& f = fake::fw();
  f.reentry = {true, destination, devicetree, devicetree_size};
  if (!f.reentry_armed) {
    fprintf(stderr, "firmware_reentry called with no test waiting for it\n");
    abort();
  }
  longjmp(f.reentry_jump, 1);
}

// Nothing to do on the host, where the program's own loader has already resolved the addresses.
void relocate_library_got() {}

uint32_t cpu_read_cpsr() { return fake::cpu.cpsr; }
uint32_t cpu_read_sctlr() { return fake::cpu.sctlr; }
uint32_t cpu_read_hsctlr() {
  // HSCTLR belongs to Hyp mode, so the count lets a test check whether the stub read it at all in
  // a given mode.
  ++fake::cpu.hsctlr_reads;
  return fake::cpu.hsctlr;
}
uint32_t cpu_read_id_mmfr0() { return fake::cpu.id_mmfr0; }
}

void fake::set_payload_size(uint32_t size) {
  // Stores the lowest byte first whatever the host's byte order: 0x00123456 becomes 56 34 12 00.
  for (int i = 0; i < 4; ++i) payload_size_word[i] = static_cast<uint8_t>(size >> (8 * i));
}
