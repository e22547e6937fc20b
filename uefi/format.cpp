// Bounded formatter of the UEFI stub.
// Runs in the firmware's mode with its MMU and caches, on the firmware's
// stack, before the exit from boot services. No allocation, no statics, no
// division by a variable: the image has no 64-bit division routine, so
// decimals go through base-10000 groups of 32-bit values.
#include "format.h"

#include <stddef.h>

namespace {

// Upper-case digits; bit 0x20 turns 'A'-'F' into 'a'-'f' and leaves '0'-'9'.
constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr uint8_t lower_case_bit = 0x20;
constexpr char null_text[] = "(null)";
constexpr uint32_t null_text_length = 6;

// Enough for the 22 octal digits of a 64-bit value and the 20 decimal ones.
constexpr uint32_t digit_room = 24;

constexpr int32_t no_precision = -1;

enum class Length : uint8_t { hh, h, none, l, ll };

struct Spec {
  bool left = false;
  bool plus = false;
  bool blank = false;
  bool alternate = false;
  bool zero = false;
  uint32_t width = 0;
  int32_t precision = no_precision;
  Length length = Length::none;
};

// Output cursor: every byte is counted; only those below size are stored.
struct Output {
  char* buffer;
  uint32_t size;
  uint32_t position;

  void put(char c) {
    if (position < size) buffer[position] = c;
    ++position;
  }
  void repeat(char c, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) put(c);
  }
};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool is_high_surrogate(uint32_t unit) { return (unit & 0xFC00) == 0xD800; }
constexpr bool is_low_surrogate(uint32_t unit) { return (unit & 0xFC00) == 0xDC00; }

constexpr uint32_t replacement_character = 0xFFFD;

// UTF-8 length of the UTF-16 text, stopping at a NUL unit or before the
// character that would take the total above limit. Reads no unit once the
// limit is used up, and the unit after a high surrogate only when a whole
// 4-byte pair could still fit.
uint32_t measure_utf16(const uint16_t* text, uint32_t limit) {
  uint32_t total = 0;
  for (uint32_t i = 0;;) {
    if (total >= limit) break;
    const uint32_t unit = text[i];
    if (unit == 0) break;
    uint32_t bytes;
    uint32_t units = 1;
    if (unit < 0x80) {
      bytes = 1;
    } else if (unit < 0x800) {
      bytes = 2;
    } else if (is_high_surrogate(unit)) {
      if (limit - total < 4) break;
      if (is_low_surrogate(text[i + 1])) {
        bytes = 4;
        units = 2;
      } else {
        bytes = 3;
      }
    } else {
      bytes = 3;
    }
    if (bytes > limit - total) break;
    total += bytes;
    i += units;
  }
  return total;
}

// Writes exactly `bytes` bytes of the UTF-8 form of text (as measured). A
// multi-byte character is stored only when it and a NUL after it fit below
// size; otherwise a NUL goes at its first position, so the stored text never
// ends inside a character.
void write_utf16(Output& out, const uint16_t* text, uint32_t bytes) {
  uint32_t done = 0;
  uint32_t i = 0;
  while (done < bytes) {
    uint32_t value = text[i++];
    if (is_high_surrogate(value) && bytes - done >= 4 && is_low_surrogate(text[i])) {
      value = 0x10000 + ((value - 0xD800) << 10) + (static_cast<uint32_t>(text[i]) - 0xDC00);
      ++i;
    } else if (is_high_surrogate(value) || is_low_surrogate(value)) {
      value = replacement_character;
    }
    if (value < 0x80) {
      out.put(static_cast<char>(value));
      ++done;
      continue;
    }
    uint8_t encoded[4];
    uint32_t n;
    if (value < 0x800) {
      encoded[0] = static_cast<uint8_t>(0xC0 | (value >> 6));
      n = 2;
    } else if (value < 0x10000) {
      encoded[0] = static_cast<uint8_t>(0xE0 | (value >> 12));
      n = 3;
    } else {
      encoded[0] = static_cast<uint8_t>(0xF0 | (value >> 18));
      n = 4;
    }
    for (uint32_t k = 1; k < n; ++k) {
      encoded[k] = static_cast<uint8_t>(0x80 | ((value >> (6 * (n - 1 - k))) & 0x3F));
    }
    // position + n < size, written so that it cannot wrap.
    if (out.position < out.size && out.size - out.position > n) {
      for (uint32_t k = 0; k < n; ++k) out.put(static_cast<char>(encoded[k]));
    } else {
      if (out.position < out.size) out.buffer[out.position] = '\0';
      out.position += n;
    }
    done += n;
  }
}

