// Our own small UEFI layer: the records, tables, services, protocols, status
// codes, memory types and GUIDs the boot stub uses, written from the
// definitions of the UEFI standard (UEFI 2.10, chapters 2-13) as far as the
// stub needs them.
// State: included by the stub, which runs in the firmware's mode (SVC, MMU and
// caches as the firmware left them) on the firmware's stack, before and after
// ExitBootServices. On the host the same declarations serve the fake firmware.
// Layouts follow the 32-bit ARM binding (UINTN 32 bits, 64-bit fields 8-aligned,
// EFIAPI = the AAPCS default); they are checked below when pointers are 4 bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>


// ---- Base types (UEFI 2.10 section 2.3.1) --------------------------------------
using UINTN = uintptr_t;
using INTN = intptr_t;
using CHAR16 = uint16_t;
using BOOLEAN = uint8_t;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_VIRTUAL_ADDRESS = uint64_t;

// A GUID as the 16 bytes it occupies in memory: Data1 (u32), Data2 and Data3
// (u16) little-endian, then Data4 as written. Kept as bytes so that it has no
// padding, compares with memcmp and can sit at any alignment.
struct EFI_GUID {
  // Plain bytes give the struct an alignment of 1, which is why VendorTable in
  // EFI_CONFIGURATION_TABLE starts right after it, at byte 16.
  uint8_t bytes[16];
};
static_assert(sizeof(EFI_GUID) == 16);

// Builds the in-memory form from the textual form aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.
constexpr EFI_GUID make_efi_guid(uint32_t a, uint16_t b, uint16_t c, uint8_t d0, uint8_t d1,
                                 uint8_t d2, uint8_t d3, uint8_t d4, uint8_t d5, uint8_t d6,
                                 uint8_t d7) {
  // Shifting values rather than copying memory gives the same bytes on a host of either
  // endianness. For EFI_DTB_TABLE_GUID, a = 0xb1b621d5 becomes d5 21 b6 b1, b = 0xf19c becomes 9c
  // f1, c = 0x41a5 becomes a5 41, and d0 to d7 follow unchanged. The casts drop the higher bits
  // and avoid a narrowing error inside the braces.
  return EFI_GUID{{static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8),
                   static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 24),
                   static_cast<uint8_t>(b), static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(c),
                   static_cast<uint8_t>(c >> 8), d0, d1, d2, d3, d4, d5, d6, d7}};
}

// A UTF-16 string constant as CHAR16 units: efi_text(u"SecureBoot").units.
template <size_t N>
struct EfiText {
  // N counts the terminating zero of the literal, so u"SecureBoot" gives 11 units and sizeof is 22
  // bytes. Subtract one unit when only the characters are to be compared.
  CHAR16 units[N];
};
// The array reference lets N be deduced from the literal; a plain char16_t pointer has no length
// and does not match.
template <size_t N>
constexpr EfiText<N> efi_text(const char16_t (&text)[N]) {
  EfiText<N> result{};
  // char16_t and CHAR16 (uint16_t) are distinct types, so a literal cannot be passed directly
  // where firmware takes CHAR16*. Copying unit by unit avoids a pointer cast and still works at
  // compile time.
  for (size_t i = 0; i < N; ++i) result.units[i] = static_cast<CHAR16>(text[i]);
  return result;
}

