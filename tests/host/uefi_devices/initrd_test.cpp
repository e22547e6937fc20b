// Host tests of the initial RAM disk through LOAD_FILE2 on the vendor media
// device path, against the fake firmware's page allocator and a fake
// provider. Host only.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "fake_devices.h"
#include "initrd.h"
#include "stub_fixture.h"

namespace {

// Drives load_initrd_from_media_path() through its whole sequence: find the provider, ask for the
// size, allocate pages, load. The fixture pairs the fake firmware with a fake provider, which
// records each call and can be told to fail at a chosen step. The three outputs start at this
// marker value, so a test can tell "left alone" from "set to 0". Page counts taken around a call
// show whether memory was kept or given back.
constexpr uint32_t untouched = 0xdeadbeef;
constexpr char loaded_message[] =
    "EFI stub: Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\n";

// Bytes run 3, 10, 17 and so on, wrapping at 256 (index 37 gives 262, stored as 6). They repeat
// only every 256 bytes, so data copied to a slightly wrong offset fails the comparison.
std::vector<uint8_t> pattern(uint32_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

class InitrdTest : public StubTest {
 protected:
  // The base constructor has already made the firmware, so fw can be used here.
  InitrdTest() : devices(std::make_unique<fake::Devices>(*fw)) {}
  ~InitrdTest() override { devices.reset(); }

  // The order matters: the old devices write to the old firmware's table when they go, and a
  // second Devices may not be built while the first one lives. The output fields are not reset
  // here.
  void fresh() {
    devices.reset();
    fresh_firmware();
    devices = std::make_unique<fake::Devices>(*fw);
  }

  // The default limit is the highest 32-bit address, so it rules out nothing a 32-bit output could
  // hold.
  EFI_STATUS load(uint32_t limit = 0xffffffff) {
    return load_initrd_from_media_path(&address, &size, &allocated, limit);
  }

  std::unique_ptr<fake::Devices> devices;
  uint32_t address = untouched;
  uint32_t size = untouched;
  uint32_t allocated = untouched;
};

TEST_F(InitrdTest, DevicePathIsTheVendorMediaNodeAndTheEndNode) {
  const uint8_t expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55,
                                0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55,
                                0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
  EXPECT_EQ(memcmp(initrd_media_device_path, expected, sizeof expected), 0);
  // Ties the literal bytes to the GUID constant, which sits right after the four-byte node header.
  EXPECT_EQ(memcmp(initrd_media_device_path + 4, &KOVRA_EFI_INITRD_MEDIA_GUID, 16), 0);

  (void)load();
  // No provider is offered, so the load finds nothing, but the fake has recorded the path by then.
  EXPECT_EQ(devices->ramdisk.located_path, std::vector<uint8_t>(expected, expected + 24));
}

TEST_F(InitrdTest, LoadsIntoPagesBelowTheLimitAndReportsTheProvidersSize) {
  const std::vector<uint8_t> data = pattern(5000);
  devices->offer_ramdisk(data);
  const uint64_t pages_before = fw->live_page_count();
  // The limit is the last usable address, not the first one past it, hence the minus 1.
  const uint32_t limit = static_cast<uint32_t>(fw->page_base()) + 0x1000000 - 1;

  // The checks below read memory at the returned address, so the test must stop here if the load
  // failed.
  ASSERT_EQ(load(limit), EFI_SUCCESS);
  EXPECT_NE(address, 0u);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(allocated, 5000u);
  // 5000 bytes do not fit in one page of 4096, so two are taken.
  EXPECT_EQ(fw->pages_allocated_at(address), 2u);
  EXPECT_EQ(fw->live_page_count(), pages_before + 2);
  // Checks the last byte of the second page, not just the start. The sum is done in 64 bits so
  // that it cannot wrap near the top of the 32-bit range.
  EXPECT_LE(uint64_t{address} + 2 * efi_page_size - 1, limit);
  EXPECT_EQ(memcmp(at_address(address), data.data(), data.size()), 0);
  EXPECT_EQ(console(), loaded_message);

  // Both calls name what follows the matched vendor node, the end node, and
  // neither is a boot-policy load; the second offers the allocation.
  const fake::RamdiskProvider& r = devices->ramdisk;
  ASSERT_EQ(r.file_paths.size(), 2u);
  for (const void* path : r.file_paths) EXPECT_EQ(path, initrd_media_device_path + 20);
  EXPECT_EQ(r.boot_policies, (std::vector<BOOLEAN>{0, 0}));
  // The fake records a null buffer as 0, which marks the first call as the size query.
  EXPECT_EQ(r.buffers[0], 0u);
  EXPECT_EQ(r.buffers[1], address);
  EXPECT_EQ(r.sizes_offered[1], 5000u);
}

TEST_F(InitrdTest, ProviderReportingFewerBytesGivesThatSize) {
  // The pages stay those of the size query; the caller gives them back by it.
  devices->offer_ramdisk(pattern(5000)).load_reports = 100;
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(size, 100u);
  // Freeing by the reported 100 bytes would round up to one page and leave the second one behind;
  // 5000 gives both.
  EXPECT_EQ(allocated, 5000u);
  EXPECT_EQ(fw->pages_allocated_at(address), 2u);
}

TEST_F(InitrdTest, NullOutputsAreRefusedBeforeAnyFirmwareCall) {
  devices->offer_ramdisk(pattern(100));
  EXPECT_EQ(load_initrd_from_media_path(nullptr, &size, &allocated, 0xffffffff),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_from_media_path(&address, nullptr, &allocated, 0xffffffff),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_from_media_path(&address, &size, nullptr, 0xffffffff),
            EFI_INVALID_PARAMETER);
  // Finding the provider is the first firmware step of a load, so a count of 0 shows that the null
  // check came before it.
  EXPECT_EQ(fw->calls(fake::Service::LocateDevicePath), 0);
  EXPECT_EQ(size, untouched);
  EXPECT_EQ(address, untouched);
  EXPECT_EQ(allocated, untouched);
}

// Every way the load can end without a RAM disk: the status, whether the
// outputs read 0/0 or stay untouched, and that nothing stays allocated and
// nothing is printed.
TEST_F(InitrdTest, FailuresHoldNothing) {
  enum class Setup {
    no_provider,
    locate_fails,
    protocol_not_found,
    protocol_unsupported,
    size_query_succeeds,
    size_query_fails,
    no_pages_not_found,
    no_room_below_limit,
    load_fails,
    load_claims_more_than_allocated,
  };
  struct Case {
    const char* name;
    Setup setup;
    EFI_STATUS status;
    bool zeroed;  // outputs 0 and 0, else untouched
  };
  // EFI_NOT_FOUND while looking for the provider, its protocol or the pages counts as "no RAM
  // disk": success with zeroed outputs. Other failures return an error and leave the outputs
  // alone. The size query must answer EFI_BUFFER_TOO_SMALL; even a success there becomes
  // EFI_LOAD_ERROR.
  const Case cases[] = {
      {"no handle on the path", Setup::no_provider, EFI_SUCCESS, true},
      {"LocateDevicePath device error", Setup::locate_fails, EFI_DEVICE_ERROR, false},
      {"no LOAD_FILE2 on the handle", Setup::protocol_not_found, EFI_SUCCESS, true},
      {"LOAD_FILE2 unsupported", Setup::protocol_unsupported, EFI_UNSUPPORTED, false},
      {"size query succeeds (empty RAM disk)", Setup::size_query_succeeds, EFI_LOAD_ERROR, false},
      {"size query device error", Setup::size_query_fails, EFI_LOAD_ERROR, false},
      {"page allocation not found", Setup::no_pages_not_found, EFI_SUCCESS, true},
      {"room only above the limit", Setup::no_room_below_limit, EFI_OUT_OF_RESOURCES, false},
      {"loading call fails", Setup::load_fails, EFI_LOAD_ERROR, false},
      {"loading call claims more", Setup::load_claims_more_than_allocated, EFI_LOAD_ERROR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // A successful case before this one leaves zeros in the fixture's fields, so the marker is put
    // back each time.
    address = untouched;
    size = untouched;
    allocated = untouched;
    uint32_t limit = 0xffffffff;
    if (c.setup != Setup::no_provider) {
      fake::RamdiskProvider& r = devices->offer_ramdisk(pattern(5000));
      switch (c.setup) {
        case Setup::locate_fails:
          fw->fail(fake::Service::LocateDevicePath, 1, EFI_DEVICE_ERROR);
          break;
        case Setup::protocol_not_found: r.handle_status = EFI_NOT_FOUND; break;
        case Setup::protocol_unsupported: r.handle_status = EFI_UNSUPPORTED; break;
        case Setup::size_query_succeeds: r.size_query_status = EFI_SUCCESS; break;
        case Setup::size_query_fails: r.size_query_status = EFI_DEVICE_ERROR; break;
        case Setup::no_pages_not_found:
          fw->fail(fake::Service::AllocatePages, 1, EFI_NOT_FOUND);
          break;
        case Setup::no_room_below_limit:
          // One below the lowest page the fake hands out, so no allocation can satisfy it.
          limit = static_cast<uint32_t>(fw->page_base()) - 1;
          break;
        case Setup::load_fails: r.load_status = EFI_DEVICE_ERROR; break;
        // One byte more than the size query gave. It would still fit in the two pages, which hold
        // 8192 bytes, so this shows that the claim is held against the requested size and not the
        // page space.
        case Setup::load_claims_more_than_allocated: r.load_reports = 5001; break;
        default: break;
      }
    }
    const uint64_t pages_before = fw->live_page_count();
    EXPECT_EQ(load(limit), c.status);
    EXPECT_EQ(address, c.zeroed ? 0u : untouched);
    EXPECT_EQ(size, c.zeroed ? 0u : untouched);
    EXPECT_EQ(allocated, c.zeroed ? 0u : untouched);
    EXPECT_EQ(fw->live_page_count(), pages_before);
    // The page count alone would not show a free of something never allocated, so that is checked
    // separately.
    EXPECT_EQ(fw->bad_frees, 0);
    EXPECT_EQ(console(), "");
  }
}

TEST_F(InitrdTest, FailedLoadGivesBackTheTwoPagesItTook) {
  devices->offer_ramdisk(pattern(5000)).load_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(load(), EFI_LOAD_ERROR);
  EXPECT_EQ(fw->calls(fake::Service::AllocatePages), 1);
  // The balance of 0 below would also hold if no pages had ever been taken; one allocation and one
  // free show that they were taken and returned.
  ASSERT_EQ(fw->calls(fake::Service::FreePages), 1);
  EXPECT_EQ(fw->live_page_count(), 0u);
  const fake::RamdiskProvider& r = devices->ramdisk;
  ASSERT_EQ(r.buffers.size(), 2u);
  // A buffer that is not null proves the failure came from the loading call and not from the size
  // query.
  EXPECT_NE(r.buffers[1], 0u);
}

}  // namespace
