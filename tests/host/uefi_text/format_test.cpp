// Bounded formatter: the conversions against their rules, the buffer bound,
// UTF-16 output that never stores part of a character, and the base-10000
// decimals against the host's own printf where the two agree.
// Host test program (GoogleTest); the formatter runs unchanged from the image.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format.h"

namespace {

using Runner = std::function<uint32_t(char* buffer, uint32_t size)>;

// The text is taken by the returned count and not up to the first NUL, because %c of 0 puts a NUL
// in the middle of the output that must be compared too.
struct Formatted {
  std::string stored;  // bytes up to the final NUL (may hold NUL bytes of %c)
  uint32_t count;
};

// Runs into a large buffer and returns the stored text by the returned count.
Formatted run_whole(const Runner& run) {
  // The '#' fill makes a missing terminator show: without the formatter's own NUL, buffer[count]
  // would still read '#'.
  std::vector<char> buffer(512, '#');
  const uint32_t count = run(buffer.data(), static_cast<uint32_t>(buffer.size()));
  EXPECT_LT(count, buffer.size());
  EXPECT_EQ(buffer[count], '\0');
  return {std::string(buffer.data(), count), count};
}

// Takes plain byte values, so expected UTF-8 can be followed by a letter such as 0x41 without a
// hex escape running into it.
std::string bytes(std::initializer_list<uint8_t> list) {
  return std::string(list.begin(), list.end());
}

// Each row carries its call as a closure, because the arguments differ in number and type and a
// variadic call cannot be stored as data.
struct Case {
  const char* what;
  Runner run;
  std::string expected;
};

// The lambda captures nothing, so the arguments must be constants or objects at namespace scope,
// which is why the UTF-16 samples below are declared there. Commas inside expected are fine as
// long as round brackets enclose them, as in bytes({0xE2, 0x82, 0xAC}).
#define CASE(text, expected, ...) \
  Case { text, [](char* b, uint32_t s) { return format_into(b, s, __VA_ARGS__); }, expected }

// Every sample ends in a 0 unit, which %ls needs to find the end. This one covers each UTF-8
// length once: 1, 2, 3 and 4 bytes, ten in all.
const uint16_t utf16_mixed[] = {0x0041, 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
const uint16_t utf16_lone_low[] = {0xDC00, 0};
// The unit after an unpaired high surrogate must survive: D800 becomes EF BF BD and the A is then
// read on its own.
const uint16_t utf16_lone_high_then_a[] = {0xD800, 0x0041, 0};
const uint16_t utf16_pair[] = {0xD83D, 0xDE00, 0};
const uint16_t utf16_latin[] = {0x0041, 0x00E9, 0x20AC, 0};
// For the precision rule at a high surrogate: after the A, %.4ls has 3 bytes left and stops,
// although U+FFFD would take just 3. With %.5ls there are 4 left, enough for a whole pair, so the
// surrogate is read and written as U+FFFD.
const uint16_t utf16_high_then_nul[] = {0x0041, 0xD800, 0};
const int sample_pointer_target = 0;

// Several rules here differ from a usual C library. %ld and %lu take 32-bit arguments, %p prints
// at least eight hex digits and adds 0x only with '#', and %#x of 0 keeps its 0x. "(null)" is
// printed whole or not at all, so a precision below its six bytes gives nothing. An unknown
// conversion ends the output, keeping what came before. String width and precision count bytes,
// not characters. A sign uses up a column of the width: %05d of -42 is -0042.
const Case conversion_cases[] = {
    CASE("plain text", "abc", "abc"),
    CASE("%% pair", "5%", "%d%%", 5),
    CASE("%5d negative", "  -42", "%5d", -42),
    CASE("%-5d negative", "-42  ", "%-5d", -42),
    CASE("%05d negative", "-0042", "%05d", -42),
    CASE("%+d", "+5", "%+d", 5),
    CASE("% d", " 5", "% d", 5),
    CASE("%+ d", "+5", "%+ d", 5),
    CASE("%+d zero", "+0", "%+d", 0),
    CASE("%-05d drops zero flag", "7    ", "%-05d", 7),
    CASE("%.3d", "005", "%.3d", 5),
    CASE("%.0d of 0", "", "%.0d", 0),
    CASE("%5.0d of 0", "     ", "%5.0d", 0),
    CASE("%.0hhu of 0", "", "%.0hhu", 0),
    CASE("%.0hhu of 24", "24", "%.0hhu", 24),
    CASE("%08.3d precision drops zero flag", "     042", "%08.3d", 42),
    CASE("%. d: a bare '.' is precision 0", "", "%.d", 0),
    CASE("%#o of 8", "010", "%#o", 8),
    CASE("%#o of 0", "0", "%#o", 0),
    CASE("%#.5o of 8", "00010", "%#.5o", 8),
    CASE("%#.0o of 0", "0", "%#.0o", 0),
    CASE("%#x of 255", "0xff", "%#x", 255),
    CASE("%#x of 0", "0x0", "%#x", 0),
    CASE("%#.0x of 0", "", "%#.0x", 0),
    CASE("%#06x of 255", "0x00ff", "%#06x", 255),
    CASE("%#X", "0XFF", "%#X", 255),
    CASE("%X of 2748", "ABC", "%X", 2748),
    CASE("%x lower case", "deadbeef", "%x", 0xdeadbeefu),
    CASE("%+u ignores sign flags", "5", "%+ u", 5u),
    CASE("%#u ignores '#'", "5", "%#u", 5u),
    CASE("%#d ignores '#'", "5", "%#d", 5),
    CASE("%p of 255", "000000ff", "%p", reinterpret_cast<void*>(uintptr_t{255})),
    CASE("%#p of 255", "0x000000ff", "%#p", reinterpret_cast<void*>(uintptr_t{255})),
    CASE("%-12p", "000000ff    ", "%-12p", reinterpret_cast<void*>(uintptr_t{255})),
    CASE("%+p ignores sign", "000000ff", "%+p", reinterpret_cast<void*>(uintptr_t{255})),
    CASE("%.2p precision", "ff", "%.2p", reinterpret_cast<void*>(uintptr_t{255})),
    CASE("%llu of 2^64-1", "18446744073709551615", "%llu", UINT64_MAX),
    CASE("%lld of -2^63", "-9223372036854775808", "%lld", INT64_MIN),
    CASE("%d of -2^31", "-2147483648", "%d", INT32_MIN),
    CASE("%llo of 2^64-1", "1777777777777777777777", "%llo", UINT64_MAX),
    CASE("%llx", "123456789abcdef0", "%llx", 0x123456789abcdef0ull),
    CASE("%ld is 32-bit", "-7", "%ld", int32_t{-7}),
    CASE("%lu is 32-bit", "4294967295", "%lu", uint32_t{0xffffffff}),
    CASE("%hd of 65535", "-1", "%hd", 65535),
    CASE("%hu of 65537", "1", "%hu", 65537),
    CASE("%hhu of 257", "1", "%hhu", 257),
    CASE("%hhd of 255", "-1", "%hhd", 255),
    CASE("%s", "abc", "%s", "abc"),
    CASE("%s of NULL", "(null)", "%s", static_cast<const char*>(nullptr)),
    CASE("%.3s of NULL", "", "%.3s", static_cast<const char*>(nullptr)),
    CASE("%.5s of NULL", "", "%.5s", static_cast<const char*>(nullptr)),
    CASE("%.6s of NULL", "(null)", "%.6s", static_cast<const char*>(nullptr)),
    CASE("%8s of NULL", "  (null)", "%8s", static_cast<const char*>(nullptr)),
    CASE("%5.3s of NULL pads", "     ", "%5.3s", static_cast<const char*>(nullptr)),
    CASE("%ls of NULL", "(null)", "%ls", static_cast<const uint16_t*>(nullptr)),
    CASE("%.2ls of NULL", "", "%.2ls", static_cast<const uint16_t*>(nullptr)),
    CASE("%.2s", "ab", "%.2s", "abcdef"),
    CASE("%-5s|", "ab   |", "%-5s|", "ab"),
    CASE("%5s", "   ab", "%5s", "ab"),
    CASE("%05s ignores zero", "   ab", "%05s", "ab"),
    CASE("%c", "x", "%c", 'x'),
    CASE("%3c", "  x", "%3c", 'x'),
    CASE("%-3c|", "x  |", "%-3c|", 'x'),
    CASE("%c of 0 stores a NUL", std::string("a\0b", 3), "a%cb", 0),
    CASE("%c takes the low 8 bits", "A", "%c", 0x141),
    CASE("%lc of U+20AC", bytes({0xE2, 0x82, 0xAC}), "%lc", 0x20AC),
    CASE("%lc of a lone surrogate", bytes({0xEF, 0xBF, 0xBD}), "%lc", 0xD800),
    CASE("%lc of 0 is empty", "[]", "[%lc]", 0),
    CASE("%4lc pads", bytes({' ', ' ', 0xC3, 0xA9}), "%4lc", 0xE9),
    CASE("%ls mixed", bytes({0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}), "%ls",
         utf16_mixed),
    CASE("%ls lone low", bytes({0xEF, 0xBF, 0xBD}), "%ls", utf16_lone_low),
    CASE("%ls lone high then A", bytes({0xEF, 0xBF, 0xBD, 0x41}), "%ls", utf16_lone_high_then_a),
    CASE("%.3ls stops before a character that would pass it", bytes({0x41, 0xC3, 0xA9}), "%.3ls",
         utf16_latin),
    CASE("%.4ls", bytes({0x41, 0xC3, 0xA9}), "%.4ls", utf16_latin),
    CASE("%.3ls of a pair gives nothing", "", "%.3ls", utf16_pair),
    CASE("%.4ls of a pair", bytes({0xF0, 0x9F, 0x98, 0x80}), "%.4ls", utf16_pair),
    CASE("%.4ls: 3 left ends at a high surrogate", "A", "%.4ls", utf16_high_then_nul),
    CASE("%.5ls: 4 left writes it as U+FFFD", bytes({0x41, 0xEF, 0xBF, 0xBD}), "%.5ls",
         utf16_high_then_nul),
    CASE("%7ls pads by bytes", bytes({' ', 0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}), "%7ls",
         utf16_latin),
    CASE("%*d negative width", "7   ", "%*d", -4, 7),
    CASE("%*d", "   7", "%*d", 4, 7),
    CASE("%.*d negative precision is none", "7", "%.*d", -1, 7),
    CASE("%.*d", "007", "%.*d", 3, 7),
    CASE("%*.*d", "  007", "%*.*d", 5, 3, 7),
    CASE("%-*d", "7   |", "%-*d|", 4, 7),
    CASE("unknown conversion ends the output", "1", "%d%q%d", 1, 2),
    CASE("'%', width, '%' is unknown", "a", "a%5%b"),
    CASE("'%' at the end", "ab", "ab%"),
    CASE("length modifier then NUL", "ab", "ab%ll"),
    CASE("text after conversions", "x=5, y=-3.", "x=%u, y=%d.", 5u, -3),
    CASE("wide field is never cut", "123456", "%3d", 123456),
    CASE("sign takes a width column", "   -1", "%5d", -1),
    CASE("%+5d", "   +1", "%+5d", 1),
    CASE("%-+5d", "+1   ", "%-+5d", 1),
    CASE("%+05d", "+0001", "%+05d", 1),
    CASE("% 05d", " 0001", "% 05d", 1),
};

TEST(Formatter, ConversionsFollowTheirRules) {
  for (const Case& c : conversion_cases) {
    SCOPED_TRACE(c.what);
    const Formatted out = run_whole(c.run);
    EXPECT_EQ(out.stored, c.expected);
    // The large buffer cuts nothing, so here the count must equal the stored length; the bounded
    // cases further down are where the two part.
    EXPECT_EQ(out.count, c.expected.size());
  }
}

TEST(Formatter, PointerPrintsItsFullValue) {
  const void* pointer = &sample_pointer_target;
  char expected[40];
  // The 8 is only a minimum, so on a host with 64-bit pointers all significant digits appear, and
  // a %p that read just 32 bits would fail here.
  snprintf(expected, sizeof expected, "%08jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(pointer)));
  const Formatted out = run_whole([&](char* b, uint32_t s) { return format_into(b, s, "%p", pointer); });
  EXPECT_EQ(out.stored, expected);
}

// Stores nothing beyond size, always ends in a NUL when size > 0, and
// reports the full length.
TEST(Formatter, BufferBoundAndFullCount) {
  struct BoundCase {
    const char* what;
    uint32_t size;
    Runner run;
    std::string stored;
    uint32_t count;
  };
  // The count is the length the whole text would need without its NUL, whatever was stored:
  // "abcdef" into 4 stores three letters and a NUL but returns 6. In the %ls rows, 0041 takes one
  // byte and 20AC three, so size 5 holds both and the NUL. Size 4 has only two bytes left after
  // the A and stores nothing of the second character.
  const BoundCase cases[] = {
      {"size 0 stores nothing", 0, [](char* b, uint32_t s) { return format_into(b, s, "abcdef"); }, "", 6},
      {"six letters into 4", 4, [](char* b, uint32_t s) { return format_into(b, s, "abcdef"); }, "abc", 6},
      {"exact fit", 7, [](char* b, uint32_t s) { return format_into(b, s, "abcdef"); }, "abcdef", 6},
      {"one short", 6, [](char* b, uint32_t s) { return format_into(b, s, "abcdef"); }, "abcde", 6},
      {"size 1", 1, [](char* b, uint32_t s) { return format_into(b, s, "%d", 123); }, "", 3},
      {"padding cut", 4, [](char* b, uint32_t s) { return format_into(b, s, "%10d", 1); }, "   ", 10},
      {"number cut", 3, [](char* b, uint32_t s) { return format_into(b, s, "%llu", UINT64_MAX); }, "18", 20},
      {"%ls 0041 20AC into 4", 4,
       [](char* b, uint32_t s) {
         static const uint16_t t[] = {0x41, 0x20AC, 0};
         return format_into(b, s, "%ls", t);
       },
       "A", 4},
      {"%ls 0041 20AC into 5", 5,
       [](char* b, uint32_t s) {
         static const uint16_t t[] = {0x41, 0x20AC, 0};
         return format_into(b, s, "%ls", t);
       },
       bytes({0x41, 0xE2, 0x82, 0xAC}), 4},
      {"unknown conversion with a cut", 3, [](char* b, uint32_t s) { return format_into(b, s, "abcd%q"); }, "ab", 4},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Eight guard bytes follow the permitted size, and any store past the bound overwrites a '#'.
    // With size 0 the whole buffer is guard.
    std::vector<char> buffer(c.size + 8, '#');
    const uint32_t count = c.run(buffer.data(), c.size);
    EXPECT_EQ(count, c.count);
    for (uint32_t i = c.size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << "stored at " << i;
    // With size 0 not even a NUL is stored, so the buffer must not be read as a C string.
    if (c.size == 0) continue;
    EXPECT_EQ(std::string(buffer.data()), c.stored);
  }
}

// For every size, a UTF-16 text is stored as its longest prefix of whole
// characters that leaves room for the NUL.
TEST(Formatter, Utf16NeverStoresPartOfACharacter) {
  // Mixes all four UTF-8 lengths with an unpaired low surrogate, which counts as the three bytes
  // of U+FFFD. With the two brackets the whole output is 19 bytes.
  const uint16_t text[] = {0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0x42, 0xDC00, 0x7FF, 0x43, 0};
  const Formatted whole = run_whole([&](char* b, uint32_t s) { return format_into(b, s, "<%ls>", text); });
  // Character boundaries of the whole output.
  std::vector<uint32_t> boundaries;
  for (uint32_t i = 0; i <= whole.stored.size(); ++i) {
    // A byte of the form 10xxxxxx continues a character, so each other byte starts one and its
    // index is a boundary. The end of the text is a boundary too, otherwise the complete output
    // could never be the expected result.
    if (i == whole.stored.size() || (static_cast<uint8_t>(whole.stored[i]) & 0xC0) != 0x80) boundaries.push_back(i);
  }
  // Runs past the exact fit of count + 1, so the sizes where nothing is cut are covered as well.
  for (uint32_t size = 0; size <= whole.count + 2; ++size) {
    SCOPED_TRACE(size);
    std::vector<char> buffer(size + 4, '#');
    EXPECT_EQ(format_into(buffer.data(), size, "<%ls>", text), whole.count);
    for (uint32_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#');
    if (size == 0) continue;
    uint32_t expected_length = 0;
    for (uint32_t b : boundaries) {
      // Boundaries ascend, so the last one that fits is the longest prefix. They begin 0, 1, 2, 4,
      // 7: size 6 leaves 5 bytes of text, and the expected length is 4. The spare byte must stay
      // unused, since filling it with a later one-byte character would leave a gap in the text.
      if (b <= size - 1) expected_length = b;
    }
    EXPECT_EQ(std::string(buffer.data()), whole.stored.substr(0, expected_length));
  }
}

TEST(Formatter, FourDigitHelpers) {
  for (uint32_t value = 0; value < 10000; ++value) {
    char digits[5] = {};
    // The helper gets the position after the last digit and fills the four places below it. The
    // zeroed fifth byte serves as the terminator for the comparison, so a store at or past that
    // pointer would show up as well.
    emit_four_digits(digits + 4, value);
    char expected[5];
    snprintf(expected, sizeof expected, "%04u", value);
    ASSERT_STREQ(digits, expected) << value;
  }
  const uint32_t samples[] = {0, 9999, 10000, 123456789, 4294967295u, 884705535u};
  for (uint32_t value : samples) {
    SCOPED_TRACE(value);
    char digits[5] = {};
    // Stores the low four digits and returns the rest: 123456789 leaves "6789" and returns 12345.
    // Zeros must be kept, as 10000 gives "0000" and 1.
    EXPECT_EQ(split_ten_thousands(digits + 4, value), value / 10000);
    char expected[5];
    snprintf(expected, sizeof expected, "%04u", value % 10000);
    EXPECT_STREQ(digits, expected);
  }
}

TEST(Formatter, ReadFormatNumber) {
  struct NumberCase {
    const char* format;
    int32_t star;
    int32_t value;
    uint32_t advanced;
  };
  // A '*' takes the number from the arguments and moves the cursor by one; a negative value is
  // handed back as it is, leaving its meaning to the caller. With neither digit nor '*' the result
  // is 0 and the cursor stays, so only the position tells "x" from "0".
  const NumberCase cases[] = {
      {"123x", 0, 123, 3},
      {"*x", -9, -9, 1},
      {"x", 0, 0, 0},
      {"0", 0, 0, 1},
      {"4294967297", 0, 1, 10},  // no overflow check: wraps in 32 bits
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.format);
    const char* cursor = c.format;
    // A va_list can only be made inside a variadic function, so this lambda turns the star value
    // into one; dummy is there because va_start needs a named parameter.
    auto call = [&](int dummy, ...) {
      va_list args;
      va_start(args, dummy);
      const int32_t got = read_format_number(&cursor, &args);
      va_end(args);
      return got;
    };
    EXPECT_EQ(call(0, c.star), c.value);
    EXPECT_EQ(static_cast<uint32_t>(cursor - c.format), c.advanced);
  }
}

// Where the rules agree with C's (no %p, no '#' on 0 in hex, no NULL
// strings), the host's printf is an independent oracle.
TEST(Formatter, AgreesWithHostPrintf) {
  const char* flag_sets[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ ", "-+ #0"};
  const char* widths[] = {"", "1", "5", "25"};
  const char* precisions[] = {"", ".", ".0", ".1", ".3", ".22"};
  struct Length {
    const char* ours;
    const char* host;
  };
  // "l" is compared with the host's plain int conversions, because it means 32 bits here while a
  // host's long may have 64.
  const Length lengths[] = {{"hh", "hh"}, {"h", "h"}, {"", ""}, {"l", ""}, {"ll", "ll"}};
  const char conversions[] = {'d', 'i', 'u', 'o', 'x', 'X'};
  std::vector<uint64_t> values = {0,          1,          7,          8,
                                  9,          10,         42,         255,
                                  256,        9999,       10000,      65535,
                                  65536,      0x7fffffff, 0x80000000, 0xffffffff,
                                  0x100000000ull, 999999999999ull, 10000000000000000000ull,
                                  0x7fffffffffffffffull, 0x8000000000000000ull, UINT64_MAX};
  std::mt19937_64 random(12345);
  // Shifting by 0 to 63 bits spreads the samples over all magnitudes; unshifted 64-bit values
  // would nearly all be huge.
  for (int i = 0; i < 40; ++i) values.push_back(random() >> (random() % 64));
  // Loops over a copy because push_back may move the vector's storage during the iteration.
  // Subtracting from 0 wraps modulo 2^64 and gives each value's negative, so signed conversions
  // see both signs.
  for (uint64_t v : std::vector<uint64_t>(values)) values.push_back(0 - v);

  uint32_t mismatches = 0;
  for (const char* flags : flag_sets) {
    for (const char* width : widths) {
      for (const char* precision : precisions) {
        for (const Length& length : lengths) {
          for (char conversion : conversions) {
            const bool is_signed = conversion == 'd' || conversion == 'i';
            // C leaves '#' undefined with d, i and u, so the host cannot serve as a reference
            // there; the table above fixes what this formatter does.
            if (strchr(flags, '#') != nullptr && (is_signed || conversion == 'u')) continue;
            const std::string ours = std::string("[%") + flags + width + precision + length.ours + conversion + "]";
            const std::string host = std::string("[%") + flags + width + precision + length.host + conversion + "]";
            for (uint64_t value : values) {
              const bool hex = conversion == 'x' || conversion == 'X';
              // The widest field is 25 and a 64-bit value has at most 22 octal digits, so neither
              // output is cut at 128 bytes and the counts can be compared directly.
              char expected[128];
              char got[128];
              uint32_t count;
              int host_count;
              if (strcmp(length.ours, "ll") == 0) {
                // For 0 the host drops the 0x that this formatter prints, a known difference and
                // not a mismatch.
                if (hex && value == 0 && strchr(flags, '#') != nullptr) continue;
                host_count = snprintf(expected, sizeof expected, host.c_str(), value);
                count = format_into(got, sizeof got, ours.c_str(), value);
              } else {
                const uint32_t narrow = static_cast<uint32_t>(value);
                // Used only to decide on the skip below, since the value that counts is the one
                // left after narrowing: 256 under hh is 0. Both printers get the unmasked 32 bits
                // and have to narrow them themselves, so that step is compared too.
                uint32_t shown = narrow;
                if (strcmp(length.ours, "h") == 0) shown &= 0xffff;
                if (strcmp(length.ours, "hh") == 0) shown &= 0xff;
                if (hex && shown == 0 && strchr(flags, '#') != nullptr) continue;
                host_count = snprintf(expected, sizeof expected, host.c_str(), narrow);
                count = format_into(got, sizeof got, ours.c_str(), narrow);
              }
              if (count != static_cast<uint32_t>(host_count) || strcmp(got, expected) != 0) {
                // The counter goes up for every mismatch but only the first ten are printed, so
                // one broken rule does not flood the log with thousands of lines.
                if (++mismatches <= 10) {
                  ADD_FAILURE() << ours << " of " << value << ": got \"" << got << "\" (" << count
                                << "), host \"" << expected << "\"";
                }
              }
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
