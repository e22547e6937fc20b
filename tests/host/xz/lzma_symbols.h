// A small LZMA symbol encoder for tests: writes chosen literals, matches and
// repeated matches (valid or not) as range-coded LZMA2 chunk data, so that
// the decoder's distance checks, length limits and state transitions can be
// driven symbol by symbol. Host only.
#pragma once

#include <stdint.h>

#include "xz_streams.h"

namespace kovra::xz_test {

class SymbolEncoder {
 public:
  SymbolEncoder(uint32_t lc = 3, uint32_t lp = 0, uint32_t pb = 2);

  void literal(uint8_t byte);
  // distance is the coded value (bytes back minus one), as the decoder's rep0.
  void match(uint32_t distance, uint32_t length);
  void short_rep();
  void rep(uint32_t index, uint32_t length);  // index 1..3 (0: rep0 with length)

  // The range-coded bytes, flushed; and one LZMA2 chunk (control 0xE0, new
  // properties) claiming `unpacked` bytes, or the plain size when 0.
  Bytes finish();
  Bytes chunk(uint32_t unpacked = 0);
  uint8_t properties() const { return static_cast<uint8_t>((pb_ * 5 + lp_) * 9 + lc_); }

  // The bytes the symbols stand for; a match from before the first byte
  // adds zeros of its length (see copy()).
  const Bytes& plain() const { return plain_; }

 private:
  void bit(uint16_t& p, uint32_t b);
  void direct(uint32_t value, uint32_t count);
  void tree(uint16_t* t, uint32_t bits, uint32_t value);
  void reverse_tree(uint16_t* t, uint32_t bits, uint32_t value);
  void shift_low();
  void length(uint32_t coder, uint32_t len, uint32_t pos_state);
  void copy(uint32_t distance, uint32_t len);

  uint32_t lc_, lp_, pb_;
  uint64_t low_ = 0;
  uint32_t range_ = 0xffffffff;
  uint8_t cache_ = 0;
  uint64_t cache_size_ = 1;
  Bytes out_;
  std::vector<uint16_t> probs_;
  uint32_t state_ = 0;
  uint32_t reps_[4] = {0, 0, 0, 0};
  Bytes plain_;
  bool finished_ = false;
};

}  // namespace kovra::xz_test
