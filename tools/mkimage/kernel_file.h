// Reading the kernel that kovra-mkimage packs: an ARM ELF executable (its
// loadable segments, laid out by physical address, form the payload) or a raw
// binary. Host code.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace kovra::mkimage {

struct KernelPayload {
  std::vector<uint8_t> bytes;   // what the boot program decompresses
  uint32_t unpacked_bss_size;   // memory the kernel needs beyond the bytes
};

// Either the payload or a message saying why the input cannot be one.
struct KernelResult {
  bool ok;
  KernelPayload payload;
  std::string error;
};

[[nodiscard]] bool is_elf(const std::vector<uint8_t>& file);

// The loadable segments of a 32-bit little-endian ARM ELF executable (or
// position-independent executable): the bytes from the lowest segment start
// to the highest end of file data (gaps zero), and the memory beyond that up
// to the highest end of memory. Segments whose memory overlaps are refused,
// and so is a kernel whose bytes and BSS together pass 32 bits. A span above
// allocation_limit is refused before anything is allocated.
[[nodiscard]] KernelResult payload_from_elf(const std::vector<uint8_t>& file,
                                            uint64_t allocation_limit = UINT32_MAX);

// A raw binary taken as it is, with the given BSS size; refused when the two
// together pass 32 bits.
[[nodiscard]] KernelResult payload_from_raw(std::vector<uint8_t> file, uint32_t bss_size);

}  // namespace kovra::mkimage
