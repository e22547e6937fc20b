// Graphics outputs, text input and simulated clock of the fake UEFI firmware
// (see fake_graphics.h). Host only.
#include "fake_graphics.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace fake {

namespace {

// Answers graphics, key, timer and stall calls from the state of one Graphics object. Its
// constructor copies the boot-services table and then puts these functions into it; as they are
// plain function pointers without a context, they find their object through graphics_current.
// Output fields reach the records a caller reads through publish, which runs on adding an output,
// on LocateHandle and on SetMode. Simulated time is now_us, which the code here moves only in
// Stall and WaitForEvent.
Graphics* graphics_current = nullptr;

Graphics& gfx() {
  if (graphics_current == nullptr) abort();
  return *graphics_current;
}

bool same_guid(const EFI_GUID* a, const EFI_GUID& b) { return memcmp(a->bytes, b.bytes, 16) == 0; }

// The event ConIn's WaitForKey names; it is signalled while a key waits.
uint8_t wait_for_key_event;

// A null result means the handle is no output's, which svc_handle_protocol needs in order to pass
// it on.
FakeOutput* output_of_handle(EFI_HANDLE handle) {
  for (auto& output : gfx().outputs) {
    if (output->handle == handle) return output.get();
  }
  return nullptr;
}

FakeOutput* output_of_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL* protocol) {
  for (auto& output : gfx().outputs) {
    if (output->protocol == protocol) return output.get();
  }
  abort();
}

// Handles with no protocol of ours, listed after the outputs when handles
// "appear" between the size query and the list call.
std::vector<EFI_HANDLE> late_handles;

// ---- graphics output protocol ------------------------------------------------------------
EFI_STATUS gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t number, UINTN* size,
                          EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  Graphics& g = gfx();
  g.firmware.log.push_back("QueryMode");
  FakeOutput& output = *output_of_protocol(self);
  output.queried.push_back(number);
  if (number >= output.modes.size()) return EFI_INVALID_PARAMETER;
  const FakeMode& mode = output.modes[number];
  if (mode.query_status != EFI_SUCCESS) return mode.query_status;
  // A mode may cut its record short: with info_size 20 the pool block has 20 bytes and the copy
  // below stops there, so reading a later field overruns the block.
  const uint32_t record_size = mode.info_size != 0
                                   ? mode.info_size
                                   : sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  if (mode.null_info) {
    *size = record_size;
    *info = nullptr;
    return EFI_SUCCESS;
  }
  void* buffer = nullptr;
  // The record is a real pool block of the fake firmware, and the caller has to free it.
  if (g.firmware.allocate_pool(EFI_MEMORY_TYPE::EfiBootServicesData, record_size, &buffer) !=
      EFI_SUCCESS) {
    return EFI_OUT_OF_RESOURCES;
  }
  const uint32_t stride = mode.pixels_per_scan_line != 0 ? mode.pixels_per_scan_line : mode.width;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION record{0,           mode.width, mode.height,
                                                    mode.format, mode.masks, stride};
  // Zeroing first gives a record longer than the structure a defined tail.
  memset(buffer, 0, record_size);
  memcpy(buffer, &record, std::min<size_t>(record_size, sizeof record));
  *size = record_size;
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(buffer);
  return EFI_SUCCESS;
}

EFI_STATUS gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t number) {
  gfx().firmware.log.push_back("SetMode");
  FakeOutput& output = *output_of_protocol(self);
  output.set_modes.push_back(number);
  if (output.set_mode_status != EFI_SUCCESS) return output.set_mode_status;
  if (number >= output.modes.size()) return EFI_UNSUPPORTED;
  output.current = number;
  output.publish();
  return EFI_SUCCESS;
}

// ---- boot services ---------------------------------------------------------------------------
EFI_STATUS svc_locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, void*,
                             UINTN* size, EFI_HANDLE* buffer) {
  Graphics& g = gfx();
  g.firmware.note(Service::LocateHandle, "LocateHandle");
  ++g.locate_calls;
  EFI_STATUS status;
  // An injected failure returns before the outputs are published, so the records keep their
  // earlier contents.
  if (g.firmware.consume_failure(Service::LocateHandle, &status)) return status;
  // Tests set up outputs field by field; the stub reads them only after this.
  for (auto& output : g.outputs) output->publish();
  if (type != EFI_LOCATE_SEARCH_TYPE::ByProtocol ||
      !same_guid(protocol, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID) || g.outputs.empty()) {
    return EFI_NOT_FOUND;
  }
  std::vector<EFI_HANDLE> handles;
  for (auto& output : g.outputs) handles.push_back(output->handle);
  // A null buffer marks the size query, which leaves the late handles out. With two outputs and
  // one late handle the query asks for room for two, and a list call with that much room gets
  // EFI_BUFFER_TOO_SMALL and the size for three.
  if (buffer != nullptr) {
    // Late handles are made once and kept, so a repeated list call returns the same ones.
    while (late_handles.size() < g.handles_added_after_query) {
      late_handles.push_back(g.firmware.arena_alloc(16));
    }
    handles.insert(handles.end(), late_handles.begin(),
                   late_handles.begin() + g.handles_added_after_query);
  }
  const UINTN needed = handles.size() * sizeof(EFI_HANDLE);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, handles.data(), needed);
  *size = needed + g.locate_claims_extra;
  return EFI_SUCCESS;
}

