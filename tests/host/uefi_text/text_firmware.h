// A small stand-in for the firmware as the stub's text routines see it: a
// ConOut that records every OutputString call as its UTF-16 units, and pool
// allocation with exact-size host blocks (so ASan sees any overrun) and
// failure injection. The option globals are put back to their load values.
// Host only.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "efi.h"
#include "firmware.h"
#include "option_globals.h"
#include "options.h"

// The UEFI records are hidden-visibility types; so is everything holding them.
#pragma GCC visibility push(hidden)

namespace text_test {

using Units = std::vector<uint16_t>;

struct TextFirmware {
  EFI_SYSTEM_TABLE system{};
  EFI_BOOT_SERVICES boot{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};

  std::vector<Units> calls;              // one entry per OutputString
  std::map<void*, size_t> live_pools;    // pool blocks not yet freed
  std::vector<EFI_MEMORY_TYPE> pool_types;
  uint32_t pool_calls = 0;
  uint32_t fail_pool_call = 0;           // 1-based call number that fails; 0: none
  EFI_STATUS pool_failure = EFI_OUT_OF_RESOURCES;

  static TextFirmware*& current() {
    static TextFirmware* instance = nullptr;
    return instance;
  }

  static EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
    Units units;
    for (const CHAR16* p = text; *p != 0; ++p) units.push_back(*p);
    current()->calls.push_back(units);
    return EFI_SUCCESS;
  }

  static EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    TextFirmware& fw = *current();
    ++fw.pool_calls;
    if (fw.pool_calls == fw.fail_pool_call) return fw.pool_failure;
    void* block = malloc(size == 0 ? 1 : size);
    memset(block, 0xA5, size);  // pool memory is not cleared
    fw.live_pools[block] = size;
    fw.pool_types.push_back(type);
    *buffer = block;
    return EFI_SUCCESS;
  }

  static EFI_STATUS free_pool(void* buffer) {
    TextFirmware& fw = *current();
    auto found = fw.live_pools.find(buffer);
    EXPECT_NE(found, fw.live_pools.end()) << "FreePool of a block never allocated";
    if (found == fw.live_pools.end()) return EFI_INVALID_PARAMETER;
    free(buffer);
    fw.live_pools.erase(found);
    return EFI_SUCCESS;
  }

  TextFirmware() {
    system.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    system.ConOut = &con_out;
    system.BootServices = &boot;
    con_out.OutputString = output_string;
    boot.AllocatePool = allocate_pool;
    boot.FreePool = free_pool;
    current() = this;
    firmware_system_table = &system;
    fake::reset_option_globals();
  }
  ~TextFirmware() {
    for (auto& [block, size] : live_pools) free(block);
    firmware_system_table = nullptr;
    current() = nullptr;
  }
  TextFirmware(const TextFirmware&) = delete;
  TextFirmware& operator=(const TextFirmware&) = delete;

  // Everything written, all calls joined, as UTF-16 units.
  Units all_units() const {
    Units joined;
    for (const Units& call : calls) joined.insert(joined.end(), call.begin(), call.end());
    return joined;
  }
  // The same, for text that is plain ASCII (CR dropped for readability).
  std::string all_ascii() const {
    std::string text;
    for (uint16_t unit : all_units()) {
      if (unit != 0x0D) text.push_back(static_cast<char>(unit));
    }
    return text;
  }
};

// UTF-16 units of an ASCII or u"" literal, without its NUL.
inline Units units_of(const char16_t* text) {
  Units units;
  for (const char16_t* p = text; *p != 0; ++p) units.push_back(static_cast<uint16_t>(*p));
  return units;
}

}  // namespace text_test

#pragma GCC visibility pop
