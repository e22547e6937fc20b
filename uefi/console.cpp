// Console output and levelled messages of the UEFI stub.
// Runs in the firmware's mode with its MMU and caches, on the firmware's
// stack, before the exit from boot services. Allocates nothing: messages
// format into a stack buffer and leave through a small stack buffer of
// UTF-16 units, so an exhausted pool can still be reported.
#include "console.h"

#include <stdarg.h>

#include "firmware.h"
#include "format.h"
#include "options.h"


namespace {

constexpr uint32_t message_room = 256;  // 255 bytes and the NUL
constexpr uint32_t console_room = 130;  // units of one chunk, NUL included
// A chunk leaves once it holds more than this many units; one character adds
// at most two (CR LF, or a surrogate pair), so 127 units and the NUL fit.
constexpr uint32_t chunk_threshold = 125;

constexpr char message_marker = '\x01';
constexpr char level_plain = 'c';

constexpr uint16_t unit_carriage_return = 0x000D;

// Decodes the UTF-8 sequence at text into one or two UTF-16 units. Returns
// the bytes taken (0 when the sequence is not valid) and the units made.
uint32_t decode_utf8(const uint8_t* text, uint16_t* units, uint32_t* unit_count) {
  const uint32_t lead = text[0];
  uint32_t length;
  uint32_t value;
  if (lead >= 0xC0 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // Stops at the first byte that does not continue the sequence, a NUL
  // included, so nothing past the text's end is read.
  for (uint32_t i = 1; i < length; ++i) {
    const uint32_t next = text[i];
    if (next < 0x80 || next > 0xBF) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // Shortest form only; a 2- or 3-byte sequence cannot exceed its range.
  constexpr uint32_t shortest_minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < shortest_minimum[length] || value >= 0x110000) return 0;
  if (value >= 0xD800 && value <= 0xDFFF) return 0;
  if (value < 0x10000) {
    units[0] = static_cast<uint16_t>(value);
    *unit_count = 1;
  } else {
    units[0] = static_cast<uint16_t>(0xD800 + ((value - 0x10000) >> 10));
    units[1] = static_cast<uint16_t>(0xDC00 + (value & 0x3FF));
    *unit_count = 2;
  }
  return length;
}

}  // namespace

EFI_STATUS console_write_utf16(const CHAR16* text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = firmware_system_table->ConOut;
  return out->OutputString(out, text);
}

void console_write_utf8(const char* text) {
  CHAR16 chunk[console_room];
  uint32_t held = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0) {
    if (*p == '\n') chunk[held++] = unit_carriage_return;
    uint32_t taken = 1;
    if (*p < 0x80) {
      chunk[held++] = *p;
    } else {
      uint16_t units[2];
      uint32_t unit_count = 0;
      taken = decode_utf8(p, units, &unit_count);
      if (taken == 0) {
        // Not a valid sequence: the lead byte alone, read as Latin-1.
        chunk[held++] = *p;
        taken = 1;
      } else {
        for (uint32_t i = 0; i < unit_count; ++i) chunk[held++] = units[i];
      }
    }
    p += taken;
    if (held > chunk_threshold || *p == 0) {
      chunk[held] = 0;
      // A console that fails loses the text; nothing else depends on it.
      (void)console_write_utf16(chunk);
      held = 0;
    }
  }
}

int32_t print_message(const char* format, ...) {
  const int32_t threshold = log_threshold;
  const char* text = format;
  if (format[0] == message_marker && format[1] >= '0' && format[1] <= '7') {
    const int32_t level = format[1] - '0';
    if (level >= threshold) return 0;
    console_write_utf8("EFI stub: ");
    text = format + 2;
  } else {
    if (threshold < 0) return 0;
    if (format[0] == message_marker && format[1] == level_plain) text = format + 2;
  }

  char message[message_room];
  va_list arguments;
  va_start(arguments, format);
  const uint32_t length = vformat_into(message, message_room, text, arguments);
  va_end(arguments);

  console_write_utf8(message);
  if (length > message_room - 1) {
    console_write_utf8("[Message truncated]\n");
    return -1;
  }
  return static_cast<int32_t>(length);
}
