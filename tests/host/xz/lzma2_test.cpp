// The LZMA2 layer on its own: input that stops anywhere (inside a chunk
// header, among the start bytes, within the last 21 bytes of a chunk's data)
// returns status_more with at most 20 bytes staged, and the same state then
// finishes the data exactly once the rest of the input is there. Real .xz
// streams always have more than 21 bytes behind their last chunk, so this is
// where the staged and tail paths are seen to decode, not only to stop.
#include <gtest/gtest.h>
#include <lzma.h>

#include <memory>

#include "xz/xz_decoder.h"
#include "xz_streams.h"

namespace kovra::xz_test {
namespace {

Bytes raw_lzma2(const Bytes& plain) {
  lzma_options_lzma lz;
  lzma_lzma_preset(&lz, 6);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
  Bytes out(plain.size() + plain.size() / 2 + 1024);
  size_t pos = 0;
  if (lzma_raw_buffer_encode(filters, nullptr, plain.data(), plain.size(), out.data(), &pos,
                             out.size()) != LZMA_OK) {
    ADD_FAILURE() << "raw encoder failed";
  }
  out.resize(pos);
  return out;
}

struct Lzma2Case {
  Bytes plain;
  Bytes data;
};

std::vector<Lzma2Case> lzma2_cases() {
  std::vector<Lzma2Case> cases;
  // Compressed chunks only.
  Bytes plain = text_like(2500, 41);
  const Bytes noise = random_bytes(700, 42);
  plain.insert(plain.end(), noise.begin(), noise.end());
  const Bytes more = text_like(1500, 43);
  plain.insert(plain.end(), more.begin(), more.end());
  cases.push_back({plain, raw_lzma2(plain)});
  // A stored chunk, then compressed ones after a second dictionary reset.
  Bytes data = stored_lzma2(noise);
  data.pop_back();
  const Bytes packed = raw_lzma2(more);
  data.insert(data.end(), packed.begin(), packed.end());
  Bytes both = noise;
  both.insert(both.end(), more.begin(), more.end());
  cases.push_back({both, data});
  return cases;
}

TEST(Lzma2Layer, StopsAnywhereAndResumes) {
  for (const Lzma2Case& c : lzma2_cases()) {
    const Bytes& plain = c.plain;
    const Bytes& data = c.data;
    ASSERT_EQ(data.back(), 0x00);
    xz::build_crc32_table();
    for (uint32_t cut = 0; cut <= data.size(); ++cut) {
      SCOPED_TRACE(cut);
      auto s = std::make_unique<xz::Lzma2State>();
      ASSERT_EQ(xz::reset_lzma2(*s, 20), xz::XzStatus::status_done);
      Bytes out(plain.size() + 16, 0x5a);
      xz::XzIoRecord io{data.data(), 0, cut, out.data(), 0, static_cast<uint32_t>(plain.size())};
      const xz::XzStatus first = xz::decode_lzma2(*s, io);
      if (cut == data.size()) {
        EXPECT_EQ(first, xz::XzStatus::status_done);
      } else {
        ASSERT_EQ(first, xz::XzStatus::status_more);
        EXPECT_LE(s->staged_count, 20u);
        EXPECT_EQ(io.input_position, cut) << "all input is taken in or staged";
        io.input_size = static_cast<uint32_t>(data.size());
        ASSERT_EQ(xz::decode_lzma2(*s, io), xz::XzStatus::status_done);
      }
      EXPECT_EQ(io.input_position, data.size());
      EXPECT_EQ(io.output_position, plain.size());
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
      EXPECT_EQ(out[plain.size()], 0x5a);
    }
  }
}

}  // namespace
}  // namespace kovra::xz_test
