// Console: UTF-8 to UTF-16 with CR LF, the chunking that never splits a
// line break or a surrogate pair, and the levelled message printer.
// Host test program (GoogleTest) against the recording ConOut of text_firmware.h.

#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console.h"
#include "text_firmware.h"

namespace {

using text_test::TextFirmware;
using text_test::Units;

// Malformed input is never dropped: a byte that starts no valid sequence becomes the unit of the
// same value, and reading goes on at the next byte. So E0 80 80 gives 00E0 0080 0080, three units
// for three bytes. The CR is added before every line feed without looking back, which is why an
// input CR LF ends up with two CRs.
TEST(ConsoleUtf8, ConvertsToUtf16) {
  struct ConvertCase {
    const char* what;
    std::string text;
    Units units;
  };
  const ConvertCase cases[] = {
      {"line feed becomes CR LF", "a\nb", {0x61, 0x0D, 0x0A, 0x62}},
      {"CR LF becomes CR CR LF", "\r\n", {0x0D, 0x0D, 0x0A}},
      {"two bytes", "\xC3\xA9", {0x00E9}},
      {"three bytes", "\xE2\x82\xAC", {0x20AC}},
      {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"highest code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"lead byte followed by ASCII", "\xC3\x41", {0x00C3, 0x0041}},
      {"overlong three-byte form", "\xE0\x80\x80", {0x00E0, 0x0080, 0x0080}},
      {"overlong two-byte form", "\xC1\xBF", {0x00C1, 0x00BF}},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF", {0x00F0, 0x008F, 0x00BF, 0x00BF}},
      {"encoded surrogate", "\xED\xA0\x80", {0x00ED, 0x00A0, 0x0080}},
      {"value 0x110000", "\xF4\x90\x80\x80", {0x00F4, 0x0090, 0x0080, 0x0080}},
      {"lone continuation byte", "a\x80z", {0x61, 0x0080, 0x7A}},
      {"bytes F8 and FF", "\xF8\xFF", {0x00F8, 0x00FF}},
      {"sequence cut by the end", "x\xE2\x82", {0x78, 0x00E2, 0x0082}},
      {"sequence cut by a line feed", "\xE2\n", {0x00E2, 0x0D, 0x0A}},
      {"largest two-byte value", "\xDF\xBF", {0x07FF}},
      {"smallest three-byte value", "\xE0\xA0\x80", {0x0800}},
      {"U+FFFF", "\xEF\xBF\xBF", {0xFFFF}},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.what);
    TextFirmware fw;
    console_write_utf8(c.text.c_str());
    EXPECT_EQ(fw.all_units(), c.units);
  }
}

TEST(ConsoleUtf8, EmptyTextMakesNoCall) {
  TextFirmware fw;
  console_write_utf8("");
  // Comparing all_units() would not be enough here, because a call with an empty string adds no
  // units either; only the call list tells the two apart.
  EXPECT_TRUE(fw.calls.empty());
}

// Chunks leave once they hold more than 125 units or the text ends.
TEST(ConsoleUtf8, ChunkSizes) {
  struct ChunkCase {
    const char* what;
    std::string text;
    std::vector<size_t> sizes;
  };
  // With 125 letters the chunk is not yet over the limit, so the next character still goes in
  // whole: CR LF or a pair makes it 127, it leaves, and "b" travels alone. 126 letters leave as
  // one chunk with no empty call after it. The "b" after the pair is a separate literal because a
  // hex escape would swallow it as another digit.
  const ChunkCase cases[] = {
      {"200 ASCII characters", std::string(200, 'a'), {126, 74}},
      {"126 ASCII characters", std::string(126, 'a'), {126}},
      {"127 ASCII characters", std::string(127, 'a'), {126, 1}},
      {"line feed at the boundary", std::string(125, 'a') + "\nb", {127, 1}},
      {"pair at the boundary", std::string(125, 'a') + "\xF0\x9F\x98\x80" + "b", {127, 1}},
      {"line feed ends the text", std::string(10, 'a') + "\n", {12}},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.what);
    TextFirmware fw;
    console_write_utf8(c.text.c_str());
    std::vector<size_t> sizes;
    for (const Units& call : fw.calls) sizes.push_back(call.size());
    EXPECT_EQ(sizes, c.sizes);
  }
}

// Over random mixed text: no chunk holds more than 127 units, none ends
// between CR and LF or inside a surrogate pair, and nothing is lost.
TEST(ConsoleUtf8, ChunksNeverSplitACharacter) {
  // The two arrays run in parallel: the same index gives the UTF-8 bytes and the units they must
  // produce, and the modulus 7 below is their length. Expected units can simply be joined because
  // no neighbouring pieces form a new valid sequence; E0 80 followed by 80, for instance, is still
  // overlong and stays three single units.
  const std::string pieces[] = {"a", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xE0\x80"};
  const Units piece_units[] = {{0x61}, {0x0D, 0x0A}, {0xE9}, {0x20AC}, {0xD83D, 0xDE00}, {0x80}, {0xE0, 0x80}};
  // The fixed seed yields the same texts on each run, so the round number in a failure is enough
  // to reproduce it.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    Units expected;
    const int count = static_cast<int>(random() % 400);
    for (int i = 0; i < count; ++i) {
      const size_t which = random() % 7;
      text += pieces[which];
      expected.insert(expected.end(), piece_units[which].begin(), piece_units[which].end());
    }
    TextFirmware fw;
    console_write_utf8(text.c_str());
    ASSERT_EQ(fw.all_units(), expected) << "round " << round;
    for (const Units& call : fw.calls) {
      ASSERT_FALSE(call.empty());
      ASSERT_LE(call.size(), 127u);
      // No piece holds a bare CR, so a chunk ending in 0D could only have been cut before its line
      // feed. The masks do the same for pairs: D83D & FC00 is D800, a high half, and DE00 & FC00
      // is DC00, a low half.
      ASSERT_NE(call.back(), 0x0D);
      ASSERT_NE(call.back() & 0xFC00, 0xD800);
      ASSERT_NE(call.front(), 0x0A);
      ASSERT_NE(call.front() & 0xFC00, 0xDC00);
    }
  }
}

