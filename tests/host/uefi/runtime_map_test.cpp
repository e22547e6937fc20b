// Packing of the runtime regions into virtual addresses and the installation
// through SetVirtualAddressMap.
#include "runtime_map.h"

#include <string.h>

#include "stub_fixture.h"

namespace {

// The virtual address at which packing is expected to start; the expected results below are
// written as offsets from it.
constexpr uint64_t V = 0x20000000;
constexpr uint64_t KiB = 0x400;
constexpr uint64_t MiB = 0x100000;

// The default virtual_start is a marker, not an address. Finding 0x5555 after a call shows that
// the descriptor was left alone.
struct Region {
  uint64_t physical;
  uint64_t pages;
  bool runtime;
  uint64_t virtual_start = 0x5555;
};

// Lays the descriptors out at the given stride, as firmware does. With a 48-byte stride the last 8
// bytes of each slot keep the 0x77 filler, so comparing whole slots also shows whether the tail
// was copied.
std::vector<uint8_t> make_map(const std::vector<Region>& regions, uint32_t descriptor_size) {
  std::vector<uint8_t> map(regions.size() * descriptor_size, 0x77);
  for (size_t i = 0; i < regions.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = static_cast<uint32_t>(regions[i].runtime ? EFI_MEMORY_TYPE::EfiRuntimeServicesData
                                                      : EFI_MEMORY_TYPE::EfiConventionalMemory);
    d.PhysicalStart = regions[i].physical;
    d.VirtualStart = regions[i].virtual_start;
    d.NumberOfPages = regions[i].pages;
    // The runtime bit in the attributes is set together with a runtime type, so the map is
    // consistent whichever of the two the code looks at.
    d.Attribute = regions[i].runtime ? EFI_MEMORY_RUNTIME | 0xf : 0xf;
    memcpy(map.data() + i * descriptor_size, &d, sizeof d);
  }
  return map;
}

// Copies the descriptor out before reading it, because a slot inside a byte vector has no
// guaranteed alignment.
uint64_t virtual_start_of(const uint8_t* map, uint32_t descriptor_size, size_t index) {
  EFI_MEMORY_DESCRIPTOR d;
  memcpy(&d, map + index * descriptor_size, sizeof d);
  return d.VirtualStart;
}

using RuntimeMapTest = StubTest;

TEST_F(RuntimeMapTest, PacksRegionsUpwardFromTheBase) {
  // Physical addresses: 8 KiB past a 64 KiB boundary; 2 MiB-aligned and 2 MiB
  // long; 2 MiB-aligned but only 64 KiB long; a non-runtime region between.
  const std::vector<Region> regions = {
      {0x48010000 + 8 * KiB, 3, true},
      {0x40000000, 100, false},
      {0x48200000, 512, true},
      {0x48600000, 16, true},
  };
  // The first region keeps its 8 KiB offset and ends at V + 0x5000. The second, 2 MiB long and
  // aligned, moves up to V + 2 MiB and ends at V + 4 MiB, where the 64 KiB one follows directly.
  // The region that is not runtime keeps its marker.
  const uint64_t expected[] = {V + 8 * KiB, 0x5555, V + 2 * MiB, V + 4 * MiB};
  for (const uint32_t descriptor_size : {40u, 48u}) {
    SCOPED_TRACE(testing::Message() << "descriptor size " << descriptor_size);
    std::vector<uint8_t> map = make_map(regions, descriptor_size);
    std::vector<uint8_t> copies(map.size() + 8 * descriptor_size, 0);
    // Starts at a wrong value, so the check for 3 shows that the function sets the count itself
    // and does not add to it.
    uint32_t count = 99;
    ASSERT_TRUE(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()),
                                                 descriptor_size, copies.data(), &count,
                                                 static_cast<uint32_t>(copies.size())));
    ASSERT_EQ(count, 3u);
    for (size_t i = 0; i < regions.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(virtual_start_of(map.data(), descriptor_size, i), expected[i]);
    }
    // The copies are the whole runtime descriptors, in map order.
    EXPECT_EQ(memcmp(copies.data(), map.data(), descriptor_size), 0);
    // Slots 1 and 2 must equal map entries 2 and 3, since entry 1 is not runtime and is skipped.
    // The map is compared after the call, so the copies carry the assigned addresses.
    EXPECT_EQ(memcmp(copies.data() + descriptor_size, map.data() + 2 * descriptor_size,
                     2 * descriptor_size),
              0);
  }
}