EFI_STATUS svc_handle_protocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  Graphics& g = gfx();
  FakeOutput* output = output_of_handle(handle);
  const bool late =
      std::find(late_handles.begin(), late_handles.end(), handle) != late_handles.end();
  // Handles from elsewhere go to the saved service before anything is counted or a failure is
  // consumed here.
  if (output == nullptr && !late) return g.saved.HandleProtocol(handle, protocol, interface);
  g.firmware.note(Service::HandleProtocol, "HandleProtocol");
  EFI_STATUS status;
  if (g.firmware.consume_failure(Service::HandleProtocol, &status)) return status;
  if (output == nullptr) return EFI_UNSUPPORTED;
  if (same_guid(protocol, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)) {
    if (output->handle_status != EFI_SUCCESS) return output->handle_status;
    *interface = output->protocol;
    return EFI_SUCCESS;
  }
  if (same_guid(protocol, EFI_CONSOLE_OUT_DEVICE_GUID) && output->console_out) {
    *interface = nullptr;  // a marker protocol: it has no interface
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// An event is the address of its Timer. Closed timers stay in the list and are still found, so
// callers must check open as well.
Graphics::Timer* timer_of(EFI_EVENT event) {
  for (auto& timer : gfx().timers) {
    if (timer.get() == event) return timer.get();
  }
  return nullptr;
}

EFI_STATUS svc_create_event(uint32_t type, EFI_TPL, EFI_EVENT_NOTIFY notify, void*,
                            EFI_EVENT* event) {
  Graphics& g = gfx();
  g.firmware.log.push_back("CreateEvent");
  if (g.create_event_status != EFI_SUCCESS) return g.create_event_status;
  if (type != EVT_TIMER || notify != nullptr) return EFI_INVALID_PARAMETER;
  g.timers.push_back(std::make_unique<Graphics::Timer>());
  ++g.events_created;
  *event = g.timers.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS svc_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger) {
  Graphics& g = gfx();
  g.firmware.log.push_back("SetTimer");
  // Trigger and type are recorded before any check, so refused calls show up too.
  g.timer_triggers.push_back(trigger);
  g.timer_types.push_back(type);
  if (g.set_timer_status != EFI_SUCCESS) return g.set_timer_status;
  Graphics::Timer* timer = timer_of(event);
  if (timer == nullptr || !timer->open) return EFI_INVALID_PARAMETER;
  timer->armed = type != EFI_TIMER_DELAY::TimerCancel;
  // The trigger is in 100 ns units and is rounded up to whole microseconds, so that a timer never
  // fires early: 15 units become (15 + 9) / 10 = 2 us.
  timer->deadline_us = g.now_us + (trigger + 9) / 10;
  return EFI_SUCCESS;
}

// Instead of sleeping, each pass looks for a signalled event and otherwise moves the clock to the
// nearest deadline or key arrival. With a timer due at 5000 us and a key at 2000 us, the first
// pass jumps to 2000 and queues the key, and the second returns the key event's index.
EFI_STATUS svc_wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index) {
  Graphics& g = gfx();
  g.firmware.log.push_back("WaitForEvent");
  ++g.waits;
  if (g.wait_status != EFI_SUCCESS) return g.wait_status;
  // Fixed once on entry, because now_us changes inside the loop; the delay counts anew for each
  // wait.
  const uint64_t key_time =
      g.key_arrives_after_us == UINT64_MAX ? UINT64_MAX : g.now_us + g.key_arrives_after_us;
  for (;;) {
    // Once the clock has reached the key time it is no longer a candidate, so one wait queues the
    // late key at most once.
    uint64_t next = key_time > g.now_us ? key_time : UINT64_MAX;
    // When several events are signalled, the lowest index wins.
    for (UINTN i = 0; i < count; ++i) {
      if (events[i] == &wait_for_key_event) {
        if (!g.keys.empty()) {
          *index = i;
          return EFI_SUCCESS;
        }
        continue;
      }
      Graphics::Timer* timer = timer_of(events[i]);
      if (timer == nullptr || !timer->open) return EFI_INVALID_PARAMETER;
      if (!timer->armed) continue;
      if (timer->deadline_us <= g.now_us) {
        timer->armed = false;  // a relative timer fires once
        *index = i;
        return EFI_SUCCESS;
      }
      next = std::min(next, timer->deadline_us);
    }
    // With no armed timer and no key to come the clock has nowhere to go, and the loop would spin
    // forever.
    if (next == UINT64_MAX) {
      fprintf(stderr, "fake WaitForEvent: nothing can ever signal\n");
      return EFI_UNSUPPORTED;
    }
    g.now_us = next;
    if (next == key_time) g.keys.push_back(g.late_key);
  }
}

