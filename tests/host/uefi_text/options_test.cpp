// Command line and boot options: the UTF-16 load options into the bounded
// 8-bit line, the tokenizer, the option words and their globals, and the
// number reader.
// Host test program (GoogleTest) against the pool and ConOut of text_firmware.h.

#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"
#include "text_firmware.h"

namespace {

using text_test::TextFirmware;
using text_test::Units;
using text_test::units_of;

// Going through uint8_t keeps a byte of 0x80 or more from being sign-extended: it becomes 0x0080,
// not 0xFF80.
Units ascii_units(const std::string& text) {
  Units units;
  for (char c : text) units.push_back(static_cast<uint8_t>(c));
  return units;
}

Units join(std::initializer_list<Units> parts) {
  Units all;
  for (const Units& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string bytes(std::initializer_list<uint8_t> list) { return std::string(list.begin(), list.end()); }

// Expected console text when no usable cut point exists and the whole line is given up.
const std::string too_long_0 = "EFI stub: ERROR: Command line is too long: truncated to 0 bytes\n";

// The length is that of the text kept, without its NUL.
std::string too_long(uint32_t length) {
  return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(length) + " bytes\n";
}

// Load options held in a block of exactly their byte size, so that ASan
// reports any read past LoadOptionsSize.
struct LoadOptions {
  // The image points into this block, so the object must outlive each use of the image. A copied
  // LoadOptions would still point into the first one's block.
  std::vector<uint8_t> block;
  EFI_LOADED_IMAGE_PROTOCOL image{};

  LoadOptions(const Units& units, std::optional<uint32_t> size_override, bool null_options) {
    // The size is in bytes, two for each unit, unless a case overrides it to test odd, short or
    // zero sizes.
    const uint32_t size = size_override.value_or(static_cast<uint32_t>(units.size() * 2));
    // Holds at least one byte, so that with size 0 the pointer is still valid and the case differs
    // from the one with null options.
    block.resize(size == 0 ? 1 : size);
    // Copies no more than both sides hold: size 5 for three units takes five of their six bytes.
    if (!units.empty()) memcpy(block.data(), units.data(), std::min<size_t>(size, units.size() * 2));
    image.LoadOptions = null_options ? nullptr : block.data();
    image.LoadOptionsSize = size;
  }
};

TEST(CommandLine, BuildsTheBoundedLine) {
  struct LineCase {
    const char* what;
    Units units;
    std::optional<uint32_t> size;  // LoadOptionsSize when not 2 x units
    bool null_options;
    std::string line;
    std::string output;  // console text, CR dropped
  };
  const std::string a1023(1023, 'a');
  const std::string a1024(1024, 'a');
  // 1000 + 1 + 23 bytes is one more than the 1023 that fit in front of the NUL.
  const std::string words_1024 = std::string(1000, 'x') + " " + std::string(1023 - 1000, 'y');  // 1024 bytes
  // Once the text reaches 1024 bytes it is cut before its last blank outside double quotes, not at
  // the limit itself. 1000 x, a blank and 23 y keep just the 1000 x. The length is counted in
  // UTF-8: "b " and 1020 letters make 1022, U+00E9 adds two, and the line shrinks to "b". The
  // blank that is itself byte 1024 also serves as a cut point and leaves 1023. A line feed after
  // 1023 bytes ends the text first, so nothing is reported.
  const LineCase cases[] = {
      {"no load options", {}, 8, true, "", ""},
      {"size 0", units_of(u"abc"), 0, false, "", ""},
      {"size 1", units_of(u"abc"), 1, false, "", ""},
      {"odd size drops its last byte", units_of(u"abc"), 5, false, "ab", ""},
      {"plain words", units_of(u"quiet efi=debug"), {}, false, "quiet efi=debug", ""},
      {"ends at the first NUL", join({units_of(u"ab"), {0}, units_of(u"cd")}), {}, false, "ab", ""},
      {"ends at the first line feed", units_of(u"ab\ncd"), {}, false, "ab", ""},
      {"carriage return is kept", units_of(u"ab\rcd"), {}, false, "ab\rcd", ""},
      {"UTF-16 to UTF-8", {0x41, 0xE9, 0x20AC, 0xD83D, 0xDE00}, {}, false,
       bytes({0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}), ""},
      {"lone low surrogate", {0x41, 0xDC00, 0x42}, {}, false, bytes({0x41, 0xEF, 0xBF, 0xBD, 0x42}), ""},
      {"lone high surrogate inside", {0x41, 0xD800, 0x42}, {}, false, bytes({0x41, 0xEF, 0xBF, 0xBD, 0x42}), ""},
      {"high surrogate as the last unit is dropped", {0x41, 0xD800}, {}, false, "A", ""},
      {"1023 bytes stay whole", ascii_units(a1023), {}, false, a1023, ""},
      {"1024 bytes without a blank become empty", ascii_units(a1024), {}, false, "", too_long_0},
      {"1024 bytes cut at the last blank", ascii_units(words_1024), {}, false, std::string(1000, 'x'),
       too_long(1000)},
      {"the blank that brings the count to 1024", ascii_units(a1023 + " b"), {}, false, a1023, too_long(1023)},
      {"1022 bytes then U+00E9", join({ascii_units("b " + std::string(1020, 'a')), {0xE9}}), {}, false, "b",
       too_long(1)},
      {"a blank in double quotes is no cut point",
       ascii_units("x \"" + std::string(600, 'q') + " " + std::string(600, 'q') + "\""), {}, false, "x",
       too_long(1)},
      {"tab is a cut point", ascii_units("ab\t" + a1023), {}, false, "ab", too_long(2)},
      {"U+00A0 is no cut point", join({units_of(u"ab"), {0xA0}, ascii_units(a1023)}), {}, false, "", too_long_0},
      {"pair crossing 1024", join({ascii_units("c " + std::string(1019, 'a')), {0xD83D, 0xDE00}}), {}, false, "c",
       too_long(1)},
      {"line feed after 1023 bytes", ascii_units(a1023 + "\nzz"), {}, false, a1023, ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    TextFirmware fw;
    LoadOptions options(c.units, c.size, c.null_options);
    // A value no case produces, so a size that was never written cannot pass.
    uint32_t size = 0xdeadbeef;
    char* line = build_command_line(&options.image, &size);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), c.line);
    EXPECT_EQ(size, c.line.size() + 1);
    // Checked before the lookup below, because operator[] would insert a missing key. The line
    // must be a pool block that is still allocated, and it must be just large enough for the text
    // and its NUL.
    ASSERT_EQ(fw.live_pools.count(line), 1u);
    EXPECT_EQ(fw.live_pools[line], c.line.size() + 1);
    EXPECT_EQ(fw.pool_types.back(), EFI_MEMORY_TYPE::EfiLoaderData);
    EXPECT_EQ(fw.all_ascii(), c.output);
  }
}

// A lone high surrogate right before the line's end is measured as three
// bytes but cannot be written with only three left: the size must still
// describe the text actually stored, with no unwritten pool bytes in it.
TEST(CommandLine, SizeMatchesTextWhenTheLastSurrogateIsDropped) {
  // In the first two cases the text measures 2 + 3 = 5 bytes but only "ab" is stored, so the size
  // has to be 3 and not 6. In the third a unit follows the surrogate, and the three measured bytes
  // really are written.
  const Units cases[] = {
      {0x61, 0x62, 0xD800, 0x0A, 0x63},
      {0x61, 0x62, 0xD800, 0x00},
      {0x61, 0x62, 0xD800, 0x0041},  // not at the end: U+FFFD, then A
  };
  const std::string expected[] = {"ab", "ab", bytes({0x61, 0x62, 0xEF, 0xBF, 0xBD, 0x41})};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    TextFirmware fw;
    LoadOptions options(cases[i], {}, false);
    uint32_t size = 0;
    char* line = build_command_line(&options.image, &size);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line), expected[i]);
    EXPECT_EQ(size, strlen(line) + 1);
  }
}

