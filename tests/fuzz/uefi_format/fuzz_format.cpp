// libFuzzer target: the bounded formatter over arbitrary formats and
// arguments. The input gives a buffer size, a format and the argument
// values; strings are separate exact-size blocks so ASan sees any read past
// them. Checks: nothing stored at or past size, a NUL at min(count, size-1),
// the count independent of the size, the stored bytes a prefix of the whole
// output except where a character that did not fit was replaced by a NUL.
//
// The arguments are passed as sixteen 64-bit slots: on the x86-64 host ABI a
// va_arg of int, unsigned, long long or a pointer each reads one such slot,
// so one call covers whatever sequence the format asks for. The harness
// reads the format only to learn which slots must hold valid strings.
// Host only: built with -fsanitize=fuzzer,address,undefined.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "format.h"

namespace {

constexpr size_t slot_count = 16;

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint64_t word() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | byte();
    return value;
  }
};

enum class Slot { integer, star, narrow_string, wide_string };

// Which argument each slot feeds, reading the format as the formatter does.
// False for formats whose widths could make a run take very long.
bool plan_slots(const char* format, std::vector<Slot>& slots) {
  const char* p = format;
  while (*p != '\0') {
    if (*p++ != '%') continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    while (*p != '\0' && strchr("-+ #0", *p) != nullptr) ++p;
    for (int part = 0; part < 2; ++part) {
      if (part == 1) {
        if (*p != '.') break;
        ++p;
      }
      if (*p == '*') {
        slots.push_back(Slot::star);
        ++p;
      } else {
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
          ++p;
          if (++digits > 3) return false;
        }
      }
    }
    bool wide = false;
    if (*p == 'h') {
      ++p;
      if (*p == 'h') ++p;
    } else if (*p == 'l') {
      ++p;
      wide = *p != 'l';
      if (*p == 'l') ++p;
    }
    const char conversion = *p;
    if (conversion == '\0' || strchr("cdiopsuxX", conversion) == nullptr) break;
    ++p;
    if (conversion == 's') slots.push_back(wide ? Slot::wide_string : Slot::narrow_string);
    else slots.push_back(Slot::integer);
  }
  return slots.size() <= slot_count;
}

uint32_t run(char* buffer, uint32_t size, const char* format, const uint64_t* a) {
  return format_into(buffer, size, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                     a[10], a[11], a[12], a[13], a[14], a[15]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint32_t buffer_size = in.byte() | (in.byte() & 1) << 8;  // 0 to 511

  // The format: bytes up to the first NUL (or the end).
  std::vector<char> format;
  while (in.at < in.size && in.data[in.at] != 0) format.push_back(static_cast<char>(in.data[in.at++]));
  in.byte();
  format.push_back('\0');

  std::vector<Slot> plan;
  if (!plan_slots(format.data(), plan)) return 0;

  std::vector<void*> blocks;
  uint64_t slots[slot_count] = {};
  for (size_t i = 0; i < slot_count; ++i) {
    const Slot kind = i < plan.size() ? plan[i] : Slot::integer;
    switch (kind) {
      case Slot::integer: slots[i] = in.word(); break;
      case Slot::star: slots[i] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(in.byte()))); break;
      case Slot::narrow_string:
      case Slot::wide_string: {
        const uint8_t length = in.byte();
        if (length == 0xff) break;  // NULL
        const size_t unit = kind == Slot::wide_string ? 2 : 1;
        auto* block = static_cast<uint8_t*>(malloc((length % 64 + 1) * unit));
        for (size_t k = 0; k < (length % 64) * unit; ++k) {
          block[k] = in.byte();
          // Keep the terminator the only NUL unit so the length is known.
          if (block[k] == 0 && (unit == 1 || (k % 2 == 1 && block[k - 1] == 0))) block[k] = 1;
        }
        memset(block + (length % 64) * unit, 0, unit);
        blocks.push_back(block);
        slots[i] = reinterpret_cast<uintptr_t>(block);
        break;
      }
    }
  }

  // Whole output first, into room for all of it.
  std::vector<char> probe(1);
  const uint32_t count = run(probe.data(), 0, format.data(), slots);
  std::vector<char> whole(count + 1, '\x5a');
  if (run(whole.data(), count + 1, format.data(), slots) != count) abort();
  if (whole[count] != '\0') abort();

  // Then into the bounded buffer, an exact-size block.
  char* bounded = static_cast<char*>(malloc(buffer_size == 0 ? 1 : buffer_size));
  memset(bounded, '\x5a', buffer_size == 0 ? 1 : buffer_size);
  if (run(bounded, buffer_size, format.data(), slots) != count) abort();
  if (buffer_size == 0) {
    if (bounded[0] != '\x5a') abort();  // nothing stored at all
  } else {
    const uint32_t end = count < buffer_size - 1 ? count : buffer_size - 1;
    if (bounded[end] != '\0') abort();
    for (uint32_t i = 0; i < end; ++i) {
      if (bounded[i] == whole[i]) continue;
      // Only a multi-byte character that did not fit leaves a NUL in its
      // place, and only when the character with a NUL after it passes size.
      const auto lead = static_cast<uint8_t>(whole[i]);
      if (bounded[i] != '\0' || lead < 0xC0) abort();
      const uint32_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (i + length < buffer_size) abort();
      break;
    }
  }
  free(bounded);
  for (void* block : blocks) free(block);
  return 0;
}
