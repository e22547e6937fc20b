// The device tree built for the kernel (read back with libfdt) and the exit
// from boot services, against the fake firmware.
#include "handover.h"

#include <string.h>

#include "stub_fixture.h"

namespace {

using fake::Service;

class HandoverTest : public StubTest {
 protected:
  EFI_STATUS build(const char* command_line, const void* source = nullptr,
                   uint32_t source_size = 0, uint64_t initrd_address = 0,
                   uint64_t initrd_size = 0) {
    return build_devicetree_and_exit(fw->image_handle(), &tree_address, initrd_address,
                                     initrd_size, command_line, source, source_size);
  }
  const void* tree() const { return at_address(tree_address); }
  int chosen() const { return fdt_path_offset(tree(), "/chosen"); }
  // The property's bytes, or empty when absent.
  std::vector<uint8_t> property(const char* name) const {
    int length = 0;
    const auto* value = static_cast<const uint8_t*>(fdt_getprop(tree(), chosen(), name, &length));
    if (value == nullptr) return {};
    return std::vector<uint8_t>(value, value + length);
  }
  // The final memory map the tree names.
  EFI_MEMORY_DESCRIPTOR final_descriptor(uint32_t index) const {
    EFI_MEMORY_DESCRIPTOR d;
    const uint32_t stride = be32_at(property("kovra,uefi-mmap-desc-size").data());
    memcpy(&d,
           static_cast<const uint8_t*>(at_address(be64_at(property("kovra,uefi-mmap-start").data()))) +
               index * stride,
           sizeof d);
    return d;
  }
  // The tree pages and pool blocks the builder holds (none on failure).
  void expect_nothing_left_of_the_build() {
    EXPECT_EQ(fw->live_page_count(), 0u);
    EXPECT_EQ(fw->bad_frees, 0);
  }

