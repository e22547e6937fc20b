// Memory map reads, page allocation and kernel placement against the fake
// firmware's scripted memory maps.
#include "memory.h"

#include "stub_fixture.h"

namespace {

using fake::Descriptor;
using fake::Service;

constexpr uint64_t MiB = 0x100000;

// Each case starts from a fresh fake firmware, scripts a memory map or a failing service, calls
// one function of the stub and then compares both its outputs and the firmware's books: calls
// made, pool blocks and pages still held, and bad frees. The books matter as much as the status,
// since a leaked buffer or page run shows up only there.
class MemoryTest : public StubTest {
 protected:
  // A map of n small conventional regions inside the page arena.
  void use_regions(uint32_t n) {
    // Region i starts 64 KiB after region i - 1 and is 4 pages (16 KiB) long, so no two regions
    // touch. Only their number matters to the tests, because it sets the size of the map in bytes.
    fw->memory_map.clear();
    for (uint32_t i = 0; i < n; ++i) {
      fw->memory_map.push_back(
          {EFI_MEMORY_TYPE::EfiConventionalMemory, fw->page_base() + i * 0x10000ull, 4});
    }
  }

  EFI_STATUS fetch() {
    // The request holds pointers to the fixture's members, so the results land in map, map_size
    // and the rest. The tests read them only after a successful fetch, as nothing here clears them
    // between cases.
    request = {&map, &map_size, &descriptor_size, &descriptor_version, &map_key, &allocated};
    return fetch_memory_map(&request);
  }

  uint8_t* map = nullptr;
  uint32_t map_size = 0;
  uint32_t descriptor_size = 0;
  uint32_t descriptor_version = 0;
  uint32_t map_key = 0;
  uint32_t allocated = 0;
  MemoryMapRequest request{};
};

TEST_F(MemoryTest, FetchKeepsEightSpareSlots) {
  struct Case {
    uint32_t descriptors;
    uint32_t descriptor_size;
    int reads;
    // Size in bytes of the buffer finally held, not of the map in it. The first try is 1280 bytes,
    // 32 slots of 40; a regrown buffer is the map's size plus 8 slots of the reported descriptor
    // size.
    uint32_t allocated;
  };
  // For 25 descriptors of 40 bytes the map takes 1000 of 1280 bytes, which leaves 280, or 7 slots.
  // That is one short of 8, so a second read goes into 1000 + 8 * 40 = 1320 bytes, although the
  // first had succeeded.
  const Case cases[] = {
      {24, 40, 1, 1280},              // 960 bytes: 8 spare slots, the first read stands
      {25, 40, 2, 1000 + 320},        // 7 spare slots: regrown
      {33, 40, 2, 1320 + 320},        // more than 32: too small at first
      {20, 48, 2, 960 + 384},         // 320 spare bytes are 6 slots of 48
      {26, 48, 2, 1248 + 384},
      {40, 48, 2, 1920 + 384},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.descriptors << " descriptors of " << c.descriptor_size);
    fresh_firmware();
    use_regions(c.descriptors);
    // With 48-byte descriptors the spare room must be counted in the firmware's stride: 1280 - 960
    // = 320 bytes would pass for 8 slots of 40, but are only 6 of 48.
    fw->descriptor_size = c.descriptor_size;
    ASSERT_EQ(fetch(), EFI_SUCCESS);
    EXPECT_EQ(fw->calls(Service::GetMemoryMap), c.reads);
    EXPECT_EQ(allocated, c.allocated);
    EXPECT_EQ(map_size, c.descriptors * c.descriptor_size);
    EXPECT_EQ(descriptor_size, c.descriptor_size);
    EXPECT_EQ(descriptor_version, 1u);
    EXPECT_EQ(map_key, fw->map_key());
    ASSERT_EQ(fw->live_pool.size(), 1u);  // only the final buffer is held
    // The pool block is looked up by the returned pointer, which shows that map is the start of
    // the live buffer and that allocated agrees with what the firmware handed out.
    EXPECT_EQ(fw->live_pool.at(reinterpret_cast<uintptr_t>(map)).size, allocated);
    EXPECT_EQ(fw->live_pool.at(reinterpret_cast<uintptr_t>(map)).type,
              EFI_MEMORY_TYPE::EfiLoaderData);
    EXPECT_EQ(fw->bad_frees, 0);
  }
}

