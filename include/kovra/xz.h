// Entry of the XZ decoder, called once per road by the decompression driver.
// Runs after the address-table fix-up, on the boot stack, caches on where possible.
#pragma once

#include <stdint.h>

extern "C" {

// Receives one of the decoder's five messages; in the image it never returns.
using XzErrorCallback = void (*)(const char* message);

// Decodes the single .xz stream at [input, input + input_size) into output,
// never writing at or past output + output_room. Returns 0 on success and -1
// after calling error_callback once with the failure's message. When written
// is not null it receives the number of bytes produced (also on failure).
[[nodiscard]] int32_t xz_unpack(const uint8_t* input, uint32_t input_size, uint8_t* output,
                                uint32_t output_room, XzErrorCallback error_callback,
                                uint32_t* written);

}
