// Memory routines the compiler may call for the probe's zero-initialised
// records. Same running state as probe.cpp.
#include <stddef.h>

extern "C" void* memset(void* target, int value, size_t length) {
  auto* bytes = static_cast<unsigned char*>(target);
  while (length--) *bytes++ = static_cast<unsigned char>(value);
  return target;
}

extern "C" void* memcpy(void* target, const void* source, size_t length) {
  auto* to = static_cast<unsigned char*>(target);
  const auto* from = static_cast<const unsigned char*>(source);
  while (length--) *to++ = *from++;
  return target;
}
