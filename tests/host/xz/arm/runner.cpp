// The XZ runner: the decoder's stream table against the decoder as built for
// the image (the boot.o that kovra-mkimage links, with its ARM-only paths and
// without unaligned accesses). The cases come in the file that kovra-xz-cases
// wrote (case_file.h), loaded by QEMU at case_file. Each case is decoded into
// output_area with a fresh 64 KiB heap, as the decompression driver sets it
// up, and checked for its result, its one message or none, the bytes written
// (their number and CRC32), the guard bytes behind its room and the heap left
// empty. Bare metal on virt: SVC mode, MMU and caches off, one stack.
// Reports each failing case and a summary through semihosting, and exits
// with status 0 only when every case passed.
#include <stddef.h>
#include <stdint.h>

#include "case_file.h"
#include "kovra/address_table.h"
#include "kovra/byte_order.h"
#include "kovra/layout.h"
#include "kovra/xz.h"

extern "C" {
// Placed by the build (--defsym): the loaded case file, and the RAM that
// the cases decode into.
extern const uint8_t case_file[];
extern uint8_t output_area[];
extern uint8_t output_area_end[];

void runner_write0(const char* text);
[[noreturn]] void runner_exit(uint32_t status);

void runner_main();
void runner_exception(uint32_t slot, uint32_t lr);
}

namespace {

using kovra::AddressSlot;
using kovra::address_of;

// Bytes behind the room that the decoder must leave alone.
constexpr uint32_t guard_size = 16;
constexpr uint8_t fill_byte = 0xa5;

alignas(8) uint8_t boot_heap[kovra::heap_size];
uint32_t crc_table[256];

// ------------------------------------------------------------------ output

void print(const char* text) { runner_write0(text); }

// Up to 200 bytes of a text that is not NUL-terminated.
void print_part(const uint8_t* text, uint32_t size) {
  char line[201];
  uint32_t n = size < 200 ? size : 200;
  for (uint32_t i = 0; i < n; ++i) line[i] = static_cast<char>(text[i]);
  line[n] = 0;
  print(line);
}

void print_number(int64_t signed_value) {
  if (signed_value < 0) print("-");
  uint32_t value = static_cast<uint32_t>(signed_value < 0 ? -signed_value : signed_value);
  static constexpr uint32_t powers[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                        10000,      1000,      100,      10,      1};
  char text[11];
  uint32_t n = 0;
  for (const uint32_t power : powers) {
    char digit = '0';
    while (value >= power) {
      value -= power;
      ++digit;
    }
    if (digit != '0' || n != 0 || power == 1) text[n++] = digit;
  }
  text[n] = 0;
  print(text);
}

void print_hex(uint32_t value) {
  char text[11] = {'0', 'x'};
  for (int i = 0; i < 8; ++i) {
    const uint32_t digit = (value >> (28 - 4 * i)) & 0xf;
    text[2 + i] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
  }
  text[10] = 0;
  print(text);
}

// --------------------------------------------------------------- checking

// The plain bitwise-table CRC32, written apart from the decoder's own.
void build_crc_table() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) != 0 ? (r >> 1) ^ 0xedb88320u : r >> 1;
    crc_table[i] = r;
  }
}

