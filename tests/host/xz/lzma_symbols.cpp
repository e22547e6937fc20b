// See lzma_symbols.h. The probability layout and state rules are those of
// LZMA as carried in .xz; only the encoder's side is written here. Host only.
#include "lzma_symbols.h"

#include "xz/xz_decoder.h"

namespace kovra::xz_test {

namespace pl = xz::probs_layout;

// Encodes chosen LZMA symbols with a range coder and keeps the model a decoder would have at the
// same point. literal(), match(), short_rep() and rep() code their decisions through bit(),
// tree(), reverse_tree() and direct(), then append the resulting bytes to plain_, which supplies
// the position and the literal context for the next symbol. Probabilities start at 1024 of 2048,
// an even chance. finish() flushes the coder, so symbols belong before it; chunk() calls it and
// puts an LZMA2 header in front.
SymbolEncoder::SymbolEncoder(uint32_t lc, uint32_t lp, uint32_t pb)
    : lc_(lc), lp_(lp), pb_(pb), probs_(pl::total, 1024) {}

// Moves the top byte of low_ out, but holds it back while a later carry could still change it.
// cache_size_ counts the cached byte plus the 0xff bytes behind it. With 0x12 cached and one 0xff
// waiting, a carry writes 13 00; without a carry the same bytes go out as 12 ff.
void SymbolEncoder::shift_low() {
  if (static_cast<uint32_t>(low_) < 0xff000000u || (low_ >> 32) != 0) {
    const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
    uint8_t temp = cache_;
    do {
      out_.push_back(static_cast<uint8_t>(temp + carry));
      temp = 0xff;
    } while (--cache_size_ != 0);
    cache_ = static_cast<uint8_t>(low_ >> 24);
  }
  ++cache_size_;
  low_ = (low_ & 0x00ffffff) << 8;
}

// p is the chance of a 0 bit in 2048ths and moves by 1/32 of the remaining way: from 1024 a 0
// gives 1056 and a 1 gives 992. It can reach neither 0 nor 2048, so both halves of the range stay
// non-empty.
void SymbolEncoder::bit(uint16_t& p, uint32_t b) {
  const uint32_t bound = (range_ >> 11) * p;
  if (b == 0) {
    range_ = bound;
    p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
  } else {
    low_ += bound;
    range_ -= bound;
    p = static_cast<uint16_t>(p - (p >> 5));
  }
  while (range_ < (1u << 24)) {
    range_ <<= 8;
    shift_low();
  }
}

// Codes bits at even odds, highest first, without touching the model.
void SymbolEncoder::direct(uint32_t value, uint32_t count) {
  while (count-- > 0) {
    range_ >>= 1;
    if ((value >> count) & 1) low_ += range_;
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }
}

// m is the path so far with a leading 1, so it names a tree node. Value 5 in 3 bits uses t[1],
// t[3] and t[6]; t[0] stays unused.
void SymbolEncoder::tree(uint16_t* t, uint32_t bits, uint32_t value) {
  uint32_t m = 1;
  while (bits-- > 0) {
    const uint32_t b = (value >> bits) & 1;
    bit(t[m], b);
    m = (m << 1) | b;
  }
}

void SymbolEncoder::reverse_tree(uint16_t* t, uint32_t bits, uint32_t value) {
  uint32_t m = 1;
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t b = (value >> i) & 1;
    bit(t[m], b);
    m = (m << 1) | b;
  }
}

// Needs 2 to 273. Lengths 2 to 9 and 10 to 17 use a tree chosen by pos_state, and 18 to 273 share
// one 8-bit tree. Length 17 is coded as 7 in the middle tree.
void SymbolEncoder::length(uint32_t coder, uint32_t len, uint32_t pos_state) {
  uint16_t* c = probs_.data() + coder;
  len -= 2;
  if (len < 8) {
    bit(c[pl::len_choice], 0);
    tree(c + pl::len_low + pos_state * 8, 3, len);
  } else if (len < 16) {
    bit(c[pl::len_choice], 1);
    bit(c[pl::len_choice2], 0);
    tree(c + pl::len_mid + pos_state * 8, 3, len - 8);
  } else {
    bit(c[pl::len_choice], 1);
    bit(c[pl::len_choice2], 1);
    tree(c + pl::len_high, 8, len - 16);
  }
}

void SymbolEncoder::copy(uint32_t distance, uint32_t len) {
  // A distance reaching before the first byte has no true bytes. Zeros stand
  // in for them, so that the chunk claims the length that a decoder missing
  // the fault would write; the decoder must stop there instead.
  if (distance >= plain_.size()) {
    plain_.insert(plain_.end(), len, 0);
    return;
  }
  // Copies byte by byte because source and target may overlap: distance 0 repeats the last byte
  // len times.
  for (uint32_t i = 0; i < len; ++i) plain_.push_back(plain_[plain_.size() - distance - 1]);
}

