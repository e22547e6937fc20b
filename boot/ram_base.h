// RAM-base check helpers beside choose_ram_base (declared in kovra/handoff.h).
// Same state as choose_ram_base: SVC, before the address-table fix-up, no statics.
#pragma once

#include <stdint.h>

extern "C" {
// The root node's big-endian cell count `name`; 1 when the tree has no root,
// no such property or one shorter than a cell.
[[nodiscard]] uint32_t read_root_cell_count(const void* tree, const char* name);
}
