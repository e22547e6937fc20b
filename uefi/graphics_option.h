// The graphics request in the value of the option "video": the text after
// "efifb:" becomes framebuffer_request. Nothing here talks to the firmware or
// prints: an item that cannot be understood is skipped in silence.
// State: firmware's mode (SVC), MMU and caches as the firmware left them, on
// the firmware's stack, while the boot options are applied; the request is
// initialised data reached PC-relatively.
#pragma once

#include "graphics_output.h"

#pragma GCC visibility push(hidden)

// Applies each ','-separated item of text (NUL-terminated) to
// framebuffer_request in order: mode=N, WxH[-rgb|-bgr|-D], auto, list. Fields
// an item does not name keep what earlier items or calls stored.
void parse_framebuffer_option(const char* text);

// True when text begins with every byte of prefix (an empty prefix always).
[[nodiscard]] bool text_begins_with(const char* text, const char* prefix);

#pragma GCC visibility pop
