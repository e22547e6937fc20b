// The case file: the decoder's stream table as kovra-xz-cases writes it for
// the ARM run. Every number is a 32-bit little-endian word and nothing is
// aligned, so the inputs land at any alignment, as the payload may:
//   magic (8 bytes), number of cases, then for each case:
//   name size, name; message size, message (size 0: success expected);
//   input size, input; output room; plain size; CRC32 of the plain bytes;
//   and the magic once more, which shows that the whole file was loaded.
// Freestanding: read by the ARM runner, written on the host.
#pragma once

#include <stdint.h>

namespace kovra::xz_arm {

inline constexpr uint8_t case_file_magic[8] = {'K', 'X', 'Z', 'C', 'A', 'S', 'E', 'S'};

}  // namespace kovra::xz_arm