// ---- Status codes (Appendix D) --------------------------------------------------
// Errors carry the top bit of UINTN: 0x8000000x on the 32-bit target.
inline constexpr EFI_STATUS efi_error_bit = static_cast<EFI_STATUS>(1) << (sizeof(UINTN) * 8 - 1);
// For example, efi_error(14) is 0x8000000e on the 32-bit target and 0x800000000000000e on a 64-bit
// host, so compare with the named constants and not with literals.
constexpr EFI_STATUS efi_error(UINTN code) { return efi_error_bit | code; }
// Looks at the top bit alone. UEFI warnings are nonzero with that bit clear, so they are not
// errors here although they differ from EFI_SUCCESS.
constexpr bool efi_is_error(EFI_STATUS status) { return (status & efi_error_bit) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error(4);
// Often an answer rather than a failure: services with an in/out size, such as GetMemoryMap,
// GetVariable and GetInfo, return it after storing the size they need.
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error(5);
inline constexpr EFI_STATUS EFI_NOT_READY = efi_error(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error(10);
// The numbers are fixed by the standard and have gaps (10 is followed here by 14), so a code
// cannot be derived from its position in this list.
inline constexpr EFI_STATUS EFI_NOT_FOUND = efi_error(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error(15);
inline constexpr EFI_STATUS EFI_TIMEOUT = efi_error(18);
inline constexpr EFI_STATUS EFI_ABORTED = efi_error(21);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error(26);

// ---- Memory (section 7.2) -------------------------------------------------------
enum class EFI_MEMORY_TYPE : uint32_t {
  // The values cross the firmware interface and must not be renumbered. Firmware can report types
  // beyond this list, which the fixed uint32_t base can hold, so a switch over a descriptor's type
  // needs a default case.
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  // The two runtime types stay in the firmware's use after ExitBootServices, unlike the boot
  // services types above, whose memory then becomes free for the system.
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
};

enum class EFI_ALLOCATE_TYPE : uint32_t {
  // The type decides how AllocatePages reads its memory argument on input: ignored here, an upper
  // bound for AllocateMaxAddress, the exact start for AllocateAddress. On success the same
  // variable receives the start address.
  AllocateAnyPages = 0,
  // The bound is inclusive and applies to the last byte of the range: to stay below 0x10000000,
  // pass 0x0fffffff.
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

// UEFI counts pages in this unit whatever page size a kernel uses. Byte sizes round up: 5000 bytes
// need 2 pages.
inline constexpr uint32_t efi_page_size = 4096;

// Memory attribute bits of EFI_MEMORY_DESCRIPTOR.Attribute.
inline constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
// Marks a region that runtime services still need after boot services end, and which therefore
// needs a virtual address in the map given to SetVirtualAddressMap.
inline constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

// One descriptor as the firmware lays it out. The stub never indexes an array
// of these: descriptors lie DescriptorSize bytes apart, which may exceed the
// record, so fields are read at the offsets below with byte helpers.
struct EFI_MEMORY_DESCRIPTOR {
  uint32_t Type;
  // Explicit padding that puts the 64-bit PhysicalStart at byte 8.
  uint32_t Pad;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  // An input for SetVirtualAddressMap: whoever builds the virtual map fills it in for the runtime
  // regions.
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4096-byte pages, so the conversion to bytes needs 64-bit arithmetic: 0x100000 pages are
  // 4 GiB, which wraps to 0 in 32 bits.
  uint64_t NumberOfPages;
  uint64_t Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
// These offsets are relative to the start of one descriptor. With a DescriptorSize of 48, for
// example, the NumberOfPages of descriptor 2 lies at 2 * 48 + 24 = 120, not at 2 * 40 + 24 = 104.
inline constexpr uint32_t efi_desc_type_offset = 0;
inline constexpr uint32_t efi_desc_physical_start_offset = 8;
inline constexpr uint32_t efi_desc_virtual_start_offset = 16;
inline constexpr uint32_t efi_desc_number_of_pages_offset = 24;
inline constexpr uint32_t efi_desc_attribute_offset = 32;
// Ties the hand-written offsets to the record, so a changed field order fails the build instead of
// misreading the memory map.
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == efi_desc_physical_start_offset);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == efi_desc_virtual_start_offset);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == efi_desc_number_of_pages_offset);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == efi_desc_attribute_offset);

// ---- Tables (section 4) ---------------------------------------------------------
struct EFI_TABLE_HEADER {
  uint64_t Signature;
  // The major version is in the upper 16 bits and the minor in the lower, with the minor scaled by
  // ten: UEFI 2.10 is (2 << 16) | 100.
  uint32_t Revision;
  // Covers the whole table that begins with this header, not just these 24 bytes; the CRC is
  // computed over that length with the CRC32 field taken as zero.
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// "IBI SYST" read as a little-endian 64-bit value.
inline constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

struct EFI_CONFIGURATION_TABLE {
  // Entries have no useful order, so a lookup compares VendorGuid entry by entry, up to
  // NumberOfTableEntries. The GUID alone tells what VendorTable points to.
  EFI_GUID VendorGuid;
  void* VendorTable;
};

// ---- Device paths (section 10) --------------------------------------------------
struct EFI_DEVICE_PATH_PROTOCOL {
  // Nodes of varying length follow one another without padding. Adding a node's length to its
  // address gives the next node, so a length below these 4 header bytes cannot lead to a valid
  // one.
  uint8_t Type;
  uint8_t SubType;
  // Two bytes instead of a uint16_t keep the alignment at 1, since a node may start at an odd
  // address. Read it as Length[0] | Length[1] << 8: bytes 14 00 (hex) mean 20, a header plus a
  // 16-byte GUID.
  uint8_t Length[2];  // little-endian length of the whole node
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
inline constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
// A subtype has meaning only together with its type: 0x03 is a vendor node only under
// MEDIA_DEVICE_PATH.
inline constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
inline constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
// Check it together with END_DEVICE_PATH_TYPE: an end node with another subtype can close just one
// instance of a multi-instance path.
inline constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

// ---- Console (section 12.3, 12.4) -----------------------------------------------
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_MODE {
  // Valid mode numbers run from 0 to MaxMode - 1. The record reflects the console's state; changes
  // go through the protocol's functions.
  int32_t MaxMode;
  int32_t Mode;
  int32_t Attribute;
  int32_t CursorColumn;
  int32_t CursorRow;
  BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN extended_verification);
  // Takes zero-terminated text and does no newline translation, so a new line needs both a
  // carriage return and a line feed.
  EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text);
  EFI_STATUS (*TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const CHAR16* text);
  EFI_STATUS (*QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode, UINTN* columns,
                          UINTN* rows);
  EFI_STATUS (*SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode);
  EFI_STATUS (*SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN attribute);
  EFI_STATUS (*ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self);
  EFI_STATUS (*SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN column, UINTN row);
  EFI_STATUS (*EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN visible);
  // Follows nine function pointers, so it sits at byte 36 on the 32-bit target and the record ends
  // at 40, as checked below.
  EFI_SIMPLE_TEXT_OUTPUT_MODE* Mode;
};

struct EFI_INPUT_KEY {
  // Zero for a key that yields a character; special keys such as the arrows set it and leave
  // UnicodeChar zero.
  uint16_t ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, BOOLEAN extended_verification);
  // Does not block: with no key pending it returns EFI_NOT_READY. To wait, pass WaitForKey to
  // WaitForEvent first and then read the key.
  EFI_STATUS (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key);
  EFI_EVENT WaitForKey;
};