void SymbolEncoder::literal(uint8_t byte) {
  const uint32_t pos = static_cast<uint32_t>(plain_.size());
  const uint32_t pos_state = pos & ((1u << pb_) - 1);
  bit(probs_[pl::is_match + state_ * 16 + pos_state], 0);
  const uint32_t prev = pos > 0 ? plain_.back() : 0;
  uint16_t* lit = probs_.data() + pl::literal +
                  0x300 * ((prev >> (8 - lc_)) + ((pos & ((1u << lp_) - 1)) << lc_));
  if (state_ < 7) {
    tree(lit, 8, byte);
  } else {
    // States from 7 up mean that the last symbol was a match or repeat. The byte at the latest
    // distance then serves as context.
    uint32_t match_byte = plain_[pos - reps_[0] - 1];
    uint32_t offset = 0x100, symbol = 1;
    for (int i = 7; i >= 0; --i) {
      match_byte <<= 1;
      const uint32_t match_bit = match_byte & offset;
      const uint32_t b = (byte >> i) & 1;
      bit(lit[offset + match_bit + symbol], b);
      symbol = (symbol << 1) | b;
      // offset stays 0x100 while the coded bits agree with the match byte. At the first difference
      // it becomes 0, and the rest uses the plain tree.
      offset &= b ? match_bit : ~match_bit;
    }
  }
  plain_.push_back(byte);
  state_ = state_ < 4 ? 0 : (state_ < 10 ? state_ - 3 : state_ - 6);
}

void SymbolEncoder::match(uint32_t distance, uint32_t len) {
  const uint32_t pos_state = static_cast<uint32_t>(plain_.size()) & ((1u << pb_) - 1);
  bit(probs_[pl::is_match + state_ * 16 + pos_state], 1);
  bit(probs_[pl::is_rep + state_], 0);
  // The two flags above are coded under the old state, so it may change only now.
  state_ = state_ < 7 ? 7 : 10;
  reps_[3] = reps_[2];
  reps_[2] = reps_[1];
  reps_[1] = reps_[0];
  reps_[0] = distance;
  length(pl::match_len_coder, len, pos_state);
  // The distance tree depends on the length: 2, 3 and 4 have their own, and 5 and more share the
  // last.
  const uint32_t len_class = (len < 5 ? len : 5) - 2;
  uint32_t slot;
  if (distance < 4) {
    slot = distance;
  } else {
    const uint32_t top = 31 - static_cast<uint32_t>(__builtin_clz(distance));
    // The slot holds the top bit's place and the bit below it. Distance 300 gives slot 16, base
    // 256 and rest 44: 2 goes out in 3 direct bits, 12 through the align tree.
    slot = 2 * top + ((distance >> (top - 1)) & 1);
  }
  tree(probs_.data() + pl::distance_slot + len_class * 64, 6, slot);
  if (slot >= 4) {
    const uint32_t footer = (slot >> 1) - 1;
    const uint32_t base = (2 | (slot & 1)) << footer;
    const uint32_t reduced = distance - base;
    if (slot < 14) {
      reverse_tree(probs_.data() + pl::distance_tree + base - slot - 1, footer, reduced);
    } else {
      direct(reduced >> 4, footer - 4);
      reverse_tree(probs_.data() + pl::distance_align, 4, reduced & 15);
    }
  }
  copy(distance, len);
}

void SymbolEncoder::short_rep() {
  const uint32_t pos_state = static_cast<uint32_t>(plain_.size()) & ((1u << pb_) - 1);
  bit(probs_[pl::is_match + state_ * 16 + pos_state], 1);
  bit(probs_[pl::is_rep + state_], 1);
  bit(probs_[pl::is_rep_g0 + state_], 0);
  bit(probs_[pl::is_rep0_long + state_ * 16 + pos_state], 0);
  state_ = state_ < 7 ? 9 : 11;
  copy(reps_[0], 1);
}

void SymbolEncoder::rep(uint32_t index, uint32_t len) {
  const uint32_t pos_state = static_cast<uint32_t>(plain_.size()) & ((1u << pb_) - 1);
  bit(probs_[pl::is_match + state_ * 16 + pos_state], 1);
  bit(probs_[pl::is_rep + state_], 1);
  if (index == 0) {
    bit(probs_[pl::is_rep_g0 + state_], 0);
    bit(probs_[pl::is_rep0_long + state_ * 16 + pos_state], 1);
  } else {
    bit(probs_[pl::is_rep_g0 + state_], 1);
    if (index == 1) {
      bit(probs_[pl::is_rep_g1 + state_], 0);
    } else {
      bit(probs_[pl::is_rep_g1 + state_], 1);
      bit(probs_[pl::is_rep_g2 + state_], index == 3 ? 1 : 0);
    }
    const uint32_t d = reps_[index];
    // Moves the chosen distance to the front: index 2 turns A, B, C, D into C, A, B, D.
    for (uint32_t i = index; i > 0; --i) reps_[i] = reps_[i - 1];
    reps_[0] = d;
  }
  state_ = state_ < 7 ? 8 : 11;
  length(pl::rep_len_coder, len, pos_state);
  copy(reps_[0], len);
}

Bytes SymbolEncoder::finish() {
  if (!finished_) {
    // Five shifts push the cached byte and the four bytes of low_ out; finished_ keeps a second
    // call from adding more.
    for (int i = 0; i < 5; ++i) shift_low();
    finished_ = true;
  }
  return out_;
}

Bytes SymbolEncoder::chunk(uint32_t unpacked) {
  const Bytes data = finish();
  // Sizes are stored less one, so a claim of 8 becomes e0 00 07. The unpacked size has 21 bits and
  // the packed size 16, which limits the data to 65536 bytes.
  const uint32_t u = (unpacked != 0 ? unpacked : static_cast<uint32_t>(plain_.size())) - 1;
  const uint32_t p = static_cast<uint32_t>(data.size()) - 1;
  Bytes c = {static_cast<uint8_t>(0xe0 | (u >> 16)), static_cast<uint8_t>(u >> 8),
             static_cast<uint8_t>(u), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p),
             properties()};
  for (const uint8_t b : data) c.push_back(b);
  return c;
}

}  // namespace kovra::xz_test