TEST_F(RuntimeMapTest, IdentityAndNovamap) {
  struct Case {
    const char* name;
    uint8_t identity;
    uint8_t novamap;
    uint32_t copies;
  };
  // In all three cases the runtime regions get their physical address as virtual address. Novamap
  // also suppresses the copies, and it wins when both are set.
  const Case cases[] = {{"identity", 1, 0, 2}, {"novamap", 0, 1, 0}, {"both", 1, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    identity_runtime_mapping = c.identity;
    opt_novamap = c.novamap;
    std::vector<uint8_t> map =
        make_map({{0x48013000, 3, true}, {0x40000000, 1, false}, {0x49000000, 600, true}}, 48);
    std::vector<uint8_t> copies(map.size() + 8 * 48);
    uint32_t count = 99;
    ASSERT_TRUE(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()), 48,
                                                 copies.data(), &count,
                                                 static_cast<uint32_t>(copies.size())));
    EXPECT_EQ(count, c.copies);
    EXPECT_EQ(virtual_start_of(map.data(), 48, 0), 0x48013000u);
    EXPECT_EQ(virtual_start_of(map.data(), 48, 1), 0x5555u);
    EXPECT_EQ(virtual_start_of(map.data(), 48, 2), 0x49000000u);
    // Copy 1 is map entry 2, because the copies skip the region that is not runtime.
    if (c.copies != 0) EXPECT_EQ(virtual_start_of(copies.data(), 48, 1), 0x49000000u);
  }
}

TEST_F(RuntimeMapTest, CopiesNeverPassTheRoom) {
  std::vector<Region> regions;
  for (int i = 0; i < 5; ++i) regions.push_back({0x48000000ull + i * MiB, 1, true});
  std::vector<uint8_t> map = make_map(regions, 40);
  std::vector<uint8_t> copies(4 * 40 + 39 + 16, 0xee);  // 4 whole slots, guard bytes after
  uint32_t count = 0;
  // The room is 199 bytes, which holds four 40-byte slots and 39 bytes more. The fifth region
  // needs a whole slot, so the call fails with the count at 4.
  EXPECT_FALSE(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()), 40,
                                                copies.data(), &count, 4 * 40 + 39));
  EXPECT_EQ(count, 4u);
  // Checks from byte 160 on, which covers the unused 39 bytes inside the room as well as the 16
  // beyond it: no partial descriptor may be written.
  for (size_t i = 4 * 40; i < copies.size(); ++i) ASSERT_EQ(copies[i], 0xee) << i;
  // A stride shorter than a descriptor is never walked.
  EXPECT_FALSE(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()), 0,
                                                copies.data(), &count, 1000));
}

TEST_F(RuntimeMapTest, Installation) {
  struct Case {
    const char* name;
    uint8_t novamap;
    EFI_STATUS firmware_answer;
    size_t calls;
    uint64_t final_virtual;  // of the runtime region in the final map
  };
  // The runtime region lies 0x3000 past a 64 KiB boundary, hence V + 0x3000. A refusal must clear
  // that address in the final map, so the kernel does not rely on a mapping the firmware never
  // took. With novamap the physical address stays.
  const Case cases[] = {
      {"installed", 0, EFI_SUCCESS, 1, V + 0x3000},
      {"refused: zero in the final map", 0, EFI_UNSUPPORTED, 1, 0},
      {"novamap: not called", 1, EFI_SUCCESS, 0, 0x48013000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    opt_novamap = c.novamap;
    fw->set_virtual_address_map_status = c.firmware_answer;
    std::vector<uint8_t> map = make_map({{0x40000000, 1, false}, {0x48013000, 3, true}}, 48);
    std::vector<uint8_t> copies(map.size() + 8 * 48);
    uint32_t count = 0;
    ASSERT_TRUE(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()), 48,
                                                 copies.data(), &count,
                                                 static_cast<uint32_t>(copies.size())));
    // Kept to show that the installation changes only the final map, even when the firmware
    // refuses.
    const std::vector<uint8_t> copies_before = copies;
    install_runtime_map(copies.data(), count, 48, 1, map.data(), static_cast<uint32_t>(map.size()));
    ASSERT_EQ(fw->set_virtual_address_map_calls.size(), c.calls);
    if (c.calls != 0) {
      const auto& call = fw->set_virtual_address_map_calls[0];
      EXPECT_EQ(call.size, 48u);
      EXPECT_EQ(call.descriptor_size, 48u);
      EXPECT_EQ(call.descriptor_version, 1u);
      // The runtime region is entry 1 of the map but entry 0 of what the firmware receives.
      EXPECT_EQ(virtual_start_of(call.map.data(), 48, 0), V + 0x3000);
    }
    EXPECT_EQ(virtual_start_of(map.data(), 48, 0), 0x5555u);
    EXPECT_EQ(virtual_start_of(map.data(), 48, 1), c.final_virtual);
    EXPECT_EQ(copies, copies_before);
  }
}

}  // namespace
