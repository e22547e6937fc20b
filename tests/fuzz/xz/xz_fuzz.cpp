// libFuzzer target over xz_unpack with a bounded output room and the heap
// bounds set, differential against liblzma. Each input is decoded as given
// and once more with its CRC32 fields made right (Stream Header, every Block
// Header, Index, Stream Footer), so that mutations of the fields behind them
// reach their checks. The decoder must never touch memory outside its
// buffers (ASan), must report exactly one message on failure and none on
// success, must leave the heap empty, and must agree with liblzma wherever
// both implement the stream:
// - what it accepts, liblzma decodes to the same bytes;
// - what liblzma accepts within the subset the boot decoder implements
//   (check None or CRC32; LZMA2, alone or after the ARM filter without a
//   start offset; a dictionary byte up to 39), it accepts too.
// The one deliberate difference: the boot decoder does not examine the first
// range-coder byte of a compressed chunk, which liblzma requires to be 0x00;
// liblzma gets those bytes as 0x00 when it checks an accepted stream.
// Host only.
#include <lzma.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kovra/address_table.h"
#include "kovra/xz.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t output_room = 1u << 16;
// liblzma allocates the declared dictionary. Up to the payload's 32 MiB it
// is compared; larger ones are not (with 64 KiB of output their size cannot
// matter to either decoder).
constexpr uint64_t reference_memory_limit = 40u << 20;
alignas(16) uint8_t boot_heap[0x10000];
int messages = 0;

void count_message(const char*) { ++messages; }

[[noreturn]] void finding(const char* what) {
  fprintf(stderr, "xz_fuzz: %s\n", what);
  abort();
}

struct Decoded {
  bool accepted;
  Bytes output;
};

Decoded decode_boot(const Bytes& input) {
  using kovra::AddressSlot;
  using kovra::address_of;
  const uintptr_t start = reinterpret_cast<uintptr_t>(boot_heap);
  address_of<uintptr_t>(AddressSlot::heap_start) = start;
  address_of<uintptr_t>(AddressSlot::heap_end) = start + sizeof boot_heap;
  address_of<uintptr_t>(AddressSlot::heap_cursor) = 0;
  address_of<uint32_t>(AddressSlot::heap_live_count) = 0;
  // Exactly sized buffers, so that ASan sees any byte read or written past them.
  std::unique_ptr<uint8_t[]> in(new uint8_t[input.size()]);
  if (!input.empty()) memcpy(in.get(), input.data(), input.size());
  std::unique_ptr<uint8_t[]> output(new uint8_t[output_room]);
  messages = 0;
  uint32_t written = 0;
  const int32_t result = xz_unpack(in.get(), static_cast<uint32_t>(input.size()), output.get(),
                                   output_room, count_message, &written);
  if (result != 0 && result != -1) finding("result neither 0 nor -1");
  if (messages != (result == 0 ? 0 : 1)) finding("not one message on failure, none on success");
  if (written > output_room) finding("wrote past the output room");
  if (address_of<uint32_t>(AddressSlot::heap_live_count) != 0) finding("heap blocks left live");
  if (address_of<uintptr_t>(AddressSlot::heap_cursor) != start) finding("heap cursor moved");
  Decoded d{result == 0, {}};
  if (d.accepted) d.output.assign(output.get(), output.get() + written);
  return d;
}

enum class Reference { accepted, refused, over_memory_limit };

Reference decode_reference(const Bytes& input, Bytes& out) {
  out.assign(output_room, 0);
  uint64_t memlimit = reference_memory_limit;
  size_t in_pos = 0, out_pos = 0;
  const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, input.data(), &in_pos,
                                                 input.size(), out.data(), &out_pos, out.size());
  out.resize(out_pos);
  if (ret == LZMA_MEMLIMIT_ERROR) return Reference::over_memory_limit;
  return ret == LZMA_OK ? Reference::accepted : Reference::refused;
}

// ------------------------------------------------------------ stream map

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// What can be followed of one stream: its CRC32 fields, the first start
// byte of every compressed chunk, and whether each block is of the subset.
struct StreamMap {
  struct Crc {
    size_t field, from, size;  // CRC32 at `field` over [from, from + size)
  };
  std::vector<Crc> crcs;
  std::vector<size_t> start_bytes;
  bool complete = false;  // followed through the Stream Footer
  bool in_subset = true;
};

// Reads a multibyte integer at `at` below `end`; false when malformed or cut.
bool read_vli(const uint8_t* d, size_t& at, size_t end, uint64_t& value) {
  value = 0;
  for (uint32_t i = 0; i < 9 && at < end; ++i) {
    const uint8_t b = d[at++];
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return b != 0 || i == 0;
  }
  return false;
}