EFI_STATUS svc_close_event(EFI_EVENT event) {
  Graphics& g = gfx();
  g.firmware.log.push_back("CloseEvent");
  Graphics::Timer* timer = timer_of(event);
  if (timer == nullptr || !timer->open) return EFI_INVALID_PARAMETER;
  // The entry is only marked closed, so closing it again or waiting on it answers
  // EFI_INVALID_PARAMETER.
  timer->open = false;
  ++g.events_closed;
  return EFI_SUCCESS;
}

EFI_STATUS svc_stall(UINTN microseconds) {
  Graphics& g = gfx();
  g.firmware.log.push_back("Stall");
  g.stalls_us.push_back(microseconds);
  // Stalling also brings armed timers closer: after a stall past a deadline, the next wait finds
  // that timer due without moving the clock.
  g.now_us += microseconds;
  return EFI_SUCCESS;
}

EFI_STATUS con_in_read_key(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
  Graphics& g = gfx();
  g.firmware.log.push_back("ReadKeyStroke");
  ++g.keys_read;
  // An error answer leaves the waiting key in the queue.
  if (g.read_key_status != EFI_SUCCESS) return g.read_key_status;
  if (g.keys.empty()) return EFI_NOT_READY;
  *key = g.keys.front();
  g.keys.pop_front();
  return EFI_SUCCESS;
}

}  // namespace

void FakeOutput::publish() {
  mode->MaxMode = max_mode == UINT32_MAX ? static_cast<uint32_t>(modes.size()) : max_mode;
  mode->Mode = current;
  mode->Info = info;
  mode->SizeOfInfo = sizeof *info;
  mode->FrameBufferBase = framebuffer_base;
  // A current mode outside the list leaves the info record and the framebuffer size as they were.
  if (current < modes.size()) {
    const FakeMode& m = modes[current];
    const uint32_t stride = m.pixels_per_scan_line != 0 ? m.pixels_per_scan_line : m.width;
    *info = EFI_GRAPHICS_OUTPUT_MODE_INFORMATION{0, m.width, m.height, m.format, m.masks, stride};
    // The size follows the stride, not the width, at 4 bytes a pixel: 800x600 with a stride of 832
    // gives 832 * 600 * 4 = 1996800.
    mode->FrameBufferSize = static_cast<UINTN>(stride) * m.height * 4;
  }
}

Graphics::Graphics(Firmware& fw) : firmware(fw) {
  if (graphics_current != nullptr) abort();
  graphics_current = this;
  late_handles.clear();
  EFI_SYSTEM_TABLE* system = fw.system_table();
  EFI_BOOT_SERVICES* boot = system->BootServices;
  // The copy must be taken before the first replacement: svc_handle_protocol forwards to it, and
  // the destructor restores from it.
  saved = *boot;
  boot->LocateHandle = svc_locate_handle;
  boot->HandleProtocol = svc_handle_protocol;
  boot->CreateEvent = svc_create_event;
  boot->SetTimer = svc_set_timer;
  boot->WaitForEvent = svc_wait_for_event;
  boot->CloseEvent = svc_close_event;
  boot->Stall = svc_stall;
  con_in = static_cast<EFI_SIMPLE_TEXT_INPUT_PROTOCOL*>(fw.arena_alloc(sizeof *con_in));
  con_in->ReadKeyStroke = con_in_read_key;
  con_in->WaitForKey = &wait_for_key_event;
  saved_con_in = system->ConIn;
  system->ConIn = con_in;
}

// The firmware must still be alive here. The whole table is written back, so a service replaced
// after construction, as offer_protocol does with LocateProtocol, is undone too.
Graphics::~Graphics() {
  EFI_SYSTEM_TABLE* system = firmware.system_table();
  *system->BootServices = saved;
  system->ConIn = saved_con_in;
  late_handles.clear();
  graphics_current = nullptr;
}

void Graphics::remove_con_in() { firmware.system_table()->ConIn = nullptr; }

// The returned reference stays valid when more outputs are added, since the list holds pointers to
// them.
FakeOutput& Graphics::add_output(std::vector<FakeMode> modes, uint32_t current, bool console_out) {
  auto output = std::make_unique<FakeOutput>();
  output->modes = std::move(modes);
  output->current = current;
  output->console_out = console_out;
  output->handle = firmware.arena_alloc(16);
  output->protocol = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(
      firmware.arena_alloc(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL)));
  output->mode = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE*>(
      firmware.arena_alloc(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE), 8));
  output->info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(
      firmware.arena_alloc(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
  output->protocol->QueryMode = gop_query_mode;
  output->protocol->SetMode = gop_set_mode;
  output->protocol->Mode = output->mode;
  output->publish();
  outputs.push_back(std::move(output));
  return *outputs.back();
}

}  // namespace fake
