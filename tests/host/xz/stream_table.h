// The decoder's stream table: valid and damaged .xz streams, each with the
// output room it is decoded into and the one result it must give. The host
// tests run every case against the host build of the decoder; the ARM run
// (arm/) gets the same cases in a file and runs them against the image's
// build. Host only.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "xz_streams.h"

namespace kovra::xz_test {

struct StreamCase {
  std::string name;
  Bytes input;
  uint32_t room;        // output room given to xz_unpack
  const char* message;  // the one message expected, or nullptr for success
  Bytes plain;          // on success: exactly the bytes written
};

// Hand-made streams, one fault (or one accepted corner) each.
std::vector<StreamCase> damage_cases();
// Chunks written symbol by symbol with the test encoder.
std::vector<StreamCase> symbol_cases();
// Streams made by liblzma with every setting the decoder accepts.
std::vector<StreamCase> roundtrip_cases();
// Every proper prefix of a real stream, and the whole.
std::vector<StreamCase> truncation_cases();
// A stream followed by bytes that must not be read.
std::vector<StreamCase> trailing_cases();
// Output rooms around the exact size, for compressed and stored data.
std::vector<StreamCase> room_cases();
// All of the above, in this order.
std::vector<StreamCase> stream_table();

// A valid stream with one stored block of 11 bytes and a CRC32 check.
Bytes small_valid_stream();

}  // namespace kovra::xz_test