// ---- Boot services (section 7) --------------------------------------------------
enum class EFI_LOCATE_SEARCH_TYPE : uint32_t {
  // For LocateHandle: AllHandles ignores both the protocol and the search key, while ByProtocol
  // uses the protocol GUID and ignores the key.
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

enum class EFI_TIMER_DELAY : uint32_t {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};

using EFI_TPL = UINTN;
using EFI_EVENT_NOTIFY = void (*)(EFI_EVENT event, void* context);
// Must be in the type given to CreateEvent before SetTimer accepts the event. With no notification
// bit alongside it the notify function is unused, and the event can simply be waited on.
inline constexpr uint32_t EVT_TIMER = 0x80000000;

// Slots the stub never calls are typed as opaque function pointers: only their
// place in the table matters.
using EFI_UNUSED_SERVICE = void (*)();

// The slot order is the binary interface. Inserting, removing or swapping a member shifts the
// calls behind it to the wrong firmware function, so a slot may change its type but not its place.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE RaiseTPL;
  EFI_UNUSED_SERVICE RestoreTPL;
  // The count is in pages, and memory is both input and output: set it before the call as the
  // allocation type demands. It is 64 bits wide even on the 32-bit target.
  EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                              EFI_PHYSICAL_ADDRESS* memory);
  // Takes the address by value and a page count, so the owner of a buffer has to keep its size as
  // well as its address.
  EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // The map is void* because entries are descriptor_size apart. memory_map_size holds the buffer's
  // bytes on input and the map's on output. A later allocation or free can change the map and make
  // map_key stale.
  EFI_STATUS (*GetMemoryMap)(UINTN* memory_map_size, void* memory_map, UINTN* map_key,
                             UINTN* descriptor_size, uint32_t* descriptor_version);
  EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void** buffer);
  EFI_STATUS (*FreePool)(void* buffer);
  EFI_STATUS (*CreateEvent)(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify,
                            void* notify_context, EFI_EVENT* event);
  // trigger_time is in units of 100 ns, so 5 seconds are 50,000,000; Stall below counts
  // microseconds.
  EFI_STATUS (*SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_time);
  // Blocks until one of the events is signalled and stores its position in the array through
  // index, which tells a key press from a timeout when both are waited on.
  EFI_STATUS (*WaitForEvent)(UINTN number_of_events, EFI_EVENT* events, UINTN* index);
  EFI_UNUSED_SERVICE SignalEvent;
  EFI_STATUS (*CloseEvent)(EFI_EVENT event);
  EFI_UNUSED_SERVICE CheckEvent;
  EFI_UNUSED_SERVICE InstallProtocolInterface;
  EFI_UNUSED_SERVICE ReinstallProtocolInterface;
  EFI_UNUSED_SERVICE UninstallProtocolInterface;
  EFI_STATUS (*HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
  // A data pointer, not a service, but it still takes up a slot: without it the members from
  // RegisterProtocolNotify on would be 4 bytes too low on the target.
  void* Reserved;
  EFI_UNUSED_SERVICE RegisterProtocolNotify;
  // buffer_size is in bytes, not handles: on the 32-bit target 12 bytes returned mean 3 handles. A
  // buffer that is too small yields EFI_BUFFER_TOO_SMALL and the needed size.
  EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID* protocol,
                             void* search_key, UINTN* buffer_size, EFI_HANDLE* buffer);
  // Finds the handle whose path matches the longest leading part of device_path, then moves the
  // caller's pointer to the unmatched rest. Pass a copy if the start is still needed.
  EFI_STATUS (*LocateDevicePath)(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                 EFI_HANDLE* device);
  // Only the pointer is recorded, so the table's memory must outlive its readers. An existing
  // entry with the same GUID is replaced, and a null table removes it.
  EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID* guid, void* table);
  EFI_UNUSED_SERVICE LoadImage;
  EFI_UNUSED_SERVICE StartImage;
  EFI_UNUSED_SERVICE Exit;
  EFI_UNUSED_SERVICE UnloadImage;
  // Fails with EFI_INVALID_PARAMETER when map_key is not that of the current memory map; fetch the
  // map again and retry. After success, boot services and the console protocols must no longer be
  // called.
  EFI_STATUS (*ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);
  EFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_STATUS (*Stall)(UINTN microseconds);
  EFI_UNUSED_SERVICE SetWatchdogTimer;
  EFI_UNUSED_SERVICE ConnectController;
  // A null driver_image means every driver managing the controller, and a null child means its
  // children as well.
  EFI_STATUS (*DisconnectController)(EFI_HANDLE controller, EFI_HANDLE driver_image,
                                     EFI_HANDLE child);
  EFI_UNUSED_SERVICE OpenProtocol;
  EFI_UNUSED_SERVICE CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_UNUSED_SERVICE LocateHandleBuffer;
  // Returns the first instance found; when several devices offer the protocol, LocateHandle with
  // HandleProtocol reaches each one.
  EFI_STATUS (*LocateProtocol)(const EFI_GUID* protocol, void* registration, void** interface);
  EFI_UNUSED_SERVICE InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE CalculateCrc32;
  EFI_UNUSED_SERVICE CopyMem;
  EFI_UNUSED_SERVICE SetMem;
  // The last of 44 pointer-sized slots: 24 + 44 * 4 = 200 bytes, the size checked below.
  EFI_UNUSED_SERVICE CreateEventEx;
};

