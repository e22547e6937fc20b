// Explicit little- and big-endian loads and stores at any alignment, for the
// formats every subsystem reads and writes (the size word, .xz fields, device
// tree cells, firmware records). Any mode, no statics: usable before the
// address-table fix-up.
#pragma once

#include <stdint.h>

namespace kovra {

inline uint16_t load_le16(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_le32(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_le64(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return static_cast<uint64_t>(load_le32(p)) | (static_cast<uint64_t>(load_le32(p + 4)) << 32);
}
inline void store_le16(void* at, uint32_t value) {
  auto* p = static_cast<uint8_t*>(at);
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
inline void store_le32(void* at, uint32_t value) {
  auto* p = static_cast<uint8_t*>(at);
  for (uint32_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline void store_le64(void* at, uint64_t value) {
  auto* p = static_cast<uint8_t*>(at);
  for (uint32_t i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}
inline uint32_t load_be32(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void store_be32(void* at, uint32_t value) {
  auto* p = static_cast<uint8_t*>(at);
  for (uint32_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}
inline void store_be64(void* at, uint64_t value) {
  auto* p = static_cast<uint8_t*>(at);
  for (uint32_t i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
}

}  // namespace kovra
