// CRC32 of the .xz format (ISO 3309 / ITU-T V.42, reflected polynomial
// 0xEDB88320), table-driven over a 1 KiB table that is built in the BSS at
// each decoder call. Runs after the address-table fix-up, on the boot stack.
//
// A byte-at-a-time CRC is bound by the latency of its one dependency chain
// (load, xor, shift per byte). Long inputs are therefore cut into four lanes
// whose chains run side by side over the same table, and the lanes' CRCs are
// joined afterwards by multiplying with x^(8 * lane length) modulo the
// polynomial; the result is the same CRC as the plain byte loop.
#include "kovra/address_table.h"
#include "xz/xz_decoder.h"

namespace kovra::xz {

namespace {

constexpr uint32_t crc32_polynomial = 0xedb88320;
// Below this the joins cost more than the lanes save.
constexpr uint32_t lane_threshold = 1024;
constexpr uint32_t lanes = 4;

// Product of a and b modulo the polynomial, both in the reflected bit order
// (bit 31 is the coefficient of x^0).
constexpr uint32_t multiply_mod_p(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b >> 1) ^ ((0u - (b & 1)) & crc32_polynomial);
  }
  return product;
}

// x^(2^k) modulo the polynomial, for k = 0 .. 31 (the powers repeat with a
// period that divides 2^32 - 1, far beyond any 32-bit length).
struct PowerTable {
  uint32_t x_pow_2k[32];
};

constexpr PowerTable make_power_table() {
  PowerTable t{};
  uint32_t p = 1u << 30;  // x^1
  for (uint32_t k = 0; k < 32; ++k) {
    t.x_pow_2k[k] = p;
    p = multiply_mod_p(p, p);
  }
  return t;
}

constexpr PowerTable power_table = make_power_table();

// crc (a raw register value) advanced over `bytes` zero bytes.
uint32_t shift_over_zeros(uint32_t crc, uint32_t bytes) {
  // x^(8 * bytes) = product of x^(2^k) over the set bits of 8 * bytes.
  uint32_t k = 3;
  for (uint32_t n = bytes; n != 0; n >>= 1, ++k) {
    if ((n & 1) != 0) crc = multiply_mod_p(power_table.x_pow_2k[k & 31], crc);
  }
  return crc;
}

uint32_t* crc32_table_words() {
  return &address_of<uint32_t>(AddressSlot::crc32_table);
}

}  // namespace

void build_crc32_table() {
  uint32_t* table = crc32_table_words();
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (uint32_t bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((0u - (r & 1)) & crc32_polynomial);
    table[i] = r;
  }
}

uint32_t crc32_update(const uint8_t* data, uint32_t length, uint32_t crc) {
  const uint32_t* table = crc32_table_words();
  uint32_t c = ~crc;
  if (length >= lane_threshold) {
    const uint32_t lane = length / lanes;  // a shift: lanes is a power of two
    const uint8_t* p0 = data;
    const uint8_t* p1 = data + lane;
    const uint8_t* p2 = data + 2 * lane;
    const uint8_t* p3 = data + 3 * lane;
    uint32_t c1 = 0, c2 = 0, c3 = 0;
    for (uint32_t i = 0; i < lane; ++i) {
      c = table[(c ^ p0[i]) & 0xff] ^ (c >> 8);
      c1 = table[(c1 ^ p1[i]) & 0xff] ^ (c1 >> 8);
      c2 = table[(c2 ^ p2[i]) & 0xff] ^ (c2 >> 8);
      c3 = table[(c3 ^ p3[i]) & 0xff] ^ (c3 >> 8);
    }
    // Each later lane started from a zero register; linearity joins them.
    c = shift_over_zeros(c, lane) ^ c1;
    c = shift_over_zeros(c, lane) ^ c2;
    c = shift_over_zeros(c, lane) ^ c3;
    data += lanes * lane;
    length -= lanes * lane;
  }
  for (uint32_t i = 0; i < length; ++i) c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

}  // namespace kovra::xz
