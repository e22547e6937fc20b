// Graphics output and display information (see graphics_output.h).
// State: firmware's mode (SVC), MMU and caches as the firmware left them, on
// the firmware's stack, boot services available. framebuffer_request is
// initialised data reached PC-relatively; nothing here touches the address
// table.
#include "graphics_output.h"

#include <string.h>

#include "console.h"
#include "kovra/byte_order.h"
#include "firmware.h"

namespace {

namespace info = display_info;

// UEFI timers count in units of 100 ns.
constexpr uint64_t timer_units_per_microsecond = 10;
constexpr uint32_t mode_list_wait_us = 10000000;  // 10 s

void store_le16(DisplayInfoTable* table, uint32_t offset, uint32_t value) {
  kovra::store_le16(table->bytes + offset, value);
}
void store_le32(DisplayInfoTable* table, uint32_t offset, uint32_t value) {
  kovra::store_le32(table->bytes + offset, value);
}

// Formats above PixelBitMask (PixelBltOnly and beyond) have no frame buffer
// to describe. The value is read signed, as the firmware's enumeration is.
bool format_usable(uint32_t pixel_format) { return static_cast<int32_t>(pixel_format) <= 2; }

// Bit indices of a value that is not 0. Plain loops: the ARMv4 build has no
// count-leading-zeros instruction, and the image carries no helper for it.
uint32_t lowest_bit(uint32_t value) {
  uint32_t index = 0;
  while ((value & 1) == 0) {
    value >>= 1;
    ++index;
  }
  return index;
}
uint32_t highest_bit(uint32_t value) {
  uint32_t index = 0;
  while ((value >>= 1) != 0) ++index;
  return index;
}

// What the mode walks need of one mode's information, copied out so that
// the firmware's buffer can go back at once.
struct ModeFacts {
  uint32_t width;
  uint32_t height;
  uint32_t format;
  EFI_PIXEL_BITMASK masks;
};

ModeFacts facts_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& mode) {
  return {mode.HorizontalResolution, mode.VerticalResolution, mode.PixelFormat,
          mode.PixelInformation};
}

// QueryMode(number), copying the facts and giving the buffer back. A record
// shorter than the structure (or none at all) tells nothing reliable about
// the mode: it counts as a failed query, so that nothing past its end is read.
[[nodiscard]] bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, uint32_t number,
                              ModeFacts* facts) {
  UINTN info_size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* mode_info = nullptr;
  if (output->QueryMode(output, number, &info_size, &mode_info) != EFI_SUCCESS) return false;
  if (mode_info == nullptr) return false;
  const bool whole = info_size >= sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  if (whole) *facts = facts_of(*mode_info);
  boot_services()->FreePool(mode_info);
  return whole;
}

// Step 3: the first usable output on the console-out device, else the first
// usable one; NULL when none has a usable current mode.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_output(const EFI_HANDLE* handles, uint32_t count,
                                            const EFI_GUID* protocol) {
  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* first_usable = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (boot->HandleProtocol(handles[i], protocol, &interface) != EFI_SUCCESS) continue;
    auto* output = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
    if (!format_usable(output->Mode->Info->PixelFormat)) continue;
    void* console_out = nullptr;
    if (boot->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console_out) ==
        EFI_SUCCESS) {
      return output;
    }
    if (first_usable == nullptr) first_usable = output;
  }
  return first_usable;
}

