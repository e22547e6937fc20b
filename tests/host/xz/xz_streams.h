// Test streams for the XZ decoder: payloads that look like real data, .xz
// streams made by liblzma with chosen settings, and a builder for hand-made
// (damaged) container pieces. Host only.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace kovra::xz_test {

using Bytes = std::vector<uint8_t>;

// Deterministic payloads.
Bytes text_like(uint32_t size, uint32_t seed);       // words, repeats at all distances
Bytes random_bytes(uint32_t size, uint32_t seed);    // incompressible
Bytes arm_code_like(uint32_t size, uint32_t seed);   // words with many BL (0xEB) units
Bytes repeats_beyond(uint32_t size, uint32_t span);  // a random span repeated

// Encoder settings for liblzma.
struct EncodeOptions {
  uint32_t preset = 6;
  bool extreme = false;
  bool crc32 = true;         // else check None
  bool arm_filter = false;
  int32_t lc = -1, lp = -1, pb = -1;  // -1: the preset's value
  uint32_t dict_size = 0;             // 0: the preset's value
  uint32_t block_size = 0;            // 0: one block; else multi-threaded encoder
};

Bytes encode(const Bytes& plain, const EncodeOptions& options);

// liblzma's own decoder, as the reference.
bool reference_decode(const Bytes& xz, Bytes& out, uint64_t room);

// Container pieces (CRC32 from liblzma, independent of the decoder's own).
uint32_t reference_crc32(const uint8_t* data, size_t size);
void put_le32(Bytes& b, uint32_t v);
void put_multibyte(Bytes& b, uint64_t v);
Bytes stream_header(uint8_t flags0, uint8_t check, bool good_crc = true);
// body = flags byte onward without padding; pads with zeros to a multiple of
// four and appends the CRC32 (wrong when good_crc is false).
Bytes block_header(const Bytes& body, bool good_crc = true);
struct IndexRecord {
  uint64_t unpadded;
  uint64_t uncompressed;
};
Bytes index_field(const std::vector<IndexRecord>& records);
Bytes stream_footer(uint32_t backward_size, uint8_t check, bool good_crc = true);

// A whole stream from blocks given as (header body, LZMA2 data, plain bytes).
struct HandBlock {
  Bytes header_body;
  Bytes lzma2;
  Bytes plain;
};
Bytes hand_stream(const std::vector<HandBlock>& blocks, uint8_t check);
// A one-filter block header body (no sizes) with this dictionary byte.
Bytes lzma2_only_body(uint8_t dict_byte = 0);
// A stored LZMA2 chunk with a dictionary reset, then the end byte.
Bytes stored_lzma2(const Bytes& plain);

std::string hex(const Bytes& b);

}  // namespace kovra::xz_test