uint32_t crc32_of(const uint8_t* data, uint32_t size) {
  uint32_t c = 0xffffffffu;
  for (uint32_t i = 0; i < size; ++i) c = crc_table[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

bool same_text(const char* text, const uint8_t* expected, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    if (static_cast<uint8_t>(text[i]) != expected[i]) return false;
  }
  return text[size] == 0;
}

const char* first_message = nullptr;
uint32_t message_count = 0;

void record_message(const char* message) {
  if (message_count++ == 0) first_message = message;
}

// Reads the case file, never past the output area that follows it.
struct CaseReader {
  const uint8_t* at;
  bool ok;

  uint32_t word() {
    const uint8_t* p = take(4);
    return p != nullptr ? kovra::load_le32(p) : 0;
  }
  const uint8_t* take(uint32_t size) {
    if (!ok || size > static_cast<uint32_t>(output_area - at)) {
      ok = false;
      return nullptr;
    }
    const uint8_t* p = at;
    at += size;
    return p;
  }
};

struct Case {
  const uint8_t* name;
  uint32_t name_size;
  const uint8_t* message;  // expected; size 0: success
  uint32_t message_size;
  const uint8_t* input;
  uint32_t input_size;
  uint32_t room;
  uint32_t plain_size;
  uint32_t plain_crc;
};

bool read_case(CaseReader& r, Case& c) {
  c.name_size = r.word();
  c.name = r.take(c.name_size);
  c.message_size = r.word();
  c.message = r.take(c.message_size);
  c.input_size = r.word();
  c.input = r.take(c.input_size);
  c.room = r.word();
  c.plain_size = r.word();
  c.plain_crc = r.word();
  return r.ok;
}

// Prints the first fault of a case, and false; true when there is none.
bool report(const Case& c, bool fine, const char* what, int64_t got, int64_t wanted) {
  if (fine) return true;
  print("xz-arm: FAIL ");
  print_part(c.name, c.name_size);
  print(": ");
  print(what);
  print(" ");
  print_number(got);
  print(", expected ");
  print_number(wanted);
  if (first_message != nullptr) {
    print(" (message \"");
    print(first_message);
    print("\")");
  }
  print("\n");
  return false;
}

bool run_case(const Case& c) {
  first_message = nullptr;
  message_count = 0;
  const uint32_t area = static_cast<uint32_t>(output_area_end - output_area);
  if (!report(c, c.room <= area - guard_size, "room", c.room, area - guard_size)) return false;
  for (uint32_t i = 0; i < c.room + guard_size; ++i) output_area[i] = fill_byte;

  const uintptr_t heap = reinterpret_cast<uintptr_t>(boot_heap);
  address_of<uintptr_t>(AddressSlot::heap_start) = heap;
  address_of<uintptr_t>(AddressSlot::heap_end) = heap + sizeof boot_heap;
  address_of<uintptr_t>(AddressSlot::heap_cursor) = 0;
  address_of<uint32_t>(AddressSlot::heap_live_count) = 0;

  uint32_t written = 0;
  const int32_t result = xz_unpack(c.input, c.input_size, output_area, c.room, record_message,
                                   &written);

  const bool success = c.message_size == 0;
  if (!report(c, result == (success ? 0 : -1), "result", result, success ? 0 : -1) ||
      !report(c, message_count == (success ? 0u : 1u), "messages", message_count,
              success ? 0 : 1)) {
    return false;
  }
  if (success) {
    if (!report(c, written == c.plain_size, "bytes written", written, c.plain_size) ||
        !report(c, crc32_of(output_area, written) == c.plain_crc, "CRC32 of the output",
                crc32_of(output_area, written), c.plain_crc)) {
      return false;
    }
  } else {
    if (!report(c, written <= c.room, "bytes written", written, c.room)) return false;
    if (!same_text(first_message, c.message, c.message_size)) {
      print("xz-arm: FAIL ");
      print_part(c.name, c.name_size);
      print(": message \"");
      print(first_message);
      print("\", expected \"");
      print_part(c.message, c.message_size);
      print("\"\n");
      return false;
    }
  }
  uint32_t guard_left = 0;
  for (uint32_t i = 0; i < guard_size; ++i) guard_left += output_area[c.room + i] == fill_byte;
  return report(c, guard_left == guard_size, "guard bytes untouched", guard_left, guard_size) &&
         report(c, address_of<uint32_t>(AddressSlot::heap_live_count) == 0, "live heap blocks",
                address_of<uint32_t>(AddressSlot::heap_live_count), 0) &&
         report(c, address_of<uintptr_t>(AddressSlot::heap_cursor) == heap,
                "heap cursor at the start", address_of<uintptr_t>(AddressSlot::heap_cursor),
                heap);
}

bool read_magic(CaseReader& r) {
  const uint8_t* magic = r.take(sizeof kovra::xz_arm::case_file_magic);
  for (uint32_t i = 0; magic != nullptr && i < sizeof kovra::xz_arm::case_file_magic; ++i) {
    if (magic[i] != kovra::xz_arm::case_file_magic[i]) return false;
  }
  return magic != nullptr;
}

}  // namespace

void runner_main() {
  build_crc_table();
  CaseReader r{case_file, true};
  const bool good_magic = read_magic(r);
  const uint32_t count = r.word();
  if (!good_magic || count == 0) {
    print("xz-arm: FAIL no case file at case_file\n");
    runner_exit(1);
  }
  uint32_t failed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Case c;
    if (!read_case(r, c)) {
      print("xz-arm: FAIL the case file ends inside case ");
      print_number(i);
      print("\n");
      runner_exit(1);
    }
    if (!run_case(c)) ++failed;
  }
  if (!read_magic(r)) {
    print("xz-arm: FAIL the case file does not end after its last case\n");
    runner_exit(1);
  }
  print(failed == 0 ? "xz-arm: PASS " : "xz-arm: FAIL ");
  print_number(count - failed);
  print(" of ");
  print_number(count);
  print(" cases passed\n");
  runner_exit(failed == 0 ? 0 : 1);
}

void runner_exception(uint32_t slot, uint32_t lr) {
  print("xz-arm: FAIL exception in vector slot ");
  print_number(slot);
  print(", lr ");
  print_hex(lr);
  print("\n");
  runner_exit(1);
}
