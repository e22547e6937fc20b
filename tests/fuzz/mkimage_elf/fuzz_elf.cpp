// Fuzz target: kovra-mkimage's ELF reader over arbitrary bytes. Inputs whose
// loadable span exceeds 16 MiB are still parsed up to the allocation, which
// is skipped, so that the fuzzer explores headers rather than memory.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "kernel_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  if (!kovra::mkimage::is_elf(file)) return 0;
  const kovra::mkimage::KernelResult result = kovra::mkimage::payload_from_elf(file, 16u << 20);
  if (!result.ok) return 0;
  if (result.payload.bytes.empty()) __builtin_trap();  // an empty payload is an error
  // The kernel is entered in a 32-bit address space: bytes and BSS together
  // must fit in 32 bits.
  if (result.payload.bytes.size() + uint64_t{result.payload.unpacked_bss_size} > UINT32_MAX) __builtin_trap();
  return 0;
}
