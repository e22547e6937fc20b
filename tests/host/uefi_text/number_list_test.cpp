// The option readers that no boot road calls: signed numbers, list items,
// number lists with ranges (never written past the array they are given),
// size suffixes, and the inverted clear flag.
// Host test program (GoogleTest); no firmware is involved.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"

namespace {

TEST(SignedNumbers, NegateTheUnsignedReadingAndKeepItsLow32Bits) {
  struct Case {
    const char* text;
    uint32_t base;
    int32_t value;
    size_t end;
  };
  const Case cases[] = {
      {"12", 0, 12, 2},           {"-12", 0, -12, 3},         {"-0x10", 0, -16, 5},
      {"-017", 0, -15, 4},        {"4294967295", 0, -1, 10},  {"-2147483648", 10, INT32_MIN, 11},
      {"4294967298", 10, 2, 10},  {"-", 0, 0, 1},             {"--5", 0, 0, 1},
      {"ff", 16, 255, 2},         {" 5", 0, 0, 0},            {"-x", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = nullptr;
    EXPECT_EQ(parse_signed(c.text, &end, c.base), c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end);
    EXPECT_EQ(parse_signed(c.text, nullptr, c.base), c.value);
  }
}

TEST(ClearFlag, ReadsInverted) {
  const uint8_t saved = opt_efi_clear_flag;
  opt_efi_clear_flag = 0;
  EXPECT_EQ(query_opt_efi_clear_flag(), 1);
  opt_efi_clear_flag = 1;
  EXPECT_EQ(query_opt_efi_clear_flag(), 0);
  opt_efi_clear_flag = saved;
}

TEST(ListItems, KindValueAndCursor) {
  constexpr int32_t unset = 0x5a5a5a5a;
  struct Case {
    const char* text;
    ListItem kind;
    int32_t value;
    size_t cursor;  // where the cursor ends, from the text's start
  };
  const Case cases[] = {
      {"", ListItem::none, unset, 0},        {"5", ListItem::last, 5, 1},
      {"5,6", ListItem::more, 5, 2},         {"5-7", ListItem::range, 5, 1},
      {"-3,", ListItem::more, -3, 3},        {"0x1f;", ListItem::last, 31, 4},
      {"017 x", ListItem::last, 15, 3},      {"x", ListItem::none, 0, 0},
      {"-", ListItem::none, 0, 1},           {",5", ListItem::none, 0, 0},
      {"4294967297", ListItem::last, 1, 10}, {"-0x80000000", ListItem::last, INT32_MIN, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* cursor = c.text;
    int32_t value = unset;
    EXPECT_EQ(parse_list_item(&cursor, &value), c.kind);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.cursor);

    cursor = c.text;
    EXPECT_EQ(parse_list_item(&cursor, nullptr), c.kind);
    EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.cursor);
  }
  const char* null_text = nullptr;
  EXPECT_EQ(parse_list_item(&null_text, nullptr), ListItem::none);
  EXPECT_EQ(parse_list_item(nullptr, nullptr), ListItem::none);
}

// Each list is parsed into an array of size elements followed by guard
// elements, which must stay as they were.
TEST(NumberLists, ValuesRangesAndTheBound) {
  constexpr int32_t guard = 0x6b6b6b6b;
  struct Case {
    const char* text;
    uint32_t size;
    std::vector<int32_t> expected;  // element 0 on; the rest of the array is not checked
    size_t end;                     // returned position, from the text's start
  };
  const Case cases[] = {
      {"1,2,3", 10, {3, 1, 2, 3}, 5},
      {"1,2,3", 3, {2, 1, 2}, 4},
      {"1,2,3", 1, {0}, 0},
      {"", 10, {0}, 0},
      {"7", 2, {1, 7}, 1},
      {"3,x", 10, {1, 3}, 2},
      {"1-4", 10, {4, 1, 2, 3, 4}, 3},
      {"1-4,9", 10, {5, 1, 2, 3, 4, 9}, 5},
      {"1-4", 3, {3, 1, 2}, 2},
      {"2-2,5", 10, {2, 2, 5}, 5},
      {"5-2,1", 10, {0, 5}, 2},
      {"-2--1", 10, {2, -2, -1}, 5},
      {"0x10-0x12", 10, {3, 16, 17, 18}, 9},
      // Counting on past the array: the count is what the list holds.
      {"0-2147483647,7", 4, {INT32_MAX, 0, 1, 2}, 2},
      {"10-20,1", 5, {10, 10, 11, 12, 13}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.size));
    std::vector<int32_t> array(c.size + 8, guard);
    const char* end = parse_number_list(c.text, c.size, array.data());
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(array[i], c.expected[i]) << "element " << i;
    }
    for (size_t i = c.size; i < array.size(); ++i) EXPECT_EQ(array[i], guard) << "element " << i;
  }
}

// Size 0 bounds nothing: every value and range start lands in element 0,
// which ends as the count, and ranges store nothing.
TEST(NumberLists, SizeZeroOnlyCounts) {
  constexpr int32_t guard = 0x6b6b6b6b;
  struct Case {
    const char* text;
    int32_t count;
  };
  const Case cases[] = {
      {"1,2,3", 3},
      {"1-1000", 1000},
      {"1-1000,5,7-8", 1003},
      {"", 0},
      {"-2147483648-2147483647", INT32_MAX},  // 2^32 values: saturated, never wrapped
      {"0-2147483647,0-2147483647", INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t array[4] = {guard, guard, guard, guard};
    const char* end = parse_number_list(c.text, 0, array);
    EXPECT_EQ(array[0], c.count);
    EXPECT_EQ(*end, '\0');
    for (int i = 1; i < 4; ++i) EXPECT_EQ(array[i], guard) << "element " << i;
  }
}

TEST(SizeSuffixes, BinaryMultiplesInEitherCase) {
  struct Case {
    const char* text;
    uint64_t value;
    size_t end;
  };
  const Case cases[] = {
      {"4K", 4096, 2},
      {"4k", 4096, 2},
      {"3M", 3ull << 20, 2},
      {"2g", 2ull << 30, 2},
      {"1T", 1ull << 40, 2},
      {"5p", 5ull << 50, 2},
      {"7E", 7ull << 60, 2},
      {"16E", 0, 3},  // 2^64 wraps
      {"0x10k", 16384, 5},
      {"010M", 8ull << 20, 4},
      {"7", 7, 1},
      {"5X", 5, 1},
      {"5 K", 5, 1},
      {"", 0, 0},
      {"K", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = nullptr;
    EXPECT_EQ(parse_size_suffix(c.text, &end), c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end);
    EXPECT_EQ(parse_size_suffix(c.text, nullptr), c.value);
  }
}

}  // namespace
