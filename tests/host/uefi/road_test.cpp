// The entry road end to end against the fake firmware: the successful run up
// to firmware_reentry, each failing step's messages, status and releases, and
// the choices the road makes on the way.
#include <string.h>

#include "memory.h"
#include "stub_fixture.h"

namespace {

using fake::Service;

// Attributes for the SecureBoot variable that the Secure Boot cases set; it is stored as readable
// both before and after boot services end.
constexpr uint32_t bs_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Every test starts on a prepared firmware, because the constructor calls prepare(). Tests that
// loop over cases call fresh() or fresh_firmware() for each one, so scripted failures, call
// counts, console text and installed tables of one case cannot reach the next.
class RoadTest : public StubTest {
 protected:
  RoadTest() { prepare(); }

  // A firmware with a device-tree table and load options, Secure Boot off.
  void prepare(const std::u16string& options = u"console=ttyAMA0 root=/dev/vda") {
    // The tree is kept in firmware_tree so that a test can later compare it byte for byte or reuse
    // it as file contents. The boot test expects the load options in bootargs, not the text given
    // here.
    firmware_tree = make_tree(*fw, 2, "from firmware");
    fw->add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree);
    fw->set_load_options(options);
  }
  // The firmware must be replaced before prepare() runs, since prepare() writes into whatever fw
  // points at. Anything a test scripts on fw therefore has to come after this call.
  void fresh(const std::u16string& options = u"console=ttyAMA0 root=/dev/vda") {
    fresh_firmware();
    prepare(options);
  }
  // The re-entry record holds the tree as a numeric address, which at_address() turns into a
  // pointer that libfdt can read on the host.
  const void* handed_tree(const RoadResult& result) const {
    return at_address(result.reentry.devicetree);
  }
  std::string bootargs(const RoadResult& result) const {
    const void* tree = handed_tree(result);
    // A tree without /chosen makes fdt_path_offset() return a negative offset, for which
    // fdt_getprop() returns null just as it does for a missing property. Both end as "(none)", so
    // a comparison fails with readable text and not with a crash.
    const char* value =
        static_cast<const char*>(fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), "bootargs", nullptr));
    return value != nullptr ? value : "(none)";
  }
  bool has_table(const EFI_GUID& guid) const { return fw->configuration_table(guid) != nullptr; }

  // Updated by prepare() alone. A test that calls fresh_firmware() directly leaves it at the
  // earlier tree and must not read it.
  void* firmware_tree = nullptr;
};

TEST_F(RoadTest, BootsTheKernelWithItsTree) {
  const RoadResult result = run_road(*fw);
  ASSERT_TRUE(result.reentered);
  EXPECT_TRUE(fw->boot_services_exited());
  EXPECT_EQ(fw->calls_after_exit(), 0);
  // The lowest free memory starts 2 MiB into the page arena, on a boundary.
  EXPECT_EQ(result.reentry.destination, fw->page_base() + 0x200000 + 0x8000);
  EXPECT_EQ(result.reentry.devicetree_size, fdt_totalsize(handed_tree(result)));
  EXPECT_EQ(bootargs(result), "console=ttyAMA0 root=/dev/vda");
  EXPECT_EQ(fdt_num_mem_rsv(handed_tree(result)), 0);
  // The whole console text is compared, so an extra, missing or reordered message fails the test
  // as well.
  EXPECT_EQ(console(),
            "EFI stub: Entering in SVC mode with MMU enabled\n"
            "EFI stub: Booting Kovra Kernel...\n"
            "EFI stub: Using DTB from configuration table\n"
            "EFI stub: Exiting boot services...\n");

  const auto* record = static_cast<const CpuStateRecord*>(fw->configuration_table(CPU_STATE_RECORD_GUID));
  ASSERT_NE(record, nullptr);
  // Both halves are compared with the same registers because this test installs no hook that
  // changes them during the exit. The next test tells the two halves apart.
  EXPECT_EQ(record->entry_psr, fake::cpu.cpsr);
  EXPECT_EQ(record->exit_psr, fake::cpu.cpsr);
  EXPECT_EQ(record->exit_control, fake::cpu.sctlr);
  const auto* memreserve = static_cast<const uint8_t*>(fw->configuration_table(MEMRESERVE_CONFIG_TABLE_GUID));
  ASSERT_NE(memreserve, nullptr);
  // With nothing reserved yet, the table's first 16 bytes are expected to be zero.
  EXPECT_TRUE(std::all_of(memreserve, memreserve + 16, [](uint8_t b) { return b == 0; }));

  // The kernel's reservation and the tree's 2 MiB stay allocated.
  uint32_t reserve = result.reentry.destination - 0x5000;
  // The destination is page_base + 0x208000, so the reservation is looked up at page_base +
  // 0x203000. Its 0x2000000 bytes are 32 MiB, or 8192 pages of 4 KiB; the tree's 512 pages make 2
  // MiB.
  EXPECT_EQ(fw->pages_allocated_at(reserve), 0x2000000u / 4096);
  EXPECT_EQ(fw->pages_allocated_at(result.reentry.devicetree), 512u);
  EXPECT_EQ(fw->bad_frees, 0);
}

