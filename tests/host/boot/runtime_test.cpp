// Runtime routines of the image (rt/), against the C library and the
// compiler's own division: the edge cases where byte loops and shift-and-
// subtract division go wrong.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "divide.h"
#include "seams.h"
#include "string_routines.h"

namespace {

// Reduces a comparison result to -1, 0 or 1. C fixes only the sign of what strcmp and its
// relatives return, so comparing the raw values could fail for two correct routines.
int sign(int value) { return (value > 0) - (value < 0); }

TEST(Runtime, StringRoutinesAgreeWithTheCLibrary) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
  };
  // The pair 0xff and 0x01 orders wrongly if bytes are compared as signed char. Searching "aaab"
  // for "aab" needs a restart one byte after a partial match, and an empty needle must match at
  // the start.
  const Case cases[] = {
      {"", "", 0},          {"abc", "abc", 3},       {"abc", "abd", 3},    {"abd", "abc", 2},
      {"ab", "abc", 5},     {"\xff", "\x01", 1},     {"memory", "mem", 3}, {"/chosen", "chosen", 8},
      {"aaab", "aab", 4},   {"hello world", "o", 11}, {"x", "", 1},       {"", "x", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(kovra_rt_strlen(c.a), strlen(c.a));
    // A limit of 100 exceeds every string here, so the routines have to stop at the NUL. A limit
    // of 0 must give length 0 and equality without looking at a byte.
    for (size_t limit : {size_t{0}, size_t{1}, c.n, size_t{100}}) {
      EXPECT_EQ(kovra_rt_strnlen(c.a, limit), strnlen(c.a, limit));
      EXPECT_EQ(sign(kovra_rt_strncmp(c.a, c.b, limit)), sign(strncmp(c.a, c.b, limit)));
    }
    EXPECT_EQ(sign(kovra_rt_strcmp(c.a, c.b)), sign(strcmp(c.a, c.b)));
    // The extra one takes in the terminator of the shorter string, which is the last byte that
    // both arrays surely have. For "ab" and "abc" that is 3 bytes, and the difference is NUL
    // against 'c'.
    const size_t common = std::min(strlen(c.a), strlen(c.b)) + 1;
    EXPECT_EQ(sign(kovra_rt_memcmp(c.a, c.b, common)), sign(memcmp(c.a, c.b, common)));
    EXPECT_EQ(kovra_rt_strstr(c.a, c.b), strstr(c.a, c.b));
    // 0 must find the terminator in strchr and strrchr, but not in memchr, whose length leaves it
    // out. 0x1ff has to be cut down to the byte 0xff, which occurs in one of the strings.
    for (int ch : {int{'a'}, int{'o'}, int{'c'}, 0, 0xff, 0x1ff}) {
      EXPECT_EQ(kovra_rt_strchr(c.a, ch), strchr(c.a, ch)) << ch;
      EXPECT_EQ(kovra_rt_strrchr(c.a, ch), strrchr(c.a, ch)) << ch;
      EXPECT_EQ(kovra_rt_memchr(c.a, ch, strlen(c.a)), memchr(c.a, ch, strlen(c.a))) << ch;
    }
  }
}

