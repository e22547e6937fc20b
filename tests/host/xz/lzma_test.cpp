// LZMA symbols written by the test encoder: every kind of symbol decodes to
// the encoder's plain bytes, and each bad distance or overlong match is
// corrupt. Also the run-level limits of the symbol decoder.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"
#include "lzma_symbols.h"
#include "xz/xz_decoder.h"

namespace kovra::xz_test {
namespace {

Bytes with_end(const Bytes& chunk) {
  Bytes b = chunk;
  b.push_back(0x00);
  return b;
}

struct SymbolRow {
  const char* name;
  uint32_t lc, lp, pb;
  uint8_t dict_byte;
  std::function<void(SymbolEncoder&)> symbols;
  bool valid;
  uint32_t claimed = 0;  // unpacked size in the chunk header; 0: the plain size
};

void text(SymbolEncoder& e, const char* s) {
  for (; *s != 0; ++s) e.literal(static_cast<uint8_t>(*s));
}

std::vector<SymbolRow> symbol_rows() {
  std::vector<SymbolRow> rows;
  auto every_kind = [](SymbolEncoder& e) {
    text(e, "abcdefghijklmnopqrstuvwxyz0123456789");
    e.match(0, 2);            // slot 0
    e.literal('x');           // matched literal after a match (state 7 -> 4)
    e.match(3, 9);            // slot 3, low length
    e.match(4, 17);           // slot 4, mid length
    e.match(30, 273);         // longest length
    e.short_rep();            // state 9
    e.literal('y');           // matched literal after a short repeat
    e.rep(0, 5);
    e.rep(1, 3);
    e.rep(2, 4);
    e.rep(3, 2);
    e.match(200, 40);         // slot < 14 with a long reverse tree
    for (int i = 0; i < 40; ++i) e.literal(static_cast<uint8_t>(i * 37));
    e.match(300, 5);          // slot 16: direct bits and aligned bits
  };
  for (auto [lc, lp, pb] : {std::tuple{3u, 0u, 2u}, {0u, 0u, 0u}, {4u, 0u, 4u}, {0u, 4u, 0u},
                            {1u, 2u, 3u}}) {
    rows.push_back({"every kind of symbol", lc, lp, pb, 20, every_kind, true});
  }
  rows.push_back({"match as the first symbol", 3, 0, 2, 20, [](SymbolEncoder& e) { e.match(0, 2); },
                  false});
  rows.push_back({"short repeat as the first symbol", 3, 0, 2, 20,
                  [](SymbolEncoder& e) { e.short_rep(); }, false});
  rows.push_back({"distance equal to the bytes written", 3, 0, 2, 20,
                  [](SymbolEncoder& e) {
                    text(e, "abcd");
                    e.match(4, 2);
                  },
                  false});
  rows.push_back({"distance one less reaches the first byte", 3, 0, 2, 20,
                  [](SymbolEncoder& e) {
                    text(e, "abcd");
                    e.match(3, 6);
                  },
                  true});
  auto long_history = [](uint32_t distance) {
    return [distance](SymbolEncoder& e) {
      for (int i = 0; i < 5000; ++i) e.literal(static_cast<uint8_t>(i * 7 + (i >> 8)));
      e.match(distance, 3);
    };
  };
  rows.push_back({"4 KiB dictionary, distance 4096", 3, 0, 2, 0, long_history(4096), false});
  rows.push_back({"4 KiB dictionary, distance 4095", 3, 0, 2, 0, long_history(4095), true});
  rows.push_back({"8 KiB dictionary, distance 4096", 3, 0, 2, 2, long_history(4096), true});
  rows.push_back({"distance all ones (slot 63)", 3, 0, 2, 20, long_history(0xffffffff), false});
  rows.push_back({"repeats of distances still at their start value", 3, 0, 2, 20,
                  [](SymbolEncoder& e) {
                    text(e, "ab");
                    e.match(1, 2);
                    e.rep(1, 2);  // rep1 is still 0 after one match: valid
                    e.rep(2, 2);  // rep2 0: valid
                    e.match(0, 2);
                    e.literal('c');
                    e.rep(3, 2);  // rep3 0: valid
                  },
                  true});
  rows.push_back({"last match runs past the chunk", 3, 0, 2, 20,
                  [](SymbolEncoder& e) {
                    text(e, "abc");
                    e.match(2, 10);
                  },
                  false, 8});
  rows.push_back({"chunk claims more than its symbols give", 3, 0, 2, 20,
                  [](SymbolEncoder& e) { text(e, "abc"); }, false, 4});
  return rows;
}

TEST(LzmaSymbols, DecodeOrFailAsWritten) {
  for (const SymbolRow& row : symbol_rows()) {
    SCOPED_TRACE(::testing::Message() << row.name << " lc " << row.lc << " lp " << row.lp
                                      << " pb " << row.pb);
    SymbolEncoder e(row.lc, row.lp, row.pb);
    row.symbols(e);
    const Bytes lzma2 = with_end(e.chunk(row.claimed));
    const Bytes plain = e.plain();
    // A faulty chunk comes without a check field, and its Index lists the
    // bytes the chunk claims: what a decoder that let the fault through
    // would leave. So only the symbol decoder's and the chunk's own checks
    // can refuse it, not a later CRC or size mismatch.
    const Bytes left(row.claimed != 0 ? row.claimed : plain.size(), 0);
    const Bytes xz = row.valid
                         ? hand_stream({{lzma2_only_body(row.dict_byte), lzma2, plain}}, 1)
                         : hand_stream({{lzma2_only_body(row.dict_byte), lzma2, left}}, 0);
    const UnpackResult r = unpack(xz, static_cast<uint32_t>(plain.size()) + 300);
    if (row.valid) {
      ASSERT_EQ(r.result, 0) << (r.messages.empty() ? "" : r.messages[0]);
      EXPECT_EQ(r.written, plain.size());
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), r.output.begin()));
    } else {
      EXPECT_EQ(r.result, -1);
      ASSERT_EQ(r.messages.size(), 1u);
      EXPECT_EQ(r.messages[0], msg_corrupt);
    }
  }
}

// The run stops a match at window_limit and keeps the rest pending.
TEST(LzmaSymbols, RunStopsAtWindowLimit) {
  SymbolEncoder e;
  e.literal('a');
  e.match(0, 273);
  const Bytes data = e.finish();
  Bytes input = data;
  input.resize(data.size() + 64, 0);  // headroom behind the run
  auto s = std::make_unique<xz::Lzma2State>();
  ASSERT_EQ(xz::reset_lzma2(*s, 20), xz::XzStatus::status_done);
  xz::reset_lzma_state(*s);
  s->lc = 3;
  s->lp_mask = 0;
  s->pb_mask = 3;
  for (int i = 0; i < 5; ++i) s->code = (s->code << 8) | input[i];
  Bytes window(400, 0xcc);
  s->window = window.data();
  s->window_pos = s->window_filled = s->window_flushed = 0;
  s->window_end = 400;
  s->window_limit = 11;
  s->run_input = input.data();
  s->run_pos = 5;
  s->run_limit = static_cast<uint32_t>(data.size());
  ASSERT_TRUE(xz::decode_lzma_run(*s));
  EXPECT_EQ(s->window_pos, 11u);
  EXPECT_EQ(s->pending_len, 263u);
  EXPECT_EQ(std::string(window.begin(), window.begin() + 12), std::string(11, 'a') + "\xcc");
}

}  // namespace
}  // namespace kovra::xz_test
