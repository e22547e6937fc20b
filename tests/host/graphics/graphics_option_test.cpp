// The graphics request in the value of "video": the items of the text after
// "efifb:" and what each leaves in framebuffer_request. Host only.
#include <gtest/gtest.h>

#include "graphics_option.h"
#include "options.h"
#include "stub_fixture.h"

namespace {

using Kind = FramebufferRequestKind;

// Every case starts from this record, so that fields an item must not write
// show whether it wrote them.
constexpr FramebufferRequest start{Kind::none, 7, 9, 5, 3};

void expect_request(const FramebufferRequest& want) {
  EXPECT_EQ(framebuffer_request.kind, want.kind);
  EXPECT_EQ(framebuffer_request.mode_or_width, want.mode_or_width);
  EXPECT_EQ(framebuffer_request.height, want.height);
  EXPECT_EQ(framebuffer_request.format, want.format);
  EXPECT_EQ(framebuffer_request.depth, want.depth);
}

TEST(GraphicsOption, ItemsAndWhatTheyStore) {
  struct Case {
    const char* text;
    FramebufferRequest want;
  };
  const Case cases[] = {
      {"", start},
      {"list", {Kind::list, 7, 9, 5, 3}},
      {"auto", {Kind::automatic, 7, 9, 5, 3}},
      {"auto,list", {Kind::list, 7, 9, 5, 3}},
      {"list,auto", {Kind::automatic, 7, 9, 5, 3}},
      {"1024x768", {Kind::resolution, 1024, 768, -1, 0}},
      {"1024x768-bgr", {Kind::resolution, 1024, 768, 1, 0}},
      {"1024x768-rgb", {Kind::resolution, 1024, 768, 0, 0}},
      {"1024x768-24", {Kind::resolution, 1024, 768, -1, 24}},
      {"1024x768-0", {Kind::resolution, 1024, 768, -1, 0}},
      {"1024x768-300", {Kind::resolution, 1024, 768, -1, 44}},
      {"4294967297x5", {Kind::resolution, 1, 5, -1, 0}},  // low 32 bits
      // Resolution forms that fail are skipped with nothing stored.
      {"1024X768", start},
      {"1024x", start},
      {"1024x768-", start},
      {"1024x768-rgbx", start},
      {"1024x768-rgb-24", start},
      {"1024x768 ", start},
      {" 1024x768", start},
      {"x768", start},
      {"1024x-768", start},
      {"mode=5", {Kind::mode_number, 5, 9, 5, 3}},
      {"mode=0x1f", {Kind::mode_number, 31, 9, 5, 3}},
      {"mode=0X1F", {Kind::mode_number, 31, 9, 5, 3}},
      {"mode=017", {Kind::mode_number, 15, 9, 5, 3}},
      {"mode=0x100000002", {Kind::mode_number, 2, 9, 5, 3}},
      {"mode=", {Kind::mode_number, 0, 9, 5, 3}},
      {"mode=,", {Kind::mode_number, 0, 9, 5, 3}},
      {"mode=0x", start},  // read as octal 0; the 'x' does not end the item
      {"mode=09", start},
      {"mode=5x", start},
      {"MODE=5", start},
      {"mode5", start},
      {"autox", start},
      {"lists", start},
      {"Auto", start},
      {",,auto", {Kind::automatic, 7, 9, 5, 3}},
      {"auto,", {Kind::automatic, 7, 9, 5, 3}},
      {"auto,,foo", {Kind::automatic, 7, 9, 5, 3}},
      // Later items change only their own fields.
      {"1024x768,foo,mode=2", {Kind::mode_number, 2, 768, -1, 0}},
      {"800x600-bgr,list", {Kind::list, 800, 600, 1, 0}},
      {"640x480-16,1024x768-rgb", {Kind::resolution, 1024, 768, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    framebuffer_request = start;
    parse_framebuffer_option(c.text);
    expect_request(c.want);
  }
}

TEST(GraphicsOption, PrefixTest) {
  struct Case {
    const char* text;
    const char* prefix;
    bool want;
  };
  const Case cases[] = {
      {"abc", "", true}, {"", "", true},       {"abc", "ab", true},     {"abc", "abc", true},
      {"ab", "abc", false}, {"abd", "abc", false}, {"mode=5", "mode=", true}, {"", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.prefix);
    EXPECT_EQ(text_begins_with(c.text, c.prefix), c.want);
  }
}

// The options hand every "video=efifb:" value to the parser in order, and
// nothing else.
class GraphicsOptionLine : public StubTest {};

TEST_F(GraphicsOptionLine, OptionsApplyTheRequestsInOrder) {
  struct Case {
    const char* line;
    FramebufferRequest want;
  };
  const Case cases[] = {
      {"video=efifb:auto video=efifb:800x600", {Kind::resolution, 800, 600, -1, 0}},
      {"video=efifb:800x600 video=efifb:auto", {Kind::automatic, 800, 600, -1, 0}},
      {"video=efifb:list", {Kind::list, 0, 0, 0, 0}},
      {"video=efifb:", {Kind::none, 0, 0, 0, 0}},
      {"video=vesafb:list video=efifb", {Kind::none, 0, 0, 0, 0}},
      {"video \"video=efifb:mode=3\"", {Kind::mode_number, 3, 0, 0, 0}},
      {"-- video=efifb:list", {Kind::none, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    framebuffer_request = {};
    EXPECT_EQ(apply_boot_options(c.line), EFI_SUCCESS);
    expect_request(c.want);
  }
  framebuffer_request = {};
}

}  // namespace