TEST(Runtime, MemoryRoutinesStayInsideTheirBuffers) {
  struct Case {
    const char* name;
    size_t to;
    size_t from;
    size_t count;
  };
  const Case cases[] = {
      {"disjoint", 0, 40, 16}, {"overlap, moving up", 4, 0, 20}, {"overlap, moving down", 0, 4, 20},
      {"same place", 8, 8, 10}, {"nothing", 3, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t ours[64];
    uint8_t theirs[64];
    // The factor 7 is odd, so the 64 byte values are all different and a byte copied from the
    // wrong place shows up. Comparing the whole arrays afterwards also catches writes outside the
    // target range.
    for (int i = 0; i < 64; ++i) ours[i] = theirs[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(kovra_rt_memmove(ours + c.to, ours + c.from, c.count), ours + c.to);
    memmove(theirs + c.to, theirs + c.from, c.count);
    EXPECT_EQ(memcmp(ours, theirs, 64), 0);
  }
  uint8_t buffer[16];
  memset(buffer, 0x11, sizeof buffer);
  // Only the low byte of the fill value counts, so 0x1ab stores 0xab. The 0x11 on both sides of
  // bytes 2 to 6 reveals a fill that starts early or runs on.
  EXPECT_EQ(kovra_rt_memset(buffer + 2, 0x1ab, 5), buffer + 2);
  const uint8_t expected_set[16] = {0x11, 0x11, 0xab, 0xab, 0xab, 0xab, 0xab, 0x11,
                                    0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
  EXPECT_EQ(memcmp(buffer, expected_set, 16), 0);
  const uint8_t source[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(kovra_rt_memcpy(buffer + 10, source, 5), buffer + 10);
  EXPECT_EQ(buffer[9], 0x11);
  EXPECT_EQ(memcmp(buffer + 10, source, 5), 0);
  EXPECT_EQ(buffer[15], 0x11);
}

TEST(Runtime, DivisionMatchesTheCompilers) {
  // Divisors with the top bit set cannot be shifted left without losing it, which a
  // shift-and-subtract loop must allow for. 0xfffffffe by 0xffffffff must give quotient 0 and
  // leave the whole dividend as remainder.
  const uint32_t unsigned_cases[][2] = {
      {0, 1},          {1, 1},          {7, 2},          {0xffffffff, 1}, {0xffffffff, 0xffffffff},
      {0xfffffffe, 0xffffffff},         {0x80000000, 3}, {1000000, 4096}, {0x12345678, 0x10000},
      {5, 0x80000000}, {0xffffffff, 0x80000001},
  };
  for (const auto& c : unsigned_cases) {
    SCOPED_TRACE(std::to_string(c[0]) + " / " + std::to_string(c[1]));
    EXPECT_EQ(kovra_rt___aeabi_uidiv(c[0], c[1]), c[0] / c[1]);
    // The pair comes back in one 64-bit value, quotient in the low half and remainder in the high
    // half: 1000000 by 4096 gives 244 and 576.
    const uint64_t both = kovra_rt___aeabi_uidivmod(c[0], c[1]);
    EXPECT_EQ(static_cast<uint32_t>(both), c[0] / c[1]);
    EXPECT_EQ(static_cast<uint32_t>(both >> 32), c[0] % c[1]);
  }
  // Quotients round toward zero and the remainder takes the dividend's sign: -7 by 2 gives -3 and
  // -1, while 7 by -2 gives -3 and 1. INT32_MIN by -1 stays out of this table because the expected
  // value, computed here in C, would itself be undefined.
  const int32_t signed_cases[][2] = {
      {7, 2}, {-7, 2}, {7, -2}, {-7, -2}, {INT32_MIN, 1}, {INT32_MIN, 2}, {INT32_MAX, -1}, {0, -5}, {-1, INT32_MIN},
  };
  for (const auto& c : signed_cases) {
    SCOPED_TRACE(std::to_string(c[0]) + " / " + std::to_string(c[1]));
    EXPECT_EQ(kovra_rt___aeabi_idiv(c[0], c[1]), c[0] / c[1]);
    const uint64_t both = kovra_rt___aeabi_idivmod(c[0], c[1]);
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(both)), c[0] / c[1]);
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(both >> 32)), c[0] % c[1]);
  }
  // The one quotient C leaves undefined wraps, as the hardware would.
  EXPECT_EQ(kovra_rt___aeabi_idiv(INT32_MIN, -1), INT32_MIN);
}

TEST(Runtime, ZeroDivisorHaltsWithItsMessage) {
  struct Case {
    const char* name;
    void (*divide)();
  };
  const Case cases[] = {
      {"uidiv", [] { (void)kovra_rt___aeabi_uidiv(5, 0); }},
      {"uidivmod", [] { (void)kovra_rt___aeabi_uidivmod(5, 0); }},
      {"idiv", [] { (void)kovra_rt___aeabi_idiv(-5, 0); }},
      {"idivmod", [] { (void)kovra_rt___aeabi_idivmod(0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded console text is shared and keeps growing, so it is cleared for each case to let
    // the exact comparison see one report only.
    kovra::test::console_output().clear();
    EXPECT_THROW(c.divide(), kovra::test::Halted);
    EXPECT_EQ(kovra::test::console_output(), "\n\nAttempting division by 0!\n\n -- System halted");
  }
}

}  // namespace
