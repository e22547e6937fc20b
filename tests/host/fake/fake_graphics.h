// Graphics outputs, a text input and a clock for the fake UEFI firmware: a
// test adds outputs with their modes, queues keys, and the key wait and the
// Stall run on a simulated clock, so waits of seconds take no real time.
// It hooks into an existing fake::Firmware by replacing its LocateHandle and
// HandleProtocol (handing every other handle and protocol on to the
// original), Stall and the event services, and by giving the system table a
// ConIn. One instance at a time, created after and destroyed before the
// Firmware. Host only.
#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <vector>

#include "efi.h"
#include "efi_graphics.h"
#include "fake_firmware.h"

namespace fake {

struct FakeMode {
  uint32_t width = 800;
  uint32_t height = 600;
  uint32_t format = PixelBlueGreenRedReserved8BitPerColor;
  EFI_PIXEL_BITMASK masks{};
  uint32_t pixels_per_scan_line = 0;  // 0: the width
  EFI_STATUS query_status = EFI_SUCCESS;  // an error answers QueryMode of this mode
  // QueryMode's record: this many bytes (the start of the whole record) in a
  // pool block of that size, and SizeOfInfo says so; 0: the whole record.
  uint32_t info_size = 0;
  bool null_info = false;  // QueryMode succeeds with no record at all
};

struct FakeOutput {
  std::vector<FakeMode> modes;
  uint32_t current = 0;
  uint32_t max_mode = UINT32_MAX;  // UINT32_MAX: modes.size()
  uint64_t framebuffer_base = 0x80000000;
  bool console_out = false;          // the handle also carries the console-out GUID
  EFI_STATUS handle_status = EFI_SUCCESS;  // HandleProtocol(graphics) answers this error
  EFI_STATUS set_mode_status = EFI_SUCCESS;
  // What the stub asked of this output.
  std::vector<uint32_t> queried;
  std::vector<uint32_t> set_modes;

  // Internals: the records the stub sees (in the firmware's arena).
  EFI_HANDLE handle = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = nullptr;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  // Copies the fields above into mode/info; LocateHandle does it for every
  // output, so a test may change them up to the stub's first call.
  void publish();
};

class Graphics {
 public:
  explicit Graphics(Firmware& firmware);
  ~Graphics();
  Graphics(const Graphics&) = delete;
  Graphics& operator=(const Graphics&) = delete;

  // A new output, listed by LocateHandle after those added before.
  FakeOutput& add_output(std::vector<FakeMode> modes, uint32_t current = 0,
                         bool console_out = false);
  std::vector<std::unique_ptr<FakeOutput>> outputs;

  // LocateHandle: with more handles than this many added after the size
  // query, the list call finds the buffer too small (handles appearing late).
  uint32_t handles_added_after_query = 0;
  // LocateHandle reports this many bytes more than it wrote (a broken answer).
  uint32_t locate_claims_extra = 0;
  int locate_calls = 0;

  // ---- text input and clock --------------------------------------------------------
  void remove_con_in();          // the system table then has no ConIn
  std::deque<EFI_INPUT_KEY> keys;  // waiting keys
  // A key that arrives this many microseconds into a wait; UINT64_MAX: none.
  uint64_t key_arrives_after_us = UINT64_MAX;
  EFI_INPUT_KEY late_key{0, u'k'};
  uint64_t now_us = 0;            // simulated time
  EFI_STATUS create_event_status = EFI_SUCCESS;
  EFI_STATUS set_timer_status = EFI_SUCCESS;
  EFI_STATUS wait_status = EFI_SUCCESS;
  EFI_STATUS read_key_status = EFI_SUCCESS;
  // What the stub did.
  std::vector<uint64_t> stalls_us;
  std::vector<uint64_t> timer_triggers;  // SetTimer's trigger times (100 ns units)
  std::vector<EFI_TIMER_DELAY> timer_types;
  int events_created = 0;
  int events_closed = 0;
  int waits = 0;
  int keys_read = 0;

  // ---- internals used by the service entry points ----------------------------------
  Firmware& firmware;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in = nullptr;
  EFI_BOOT_SERVICES saved{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* saved_con_in = nullptr;
  struct Timer {
    bool open = true;
    bool armed = false;
    uint64_t deadline_us = 0;
  };
  std::vector<std::unique_ptr<Timer>> timers;
};

}  // namespace fake
