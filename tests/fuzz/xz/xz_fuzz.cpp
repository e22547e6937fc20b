// libFuzzer target over xz_unpack with a bounded output room and the heap
// bounds set. Each input is decoded as given and once more with the Stream
// Header's and the first Block Header's CRC32 made right, so that mutations
// of header fields reach the checks behind the CRC. The decoder must never
// touch memory outside its buffers (ASan), must report exactly one message
// on failure and none on success, and must leave the heap empty. Host only.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "kovra/address_table.h"
#include "kovra/xz.h"
#include "xz/xz_decoder.h"

namespace {

constexpr uint32_t output_room = 1u << 16;
alignas(16) uint8_t boot_heap[0x10000];
int messages = 0;

void count_message(const char*) { ++messages; }

void decode_once(const uint8_t* data, size_t size) {
  using kovra::AddressSlot;
  using kovra::address_of;
  const uintptr_t start = reinterpret_cast<uintptr_t>(boot_heap);
  address_of<uintptr_t>(AddressSlot::heap_start) = start;
  address_of<uintptr_t>(AddressSlot::heap_end) = start + sizeof boot_heap;
  address_of<uintptr_t>(AddressSlot::heap_cursor) = 0;
  address_of<uint32_t>(AddressSlot::heap_live_count) = 0;
  // Exactly sized buffers, so that ASan sees any byte read or written past them.
  std::vector<uint8_t> input(data, data + size);
  std::unique_ptr<uint8_t[]> output(new uint8_t[output_room]);
  messages = 0;
  uint32_t written = 0;
  static const uint8_t none = 0;
  const int32_t result = xz_unpack(input.empty() ? &none : input.data(),
                                   static_cast<uint32_t>(input.size()), output.get(),
                                   output_room, count_message, &written);
  if (result != 0 && result != -1) abort();
  if (messages != (result == 0 ? 0 : 1)) abort();
  if (written > output_room) abort();
  if (address_of<uint32_t>(AddressSlot::heap_live_count) != 0) abort();
  if (address_of<uintptr_t>(AddressSlot::heap_cursor) != start) abort();
}

uint32_t crc32_of(const uint8_t* p, size_t n) {
  kovra::xz::build_crc32_table();
  return kovra::xz::crc32_update(p, static_cast<uint32_t>(n), 0);
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_once(data, size);
  if (size < 12) return 0;
  std::vector<uint8_t> fixed(data, data + size);
  put_le32(fixed.data() + 8, crc32_of(fixed.data() + 6, 2));
  const size_t header = (static_cast<size_t>(fixed[12 % size]) + 1) * 4;
  if (size > 12 && fixed[12] != 0 && 12 + header <= size) {
    put_le32(fixed.data() + 12 + header - 4, crc32_of(fixed.data() + 12, header - 4));
  }
  decode_once(fixed.data(), fixed.size());
  return 0;
}