TEST(CommandLine, FailedAllocationReturnsNullAndKeepsSize) {
  TextFirmware fw;
  // Makes the first pool allocation fail.
  fw.fail_pool_call = 1;
  LoadOptions options(units_of(u"quiet"), {}, false);
  // An arbitrary mark: on failure the caller's size must be left as it was.
  uint32_t size = 77;
  EXPECT_EQ(build_command_line(&options.image, &size), nullptr);
  EXPECT_EQ(size, 77u);
  EXPECT_TRUE(fw.live_pools.empty());
}

// The initial values are those the globals have before any option is read, so a row in the tables
// below names only what its line changes. nokaslr starts at 1, which is why the "nokaslr" row
// expects no change.
struct Globals {
  int32_t log_threshold = 7;
  uint8_t novamap = 0;
  uint8_t nochunk = 0;
  uint8_t pci_dma = 0;
  uint8_t noinitrd = 0;
  uint8_t nokaslr = 1;
};

Globals read_globals() {
  // The values are matched to the members by position, so this list must keep the order of the
  // declarations in Globals.
  return {log_threshold, opt_novamap, opt_nochunk, opt_disable_early_pci_dma, opt_noinitrd, opt_nokaslr};
}

void expect_globals(const Globals& want) {
  const Globals got = read_globals();
  EXPECT_EQ(got.log_threshold, want.log_threshold);
  EXPECT_EQ(got.novamap, want.novamap);
  EXPECT_EQ(got.nochunk, want.nochunk);
  EXPECT_EQ(got.pci_dma, want.pci_dma);
  EXPECT_EQ(got.noinitrd, want.noinitrd);
  EXPECT_EQ(got.nokaslr, want.nokaslr);
  // None of the words in these tests may touch this flag, so it has no member in Globals and is
  // always expected to be 0.
  EXPECT_EQ(opt_efi_clear_flag, 0);
}

