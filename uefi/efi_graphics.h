// Graphics output records of our UEFI layer: the protocol, its mode and mode
// information, the pixel formats and the console-out device GUID, written from
// the UEFI standard (UEFI 2.10 section 12.9, and 12.1 for the console GUID) as
// far as the boot stub's graphics step needs them.
// State: included by the stub, which runs in the firmware's mode (SVC, MMU and
// caches as the firmware left them) on the firmware's stack, before the exit
// from boot services. On the host the same declarations serve the fake.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

// EFI_GRAPHICS_PIXEL_FORMAT. The field that holds one is kept as its raw
// 32-bit value: a firmware may report any number there, and the stub decides
// what it can use by reading it as a signed value.
inline constexpr uint32_t PixelRedGreenBlueReserved8BitPerColor = 0;
inline constexpr uint32_t PixelBlueGreenRedReserved8BitPerColor = 1;
inline constexpr uint32_t PixelBitMask = 2;
inline constexpr uint32_t PixelBltOnly = 3;

struct EFI_PIXEL_BITMASK {
  uint32_t RedMask;
  uint32_t GreenMask;
  uint32_t BlueMask;
  uint32_t ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  uint32_t Version;
  uint32_t HorizontalResolution;
  uint32_t VerticalResolution;
  uint32_t PixelFormat;  // EFI_GRAPHICS_PIXEL_FORMAT
  EFI_PIXEL_BITMASK PixelInformation;
  uint32_t PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  uint32_t MaxMode;
  uint32_t Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // Info is pool memory of the firmware's; the caller gives it back with FreePool.
  EFI_STATUS (*QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t mode_number,
                          UINTN* size_of_info, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
  EFI_STATUS (*SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t mode_number);
  EFI_UNUSED_SERVICE Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};

// Marks the handle of a device that the console's text output goes to.
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID =
    make_efi_guid(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// ---- 32-bit ARM layout --------------------------------------------------------------
#if __SIZEOF_POINTER__ == 4
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 4);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);
static_assert(sizeof(EFI_INPUT_KEY) == 4);
// The event services of the key wait.
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 60);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68);
#endif