// Blanks, the field's bytes (already laid out by emit), blanks.
template <typename Emit>
void pad_field(Output& out, const Spec& spec, uint32_t field_length, Emit emit) {
  const uint32_t padding = spec.width > field_length ? spec.width - field_length : 0;
  if (!spec.left) out.repeat(' ', padding);
  emit();
  if (spec.left) out.repeat(' ', padding);
}

void format_text(Output& out, const Spec& spec, const char* text) {
  uint32_t length = 0;
  if (spec.precision == no_precision) {
    while (text[length] != '\0') ++length;
  } else {
    const uint32_t limit = static_cast<uint32_t>(spec.precision);
    while (length < limit && text[length] != '\0') ++length;
  }
  pad_field(out, spec, length, [&] {
    for (uint32_t i = 0; i < length; ++i) out.put(text[i]);
  });
}

void format_utf16(Output& out, const Spec& spec, const uint16_t* text) {
  const uint32_t limit =
      spec.precision == no_precision ? UINT32_MAX : static_cast<uint32_t>(spec.precision);
  const uint32_t length = measure_utf16(text, limit);
  pad_field(out, spec, length, [&] { write_utf16(out, text, length); });
}

// A NULL string prints "(null)" whole or, under a precision too small for
// it, nothing.
bool null_string(Output& out, const Spec& spec, const void* pointer) {
  if (pointer != nullptr) return false;
  const bool whole = spec.precision == no_precision ||
                     static_cast<uint32_t>(spec.precision) >= null_text_length;
  Spec shown = spec;
  shown.precision = no_precision;
  format_text(out, shown, whole ? null_text : "");
  return true;
}

// Decimal digits of value in [end - count, end), most significant first, no
// leading zeros; 0 gives no digits.
uint32_t decimal_digits(char* end, uint64_t value) {
  const uint32_t w0 = static_cast<uint32_t>(value & 0xFFFF);
  const uint32_t w1 = static_cast<uint32_t>((value >> 16) & 0xFFFF);
  const uint32_t w2 = static_cast<uint32_t>((value >> 32) & 0xFFFF);
  const uint32_t w3 = static_cast<uint32_t>(value >> 48);
  // 2^16 = [6, 5536], 2^32 = [42, 9496, 7296], 2^48 = [281, 4749, 7671, 656]
  // in base 10000; every sum stays below 2^32.
  uint32_t carry = split_ten_thousands(end, w0 + 5536 * w1 + 7296 * w2 + 656 * w3);
  carry = split_ten_thousands(end - 4, carry + 6 * w1 + 9496 * w2 + 7671 * w3);
  carry = split_ten_thousands(end - 8, carry + 42 * w2 + 4749 * w3);
  carry = split_ten_thousands(end - 12, carry + 281 * w3);
  emit_four_digits(end - 16, carry);
  uint32_t count = 20;
  while (count > 0 && end[-static_cast<int32_t>(count)] == '0') --count;
  return count;
}

// Digits of value in a power-of-two base, from the low end.
uint32_t binary_digits(char* end, uint64_t value, uint32_t shift, uint8_t case_bit) {
  const uint64_t mask = (uint64_t{1} << shift) - 1;
  uint32_t count = 0;
  while (value != 0) {
    ++count;
    end[-static_cast<int32_t>(count)] = static_cast<char>(hex_digits[value & mask] | case_bit);
    value >>= shift;
  }
  return count;
}

enum class Radix : uint8_t { decimal, octal, hex_lower, hex_upper };

