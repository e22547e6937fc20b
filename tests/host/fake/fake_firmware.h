// A fake UEFI firmware for host tests of the boot stub: a system table whose
// boot and runtime services a test scripts. Memory handed to the stub (pool,
// pages, tables, load options) comes from an arena below 4 GiB, since the stub
// keeps 32-bit addresses. One instance at a time; it is what the C service
// entry points dispatch to.
#pragma once

#include <setjmp.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi.h"


namespace fake {

enum class Service {
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  HandleProtocol,
  LocateHandle,
  LocateDevicePath,
  InstallConfigurationTable,
  ExitBootServices,
  LocateProtocol,
  SetVirtualAddressMap,
  GetVariable,
  OutputString,
  OpenVolume,
  Open,
  Close,
  Read,
  GetInfo,
  count,
};

struct Descriptor {
  EFI_MEMORY_TYPE type;
  uint64_t physical_start;
  uint64_t pages;
  uint64_t attribute = 0;
  uint64_t virtual_start = 0;
};

struct PoolBlock {
  uint32_t size;
  EFI_MEMORY_TYPE type;
};

struct PageRange {
  uint64_t start;
  uint64_t pages;
};

struct FakeFile {
  std::vector<uint8_t> data;
  uint64_t reported_size = UINT64_MAX;  // FileSize in GetInfo; UINT64_MAX: data.size()
  uint32_t read_chunk = 0;              // most bytes one Read returns; 0: all asked
  bool read_returns_nothing = false;    // Read succeeds with 0 bytes
  uint32_t read_claims_extra = 0;       // Read reports this many bytes more than it wrote
  EFI_STATUS read_status = EFI_SUCCESS;
  EFI_STATUS info_status = EFI_SUCCESS;
};

struct Variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
  EFI_STATUS status = EFI_SUCCESS;  // an error answers every read
  bool success_without_data = false;
};

struct SetVirtualAddressMapCall {
  UINTN size;
  UINTN descriptor_size;
  uint32_t descriptor_version;
  std::vector<uint8_t> map;
};

// Processor registers behind the stub's seam (uefi/cpu_regs.h).
struct CpuRegisters {
  uint32_t cpsr = 0x600001d3;   // SVC, IRQ/FIQ masked
  uint32_t sctlr = 0x00c5187d;  // MMU and caches on
  uint32_t hsctlr = 0x30c50830;
  uint32_t id_mmfr0 = 0x10201105;  // VMSA 5: long descriptors
  int hsctlr_reads = 0;
};
extern CpuRegisters cpu;

// What firmware_reentry received.
struct Reentry {
  bool called = false;
  uint32_t destination = 0;
  uint32_t devicetree = 0;
  uint32_t devicetree_size = 0;
};

class Firmware {
 public:
  Firmware();
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  EFI_SYSTEM_TABLE* system_table() { return system_table_; }
  EFI_HANDLE image_handle() { return image_handle_; }
  EFI_LOADED_IMAGE_PROTOCOL* loaded_image() { return loaded_image_; }

  // Arena memory for test data (trees, tables); never handed out otherwise.
  void* arena_alloc(uint32_t size, uint32_t alignment = 16);
  // Physical range of page memory the default map describes.
  uint64_t page_base() const { return page_base_; }
  uint64_t page_limit() const { return page_limit_; }

  // ---- memory map ---------------------------------------------------------------
  std::vector<Descriptor> memory_map;  // what GetMemoryMap reports, in this order
  uint32_t descriptor_size = 48;
  uint32_t descriptor_version = 1;
  // Overrides of a successful GetMemoryMap answer (to test a broken firmware).
  bool override_descriptor_size = false;
  uint32_t reported_descriptor_size = 0;
  bool always_too_small = false;
  // A successful GetMemoryMap reports this many bytes more than it wrote,
  // whatever the buffer holds (a broken firmware).
  uint32_t map_claims_extra = 0;
  // Runs before each GetMemoryMap answer with the call's number (1-based), so
  // that a test can change the map between reads.
  std::function<void(int)> before_get_memory_map;
  uint32_t map_key() const { return map_key_; }
  // A fresh default map: conventional memory over the page arena, split into
  // regions, plus runtime regions; n_extra conventional descriptors above 4 GiB.
  void use_default_memory_map(uint32_t extra_descriptors = 0);

  // ---- failure injection --------------------------------------------------------
  // The nth call (1-based) of service answers status instead of working.
  void fail(Service service, int nth, EFI_STATUS status);
  // Every call from the nth on answers status.
  void fail_from(Service service, int nth, EFI_STATUS status);
  int calls(Service service) const { return calls_[static_cast<int>(service)]; }
  // The nth AllocatePool call (1-based) answers EFI_SUCCESS with a NULL
  // buffer and allocates nothing (a hostile firmware).
  void pool_answers_null(int nth) { null_pools_.push_back(nth); }
  // Moves a successful AllocatePages answer (a hostile firmware): called with
  // the call's type, the address or highest address asked for and the address
  // the fake chose; returns the address to report. The pages are then held at
  // the reported address, so that only freeing that address gives them back.
  std::function<uint64_t(EFI_ALLOCATE_TYPE, uint64_t asked, uint64_t chosen)> misplace_pages;

