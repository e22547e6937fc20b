// Streams made by liblzma (and the xz command) with the settings the decoder
// accepts, decoded and compared byte for byte with the input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "harness.h"

namespace kovra::xz_test {
namespace {

struct RoundTripCase {
  const char* name;
  Bytes (*make)();
  EncodeOptions options;
};

Bytes text_64k() { return text_like(64 * 1024, 1); }
Bytes text_300k() { return text_like(300 * 1024, 2); }
Bytes text_5m() { return text_like(5 * 1024 * 1024 + 123, 3); }
Bytes arm_200k() { return arm_code_like(200 * 1024, 4); }
Bytes arm_odd() { return arm_code_like(100 * 1024 + 3, 5); }
Bytes random_200k() { return random_bytes(200 * 1024, 6); }
Bytes mixed() {
  Bytes b = text_like(100 * 1024, 7);
  const Bytes r = random_bytes(150 * 1024, 8);
  b.insert(b.end(), r.begin(), r.end());
  const Bytes t = text_like(80 * 1024, 9);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}
Bytes repeats_6k() { return repeats_beyond(256 * 1024, 6000); }
Bytes empty() { return {}; }
Bytes one_byte() { return {0x42}; }
Bytes zeros_3m() { return Bytes(3 * 1024 * 1024, 0); }

EncodeOptions opts(uint32_t preset) {
  EncodeOptions o;
  o.preset = preset;
  return o;
}

std::vector<RoundTripCase> cases() {
  std::vector<RoundTripCase> c;
  for (uint32_t p = 0; p <= 9; ++p) c.push_back({"preset", text_300k, opts(p)});
  EncodeOptions o = opts(9);
  o.extreme = true;
  c.push_back({"9e", text_300k, o});
  o = opts(6);
  o.crc32 = false;
  c.push_back({"check none", text_64k, o});
  c.push_back({"check none, several blocks", text_300k, [] {
                 EncodeOptions e = opts(3);
                 e.crc32 = false;
                 e.block_size = 70000;
                 return e;
               }()});
  o = opts(6);
  o.lc = 4;
  o.lp = 0;
  c.push_back({"lc 4", text_300k, o});
  o = opts(6);
  o.lc = 0;
  o.lp = 4;
  c.push_back({"lp 4 lc 0", arm_200k, o});
  o = opts(6);
  o.pb = 0;
  c.push_back({"pb 0", text_300k, o});
  o = opts(6);
  o.pb = 4;
  c.push_back({"pb 4", arm_200k, o});
  o = opts(6);
  o.lc = 0;
  o.lp = 0;
  o.pb = 0;
  c.push_back({"lc lp pb 0", text_64k, o});
  o = opts(6);
  o.dict_size = 4096;
  c.push_back({"dict 4 KiB, repeats at 6000", repeats_6k, o});
  c.push_back({"dict 4 KiB, text", text_300k, o});
  c.push_back({"incompressible (stored chunks)", random_200k, opts(6)});
  c.push_back({"mixed stored and compressed", mixed, opts(6)});
  c.push_back({"over 2 MiB, several chunks", text_5m, opts(1)});
  c.push_back({"long zero runs", zeros_3m, opts(6)});
  c.push_back({"empty input", empty, opts(6)});
  c.push_back({"one byte", one_byte, opts(6)});
  o = opts(6);
  o.arm_filter = true;
  c.push_back({"arm filter", arm_200k, o});
  c.push_back({"arm filter, length 3 mod 4", arm_odd, o});
  // Blocks whose lengths are 1, 2 and 3 mod 4: the filter restarts at each
  // block and leaves each block's tail alone.
  for (uint32_t bs : {40001u, 40002u, 40003u, 65536u}) {
    o = opts(6);
    o.arm_filter = true;
    o.block_size = bs;
    c.push_back({"arm filter, sizes in headers, several blocks", arm_odd, o});
  }
  o = opts(6);
  o.block_size = 100000;
  c.push_back({"sizes in headers, several blocks", text_300k, o});
  return c;
}

TEST(XzRoundTrip, DecodesLiblzmaStreamsExactly) {
  for (const auto& c : cases()) {
    const Bytes plain = c.make();
    SCOPED_TRACE(::testing::Message()
                 << c.name << " preset " << c.options.preset << " size " << plain.size()
                 << " block " << c.options.block_size);
    const Bytes xz = encode(plain, c.options);
    const UnpackResult r = unpack_exact(xz, plain);
    ASSERT_EQ(r.result, 0) << (r.messages.empty() ? "" : r.messages[0]);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(r.written, plain.size());
    EXPECT_TRUE(r.output == plain);
  }
}

TEST(XzRoundTrip, TrailingBytesAreNotRead) {
  const Bytes plain = text_like(10000, 11);
  Bytes xz = encode(plain, opts(6));
  for (const Bytes& tail : {Bytes{0x10, 0x27, 0x00, 0x00}, xz, Bytes(100, 0xff)}) {
    Bytes input = xz;
    input.insert(input.end(), tail.begin(), tail.end());
    const UnpackResult r = unpack_exact(input, plain);
    ASSERT_EQ(r.result, 0);
    EXPECT_TRUE(r.output == plain);
  }
}

TEST(XzRoundTrip, OutputRoomMustHoldTheWholeResult) {
  const Bytes compressible = text_like(100000, 12);
  const Bytes incompressible = random_bytes(100000, 13);  // stored chunks
  for (const Bytes* source_ptr : {&compressible, &incompressible}) {
    const Bytes& source = *source_ptr;
    const Bytes xz = encode(source, opts(6));
    SCOPED_TRACE(source_ptr == &incompressible ? "stored" : "compressed");
    struct {
      int32_t delta;
      int32_t result;
    } const rows[] = {{-1, -1}, {0, 0}, {1, 0}, {-50000, -1}, {static_cast<int32_t>(-source.size()), -1}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.delta);
      const uint32_t room = static_cast<uint32_t>(static_cast<int64_t>(source.size()) + row.delta);
      const UnpackResult r = unpack(xz, room);
      EXPECT_EQ(r.result, row.result);
      if (row.result == 0) {
        EXPECT_TRUE(r.messages.empty());
        EXPECT_EQ(r.written, source.size());
        EXPECT_TRUE(std::equal(source.begin(), source.end(), r.output.begin()));
      } else {
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0], msg_corrupt);
        EXPECT_LE(r.written, room);
      }
    }
  }
}

// The shipped form, made by the xz command and checked against xz -d.
TEST(XzRoundTrip, XzCommandPayloadSettings) {
  const Bytes plain = arm_code_like(3 * 1024 * 1024 + 2, 14);
  char dir[] = "/tmp/kovra-xz-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string in = std::string(dir) + "/payload";
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
  }
  const std::string cmd = "xz --format=xz --check=crc32 --arm --lzma2=preset=9e,dict=32MiB -k -f " +
                          in + " && xz -d -c " + in + ".xz > " + in + ".ref";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto slurp = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  };
  const Bytes xz = slurp(in + ".xz");
  const Bytes ref = slurp(in + ".ref");
  std::system(("rm -rf " + std::string(dir)).c_str());
  ASSERT_TRUE(ref == plain);
  const UnpackResult r = unpack_exact(xz, ref);
  ASSERT_EQ(r.result, 0) << (r.messages.empty() ? "" : r.messages[0]);
  EXPECT_TRUE(r.output == ref);
}

}  // namespace
}  // namespace kovra::xz_test
