// Test streams for the XZ decoder (see xz_streams.h). Host only.
#include "xz_streams.h"

#include <lzma.h>

#include <cstdio>
#include <stdexcept>

namespace kovra::xz_test {

namespace {

// Small deterministic generator (xorshift32) so streams are reproducible.
struct Rng {
  // Must not start at zero: the shifts and xors would then give zero forever. The constants added
  // to the seeds below keep seed 0 clear of that.
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

}  // namespace

// Each draw picks one of three sources by its low bits: about 1 in 16 copies earlier output, 1 in
// 32 adds a raw byte, and the rest append a word chosen by bits 8 to 11. Up to 64 bytes, the copy
// draws give words instead. Every inner loop also checks size, so the result is cut to exactly
// that length.
Bytes text_like(uint32_t size, uint32_t seed) {
  static const char* const words[] = {"the ", "kernel ", "boot ", "image ", "decoder ", "xz ",
                                      "stream ", "block ", "chunk ", "match ", "literal ",
                                      "range ", "\n", "0x1000 ", "arm ", "cache "};
  Rng r{seed * 2654435761u + 1};
  Bytes b;
  b.reserve(size);
  while (b.size() < size) {
    const uint32_t v = r.next();
    if ((v & 15) == 0 && b.size() > 64) {
      // A repeat from somewhere earlier, near or far.
      const uint32_t dist = 1 + (r.next() % (b.size() < 70000 ? b.size() : 70000));
      const uint32_t len = 3 + (r.next() % 40);
      // The source index is taken from the growing size, so the distance stays fixed and a copy
      // may overlap itself: with dist 1 the last byte is repeated len times.
      for (uint32_t i = 0; i < len && b.size() < size; ++i) b.push_back(b[b.size() - dist]);
    } else if ((v & 31) == 1) {
      b.push_back(static_cast<uint8_t>(r.next()));
    } else {
      for (const char* w = words[(v >> 8) & 15]; *w != 0 && b.size() < size; ++w) b.push_back(*w);
    }
  }
  return b;
}

Bytes random_bytes(uint32_t size, uint32_t seed) {
  Rng r{seed * 2246822519u + 7};
  Bytes b(size);
  for (auto& x : b) x = static_cast<uint8_t>(r.next() >> 24);
  return b;
}

Bytes arm_code_like(uint32_t size, uint32_t seed) {
  Rng r{seed * 3266489917u + 3};
  Bytes b(size);
  static const uint32_t common[] = {0xe92d4010, 0xe8bd8010, 0xe3a00000, 0xe1a0f00e,
                                    0xe5900000, 0xe2800001, 0xe3500000, 0x1afffffa};
  for (uint32_t i = 0; i + 4 <= size; i += 4) {
    const uint32_t v = r.next();
    uint32_t word;
    if ((v & 3) == 0) {
      // A BL to one of a few targets: after the encoder's conversion these
      // become repeated absolute addresses.
      const uint32_t target = (r.next() % 64) * 0x40;
      // The offset counts words from the branch address plus 8, as ARM's program counter reads
      // ahead. For i = 0x100 and target 0x40 the difference is -200, or -50 words, giving
      // 0xebffffce. Unsigned wraparound is harmless, since the mask keeps just 24 bits.
      word = 0xeb000000 | (((target - i - 8) >> 2) & 0x00ffffff);
    } else {
      word = common[(v >> 4) & 7];
    }
    for (uint32_t k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  // The last size % 4 bytes can't form a whole word, so they get the BL opcode byte, which a
  // filter working on whole words must leave unchanged.
  for (uint32_t i = size & ~3u; i < size; ++i) b[i] = 0xeb;
  return b;
}

// Byte i equals unit[i % span], and the unit is random, so long matches are found at distance span
// or its multiples. span must not be 0, and size must exceed it for anything to repeat.
Bytes repeats_beyond(uint32_t size, uint32_t span) {
  const Bytes unit = random_bytes(span, span);
  Bytes b;
  b.reserve(size);
  while (b.size() < size) b.push_back(unit[b.size() % span]);
  return b;
}

Bytes encode(const Bytes& plain, const EncodeOptions& o) {
  lzma_options_lzma lz;
  // Returns true for a preset it doesn't support. It fills the whole struct, so the overrides have
  // to come after it.
  if (lzma_lzma_preset(&lz, o.preset | (o.extreme ? LZMA_PRESET_EXTREME : 0))) {
    throw std::runtime_error("bad preset");
  }
  // Zero is a legal value for lc, lp and pb, so a negative number means "keep the preset's". For
  // dict_size it is 0 that means this.
  if (o.lc >= 0) lz.lc = static_cast<uint32_t>(o.lc);
  if (o.lp >= 0) lz.lp = static_cast<uint32_t>(o.lp);
  if (o.pb >= 0) lz.pb = static_cast<uint32_t>(o.pb);
  if (o.dict_size != 0) lz.dict_size = o.dict_size;
  // Room for the longest chain: ARM, LZMA2 and the terminator. LZMA2 must be the last real filter,
  // and lz must live until encoding ends because the chain points to it.
  lzma_filter filters[3];
  uint32_t n = 0;
  if (o.arm_filter) filters[n++] = {LZMA_FILTER_ARM, nullptr};
  filters[n++] = {LZMA_FILTER_LZMA2, &lz};
  filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
  const lzma_check check = o.crc32 ? LZMA_CHECK_CRC32 : LZMA_CHECK_NONE;
  Bytes out;
  if (o.block_size == 0) {
    out.resize(lzma_stream_buffer_bound(plain.size()));
    size_t pos = 0;
    const lzma_ret ret = lzma_stream_buffer_encode(filters, check, nullptr, plain.data(),
                                                   plain.size(), out.data(), &pos, out.size());
    if (ret != LZMA_OK) throw std::runtime_error("lzma_stream_buffer_encode failed");
    out.resize(pos);
    return out;
  }
  // The multi-threaded encoder splits into blocks and writes both sizes
  // into every Block Header.
  lzma_mt mt{};
  mt.threads = 2;
  mt.block_size = o.block_size;
  mt.filters = filters;
  mt.check = check;
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_encoder_mt(&strm, &mt) != LZMA_OK) throw std::runtime_error("mt encoder");
  // The bound is meant for one-call encoding, and splitting into blocks adds headers and index
  // records. If the room still ran out, lzma_code would stop with an error and the check below
  // would throw.
  out.resize(lzma_stream_buffer_bound(plain.size()) + 4096);
  strm.next_in = plain.data();
  strm.avail_in = plain.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  lzma_ret ret;
  do {
    // All input is already in place, so every call can ask to finish. LZMA_OK just means there is
    // more to do; success ends the loop with LZMA_STREAM_END.
    ret = lzma_code(&strm, LZMA_FINISH);
  } while (ret == LZMA_OK);
  out.resize(strm.total_out);
  // Comes before the throw so that the encoder's threads and memory are released on failure too.
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) throw std::runtime_error("mt encoder failed");
  return out;
}

// On failure liblzma leaves out_pos at 0, so out comes back empty, without partial output. in_pos
// isn't checked, so bytes after the stream don't make this return false.
bool reference_decode(const Bytes& xz, Bytes& out, uint64_t room) {
  out.assign(room, 0);
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  const lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, xz.data(), &in_pos,
                                                 xz.size(), out.data(), &out_pos, out.size());
  out.resize(out_pos);
  return ret == LZMA_OK;
}

uint32_t reference_crc32(const uint8_t* data, size_t size) { return lzma_crc32(data, size, 0); }

void put_le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes 0xac
// 0x02.
void put_multibyte(Bytes& b, uint64_t v) {
  while (v >= 0x80) {
    b.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  b.push_back(static_cast<uint8_t>(v));
}

Bytes stream_header(uint8_t flags0, uint8_t check, bool good_crc) {
  Bytes b = {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, flags0, check};
  // The CRC covers the two flag bytes and not the magic before them. Flipping one bit of it makes
  // the bad variant.
  put_le32(b, reference_crc32(b.data() + 6, 2) ^ (good_crc ? 0 : 1));
  return b;
}

Bytes block_header(const Bytes& body, bool good_crc) {
  Bytes b;
  b.push_back(0);
  b.insert(b.end(), body.begin(), body.end());
  while ((b.size() + 4) % 4 != 0) b.push_back(0);
  // The size byte was a placeholder until the padding was known, and has to be set before the CRC
  // that covers it. A 4-byte body gives 5 bytes, padded to 8, plus 4 of CRC: 12 / 4 - 1 = 2.
  b[0] = static_cast<uint8_t>((b.size() + 4) / 4 - 1);
  put_le32(b, reference_crc32(b.data(), b.size()) ^ (good_crc ? 0 : 1));
  return b;
}

Bytes index_field(const std::vector<IndexRecord>& records) {
  Bytes b = {0x00};
  put_multibyte(b, records.size());
  for (const auto& r : records) {
    put_multibyte(b, r.unpadded);
    put_multibyte(b, r.uncompressed);
  }
  while (b.size() % 4 != 0) b.push_back(0);
  // Computed after padding, because it covers the zero bytes as well as the records.
  put_le32(b, reference_crc32(b.data(), b.size()));
  return b;
}

// backward_size is the stored form, index size / 4 - 1, not a byte count. The CRC comes first in
// the footer but covers the six bytes after it, so those are built separately.
Bytes stream_footer(uint32_t backward_size, uint8_t check, bool good_crc) {
  Bytes body;
  put_le32(body, backward_size);
  body.push_back(0);
  body.push_back(check);
  Bytes b;
  put_le32(b, reference_crc32(body.data(), body.size()) ^ (good_crc ? 0 : 1));
  b.insert(b.end(), body.begin(), body.end());
  b.push_back(0x59);
  b.push_back(0x5a);
  return b;
}

Bytes hand_stream(const std::vector<HandBlock>& blocks, uint8_t check) {
  Bytes s = stream_header(0, check);
  std::vector<IndexRecord> records;
  for (const auto& blk : blocks) {
    const Bytes h = block_header(blk.header_body);
    s.insert(s.end(), h.begin(), h.end());
    s.insert(s.end(), blk.lzma2.begin(), blk.lzma2.end());
    // Counting from the LZMA2 data alone is enough, since the headers before it are already
    // multiples of 4 long.
    for (size_t i = blk.lzma2.size(); i % 4 != 0; ++i) s.push_back(0);
    // The unpadded size leaves out the padding but includes the check. With 11 stored bytes:
    // header 12, LZMA2 data 3 + 11 + 1 = 15, CRC32 4, so 31 is recorded although the block takes
    // up 32.
    uint64_t unpadded = h.size() + blk.lzma2.size();
    if (check == 1) {
      put_le32(s, reference_crc32(blk.plain.data(), blk.plain.size()));
      unpadded += 4;
    }
    records.push_back({unpadded, blk.plain.size()});
  }
  const Bytes idx = index_field(records);
  s.insert(s.end(), idx.begin(), idx.end());
  const Bytes f = stream_footer(static_cast<uint32_t>(idx.size() / 4 - 1), check);
  s.insert(s.end(), f.begin(), f.end());
  return s;
}

Bytes lzma2_only_body(uint8_t dict_byte) { return {0x00, 0x21, 0x01, dict_byte}; }

Bytes stored_lzma2(const Bytes& plain) {
  Bytes b;
  size_t at = 0;
  bool first = true;
  while (at < plain.size()) {
    // A chunk holds at most 65536 bytes because its length is stored minus one in 16 bits, high
    // byte first. 70000 bytes make chunks of 65536 (ff ff) and 4464 (11 6f). Only the first
    // chunk's control byte resets the dictionary. Empty input yields just the end marker.
    const size_t n = plain.size() - at < 65536 ? plain.size() - at : 65536;
    b.push_back(first ? 0x01 : 0x02);
    b.push_back(static_cast<uint8_t>((n - 1) >> 8));
    b.push_back(static_cast<uint8_t>(n - 1));
    b.insert(b.end(), plain.begin() + at, plain.begin() + at + n);
    at += n;
    first = false;
  }
  b.push_back(0x00);
  return b;
}

std::string hex(const Bytes& b) {
  std::string s;
  // Exactly two digits, a space and the terminating zero.
  char buf[4];
  for (size_t i = 0; i < b.size() && i < 64; ++i) {
    std::snprintf(buf, sizeof buf, "%02x ", b[i]);
    s += buf;
  }
  if (b.size() > 64) s += "...";
  return s;
}

}  // namespace kovra::xz_test
