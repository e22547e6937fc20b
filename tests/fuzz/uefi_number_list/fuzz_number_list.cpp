// libFuzzer target: the number readers over arbitrary text. The first byte
// picks the array size (0 to 31); the array is an exact-size block, so ASan
// sees any store past it, and the text is an exact-size NUL-terminated copy.
// Checks: every returned position lies within the text; a list never stores
// beyond element 0 when its size is 0; element 0 is never negative; list
// items report a kind of 0 to 3 and move the cursor forward only.
// Host only: built with -fsanitize=fuzzer,address,undefined.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "options.h"

namespace {

void check_within(const char* position, const char* text, size_t length) {
  if (position < text || position > text + length) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t elements = data[0] & 31;
  const size_t length = size - 1;
  char* text = static_cast<char*>(malloc(length + 1));
  memcpy(text, data + 1, length);
  text[length] = '\0';
  const size_t real_length = strlen(text);

  // A size of 0 still stores into element 0, so give it one element.
  const uint32_t block = elements == 0 ? 1 : elements;
  auto* array = static_cast<int32_t*>(malloc(block * sizeof(int32_t)));
  memset(array, 0x6b, block * sizeof(int32_t));
  const char* end = parse_number_list(text, elements, array);
  check_within(end, text, real_length);
  if (array[0] < 0) abort();
  free(array);

  const char* cursor = text;
  for (int items = 0; items < 64; ++items) {
    const char* before = cursor;
    int32_t value = 0;
    const auto kind = static_cast<uint32_t>(parse_list_item(&cursor, &value));
    if (kind > 3 || cursor < before) abort();
    check_within(cursor, text, real_length);
    if (kind == 0) break;
    if (kind == 3) ++cursor;  // step over the range's '-'
  }

  (void)parse_signed(text, &end, 0);
  check_within(end, text, real_length);
  (void)parse_size_suffix(text, &end);
  check_within(end, text, real_length);

  free(text);
  return 0;
}
