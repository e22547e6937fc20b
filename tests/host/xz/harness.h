// Drives xz_unpack on the host the way the decompression driver does: a
// 64 KiB heap whose bounds sit in the statics, a fresh cursor and count, and
// a callback that records each message. Host only.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "stream_table.h"
#include "xz_streams.h"

namespace kovra::xz_test {

struct UnpackResult {
  int32_t result = 0;
  uint32_t written = 0;
  std::vector<std::string> messages;
  Bytes output;  // the whole output room as left by the decoder
};

// Heap bounds the next unpack() uses; reset to a fresh 64 KiB heap by
// use_default_heap().
void use_default_heap();
void use_heap(uintptr_t start, uintptr_t end);

// Stores the chosen heap bounds and a fresh cursor and count in the statics,
// as the driver leaves them before it calls the decoder.
void prepare_heap();

UnpackResult unpack(const Bytes& input, uint32_t room, uint8_t fill = 0xa5);
// Room exactly the size the reference decoder produces.
UnpackResult unpack_exact(const Bytes& input, const Bytes& expected);

// Decodes one case of the stream table with a fresh default heap and checks
// its result, its one message or none, the bytes written and the heap left
// empty.
void expect_case(const StreamCase& c);

inline const char* const msg_corrupt = "XZ-compressed data is corrupt";
inline const char* const msg_not_xz = "Input is not in the XZ format (wrong magic bytes)";
inline const char* const msg_unsupported =
    "Input was encoded with settings that are not supported by this XZ decoder";
inline const char* const msg_no_memory = "XZ decompressor ran out of memory";

}  // namespace kovra::xz_test
