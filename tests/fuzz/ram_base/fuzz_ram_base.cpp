// Fuzz target of choose_ram_base: any tree a boot loader could pass. The
// input is the tree; up to four bytes after its header's totalsize give the
// guessed base. The tree is handed over in a heap buffer exactly totalsize
// long (the extent a boot loader's tree claims), so a read past it trips ASan.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "kovra/handoff.h"
#include "kovra/layout.h"

namespace {
constexpr size_t header_bytes = 40;  // devicetree spec 5.2, version 17 header

uint32_t load_be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < header_bytes) {
    return 0;
  }
  const uint32_t total = load_be32(data + 4);
  if (total < header_bytes || total > size) {
    return 0;
  }
  uint32_t guess = 0x40000000;
  for (size_t i = total; i < size && i < total + 4; ++i) {
    guess = (guess << 8) | data[i];
  }
  const std::vector<uint8_t> tree(data, data + total);
  const uint32_t base = choose_ram_base(guess, tree.data());
  if (base != guess && base % KOVRA_KERNEL_ALIGN != 0) {
    __builtin_trap();
  }
  return 0;
}
