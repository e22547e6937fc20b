// The boot heap: a 64 KiB bump area above the boot stack, bounded by heap_start
// and heap_end (stored by unpack_kernel), reached through the address table.
#pragma once

#include <stdint.h>

extern "C" {
[[nodiscard]] void* heap_alloc(uint32_t size);
void heap_release(void* block);
}