TEST(PrintMessage, LevelsAgainstThreshold) {
  struct LevelCase {
    const char* what;
    int32_t threshold;
    const char* format;
    std::string output;  // ASCII, CR dropped
    int32_t result;
  };
  // A level prints only when it is below the threshold: level 0 prints at 1 and is dropped at 0.
  // The 'c' form has no level and no "EFI stub: " in front, and prints at any threshold from 0 up.
  // The result counts the formatted bytes without that added text and with the line feed as one,
  // so "ERROR: x\n" gives 9.
  const LevelCase cases[] = {
      {"error at 7", 7, MSG_ERROR "ERROR: x\n", "EFI stub: ERROR: x\n", 9},
      {"warning at 7", 7, MSG_WARNING "WARNING: x\n", "EFI stub: WARNING: x\n", 11},
      {"info at 7", 7, MSG_INFO "x\n", "EFI stub: x\n", 2},
      {"debug dropped at 7", 7, MSG_DEBUG "DEBUG: x\n", "", 0},
      {"warning dropped at 4", 4, MSG_WARNING "WARNING: x\n", "", 0},
      {"info dropped at 4", 4, MSG_INFO "x\n", "", 0},
      {"error at 4", 4, MSG_ERROR "ERROR: x\n", "EFI stub: ERROR: x\n", 9},
      {"debug at 10", 10, MSG_DEBUG "DEBUG: x\n", "EFI stub: DEBUG: x\n", 9},
      {"level 0 at 1", 1, "\001" "0zero", "EFI stub: zero", 4},
      {"level 0 dropped at 0", 0, "\001" "0zero", "", 0},
      {"plain 'c' at 4", 4, MSG_PLAIN "plain\n", "plain\n", 6},
      {"plain 'c' at 10", 10, MSG_PLAIN "plain", "plain", 5},
      {"plain 'c' at 0", 0, MSG_PLAIN "plain", "plain", 5},
      {"plain 'c' dropped below 0", -1, MSG_PLAIN "plain", "", 0},
      {"error dropped below 0", -1, MSG_ERROR "ERROR: x", "", 0},
      {"no prefix", 4, "bare", "bare", 4},
      {"0x01 '9' is no prefix", 4, "\001" "9x", "\001" "9x", 3},
      {"0x01 then NUL", 4, "\001", "\001", 1},
      {"0x01 'C' (upper) is no prefix", 4, "\001" "Cx", "\001" "Cx", 3},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.what);
    TextFirmware fw;
    // Set after fw is made, since the option globals go back to their defaults with each
    // TextFirmware and a reset must not undo this value.
    log_threshold = c.threshold;
    EXPECT_EQ(print_message(c.format), c.result);
    EXPECT_EQ(fw.all_ascii(), c.output);
    if (c.output.empty()) EXPECT_TRUE(fw.calls.empty());
  }
}

TEST(PrintMessage, FormatsArguments) {
  TextFirmware fw;
  EXPECT_EQ(print_message(MSG_ERROR "ERROR: %s %d %#x\n", "code", -3, 255u), 20);
  EXPECT_EQ(fw.all_ascii(), "EFI stub: ERROR: code -3 0xff\n");
}

TEST(PrintMessage, TruncatesPast255Bytes) {
  struct LengthCase {
    uint32_t length;
    int32_t result;
    bool truncated;
  };
  // The limit applies to the formatted message alone; neither the level prefix nor "EFI stub: "
  // uses any of the 255 bytes. Past it the first 255 bytes are still printed, followed by the
  // note, and the result is -1 instead of a length.
  const LengthCase cases[] = {{254, 254, false}, {255, 255, false}, {256, -1, true}, {1000, -1, true}};
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.length);
    TextFirmware fw;
    const std::string text(c.length, 'm');
    EXPECT_EQ(print_message(MSG_INFO "%s", text.c_str()), c.result);
    std::string expected = "EFI stub: " + text.substr(0, 255);
    if (c.truncated) expected += "[Message truncated]\n";
    EXPECT_EQ(fw.all_ascii(), expected);
  }
}

TEST(ConsoleUtf16, PassesTextToOutputString) {
  TextFirmware fw;
  const CHAR16 text[] = {0x48, 0x20AC, 0};
  EXPECT_EQ(console_write_utf16(text), EFI_SUCCESS);
  ASSERT_EQ(fw.calls.size(), 1u);
  EXPECT_EQ(fw.calls[0], (Units{0x48, 0x20AC}));
}

}  // namespace
