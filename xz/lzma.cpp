// LZMA symbol decoding inside one LZMA2 chunk: the range decoder, literals,
// matches and repeated matches, lengths and distances, and the copy of
// matches within the window (the output area itself). This is where the boot
// spends its time, so the run keeps every hot value in a local and only
// writes the record back when it stops. Runs after the address-table fix-up,
// on the boot stack; no statics.
#include "xz/xz_decoder.h"

namespace kovra::xz {

namespace {

namespace pl = probs_layout;

constexpr uint32_t prob_bits = 11;
constexpr uint32_t prob_one = 1u << prob_bits;
constexpr uint32_t prob_init = prob_one / 2;
// Lowest probability the update can reach: below 32, p >> 5 is 0.
constexpr uint32_t prob_floor = 31;
constexpr uint32_t adapt_shift = 5;
constexpr uint32_t range_top = 1u << 24;
constexpr uint32_t literal_states = 7;
constexpr uint32_t match_len_min = 2;
constexpr uint32_t end_slot_index = 14;  // first slot with direct bits
constexpr uint32_t align_bits = 4;

#define KOVRA_HOT inline __attribute__((always_inline))
#define KOVRA_HOT_LAMBDA __attribute__((always_inline))

// The range decoder's working copy. Readable input behind `at` is
// guaranteed by the caller's headroom, so no byte read is bounds-tested here.
struct RangeDecoder {
  uint32_t range;
  uint32_t code;
  const uint8_t* input;
  uint32_t at;  // index of the next byte; an index keeps ARM at one add per read

  KOVRA_HOT void normalise() {
    if (range < range_top) {
      range <<= 8;
      code = (code << 8) | input[at];
      ++at;
    }
  }

  // A decision whose outcome steers control flow.
  KOVRA_HOT bool bit(uint16_t* p) {
    normalise();
    const uint32_t prob = *p;
    const uint32_t bound = (range >> prob_bits) * prob;
    uint32_t updated;
    bool one;
    if (code < bound) {
      range = bound;
      updated = prob + ((prob_one - prob) >> adapt_shift);
      one = false;
    } else {
      range -= bound;
      code -= bound;
      updated = prob - (prob >> adapt_shift);
      one = true;
    }
    *p = static_cast<uint16_t>(updated);
    return one;
  }

  // A decision that only feeds a value (tree bits): computed with masks
  // instead of a data-dependent branch, since these outcomes are close to
  // random. The update moves prob toward 2048 for a 0 and toward 31 for a 1;
  // with the arithmetic shift, (31 - prob) >> 5 is exactly -(prob >> 5).
  KOVRA_HOT uint32_t bit_value(uint16_t* p) {
#if defined(__arm__)
    // ARM predicates both outcomes without a branch by itself; the masks
    // would only cost it instructions.
    return bit(p) ? 1u : 0u;
#else
    normalise();
    const uint32_t prob = *p;
    const uint32_t bound = (range >> prob_bits) * prob;
    const uint32_t one = static_cast<uint32_t>(code >= bound);
    const uint32_t mask = 0u - one;
    range = (bound & ~mask) | ((range - bound) & mask);
    code -= bound & mask;
    const int32_t target = static_cast<int32_t>(prob_one - (mask & (prob_one - prob_floor)));
    *p = static_cast<uint16_t>(static_cast<int32_t>(prob) +
                               ((target - static_cast<int32_t>(prob)) >> adapt_shift));
    return one;
#endif
  }

  KOVRA_HOT uint32_t tree(uint16_t* t, uint32_t bits) {
    uint32_t m = 1;
    for (uint32_t i = 0; i < bits; ++i) m = (m << 1) | bit_value(t + m);
    return m - (1u << bits);
  }

  KOVRA_HOT uint32_t reverse_tree(uint16_t* t, uint32_t bits, uint32_t value) {
    uint32_t m = 1;
    for (uint32_t i = 0; i < bits; ++i) {
      const uint32_t b = bit_value(t + m);
      m = (m << 1) | b;
      value += b << i;
    }
    return value;
  }

