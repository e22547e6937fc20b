// Host stand-ins for the image's BSS statics and its address table, so that
// the driver and the decoder run unchanged in host tests and tools. The image
// defines the same statics in boot/bss.S, in the layout's order.
#include <stdint.h>

#include "kovra/address_table.h"

extern "C" {
uintptr_t heap_end;
uintptr_t heap_start;
uintptr_t unpack_output_base;
uint32_t boot_machine_id;
uint32_t crc32_table[256];
uint32_t heap_live_count;
uintptr_t heap_cursor;

// Slots 0, 2 and 6 (payload bounds, error callback) are set by whoever drives
// unpack_kernel on the host; the decoder itself never reads them.
uintptr_t global_address_table[10] = {
    0,
    reinterpret_cast<uintptr_t>(&heap_cursor),
    0,
    reinterpret_cast<uintptr_t>(&heap_live_count),
    reinterpret_cast<uintptr_t>(&crc32_table),
    reinterpret_cast<uintptr_t>(&heap_end),
    0,
    reinterpret_cast<uintptr_t>(&unpack_output_base),
    reinterpret_cast<uintptr_t>(&boot_machine_id),
    reinterpret_cast<uintptr_t>(&heap_start),
};
}
