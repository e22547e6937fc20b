// Seams of the decompression driver and the fatal reporter. In the image the
// character step comes from the console object kovra-mkimage links (nothing,
// or semihosting) and the final halt is an endless loop; host tests supply
// both to watch what the driver says and where it stops.
// After the address-table fix-up, on the boot_stack.
#pragma once

#include <stdint.h>

extern "C" {
// Receives each byte of every decompressor message, in order.
void debug_console_put(uint8_t byte);

// Writes a NUL-terminated text through debug_console_put.
void debug_console_write(const char* text);

// Stops the processor for good (image: a branch to itself).
[[noreturn]] void processor_halt();

[[noreturn]] void report_divide_by_zero();
[[noreturn]] void report_buffer_overflow(const char* routine);
[[noreturn]] void report_stack_corruption();

// The decoder's verdict on a payload that cannot match its size word; also
// reached PC-relatively by placement_check, before the address-table fix-up.
extern const char corrupt_payload_message[];
}
