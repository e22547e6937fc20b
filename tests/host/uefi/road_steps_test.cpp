// The road's steps that lean on devices and protocols: the display table, the
// TPM log, the initial RAM disk with its address limit, the random seed and
// PCI quiescing, run end to end on the fake firmware with its graphics
// outputs, RAM-disk provider, PCI devices, TCG2 and RNG protocols. Host only.
#include <string.h>

#include <algorithm>
#include <memory>

#include "fake_devices.h"
#include "fake_graphics.h"
#include "fake_rng.h"
#include "fake_tcg2.h"
#include "graphics_output.h"
#include "rng_seed.h"
#include "stub_fixture.h"
#include "tpm_log.h"

namespace {

using fake::Service;

constexpr char loaded_message[] =
    "EFI stub: Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path\n";
constexpr char initrd_error[] = "EFI stub: ERROR: Failed to load initrd!\n";
constexpr uint32_t ramdisk_bytes = 5000;

// What AllocatePages was asked, seen in front of the fake.
struct PageRequest {
  EFI_ALLOCATE_TYPE type;
  uint64_t memory;  // the address or the limit passed in
  UINTN pages;
};
std::vector<PageRequest> page_requests;
EFI_STATUS (*fake_allocate_pages)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN,
                                  EFI_PHYSICAL_ADDRESS*) = nullptr;

EFI_STATUS recording_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                    UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  page_requests.push_back({type, *memory, pages});
  return fake_allocate_pages(type, memory_type, pages, memory);
}

class RoadStepsTest : public StubTest {
 protected:
  RoadStepsTest() { fresh(); }
  ~RoadStepsTest() override {
    devices.reset();
    graphics.reset();
    framebuffer_request = {};
  }

  // A new firmware with graphics, devices and a page-request recorder; a tree
  // in its configuration table and the given load options.
  void fresh(const std::u16string& options = u"console=ttyAMA0") {
    devices.reset();
    graphics.reset();
    fresh_firmware();
    framebuffer_request = {};
    graphics = std::make_unique<fake::Graphics>(*fw);
    devices = std::make_unique<fake::Devices>(*fw);
    page_requests.clear();
    fake_allocate_pages = fw->system_table()->BootServices->AllocatePages;
    fw->system_table()->BootServices->AllocatePages = recording_allocate_pages;
    fw->add_configuration_table(EFI_DTB_TABLE_GUID, make_tree(*fw));
    fw->set_load_options(options);
  }

  // The RAM disk's "/chosen" properties in the handed tree; 0 and 0 when absent.
  static std::pair<uint64_t, uint64_t> initrd_range(const RoadResult& result) {
    const void* tree = at_address(result.reentry.devicetree);
    const int chosen = fdt_path_offset(tree, "/chosen");
    int start_length = -1;
    int end_length = -1;
    const void* start = fdt_getprop(tree, chosen, "kovra,initrd-start", &start_length);
    const void* end = fdt_getprop(tree, chosen, "kovra,initrd-end", &end_length);
    EXPECT_EQ(start == nullptr, end == nullptr);
    if (start == nullptr || end == nullptr) return {0, 0};
    EXPECT_EQ(start_length, 8);
    EXPECT_EQ(end_length, 8);
    return {be64_at(start), be64_at(end)};
  }

  // The limit the RAM disk's page allocation received: the only request for
  // a limit other than the top of the 32-bit space.
  static uint64_t ramdisk_page_limit() {
    uint64_t limit = 0;
    int found = 0;
    for (const PageRequest& r : page_requests) {
      if (r.type == EFI_ALLOCATE_TYPE::AllocateMaxAddress && r.memory != 0xffffffff) {
        limit = r.memory;
        ++found;
      }
    }
    EXPECT_EQ(found, 1);
    return limit;
  }

