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

TEST(XzRoundTrip, DecodesLiblzmaStreamsExactly) {
  for (const StreamCase& c : roundtrip_cases()) expect_case(c);
}

TEST(XzRoundTrip, TrailingBytesAreNotRead) {
  for (const StreamCase& c : trailing_cases()) expect_case(c);
}

TEST(XzRoundTrip, OutputRoomMustHoldTheWholeResult) {
  for (const StreamCase& c : room_cases()) expect_case(c);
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