// The Block Header's flags and filters, [0, end) without its CRC32: whether
// LZMA2 ends the chain (so the chunks can be followed), and whether the
// chain is of the subset.
void read_block_header(const uint8_t* h, size_t end, bool& lzma2_last, bool& in_subset) {
  lzma2_last = false;
  in_subset = false;
  if (end < 2) return;
  const uint8_t flags = h[1];
  size_t at = 2;
  uint64_t v;
  if ((flags & 0x40) != 0 && !read_vli(h, at, end, v)) return;
  if ((flags & 0x80) != 0 && !read_vli(h, at, end, v)) return;
  const uint32_t filters = (flags & 3) + 1;
  bool chain_ok = (flags & 0x3c) == 0;
  uint64_t id = 0;
  for (uint32_t i = 0; i < filters; ++i) {
    uint64_t size;
    if (!read_vli(h, at, end, id) || !read_vli(h, at, end, size) || size > end - at) return;
    if (i + 1 < filters) {
      chain_ok = chain_ok && filters == 2 && id == 0x07 && size == 0;
    } else {
      chain_ok = chain_ok && id == 0x21 && size == 1 && h[at] <= 39;
    }
    at += size;
  }
  lzma2_last = id == 0x21;
  for (; at < end; ++at) chain_ok = chain_ok && h[at] == 0;
  in_subset = chain_ok;
}

StreamMap map_stream(const Bytes& s) {
  StreamMap m;
  const uint8_t* d = s.data();
  const size_t n = s.size();
  if (n < 12 || d[7] > 15) return m;
  m.crcs.push_back({8, 6, 2});
  const uint8_t check = d[7];
  m.in_subset = d[6] == 0 && check <= 1;
  const size_t check_size = check == 0 ? 0 : 4u << ((check - 1) / 3);
  size_t at = 12;
  for (;;) {
    if (at >= n) return m;
    if (d[at] == 0x00) break;  // Index Indicator
    const size_t header = (static_cast<size_t>(d[at]) + 1) * 4;
    if (header > n - at) return m;
    m.crcs.push_back({at + header - 4, at, header - 4});
    bool lzma2_last, block_in_subset;
    read_block_header(d + at, header - 4, lzma2_last, block_in_subset);
    m.in_subset = m.in_subset && block_in_subset;
    if (!lzma2_last) return m;
    const size_t data = at + header;
    size_t p = data;
    for (;;) {
      if (p >= n) return m;
      const uint8_t control = d[p];
      if (control == 0x00) {
        ++p;
        break;
      }
      if (control == 0x01 || control == 0x02) {
        if (n - p < 3) return m;
        p += 3 + ((static_cast<size_t>(d[p + 1]) << 8) | d[p + 2]) + 1;
      } else if (control >= 0x80) {
        const size_t chunk_header = control >= 0xc0 ? 6 : 5;
        if (n - p < chunk_header) return m;
        m.start_bytes.push_back(p + chunk_header);
        p += chunk_header + ((static_cast<size_t>(d[p + 3]) << 8) | d[p + 4]) + 1;
      } else {
        return m;
      }
    }
    p += (4 - (p - data) % 4) % 4;
    at = p + check_size;
  }
  const size_t index = at;
  size_t p = index + 1;
  uint64_t records;
  if (!read_vli(d, p, n, records)) return m;
  for (uint64_t i = 0; i < records; ++i) {
    uint64_t v;
    if (!read_vli(d, p, n, v) || !read_vli(d, p, n, v)) return m;
  }
  p += (4 - (p - index) % 4) % 4;
  if (p > n || n - p < 4 + 12) return m;
  m.crcs.push_back({p, index, p - index});
  m.crcs.push_back({p + 4, p + 8, 6});
  m.start_bytes.erase(
      std::remove_if(m.start_bytes.begin(), m.start_bytes.end(), [n](size_t at) { return at >= n; }),
      m.start_bytes.end());
  m.complete = true;
  return m;
}

// ------------------------------------------------------------ comparison

void decode_and_compare(const Bytes& input) {
  const Decoded boot = decode_boot(input);
  const StreamMap map = map_stream(input);
  Bytes reference;
  if (boot.accepted) {
    if (!map.complete) finding("accepted a stream whose layout cannot be followed");
    Bytes zeroed = input;
    for (const size_t at : map.start_bytes) zeroed[at] = 0x00;
    const Reference ref = decode_reference(zeroed, reference);
    if (ref == Reference::over_memory_limit) return;
    if (ref != Reference::accepted) finding("accepted a stream that liblzma refuses");
    if (boot.output != reference) finding("output differs from liblzma's");
    return;
  }
  if (map.complete && map.in_subset &&
      decode_reference(input, reference) == Reference::accepted) {
    finding("refused a stream of its subset that liblzma accepts");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input(data, data + size);
  decode_and_compare(input);
  const StreamMap map = map_stream(input);
  if (map.crcs.empty()) return 0;
  Bytes fixed = input;
  for (const StreamMap::Crc& c : map.crcs) {
    put_le32(fixed.data() + c.field, lzma_crc32(fixed.data() + c.from, c.size, 0));
  }
  if (fixed != input) decode_and_compare(fixed);
  return 0;
}