  bool has_table(const EFI_GUID& guid) const { return fw->configuration_table(guid) != nullptr; }
  size_t live_pool_of(EFI_MEMORY_TYPE type) const {
    return std::count_if(fw->live_pool.begin(), fw->live_pool.end(),
                         [type](const auto& block) { return block.second.type == type; });
  }
  // Position of the first entry named name in the fake's service log at or
  // after from; the log's size when there is none.
  size_t logged(const char* name, size_t from = 0) const {
    const auto found = std::find(fw->log.begin() + from, fw->log.end(), name);
    return static_cast<size_t>(found - fw->log.begin());
  }

  std::unique_ptr<fake::Graphics> graphics;
  std::unique_ptr<fake::Devices> devices;
};

// ---- initial RAM disk ---------------------------------------------------------------------

TEST_F(RoadStepsTest, RamDiskReachesTheTreeUnlessNoinitrd) {
  struct Case {
    const char* name;
    std::u16string options;
    bool offered;
    int located;  // LocateDevicePath calls
    bool loaded;
  };
  const Case cases[] = {
      {"offered", u"console=ttyAMA0", true, 1, true},
      {"noinitrd", u"noinitrd console=ttyAMA0", true, 0, false},
      {"none offered", u"console=ttyAMA0", false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.options);
    if (c.offered) devices->offer_ramdisk(std::vector<uint8_t>(ramdisk_bytes, 0x5a));
    const RoadResult result = run_road(*fw);
    ASSERT_TRUE(result.reentered);
    EXPECT_EQ(fw->calls(Service::LocateDevicePath), c.located);
    EXPECT_EQ(console().find(initrd_error), std::string::npos);
    EXPECT_EQ(console().find(loaded_message) != std::string::npos, c.loaded);
    const auto [start, end] = initrd_range(result);
    if (!c.loaded) {
      EXPECT_EQ(start, 0u);
      continue;
    }
    EXPECT_EQ(end - start, ramdisk_bytes);
    // The bytes are the provider's, in pages that stay allocated for the kernel.
    EXPECT_EQ(fw->pages_allocated_at(start), 2u);
    const auto* bytes = static_cast<const uint8_t*>(at_address(start));
    EXPECT_TRUE(std::all_of(bytes, bytes + ramdisk_bytes, [](uint8_t b) { return b == 0x5a; }));
  }
}

