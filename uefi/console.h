// Console output and levelled messages of the UEFI stub, through ConOut of
// the system table in firmware_system_table. Nothing here allocates, so a
// failed pool allocation can still be reported.
// Runs in the firmware's mode with its MMU and caches, on the firmware's
// stack, before the exit from boot services.
#pragma once

#include <stdint.h>

#include "efi.h"

// A stored message may open with 0x01 and a level character; the text after
// the prefix then begins with the level's word ("ERROR: ", "WARNING: ",
// nothing, "DEBUG: "). Written as string pieces so they join literals:
//   print_message(MSG_ERROR "ERROR: Failed to parse options\n");
#define MSG_ERROR "\001" "3"
#define MSG_WARNING "\001" "4"
#define MSG_INFO "\001" "6"
#define MSG_DEBUG "\001" "7"
// No level: printed always, without "EFI stub: " and without the prefix.
#define MSG_PLAIN "\001" "c"

#pragma GCC visibility push(hidden)

// Prints a stored message whose level is below log_threshold, preceded by
// "EFI stub: " when it has a level; texts without a level print always.
// Returns 0 when dropped, the formatted length (prefix words not counted)
// when printed whole, -1 when longer than 255 bytes and cut.
int32_t print_message(const char* format, ...);

// Writes NUL-terminated UTF-8 as UTF-16 in chunks of at most 127 units,
// each line feed as carriage return + line feed; malformed bytes show as
// their Latin-1 units. An empty text makes no firmware call.
void console_write_utf8(const char* text);

// One OutputString call on ConOut; returns its status.
EFI_STATUS console_write_utf16(const CHAR16* text);

#pragma GCC visibility pop
