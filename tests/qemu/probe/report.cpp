// Report writer of the probe: "probe: key=value" lines, hexadecimal numbers
// without prefix, strings quoted with C escapes. Same running state as the
// probe's main: MMU off, own stack, no statics.
#include "probe.h"

namespace probe {

void put_char(char c) { console_putc(c); }

void put(const char* text) {
  while (*text) put_char(*text++);
}

void put_hex(uint32_t value, uint32_t digits) {
  for (uint32_t shift = digits * 4; shift != 0;) {
    shift -= 4;
    put_char("0123456789abcdef"[(value >> shift) & 0xf]);
  }
}

void put_hex64(uint64_t value) {
  put_hex(static_cast<uint32_t>(value >> 32));
  put_hex(static_cast<uint32_t>(value));
}

// Decimal without division: the probe links no division routines.
void put_dec(uint32_t value) {
  static constexpr uint32_t powers[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                        10000,      1000,      100,      10,      1};
  bool started = false;
  for (uint32_t power : powers) {
    char digit = '0';
    while (value >= power) {
      value -= power;
      ++digit;
    }
    if (digit != '0' || started || power == 1) {
      put_char(digit);
      started = true;
    }
  }
}

void begin_line(const char* key) {
  put("probe: ");
  put(key);
  put_char('=');
}

void end_line() {
  put_char('\n');
  console_flush();
}

bool same_text(const char* a, uint32_t a_length, const char* b) {
  for (uint32_t i = 0; i < a_length; ++i) {
    if (b[i] != a[i] || b[i] == '\0') return false;
  }
  return b[a_length] == '\0';
}

namespace {

// A device-tree string list: printable characters, each string NUL-ended,
// no empty string.
bool is_string_list(const uint8_t* data, uint32_t length) {
  if (length == 0 || data[length - 1] != 0 || data[0] == 0) return false;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t c = data[i];
    if (c == 0) {
      if (i + 1 < length && data[i + 1] == 0) return false;
    } else if (c < 0x20 || c > 0x7e) {
      if (c != '\n' && c != '\t') return false;
    }
  }
  return true;
}

void put_escaped(uint8_t c) {
  switch (c) {
    case '"': put("\\\""); break;
    case '\\': put("\\\\"); break;
    case '\n': put("\\n"); break;
    case '\t': put("\\t"); break;
    default:
      if (c < 0x20 || c > 0x7e) {
        put("\\x");
        put_hex(c, 2);
      } else {
        put_char(static_cast<char>(c));
      }
  }
}

}  // namespace

void put_value(const uint8_t* data, uint32_t length) {
  if (is_string_list(data, length)) {
    put_char('"');
    for (uint32_t i = 0; i + 1 < length; ++i) {
      if (data[i] == 0) {
        put("\",\"");
      } else {
        put_escaped(data[i]);
      }
    }
    put_char('"');
  } else if (length % 4 == 0) {
    put_char('<');
    for (uint32_t i = 0; i < length; i += 4) {
      if (i) put_char(' ');
      put_hex(load_be32(data + i));
    }
    put_char('>');
  } else {
    put_char('[');
    for (uint32_t i = 0; i < length; ++i) {
      if (i) put_char(' ');
      put_hex(data[i], 2);
    }
    put_char(']');
  }
}

}  // namespace probe