// ---- Runtime services (section 8) -----------------------------------------------
inline constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
// A variable without this bit can no longer be read once boot services have ended.
inline constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE GetTime;
  EFI_UNUSED_SERVICE SetTime;
  EFI_UNUSED_SERVICE GetWakeupTime;
  EFI_UNUSED_SERVICE SetWakeupTime;
  // Can succeed only once per boot, and only after ExitBootServices. Both sizes are in bytes, and
  // descriptor_size must be the stride GetMemoryMap reported, not sizeof(EFI_MEMORY_DESCRIPTOR).
  EFI_STATUS (*SetVirtualAddressMap)(UINTN memory_map_size, UINTN descriptor_size,
                                     uint32_t descriptor_version, void* virtual_map);
  EFI_UNUSED_SERVICE ConvertPointer;
  // Name and vendor GUID together identify a variable. data_size is the buffer's capacity in bytes
  // on input and the data's size on output, including when the buffer was too small.
  EFI_STATUS (*GetVariable)(const CHAR16* name, const EFI_GUID* vendor, uint32_t* attributes,
                            UINTN* data_size, void* data);
  EFI_UNUSED_SERVICE GetNextVariableName;
  EFI_UNUSED_SERVICE SetVariable;
  EFI_UNUSED_SERVICE GetNextHighMonotonicCount;
  EFI_UNUSED_SERVICE ResetSystem;
  EFI_UNUSED_SERVICE UpdateCapsule;
  EFI_UNUSED_SERVICE QueryCapsuleCapabilities;
  EFI_UNUSED_SERVICE QueryVariableInfo;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  uint32_t FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Read the count and the pointer below together, and again after InstallConfigurationTable,
  // which can change both.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