// The exit half of the processor record is what the kernel is entered with:
// it is read after ExitBootServices, whose own work may change the state.
TEST_F(RoadTest, ExitRecordIsTakenAfterBootServicesAreLeft) {
  // The expected exit_control is listed separately because the register it comes from depends on
  // the mode: SCTLR for the SVC case, HSCTLR for the HYP case.
  struct Case {
    const char* name;
    fake::CpuRegisters entry;
    fake::CpuRegisters exit;  // set inside ExitBootServices
    uint32_t exit_control;
  };
  fake::CpuRegisters svc_irqs_on;
  // The low five bits, 0x13, are SVC mode. The exit value 0x60000193 differs only by 0x80, the IRQ
  // mask bit.
  svc_irqs_on.cpsr = 0x60000113;
  fake::CpuRegisters svc_irqs_masked = svc_irqs_on;
  svc_irqs_masked.cpsr = 0x60000193;
  fake::CpuRegisters hyp;
  // Here the low five bits are 0x1a, HYP mode. On exit the IRQ mask bit is added to the status and
  // bit 2 of HSCTLR is cleared (0x35 becomes 0x31), so a record taken too early differs in both
  // fields.
  hyp.cpsr = 0x2000015a;
  hyp.hsctlr = 0x30c51835;
  fake::CpuRegisters hyp_exited = hyp;
  hyp_exited.cpsr = 0x200001da;
  hyp_exited.hsctlr = 0x30c51831;
  const Case cases[] = {
      {"SVC, the exit masks IRQs", svc_irqs_on, svc_irqs_masked, svc_irqs_masked.sctlr},
      {"HYP, the exit masks IRQs and changes HSCTLR", hyp, hyp_exited, hyp_exited.hsctlr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fake::cpu = c.entry;
    // The hook refers to c by reference, which holds because run_road() finishes within the same
    // pass of the loop. It is set on the new firmware, so it has to follow fresh().
    fw->during_exit_boot_services = [&c] { fake::cpu = c.exit; };
    const RoadResult result = run_road(*fw);
    ASSERT_TRUE(result.reentered);
    const auto* record =
        static_cast<const CpuStateRecord*>(fw->configuration_table(CPU_STATE_RECORD_GUID));
    ASSERT_NE(record, nullptr);
    // The mode is the low five bits of the status register: 0x2000015a gives 0x1a and selects
    // HSCTLR, while 0x60000113 gives 0x13 and selects SCTLR.
    const bool hyp_entry = (c.entry.cpsr & 0x1f) == 0x1a;
    EXPECT_EQ(record->entry_psr, c.entry.cpsr);
    EXPECT_EQ(record->entry_control, hyp_entry ? c.entry.hsctlr : c.entry.sctlr);
    EXPECT_EQ(record->exit_psr, c.exit.cpsr);
    EXPECT_EQ(record->exit_control, c.exit_control);
  }
}

TEST_F(RoadTest, WrongSignatureReturnsAtOnce) {
  // One bit is flipped in each of the eight bytes in turn, so a check that compared only half of
  // the 64-bit signature would let some passes through.
  for (int byte = 0; byte < 8; ++byte) {
    SCOPED_TRACE(byte);
    fresh();
    auto* signature = reinterpret_cast<uint8_t*>(&fw->system_table()->Hdr.Signature);
    signature[byte] ^= 0x20;
    const RoadResult result = run_road(*fw);
    EXPECT_FALSE(result.reentered);
    EXPECT_EQ(result.status, EFI_INVALID_PARAMETER);
    // The refusal leaves no trace in the firmware: no message, no pool block and no added
    // configuration table, not even the processor record. The road's own global still ends up with
    // the table's address.
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(fw->live_pool.empty());
    EXPECT_EQ(fw->system_table()->NumberOfTableEntries, 1u);  // only the firmware's tree
    EXPECT_EQ(firmware_system_table, fw->system_table());
  }
}

// Each case breaks one step, in the order in which the road takes them, so the expected messages
// grow by what the earlier steps printed. The checks after the run are shared: status, exact
// console text, no pages left, no bad frees, and the firmware's tree unchanged.
TEST_F(RoadTest, FailingStepsReleaseWhatTheRoadHolds) {
  const char* entering = "EFI stub: Entering in SVC mode with MMU enabled\n";
  const char* booting = "EFI stub: Booting Kovra Kernel...\n";
  struct Case {
    const char* name;
    std::u16string options;
    // A plain function pointer, so the scripts are lambdas without captures. They act through the
    // firmware they are given or through the global fake::cpu.
    void (*script)(fake::Firmware&);
    EFI_STATUS expected;
    std::string messages;
    size_t pool_left;  // besides the CpuStateRecord
  };
  // The nth arguments count calls from the start of the run. The first pool allocation is the
  // processor record, the second the command line and the third the options' copy, so a new
  // allocation early in the road shifts these numbers.
  const Case cases[] = {
      {"processor without LPAE", u"quiet", [](fake::Firmware&) { fake::cpu.id_mmfr0 = 0x4; },
       EFI_UNSUPPORTED,
       std::string(entering) + "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n",
       0},
      {"loaded image", u"quiet",
       [](fake::Firmware& f) { f.fail(Service::HandleProtocol, 1, EFI_UNSUPPORTED); },
       EFI_UNSUPPORTED,
       std::string(entering) + "EFI stub: ERROR: Failed to get loaded image protocol\n", 0},
      {"command line", u"quiet",
       [](fake::Firmware& f) { f.fail(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES,
       std::string(entering) + "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n",
       0},
      {"options", u"quiet",
       [](fake::Firmware& f) { f.fail(Service::AllocatePool, 3, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, std::string(entering) + "EFI stub: ERROR: Failed to parse options\n",
       0},
      {"placement", u"x",
       [](fake::Firmware& f) {
         // 0x100 pages are only 1 MiB, far below the 32 MiB the kernel's reservation takes, so the
         // placement finds no region.
         f.memory_map = {{EFI_MEMORY_TYPE::EfiConventionalMemory, f.page_base(), 0x100}};
       },
       EFI_NOT_FOUND,
       std::string(entering) + booting +
           "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\n"
           "EFI stub: ERROR: Failed to relocate kernel\n",
       0},
      {"dtb= files", u"dtb=missing.dtb", [](fake::Firmware&) {}, EFI_NOT_FOUND,
       std::string(entering) + booting +
           "EFI stub: ERROR: Failed to open file: missing.dtb\n"
           "EFI stub: ERROR: Failed to load device tree!\n",
       0},
      {"exit from boot services", u"x",
       [](fake::Firmware& f) { f.exit_boot_services_answers = {EFI_DEVICE_ERROR}; },
       EFI_LOAD_ERROR,
       std::string(entering) + booting +
           "EFI stub: Using DTB from configuration table\n"
           "EFI stub: Exiting boot services...\n"
           "EFI stub: ERROR: Exit boot services failed.\n"
           "EFI stub: ERROR: Failed to update FDT and exit boot services\n",
       2},  // the MemreserveTable, and the final map's buffer, as after any refused exit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.options);
    c.script(*fw);
    // Copied before the run, to show afterwards that the road never edits the firmware's own tree,
    // even when it fails late while working on the tree it hands over.
    const std::vector<uint8_t> tree_before(
        static_cast<uint8_t*>(firmware_tree),
        static_cast<uint8_t*>(firmware_tree) + fdt_totalsize(firmware_tree));
    const RoadResult result = run_road(*fw);
    EXPECT_FALSE(result.reentered);
    EXPECT_EQ(result.status, c.expected);
    EXPECT_EQ(console(), c.messages);
    EXPECT_EQ(fw->live_page_count(), 0u);
    EXPECT_EQ(fw->bad_frees, 0);
    EXPECT_FALSE(fw->boot_services_exited());
    EXPECT_EQ(memcmp(tree_before.data(), firmware_tree, tree_before.size()), 0);
    // The status alone cannot identify this case, because the loaded image failure also ends with
    // EFI_UNSUPPORTED. The register value tells them apart, which relies on fresh() restoring
    // fake::cpu after the first case changed it.
    const bool refused_processor = c.expected == EFI_UNSUPPORTED && fake::cpu.id_mmfr0 == 0x4;
    EXPECT_EQ(has_table(CPU_STATE_RECORD_GUID), !refused_processor);
    // The processor record outlives a failed run and counts as one block, unless the processor was
    // refused before the record was made. The exit case thus expects 2 + 1 = 3 blocks, the refused
    // processor 0.
    EXPECT_EQ(fw->live_pool.size(), c.pool_left + (refused_processor ? 0 : 1));
  }
}

TEST_F(RoadTest, FailedExitGivesBackADtbTreeOnce) {
  fresh(u"dtb=board.dtb");
  // At 5000 bytes the file is longer than one 4 KiB page, so its release has to cover more than a
  // single page.
  fw->files[u"board.dtb"].data.assign(static_cast<const uint8_t*>(firmware_tree),
                                      static_cast<const uint8_t*>(firmware_tree) + 5000);
  fw->exit_boot_services_answers = {EFI_DEVICE_ERROR};
  const RoadResult result = run_road(*fw);
  EXPECT_EQ(result.status, EFI_LOAD_ERROR);
  EXPECT_NE(console().find("EFI stub: Using DTB from command line\n"), std::string::npos);
  // The two checks work together: no live pages means the loaded tree was released, and no bad
  // frees means it was not released a second time.
  EXPECT_EQ(fw->live_page_count(), 0u);
  EXPECT_EQ(fw->bad_frees, 0);
}

TEST_F(RoadTest, DtbFilesAreUsedOnlyWithSecureBootOff) {
  struct Case {
    const char* name;
    std::u16string options;
    int secure_boot;  // -1: variable missing; 2: unreadable
    bool firmware_table;
    std::string messages;  // after "Booting"
    bool file_used;
  };
  // The expected text shows two rules. Quiet hides the informational lines but not the ERROR ones,
  // and the "Ignoring DTB" message depends on finding "dtb=" anywhere in the options, so "xdtb="
  // triggers it too.
  const Case cases[] = {
      {"off, files", u"dtb=board.dtb", -1, true, "EFI stub: Using DTB from command line\n", true},
      {"off, no dtb=", u"x", -1, true, "EFI stub: Using DTB from configuration table\n", false},
      {"enabled", u"quiet dtb=board.dtb", 1, true,
       "EFI stub: ERROR: Ignoring DTB from command line.\n", false},
      {"unknown, no firmware tree", u"quiet dtb=board.dtb", 2, false,
       "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n"
       "EFI stub: ERROR: Ignoring DTB from command line.\n",
       false},
      {"enabled, substring only", u"xdtb=", 1, false,
       "EFI stub: UEFI Secure Boot is enabled.\n"
       "EFI stub: ERROR: Ignoring DTB from command line.\n"
       "EFI stub: Generating empty DTB\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not fresh(), because that would install a device-tree table in every case, while here
    // firmware_table decides whether there is one.
    fresh_firmware();
    fw->set_load_options(c.options);
    if (c.firmware_table) fw->add_configuration_table(EFI_DTB_TABLE_GUID, make_tree(*fw));
    void* file_tree = make_tree(*fw, 0, nullptr, 8192);
    // Opening the tree onto itself raises its total size to 8192 bytes. Without that slack, adding
    // the property below could fail for lack of space.
    ASSERT_EQ(fdt_open_into(file_tree, file_tree, 8192), 0);
    // The marker is put only into the file's tree, so finding it in the tree handed to the kernel
    // proves which source was used.
    ASSERT_EQ(fdt_setprop_string(file_tree, 0, "marker", "from file"), 0);
    fw->files[u"board.dtb"].data.assign(static_cast<uint8_t*>(file_tree),
                                        static_cast<uint8_t*>(file_tree) + fdt_totalsize(file_tree));
    if (c.secure_boot >= 0) {
      fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, bs_rt, {1});
      // The variable exists in this case but reading it fails, which the road must treat as
      // unknown and not as off.
      if (c.secure_boot == 2) fw->variable(u"SecureBoot", EFI_GLOBAL_VARIABLE).status = EFI_DEVICE_ERROR;
    }
    const RoadResult result = run_road(*fw);
    ASSERT_TRUE(result.reentered);
    // Searching backwards from position 0 matches only at the start, so this asks whether the
    // options begin with "quiet".
    const bool quiet = c.options.rfind(u"quiet", 0) == 0;
    std::string expected = "EFI stub: Entering in SVC mode with MMU enabled\n";
    if (!quiet) expected += "EFI stub: Booting Kovra Kernel...\n";
    expected += c.messages;
    if (!quiet) expected += "EFI stub: Exiting boot services...\n";
    EXPECT_EQ(console(), expected);
    EXPECT_EQ(fdt_getprop(handed_tree(result), 0, "marker", nullptr) != nullptr, c.file_used);
  }
}

TEST_F(RoadTest, PropertiesTablesSteerTheRuntimeMap) {
  struct Case {
    const char* name;
    bool properties;
    uint64_t memory_protection;
    bool rt_properties;
    uint32_t supported;
    std::u16string options;
    uint8_t identity;
    uint8_t novamap;
    size_t set_virtual_address_map_calls;
  };
  // Protection value 2 leaves the identity mapping off, so bit 0 is what counts. In the supported
  // mask, 0x80 stands for SetVirtualAddressMap: 0x3f7f has every other bit up to 0x2000 set but
  // not that one, which turns novamap on. The last case shows that support from the firmware does
  // not undo the option.
  const Case cases[] = {
      {"no tables", false, 0, false, 0, u"x", 0, 0, 1},
      {"protection attribute 1", true, 1, false, 0, u"x", 1, 0, 1},
      {"protection attribute 2", true, 2, false, 0, u"x", 0, 0, 1},
      {"no SetVirtualAddressMap", false, 0, true, 0x3f7f, u"x", 0, 1, 0},
      {"SetVirtualAddressMap only", false, 0, true, 0x80, u"x", 0, 0, 1},
      {"novamap option stays", false, 0, true, 0x80, u"efi=novamap", 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.options);
    if (c.properties) {
      // The table is written by offset: the 64-bit protection attribute sits at byte 8, after the
      // 32-bit version and length. In the runtime table below, the 32-bit mask sits at byte 4.
      auto* table = static_cast<uint8_t*>(fw->arena_alloc(16));
      memcpy(table + 8, &c.memory_protection, 8);
      fw->add_configuration_table(EFI_PROPERTIES_TABLE_GUID, table);
    }
    if (c.rt_properties) {
      auto* table = static_cast<uint8_t*>(fw->arena_alloc(8));
      memcpy(table + 4, &c.supported, 4);
      fw->add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, table);
    }
    const RoadResult result = run_road(*fw);
    ASSERT_TRUE(result.reentered);
    EXPECT_EQ(identity_runtime_mapping, c.identity);
    EXPECT_EQ(opt_novamap, c.novamap);
    EXPECT_EQ(fw->set_virtual_address_map_calls.size(), c.set_virtual_address_map_calls);
  }
}

TEST_F(RoadTest, MemreserveProblemsDoNotEndTheRoad) {
  struct Case {
    Service service;
    int nth;
    const char* message;
    bool installed;
  };
  // Pool allocations before it: the processor record, the command line, the
  // options' copy and the placement's map read. Installations: the record.
  const Case cases[] = {
      {Service::AllocatePool, 5, "EFI stub: ERROR: Failed to allocate memreserve entry!\n", false},
      {Service::InstallConfigurationTable, 2,
       "EFI stub: ERROR: Failed to install memreserve config table!\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fresh();
    // The count belongs to the firmware that fresh() just made. The road must still reach the
    // kernel, only without the memreserve table.
    fw->fail(c.service, c.nth, EFI_OUT_OF_RESOURCES);
    const RoadResult result = run_road(*fw);
    EXPECT_TRUE(result.reentered);
    EXPECT_NE(console().find(c.message), std::string::npos) << console();
    EXPECT_EQ(has_table(MEMRESERVE_CONFIG_TABLE_GUID), c.installed);
  }
}

TEST_F(RoadTest, RefusedMapKeyOnceStillBoots) {
  // The scripted list holds one answer, so the second call succeeds. EFI_INVALID_PARAMETER means a
  // stale map key and is worth another try; the tests with a single EFI_DEVICE_ERROR show that
  // other failures end the road at once.
  fw->exit_boot_services_answers = {EFI_INVALID_PARAMETER};
  const RoadResult result = run_road(*fw);
  ASSERT_TRUE(result.reentered);
  EXPECT_EQ(fw->calls(Service::ExitBootServices), 2);
}

TEST_F(RoadTest, EmptyTreeWhenTheFirmwareHasNone) {
  // Drops the tree and options that the constructor prepared, leaving a firmware without a
  // device-tree table.
  fresh_firmware();
  fw->set_load_options(u"efi=debug");
  const RoadResult result = run_road(*fw);
  ASSERT_TRUE(result.reentered);
  EXPECT_NE(console().find("EFI stub: Generating empty DTB\n"), std::string::npos);
  EXPECT_NE(console().find("EFI stub: DEBUG: image addr == 0x"), std::string::npos);
  EXPECT_EQ(bootargs(result), "efi=debug");
  // Bytes 4 to 7 of a flattened tree are its total size in big-endian order, so the generated tree
  // must also report the size that was handed over.
  EXPECT_EQ(result.reentry.devicetree_size, be32_at(static_cast<const uint8_t*>(handed_tree(result)) + 4));
}

}  // namespace

namespace {

TEST_F(RoadTest, LargeMapsAndRegionsAbove4GiB) {
  struct Case {
    uint32_t descriptor_size;
    uint32_t regions_above_4gib;  // conventional, listed after the arena's regions
    bool above_first;             // listed before them instead
  };
  // A descriptor itself takes 40 bytes, so at 48 and 56 any code that steps by the structure's
  // size and not by the firmware's stride reads garbage from the second entry on.
  const Case cases[] = {{40, 0, false}, {40, 40, false}, {48, 40, true}, {56, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.descriptor_size << " bytes, " << c.regions_above_4gib
                                    << " regions above 4 GiB");
    fresh();
    fw->descriptor_size = c.descriptor_size;
    fw->use_default_memory_map(c.regions_above_4gib);
    if (c.above_first) {
      // Moves the first four entries behind the regions above 4 GiB. The placement then meets
      // addresses that do not fit in 32 bits first, and must still choose the same destination.
      std::rotate(fw->memory_map.begin(), fw->memory_map.begin() + 4, fw->memory_map.end());
    }
    const RoadResult result = run_road(*fw);
    ASSERT_TRUE(result.reentered);
    EXPECT_EQ(result.reentry.destination, fw->page_base() + 0x200000 + 0x8000);
    const void* tree = handed_tree(result);
    const int chosen = fdt_path_offset(tree, "/chosen");
    EXPECT_EQ(be32_at(fdt_getprop(tree, chosen, "kovra,uefi-mmap-desc-size", nullptr)),
              c.descriptor_size);
    EXPECT_EQ(be32_at(fdt_getprop(tree, chosen, "kovra,uefi-mmap-size", nullptr)),
              fw->memory_map.size() * c.descriptor_size);
    // Only the runtime descriptors are passed on, two of them here, so with a 56-byte stride the
    // call's size is 112 bytes however long the full map is.
    ASSERT_EQ(fw->set_virtual_address_map_calls.size(), 1u);
    EXPECT_EQ(fw->set_virtual_address_map_calls[0].size, 2u * c.descriptor_size);
  }
}

}  // namespace