void format_number(Output& out, const Spec& spec, uint64_t magnitude, char sign, Radix radix,
                   int32_t default_precision) {
  char digits[digit_room];
  char* const end = digits + digit_room;
  uint32_t produced = 0;
  switch (radix) {
    case Radix::decimal: produced = decimal_digits(end, magnitude); break;
    case Radix::octal: produced = binary_digits(end, magnitude, 3, 0); break;
    case Radix::hex_lower: produced = binary_digits(end, magnitude, 4, lower_case_bit); break;
    case Radix::hex_upper: produced = binary_digits(end, magnitude, 4, 0); break;
  }

  const int32_t precision = spec.precision != no_precision ? spec.precision : default_precision;
  uint32_t digit_count = precision != no_precision ? static_cast<uint32_t>(precision) : 1;
  if (digit_count < produced) digit_count = produced;

  if (spec.alternate && radix == Radix::octal && digit_count == produced) ++digit_count;
  const char* prefix = "";
  if (spec.alternate && digit_count > 0) {
    if (radix == Radix::hex_lower) prefix = "0x";
    if (radix == Radix::hex_upper) prefix = "0X";
  }
  const uint32_t prefix_length = prefix[0] != '\0' ? 2 : 0;
  const uint32_t sign_length = sign != '\0' ? 1 : 0;

  // The zero flag survives only without '-' and without a precision.
  if (spec.zero && !spec.left && spec.precision == no_precision) {
    const uint32_t taken = sign_length + prefix_length;
    if (spec.width > taken && spec.width - taken > digit_count) digit_count = spec.width - taken;
  }

  pad_field(out, spec, sign_length + prefix_length + digit_count, [&] {
    if (sign != '\0') out.put(sign);
    for (uint32_t i = 0; i < prefix_length; ++i) out.put(prefix[i]);
    out.repeat('0', digit_count - produced);
    for (const char* digit = end - produced; digit != end; ++digit) out.put(*digit);
  });
}

int64_t signed_argument(Length length, va_list* arguments) {
  switch (length) {
    case Length::hh: return static_cast<int8_t>(va_arg(*arguments, int));
    case Length::h: return static_cast<int16_t>(va_arg(*arguments, int));
    case Length::ll: return va_arg(*arguments, long long);
    case Length::none:
    case Length::l: break;
  }
  return va_arg(*arguments, int);  // 'l' is the platform's 32-bit long
}

uint64_t unsigned_argument(Length length, va_list* arguments) {
  switch (length) {
    case Length::hh: return static_cast<uint8_t>(va_arg(*arguments, unsigned int));
    case Length::h: return static_cast<uint16_t>(va_arg(*arguments, unsigned int));
    case Length::ll: return va_arg(*arguments, unsigned long long);
    case Length::none:
    case Length::l: break;
  }
  return va_arg(*arguments, unsigned int);
}

// Reads flags, width, precision and length modifier after a '%'.
Spec read_spec(const char** cursor, va_list* arguments) {
  Spec spec;
  for (;; ++*cursor) {
    const char c = **cursor;
    if (c == '-') spec.left = true;
    else if (c == '+') spec.plus = true;
    else if (c == ' ') spec.blank = true;
    else if (c == '#') spec.alternate = true;
    else if (c == '0') spec.zero = true;
    else break;
  }

  const int32_t width = read_format_number(cursor, arguments);
  if (width < 0) {
    spec.left = true;
    spec.width = 0u - static_cast<uint32_t>(width);
  } else {
    spec.width = static_cast<uint32_t>(width);
  }

  if (**cursor == '.') {
    ++*cursor;
    const int32_t precision = read_format_number(cursor, arguments);
    spec.precision = precision < 0 ? no_precision : precision;
  }

  if (**cursor == 'h') {
    ++*cursor;
    spec.length = Length::h;
    if (**cursor == 'h') {
      ++*cursor;
      spec.length = Length::hh;
    }
  } else if (**cursor == 'l') {
    ++*cursor;
    spec.length = Length::l;
    if (**cursor == 'l') {
      ++*cursor;
      spec.length = Length::ll;
    }
  }
  return spec;
}

