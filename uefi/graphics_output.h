// Graphics output and display information: the stub picks the firmware's
// graphics output, sets the mode the command line asks for, and leaves the
// kernel a description of the frame buffer as a configuration table in
// runtime memory.
// State: firmware's mode (SVC), MMU and caches as the firmware left them, on
// the firmware's stack, before the exit from boot services. The request is
// initialised data reached PC-relatively.
#pragma once

#include <stdint.h>

#include "efi.h"
#include "efi_graphics.h"

#pragma GCC visibility push(hidden)

enum class FramebufferRequestKind : uint32_t {
  none = 0,
  mode_number = 1,
  resolution = 2,
  automatic = 3,
  list = 4,
};

// The stub's one graphics request, filled from the option "video".
struct FramebufferRequest {
  FramebufferRequestKind kind;
  uint32_t mode_or_width;  // mode_number: the mode; resolution: HorizontalResolution
  uint32_t height;         // resolution: VerticalResolution
  int32_t format;          // resolution: the PixelFormat wanted, -1 any
  uint8_t depth;           // resolution: bits per pixel as mode_pixel_depth counts them, 0 any
};
inline constexpr int32_t framebuffer_format_any = -1;

extern FramebufferRequest framebuffer_request;

// The 64-byte description of the frame buffer read by the kernel. Several of
// its fields sit at offsets that are not multiples of their width, so it is
// kept as bytes and written little-endian at the offsets below.
struct DisplayInfoTable {
  uint8_t bytes[64];
};
static_assert(sizeof(DisplayInfoTable) == 64);

namespace display_info {
inline constexpr uint32_t display_type_offset = 0x0f;          // u8
inline constexpr uint32_t display_width_offset = 0x12;         // u16
inline constexpr uint32_t display_height_offset = 0x14;        // u16
inline constexpr uint32_t bits_per_pixel_offset = 0x16;        // u16
inline constexpr uint32_t framebuffer_base_low_offset = 0x18;  // u32
inline constexpr uint32_t framebuffer_size_offset = 0x1c;      // u32
inline constexpr uint32_t line_length_offset = 0x24;           // u16
// Size and position (u8 each) of red, green, blue and reserved, in that order.
inline constexpr uint32_t red_size_offset = 0x26;
inline constexpr uint32_t capabilities_offset = 0x32;           // u16, always 1
inline constexpr uint32_t display_flags_offset = 0x36;          // u32
inline constexpr uint32_t framebuffer_base_high_offset = 0x3a;  // u32

inline constexpr uint8_t display_type_efi = 0x70;
inline constexpr uint16_t capabilities_value = 1;
inline constexpr uint32_t flag_present = 0x1;    // always set
inline constexpr uint32_t flag_base_high = 0x2;  // framebuffer_base_high is not 0
}  // namespace display_info

// Vendor GUID under which the table is installed.
constexpr EFI_GUID DISPLAY_INFO_TABLE_GUID =
    make_efi_guid(0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95);

// A zero-filled table in EfiRuntimeServicesData pool, installed; NULL when it
// cannot be allocated or installed (nothing is then held). No messages.
[[nodiscard]] DisplayInfoTable* install_display_info_table();

// Uninstalls and frees the table; nothing for NULL.
void remove_display_info_table(DisplayInfoTable* table);

// Chooses the graphics output among the handles carrying protocol (the size
// query of LocateHandle reported handle_list_size bytes), carries out
// framebuffer_request and fills the table from the mode then in force. Fails
// only when the handle list cannot be had or no output has a usable mode;
// every problem with the request is reported and ends in success.
[[nodiscard]] EFI_STATUS configure_framebuffer(DisplayInfoTable* table, const EFI_GUID* protocol,
                                               uint32_t handle_list_size);

// Bits per pixel: 32 for every format but PixelBitMask; for PixelBitMask the
// span from the lowest to the highest bit set in any mask, 0 with no bit set.
[[nodiscard]] uint8_t mode_pixel_depth(uint32_t pixel_format, const EFI_PIXEL_BITMASK& masks);

// Position of the lowest set bit and the span up to the highest; 0 and 0 for 0.
void mask_to_field(uint32_t mask, uint8_t* position, uint8_t* size);

// Waits for a key on ConIn for at most timeout_us microseconds. EFI_SUCCESS
// with the key, EFI_TIMEOUT, EFI_UNSUPPORTED without ConIn, or the failing
// service's status.
[[nodiscard]] EFI_STATUS read_key_with_timeout(uint32_t timeout_us, EFI_INPUT_KEY* key);

#pragma GCC visibility pop