// Every test resets the globals to what the binary holds, so only this
// comparison of those values, read before main, with the intended ones sees
// a wrong initial value.
TEST(BootOptions, DefaultsAsTheImageLoadsThem) {
  const fake::OptionGlobals& loaded = fake::option_globals_as_loaded;
  struct Default {
    const char* global;
    // Wide enough for every global in the table, so bytes, 32-bit numbers and the request's kind
    // can share one comparison.
    int64_t loaded;
    int64_t intended;
  };
  const Default defaults[] = {
      {"log_threshold", loaded.log_threshold, 7},
      {"opt_nokaslr", loaded.nokaslr, 1},
      {"opt_noinitrd", loaded.noinitrd, 0},
      {"opt_novamap", loaded.novamap, 0},
      {"opt_disable_early_pci_dma", loaded.disable_early_pci_dma, 0},
      {"opt_nochunk", loaded.nochunk, 0},
      {"opt_efi_clear_flag", loaded.efi_clear_flag, 0},
      {"framebuffer_request.kind", static_cast<int64_t>(loaded.framebuffer_request.kind), 0},
      {"framebuffer_request.mode_or_width", loaded.framebuffer_request.mode_or_width, 0},
      {"framebuffer_request.height", loaded.framebuffer_request.height, 0},
      {"framebuffer_request.format", loaded.framebuffer_request.format, 0},
      {"framebuffer_request.depth", loaded.framebuffer_request.depth, 0},
  };
  for (const Default& d : defaults) EXPECT_EQ(d.loaded, d.intended) << d.global;
}

