// LZMA symbols written by the test encoder: every kind of symbol decodes to
// the encoder's plain bytes, and each bad distance or overlong match is
// corrupt. Also the run-level limits of the symbol decoder.
#include <gtest/gtest.h>

#include <memory>

#include "harness.h"
#include "lzma_symbols.h"
#include "xz/xz_decoder.h"

namespace kovra::xz_test {
namespace {

TEST(LzmaSymbols, DecodeOrFailAsWritten) {
  for (const StreamCase& c : symbol_cases()) expect_case(c);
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
