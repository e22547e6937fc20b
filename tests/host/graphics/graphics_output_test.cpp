// The graphics output step against the fake firmware's outputs: the display
// table's life, the choice of output, the four kinds of request, the mode list
// with its key wait (on the fake's simulated clock), the table's contents and
// the two bit-mask routines. Host only.
#include "graphics_output.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_graphics.h"
#include "stub_fixture.h"

namespace {

using fake::FakeMode;
using fake::Service;
using Kind = FramebufferRequestKind;

FakeMode rgb(uint32_t width, uint32_t height) {
  return {width, height, PixelRedGreenBlueReserved8BitPerColor};
}
FakeMode bgr(uint32_t width, uint32_t height) {
  return {width, height, PixelBlueGreenRedReserved8BitPerColor};
}
FakeMode bitmask(uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks) {
  return {width, height, PixelBitMask, masks};
}
FakeMode blt(uint32_t width, uint32_t height) { return {width, height, PixelBltOnly}; }
// The mode keeps its width and height, so where a test expects it to be passed over, the query
// status is the reason and not a size that failed to match.
FakeMode failing(uint32_t width, uint32_t height) {
  FakeMode mode = rgb(width, height);
  mode.query_status = EFI_DEVICE_ERROR;
  return mode;
}
// QueryMode answers with a record of size bytes (the start of the whole one).
FakeMode sized_record(FakeMode mode, uint32_t size) {
  mode.info_size = size;
  return mode;
}
// QueryMode succeeds without handing over any record.
FakeMode no_record(FakeMode mode) {
  mode.null_info = true;
  return mode;
}
// The masks stand in the order red, green, blue, reserved. Here they span bits 0 to 23, a depth of
// 24; those of masks_565 span bits 0 to 15, a depth of 16.
constexpr EFI_PIXEL_BITMASK masks_888{0xff0000, 0xff00, 0xff, 0};
constexpr EFI_PIXEL_BITMASK masks_565{0xf800, 0x07e0, 0x001f, 0};

// Built from single bytes, low one first, so the result depends neither on the host's byte order
// nor on the alignment of the offset.
uint32_t le16(const DisplayInfoTable* table, uint32_t offset) {
  return table->bytes[offset] | (table->bytes[offset + 1] << 8);
}
uint32_t le32(const DisplayInfoTable* table, uint32_t offset) {
  return le16(table, offset) | (le16(table, offset + 2) << 16);
}

// Holds one fake firmware with its graphics. Tests that loop over a table of cases call fresh() at
// the top of each pass, so that outputs, keys and scripted failures of one row can't reach the
// next. configure() takes the snapshots that printed() and expect_buffers_returned() compare with,
// so those two mean something only after it.
class GraphicsTest : public StubTest {
 protected:
  GraphicsTest() { fresh(); }
  // The request is a global that outlives the fixture; left set, it would change the mode handling
  // of whichever test runs next in the process.
  ~GraphicsTest() override { framebuffer_request = {}; }

  // A new firmware with graphics, the stub's globals and the request reset.
  void fresh() {
    // The fake graphics was built on the old firmware object, so it has to go before that object
    // is replaced.
    gfx.reset();
    fresh_firmware();
    gfx = std::make_unique<fake::Graphics>(*fw);
    framebuffer_request = {};
  }

  // The road's size query: the byte size of the handle list.
  uint32_t handle_list_size() {
    // With a size of 0 and no buffer the firmware can only answer how many bytes it needs. This
    // counts as a LocateHandle call, which matters to tests that make the n-th call fail.
    UINTN size = 0;
    EXPECT_EQ(boot_services()->LocateHandle(EFI_LOCATE_SEARCH_TYPE::ByProtocol,
                                            &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                                            nullptr),
              EFI_BUFFER_TOO_SMALL);
    return static_cast<uint32_t>(size);
  }

