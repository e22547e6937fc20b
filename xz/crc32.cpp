// CRC32 of the .xz format (ISO 3309 / ITU-T V.42, reflected polynomial
// 0xEDB88320), table-driven over a 1 KiB table that is built in the BSS at
// each decoder call. Runs after the address-table fix-up, on the boot stack.
#include "kovra/address_table.h"
#include "xz/xz_decoder.h"

namespace kovra::xz {

namespace {

constexpr uint32_t crc32_polynomial = 0xedb88320;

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
  for (uint32_t i = 0; i < length; ++i) c = table[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

}  // namespace kovra::xz