TEST(BootOptions, WordsSetTheGlobals) {
  struct OptionCase {
    const char* line;
    Globals globals;
  };
  // Words apply from left to right, so of quiet and efi=debug the later one decides the threshold.
  // Each efi= first clears novamap and nochunk, so "efi=novamap efi=debug" ends with novamap 0,
  // but it leaves the early PCI DMA setting alone. Within one list the no_ form wins in either
  // order; a later efi= may set the option again. A bare "--" ends the options, while "--=x" is an
  // ordinary word.
  const OptionCase cases[] = {
      {"", {}},
      {"   ", {}},
      {"quiet", {.log_threshold = 4}},
      {"quiet=1", {.log_threshold = 4}},
      {"noinitrd", {.noinitrd = 1}},
      {"noinitrd=0", {.noinitrd = 1}},
      {"nokaslr", {}},
      {"quiet efi=debug", {.log_threshold = 10}},
      {"efi=debug quiet", {.log_threshold = 4}},
      {"efi=novamap,debug", {.log_threshold = 10, .novamap = 1}},
      {"efi=novamap efi=debug", {.log_threshold = 10, .novamap = 0}},
      {"efi=novamap efi=", {.novamap = 0}},
      {"efi=nochunk,novamap", {.novamap = 1, .nochunk = 1}},
      {"efi=nochunk efi=", {.nochunk = 0}},
      {"efi", {}},
      {"efi=novamap efi", {.novamap = 1}},
      {"efi=disable_early_pci_dma", {.pci_dma = 1}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {.pci_dma = 0}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {.pci_dma = 0}},
      {"efi=no_disable_early_pci_dma efi=disable_early_pci_dma", {.pci_dma = 1}},
      {"efi=disable_early_pci_dma efi=debug", {.log_threshold = 10, .pci_dma = 1}},
      {"quiet -- noinitrd", {.log_threshold = 4}},
      {"--=x noinitrd", {.noinitrd = 1}},
      {"efi=\"novamap,debug\"", {.log_threshold = 10, .novamap = 1}},
      {"\"quiet\"", {.log_threshold = 4}},
      {"\"efi=novamap\"", {.novamap = 1}},
      {"Quiet quietly NOINITRD", {}},
      {"efi=nochunk2,novamap2,debug2", {}},
      {"efi=novamap,", {.novamap = 1}},
      {"efi=,novamap", {.novamap = 1}},
      {"efi=\" novamap\"", {}},
      {"root=/dev/vda \"a=b quiet\" noinitrd", {.noinitrd = 1}},
      {"\tquiet\v\fnoinitrd\r", {.log_threshold = 4, .noinitrd = 1}},
      {"x=\"quiet noinitrd\"", {}},
      {"video=efifb:list quiet", {.log_threshold = 4}},
      {"video=vesafb:list noinitrd", {.noinitrd = 1}},
      {"dtb=board.dtb quiet", {.log_threshold = 4}},
      {"  quiet  ", {.log_threshold = 4}},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.line);
    TextFirmware fw;
    // A separate copy goes in, so any change made through the pointer would show when it is
    // compared with the untouched literal below.
    const std::string line = c.line;
    EXPECT_EQ(apply_boot_options(line.c_str()), EFI_SUCCESS);
    expect_globals(c.globals);
    EXPECT_EQ(line, c.line) << "the line itself is never changed";
    EXPECT_TRUE(fw.live_pools.empty()) << "the private copy is given back";
    EXPECT_TRUE(fw.calls.empty()) << "nothing is printed";
  }
}

TEST(BootOptions, OnlyTheFirst1023BytesAreRead) {
  struct BoundCase {
    std::string line;
    int32_t threshold;
  };
  // 1017 + 6 bytes is exactly 1023, so the whole word is read. One more x pushes the t out, and in
  // the third line the word lies wholly past the bound.
  const BoundCase cases[] = {
      {std::string(1017, 'x') + " quiet", 4},       // ends at byte 1023
      {std::string(1018, 'x') + " quiet", 7},       // "quie" is no word
      {std::string(1030, 'x') + " quiet", 7},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.line.size());
    TextFirmware fw;
    EXPECT_EQ(apply_boot_options(c.line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(log_threshold, c.threshold);
  }
}

TEST(BootOptions, NullLineAndFailedCopy) {
  {
    TextFirmware fw;
    EXPECT_EQ(apply_boot_options(nullptr), EFI_SUCCESS);
    // A null line counts as success and must return before any memory is asked for.
    EXPECT_EQ(fw.pool_calls, 0u);
  }
  {
    TextFirmware fw;
    fw.fail_pool_call = 1;
    // The status of the failed allocation has to come back unchanged. As the words are read from
    // the copy, none of them may have taken effect by then.
    fw.pool_failure = EFI_OUT_OF_RESOURCES;
    EXPECT_EQ(apply_boot_options("quiet noinitrd efi=novamap"), EFI_OUT_OF_RESOURCES);
    expect_globals({});
  }
}

struct Token {
  std::string name;
  // Empty when there was no '=' at all, which differs from an empty string: "a" has no value, "a="
  // has "".
  std::optional<std::string> value;
  bool operator==(const Token&) const = default;
};

// Lets GoogleTest print the tokens readably when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Token& token) {
  return out << "{" << token.name << ", " << (token.value ? "\"" + *token.value + "\"" : "NULL") << "}";
}

