// The graphics request in the value of the option "video" (see
// graphics_option.h).
// State: firmware's mode (SVC), MMU and caches as the firmware left them, on
// the firmware's stack, while the boot options are applied. The text is the
// options' private pool copy, read here once and never kept.
#include "graphics_option.h"

#include <string.h>

#include "options.h"

// Zero at start: no request until an item is accepted.
FramebufferRequest framebuffer_request = {};

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool item_ends_at(const char* at) { return *at == '\0' || *at == ','; }

// mode=N, N in the automatic base; the item must end right after N.
bool take_mode_number(const char* item) {
  if (!text_begins_with(item, "mode=")) return false;
  const char* end = nullptr;
  const uint64_t number = parse_unsigned(item + 5, &end, 0);
  if (!item_ends_at(end)) return false;
  framebuffer_request.kind = FramebufferRequestKind::mode_number;
  framebuffer_request.mode_or_width = static_cast<uint32_t>(number);
  return true;
}

// WxH, WxH-rgb, WxH-bgr or WxH-D, all numbers decimal, 'x' in lower case.
bool take_resolution(const char* item) {
  if (!is_decimal_digit(item[0])) return false;
  const char* p = nullptr;
  const uint64_t width = parse_unsigned(item, &p, 10);
  if (p[0] != 'x' || !is_decimal_digit(p[1])) return false;
  const uint64_t height = parse_unsigned(p + 1, &p, 10);
  int32_t format = framebuffer_format_any;
  uint64_t depth = 0;
  if (*p == '-') {
    ++p;
    if (text_begins_with(p, "rgb")) {
      p += 3;
      format = static_cast<int32_t>(PixelRedGreenBlueReserved8BitPerColor);
    } else if (text_begins_with(p, "bgr")) {
      p += 3;
      format = static_cast<int32_t>(PixelBlueGreenRedReserved8BitPerColor);
    } else if (is_decimal_digit(*p)) {
      depth = parse_unsigned(p, &p, 10);
    } else {
      return false;
    }
  }
  if (!item_ends_at(p)) return false;
  framebuffer_request.kind = FramebufferRequestKind::resolution;
  framebuffer_request.mode_or_width = static_cast<uint32_t>(width);
  framebuffer_request.height = static_cast<uint32_t>(height);
  framebuffer_request.format = format;
  framebuffer_request.depth = static_cast<uint8_t>(depth);
  return true;
}

bool take_word(const char* item, const char* word, FramebufferRequestKind kind) {
  if (!text_begins_with(item, word) || !item_ends_at(item + strlen(word))) return false;
  framebuffer_request.kind = kind;
  return true;
}

}  // namespace

void parse_framebuffer_option(const char* text) {
  const char* item = text;
  while (*item != '\0') {
    // An item that fits no form is skipped with nothing stored.
    (void)(take_mode_number(item) || take_resolution(item) ||
           take_word(item, "auto", FramebufferRequestKind::automatic) ||
           take_word(item, "list", FramebufferRequestKind::list));
    while (*item != '\0' && *item != ',') ++item;
    if (*item == ',') ++item;
  }
}

bool text_begins_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}
