// Kernel command line and the stub's boot options: the UTF-16 load options of
// the loaded image become an 8-bit UTF-8 line of at most 1023 bytes in pool
// memory, and the words that concern the stub set the option globals below.
// Runs in the firmware's mode with its MMU and caches, on the firmware's
// stack, before the exit from boot services. The globals are initialised
// data reached PC-relatively.
#pragma once

#include <stdint.h>

#include "efi.h"

#pragma GCC visibility push(hidden)

// Message threshold: a levelled message prints when its level is below it.
inline constexpr int32_t log_threshold_default = 7;
inline constexpr int32_t log_threshold_quiet = 4;
inline constexpr int32_t log_threshold_debug = 10;
extern int32_t log_threshold;

extern uint8_t opt_nokaslr;                // 1 from the start; steers nothing
extern uint8_t opt_noinitrd;               // no initial RAM disk is loaded
extern uint8_t opt_novamap;                // runtime services stay identity-mapped
extern uint8_t opt_disable_early_pci_dma;  // quiesce PCI bus masters before the exit
extern uint8_t opt_nochunk;                // accepted, steers nothing
extern uint8_t opt_efi_clear_flag;         // always 0, steers nothing

// Class bits of each Latin-1 code in char_class_table.
inline constexpr uint8_t char_class_upper = 0x01;
inline constexpr uint8_t char_class_lower = 0x02;
inline constexpr uint8_t char_class_digit = 0x04;
inline constexpr uint8_t char_class_control = 0x08;
inline constexpr uint8_t char_class_punct = 0x10;
inline constexpr uint8_t char_class_space = 0x20;  // a blank
inline constexpr uint8_t char_class_hex_letter = 0x40;
inline constexpr uint8_t char_class_hard_space = 0x80;
extern const uint8_t char_class_table[256];

// Longest command line kept, in bytes, NUL not counted.
inline constexpr uint32_t command_line_max = 1023;

// Converts the load options into a command line in EfiLoaderData pool memory
// and stores its size (length + 1). NULL when the allocation fails (the size
// is then left as it was). An over-long line is cut at a blank outside double
// quotes and reported at error level.
char* build_command_line(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size);

// Reads the options of line (NULL: none) from a private pool copy into the
// globals. Fails only when that copy cannot be allocated, with the pool's
// status and no option applied.
[[nodiscard]] EFI_STATUS apply_boot_options(const char* line);

// Splits the word at cursor (not a blank) in place into a name and a value
// (NULL when it has no '='), removing the quotes that enclose the word or the
// value. Returns the start of the next word or the terminating NUL.
char* take_next_parameter(char* cursor, char** name, char** value);

// 1 when word equals one whole item of the comma-separated list, else 0.
[[nodiscard]] int32_t option_list_has(const char* list, const char* word);

// First character of text that is not a blank (the NUL at the latest).
[[nodiscard]] const char* skip_whitespace(const char* text);
[[nodiscard]] inline char* skip_whitespace(char* text) {
  return const_cast<char*>(skip_whitespace(static_cast<const char*>(text)));
}

// Unsigned number in base (0: "0x" + hex digit → 16, leading '0' → 8, else
// 10); wraps in 64 bits, reads no blank and no sign. When end is not NULL it
// receives the first character not read.
[[nodiscard]] uint64_t parse_unsigned(const char* text, const char** end, uint32_t base);

// parse_unsigned after an optional '-' that negates it; the low 32 bits.
[[nodiscard]] int32_t parse_signed(const char* text, const char** end, uint32_t base);

// opt_efi_clear_flag with its low bit inverted. Nothing calls it.
[[nodiscard]] uint8_t query_opt_efi_clear_flag();

// What parse_list_item found after a number, or none when it read no digit.
enum class ListItem : uint8_t {
  none = 0,   // end of text, or no digit
  last = 1,   // a number that ends the list
  more = 2,   // a number and a ',' (stepped over)
  range = 3,  // a number and a '-' (the cursor stays on it)
};

// Reads one optionally negated number (base 0) at *cursor, moves the cursor
// past it and stores its low 32 bits through value when not NULL.
[[nodiscard]] ListItem parse_list_item(const char** cursor, int32_t* value);

// Reads a list such as "1,3-6,-2": element 0 receives the number of values
// (saturated at INT32_MAX), elements 1 to size - 1 the values as far as they
// reach; a range lo-hi stands for lo .. hi. size 0 bounds nothing but stores
// every value in element 0. Returns the position after the last item read.
const char* parse_number_list(const char* text, uint32_t size, int32_t* array);

// A number (base 0) times 2^10, 2^20, 2^30, 2^40, 2^50 or 2^60 for a
// following K, M, G, T, P or E in either case, which is consumed.
[[nodiscard]] uint64_t parse_size_suffix(const char* text, const char** end);

#pragma GCC visibility pop