TEST(Tokenizer, SplitsWordsInPlace) {
  struct TokenCase {
    const char* text;
    std::vector<Token> tokens;
  };
  // Quotes keep blanks inside a word, but are removed only where they open the whole word or
  // directly follow the '='. So a="b c" gives the value b c, while a"b c"d and b"c d" keep theirs.
  // The first '=' splits the word and later ones belong to the value. A missing closing quote is
  // accepted and the word runs to the end of the text.
  const TokenCase cases[] = {
      {"a", {{"a", {}}}},
      {"a b", {{"a", {}}, {"b", {}}}},
      {"a=b", {{"a", "b"}}},
      {"a= b", {{"a", ""}, {"b", {}}}},
      {"a==b", {{"a", "=b"}}},
      {"=b", {{"", "b"}}},
      {"--=x", {{"--", "x"}}},
      {"\"a b\"", {{"a b", {}}}},
      {"\"a=b c\"", {{"a", "b c"}}},
      {"a=\"b c\" d", {{"a", "b c"}, {"d", {}}}},
      {"a=\"b c", {{"a", "b c"}}},
      {"a\"b c\"d e", {{"a\"b c\"d", {}}, {"e", {}}}},
      {"a=b\"c d\"", {{"a", "b\"c d\""}}},
      {"\"a\"=\"b\"", {{"a\"", "b"}}},
      {"\"", {{"", {}}}},
      {"a=\"", {{"a", ""}}},
      {"\"a=\"", {{"a", ""}}},
      {"a   b\t\tc", {{"a", {}}, {"b", {}}, {"c", {}}}},
      {"a \xA0 b", {{"a", {}}, {"b", {}}}},
      {"a   ", {{"a", {}}}},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The tokenizer writes NULs into the text, so it needs a copy that may be changed.
    std::string text = c.text;
    // Makes the terminator part of the string's size, so size() - 1 below is its index.
    text.push_back('\0');
    char* cursor = text.data();
    std::vector<Token> tokens;
    while (*cursor != '\0' && tokens.size() < 10) {
      char* name = nullptr;
      // Starts as a pointer that is not null, so a word without a value passes only if the
      // tokenizer stores the null itself.
      char* value = reinterpret_cast<char*>(1);
      char* next = take_next_parameter(cursor, &name, &value);
      // The cursor must move with each word, or a caller that loops until the NUL would never
      // finish.
      ASSERT_GT(next, cursor);
      // It may stop on the terminator but not go past it, or the caller would read beyond the
      // text.
      ASSERT_LE(next, text.data() + text.size() - 1);
      tokens.push_back({name, value != nullptr ? std::optional<std::string>(value) : std::nullopt});
      cursor = next;
    }
    EXPECT_EQ(tokens, c.tokens);
  }
}

TEST(Tokenizer, SkipWhitespace) {
  struct SkipCase {
    const char* text;
    size_t skipped;
  };
  // The byte A0 counts as a blank but 85 does not, in line with char_class_table, where 160 has
  // the 0x20 bit and 133 has no bit at all.
  const SkipCase cases[] = {{"", 0}, {"a", 0}, {" \t\n\v\f\ra", 6}, {"\xA0x", 1}, {"\x85x", 0}, {"   ", 3}};
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<size_t>(skip_whitespace(c.text) - c.text), c.skipped);
  }
}