  // Installs a table and configures it as the road does; table stays held.
  EFI_STATUS configure() {
    // The size is asked for before the table is installed, and configure_framebuffer gets that
    // earlier answer, so handles that appear in between are not accounted for in it.
    const uint32_t size = handle_list_size();
    table = install_display_info_table();
    EXPECT_NE(table, nullptr);
    // Both snapshots come after the install: the table is already among the live pools, so an
    // unchanged count afterwards means that the table is still held and nothing else is.
    output_before = console().size();
    pools_before = fw->live_pool.size();
    return configure_framebuffer(table, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
  }
  // What configure_framebuffer printed.
  std::string printed() const { return console().substr(output_before); }
  // Every buffer configure_framebuffer took (handle list, mode information)
  // went back, and nothing was freed twice.
  void expect_buffers_returned() const {
    EXPECT_EQ(fw->live_pool.size(), pools_before);
    EXPECT_EQ(fw->bad_frees, 0);
  }

  std::unique_ptr<fake::Graphics> gfx;
  DisplayInfoTable* table = nullptr;
  size_t output_before = 0;
  size_t pools_before = 0;
};

// ---- the table's life -----------------------------------------------------------------
TEST_F(GraphicsTest, InstalledTableIsZeroedRuntimePoolUnderItsGuid) {
  // Follows one table from install to removal: registered under its GUID, 64 bytes of runtime
  // services data, all zero, then unregistered and freed.
  DisplayInfoTable* installed = install_display_info_table();
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(fw->configuration_table(DISPLAY_INFO_TABLE_GUID), installed);
  const auto block = fw->live_pool.find(reinterpret_cast<uintptr_t>(installed));
  ASSERT_NE(block, fw->live_pool.end());
  EXPECT_EQ(block->second.size, 64u);
  EXPECT_EQ(block->second.type, EFI_MEMORY_TYPE::EfiRuntimeServicesData);
  for (uint8_t byte : installed->bytes) EXPECT_EQ(byte, 0);  // the pool came filled with 0xcc
  // The GUID is compared as it lies in memory, where the first three fields are little-endian, so
  // a wrong byte order in the constant shows up too.
  const uint8_t guid_bytes[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                  0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};
  EXPECT_EQ(memcmp(DISPLAY_INFO_TABLE_GUID.bytes, guid_bytes, 16), 0);

  remove_display_info_table(installed);
  EXPECT_EQ(fw->configuration_table(DISPLAY_INFO_TABLE_GUID), nullptr);
  EXPECT_TRUE(fw->live_pool.empty());
  EXPECT_EQ(fw->bad_frees, 0);

  // Removing a null table must not reach the firmware at all: the log of calls keeps its length.
  const size_t calls = fw->log.size();
  remove_display_info_table(nullptr);
  EXPECT_EQ(fw->log.size(), calls);
}

TEST_F(GraphicsTest, InstallFailureHoldsNothing) {
  // The two failures leave different work behind. When the allocation fails there is nothing to
  // undo; when the registration fails the block already taken has to go back to the pool, which
  // the empty live_pool checks.
  for (const Service failing_service :
       {Service::AllocatePool, Service::InstallConfigurationTable}) {
    SCOPED_TRACE(static_cast<int>(failing_service));
    fresh();
    fw->fail(failing_service, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(install_display_info_table(), nullptr);
    EXPECT_TRUE(fw->live_pool.empty());
    EXPECT_EQ(fw->configuration_table(DISPLAY_INFO_TABLE_GUID), nullptr);
    EXPECT_EQ(fw->bad_frees, 0);
    EXPECT_EQ(console(), "");
  }
}

TEST_F(GraphicsTest, RemovalFreesTheTableEvenWhenUninstallFails) {
  DisplayInfoTable* installed = install_display_info_table();
  ASSERT_NE(installed, nullptr);
  // The install was the first call of this service, so the second one is the removal. The pool
  // must be freed although the firmware refused to drop the entry.
  fw->fail(Service::InstallConfigurationTable, 2, EFI_NOT_FOUND);
  remove_display_info_table(installed);
  EXPECT_TRUE(fw->live_pool.empty());
}

// ---- which output ------------------------------------------------------------------------
TEST_F(GraphicsTest, ChoiceOfOutput) {
  // One output of the fake: its single mode, whether its handle also belongs to the console, and
  // the status its handle gives when asked for the protocol (0 is success).
  struct Output {
    FakeMode mode;
    bool console_out;
    EFI_STATUS handle_status;
  };
  struct Case {
    const char* name;
    std::vector<Output> outputs;
    // The widths within a row differ, so the width found in the table tells which output was
    // chosen.
    uint32_t chosen_width;  // 0: none chosen
  };
  // The first usable output on the console wins; without one, the first usable output does. Usable
  // means a format below PixelBltOnly in a signed comparison: 0xffffffff reads as -1 and passes,
  // while 4 and 0x7fffffff lie above and are refused.
  const Case cases[] = {
      {"second on the console", {{rgb(100, 10), false, 0}, {rgb(200, 10), true, 0}}, 200},
      {"first on the console", {{rgb(100, 10), true, 0}, {rgb(200, 10), true, 0}}, 100},
      {"none on the console", {{rgb(100, 10), false, 0}, {rgb(200, 10), false, 0}}, 100},
      {"console output blt only", {{rgb(100, 10), false, 0}, {blt(200, 10), true, 0}}, 100},
      {"first blt only", {{blt(100, 10), false, 0}, {bgr(200, 10), false, 0}}, 200},
      {"first refuses its protocol",
       {{rgb(100, 10), true, EFI_UNSUPPORTED}, {bitmask(200, 10, masks_565), false, 0}},
       200},
      {"format above blt", {{{100, 10, 4}, true, 0}, {rgb(200, 10), false, 0}}, 200},
      {"negative format counts as usable", {{{100, 10, 0xffffffff}, true, 0}}, 100},
      {"no usable output", {{blt(100, 10), true, 0}, {{200, 10, 0x7fffffff}, false, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    for (const Output& o : c.outputs) {
      // handle_status is set on the output that add_output returns, so the refusal belongs to that
      // one handle and the others still answer.
      gfx->add_output({o.mode}, 0, o.console_out).handle_status = o.handle_status;
    }
    const EFI_STATUS status = configure();
    expect_buffers_returned();
    EXPECT_EQ(printed(), "");
    if (c.chosen_width == 0) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      // When no output is usable the table stays as installed, so its width still reads 0.
      EXPECT_EQ(le16(table, display_info::display_width_offset), 0u);
    } else {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(le16(table, display_info::display_width_offset), c.chosen_width);
    }
  }
}

TEST_F(GraphicsTest, HandleListFailures) {
  struct Case {
    const char* name;
    Service service;  // fails with EFI_DEVICE_ERROR on the stub's first call of it
    // Handles that turn up after the size query, so that the list no longer fits the buffer sized
    // from it.
    uint32_t late_handles;
    EFI_STATUS want;
  };
  // Service::count stands for "fail no service"; the last row gets its error from the late handle
  // instead, and that status is passed on to the caller unchanged.
  const Case cases[] = {
      {"list allocation fails", Service::AllocatePool, 0, EFI_DEVICE_ERROR},
      {"list call fails", Service::LocateHandle, 0, EFI_DEVICE_ERROR},
      {"more handles than the reported size", Service::count, 1, EFI_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    gfx->add_output({rgb(640, 480)});
    gfx->handles_added_after_query = c.late_handles;
    const uint32_t size = handle_list_size();
    DisplayInfoTable* installed = install_display_info_table();
    ASSERT_NE(installed, nullptr);
    // The size query and the table took one call each of these already.
    if (c.service == Service::AllocatePool) fw->fail(Service::AllocatePool, 2, EFI_DEVICE_ERROR);
    if (c.service == Service::LocateHandle) fw->fail(Service::LocateHandle, 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(configure_framebuffer(installed, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size), c.want);
    // The table belongs to the caller and stays; a handle buffer that was allocated before the
    // list call failed must be gone.
    EXPECT_EQ(fw->live_pool.size(), 1u);  // only the table
    EXPECT_EQ(fw->bad_frees, 0);
    // No handle was asked for its protocol, so a list that failed is never walked.
    EXPECT_EQ(fw->calls(Service::HandleProtocol), 0);
    EXPECT_EQ(console(), "");
  }
}

TEST_F(GraphicsTest, ListNeverReadPastItsBuffer) {
  // A firmware claiming more bytes than it wrote: only the buffer's handles
  // are asked for protocols.
  gfx->add_output({blt(640, 480)});
  // Both outputs are blt only, so the search can't stop early at a usable one and has to run to
  // the end of the list. Two HandleProtocol calls then mean one for each real handle.
  gfx->add_output({blt(800, 600)});
  gfx->locate_claims_extra = 2 * sizeof(EFI_HANDLE);
  EXPECT_EQ(configure(), EFI_NOT_FOUND);
  EXPECT_EQ(fw->calls(Service::HandleProtocol), 2);
  expect_buffers_returned();
}

// ---- the request ---------------------------------------------------------------------------
TEST_F(GraphicsTest, Requests) {
  // queried and set hold the mode numbers handed to QueryMode and SetMode, in order. They pin down
  // the path the stub took, including queries it must not make, and not just the mode it ended in.
  struct Case {
    const char* name;
    FramebufferRequest request;
    std::vector<FakeMode> modes;
    uint32_t current;
    std::vector<uint32_t> queried;
    std::vector<uint32_t> set;
    uint32_t final_mode;
    const char* message;  // after "EFI stub: ", or ""
    // Last and with a default, so that only the rows about a failing SetMode need to name a
    // status.
    EFI_STATUS set_mode_status = EFI_SUCCESS;
  };
  const std::vector<FakeMode> three = {rgb(640, 480), bgr(800, 600), rgb(1024, 768)};
  // A mode number is checked against MaxMode, then queried, then set; the current mode needs
  // neither call. A resolution is compared with the current mode first, then with the others from
  // 0 upwards, stopping at the first match: with matches at 3 and 5 and mode 0 current, 1, 2 and 3
  // are queried and 5 is not. Auto queries all the others and changes only for a larger area, or a
  // greater depth at equal area: 1280x720 has 921600 pixels and beats 1024x768 with 786432. Ties
  // stay with the current mode, else with the lower number.
  const Case cases[] = {
      {"no request", {Kind::none}, three, 1, {}, {}, 1, ""},
      // Mode number.
      {"mode is the current one", {Kind::mode_number, 1}, three, 1, {}, {}, 1, ""},
      {"mode set", {Kind::mode_number, 2}, three, 1, {2}, {2}, 2, ""},
      {"mode equal to MaxMode", {Kind::mode_number, 3}, three, 1, {}, {}, 1,
       "ERROR: Requested mode is invalid\n"},
      {"mode far above MaxMode", {Kind::mode_number, 0xffffffff}, three, 1, {}, {}, 1,
       "ERROR: Requested mode is invalid\n"},
      {"mode query fails", {Kind::mode_number, 0}, {failing(640, 480), rgb(800, 600)}, 1, {0}, {},
       1, "ERROR: Couldn't get mode information\n"},
      {"mode blt only", {Kind::mode_number, 0}, {blt(640, 480), rgb(800, 600)}, 1, {0}, {}, 1,
       "ERROR: Invalid PixelFormat\n"},
      {"mode set fails", {Kind::mode_number, 0}, three, 1, {0}, {0}, 1,
       "ERROR: Failed to set requested mode\n", EFI_DEVICE_ERROR},
      // A record shorter than the structure, or none, says nothing about the
      // mode: it is a failed query. A longer one (a later version) is read.
      {"mode record one byte short", {Kind::mode_number, 0},
       {sized_record(rgb(640, 480), 35), rgb(800, 600)}, 1, {0}, {}, 1,
       "ERROR: Couldn't get mode information\n"},
      {"mode without a record", {Kind::mode_number, 0}, {no_record(rgb(640, 480)), rgb(800, 600)},
       1, {0}, {}, 1, "ERROR: Couldn't get mode information\n"},
      {"mode record longer than the structure", {Kind::mode_number, 0},
       {sized_record(bgr(640, 480), 48), rgb(800, 600)}, 1, {0}, {0}, 0, ""},
      // Resolution.
      {"resolution of the current mode, a lower one matches too",
       {Kind::resolution, 800, 600, -1, 0}, {bgr(800, 600), rgb(640, 480), rgb(800, 600)}, 2, {},
       {}, 2, ""},
      {"resolution met by modes 3 and 5",
       {Kind::resolution, 1024, 768, -1, 0},
       {rgb(640, 480), rgb(800, 600), rgb(1280, 720), rgb(1024, 768), bgr(640, 480),
        bgr(1024, 768)},
       0, {1, 2, 3}, {3}, 3, ""},
      {"resolution skips failing, blt-only and the current mode",
       {Kind::resolution, 640, 480, -1, 0},
       {failing(640, 480), blt(640, 480), rgb(800, 600), bgr(640, 480)}, 2, {0, 1, 3}, {3}, 3, ""},
      {"resolution with a format", {Kind::resolution, 640, 480, 1, 0},
       {rgb(800, 600), rgb(640, 480), bgr(640, 480)}, 0, {1, 2}, {2}, 2, ""},
      {"depth 24 matches the bit-mask mode", {Kind::resolution, 640, 480, -1, 24},
       {rgb(800, 600), rgb(640, 480), bgr(640, 480), bitmask(640, 480, masks_888)}, 0, {1, 2, 3},
       {3}, 3, ""},
      {"depth 32 matches an rgb mode", {Kind::resolution, 640, 480, -1, 32},
       {rgb(800, 600), bitmask(640, 480, masks_888), rgb(640, 480)}, 0, {1, 2}, {2}, 2, ""},
      {"depth 24 never matches rgb or bgr", {Kind::resolution, 640, 480, -1, 24},
       {rgb(800, 600), rgb(640, 480), bgr(640, 480)}, 0, {1, 2}, {}, 0,
       "ERROR: Couldn't find requested mode\n"},
      {"resolution nowhere", {Kind::resolution, 1920, 1080, -1, 0}, three, 1, {0, 2}, {}, 1,
       "ERROR: Couldn't find requested mode\n"},
      {"resolution set fails", {Kind::resolution, 640, 480, -1, 0}, three, 1, {0}, {0}, 1,
       "ERROR: Failed to set requested mode\n", EFI_DEVICE_ERROR},
      {"resolution skips a short record and a missing one", {Kind::resolution, 640, 480, -1, 0},
       {rgb(800, 600), sized_record(rgb(640, 480), 12), no_record(rgb(640, 480)), bgr(640, 480)},
       0, {1, 2, 3}, {3}, 3, ""},
      // Auto.
      {"auto takes the largest area", {Kind::automatic},
       {rgb(800, 600), rgb(1024, 768), rgb(1280, 720)}, 0, {1, 2}, {2}, 2, ""},
      {"auto: greater depth at equal area", {Kind::automatic},
       {rgb(800, 600), bitmask(1024, 768, masks_888), rgb(1024, 768)}, 0, {1, 2}, {2}, 2, ""},
      {"auto: the lower number at equal area and depth", {Kind::automatic},
       {rgb(800, 600), rgb(1024, 768), bitmask(1024, 768, masks_888), bgr(1024, 768)}, 0,
       {1, 2, 3}, {1}, 1, ""},
      {"auto: the current mode wins a tie", {Kind::automatic},
       {rgb(1024, 768), bgr(1024, 768), rgb(640, 480)}, 1, {0, 2}, {}, 1, ""},
      {"auto: deeper current mode of equal area stays", {Kind::automatic},
       {bitmask(1024, 768, masks_888), rgb(1024, 768)}, 1, {0}, {}, 1, ""},
      {"auto skips failing and blt-only modes", {Kind::automatic},
       {failing(1920, 1080), blt(1600, 1200), rgb(640, 480), rgb(800, 600)}, 2, {0, 1, 3}, {3}, 3,
       ""},
      {"auto set fails", {Kind::automatic}, three, 0, {1, 2}, {2}, 0,
       "ERROR: Failed to set requested mode\n", EFI_DEVICE_ERROR},
      {"auto skips a short record and a missing one", {Kind::automatic},
       {rgb(640, 480), sized_record(rgb(1920, 1080), 20), no_record(rgb(1600, 1200)),
        rgb(800, 600)},
       0, {1, 2, 3}, {3}, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fake::FakeOutput& output = gfx->add_output(c.modes, c.current);
    output.set_mode_status = c.set_mode_status;
    // Set after fresh(), which clears the request.
    framebuffer_request = c.request;
    // Success is expected even in the rows with an error message: a request that can't be met is
    // reported, and the output goes on in the mode it had.
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(output.queried, c.queried);
    EXPECT_EQ(output.set_modes, c.set);
    EXPECT_EQ(output.current, c.final_mode);
    const std::string message = c.message;
    // Messages carry the stub's prefix; a row without one expects no output at all, not a bare
    // prefix.
    EXPECT_EQ(printed(), message.empty() ? message : "EFI stub: " + message);
    // The table describes the mode in force.
    EXPECT_EQ(le16(table, display_info::display_width_offset), c.modes[c.final_mode].width);
    // Taken from the final mode, so after a failed SetMode the table has to show the old size and
    // not the requested one.
    EXPECT_EQ(le16(table, display_info::display_height_offset), c.modes[c.final_mode].height);
    expect_buffers_returned();
  }
}

// ---- the mode list -------------------------------------------------------------------------
class ModeListTest : public GraphicsTest {
 protected:
  // One output with a mode for each form a line of the list can take, mode 1 being current. Modes
  // 5, 8 and 9 (failed query, 16-byte record, no record) are the ones that get no line.
  fake::FakeOutput& add_listed_output() {
    fake::FakeOutput& output = gfx->add_output(
        {rgb(640, 480), bgr(800, 600), bitmask(1024, 768, masks_565), blt(1280, 1024),
         {1600, 1200, 4}, failing(1920, 1080), {320, 200, 0xffffffff},
         bitmask(320, 240, {0, 0, 0, 0}), sized_record(rgb(2048, 1536), 16),
         no_record(rgb(2560, 1600))},
        1);
    framebuffer_request = {Kind::list};
    return output;
  }
  // The first line counts up to 9 although three modes are left out, because the range comes from
  // MaxMode. Format 4 and the negative format both print as xxx, but only the former is marked
  // unusable. Mode 7 has no mask bits, so nothing follows its hyphen.
  static constexpr const char* listing =
      "Available graphics modes are 0-9\n"
      "  * = current mode\n"
      "  - = unusable mode\n"
      "Mode   0   : Resolution 640x480-rgb\n"
      "Mode   1 * : Resolution 800x600-bgr\n"
      "Mode   2   : Resolution 1024x768-16\n"
      "Mode   3  -: Resolution 1280x1024-blt\n"
      "Mode   4  -: Resolution 1600x1200-xxx\n"
      "Mode   6   : Resolution 320x200-xxx\n"
      "Mode   7   : Resolution 320x240-\n"
      "\n"
      "Press any key to continue (or wait 10 seconds)\n";
};

TEST_F(ModeListTest, ListsEveryModeThenWaitsForAKey) {
  struct Case {
    const char* name;
    int32_t log_threshold;
    bool key_waiting;
    // Simulated time that the wait may use: none with a key already queued, 10000000 microseconds,
    // which is ten seconds, without one.
    uint64_t waited_us;
  };
  const Case cases[] = {
      {"key waiting", 7, true, 0},
      {"no key: ten seconds", 7, false, 10000000},
      {"quiet does not hide the list", 4, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fake::FakeOutput& output = add_listed_output();
    // Has to follow fresh(), which resets the stub's globals.
    log_threshold = c.log_threshold;
    if (c.key_waiting) gfx->keys.push_back({0, u'\r'});
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(printed(), listing);
    EXPECT_EQ(gfx->now_us, c.waited_us);
    // The wait goes through a timer event; Stall is kept for the case where keys can't be read.
    EXPECT_TRUE(gfx->stalls_us.empty());
    // The waiting key was read and not left in the queue, where later code would take it as its
    // own input.
    EXPECT_TRUE(gfx->keys.empty());
    // The list asks for the current mode too, unlike the searches for a resolution or the largest
    // area, which leave it out.
    EXPECT_EQ(output.queried, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(output.set_modes.empty());
    EXPECT_EQ(le16(table, display_info::display_width_offset), 800u);
    expect_buffers_returned();
  }
}

TEST_F(ModeListTest, NoModesClaimsNoRange) {
  // A firmware whose output reports MaxMode 0: the count line would name the
  // range 0-4294967295; the list names none and shows no mode.
  fake::FakeOutput& output = gfx->add_output({rgb(640, 480), bgr(800, 600)}, 1);
  // The modes themselves stay in place and mode 1 remains current, so the table can still describe
  // 800x600 although no mode number is in range.
  output.max_mode = 0;
  framebuffer_request = {Kind::list};
  gfx->keys.push_back({0, u'\r'});
  EXPECT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(printed(),
            "  * = current mode\n"
            "  - = unusable mode\n"
            "\n"
            "Press any key to continue (or wait 10 seconds)\n");
  EXPECT_TRUE(output.queried.empty());
  EXPECT_TRUE(output.set_modes.empty());
  EXPECT_EQ(le16(table, display_info::display_width_offset), 800u);
  expect_buffers_returned();
}

TEST_F(ModeListTest, KeysThatCannotBeReadGiveAFixedStall) {
  struct Case {
    const char* name;
    void (*break_input)(fake::Graphics&);
  };
  // The rows break the wait at successive steps: no input device, no timer, a failing wait, a
  // failing read. In each the list must be printed in full first.
  const Case cases[] = {
      {"no ConIn", [](fake::Graphics& g) { g.remove_con_in(); }},
      {"timer cannot be made",
       [](fake::Graphics& g) { g.create_event_status = EFI_OUT_OF_RESOURCES; }},
      {"wait fails", [](fake::Graphics& g) { g.wait_status = EFI_INVALID_PARAMETER; }},
      {"key read fails", [](fake::Graphics& g) {
         // The key lets the wait succeed, so that the read is the step that fails.
         g.keys.push_back({0, u'a'});
         g.read_key_status = EFI_DEVICE_ERROR;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fake::FakeOutput& output = add_listed_output();
    c.break_input(*gfx);
    EXPECT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(printed(), std::string(listing) +
                             "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n");
    // One stall of the full ten seconds gives the user the time to read the list that the key wait
    // would have given.
    EXPECT_EQ(gfx->stalls_us, (std::vector<uint64_t>{10000000}));
    // Compared with each other because the number differs by row: without ConIn or without a timer
    // none is created, and otherwise the timer must be closed despite the failure.
    EXPECT_EQ(gfx->events_created, gfx->events_closed);
    EXPECT_TRUE(output.set_modes.empty());
    expect_buffers_returned();
  }
}

// ---- the table's contents --------------------------------------------------------------------
TEST_F(GraphicsTest, TableDescribesTheModeInForce) {
  // The members stand in the order of the table's bytes, size before position, since the test
  // copies the eight bytes as a block to offset 0x26.
  struct Fields {
    uint8_t red_size, red_position, green_size, green_position, blue_size, blue_position,
        reserved_size, reserved_position;
  };
  struct Case {
    const char* name;
    FakeMode mode;
    uint64_t base;
    uint32_t bits_per_pixel;
    uint32_t line_length;
    Fields fields;
    uint32_t flags;
  };
  // Sets a scan line wider than, or equal to, the visible width; the line length must come from
  // this value and not from the width.
  auto with_stride = [](FakeMode mode, uint32_t stride) {
    mode.pixels_per_scan_line = stride;
    return mode;
  };
  // The line length is stride times depth over 8, rounded down: 832 * 32 / 8 = 3328, and 333 * 12
  // / 8 = 499.5 gives 499. Bit 1 of the flags joins bit 0 once the base needs its upper half:
  // 0x100000000 has low half 0 and high half 1. The negative format is accepted as usable, but
  // depth, line length and all pixel fields stay 0.
  const Case cases[] = {
      {"rgb 1920x1080", with_stride(rgb(1920, 1080), 1920), 0x80000000, 32, 7680,
       {8, 0, 8, 8, 8, 16, 8, 24}, 1},
      {"bgr with a wider scan line", with_stride(bgr(800, 600), 832), 0x10000000, 32, 3328,
       {8, 16, 8, 8, 8, 0, 8, 24}, 1},
      {"bit mask 565", with_stride(bitmask(1024, 768, masks_565), 1024), 0x90000000, 16, 2048,
       {5, 11, 6, 5, 5, 0, 0, 0}, 1},
      {"bit mask with a reserved field",
       with_stride(bitmask(640, 480, {0xff, 0xff00, 0xff0000, 0xff000000}), 640),
       0x90000000, 32, 2560, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
      {"bit mask of 12 bits, odd stride",
       with_stride(bitmask(333, 100, {0xf00, 0xf0, 0xf, 0}), 333),
       0x90000000, 12, 499, {4, 8, 4, 4, 4, 0, 0, 0}, 1},
      {"frame buffer at 4 GiB", rgb(640, 480), 0x100000000ull, 32, 2560,
       {8, 0, 8, 8, 8, 16, 8, 24}, 3},
      {"frame buffer above 4 GiB", rgb(640, 480), 0x2fedc0000ull, 32, 2560,
       {8, 0, 8, 8, 8, 16, 8, 24}, 3},
      {"line length kept to 16 bits", with_stride(rgb(20000, 10), 20000), 0x80000000, 32,
       (4 * 20000) & 0xffff, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
      {"negative format: no pixel layout", {640, 480, 0x80000000}, 0x80000000, 0, 0, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // Mode 0 is a 1x1 decoy and the row's mode is the current one, so reading mode 0 by mistake
    // would show in the size fields.
    gfx->add_output({rgb(1, 1), c.mode}, 1).framebuffer_base = c.base;
    ASSERT_EQ(configure(), EFI_SUCCESS);

    // The whole record, so that no byte outside the named fields is written.
    uint8_t want[64] = {};
    auto put16 = [&](uint32_t at, uint32_t v) {
      want[at] = static_cast<uint8_t>(v);
      want[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    // Writes the low half first, which together with put16 gives the little-endian order that le16
    // and le32 read.
    auto put32 = [&](uint32_t at, uint32_t v) {
      put16(at, v & 0xffff);
      put16(at + 2, v >> 16);
    };
    want[0x0f] = 0x70;
    put16(0x12, c.mode.width);
    put16(0x14, c.mode.height);
    put16(0x16, c.bits_per_pixel);
    put32(0x18, static_cast<uint32_t>(c.base));
    // The size is the product of the fields as stored, after both were cut to 16 bits. For the
    // 20000-pixel row 80000 becomes 14464, so the size is 14464 * 10 = 144640.
    put32(0x1c, c.line_length * (c.mode.height & 0xffff));
    put16(0x24, c.line_length);
    memcpy(&want[0x26], &c.fields, 8);
    put16(0x32, 1);
    put32(0x36, c.flags);
    put32(0x3a, static_cast<uint32_t>(c.base >> 32));
    for (uint32_t i = 0; i < 64; ++i) {
      // Names the offset in a failure message, as the two byte values alone would not tell which
      // field is wrong.
      SCOPED_TRACE(i);
      EXPECT_EQ(table->bytes[i], want[i]);
    }
  }
}

TEST_F(GraphicsTest, SizeAndResolutionFieldsKeepTheirLow16Bits) {
  FakeMode mode = rgb(0x10280, 0x10300);  // 66176 x 66304
  // A small stride separates the line length from the width: 0x100 pixels of 4 bytes give 0x400.
  mode.pixels_per_scan_line = 0x100;
  gfx->add_output({mode});
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(le16(table, display_info::display_width_offset), 0x280u);
  EXPECT_EQ(le16(table, display_info::display_height_offset), 0x300u);
  EXPECT_EQ(le16(table, display_info::line_length_offset), 0x400u);
  // 0x400 * 0x300 is 0xc0000. Computed with the full height 0x10300 it would be 0x40c0000, so this
  // shows that the cut height is the one used.
  EXPECT_EQ(le32(table, display_info::framebuffer_size_offset), 0x400u * 0x300u);
}

// ---- bit masks -------------------------------------------------------------------------------
TEST(GraphicsMasks, MaskToField) {
  struct Case {
    uint32_t mask;
    uint8_t position, size;
  };
  // The position is the lowest set bit and the size runs from there to the highest, gaps included:
  // 0x00010100 has bits 8 and 16, hence position 8 and size 16 - 8 + 1 = 9. An empty mask gives 0
  // for both.
  const Case cases[] = {
      {0, 0, 0},           {0x00ff00ff, 0, 24},   {0xf800, 11, 5},    {0x07e0, 5, 6},
      {0x1, 0, 1},         {0x80000000, 31, 1},   {0xffffffff, 0, 32}, {0x00010100, 8, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // Filled with a value that no row expects, so that an output left unwritten is noticed, above
    // all for the empty mask.
    uint8_t position = 0xee;
    uint8_t size = 0xee;
    mask_to_field(c.mask, &position, &size);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(size, c.size);
  }
}

TEST(GraphicsMasks, ModePixelDepth) {
  struct Case {
    uint32_t format;
    EFI_PIXEL_BITMASK masks;
    uint8_t depth;
  };
  // For bit masks the depth spans from the lowest to the highest bit of all four together: 0x30
  // alone has bits 4 and 5 and gives 2, not 6. The other formats give 32 whatever the masks hold,
  // which is why some of those rows pass masks_565.
  const Case cases[] = {
      {PixelBitMask, {0, 0, 0, 0}, 0},
      {PixelBitMask, masks_888, 24},
      {PixelBitMask, masks_565, 16},
      {PixelBitMask, {0x1, 0, 0, 0x80000000}, 32},  // gaps count
      {PixelBitMask, {0, 0x30, 0, 0}, 2},
      {PixelBltOnly, masks_565, 32},
      {PixelRedGreenBlueReserved8BitPerColor, {}, 32},
      {PixelBlueGreenRedReserved8BitPerColor, masks_565, 32},
      {0xffffffff, {}, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(mode_pixel_depth(c.format, c.masks), c.depth);
  }
}

// ---- the key wait ------------------------------------------------------------------------------
TEST_F(GraphicsTest, ReadKeyWithTimeout) {
  struct Case {
    const char* name;
    uint32_t timeout_us;
    void (*setup)(fake::Graphics&);
    EFI_STATUS want;
    uint64_t elapsed_us;
    uint16_t key_unit;  // when the result is EFI_SUCCESS
    // 0 where the function gives up before a timer exists. A timer whose SetTimer fails already
    // exists, so it counts and has to be closed.
    int events;         // timers made (and closed)
  };
  // The rows with 500 and 501 microseconds put the key one step behind the timer, so the timeout
  // must win. The failing steps each return the firmware's own status, with no simulated time
  // spent.
  const Case cases[] = {
      {"key already waiting", 10000000, [](fake::Graphics& g) { g.keys.push_back({0, u'y'}); },
       EFI_SUCCESS, 0, u'y', 1},
      {"no key", 10000000, [](fake::Graphics&) {}, EFI_TIMEOUT, 10000000, 0, 1},
      {"key after three seconds", 10000000,
       [](fake::Graphics& g) { g.key_arrives_after_us = 3000000; }, EFI_SUCCESS, 3000000, u'k', 1},
      {"key just after the timeout", 500, [](fake::Graphics& g) { g.key_arrives_after_us = 501; },
       EFI_TIMEOUT, 500, 0, 1},
      {"longest timeout", 0xffffffff, [](fake::Graphics&) {}, EFI_TIMEOUT, 0xffffffffull, 0, 1},
      {"no ConIn", 1000, [](fake::Graphics& g) { g.remove_con_in(); }, EFI_UNSUPPORTED, 0, 0, 0},
      {"CreateEvent fails", 1000,
       [](fake::Graphics& g) { g.create_event_status = EFI_OUT_OF_RESOURCES; },
       EFI_OUT_OF_RESOURCES, 0, 0, 0},
      {"SetTimer fails", 1000, [](fake::Graphics& g) { g.set_timer_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, 0, 0, 1},
      {"WaitForEvent fails", 1000,
       [](fake::Graphics& g) { g.wait_status = EFI_INVALID_PARAMETER; }, EFI_INVALID_PARAMETER, 0,
       0, 1},
      {"ReadKeyStroke fails", 1000,
       [](fake::Graphics& g) {
         g.keys.push_back({0, u'z'});
         g.read_key_status = EFI_DEVICE_ERROR;
       },
       EFI_DEVICE_ERROR, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.setup(*gfx);
    // Filled with a pattern, so that a success without a key written would show in the comparison
    // of UnicodeChar below.
    EFI_INPUT_KEY key{0xeeee, 0xeeee};
    EXPECT_EQ(read_key_with_timeout(c.timeout_us, &key), c.want);
    EXPECT_EQ(gfx->now_us, c.elapsed_us);
    if (c.want == EFI_SUCCESS) EXPECT_EQ(key.UnicodeChar, c.key_unit);
    EXPECT_EQ(gfx->events_created, c.events);
    EXPECT_EQ(gfx->events_closed, c.events);
    // Rows without a timer have no trigger to look at. The row with the failing SetTimer does,
    // because the fake records the request there as well.
    if (c.events != 0 && c.want != EFI_OUT_OF_RESOURCES) {
      // The relative timer in 100 ns units, computed in 64 bits.
      ASSERT_EQ(gfx->timer_triggers.size(), 1u);
      // 0xffffffff * 10 is 42949672950, which does not fit in 32 bits; a product cut to 32 bits
      // would end the longest wait far too early.
      EXPECT_EQ(gfx->timer_triggers[0], uint64_t{c.timeout_us} * 10);
      EXPECT_EQ(gfx->timer_types[0], EFI_TIMER_DELAY::TimerRelative);
    }
    // This function reports failures by its status alone; the fixed stall and the error message
    // belong to the mode list that calls for the key.
    EXPECT_TRUE(gfx->stalls_us.empty());
    EXPECT_EQ(console(), "");
  }
}

}  // namespace
