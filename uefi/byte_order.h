// Explicit little- and big-endian loads and stores at any alignment, and the
// conversion between the stub's 32-bit addresses and pointers.
// State: used by the UEFI stub in the firmware's mode, MMU and caches as the
// firmware left them, on the firmware's stack; no statics.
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

// The stub keeps addresses as 32-bit values: the firmware hands it memory
// below 4 GiB (on the host the fake firmware's arena lies there too).
inline uint32_t address_of_pointer(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}
inline uint8_t* pointer_at(uint32_t address) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

}  // namespace kovra