// ---- Loaded image (section 9.1) -------------------------------------------------
struct EFI_LOADED_IMAGE_PROTOCOL {
  uint32_t Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  // The device the image was loaded from; asking this handle for
  // EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID leads to the files on the same volume.
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  // In bytes, while the options are usually UTF-16: 12 bytes hold 6 units. A scan should stop at
  // this size, since a terminating zero is not guaranteed.
  uint32_t LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  // Needs 8-byte alignment, so on the target bytes 36 to 39 after ImageBase are padding and this
  // field starts at 40.
  uint64_t ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS (*Unload)(EFI_HANDLE image_handle);
};

// ---- Files (sections 13.4, 13.5) ------------------------------------------------
inline constexpr uint64_t EFI_FILE_MODE_READ = 0x1;

struct EFI_TIME {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  // Named padding that, like Pad2, leaves no hidden gaps: 8 bytes up to here, 4 for Nanosecond and
  // 4 for the rest make 16.
  uint8_t Pad1;
  uint32_t Nanosecond;
  int16_t TimeZone;
  uint8_t Daylight;
  uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

// EFI_FILE_INFO without its variable-length FileName, which follows at byte 80.
struct EFI_FILE_INFO {
  // The size of this information record including the file name, not of the file; FileSize below
  // holds the file's length.
  uint64_t Size;
  // 64 bits wide, whereas Read takes a UINTN: on the target a length of 4 GiB or more does not
  // fit, and narrowing it would leave a smaller number.
  uint64_t FileSize;
  uint64_t PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  uint64_t Attribute;
};
static_assert(sizeof(EFI_FILE_INFO) == 80);
// A GetInfo buffer needs room past this offset for the name and its terminator: 80 + 256 * 2 = 592
// bytes hold a name of up to 255 units.
inline constexpr uint32_t efi_file_info_name_offset = 80;

struct EFI_FILE_PROTOCOL {
  uint64_t Revision;
  // The name is resolved relative to self, with backslashes as separators. Each handle opened this
  // way needs its own Close.
  EFI_STATUS (*Open)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle,
                     const CHAR16* file_name, uint64_t open_mode, uint64_t attributes);
  EFI_STATUS (*Close)(EFI_FILE_PROTOCOL* self);
  EFI_UNUSED_SERVICE Delete;
  // buffer_size is the request on input and the bytes actually read on output. Reading past the
  // end is not an error: it succeeds with a smaller count, so compare the two.
  EFI_STATUS (*Read)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, void* buffer);
  EFI_UNUSED_SERVICE Write;
  EFI_UNUSED_SERVICE GetPosition;
  EFI_UNUSED_SERVICE SetPosition;
  // The GUID selects the kind of record returned; EFI_FILE_INFO_ID asks for an EFI_FILE_INFO.
  EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type,
                        UINTN* buffer_size, void* buffer);
  EFI_UNUSED_SERVICE SetInfo;
  EFI_UNUSED_SERVICE Flush;
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  uint64_t Revision;
  // Hands out a new handle to the volume's root directory, which the caller closes like any other
  // file.
  EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
};