  // ExitBootServices answers these first (in order), then checks the map key.
  std::vector<EFI_STATUS> exit_boot_services_answers;
  // Runs inside a successful ExitBootServices, as the firmware's own exit
  // work does (it may mask interrupts, for one, by changing fake::cpu).
  std::function<void()> during_exit_boot_services;
  bool boot_services_exited() const { return exited_; }
  int calls_after_exit() const { return calls_after_exit_; }
  // Services in call order, e.g. "AllocatePool", "GetMemoryMap", "ExitBootServices".
  std::vector<std::string> log;

  // ---- allocations ----------------------------------------------------------------
  std::map<uintptr_t, PoolBlock> live_pool;
  std::vector<PageRange> live_pages;  // allocated page ranges (split by partial frees)
  int bad_frees = 0;                  // FreePool/FreePages of memory not allocated
  uint64_t pages_allocated_at(uint64_t address) const;  // pages of the live range there
  uint64_t live_page_count() const;

  // ---- console --------------------------------------------------------------------
  std::vector<std::vector<uint16_t>> output_calls;
  // The console's text, units below 0x100 as bytes, CR LF as LF.
  std::string console_text() const;

  // ---- load options, variables, tables, files -------------------------------------
  void set_load_options(const std::u16string& text);  // without a NUL
  void set_load_options_bytes(const void* bytes, uint32_t size);
  void set_variable(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                    std::vector<uint8_t> data);
  Variable& variable(const std::u16string& name, const EFI_GUID& vendor);
  void add_configuration_table(const EFI_GUID& guid, void* table);
  void* configuration_table(const EFI_GUID& guid) const;
  std::map<std::u16string, FakeFile> files;
  EFI_STATUS handle_file_system_status = EFI_SUCCESS;
  EFI_STATUS open_volume_status = EFI_SUCCESS;
  int open_file_handles() const { return open_handles_; }
  std::vector<std::u16string> opened_names;

  // ---- runtime ----------------------------------------------------------------------
  EFI_STATUS set_virtual_address_map_status = EFI_SUCCESS;
  std::vector<SetVirtualAddressMapCall> set_virtual_address_map_calls;

  // firmware_reentry jumps back here when armed by a test.
  Reentry reentry;
  jmp_buf reentry_jump;
  bool reentry_armed = false;

  // ---- internals used by the C entry points -----------------------------------------
  bool consume_failure(Service service, EFI_STATUS* status);
  bool pool_answers_null_now() const;
  void note(Service service, const char* name);
  EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS get_memory_map(UINTN* size, void* map, UINTN* key, UINTN* descriptor_size,
                            uint32_t* version);
  EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
  EFI_STATUS free_pool(void* buffer);
  EFI_STATUS install_configuration_table(const EFI_GUID* guid, void* table);
  EFI_STATUS exit_boot_services(UINTN key);
  EFI_STATUS get_variable(const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes,
                          UINTN* size, void* data);
  EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
  EFI_STATUS open_file(const CHAR16* name, EFI_FILE_PROTOCOL** handle);
  void closed_file() { --open_handles_; }
  void opened_handle() { ++open_handles_; }

 private:
  struct Failure {
    int first;
    int last;  // INT32_MAX for "from"
    EFI_STATUS status;
  };
  bool range_free(uint64_t start, uint64_t pages) const;
  bool range_allocated(uint64_t start, uint64_t pages) const;

  uint8_t* arena_ = nullptr;
  uint64_t arena_size_ = 0;
  uint8_t* arena_cursor_ = nullptr;  // test data
  uint8_t* data_end_ = nullptr;
  uint8_t* pool_cursor_ = nullptr;
  uint8_t* pool_end_ = nullptr;
  uint64_t page_base_ = 0;
  uint64_t page_limit_ = 0;
  EFI_SYSTEM_TABLE* system_table_ = nullptr;
  EFI_BOOT_SERVICES* boot_ = nullptr;
  EFI_RUNTIME_SERVICES* runtime_ = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL* loaded_image_ = nullptr;
  EFI_CONFIGURATION_TABLE* tables_ = nullptr;
  EFI_HANDLE image_handle_ = nullptr;
  EFI_HANDLE device_handle_ = nullptr;
  uint32_t map_key_ = 1;
  bool exited_ = false;
  int calls_after_exit_ = 0;
  int calls_[static_cast<int>(Service::count)] = {};
  std::vector<std::pair<Service, Failure>> failures_;
  std::vector<int> null_pools_;
  std::map<std::pair<std::u16string, std::string>, Variable> variables_;
  int open_handles_ = 0;
};

extern Firmware* current;

// Payload size word the placement checks (little-endian bytes).
void set_payload_size(uint32_t size);

}  // namespace fake

