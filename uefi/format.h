// Bounded formatter of the UEFI stub: printf-like conversions into a caller's
// buffer of fixed size, never past it, always reporting the length the whole
// output would have had. UTF-16 strings and characters ('l' with s and c) are
// written as UTF-8 without ever storing part of a character, and 64-bit
// decimals are produced without dividing 64-bit values.
// Runs in the firmware's mode with its MMU and caches, on the firmware's
// stack, before the exit from boot services; no allocation, no statics.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#pragma GCC visibility push(hidden)

// Formats into buffer[0, size). Returns the full output length; when size is
// not 0 the buffer holds a NUL-terminated prefix of that output. A conversion
// character it does not know ends the output there. 'l' is a 32-bit long;
// %ls and %lc take UTF-16 units (CHAR16).
uint32_t vformat_into(char* buffer, uint32_t size, const char* format, va_list arguments);
uint32_t format_into(char* buffer, uint32_t size, const char* format, ...);

// Width or precision at *cursor: a run of decimal digits (advanced over), '*'
// (advanced over; the next int argument), else 0 with the cursor left alone.
int32_t read_format_number(const char** cursor, va_list* arguments);

// Writes the four decimal digits of value % 10000 into end[-4, 0) and returns
// value / 10000.
uint32_t split_ten_thousands(char* end, uint32_t value);

// Writes value (below 10000) as exactly four decimal digits into end[-4, 0).
void emit_four_digits(char* end, uint32_t value);

#pragma GCC visibility pop