// ---- Load file 2 (section 13.2) -------------------------------------------------
struct EFI_LOAD_FILE2_PROTOCOL {
  // Usually called twice: a null buffer returns EFI_BUFFER_TOO_SMALL with the needed size, and a
  // second call fills a buffer of that size. boot_policy must be false for this protocol.
  EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                         BOOLEAN boot_policy, UINTN* buffer_size, void* buffer);
};

// ---- Firmware properties tables (section 4.6) -----------------------------------
// Read through byte helpers at these offsets: the tables are the firmware's.
inline constexpr uint32_t efi_properties_memory_protection_offset = 8;  // u64
inline constexpr uint64_t EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA = 0x1;
inline constexpr uint32_t efi_rt_properties_supported_offset = 4;  // u32
// One bit per runtime service. When the firmware publishes no such table, the standard has callers
// assume that the services are supported.
inline constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

// ---- GUIDs ------------------------------------------------------------------------
// Internal linkage on purpose: a vague-linkage (inline) object would be
// reached through the GOT from position-independent code.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID =
    make_efi_guid(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    make_efi_guid(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_FILE_INFO_ID =
    make_efi_guid(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID =
    make_efi_guid(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    make_efi_guid(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
// The vendor half of the key for the standard's own variables, such as SecureBoot; the same name
// under another GUID is a different variable.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE =
    make_efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
// The configuration table entry with this GUID points to a flattened device tree.
constexpr EFI_GUID EFI_DTB_TABLE_GUID =
    make_efi_guid(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0);
constexpr EFI_GUID EFI_PROPERTIES_TABLE_GUID =
    make_efi_guid(0x880aaca3, 0x4adc, 0x4a04, 0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5);
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID =
    make_efi_guid(0xeb66918a, 0x7eef, 0x402a, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9);

// Tables and variables of this boot program and its kernel.
constexpr EFI_GUID MOK_VENDOR_GUID =
    make_efi_guid(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);
constexpr EFI_GUID CPU_STATE_RECORD_GUID =
    make_efi_guid(0xef79e4aa, 0x3c3d, 0x4989, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2);
constexpr EFI_GUID MEMRESERVE_CONFIG_TABLE_GUID =
    make_efi_guid(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2);
constexpr EFI_GUID KOVRA_EFI_INITRD_MEDIA_GUID =
    make_efi_guid(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);


// ---- 32-bit ARM layout --------------------------------------------------------------
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(UINTN) == 4);
// The layout checks apply to 4-byte pointers; on a 64-bit host this entry is 24 bytes and they are
// skipped. Here it is 16 + 4, and the pointer needs no padding.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);
// Slot offsets are 24 for the header plus 4 per preceding slot: two precede AllocatePages, so 24 +
// 2 * 4 = 32. A failing check points to a slot added or lost before it.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
// The 64-bit Revision takes 8 bytes, then Open, Close and Delete 4 each: 8 + 12 = 20.
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);
#endif