TEST_F(RoadStepsTest, RamDiskLimitFollowsTheKernelDestination) {
  struct Case {
    const char* name;
    uint64_t free_from;        // start of the only free region, above the page base B
    uint64_t destination;      // above B
    uint64_t highest_address;  // the last byte the RAM disk may take, above B
  };
  // The page base is 32 MiB-aligned, so it is a 4 MiB boundary B.
  const Case cases[] = {
      {"B + 32 KiB", 0, 0x8000, 0x20000000 - 1},
      {"B + 2 MiB + 32 KiB", 0x200000, 0x208000, 0x20000000 - 1},
      {"B + 10 MiB + 32 KiB", 0xa00000, 0xa08000, 0x800000 + 0x20000000 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const uint64_t b = fw->page_base();
    fw->memory_map = {{EFI_MEMORY_TYPE::EfiConventionalMemory, b + c.free_from,
                       (fw->page_limit() - b - c.free_from) / 4096}};
    devices->offer_ramdisk(std::vector<uint8_t>(ramdisk_bytes, 1));
    const RoadResult result = run_road(*fw);
    ASSERT_TRUE(result.reentered);
    EXPECT_EQ(result.reentry.destination, b + c.destination);
    EXPECT_EQ(ramdisk_page_limit(), b + c.highest_address);
    EXPECT_EQ(initrd_range(result).second - initrd_range(result).first, ramdisk_bytes);
  }
}

TEST(InitrdAddressLimit, FourMiBBoundaryPlus512MiBStoppingAtTheTop) {
  struct Case {
    uint32_t destination;
    uint32_t limit;
  };
  const Case cases[] = {
      {0x40008000, 0x60000000},  {0x40a08000, 0x60800000}, {0x403fffff, 0x60000000},
      {0x40400000, 0x60400000},  {0xdfc08000, 0xffc00000}, {0xe0008000, 0xffffffff},
      {0xffe08000, 0xffffffff},  {0x00008000, 0x20000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.destination);
    EXPECT_EQ(initrd_address_limit(c.destination), c.limit);
  }
}

TEST_F(RoadStepsTest, FailedRamDiskIsReportedAndTheRoadGoesOn) {
  struct Case {
    const char* name;
    void (*script)(fake::Firmware&, fake::RamdiskProvider&);
  };
  const Case cases[] = {
      {"no device path match, device error",
       [](fake::Firmware& f, fake::RamdiskProvider&) {
         f.fail(Service::LocateDevicePath, 1, EFI_DEVICE_ERROR);
       }},
      {"no protocol, access denied",
       [](fake::Firmware&, fake::RamdiskProvider& r) { r.handle_status = EFI_ACCESS_DENIED; }},
      {"size query succeeds",
       [](fake::Firmware&, fake::RamdiskProvider& r) { r.size_query_status = EFI_SUCCESS; }},
      {"loading fails",
       [](fake::Firmware&, fake::RamdiskProvider& r) { r.load_status = EFI_DEVICE_ERROR; }},
      {"no pages below the limit",
       [](fake::Firmware& f, fake::RamdiskProvider&) {
         // The placement's pages first, then the RAM disk's.
         f.fail(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.script(*fw, devices->offer_ramdisk(std::vector<uint8_t>(ramdisk_bytes, 7)));
    const RoadResult result = run_road(*fw);
    ASSERT_TRUE(result.reentered);
    EXPECT_NE(console().find(std::string(initrd_error) + "EFI stub: Exiting boot services...\n"),
              std::string::npos)
        << console();
    EXPECT_EQ(console().find(loaded_message), std::string::npos);
    EXPECT_EQ(initrd_range(result).first, 0u);
    // Only the kernel's reservation and the tree hold pages.
    EXPECT_EQ(fw->live_page_count(), 0x2000000u / 4096 + 512);
    EXPECT_EQ(fw->bad_frees, 0);
  }
}

// ---- the display table ------------------------------------------------------------------

TEST_F(RoadStepsTest, DisplayTableKeptOnlyWhenTheFrameBufferIsDescribed) {
  struct Case {
    const char* name;
    bool output;
    uint32_t format;
    bool fail_table_allocation;
    bool kept;
  };
  const Case cases[] = {
      {"an output", true, PixelBlueGreenRedReserved8BitPerColor, false, true},
      {"no graphics output", false, 0, false, false},
      {"only a Blt output", true, PixelBltOnly, false, false},
      {"no pool for the table", true, PixelBlueGreenRedReserved8BitPerColor, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.output) graphics->add_output({{1024, 768, c.format}});
    // Pool before the table: the processor record, the command line and the
    // options' copy.
    if (c.fail_table_allocation) fw->fail(Service::AllocatePool, 4, EFI_OUT_OF_RESOURCES);
    const RoadResult result = run_road(*fw);
    ASSERT_TRUE(result.reentered);
    // The size query, then the list when a table was there to fill.
    EXPECT_EQ(graphics->locate_calls, c.output && !c.fail_table_allocation ? 2 : 1);
    EXPECT_EQ(has_table(DISPLAY_INFO_TABLE_GUID), c.kept);
    EXPECT_EQ(live_pool_of(EFI_MEMORY_TYPE::EfiRuntimeServicesData), c.kept ? 1u : 0u);
    EXPECT_EQ(fw->bad_frees, 0);
    if (!c.kept) continue;
    const auto* table =
        static_cast<const DisplayInfoTable*>(fw->configuration_table(DISPLAY_INFO_TABLE_GUID));
    EXPECT_EQ(table->bytes[display_info::display_type_offset], display_info::display_type_efi);
    EXPECT_EQ(table->bytes[display_info::display_width_offset] |
                  (table->bytes[display_info::display_width_offset + 1] << 8),
              1024);
  }
}

// Failing rows of the road give back the display table and the RAM disk with
// everything else; configuration tables already installed stay.
TEST_F(RoadStepsTest, FailingRoadGivesBackTheDisplayTableAndTheRamDisk) {
  struct Case {
    const char* name;
    std::u16string options;
    void (*script)(fake::Firmware&);
    EFI_STATUS expected;
    bool tpm_table;       // the log is copied after the placement
    bool ramdisk_loaded;  // and the seed installed after the RAM disk
    uint32_t ramdisk_size = ramdisk_bytes;
    uint32_t load_reports = UINT32_MAX;  // bytes the provider says it loaded
  };
  const Case cases[] = {
      {"placement", u"x",
       [](fake::Firmware& f) {
         f.memory_map = {{EFI_MEMORY_TYPE::EfiConventionalMemory, f.page_base(), 0x100}};
       },
       EFI_NOT_FOUND, false, false},
      {"dtb= files", u"dtb=missing.dtb", [](fake::Firmware&) {}, EFI_NOT_FOUND, true, false},
      {"tree or exit", u"x",
       [](fake::Firmware& f) { f.exit_boot_services_answers = {EFI_DEVICE_ERROR}; },
       EFI_LOAD_ERROR, true, true},
      {"tree or exit, no tree pages", u"x",
       // Pages: the placement's, the RAM disk's, then the tree's.
       [](fake::Firmware& f) { f.fail(Service::AllocatePages, 3, EFI_OUT_OF_RESOURCES); },
       EFI_LOAD_ERROR, true, true},
      // Four pages taken for the size query, one page's worth loaded: the
      // pages go back by what was taken.
      {"tree or exit, the provider loaded less than it offered", u"x",
       [](fake::Firmware& f) { f.exit_boot_services_answers = {EFI_DEVICE_ERROR}; },
       EFI_LOAD_ERROR, true, true, 3 * 4096 + 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.options);
    graphics->add_output({{800, 600, PixelRedGreenBlueReserved8BitPerColor}});
    devices->offer_ramdisk(std::vector<uint8_t>(c.ramdisk_size, 3)).load_reports = c.load_reports;
    fake::offer_tcg2(*fw).crypto_agile = {EFI_SUCCESS, 0x1000, 0};
    fake::offer_rng(*fw);
    c.script(*fw);
    const RoadResult result = run_road(*fw);
    EXPECT_FALSE(result.reentered);
    EXPECT_EQ(result.status, c.expected);
    EXPECT_EQ(console().find(loaded_message) != std::string::npos, c.ramdisk_loaded);
    EXPECT_FALSE(has_table(DISPLAY_INFO_TABLE_GUID));
    EXPECT_EQ(live_pool_of(EFI_MEMORY_TYPE::EfiRuntimeServicesData), 0u);
    EXPECT_EQ(fw->live_page_count(), 0u);
    EXPECT_EQ(fw->bad_frees, 0);
    EXPECT_EQ(has_table(TPM_LOG_TABLE_GUID), c.tpm_table);
    EXPECT_EQ(has_table(RNG_SEED_TABLE_GUID), c.ramdisk_loaded);
  }
}

// ---- TPM log and random seed ------------------------------------------------------------

TEST_F(RoadStepsTest, TpmAndSeedProblemsNeverEndTheRoad) {
  struct Case {
    const char* name;
    bool tcg2;
    EFI_STATUS crypto_agile;
    bool rng;
    std::vector<EFI_STATUS> rng_answers;
    int fail_pool;  // AllocatePool call to fail, 0: none
    std::string tpm_messages;   // before the device tree's choice
    std::string seed_messages;  // after it
    bool tpm_table;
    bool seed_table;
  };
  // Pool before the log's table: the processor record, the command line, the
  // options' copy and the placement's map read.
  const Case cases[] = {
      {"both", true, EFI_SUCCESS, true, {}, 0, "", "", true, true},
      {"neither protocol", false, EFI_SUCCESS, false, {}, 0, "", "", false, false},
      {"no log of either format", true, EFI_DEVICE_ERROR, true, {}, 0, "", "", false, true},
      {"no pool for the log", true, EFI_SUCCESS, true, {}, 5,
       "EFI stub: ERROR: Unable to allocate memory for event log\n", "", false, true},
      {"no seed", true, EFI_SUCCESS, true, {EFI_DEVICE_ERROR}, 0, "",
       "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n", true, false},
      {"no pool for the seed", true, EFI_SUCCESS, true, {}, 6, "",
       "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.tcg2) fake::offer_tcg2(*fw).crypto_agile = {c.crypto_agile, 0x1000, 0};
    if (c.rng) fake::offer_rng(*fw).answers = c.rng_answers;
    if (c.fail_pool != 0) fw->fail(Service::AllocatePool, c.fail_pool, EFI_OUT_OF_RESOURCES);
    const RoadResult result = run_road(*fw);
    ASSERT_TRUE(result.reentered);
    EXPECT_EQ(console(),
              "EFI stub: Entering in SVC mode with MMU enabled\n"
              "EFI stub: Booting Kovra Kernel...\n" +
                  c.tpm_messages + "EFI stub: Using DTB from configuration table\n" +
                  c.seed_messages + "EFI stub: Exiting boot services...\n");
    EXPECT_EQ(has_table(TPM_LOG_TABLE_GUID), c.tpm_table);
    EXPECT_EQ(has_table(RNG_SEED_TABLE_GUID), c.seed_table);
    if (c.seed_table) {
      const auto* seed = static_cast<const uint8_t*>(fw->configuration_table(RNG_SEED_TABLE_GUID));
      EXPECT_EQ(seed[0], rng_fresh_seed_size);
    }
    EXPECT_EQ(fw->bad_frees, 0);
  }
}

// ---- order of the steps -------------------------------------------------------------------

TEST_F(RoadStepsTest, StepsRunInTheRoadsOrder) {
  graphics->add_output({{800, 600, PixelRedGreenBlueReserved8BitPerColor}});
  devices->offer_ramdisk(std::vector<uint8_t>(ramdisk_bytes, 1));
  fake::offer_tcg2(*fw).crypto_agile = {EFI_SUCCESS, 0x1000, 0};
  fake::offer_rng(*fw);
  const RoadResult result = run_road(*fw);
  ASSERT_TRUE(result.reentered);
  // Graphics, placement, TPM log, Secure Boot state, RAM disk, seed, the
  // memory-reservation table's pool, the tree.
  const size_t graphics_query = logged("LocateHandle");
  const size_t placement = logged("AllocatePages", graphics_query);
  const size_t tpm = logged("GetEventLog", placement);
  const size_t secure_boot = logged("GetVariable", tpm);
  const size_t ramdisk = logged("LocateDevicePath", secure_boot);
  const size_t seed = logged("GetRNG", ramdisk);
  const size_t exit = logged("ExitBootServices", seed);
  EXPECT_LT(exit, fw->log.size());
  EXPECT_EQ(logged("GetEventLog"), tpm);
  EXPECT_EQ(logged("LocateDevicePath"), ramdisk);
  EXPECT_EQ(logged("GetRNG"), seed);
}

// ---- a hostile firmware -----------------------------------------------------------------

// Every device and table step, so that the road makes all its pool and page
// allocations and all its releases.
class HostileFirmwareTest : public RoadStepsTest {
 protected:
  void fresh_with_everything() {
    fresh(u"efi=disable_early_pci_dma console=ttyAMA0");
    graphics->add_output({{800, 600, PixelRedGreenBlueReserved8BitPerColor}});
    devices->offer_ramdisk(std::vector<uint8_t>(ramdisk_bytes, 9));
    devices->add_pci("bridge", 0, 0x0604, 0x0007);
    devices->add_pci("nic", 1, 0x0200);
    fake::offer_tcg2(*fw).crypto_agile = {EFI_SUCCESS, 0x1000, 0};
    fake::offer_rng(*fw);
  }

  // What a run of the road leaves that a user or the kernel would see.
  struct Outcome {
    bool reentered;
    EFI_STATUS status;
    std::string console;
    uint64_t live_pages;
    size_t live_pool;
    UINTN tables;
    bool operator==(const Outcome&) const = default;
  };
  Outcome run() {
    const RoadResult result = run_road(*fw);
    return {result.reentered,      result.status,        console(),
            fw->live_page_count(), fw->live_pool.size(), fw->system_table()->NumberOfTableEntries};
  }
  static void print(const Outcome& o, std::ostream* out) {
    *out << (o.reentered ? "entered" : "returned ") << std::hex << o.status << std::dec << ", "
         << o.live_pages << " pages, " << o.live_pool << " pool blocks, " << o.tables
         << " tables, console:\n"
         << o.console;
  }
  friend void PrintTo(const Outcome& o, std::ostream* out) { print(o, out); }
};

// AllocatePool answering EFI_SUCCESS with a NULL buffer, at each of the
// road's pool allocations in turn, is treated exactly as the same call
// failing for lack of resources: same messages, same end, same holdings.
TEST_F(HostileFirmwareTest, PoolSuccessWithoutABufferIsAFailedAllocation) {
  fresh_with_everything();
  ASSERT_TRUE(run_road(*fw).reentered);
  // Every step that takes pool memory ran: the sweep reaches each of them.
  for (const EFI_GUID& guid : {CPU_STATE_RECORD_GUID, DISPLAY_INFO_TABLE_GUID, TPM_LOG_TABLE_GUID,
                               RNG_SEED_TABLE_GUID, MEMRESERVE_CONFIG_TABLE_GUID}) {
    ASSERT_TRUE(has_table(guid));
  }
  ASSERT_FALSE(devices->log.empty());  // PCI quiescing took its handle list
  const int pool_calls = fw->calls(Service::AllocatePool);
  for (int n = 1; n <= pool_calls; ++n) {
    SCOPED_TRACE(testing::Message() << "AllocatePool call " << n);
    fresh_with_everything();
    fw->fail(Service::AllocatePool, n, EFI_OUT_OF_RESOURCES);
    const Outcome refused = run();
    fresh_with_everything();
    fw->pool_answers_null(n);
    const Outcome null_success = run();
    EXPECT_EQ(null_success, refused);
    EXPECT_EQ(fw->bad_frees, 0);  // NULL is never given back
  }
}

// AllocatePages granting pages elsewhere than asked (above 4 GiB, not
// page-aligned, outside the bound or away from the address asked for), at
// each of the road's page allocations in turn: the same end as the call
// failing, and the misplaced pages are given back.
TEST_F(HostileFirmwareTest, PagesGrantedElsewhereAreAFailedAllocation) {
  fresh_with_everything();
  ASSERT_TRUE(run_road(*fw).reentered);
  const int page_calls = fw->calls(Service::AllocatePages);
  ASSERT_EQ(page_calls, 3);  // the placement, the RAM disk, the tree
  struct Kind {
    const char* name;
    uint64_t (*answer)(EFI_ALLOCATE_TYPE type, uint64_t asked, uint64_t chosen);
  };
  const Kind kinds[] = {
      {"above 4 GiB", [](EFI_ALLOCATE_TYPE, uint64_t, uint64_t chosen) {
         return chosen + uint64_t{0x100000000};
       }},
      {"not page-aligned", [](EFI_ALLOCATE_TYPE, uint64_t, uint64_t chosen) {
         return chosen + 0x800;
       }},
      {"outside the bound",
       [](EFI_ALLOCATE_TYPE type, uint64_t asked, uint64_t chosen) {
         return type == EFI_ALLOCATE_TYPE::AllocateAddress ? chosen + 0x200000 : asked + 1;
       }},
  };
  for (const Kind& kind : kinds) {
    for (int n = 1; n <= page_calls; ++n) {
      SCOPED_TRACE(testing::Message() << kind.name << ", AllocatePages call " << n);
      fresh_with_everything();
      fw->fail(Service::AllocatePages, n, EFI_OUT_OF_RESOURCES);
      const Outcome refused = run();
      fresh_with_everything();
      fw->misplace_pages = [&kind, n, this](EFI_ALLOCATE_TYPE type, uint64_t asked,
                                            uint64_t chosen) {
        return fw->calls(Service::AllocatePages) == n ? kind.answer(type, asked, chosen) : chosen;
      };
      const Outcome misplaced = run();
      EXPECT_EQ(misplaced, refused);
      EXPECT_EQ(fw->bad_frees, 0);
      for (const fake::PageRange& range : fw->live_pages) EXPECT_LT(range.start, 0x100000000ull);
    }
  }
}

// FreePool and FreePages failing, on a road that boots and on one that
// fails: the road runs its usual course, calling the firmware exactly as it
// would with working releases (no retry, no loop), and ends the same way.
TEST_F(HostileFirmwareTest, FailingReleasesChangeNothingOnTheRoad) {
  struct Case {
    const char* name;
    bool exit_refused;
    bool pool_fails;
    bool pages_fail;
  };
  const Case cases[] = {
      {"booting, FreePool fails", false, true, false},
      {"booting, FreePages fails", false, false, true},
      {"booting, both fail", false, true, true},
      {"exit refused, both fail", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_with_everything();
    if (c.exit_refused) fw->exit_boot_services_answers = {EFI_DEVICE_ERROR};
    const RoadResult working = run_road(*fw);
    const std::string working_console = console();
    const std::vector<std::string> working_log = fw->log;
    ASSERT_GT(fw->calls(Service::FreePool), 0);
    ASSERT_GT(fw->calls(Service::FreePages), 0);

    fresh_with_everything();
    if (c.exit_refused) fw->exit_boot_services_answers = {EFI_DEVICE_ERROR};
    if (c.pool_fails) fw->fail_from(Service::FreePool, 1, EFI_INVALID_PARAMETER);
    if (c.pages_fail) fw->fail_from(Service::FreePages, 1, EFI_NOT_FOUND);
    const RoadResult failing = run_road(*fw);
    EXPECT_EQ(failing.reentered, working.reentered);
    EXPECT_EQ(failing.status, working.status);
    EXPECT_EQ(failing.reentered, !c.exit_refused);
    EXPECT_EQ(console(), working_console);
    EXPECT_EQ(fw->log, working_log);
  }
}

// ---- PCI quiescing ------------------------------------------------------------------------

TEST_F(RoadStepsTest, PciQuiescedOnlyWhenAskedAndBeforeTheFinalMap) {
  struct Case {
    const char* name;
    std::u16string options;
    bool quiesced;
  };
  const Case cases[] = {
      {"asked", u"efi=disable_early_pci_dma", true},
      {"asked with debug", u"efi=debug,disable_early_pci_dma", true},
      {"asked, then withdrawn", u"efi=disable_early_pci_dma,no_disable_early_pci_dma", false},
      {"not asked", u"x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.options);
    devices->add_pci("bridge", 0, 0x0604, 0x0007);
    devices->add_pci("nic", 1, 0x0200);
    const RoadResult result = run_road(*fw);
    ASSERT_TRUE(result.reentered);
    EXPECT_EQ(console().find("ERROR"), std::string::npos) << console();
    if (!c.quiesced) {
      EXPECT_EQ(devices->pci_locate_calls, 0);
      EXPECT_TRUE(devices->log.empty());
      continue;
    }
    EXPECT_EQ(devices->pci.front()->command, 0x0003);
    EXPECT_NE(std::find(devices->log.begin(), devices->log.end(), "disconnect nic"),
              devices->log.end());
    // Quiescing allocates, so it must be over before the final map read whose
    // key the one exit call used.
    const size_t exit = logged("ExitBootServices");
    size_t final_read = 0;
    for (size_t i = 0; i < exit; ++i) {
      if (fw->log[i] == "GetMemoryMap") final_read = i;
    }
    size_t last_pci = 0;
    for (size_t i = 0; i < fw->log.size(); ++i) {
      if (fw->log[i] == "LocateHandle") last_pci = i;
    }
    EXPECT_LT(last_pci, final_read);
    EXPECT_EQ(fw->calls(Service::ExitBootServices), 1);
  }
}

}  // namespace
