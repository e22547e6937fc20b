// Conversion between the stub's 32-bit addresses and pointers, beside the
// shared byte-order helpers.
// State: used by the UEFI stub in the firmware's mode, MMU and caches as the
// firmware left them, on the firmware's stack; no statics.
#pragma once

#include <stdint.h>

#include "kovra/byte_order.h"

namespace kovra {

// The stub keeps addresses as 32-bit values: the firmware hands it memory
// below 4 GiB (on the host the fake firmware's arena lies there too).
inline uint32_t address_of_pointer(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}
inline uint8_t* pointer_at(uint32_t address) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

}  // namespace kovra