TEST(Tokenizer, OptionListHas) {
  struct ListCase {
    const char* list;
    const char* word;
    int32_t has;
  };
  // A word matches only a complete item between commas, with the same case and no blanks trimmed.
  // That keeps no_disable_early_pci_dma from also turning on disable_early_pci_dma, which it
  // contains. Empty items are skipped, and an empty word is not found in an empty list.
  const ListCase cases[] = {
      {"novamap", "novamap", 1},   {"debug,novamap", "novamap", 1}, {"novamap,debug", "novamap", 1},
      {"novamap2", "novamap", 0},  {"novama", "novamap", 0},         {"", "novamap", 0},
      {",,novamap,", "novamap", 1}, {" novamap", "novamap", 0},       {"novamap ", "novamap", 0},
      {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},     {"Debug", "debug", 0},
      {"", "", 0},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.word);
    EXPECT_EQ(option_list_has(c.list, c.word), c.has);
  }
}

TEST(Numbers, ParseUnsigned) {
  struct NumberCase {
    const char* text;
    uint32_t base;
    uint64_t value;
    size_t end;
  };
  // Base 0 picks the base from the text: 0x before a hex digit means 16, another leading 0 means
  // 8, anything else 10. "0xg" therefore reads as octal 0 and stops at the x, whereas an explicit
  // base 16 skips the 0x without looking further and ends at 2. "09" stops at the 9, which is no
  // octal digit. Neither blanks nor signs are accepted. Too large a value keeps its low 64 bits,
  // but all its digits are still consumed.
  const NumberCase cases[] = {
      {"0x1f", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"0xg", 0, 0, 1},
      {"0x", 0, 0, 1},
      {"017", 0, 15, 3},
      {"09", 0, 0, 1},
      {"0", 0, 0, 1},
      {"123abc", 0, 123, 3},
      {"", 0, 0, 0},
      {"-5", 0, 0, 0},
      {" 5", 0, 0, 0},
      {"0x10", 16, 16, 4},
      {"0xg", 16, 0, 2},
      {"ff", 16, 255, 2},
      {"FFz", 16, 255, 2},
      {"0x10", 10, 0, 1},
      {"1024x768", 10, 1024, 4},
      {"101012", 2, 21, 5},
      {"18446744073709551615", 10, UINT64_MAX, 20},
      {"18446744073709551616", 10, 0, 20},  // wraps
      {"0x1ffffffffffffffff", 0, UINT64_MAX, 19},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value);
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end);
    // The end pointer is optional, and leaving it out must not change the value.
    EXPECT_EQ(parse_unsigned(c.text, nullptr, c.base), c.value);
  }
}

// The table is data typed by hand: check every code against the classes.
TEST(Numbers, CharClassTable) {
  struct Range {
    uint8_t bit;
    int first;
    int last;
  };
  // Ranges overlap on purpose and their bits add up. Code 65 is in 0x01 and 0x40 and must read
  // 0x41; code 32 is in 0x20 and 0x80 and must read 0xA0. Codes 128 to 159 are in no range, so
  // their entries must be 0.
  const Range ranges[] = {
      {0x01, 65, 90},   {0x01, 192, 214}, {0x01, 216, 222}, {0x02, 97, 122},  {0x02, 223, 246},
      {0x02, 248, 255}, {0x04, 48, 57},   {0x08, 0, 31},    {0x08, 127, 127}, {0x10, 33, 47},
      {0x10, 58, 64},   {0x10, 91, 96},   {0x10, 123, 126}, {0x10, 161, 191}, {0x10, 215, 215},
      {0x10, 247, 247}, {0x20, 9, 13},    {0x20, 32, 32},   {0x20, 160, 160}, {0x40, 65, 70},
      {0x40, 97, 102},  {0x80, 32, 32},   {0x80, 160, 160},
  };
  // Walks all 256 codes instead of just the ranges, so a stray bit on a code outside a class is
  // found as well as a missing one.
  for (int code = 0; code < 256; ++code) {
    uint8_t expected = 0;
    for (const Range& r : ranges) {
      if (code >= r.first && code <= r.last) expected |= r.bit;
    }
    EXPECT_EQ(char_class_table[code], expected) << "code " << code;
  }
}

}  // namespace