  uint32_t tree_address = 0xabcd;
};

TEST_F(HandoverTest, EmptyTreeCarriesChosenAndTheFinalMap) {
  ASSERT_EQ(build("console=ttyAMA0"), EFI_SUCCESS);
  EXPECT_TRUE(fw->boot_services_exited());
  EXPECT_EQ(fw->calls_after_exit(), 0);
  ASSERT_NE(tree_address, 0xabcdu);
  EXPECT_EQ(fw->pages_allocated_at(tree_address), 512u);
  ASSERT_EQ(fdt_check_header(tree()), 0);
  EXPECT_EQ(fdt_num_mem_rsv(tree()), 0);
  for (const char* cells : {"#address-cells", "#size-cells"}) {
    int length = 0;
    const void* value = fdt_getprop(tree(), 0, cells, &length);
    ASSERT_EQ(length, 4) << cells;
    EXPECT_EQ(be32_at(value), 2u) << cells;
  }
  ASSERT_GE(chosen(), 0);
  const std::vector<uint8_t> bootargs = property("bootargs");
  EXPECT_EQ(std::string(bootargs.begin(), bootargs.end()), std::string("console=ttyAMA0", 16));
  EXPECT_TRUE(property("kovra,initrd-start").empty());
  EXPECT_EQ(be64_at(property("kovra,uefi-system-table").data()),
            reinterpret_cast<uintptr_t>(fw->system_table()));
  EXPECT_EQ(property("kovra,uefi-mmap-start").size(), 8u);
  EXPECT_EQ(be32_at(property("kovra,uefi-mmap-size").data()), fw->memory_map.size() * 48);
  EXPECT_EQ(be32_at(property("kovra,uefi-mmap-desc-size").data()), 48u);
  EXPECT_EQ(be32_at(property("kovra,uefi-mmap-desc-ver").data()), 1u);
  for (const char* name : {"kovra,uefi-mmap-start", "kovra,uefi-mmap-size",
                           "kovra,uefi-mmap-desc-size", "kovra,uefi-mmap-desc-ver"}) {
    const std::vector<uint8_t> value = property(name);
    EXPECT_FALSE(std::all_of(value.begin(), value.end(), [](uint8_t b) { return b == 0xff; }))
        << name;
  }
  // The final map is held for the kernel, with the packed runtime addresses
  // (regions 0 and 2 of the default map) that SetVirtualAddressMap received.
  EXPECT_EQ(final_descriptor(0).VirtualStart, 0x20000000u);
  EXPECT_EQ(final_descriptor(2).VirtualStart, 0x20010000u + 0x2000u);
  EXPECT_EQ(final_descriptor(3).VirtualStart, 0u);
  ASSERT_EQ(fw->set_virtual_address_map_calls.size(), 1u);
  EXPECT_EQ(fw->set_virtual_address_map_calls[0].size, 2u * 48);
  // Held: the runtime copies' buffer and the final map.
  EXPECT_EQ(fw->live_pool.size(), 2u);
  EXPECT_EQ(console(), "EFI stub: Exiting boot services...\n");
}

TEST_F(HandoverTest, NothingRunsBetweenTheFinalReadAndTheExit) {
  ASSERT_EQ(build(""), EFI_SUCCESS);
  const auto last_read = std::find(fw->log.rbegin(), fw->log.rend(), "GetMemoryMap");
  ASSERT_NE(last_read, fw->log.rend());
  ASSERT_NE(last_read, fw->log.rbegin());
  EXPECT_EQ(*(last_read - 1), "ExitBootServices");
}

TEST_F(HandoverTest, SourceTreeIsCopiedWithoutReservations) {
  struct Case {
    const char* name;
    const char* command_line;
    const char* expected_bootargs;
  };
  const Case cases[] = {
      {"line replaces bootargs", "root=/dev/vda", "root=/dev/vda"},
      {"empty line keeps it", "", "from the tree"},
      {"no line keeps it", nullptr, "from the tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    void* source = make_tree(*fw, 3, "from the tree");
    ASSERT_EQ(fdt_num_mem_rsv(source), 3);
    const std::vector<uint8_t> before(static_cast<uint8_t*>(source),
                                      static_cast<uint8_t*>(source) + fdt_totalsize(source));
    ASSERT_EQ(build(c.command_line, source, fdt_totalsize(source)), EFI_SUCCESS);
    EXPECT_EQ(fdt_num_mem_rsv(tree()), 0);
    EXPECT_GE(fdt_path_offset(tree(), "/memory@40000000"), 0);
    const std::vector<uint8_t> bootargs = property("bootargs");
    EXPECT_EQ(std::string(bootargs.begin(), bootargs.end()),
              std::string(c.expected_bootargs, strlen(c.expected_bootargs) + 1));
    EXPECT_EQ(memcmp(before.data(), source, before.size()), 0);  // the source is untouched
    EXPECT_EQ(be32_at(static_cast<const uint8_t*>(tree()) + 4), fdt_totalsize(tree()));
    EXPECT_LT(fdt_totalsize(tree()), 8192u);  // packed
  }
}

TEST_F(HandoverTest, InitialRamDiskProperties) {
  ASSERT_EQ(build("x", nullptr, 0, 0xfffff000, 0x2000), EFI_SUCCESS);
  const std::vector<uint8_t> end = property("kovra,initrd-end");
  EXPECT_EQ(end, (std::vector<uint8_t>{0, 0, 0, 1, 0, 0, 0x10, 0}));
  EXPECT_EQ(be64_at(property("kovra,initrd-start").data()), 0xfffff000u);

  fresh_firmware();
  tree_address = 0;
  ASSERT_EQ(build("x", nullptr, 0, 0x48000000, 0), EFI_SUCCESS);
  EXPECT_TRUE(property("kovra,initrd-start").empty());
  EXPECT_TRUE(property("kovra,initrd-end").empty());
}

TEST_F(HandoverTest, SourceTreeSizeAndHeaderChecks) {
  struct Case {
    const char* name;
    int size_delta;      // given size = totalsize + delta; INT32_MIN: 0 (unknown)
    bool corrupt_magic;
    uint32_t room;       // of the source tree
    bool looping;        // a property whose length leads back to itself
    bool ok;
    const char* messages;
  };
  const char* construct = "EFI stub: ERROR: Unable to construct new device tree.\n";
  const Case cases[] = {
      {"size unknown", INT32_MIN, false, 4096, false, true, ""},
      {"size equal", 0, false, 4096, false, true, ""},
      {"one byte short", -1, false, 4096, false, false,
       "EFI stub: ERROR: Truncated device tree! foo!\n"},
      {"bad magic", 0, true, 4096, false, false, "EFI stub: ERROR: Device Tree header not valid!\n"},
      {"too large for 2 MiB", 0, false, 0x200000 + 4096, false, false, ""},
      {"walk that never ends", 0, false, 4096, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    void* source = make_tree(*fw, 0, nullptr, c.room);
    if (c.room > 0x200000) {
      // Fill the tree with one big property so that it cannot fit the 2 MiB.
      ASSERT_EQ(fdt_open_into(source, source, static_cast<int>(c.room)), 0);
      std::vector<uint8_t> blob(0x200000, 0x42);
      ASSERT_EQ(fdt_setprop(source, 0, "blob", blob.data(), static_cast<int>(blob.size())), 0);
    }
    const uint32_t total = fdt_totalsize(source);
    if (c.corrupt_magic) static_cast<uint8_t*>(source)[0] ^= 1;
    if (c.looping) {
      // The first property after the root's begin tag and name: its length
      // 0xfffffff4 makes libfdt's next tag the property itself.
      auto* bytes = static_cast<uint8_t*>(source);
      const uint32_t structure = fdt_off_dt_struct(source);
      bool patched = false;
      for (uint32_t at = structure + 8; at + 8 <= total && !patched; at += 4) {
        if (bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 0 && bytes[at + 3] == 3) {
          bytes[at + 4] = bytes[at + 5] = bytes[at + 6] = 0xff;
          bytes[at + 7] = 0xf4;
          patched = true;
        }
      }
      ASSERT_TRUE(patched);
    }
    const uint32_t given =
        c.size_delta == INT32_MIN ? 0 : static_cast<uint32_t>(static_cast<int>(total) + c.size_delta);
    tree_address = 0xabcd;
    const EFI_STATUS status = build("a", source, given);
    if (c.ok) {
      EXPECT_EQ(status, EFI_SUCCESS);
      continue;
    }
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(tree_address, 0xabcdu);
    EXPECT_EQ(console(), std::string("EFI stub: Exiting boot services...\n") + c.messages + construct);
    EXPECT_FALSE(fw->boot_services_exited());
    EXPECT_TRUE(fw->live_pool.empty());
    expect_nothing_left_of_the_build();
  }
}

TEST_F(HandoverTest, RefusedMapKeyReadsTheMapAgain) {
  // An event that runs between the final read and the exit allocates: the
  // map grows by a runtime region, and the key no longer matches.
  fw->exit_boot_services_answers = {EFI_INVALID_PARAMETER};
  int allocations_in_between = 0;
  fw->before_get_memory_map = [&](int call) {
    if (call == 3) {
      fw->memory_map.push_back({EFI_MEMORY_TYPE::EfiRuntimeServicesData,
                                fw->page_base() + 0x800000, 1, EFI_MEMORY_RUNTIME});
      ++allocations_in_between;
    }
  };
  ASSERT_EQ(build("a"), EFI_SUCCESS);
  EXPECT_EQ(allocations_in_between, 1);
  EXPECT_EQ(fw->calls(Service::GetMemoryMap), 3);
  EXPECT_EQ(fw->calls(Service::ExitBootServices), 2);
  EXPECT_EQ(be32_at(property("kovra,uefi-mmap-size").data()), fw->memory_map.size() * 48);
  EXPECT_EQ(final_descriptor(4).VirtualStart, 0x20020000u);
  ASSERT_EQ(fw->set_virtual_address_map_calls.size(), 1u);
  EXPECT_EQ(fw->set_virtual_address_map_calls[0].size, 3u * 48);  // second pass alone
  EXPECT_EQ(fw->live_pool.size(), 2u);  // no allocation for the second read
}

TEST_F(HandoverTest, ExitFailures) {
  const char* exit_failed = "EFI stub: ERROR: Exit boot services failed.\n";
  struct Case {
    const char* name;
    std::vector<EFI_STATUS> answers;
    int regions_added;  // to the final read
    bool runtime_at_final_read;  // the added regions are runtime ones at the final read
    bool runtime_at_second_read;  // ... become runtime ones at the read after a refusal
    size_t pool_left;             // the final map's buffer stays after some failures
    bool broken_second_read = false;  // that read reports a descriptor size of 0
    uint32_t second_read_claims_extra = 0;  // that read reports a map larger than the buffer
  };
  // The runtime buffer holds 1280 / 48 = 26 descriptors; 30 more regions
  // make the final buffer larger than that and the runtime copies overflow it.
  const Case cases[] = {
      {"other status", {EFI_DEVICE_ERROR}, 0, false, false, 1},
      {"refused twice", {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}, 0, false, false, 1},
      {"runtime regions beyond the room", {}, 30, true, false, 0},
      {"beyond the room at the second pass", {EFI_INVALID_PARAMETER}, 30, false, true, 1},
      {"descriptor size 0 at the second read", {EFI_INVALID_PARAMETER}, 0, false, false, 1, true},
      // Its walk would read past the buffer the map was read into; the exit
      // is not tried again.
      {"map larger than its buffer at the second read", {EFI_INVALID_PARAMETER}, 0, false, false,
       1, false, 0x10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    fw->exit_boot_services_answers = c.answers;
    fw->before_get_memory_map = [&](int call) {
      if (call == 2) {
        for (int i = 0; i < c.regions_added; ++i) {
          fw->memory_map.push_back({EFI_MEMORY_TYPE::EfiRuntimeServicesData,
                                    0x48000000ull + i * 0x10000, 1,
                                    c.runtime_at_final_read ? EFI_MEMORY_RUNTIME : 0});
        }
      }
      if (call == 4 && c.runtime_at_second_read) {
        for (auto& d : fw->memory_map) d.attribute |= EFI_MEMORY_RUNTIME;
      }
      const int second_read = c.regions_added != 0 ? 4 : 3;
      if (call == second_read && c.broken_second_read) {
        fw->override_descriptor_size = true;
        fw->reported_descriptor_size = 0;
      }
      if (call == second_read) fw->map_claims_extra = c.second_read_claims_extra;
    };
    tree_address = 0xabcd;
    EXPECT_EQ(build("a"), EFI_LOAD_ERROR);
    EXPECT_EQ(tree_address, 0xabcdu);
    EXPECT_FALSE(fw->boot_services_exited());
    EXPECT_EQ(console(), std::string("EFI stub: Exiting boot services...\n") + exit_failed);
    EXPECT_EQ(fw->live_pool.size(), c.pool_left);
    EXPECT_EQ(fw->calls(Service::ExitBootServices), static_cast<int>(c.answers.size()));
    EXPECT_TRUE(fw->set_virtual_address_map_calls.empty());
    expect_nothing_left_of_the_build();
  }
}

TEST_F(HandoverTest, EarlyFailures) {
  struct Case {
    const char* name;
    Service service;
    EFI_STATUS injected;
    EFI_STATUS expected;
    const char* messages;
  };
  const Case cases[] = {
      {"first map read", Service::GetMemoryMap, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Unable to retrieve UEFI memory map.\n"},
      {"tree pages", Service::AllocatePages, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,
       "EFI stub: Exiting boot services...\n"
       "EFI stub: ERROR: Unable to allocate memory for new device tree.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    fw->fail(c.service, 1, c.injected);
    EXPECT_EQ(build("a"), c.expected);
    EXPECT_EQ(console(), c.messages);
    EXPECT_TRUE(fw->live_pool.empty());
    expect_nothing_left_of_the_build();
  }
}

TEST_F(HandoverTest, RefusedVirtualMapZeroesTheFinalMap) {
  fw->set_virtual_address_map_status = EFI_UNSUPPORTED;
  ASSERT_EQ(build("a"), EFI_SUCCESS);
  EXPECT_EQ(final_descriptor(0).VirtualStart, 0u);
  EXPECT_EQ(final_descriptor(2).VirtualStart, 0u);
}

}  // namespace
