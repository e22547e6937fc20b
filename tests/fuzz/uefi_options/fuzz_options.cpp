// libFuzzer target: the command-line builder and the option parser over
// arbitrary UTF-16 load options. The load options sit in an exact-size
// block and every pool allocation is one too, so ASan sees any access past
// them. Checks: the line is valid UTF-8 of at most 1023 bytes, its size is
// its length + 1 and its allocation holds at least that; parsing leaves the
// line unchanged, gives its copy back and never fails with a working pool;
// the tokenizer stays inside the text and always advances.
// Host only: built with -fsanitize=fuzzer,address,undefined.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "efi.h"
#include "firmware.h"
#include "graphics_option.h"
#include "options.h"

#pragma GCC visibility push(hidden)

namespace {

std::map<void*, size_t> live_pools;

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE, UINTN size, void** buffer) {
  void* block = malloc(size == 0 ? 1 : size);
  memset(block, 0xA5, size);
  live_pools[block] = size;
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS free_pool(void* buffer) {
  if (live_pools.erase(buffer) != 1) abort();  // never allocated, or twice
  free(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
  size_t units = 0;
  while (text[units] != 0) ++units;
  if (units > 127) abort();  // one console chunk at most
  return EFI_SUCCESS;
}

bool valid_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    uint32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = value << 6 | (next & 0x3F);
    }
    const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < minimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

void tokenize(const char* line) {
  std::string copy = line;
  char* const end = copy.data() + copy.size();
  char* cursor = skip_whitespace(copy.data());
  while (*cursor != '\0') {
    char* name = nullptr;
    char* value = nullptr;
    char* next = take_next_parameter(cursor, &name, &value);
    if (next <= cursor || next > end) abort();
    if (name < cursor || name > end || (value != nullptr && (value < cursor || value > end))) abort();
    cursor = next;
  }
}

}  // namespace

#pragma GCC visibility pop

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
  con_out.OutputString = output_string;
  EFI_BOOT_SERVICES boot{};
  boot.AllocatePool = allocate_pool;
  boot.FreePool = free_pool;
  EFI_SYSTEM_TABLE system{};
  system.ConOut = &con_out;
  system.BootServices = &boot;
  firmware_system_table = &system;
  log_threshold = log_threshold_default;

  // The load options as the firmware hands them over: exactly size bytes.
  auto* options = static_cast<uint8_t*>(malloc(size == 0 ? 1 : size));
  if (size != 0) memcpy(options, data, size);
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.LoadOptions = size == 0 ? nullptr : options;
  image.LoadOptionsSize = static_cast<uint32_t>(size);

  uint32_t line_size = 0;
  char* line = build_command_line(&image, &line_size);
  if (line == nullptr) abort();
  const std::string text = line;
  if (text.size() > command_line_max || line_size != text.size() + 1) abort();
  if (live_pools.size() != 1 || live_pools[line] < line_size) abort();
  if (!valid_utf8(text)) abort();

  if (apply_boot_options(line) != EFI_SUCCESS) abort();
  if (text != line || live_pools.size() != 1) abort();
  tokenize(line);

  // The parser also takes 8-bit text that did not come through the builder.
  std::string raw(reinterpret_cast<const char*>(data), size);
  if (apply_boot_options(raw.c_str()) != EFI_SUCCESS) abort();
  if (raw != std::string(reinterpret_cast<const char*>(data), size)) abort();
  tokenize(raw.c_str());
  if (log_threshold != 4 && log_threshold != 7 && log_threshold != 10) abort();
  if (static_cast<uint32_t>(framebuffer_request.kind) > 4) abort();

  free_pool(line);
  if (!live_pools.empty()) abort();
  free(options);
  return 0;
}
