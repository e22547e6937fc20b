// Kernel command line and the stub's boot options.
// Runs in the firmware's mode with its MMU and caches, on the firmware's
// stack, before the exit from boot services. The option globals are
// initialised data (the image keeps nothing in the BSS), reached
// PC-relatively.
#include "options.h"

#include <string.h>

#include "console.h"
#include "firmware.h"
#include "format.h"
#include "graphics_option.h"


int32_t log_threshold = log_threshold_default;
uint8_t opt_nokaslr = 1;
uint8_t opt_noinitrd = 0;
uint8_t opt_novamap = 0;
uint8_t opt_disable_early_pci_dma = 0;
uint8_t opt_nochunk = 0;
uint8_t opt_efi_clear_flag = 0;

// Latin-1 classes: upper 0x01, lower 0x02, digit 0x04, control 0x08,
// punctuation 0x10, white space 0x20, hex letter 0x40, hard space 0x80.
// 0x80-0x9f have no class.
const uint8_t char_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,  // 0x00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 0x10
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x20
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x30
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0x40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x50
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0x60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,  // 0x70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x90
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xa0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xb0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0xc0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,  // 0xd0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xe0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xf0
};

namespace {

constexpr uint8_t char_class_hex_digit = char_class_digit | char_class_hex_letter;

// The walk cuts when the UTF-8 length reaches this; command_line_max + 1.
constexpr uint32_t command_line_cut = command_line_max + 1;

constexpr uint16_t unit_line_feed = 0x000A;
constexpr uint16_t unit_double_quote = 0x0022;

constexpr bool is_high_surrogate(uint32_t unit) { return (unit & 0xFC00) == 0xD800; }
constexpr bool is_low_surrogate(uint32_t unit) { return (unit & 0xFC00) == 0xDC00; }

uint8_t char_class(char c) { return char_class_table[static_cast<uint8_t>(c)]; }
bool is_blank(char c) { return (char_class(c) & char_class_space) != 0; }

// UTF-8 length of the load options up to the first NUL or line feed, cut
// before the last blank outside double quotes once it reaches 1024 bytes.
uint32_t measure_command_line(const CHAR16* units, uint32_t count) {
  uint32_t length = 0;
  uint32_t safe_length = 0;
  bool quoted = false;
  for (uint32_t i = 0; i < count;) {
    const uint32_t unit = units[i];
    uint32_t bytes;
    if (unit < 0x80) {
      if (unit == 0 || unit == unit_line_feed) break;
      if (unit == unit_double_quote) {
        quoted = !quoted;
      } else if (!quoted && (char_class_table[unit] & char_class_space) != 0) {
        safe_length = length;
      }
      bytes = 1;
    } else if (unit < 0x800) {
      bytes = 2;  // so U+00A0 is never a cut point
    } else if (is_high_surrogate(unit)) {
      if (i + 1 == count) break;
      if (is_low_surrogate(units[i + 1])) {
        bytes = 4;
        ++i;
      } else {
        bytes = 3;
      }
    } else {
      bytes = 3;
    }
    ++i;
    length += bytes;
    if (length >= command_line_cut) {
      print_message(MSG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                    static_cast<int32_t>(safe_length));
      return safe_length;
    }
  }
  return length;
}

uint32_t digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
  return static_cast<uint32_t>((c | 0x20) - 'a') + 10;
}

bool is_hex_prefix(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

}  // namespace

char* build_command_line(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size) {
  const auto* units = static_cast<const CHAR16*>(image->LoadOptions);
  const uint32_t count = units != nullptr ? image->LoadOptionsSize / 2 : 0;
  const uint32_t length = measure_command_line(units, count);

  void* buffer = nullptr;
  if (allocate_from_pool(EFI_MEMORY_TYPE::EfiLoaderData, length + 1, &buffer) != EFI_SUCCESS) {
    return nullptr;
  }
  auto* line = static_cast<char*>(buffer);
  // The conversion stops early at a lone high surrogate ending the line (it
  // would need the 4 bytes of a pair to look past it), so the size is taken
  // from what was written, never beyond the NUL.
  const uint32_t written =
      format_into(line, length + 1, "%.*ls", static_cast<int32_t>(length), units);
  *size = (written < length ? written : length) + 1;
  return line;
}

EFI_STATUS apply_boot_options(const char* line) {
  if (line == nullptr) return EFI_SUCCESS;

  uint32_t length = 0;
  while (length < command_line_max && line[length] != '\0') ++length;
  EFI_BOOT_SERVICES* boot = boot_services();
  void* buffer = nullptr;
  const EFI_STATUS status = allocate_from_pool(EFI_MEMORY_TYPE::EfiLoaderData, length + 1, &buffer);
  if (status != EFI_SUCCESS) return status;
  auto* copy = static_cast<char*>(buffer);
  memcpy(copy, line, length);
  copy[length] = '\0';

  char* cursor = skip_whitespace(copy);
  while (*cursor != '\0') {
    char* name = nullptr;
    char* value = nullptr;
    cursor = take_next_parameter(cursor, &name, &value);
    if (value == nullptr && strcmp(name, "--") == 0) break;
    if (strcmp(name, "nokaslr") == 0) {
      opt_nokaslr = 1;
    } else if (strcmp(name, "quiet") == 0) {
      log_threshold = log_threshold_quiet;
    } else if (strcmp(name, "noinitrd") == 0) {
      opt_noinitrd = 1;
    } else if (strcmp(name, "efi") == 0 && value != nullptr) {
      // Each "efi" list restates these two, so a later list without them
      // turns them off again.
      opt_nochunk = static_cast<uint8_t>(option_list_has(value, "nochunk"));
      opt_novamap = static_cast<uint8_t>(option_list_has(value, "novamap"));
      opt_efi_clear_flag = 0;
      if (option_list_has(value, "disable_early_pci_dma")) opt_disable_early_pci_dma = 1;
      if (option_list_has(value, "no_disable_early_pci_dma")) opt_disable_early_pci_dma = 0;
      if (option_list_has(value, "debug")) log_threshold = log_threshold_debug;
    } else if (strcmp(name, "video") == 0 && value != nullptr && strncmp(value, "efifb:", 6) == 0) {
      parse_framebuffer_option(value + 6);
    }
  }

  boot->FreePool(copy);
  return EFI_SUCCESS;
}

