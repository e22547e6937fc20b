// A bounded pre-check for device trees from outside (boot loader, firmware,
// files): runs in any mode, no statics, before or after the address-table
// fix-up. libfdt steps over a property by the length the property claims, so a
// length that leads back to the property itself (0xfffffff4 does) makes every
// later libfdt walk revisit it forever. One pass over the structure's tags,
// each required to move strictly forward, proves that every walk libfdt makes
// from the root ends. The pass itself ends because offsets only grow and
// libfdt refuses any tag past the tree's size.
#pragma once

#include <stdint.h>

extern "C" uint32_t fdt_next_tag(const void* fdt, int offset, int* nextoffset);

namespace kovra {

inline constexpr uint32_t fdt_end_tag = 0x9;  // FDT_END, devicetree spec 5.4.1

[[nodiscard]] inline bool fdt_tags_move_forward(const void* tree) {
  int offset = 0;
  for (;;) {
    int next = 0;
    if (fdt_next_tag(tree, offset, &next) == fdt_end_tag) {
      return true;  // the end tag, or libfdt's own refusal to read further
    }
    if (next <= offset) {
      return false;
    }
    offset = next;
  }
}

}  // namespace kovra
