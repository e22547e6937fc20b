// String and memory routines (declared in rt/string_routines.h).
// Any mode, MMU and caches on or off, no statics: safe before the
// address-table fix-up. Built with -fno-tree-loop-distribute-patterns so that
// the compiler never turns these loops back into calls to themselves.
#include "string_routines.h"

#include <stdint.h>

extern "C" {

// Plain byte loops behind the C library's memory and string calls, exported with C linkage under
// the name KOVRA_RT yields. The memory routines go by their count alone, so a count of zero
// touches nothing, while the text routines without a limit need a terminated string. Comparisons
// look at unsigned bytes and return exactly -1, 0 or 1. Only strstr builds on others here, strlen
// and strncmp, and it names them through KOVRA_RT so that both builds reach these versions.
void* KOVRA_RT(memset)(void* destination, int value, size_t count) {
  auto* out = static_cast<uint8_t*>(destination);
  const auto byte = static_cast<uint8_t>(value);
  for (size_t i = 0; i < count; ++i) out[i] = byte;
  return destination;
}

void* KOVRA_RT(memcpy)(void* destination, const void* source, size_t count) {
  auto* out = static_cast<uint8_t*>(destination);
  const auto* in = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < count; ++i) out[i] = in[i];
  return destination;
}

void* KOVRA_RT(memmove)(void* destination, const void* source, size_t count) {
  auto* out = static_cast<uint8_t*>(destination);
  const auto* in = static_cast<const uint8_t*>(source);
  // Compare as integers: the two areas may belong to different objects.
  if (reinterpret_cast<uintptr_t>(out) <= reinterpret_cast<uintptr_t>(in)) {
    for (size_t i = 0; i < count; ++i) out[i] = in[i];
  } else {
    // With the destination above the source, a forward copy would overwrite bytes not yet read:
    // for out = in + 1 and count 3 it would spread in[0] over all three. Going down moves in[2],
    // in[1], in[0]. The index is i - 1 because an unsigned i cannot drop below zero to end the
    // loop.
    for (size_t i = count; i != 0; --i) out[i - 1] = in[i - 1];
  }
  return destination;
}

int KOVRA_RT(memcmp)(const void* left, const void* right, size_t count) {
  const auto* a = static_cast<const uint8_t*>(left);
  const auto* b = static_cast<const uint8_t*>(right);
  for (size_t i = 0; i < count; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

void* KOVRA_RT(memchr)(const void* memory, int value, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(memory);
  const auto byte = static_cast<uint8_t>(value);
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] == byte) return const_cast<uint8_t*>(bytes + i);
  }
  return nullptr;
}

size_t KOVRA_RT(strlen)(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

// The limit is tested before the byte is read, so text[limit] is never touched and unterminated
// text yields limit.
size_t KOVRA_RT(strnlen)(const char* text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return length;
}

int KOVRA_RT(strcmp)(const char* left, const char* right) {
  const auto* a = reinterpret_cast<const uint8_t*>(left);
  const auto* b = reinterpret_cast<const uint8_t*>(right);
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (*a == '\0') return 0;
  }
}

int KOVRA_RT(strncmp)(const char* left, const char* right, size_t limit) {
  const auto* a = reinterpret_cast<const uint8_t*>(left);
  const auto* b = reinterpret_cast<const uint8_t*>(right);
  for (size_t i = 0; i < limit; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    // Both strings end here; going on would compare bytes behind the terminators.
    if (a[i] == '\0') return 0;
  }
  return 0;
}

char* KOVRA_RT(strchr)(const char* text, int value) {
  const auto wanted = static_cast<char>(value);
  for (;; ++text) {
    if (*text == wanted) return const_cast<char*>(text);  // also finds the NUL
    if (*text == '\0') return nullptr;
  }
}

char* KOVRA_RT(strrchr)(const char* text, int value) {
  const auto wanted = static_cast<char>(value);
  const char* found = nullptr;
  for (;; ++text) {
    // Recorded before the NUL test, so a search for 0 returns the terminator.
    if (*text == wanted) found = text;
    if (*text == '\0') return const_cast<char*>(found);
  }
}

char* KOVRA_RT(strstr)(const char* text, const char* needle) {
  const size_t needle_length = KOVRA_RT(strlen)(needle);
  // An empty needle enters the loop even on empty text and matches at once, because strncmp with
  // limit 0 returns 0.
  for (; *text != '\0' || needle_length == 0; ++text) {
    if (KOVRA_RT(strncmp)(text, needle, needle_length) == 0) return const_cast<char*>(text);
  }
  return nullptr;
}

}  // extern "C"