TEST_F(MemoryTest, FetchFailuresHoldNothing) {
  struct Case {
    const char* name;
    Service service;  // Service::count: no injected failure
    EFI_STATUS injected;
    // A separate flag is needed because 0 is itself one of the reported sizes under test.
    bool override_descriptor_size;
    uint32_t reported_descriptor_size;
    bool always_too_small;
    EFI_STATUS expected;
    // The pool case expects 0 reads, since the buffer is taken before the firmware is first asked
    // for the map. A firmware that keeps answering too small is given up on after 8 reads, which
    // bounds the loop.
    int reads;
    uint32_t map_claims_extra = 0;
  };
  const Case cases[] = {
      {"pool", Service::AllocatePool, EFI_OUT_OF_RESOURCES, false, 0, false,
       EFI_OUT_OF_RESOURCES, 0},
      {"firmware error", Service::GetMemoryMap, EFI_INVALID_PARAMETER, false, 0, false,
       EFI_INVALID_PARAMETER, 1},
      {"descriptor size 0", Service::count, 0, true, 0, false, EFI_UNSUPPORTED, 1},
      {"descriptor size 39", Service::count, 0, true, 39, false, EFI_UNSUPPORTED, 1},
      {"always too small", Service::count, 0, false, 0, true, EFI_BUFFER_TOO_SMALL, 8},
      // Walking such a map would read past the buffer: the read is refused.
      {"success with a map larger than its buffer", Service::count, 0, false, 0, false,
       EFI_UNSUPPORTED, 1, 0x10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    if (c.service != Service::count) fw->fail(c.service, 1, c.injected);
    fw->override_descriptor_size = c.override_descriptor_size;
    fw->reported_descriptor_size = c.reported_descriptor_size;
    fw->always_too_small = c.always_too_small;
    fw->map_claims_extra = c.map_claims_extra;
    EXPECT_EQ(fetch(), c.expected);
    EXPECT_EQ(fw->calls(Service::GetMemoryMap), c.reads);
    // Whatever the point of failure, each buffer taken on the way must have gone back, as the
    // caller gets none to free.
    EXPECT_TRUE(fw->live_pool.empty());
    EXPECT_EQ(fw->bad_frees, 0);
  }
}

TEST_F(MemoryTest, AllocateBelowRoundsTheLimitDownToAWholePage) {
  struct Case {
    uint32_t size;
    uint32_t limit_offset;  // from the page arena's base; 0: no limit (0xffffffff)
    uint64_t expected_pages;
    uint32_t expected_top_offset;  // allocation end, from the arena's base
  };
  // The limit is the last byte that may be used, so the end of the allocation is limit + 1 rounded
  // down to a page. For +0x400fff that gives +0x401000; for +0x400ffe it gives +0x400fff, cut to
  // +0x400000. The 5000 bytes take 2 pages.
  const Case cases[] = {
      {0x200000, 0, 512, 0},
      {5000, 0x400000, 2, 0x400000},        // a page limit gives the byte below it
      {1, 0x400fff, 1, 0x401000},           // the last byte of a page: that page is in
      {4096, 0x400ffe, 1, 0x400000},        // one byte short of it: not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " limit +" << c.limit_offset);
    fresh_firmware();
    const uint32_t base = static_cast<uint32_t>(fw->page_base());
    const uint32_t limit = c.limit_offset == 0 ? 0xffffffff : base + c.limit_offset;
    uint32_t address = 0xdead;
    ASSERT_EQ(allocate_pages_below(c.size, &address, limit), EFI_SUCCESS);
    EXPECT_EQ(fw->pages_allocated_at(address), c.expected_pages);
    // expected_pages is 64 bits wide, so the sum is too, and an end at or above 4 GiB would not
    // wrap to a small number.
    const uint64_t end = address + c.expected_pages * 4096;
    if (c.limit_offset == 0) {
      EXPECT_EQ(end, fw->page_limit());
    } else {
      EXPECT_EQ(end, base + uint64_t{c.expected_top_offset});
    }
  }
  fresh_firmware();
  fw->fail(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  uint32_t address = 0x1234;
  EXPECT_EQ(allocate_pages_below(4096, &address, 0xffffffff), EFI_OUT_OF_RESOURCES);
  // On failure the caller's address keeps its old value.
  EXPECT_EQ(address, 0x1234u);
}

// A firmware that grants pages somewhere other than asked: the stub keeps
// 32-bit addresses and hands them on, so such pages are given back (at the
// address the firmware named) and the allocation counts as failed.
TEST_F(MemoryTest, PagesGrantedOutsideTheRequestAreGivenBack) {
  // The base is read once and used after later fresh_firmware() calls, so these cases rely on each
  // new firmware having the same page base.
  const uint64_t b = fw->page_base();
  const uint32_t limit = static_cast<uint32_t>(b) + 0x400000 - 1;
  struct Case {
    const char* name;
    uint64_t (*answer)(uint64_t asked, uint64_t chosen);  // what the firmware reports
    bool accepted;
  };
  // Three pages below limit; the fake's own choice is the top three.
  const Case cases[] = {
      {"where the fake chose", [](uint64_t, uint64_t chosen) { return chosen; }, true},
      {"lower down, below the limit", [](uint64_t, uint64_t chosen) { return chosen - 0x10000; },
       true},
      {"above 4 GiB", [](uint64_t, uint64_t chosen) { return chosen + uint64_t{0x100000000}; },
       false},
      {"not page-aligned", [](uint64_t, uint64_t chosen) { return chosen - 0x800; }, false},
      {"last page above the limit", [](uint64_t asked, uint64_t) { return asked + 1 - 0x2000; },
       false},
      {"wholly above the limit", [](uint64_t asked, uint64_t) { return asked + 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    fw->misplace_pages = [&c](EFI_ALLOCATE_TYPE, uint64_t asked, uint64_t chosen) {
      return c.answer(asked, chosen);
    };
    uint32_t address = 0xdead;
    const EFI_STATUS status = allocate_pages_below(0x3000, &address, limit);
    EXPECT_EQ(fw->bad_frees, 0);
    if (c.accepted) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(fw->pages_allocated_at(address), 3u);
      // The last byte is what the limit bounds, hence the - 1; the ull constant keeps the sum from
      // wrapping at 32 bits.
      EXPECT_LE(address + 0x3000ull - 1, limit);
      EXPECT_EQ(fw->calls(Service::FreePages), 0);
      continue;
    }
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(address, 0xdeadu);
    // One release with no bad free means the pages went back at the address the firmware reported,
    // not at a shortened or rounded one.
    EXPECT_EQ(fw->calls(Service::FreePages), 1);
    EXPECT_EQ(fw->live_page_count(), 0u);
  }

  // At a fixed address only that address will do; the walk moves on to the
  // next fitting region after giving the pages back.
  const Case fixed[] = {
      {"elsewhere in the region", [](uint64_t asked, uint64_t) { return asked + 0x4000; }, false},
      {"above 4 GiB", [](uint64_t asked, uint64_t) { return asked + uint64_t{0x100000000}; },
       false},
      {"not page-aligned", [](uint64_t asked, uint64_t) { return asked + 0x800; }, false},
  };
  for (const Case& c : fixed) {
    SCOPED_TRACE(std::string("lowest: ") + c.name);
    fresh_firmware();
    // Both regions fit the request, so the second is reached only because the first one's grant is
    // refused. An answer of asked + 0x4000 still lies within the first region's 64 KiB and is
    // refused all the same.
    fw->memory_map = {{EFI_MEMORY_TYPE::EfiConventionalMemory, b, 16},
                      {EFI_MEMORY_TYPE::EfiConventionalMemory, b + 0x100000, 16}};
    fw->misplace_pages = [&c, this](EFI_ALLOCATE_TYPE type, uint64_t asked, uint64_t chosen) {
      EXPECT_EQ(type, EFI_ALLOCATE_TYPE::AllocateAddress);
      // The count already includes the call being answered, so 1 picks out the first allocation;
      // the second gets the address it asked for.
      return fw->calls(Service::AllocatePages) == 1 ? c.answer(asked, chosen) : chosen;
    };
    uint32_t address = 0xdead;
    ASSERT_EQ(allocate_pages_lowest(0x1000, 0, &address, 0), EFI_SUCCESS);
    EXPECT_EQ(address, b + 0x100000);
    EXPECT_EQ(fw->calls(Service::AllocatePages), 2);
    EXPECT_EQ(fw->calls(Service::FreePages), 1);
    ASSERT_EQ(fw->live_pages.size(), 1u);  // the refused pages went back
    EXPECT_EQ(fw->pages_allocated_at(address), 1u);
    EXPECT_EQ(fw->bad_frees, 0);
    // The memory map read for the walk must be freed on success too.
    EXPECT_TRUE(fw->live_pool.empty());
  }
}

TEST_F(MemoryTest, ReleaseOfNothingCallsNoService) {
  // A size of zero means nothing was allocated, so the address is not looked at, even a nonzero
  // one.
  release_pages(0, 0x12345000);
  EXPECT_EQ(fw->calls(Service::FreePages), 0);
  uint32_t address = 0;
  ASSERT_EQ(allocate_pages_below(5000, &address, 0xffffffff), EFI_SUCCESS);
  // The release takes the byte size that was asked for and must round it as the allocation did:
  // 5000 bytes are 2 pages both times.
  release_pages(5000, address);
  EXPECT_EQ(fw->live_page_count(), 0u);
  EXPECT_EQ(fw->bad_frees, 0);
}

TEST_F(MemoryTest, LowestTakesTheFirstFittingRegionInMapOrder) {
  const uint64_t b = fw->page_base();
  struct Case {
    const char* name;
    std::vector<Descriptor> map;
    uint32_t size;
    uint32_t alignment;
    uint32_t minimum;
    EFI_STATUS expected;
    uint64_t address;
  };
  const auto conventional = EFI_MEMORY_TYPE::EfiConventionalMemory;
  // Worked cases: b + 0x5001 rounded up to 0x4000 gives b + 0x8000. The 16 pages at b + 0x1000
  // hold 0x10000 bytes as they lie, but aligned to 0x10000 the start moves to b + 0x10000 and only
  // one page is left. At 0xfffff000 a request of 0x2000 would end at 0x100001000, which in 32 bits
  // would wrap to 0x1000.
  const Case cases[] = {
      {"map order, not address order",
       {{conventional, b + 0x800000, 16}, {conventional, b, 16}}, 0x2000, 0, 0, EFI_SUCCESS,
       b + 0x800000},
      {"alignment 0 means 4 KiB", {{conventional, b + 0x1000, 16}}, 0x1000, 0, 0, EFI_SUCCESS,
       b + 0x1000},
      {"alignment 16 means 4 KiB", {{conventional, b + 0x3000, 16}}, 0x1000, 16, 0, EFI_SUCCESS,
       b + 0x3000},
      {"larger alignment", {{conventional, b + 0x1000, 64}}, 0x1000, 0x10000, 0, EFI_SUCCESS,
       b + 0x10000},
      {"hot-pluggable skipped",
       {{conventional, b, 64, EFI_MEMORY_HOT_PLUGGABLE}, {conventional, b + 0x100000, 64}}, 0x1000,
       0, 0, EFI_SUCCESS, b + 0x100000},
      {"other types skipped",
       {{EFI_MEMORY_TYPE::EfiBootServicesData, b, 64}, {conventional, b + 0x100000, 64}}, 0x1000,
       0, 0, EFI_SUCCESS, b + 0x100000},
      {"used from the minimum rounded up", {{conventional, b, 64}}, 0x1000, 0x4000,
       static_cast<uint32_t>(b + 0x5001), EFI_SUCCESS, b + 0x8000},
      {"too small after alignment", {{conventional, b + 0x1000, 16}}, 0x10000, 0x10000, 0,
       EFI_NOT_FOUND, 0},
      {"above 4 GiB never handed out",
       {{conventional, 0x100000000ull, 0x10000}, {conventional, 0x1fffff000ull, 0x10000},
        {conventional, b, 16}},
       0x1000, 0, 0, EFI_SUCCESS, b},
      {"ending past 4 GiB skipped", {{conventional, 0xfffff000ull, 16}}, 0x2000, 0, 0,
       EFI_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    fw->memory_map = c.map;
    uint32_t address = 0xdead;
    EXPECT_EQ(allocate_pages_lowest(c.size, c.alignment, &address, c.minimum), c.expected);
    EXPECT_TRUE(fw->live_pool.empty());
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(fw->pages_allocated_at(address), (c.size + 4095) / 4096);
    } else {
      // When no region fits, the output is left alone and no pages are held.
      EXPECT_EQ(address, 0xdeadu);
      EXPECT_EQ(fw->live_page_count(), 0u);
    }
  }
}

TEST_F(MemoryTest, LowestMovesOnWhenACandidateIsRefused) {
  const uint64_t b = fw->page_base();
  fw->memory_map = {{EFI_MEMORY_TYPE::EfiConventionalMemory, b, 16},
                    {EFI_MEMORY_TYPE::EfiConventionalMemory, b + 0x100000, 16}};
  // Only the first allocation is refused. The map may list a region as free that the firmware will
  // not grant, so a refusal moves the walk on instead of ending it.
  fw->fail(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  uint32_t address = 0;
  ASSERT_EQ(allocate_pages_lowest(0x1000, 0, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, b + 0x100000);

  fresh_firmware();
  fw->memory_map = {{EFI_MEMORY_TYPE::EfiConventionalMemory, fw->page_base(), 16}};
  fw->fail(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
  // With no region left the walk reports that nothing was found, not the error of the refused
  // allocation.
  EXPECT_EQ(allocate_pages_lowest(0x1000, 0, &address, 0), EFI_NOT_FOUND);
  EXPECT_TRUE(fw->live_pool.empty());
}

TEST_F(MemoryTest, PlacementFromTheLowestFreeMemory) {
  struct Case {
    uint32_t offset;  // of the free region from a 2 MiB boundary B
    uint32_t base_offset;
    // Pages between the start of the free region and the reservation at base + 0x3000. For offset
    // 0x1000 that is 2; for 0x4000 the base moves up to B + 2 MiB and the gap is 0x203000 - 0x4000
    // = 0x1ff000, or 511 pages. The test uses only whether it is zero.
    uint64_t head_pages;
    bool info;
  };
  // Offset 0x3000 is the last that still allows base B, since the reservation starts exactly
  // there. One page later it would begin below free memory, so the next 2 MiB boundary is taken
  // and the move is logged.
  const Case cases[] = {
      {0, 0, 3, false},
      {0x1000, 0, 2, false},
      {0x3000, 0, 0, false},
      {0x4000, 2 * MiB, 511, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset);
    fresh_firmware();
    // The debug line checked at the end of the case must reach the console, so the threshold is
    // raised before the placement runs.
    log_threshold = 10;
    const uint64_t b = fw->page_base() + 2 * MiB;
    fw->memory_map = {{EFI_MEMORY_TYPE::EfiConventionalMemory, b + c.offset, 0x4000}};
    // The outputs start at 1 so that the expected image_size of 0 proves it was written.
    uint32_t destination = 1, image_size = 1, reserve_addr = 1, reserve_size = 1;
    ASSERT_EQ(place_kernel_image(&destination, &image_size, &reserve_addr, &reserve_size),
              EFI_SUCCESS);
    const uint64_t base = b + c.base_offset;
    EXPECT_EQ(destination, base + 0x8000);
    EXPECT_EQ(image_size, 0u);
    EXPECT_EQ(reserve_addr, base + 0x3000);
    EXPECT_EQ(reserve_size, 32 * MiB);
    // Exactly the reservation stays allocated: head and tail went back.
    ASSERT_EQ(fw->live_pages.size(), 1u);
    EXPECT_EQ(fw->live_pages[0].start, reserve_addr);
    EXPECT_EQ(fw->live_pages[0].pages, 32 * MiB / 4096);
    // The tail is given back in every case here; the head costs a second call only when it has
    // pages, so an empty head must not lead to a release.
    EXPECT_EQ(fw->calls(Service::FreePages), c.head_pages != 0 ? 2 : 1);
    EXPECT_EQ(fw->bad_frees, 0);
    const std::string text = console();
    char info[160];
    snprintf(info, sizeof info,
             "EFI stub: Free memory starts at 0x%llx, setting kernel_base to 0x%llx\n",
             static_cast<unsigned long long>(b + c.offset), static_cast<unsigned long long>(base));
    EXPECT_EQ(text.find(info) != std::string::npos, c.info) << text;
    EXPECT_EQ(text.find("Free memory starts at") != std::string::npos, c.info) << text;
    char debug[160];
    snprintf(debug, sizeof debug, "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\n",
             destination, reserve_addr);
    EXPECT_NE(text.find(debug), std::string::npos) << text;
  }
}

TEST_F(MemoryTest, PlacementFailures) {
  struct Case {
    const char* name;
    uint32_t payload_size;
    bool no_memory;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"no room in the map", 0x100000, true, EFI_NOT_FOUND},
      {"kernel larger than 32 MiB less 20 KiB", 0x2000000 - 0x5000 + 1, false,
       EFI_OUT_OF_RESOURCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    fake::set_payload_size(c.payload_size);
    if (c.no_memory) {
      // 0x2000 pages are exactly 32 MiB, as much as the reservation itself. Since that starts
      // 0x3000 above a 2 MiB boundary and not at the region's start, the region is too small.
      fw->memory_map = {{EFI_MEMORY_TYPE::EfiConventionalMemory, fw->page_base(), 0x2000}};
    }
    uint32_t destination = 7, image_size = 7, reserve_addr = 7, reserve_size = 7;
    EXPECT_EQ(place_kernel_image(&destination, &image_size, &reserve_addr, &reserve_size),
              c.expected);
    // Four outputs still at 7 add up to 28: a failed placement leaves them as they were.
    EXPECT_EQ(destination + image_size + reserve_addr + reserve_size, 28u);
    EXPECT_EQ(fw->live_page_count(), 0u);
    EXPECT_TRUE(fw->live_pool.empty());
    EXPECT_EQ(console(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n");
  }
  // The largest kernel that fits is placed.
  fresh_firmware();
  // The image starts 0x5000 into the 32 MiB reservation, so a payload of this size ends on its
  // last byte, and one byte more is the failure tested above.
  fake::set_payload_size(0x2000000 - 0x5000);
  uint32_t destination = 0, image_size = 0, reserve_addr = 0, reserve_size = 0;
  EXPECT_EQ(place_kernel_image(&destination, &image_size, &reserve_addr, &reserve_size),
            EFI_SUCCESS);
}

}  // namespace

namespace {

TEST_F(MemoryTest, ImageCopyToThePreferredOrTheLowestPlace) {
  const uint64_t b = fw->page_base();
  fw->memory_map = {{EFI_MEMORY_TYPE::EfiConventionalMemory, b, 0x100}};
  auto* old_image = static_cast<uint8_t*>(fw->arena_alloc(0x3000, 4096));
  memset(old_image, 0x6b, 0x3000);
  struct Case {
    const char* name;
    uint32_t preferred;
    uint64_t expected;
  };
  // The two cases share one firmware and their order matters: the pages taken at b + 0x40000 by
  // the first are still held when the second asks for them, which forces it to the lowest place,
  // b.
  const Case cases[] = {
      {"preferred place free", static_cast<uint32_t>(b + 0x40000), b + 0x40000},
      {"preferred place taken: lowest", static_cast<uint32_t>(b + 0x40000), b},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the old image, because the call replaces the address with that
    // of the copy.
    uint32_t image = kovra_address(old_image);
    ASSERT_EQ(relocate_image_copy(&image, 0x2800, 0x3000, c.preferred, 0x1000, 0), EFI_SUCCESS);
    EXPECT_EQ(image, c.expected);
    // The copy covers the 0x2800 bytes of the image; the rest of the 0x3000 bytes of room is not
    // compared.
    EXPECT_EQ(memcmp(at_address(image), old_image, 0x2800), 0);
  }
  uint32_t image = kovra_address(old_image);
  // The refused pairs are an empty image, no room at all, and an image of 0x2000 bytes that
  // exceeds its room of 0x1000.
  for (const auto& [size, room] : {std::pair{0u, 0x1000u}, {0x1000u, 0u}, {0x2000u, 0x1000u}}) {
    EXPECT_EQ(relocate_image_copy(&image, size, room, 0, 0, 0), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(relocate_image_copy(nullptr, 1, 1, 0, 0, 0), EFI_INVALID_PARAMETER);
  // None of the refused calls may change the address, as the caller goes on using the old image.
  EXPECT_EQ(image, kovra_address(old_image));
}

}  // namespace