uint32_t target_for_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, uint32_t current) {
  const uint32_t wanted = framebuffer_request.mode_or_width;
  if (wanted == current) return current;
  if (wanted >= output->Mode->MaxMode) {
    print_message(MSG_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  ModeFacts facts;
  if (!query_mode(output, wanted, &facts)) {
    print_message(MSG_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!format_usable(facts.format)) {
    print_message(MSG_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

bool matches_request(const ModeFacts& mode) {
  const FramebufferRequest& request = framebuffer_request;
  return mode.width == request.mode_or_width && mode.height == request.height &&
         (request.format < 0 || static_cast<uint32_t>(request.format) == mode.format) &&
         (request.depth == 0 || request.depth == mode_pixel_depth(mode.format, mode.masks));
}

uint32_t target_for_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, uint32_t current) {
  if (matches_request(facts_of(*output->Mode->Info))) return current;
  const uint32_t max_mode = output->Mode->MaxMode;
  for (uint32_t i = 0; i < max_mode; ++i) {
    if (i == current) continue;
    ModeFacts facts;
    if (!query_mode(output, i, &facts) || !format_usable(facts.format)) continue;
    if (matches_request(facts)) return i;
  }
  print_message(MSG_ERROR "ERROR: Couldn't find requested mode\n");
  return current;
}

// The largest area wins, then the greater depth; the current mode wins ties,
// and among the others the lower number.
uint32_t target_for_auto(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, uint32_t current) {
  const ModeFacts now = facts_of(*output->Mode->Info);
  uint32_t best = current;
  uint32_t best_area = now.width * now.height;
  uint8_t best_depth = mode_pixel_depth(now.format, now.masks);
  const uint32_t max_mode = output->Mode->MaxMode;
  for (uint32_t i = 0; i < max_mode; ++i) {
    if (i == current) continue;
    ModeFacts facts;
    if (!query_mode(output, i, &facts) || !format_usable(facts.format)) continue;
    const uint32_t area = facts.width * facts.height;
    if (area < best_area) continue;
    const uint8_t depth = mode_pixel_depth(facts.format, facts.masks);
    if (area > best_area || depth > best_depth) {
      best = i;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

// Name, depth and unusable marker of one line of the mode list.
struct ModeListEntry {
  const char* name;
  uint8_t depth;
  char unusable;
};

ModeListEntry list_entry_of(const ModeFacts& mode) {
  switch (mode.format) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return {"rgb", 0, ' '};
    case PixelBlueGreenRedReserved8BitPerColor:
      return {"bgr", 0, ' '};
    case PixelBitMask:
      return {"", mode_pixel_depth(mode.format, mode.masks), ' '};
    case PixelBltOnly:
      return {"blt", 0, '-'};
    default:
      return {"xxx", 0, format_usable(mode.format) ? ' ' : '-'};
  }
}

void show_mode_list(EFI_GRAPHICS_OUTPUT_PROTOCOL* output) {
  const uint32_t max_mode = output->Mode->MaxMode;
  const uint32_t current = output->Mode->Mode;
  // With no modes there is no range to name; the (empty) list still follows.
  if (max_mode != 0) print_message("Available graphics modes are 0-%u\n", max_mode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t i = 0; i < max_mode; ++i) {
    ModeFacts facts;
    if (!query_mode(output, i, &facts)) continue;
    const ModeListEntry entry = list_entry_of(facts);
    print_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == current ? '*' : ' ',
                  entry.unusable, facts.width, facts.height, entry.name, entry.depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");

  EFI_INPUT_KEY key;
  const EFI_STATUS status = read_key_with_timeout(mode_list_wait_us, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    print_message(MSG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    boot_services()->Stall(mode_list_wait_us);
  }
}

// Step 6: describe the mode now in force.
void fill_display_info(DisplayInfoTable* table, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* mode_info = mode->Info;
  const uint16_t width = static_cast<uint16_t>(mode_info->HorizontalResolution);
  const uint16_t height = static_cast<uint16_t>(mode_info->VerticalResolution);
  const uint32_t base_low = static_cast<uint32_t>(mode->FrameBufferBase);
  const uint32_t base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);

  table->bytes[info::display_type_offset] = info::display_type_efi;
  store_le16(table, info::display_width_offset, width);
  store_le16(table, info::display_height_offset, height);
  store_le32(table, info::framebuffer_base_low_offset, base_low);
  store_le32(table, info::framebuffer_base_high_offset, base_high);
  store_le16(table, info::capabilities_offset, info::capabilities_value);

  // Size and position of red, green, blue and reserved, in that order.
  uint8_t fields[8] = {};
  uint16_t bits_per_pixel = 0;
  uint16_t line_length = 0;
  const uint32_t pixels_per_line = mode_info->PixelsPerScanLine;
  switch (mode_info->PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor: {
      constexpr uint8_t rgb[8] = {8, 0, 8, 8, 8, 16, 8, 24};
      memcpy(fields, rgb, sizeof fields);
      bits_per_pixel = 32;
      line_length = static_cast<uint16_t>(4 * pixels_per_line);
      break;
    }
    case PixelBlueGreenRedReserved8BitPerColor: {
      constexpr uint8_t bgr[8] = {8, 16, 8, 8, 8, 0, 8, 24};
      memcpy(fields, bgr, sizeof fields);
      bits_per_pixel = 32;
      line_length = static_cast<uint16_t>(4 * pixels_per_line);
      break;
    }
    case PixelBitMask: {
      const EFI_PIXEL_BITMASK& masks = mode_info->PixelInformation;
      const uint32_t mask_list[4] = {masks.RedMask, masks.GreenMask, masks.BlueMask,
                                     masks.ReservedMask};
      for (uint32_t i = 0; i < 4; ++i) {
        mask_to_field(mask_list[i], &fields[2 * i + 1], &fields[2 * i]);
        bits_per_pixel = static_cast<uint16_t>(bits_per_pixel + fields[2 * i]);
      }
      line_length = static_cast<uint16_t>((pixels_per_line * bits_per_pixel) / 8);
      break;
    }
    default:
      // A negative format passes the usable test but names no pixel layout:
      // the colour fields, depth and line length stay 0 rather than invented.
      break;
  }
  memcpy(&table->bytes[info::red_size_offset], fields, sizeof fields);
  store_le16(table, info::bits_per_pixel_offset, bits_per_pixel);
  store_le16(table, info::line_length_offset, line_length);
  store_le32(table, info::framebuffer_size_offset, uint32_t{line_length} * height);
  store_le32(table, info::display_flags_offset,
             info::flag_present | (base_high != 0 ? info::flag_base_high : 0));
}

}  // namespace

DisplayInfoTable* install_display_info_table() {
  EFI_BOOT_SERVICES* boot = boot_services();
  void* buffer = nullptr;
  if (allocate_from_pool(EFI_MEMORY_TYPE::EfiRuntimeServicesData, sizeof(DisplayInfoTable),
                         &buffer) != EFI_SUCCESS) {
    return nullptr;
  }
  memset(buffer, 0, sizeof(DisplayInfoTable));
  if (boot->InstallConfigurationTable(&DISPLAY_INFO_TABLE_GUID, buffer) != EFI_SUCCESS) {
    boot->FreePool(buffer);
    return nullptr;
  }
  return static_cast<DisplayInfoTable*>(buffer);
}

void remove_display_info_table(DisplayInfoTable* table) {
  if (table == nullptr) return;
  EFI_BOOT_SERVICES* boot = boot_services();
  // Nothing is left to do when the firmware cannot uninstall it.
  (void)boot->InstallConfigurationTable(&DISPLAY_INFO_TABLE_GUID, nullptr);
  boot->FreePool(table);
}

EFI_STATUS configure_framebuffer(DisplayInfoTable* table, const EFI_GUID* protocol,
                                 uint32_t handle_list_size) {
  EFI_BOOT_SERVICES* boot = boot_services();
  void* buffer = nullptr;
  EFI_STATUS status = allocate_from_pool(EFI_MEMORY_TYPE::EfiLoaderData, handle_list_size, &buffer);
  if (status != EFI_SUCCESS) return status;
  auto* handles = static_cast<EFI_HANDLE*>(buffer);
  UINTN size = handle_list_size;
  status =
      boot->LocateHandle(EFI_LOCATE_SEARCH_TYPE::ByProtocol, protocol, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    boot->FreePool(handles);
    return status;
  }
  // The list never reaches past the buffer, whatever size the answer claims.
  const UINTN listed = size < handle_list_size ? size : handle_list_size;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* output =
      choose_output(handles, static_cast<uint32_t>(listed / sizeof(EFI_HANDLE)), protocol);
  if (output == nullptr) {
    boot->FreePool(handles);
    return EFI_NOT_FOUND;
  }

  const uint32_t current = output->Mode->Mode;
  uint32_t target = current;
  switch (framebuffer_request.kind) {
    case FramebufferRequestKind::none:
      break;
    case FramebufferRequestKind::mode_number:
      target = target_for_mode_number(output, current);
      break;
    case FramebufferRequestKind::resolution:
      target = target_for_resolution(output, current);
      break;
    case FramebufferRequestKind::automatic:
      target = target_for_auto(output, current);
      break;
    case FramebufferRequestKind::list:
      show_mode_list(output);
      break;
  }
  if (target != output->Mode->Mode && output->SetMode(output, target) != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Failed to set requested mode\n");
  }

  fill_display_info(table, output->Mode);
  boot->FreePool(handles);
  return EFI_SUCCESS;
}

uint8_t mode_pixel_depth(uint32_t pixel_format, const EFI_PIXEL_BITMASK& masks) {
  if (pixel_format != PixelBitMask) return 32;
  const uint32_t used = masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask;
  if (used == 0) return 0;
  return static_cast<uint8_t>(highest_bit(used) + 1 - lowest_bit(used));
}

void mask_to_field(uint32_t mask, uint8_t* position, uint8_t* size) {
  if (mask == 0) {
    *position = 0;
    *size = 0;
    return;
  }
  *position = static_cast<uint8_t>(lowest_bit(mask));
  *size = static_cast<uint8_t>(highest_bit(mask) + 1 - lowest_bit(mask));
}

EFI_STATUS read_key_with_timeout(uint32_t timeout_us, EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in = firmware_system_table->ConIn;
  if (con_in == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = boot->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;
  status = boot->SetTimer(timer, EFI_TIMER_DELAY::TimerRelative,
                          uint64_t{timeout_us} * timer_units_per_microsecond);
  if (status != EFI_SUCCESS) {
    boot->CloseEvent(timer);
    return status;
  }
  EFI_EVENT events[2] = {con_in->WaitForKey, timer};
  UINTN index = 0;
  status = boot->WaitForEvent(2, events, &index);
  if (status == EFI_SUCCESS) {
    status = index != 0 ? EFI_TIMEOUT : con_in->ReadKeyStroke(con_in, key);
  }
  boot->CloseEvent(timer);
  return status;
}
