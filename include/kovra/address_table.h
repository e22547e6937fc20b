// The global address table: ten absolute addresses at the very start of the
// initialised data. The compiled decompression driver and the XZ decoder reach
// their statics only through it, so that one fix-up pass (the start code adds
// the load displacement to each word) makes them valid wherever the image runs.
// Runs after the fix-up; on the host the table is filled by the test support.
#pragma once

#include <stdint.h>

#pragma GCC visibility push(hidden)
extern "C" uintptr_t global_address_table[10];
#pragma GCC visibility pop

namespace kovra {

// Word order is fixed by the image layout; tools/ and boot/ check it too.
enum class AddressSlot : uint32_t {
  payload_end = 0,         // first byte after payload_size_word
  heap_cursor = 1,
  payload_start = 2,       // first byte of kernel_payload
  heap_live_count = 3,
  crc32_table = 4,
  heap_end = 5,
  halt_with_message = 6,
  unpack_output_base = 7,
  machine_id_copy = 8,
  heap_start = 9,
};

inline constexpr uint32_t address_table_words = 10;

// The static behind a slot, as a typed reference.
template <typename T>
inline T& address_of(AddressSlot slot) {
  return *reinterpret_cast<T*>(global_address_table[static_cast<uint32_t>(slot)]);
}

inline uintptr_t address_word(AddressSlot slot) {
  return global_address_table[static_cast<uint32_t>(slot)];
}

}  // namespace kovra