  KOVRA_HOT uint32_t direct(uint32_t count, uint32_t value) {
    for (uint32_t i = 0; i < count; ++i) {
      normalise();
      range >>= 1;
      code -= range;
      const uint32_t zero_mask = 0u - (code >> 31);
      code += range & zero_mask;
      value = (value << 1) + (zero_mask + 1);
    }
    return value;
  }
};

// Length of a match or repeated match: 2-9, 10-17 or 18-273.
KOVRA_HOT uint32_t decode_length(RangeDecoder& rc, uint16_t* coder, uint32_t pos_state) {
  if (!rc.bit(coder + pl::len_choice)) {
    return match_len_min + rc.tree(coder + pl::len_low + pos_state * 8, 3);
  }
  if (!rc.bit(coder + pl::len_choice2)) {
    return match_len_min + 8 + rc.tree(coder + pl::len_mid + pos_state * 8, 3);
  }
  return match_len_min + 16 + rc.tree(coder + pl::len_high, 8);
}

template <typename Word>
KOVRA_HOT void copy_word(uint8_t* dst, const uint8_t* src) {
  Word w;
  __builtin_memcpy(&w, src, sizeof w);
  __builtin_memcpy(dst, &w, sizeof w);
}

// Copies `count` bytes from distance + 1 behind dst. Sources at least eight
// bytes back are copied eight bytes at a time where the processor allows
// unaligned words; shorter distances repeat a pattern byte by byte.
KOVRA_HOT void copy_match(uint8_t* dst, uint32_t distance, uint32_t count) {
  const uint8_t* src = dst - distance - 1;
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
    defined(__ARM_FEATURE_UNALIGNED)
  if (distance >= 7) {
    // Every word read here lies wholly before the word written, and the
    // last word is placed to end exactly at the match's end (rewriting some
    // bytes with the values they already hold), so nothing is written past
    // count.
    if (count >= 8) {
      const uint32_t last = count - 8;
      for (uint32_t i = 0; i < last; i += 8) copy_word<uint64_t>(dst + i, src + i);
      copy_word<uint64_t>(dst + last, src + last);
      return;
    }
    if (count >= 4) {
      copy_word<uint32_t>(dst, src);
      copy_word<uint32_t>(dst + count - 4, src + count - 4);
      return;
    }
  }
#endif
  while (count > 0) {
    *dst++ = *src++;
    --count;
  }
}

// The eight bits of a literal, symbol growing from 1 to 0x100-0x1ff. ARM
// saves a test and branch per bit when they are unrolled; on out-of-order
// hosts the unrolled body measured slower than the loop.
template <typename Step>
KOVRA_HOT void literal_bits(uint32_t& symbol, Step step) {
#if defined(__arm__)
  (void)symbol;  // the count alone ends the unrolled form
#pragma GCC unroll 8
  for (uint32_t i = 0; i < 8; ++i) step();
#else
  do {
    step();
  } while (symbol < 0x100);
#endif
}

KOVRA_HOT uint32_t state_after_literal(uint32_t state) {
  return state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
}

}  // namespace

void reset_lzma_state(Lzma2State& s) {
  s.state = 0;
  s.rep0 = s.rep1 = s.rep2 = s.rep3 = 0;
  for (uint32_t i = 0; i < pl::total; ++i) s.probs[i] = prob_init;
  s.range = 0xffffffff;
  s.code = 0;
  s.start_bytes_left = 5;
}

bool decode_lzma_run(Lzma2State& s) {
  RangeDecoder rc{s.range, s.code, s.run_input, s.run_pos};
  const uint32_t run_limit = s.run_limit;
  uint8_t* const window = s.window;
  uint32_t pos = s.window_pos;
  const uint32_t limit = s.window_limit;
  const uint32_t window_size = s.window_size;
  uint32_t state = s.state;
  uint32_t rep0 = s.rep0, rep1 = s.rep1, rep2 = s.rep2, rep3 = s.rep3;
  uint32_t pending = s.pending_len;
  const uint32_t lc = s.lc;
  const uint32_t lp_mask = s.lp_mask;
  const uint32_t pb_mask = s.pb_mask;
  uint16_t* const probs = s.probs;
  bool ok = true;

  while (pos < limit && rc.at <= run_limit) {
    const uint32_t pos_state = pos & pb_mask;
    if (!rc.bit(probs + pl::is_match + state * pl::pos_states_max + pos_state)) {
      // Literal; the byte before the window counts as 0.
      const uint32_t prev = pos > 0 ? window[pos - 1] : 0;
      uint16_t* lit = probs + pl::literal +
                      pl::literal_table_size * ((prev >> (8 - lc)) + ((pos & lp_mask) << lc));
      uint32_t symbol = 1;
      if (state < literal_states) {
        literal_bits(symbol, [&]() KOVRA_HOT_LAMBDA {
          symbol = (symbol << 1) | rc.bit_value(lit + symbol);
        });
      } else {
        uint32_t match_byte = static_cast<uint32_t>(window[pos - rep0 - 1]) << 1;
        uint32_t offset = 0x100;
        literal_bits(symbol, [&]() KOVRA_HOT_LAMBDA {
          const uint32_t match_bit = match_byte & offset;
          match_byte <<= 1;
          const uint32_t b = rc.bit_value(lit + offset + match_bit + symbol);
          symbol = (symbol << 1) | b;
          offset &= ~(match_bit ^ (0u - b));
        });
      }
      window[pos++] = static_cast<uint8_t>(symbol);
      state = state_after_literal(state);
      continue;
    }

    if (!rc.bit(probs + pl::is_rep + state)) {
      // Match with a new distance.
      state = state < literal_states ? 7 : 10;
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      pending = decode_length(rc, probs + pl::match_len_coder, pos_state);
      const uint32_t len_class = (pending < 5 ? pending : 5) - match_len_min;
      const uint32_t slot = rc.tree(probs + pl::distance_slot + len_class * 64, 6);
      if (slot < 4) {
        rep0 = slot;
      } else {
        const uint32_t n = (slot >> 1) - 1;
        const uint32_t base = (2 + (slot & 1)) << n;
        if (slot < end_slot_index) {
          rep0 = rc.reverse_tree(probs + pl::distance_tree + base - slot - 1, n, base);
        } else {
          rep0 = rc.direct(n - align_bits, 2 + (slot & 1)) << align_bits;
          rep0 = rc.reverse_tree(probs + pl::distance_align, align_bits, rep0);
        }
      }
    } else if (!rc.bit(probs + pl::is_rep_g0 + state)) {
      if (!rc.bit(probs + pl::is_rep0_long + state * pl::pos_states_max + pos_state)) {
        state = state < literal_states ? 9 : 11;
        pending = 1;
      } else {
        state = state < literal_states ? 8 : 11;
        pending = decode_length(rc, probs + pl::rep_len_coder, pos_state);
      }
    } else {
      uint32_t d;
      if (!rc.bit(probs + pl::is_rep_g1 + state)) {
        d = rep1;
      } else {
        if (!rc.bit(probs + pl::is_rep_g2 + state)) {
          d = rep2;
        } else {
          d = rep3;
          rep3 = rep2;
        }
        rep2 = rep1;
      }
      rep1 = rep0;
      rep0 = d;
      state = state < literal_states ? 8 : 11;
      pending = decode_length(rc, probs + pl::rep_len_coder, pos_state);
    }

    // The distance must reach neither before the last dictionary reset nor
    // beyond the declared dictionary; this also rejects the end marker.
    if (rep0 >= pos || rep0 >= window_size) {
      ok = false;
      break;
    }
    const uint32_t room = limit - pos;
    const uint32_t count = pending < room ? pending : room;
    copy_match(window + pos, rep0, count);
    pos += count;
    pending -= count;
  }
  if (ok) rc.normalise();

  s.range = rc.range;
  s.code = rc.code;
  s.run_pos = rc.at;
  s.window_pos = pos;
  if (s.window_filled < pos) s.window_filled = pos;
  s.state = state;
  s.rep0 = rep0;
  s.rep1 = rep1;
  s.rep2 = rep2;
  s.rep3 = rep3;
  s.pending_len = pending;
  return ok;
}

}  // namespace kovra::xz