char* take_next_parameter(char* cursor, char** name, char** value) {
  const bool began_quoted = *cursor == '"';
  bool quoted = began_quoted;
  char* p = began_quoted ? cursor + 1 : cursor;
  *name = p;
  char* split = nullptr;
  for (; *p != '\0'; ++p) {
    if (!quoted && is_blank(*p)) break;
    if (*p == '=' && split == nullptr) split = p;
    if (*p == '"') quoted = !quoted;
  }
  // The word is [cursor, p); it holds at least the character under cursor.
  char* const last = p - 1;
  *value = nullptr;
  if (split != nullptr) {
    *split = '\0';
    char* v = split + 1;
    if (*v == '"') {
      ++v;
      if (*last == '"') *last = '\0';
    }
    *value = v;
  }
  if (began_quoted && *last == '"') *last = '\0';

  if (*p == '\0') return p;
  *p = '\0';
  return skip_whitespace(p + 1);
}

int32_t option_list_has(const char* list, const char* word) {
  const size_t length = strlen(word);
  const char* item = list;
  while (*item != '\0') {
    if (strncmp(item, word, length) == 0 && (item[length] == ',' || item[length] == '\0')) return 1;
    while (*item != '\0' && *item != ',') ++item;
    if (*item == ',') ++item;
  }
  return 0;
}

const char* skip_whitespace(const char* text) {
  while (is_blank(*text)) ++text;
  return text;
}

uint64_t parse_unsigned(const char* text, const char** end, uint32_t base) {
  const char* p = text;
  if (base == 0) {
    if (is_hex_prefix(p) && (char_class(p[2]) & char_class_hex_digit) != 0) {
      base = 16;
      p += 2;
    } else if (p[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && is_hex_prefix(p)) {
    p += 2;
  }
  uint64_t value = 0;
  while ((char_class(*p) & char_class_hex_digit) != 0) {
    const uint32_t digit = digit_value(*p);
    if (digit >= base) break;
    value = value * base + digit;
    ++p;
  }
  if (end != nullptr) *end = p;
  return value;
}

int32_t parse_signed(const char* text, const char** end, uint32_t base) {
  const bool negative = *text == '-';
  const auto low = static_cast<uint32_t>(parse_unsigned(negative ? text + 1 : text, end, base));
  return static_cast<int32_t>(negative ? 0u - low : low);
}

uint8_t query_opt_efi_clear_flag() { return static_cast<uint8_t>(opt_efi_clear_flag ^ 1); }

ListItem parse_list_item(const char** cursor, int32_t* value) {
  if (cursor == nullptr || *cursor == nullptr || **cursor == '\0') return ListItem::none;
  const char* p = *cursor;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* end = p;
  const uint64_t number = parse_unsigned(p, &end, 0);
  const bool read_digits = end != p;
  *cursor = end;
  const auto low = static_cast<uint32_t>(negative ? 0 - number : number);
  if (value != nullptr) *value = static_cast<int32_t>(low);
  if (!read_digits) return ListItem::none;
  if (*end == ',') {
    *cursor = end + 1;
    return ListItem::more;
  }
  if (*end == '-') return ListItem::range;
  return ListItem::last;
}

const char* parse_number_list(const char* text, uint32_t size, int32_t* array) {
  // Values counted so far; the next one belongs in element count + 1. Kept
  // in 64 bits so that wide ranges can neither wrap the index back into the
  // array nor overflow: element 0 gets the count saturated at INT32_MAX.
  uint64_t count = 0;
  const bool bounded = size != 0;
  while (!bounded || count + 1 < size) {
    const uint64_t index = bounded ? count + 1 : 0;
    int32_t* slot = &array[index];
    const ListItem item = parse_list_item(&text, slot);
    if (item == ListItem::none) break;
    if (item == ListItem::range) {
      // The cursor rests on the '-'; hi is read past it but left in the text,
      // so that the next item reads it and completes the range.
      const int32_t lo = *slot;
      const int32_t hi = parse_signed(text + 1, nullptr, 0);
      ++text;
      if (hi < lo) break;
      const uint64_t room = bounded ? size - index : 0;
      uint64_t stored = 0;
      for (int64_t v = lo; v < hi && stored < room; ++v, ++stored) {
        array[index + stored] = static_cast<int32_t>(v);
      }
      count += static_cast<uint64_t>(static_cast<int64_t>(hi) - lo);
      continue;
    }
    ++count;
    if (item == ListItem::last) break;
  }
  array[0] = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
  return text;
}

uint64_t parse_size_suffix(const char* text, const char** end) {
  const char* p = text;
  uint64_t value = parse_unsigned(text, &p, 0);
  uint32_t shift = 0;
  // Binary multiples, one letter each; the letter's case does not matter.
  constexpr char suffixes[] = "KMGTPE";
  const char letter = static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - ('a' - 'A') : *p);
  for (uint32_t i = 0; letter != '\0' && suffixes[i] != '\0'; ++i) {
    if (suffixes[i] == letter) shift = 10 * (i + 1);
  }
  if (shift != 0) {
    value <<= shift;
    ++p;
  }
  if (end != nullptr) *end = p;
  return value;
}
