// Device-tree sources: the firmware's table and files named by "dtb=" in the
// raw load options, read from the fake firmware's volume.
#include "dt_sources.h"

#include <string.h>

#include "stub_fixture.h"

namespace {

using fake::Service;

// Four two-byte units without a terminating NUL; the length of 8 passed along with it is in bytes,
// not units.
constexpr CHAR16 dtb_option[] = {'d', 't', 'b', '='};

// Runs the loader against the fake volume and keeps its two outputs in members, so that a test can
// check both what was stored and what was left alone.
class DtSourcesTest : public StubTest {
 protected:
  // With both limits at the top of the 32-bit range, the soft limit plays no part unless a test
  // passes a lower one.
  EFI_STATUS load(uint32_t soft = 0xffffffff, uint32_t hard = 0xffffffff) {
    return load_files_from_option(fw->loaded_image(), dtb_option, 8, soft, hard, &address, &size);
  }
  // Meaningful only after a load that succeeded with a nonzero size, since it reads straight from
  // the returned address.
  std::vector<uint8_t> loaded() const {
    const auto* bytes = static_cast<const uint8_t*>(at_address(address));
    return std::vector<uint8_t>(bytes, bytes + size);
  }
  void add_file(const std::u16string& name, uint32_t length, uint8_t fill) {
    fw->files[name].data.assign(length, fill);
  }
  // Nonzero start values tell an output that was never written from one that was set to 0.
  uint32_t address = 0x1111;
  uint32_t size = 0x2222;
};

std::vector<uint8_t> bytes(uint32_t length, uint8_t fill) {
  return std::vector<uint8_t>(length, fill);
}

TEST_F(DtSourcesTest, NamesFoundInTheLoadOptions) {
  // Exactly 255 units, followed in its row by "dtb=b.dtb" with no space between. The name is cut
  // there and the search resumes at the next unit, so the second option is still found.
  const std::u16string long_name(255, u'a');
  struct Case {
    const char* name;
    std::u16string options;
    std::vector<std::u16string> opened;
  };
  // The option matches anywhere, even inside a word or quotes, and a quote mark stays in the name.
  // Space, newline and NUL end a name, but NUL does not end the search. One leading slash or
  // backslash is dropped and inner slashes become backslashes. An option with nothing after it
  // opens no file, while one followed by a space opens the empty name.
  const Case cases[] = {
      {"no option", u"console=ttyAMA0 quiet", {}},
      {"option as the last units", u"quiet dtb=", {}},
      {"two files", u"dtb=a.dtb dtb=b.dtb", {u"a.dtb", u"b.dtb"}},
      {"inside a longer word", u"xdtb=a.dtb", {u"a.dtb"}},
      {"inside quotes", u"\"dtb=a.dtb\" x", {u"a.dtb\""}},
      {"leading slash", u"dtb=/boot/a.dtb", {u"boot\\a.dtb"}},
      {"leading backslash", u"dtb=\\boot\\a.dtb", {u"boot\\a.dtb"}},
      {"inner slashes", u"dtb=boot/x/a.dtb", {u"boot\\x\\a.dtb"}},
      {"carriage return kept", u"dtb=a.dtb\r\nmore", {u"a.dtb\r"}},
      {"ends at NUL", std::u16string(u"dtb=a.dtb") + u'\0' + u"dtb=b.dtb", {u"a.dtb", u"b.dtb"}},
      {"empty name", u"dtb= quiet", {u""}},
      {"name of 300 units", u"dtb=" + long_name + u"dtb=b.dtb", {long_name, u"b.dtb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    fw->set_load_options(c.options);
    for (const std::u16string& name : c.opened) add_file(name, 10, 0x5a);
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(fw->opened_names, c.opened);
    EXPECT_EQ(size, 10 * c.opened.size());
    EXPECT_EQ(address == 0, c.opened.empty());
    // The volume is opened once however many names follow, and not at all without a name.
    EXPECT_EQ(fw->calls(Service::OpenVolume), c.opened.empty() ? 0 : 1);
    EXPECT_EQ(fw->open_file_handles(), 0);
    EXPECT_EQ(console(), "");
  }
}

TEST_F(DtSourcesTest, FilesLandBackToBackInOneBuffer) {
  struct Case {
    const char* name;
    uint32_t first;
    uint32_t second;
    uint32_t read_chunk;
    int page_allocations;
    uint64_t pages;
  };
  // With 4096-byte pages, 4000 + 200 = 4200 bytes outgrow the first page, so a two-page buffer
  // replaces it: two allocations. 5000 bytes already take two pages (8192), so 3000 more fit
  // without another allocation.
  const Case cases[] = {
      {"both fit one page", 100, 100, 0, 1, 1},
      {"second needs a second page", 4000, 200, 0, 2, 2},
      {"reads in small chunks", 5000, 3000, 700, 1, 2},
      {"all empty", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    fw->set_load_options(u"dtb=a.dtb dtb=b.dtb");
    add_file(u"a.dtb", c.first, 0xa1);
    add_file(u"b.dtb", c.second, 0xb2);
    // A chunk of 700 makes the 5000-byte file take eight reads, so a short read has to be
    // continued rather than taken as the end.
    fw->files[u"a.dtb"].read_chunk = c.read_chunk;
    fw->files[u"b.dtb"].read_chunk = c.read_chunk;
    ASSERT_EQ(load(), EFI_SUCCESS);
    EXPECT_EQ(size, c.first + c.second);
    EXPECT_EQ(fw->calls(Service::AllocatePages), c.page_allocations);
    // Empty files are a success with address 0, the same result as when no file is named.
    if (c.pages == 0) {
      EXPECT_EQ(address, 0u);
    } else {
      std::vector<uint8_t> expected = bytes(c.first, 0xa1);
      const std::vector<uint8_t> second = bytes(c.second, 0xb2);
      expected.insert(expected.end(), second.begin(), second.end());
      EXPECT_EQ(loaded(), expected);
      EXPECT_EQ(fw->pages_allocated_at(address), c.pages);
    }
    EXPECT_EQ(fw->live_page_count(), c.pages);  // a replaced buffer was given back
    EXPECT_EQ(fw->open_file_handles(), 0);
    EXPECT_EQ(fw->bad_frees, 0);
  }
}

TEST_F(DtSourcesTest, SoftLimitFallsBackToTheHardOneOnlyForLackOfRoom) {
  struct Case {
    EFI_STATUS first_answer;
    EFI_STATUS expected;
    int attempts;
  };
  const Case cases[] = {
      {EFI_OUT_OF_RESOURCES, EFI_SUCCESS, 2},
      {EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.first_answer);
    fresh_firmware();
    fw->set_load_options(u"dtb=a.dtb");
    add_file(u"a.dtb", 100, 1);
    // Only the first allocation fails, so a second attempt under the hard limit can succeed. A
    // device error must be returned at once, without that attempt.
    fw->fail(Service::AllocatePages, 1, c.first_answer);
    EXPECT_EQ(load(0x50000000, 0xffffffff), c.expected);
    EXPECT_EQ(fw->calls(Service::AllocatePages), c.attempts);
  }
}

TEST_F(DtSourcesTest, FailuresHoldNothingAndStoreNothing) {
  struct Case {
    const char* name;
    void (*script)(fake::Firmware&);
    EFI_STATUS expected;
    const char* message;
  };
  // The two size rows catch 32-bit arithmetic: 0x100000064 cut to 32 bits would be 100, and 4000 +
  // 0xffffffcd would wrap to 3949, which seems to fit the page already held.
  const Case cases[] = {
      {"file system protocol",
       [](fake::Firmware& f) { f.handle_file_system_status = EFI_UNSUPPORTED; }, EFI_UNSUPPORTED,
       "EFI stub: ERROR: Failed to handle fs_proto\n"},
      {"volume", [](fake::Firmware& f) { f.open_volume_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to open volume\n"},
      {"second file missing", [](fake::Firmware& f) { f.files.erase(u"b.dtb"); }, EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to open file: b.dtb\n"},
      {"file info", [](fake::Firmware& f) { f.files[u"b.dtb"].info_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to get file info\n"},
      {"pages", [](fake::Firmware& f) { f.fail(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\n"},
      {"file above 4 GiB",
       [](fake::Firmware& f) { f.files[u"b.dtb"].reported_size = 0x100000064ull; },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\n"},
      {"total past 4 GiB",
       [](fake::Firmware& f) { f.files[u"b.dtb"].reported_size = 0xffffffffull - 50; },
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\n"},
      {"read error", [](fake::Firmware& f) { f.files[u"b.dtb"].read_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\n"},
      {"read of nothing", [](fake::Firmware& f) { f.files[u"b.dtb"].read_returns_nothing = true; },
       EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\n"},
      {"read claims more than asked",
       [](fake::Firmware& f) {
         f.files[u"b.dtb"].read_chunk = 50;
         f.files[u"b.dtb"].read_claims_extra = 60;
       },
       EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    fw->set_load_options(u"dtb=a.dtb dtb=b.dtb");
    // The first file leaves 96 bytes of its page free, so the 200-byte second file needs another
    // allocation. Most rows therefore fail while the first file's page is held, and it must be
    // given back.
    add_file(u"a.dtb", 4000, 1);
    add_file(u"b.dtb", 200, 2);
    // The script runs after both files exist, because it may erase one or change its properties.
    c.script(*fw);
    address = 0x1111;
    size = 0x2222;
    EXPECT_EQ(load(), c.expected);
    EXPECT_EQ(address, 0x1111u);
    EXPECT_EQ(size, 0x2222u);
    EXPECT_EQ(console(), c.message);
    EXPECT_EQ(fw->live_page_count(), 0u);
    EXPECT_EQ(fw->open_file_handles(), 0);
    EXPECT_EQ(fw->bad_frees, 0);
  }
  EXPECT_EQ(load_files_from_option(fw->loaded_image(), dtb_option, 8, 0xffffffff, 0xffffffff,
                                   nullptr, &size),
            EFI_INVALID_PARAMETER);
}

TEST_F(DtSourcesTest, FirmwareTable) {
  uint32_t tree_size = 77;
  EXPECT_EQ(devicetree_from_config_table(&tree_size), nullptr);
  EXPECT_EQ(console(), "");

  void* tree = make_tree(*fw);
  fw->add_configuration_table(EFI_DTB_TABLE_GUID, tree);
  EXPECT_EQ(devicetree_from_config_table(&tree_size), tree);
  EXPECT_EQ(tree_size, fdt_totalsize(tree));

  // Damages the second byte of the magic while the table stays installed. A table that is found
  // but invalid is reported and leaves the size alone, whereas a missing table is silent.
  static_cast<uint8_t*>(tree)[1] ^= 0xff;
  tree_size = 77;
  EXPECT_EQ(devicetree_from_config_table(&tree_size), nullptr);
  EXPECT_EQ(tree_size, 77u);
  EXPECT_EQ(console(),
            "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
}

TEST_F(DtSourcesTest, FirstMatchingConfigurationTableWins) {
  int first = 1;
  int second = 2;
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);
  // An entry with another GUID comes first, so the lookup has to compare GUIDs; of the two
  // matching entries after it, the earlier one is returned.
  fw->add_configuration_table(EFI_GLOBAL_VARIABLE, &second);
  fw->add_configuration_table(EFI_DTB_TABLE_GUID, &first);
  fw->add_configuration_table(EFI_DTB_TABLE_GUID, &second);
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), &first);
}

}  // namespace
