// Shared fixture of the UEFI stub suites: a fresh fake firmware per test, the
// stub's globals back at their load-time values, and a way to run the road up
// to firmware_reentry.
#pragma once

#include <gtest/gtest.h>
#include <libfdt.h>
#include <setjmp.h>

#include <memory>
#include <string>
#include <vector>

#include "cpu_state.h"
#include "entry.h"
#include "fake_firmware.h"
#include "firmware.h"
#include "option_globals.h"
#include "options.h"

class StubTest : public ::testing::Test {
 protected:
  StubTest() { fresh_firmware(); }

  // A new fake firmware and the stub's globals at their load-time values; for
  // tables of cases that each need a firmware of their own.
  void fresh_firmware() {
    owned.reset();
    owned = std::make_unique<fake::Firmware>();
    fw = owned.get();
    firmware_system_table = fw->system_table();
    identity_runtime_mapping = 0;
    cpu_state_record = nullptr;
    fake::reset_option_globals();
  }

  // Console text printed so far (CR LF shown as LF).
  std::string console() const { return fw->console_text(); }

  std::unique_ptr<fake::Firmware> owned;
  fake::Firmware* fw = nullptr;
};

struct RoadResult {
  bool reentered;
  EFI_STATUS status;
  fake::Reentry reentry;
};

// Runs uefi_image_entry; a call of firmware_reentry ends it as "reentered".
inline RoadResult run_road(fake::Firmware& fw, EFI_SYSTEM_TABLE* table = nullptr) {
  fw.reentry_armed = true;
  if (setjmp(fw.reentry_jump) == 0) {
    const EFI_STATUS status =
        uefi_image_entry(fw.image_handle(), table != nullptr ? table : fw.system_table());
    fw.reentry_armed = false;
    return {false, status, {}};
  }
  fw.reentry_armed = false;
  return {true, EFI_SUCCESS, fw.reentry};
}

// A small device tree built with libfdt in the fake's arena.
inline void* make_tree(fake::Firmware& fw, uint32_t reservations = 0,
                       const char* chosen_bootargs = nullptr, uint32_t room = 4096) {
  void* tree = fw.arena_alloc(room, 8);
  EXPECT_EQ(fdt_create_empty_tree(tree, static_cast<int>(room)), 0);
  for (uint32_t i = 0; i < reservations; ++i) {
    EXPECT_EQ(fdt_add_mem_rsv(tree, 0x48000000ull + i * 0x100000, 0x1000), 0);
  }
  const int memory = fdt_add_subnode(tree, 0, "memory@40000000");
  EXPECT_GE(memory, 0);
  EXPECT_EQ(fdt_setprop_string(tree, memory, "device_type", "memory"), 0);
  if (chosen_bootargs != nullptr) {
    const int chosen = fdt_add_subnode(tree, 0, "chosen");
    EXPECT_EQ(fdt_setprop_string(tree, chosen, "bootargs", chosen_bootargs), 0);
  }
  EXPECT_EQ(fdt_pack(tree), 0);
  return tree;
}

inline uint32_t be32_at(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t be64_at(const void* at) {
  return (uint64_t{be32_at(at)} << 32) | be32_at(static_cast<const uint8_t*>(at) + 4);
}
inline uint32_t kovra_address(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}
inline void* at_address(uint64_t address) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}