// One conversion; false for a conversion character it does not know.
bool convert(Output& out, const Spec& spec, char conversion, va_list* arguments) {
  switch (conversion) {
    case 'c': {
      const int value = va_arg(*arguments, int);
      if (spec.length == Length::l) {
        const uint16_t unit[2] = {static_cast<uint16_t>(value & 0xFFFF), 0};
        Spec whole = spec;
        whole.precision = no_precision;
        format_utf16(out, whole, unit);
      } else {
        const char byte = static_cast<char>(value & 0xFF);
        pad_field(out, spec, 1, [&] { out.put(byte); });
      }
      return true;
    }
    case 's': {
      if (spec.length == Length::l) {
        const auto* text = va_arg(*arguments, const uint16_t*);
        if (!null_string(out, spec, text)) format_utf16(out, spec, text);
      } else {
        const auto* text = va_arg(*arguments, const char*);
        if (!null_string(out, spec, text)) format_text(out, spec, text);
      }
      return true;
    }
    case 'd':
    case 'i': {
      const int64_t value = signed_argument(spec.length, arguments);
      const uint64_t magnitude =
          value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      char sign = '\0';
      if (value < 0) sign = '-';
      else if (spec.plus) sign = '+';
      else if (spec.blank) sign = ' ';
      Spec plain = spec;
      plain.alternate = false;
      format_number(out, plain, magnitude, sign, Radix::decimal, no_precision);
      return true;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      const uint64_t value = unsigned_argument(spec.length, arguments);
      Radix radix = Radix::decimal;
      if (conversion == 'o') radix = Radix::octal;
      if (conversion == 'x') radix = Radix::hex_lower;
      if (conversion == 'X') radix = Radix::hex_upper;
      Spec shown = spec;
      if (radix == Radix::decimal) shown.alternate = false;
      format_number(out, shown, value, '\0', radix, no_precision);
      return true;
    }
    case 'p': {
      const auto value = reinterpret_cast<uintptr_t>(va_arg(*arguments, void*));
      format_number(out, spec, value, '\0', Radix::hex_lower, 8);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

int32_t read_format_number(const char** cursor, va_list* arguments) {
  const char* p = *cursor;
  if (is_digit(*p)) {
    // No bound and no overflow check: the value wraps in 32 bits.
    uint32_t value = 0;
    while (is_digit(*p)) value = value * 10 + static_cast<uint32_t>(*p++ - '0');
    *cursor = p;
    return static_cast<int32_t>(value);
  }
  if (*p == '*') {
    *cursor = p + 1;
    return va_arg(*arguments, int);
  }
  return 0;
}

void emit_four_digits(char* end, uint32_t value) {
  // (v * 3277) >> 15 equals v / 10 for every v below 16389.
  for (int32_t i = 1; i <= 4; ++i) {
    const uint32_t tenth = (value * 3277) >> 15;
    end[-i] = static_cast<char>('0' + (value - tenth * 10));
    value = tenth;
  }
}

uint32_t split_ten_thousands(char* end, uint32_t value) {
  const uint32_t quotient = value / 10000;  // by a constant: a multiplication
  emit_four_digits(end, value - quotient * 10000);
  return quotient;
}

uint32_t vformat_into(char* buffer, uint32_t size, const char* format, va_list arguments) {
  va_list args;
  va_copy(args, arguments);
  Output out{buffer, size, 0};
  const char* cursor = format;
  while (*cursor != '\0') {
    if (*cursor != '%') {
      out.put(*cursor++);
      continue;
    }
    ++cursor;
    if (*cursor == '%') {
      out.put('%');
      ++cursor;
      continue;
    }
    const Spec spec = read_spec(&cursor, &args);
    const char conversion = *cursor;
    if (!convert(out, spec, conversion, &args)) break;
    ++cursor;
  }
  va_end(args);
  if (size != 0) buffer[out.position < size - 1 ? out.position : size - 1] = '\0';
  return out.position;
}

uint32_t format_into(char* buffer, uint32_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const uint32_t count = vformat_into(buffer, size, format, arguments);
  va_end(arguments);
  return count;
}
