// The kovra-xz command: output file, room, exit status and message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "xz_streams.h"

namespace kovra::xz_test {
namespace {

// A path that can't be opened gives an empty result rather than an error, so a missing file and an
// empty one look the same to the caller.
Bytes slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void spill(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(KovraXzTool, ExitStatusOutputAndMessage) {
  char dir[] = "/tmp/kovra-xz-tool-XXXXXX";
  // mkdtemp fills in the X's in place, so dir has to be a writable array and may be copied into d
  // only after this call.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  const Bytes plain = text_like(70000, 31);
  spill(d + "/good.xz", encode(plain, EncodeOptions{}));
  spill(d + "/junk", random_bytes(100, 32));
  const std::string tool = KOVRA_XZ_TOOL;
  // The rows run in order and share one directory. Only the first names an output file there,
  // which is compared after the loop.
  struct Row {
    std::string args;
    int status;
    const char* message;  // first line of standard error, or nullptr for none
  } const rows[] = {
      {d + "/good.xz " + d + "/out", 0, nullptr},
      {d + "/good.xz", 0, nullptr},
      {"--room 70000 " + d + "/good.xz", 0, nullptr},
      {"--room 69999 " + d + "/good.xz", 1, "XZ-compressed data is corrupt"},
      {d + "/junk", 1, "Input is not in the XZ format (wrong magic bytes)"},
      {d + "/missing", 2, nullptr},
      {"", 2, nullptr},
      {"--room", 2, nullptr},
      {"--room -5 " + d + "/good.xz", 2, nullptr},
      {"--room 5x " + d + "/good.xz", 2, nullptr},
      {d + "/good.xz a b", 2, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    // Drops the last row's messages, so they can't be taken for this row's if the shell never
    // creates a new file.
    std::remove((d + "/err").c_str());
    // std::system returns a wait status, not the exit code, hence the two macros below. Only
    // standard error is captured.
    const int raw = std::system((tool + " " + r.args + " 2>" + d + "/err").c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), r.status);
    const Bytes err = slurp(d + "/err");
    // The whole captured text must equal the message plus a newline. A null message demands
    // silence only with status 0; with another status some text must appear, whatever its wording.
    if (r.message != nullptr) {
      EXPECT_EQ(std::string(err.begin(), err.end()), std::string(r.message) + "\n");
    } else if (r.status == 0) {
      EXPECT_TRUE(err.empty());
    } else {
      EXPECT_FALSE(err.empty());
    }
  }
  EXPECT_TRUE(slurp(d + "/out") == plain);
  std::system(("rm -rf " + d).c_str());
}

}  // namespace
}  // namespace kovra::xz_test
