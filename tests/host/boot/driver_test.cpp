// unpack_kernel and the fatal reports: what the driver stores before the
// decoder runs, the arguments it gives xz_unpack, the texts it writes, and
// that every failure ends in the halt and never in " done, booting the kernel.".
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "kovra/address_table.h"
#include "kovra/handoff.h"
#include "kovra/xz.h"
#include "seams.h"
#include "unpack.h"

extern "C" {
extern uintptr_t heap_end;
extern uintptr_t heap_start;
extern uintptr_t unpack_output_base;
extern uint32_t boot_machine_id;
}

namespace kovra::test {
std::string& console_output() {
  static std::string text;
  return text;
}
}  // namespace kovra::test

extern "C" void debug_console_put(uint8_t byte) { kovra::test::console_output().push_back(static_cast<char>(byte)); }
extern "C" void processor_halt() { throw kovra::test::Halted{}; }

namespace {

using kovra::AddressSlot;
using kovra::test::console_output;
using kovra::test::Halted;

// What the fake decoder saw and what it is told to do.
struct FakeDecoder {
  const uint8_t* input = nullptr;
  uint32_t input_size = 0;
  uint8_t* output = nullptr;
  uint32_t output_room = 0;
  XzErrorCallback callback = nullptr;
  uintptr_t heap_start_seen = 0;
  uintptr_t heap_end_seen = 0;
  std::string console_seen;
  int calls = 0;
  // Behaviour: bytes to write (capped at the room, as the real decoder), and
  // a message to fail with (none: success).
  uint32_t produce = 0;
  const char* fail_with = nullptr;
};
FakeDecoder fake;

constexpr const char* decoder_message = "Input is not in the XZ format (wrong magic bytes)";

}  // namespace

extern "C" int32_t xz_unpack(const uint8_t* input, uint32_t input_size, uint8_t* output, uint32_t output_room,
                             XzErrorCallback error_callback, uint32_t* written) {
  ++fake.calls;
  fake.input = input;
  fake.input_size = input_size;
  fake.output = output;
  fake.output_room = output_room;
  fake.callback = error_callback;
  fake.heap_start_seen = heap_start;
  fake.heap_end_seen = heap_end;
  fake.console_seen = console_output();
  const uint32_t count = fake.produce < output_room ? fake.produce : output_room;
  for (uint32_t i = 0; i < count; ++i) output[i] = 0xa5;
  *written = count;
  if (fake.fail_with != nullptr) {
    error_callback(fake.fail_with);
    return -1;
  }
  return 0;
}

namespace {

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = FakeDecoder{};
    console_output().clear();
    // A payload as the image holds it: stream bytes, then the size word at
    // an odd address.
    payload_.assign(1 + stream_length + 4, 0);
    const uint32_t size = kernel_size;
    for (int i = 0; i < 4; ++i) payload_[1 + stream_length + i] = static_cast<uint8_t>(size >> (8 * i));
    global_address_table[static_cast<uint32_t>(AddressSlot::payload_start)] =
        reinterpret_cast<uintptr_t>(payload_.data() + 1);
    global_address_table[static_cast<uint32_t>(AddressSlot::payload_end)] =
        reinterpret_cast<uintptr_t>(payload_.data() + payload_.size());
    global_address_table[static_cast<uint32_t>(AddressSlot::halt_with_message)] =
        reinterpret_cast<uintptr_t>(&halt_with_message);
    heap_start = heap_end = unpack_output_base = 0;
    boot_machine_id = 0;
    std::fill(output_, output_ + output_bytes, 0);
  }

  // The destination is a 32-bit address, as in the image: on a 64-bit host
  // the output lives in the low 4 GiB.
  static void SetUpTestSuite() {
    void* area = mmap(nullptr, output_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    output_ = static_cast<uint8_t*>(area);
  }
  static void TearDownTestSuite() { munmap(output_, output_bytes); }

  // Runs unpack_kernel; true when it returned, false when it halted.
  bool unpack() {
    try {
      unpack_kernel(destination(), heap_bottom, heap_bottom + 0x10000, machine);
      return true;
    } catch (const Halted&) {
      return false;
    }
  }
  static uint32_t destination() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(output_)); }

  static constexpr uint32_t stream_length = 37;
  static constexpr uint32_t kernel_size = 1000;
  static constexpr uint32_t heap_bottom = 0x40a1f000;
  static constexpr uint32_t machine = 0x8e0;
  std::vector<uint8_t> payload_;
  static constexpr size_t output_bytes = kernel_size + 64;
  static inline uint8_t* output_ = nullptr;
};

TEST_F(Driver, DecodesIntoTheDestinationWithTheLayoutsBounds) {
  fake.produce = kernel_size;
  ASSERT_TRUE(unpack());
  EXPECT_EQ(fake.calls, 1);
  // Heap bounds in place before the decoder runs, and the message before it.
  EXPECT_EQ(fake.heap_start_seen, heap_bottom);
  EXPECT_EQ(fake.heap_end_seen, heap_bottom + 0x10000u);
  EXPECT_EQ(fake.console_seen, "Uncompressing Kovra...");
  EXPECT_EQ(unpack_output_base, destination());
  EXPECT_EQ(boot_machine_id, machine);
  // The input runs from the stream's first byte through the size word.
  EXPECT_EQ(fake.input, payload_.data() + 1);
  EXPECT_EQ(fake.input_size, stream_length + 4);
  // The room is exactly the kernel's size, read from the unaligned word.
  EXPECT_EQ(fake.output_room, kernel_size);
  EXPECT_EQ(fake.callback, &halt_with_message);
  EXPECT_EQ(console_output(), "Uncompressing Kovra... done, booting the kernel.\n");
}

// Every failure ends in the halt with one message; " done" never appears.
TEST_F(Driver, FailuresHaltWithTheirMessage) {
  struct Case {
    const char* name;
    uint32_t produce;
    const char* fail_with;
    const char* message;
  };
  const Case cases[] = {
      {"decoder reports", 10, decoder_message, decoder_message},
      {"stream ends short of the size word", kernel_size - 1, nullptr, "XZ-compressed data is corrupt"},
      {"nothing decoded", 0, nullptr, "XZ-compressed data is corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    fake.produce = c.produce;
    fake.fail_with = c.fail_with;
    EXPECT_FALSE(unpack());
    EXPECT_EQ(console_output(),
              std::string("Uncompressing Kovra...\n\n") + c.message + "\n\n -- System halted");
  }
}

TEST_F(Driver, DecoderCannotPassTheKernelsEnd) {
  fake.produce = kernel_size + 64;  // a stream that would run on
  ASSERT_TRUE(unpack());
  EXPECT_EQ(output_[kernel_size - 1], 0xa5);
  EXPECT_EQ(output_[kernel_size], 0) << "nothing written beyond the room";
}

TEST(FatalReports, EachReporterHaltsWithItsText) {
  struct Case {
    const char* name;
    void (*report)();
    const char* text;
  };
  const Case cases[] = {
      {"divide by zero", [] { report_divide_by_zero(); }, "Attempting division by 0!"},
      {"buffer overflow", [] { report_buffer_overflow("strnlen"); }, "detected buffer overflow"},
      {"buffer overflow, other name", [] { report_buffer_overflow("memcpy"); }, "detected buffer overflow"},
      {"stack corruption", [] { report_stack_corruption(); }, "stack-protector: Kernel stack is corrupted\n"},
      {"halt_with_message", [] { halt_with_message("any message"); }, "any message"},
      {"empty message", [] { halt_with_message(""); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console_output().clear();
    bool halted = false;
    try {
      c.report();
    } catch (const Halted&) {
      halted = true;
    }
    EXPECT_TRUE(halted);
    EXPECT_EQ(console_output(), std::string("\n\n") + c.text + "\n\n -- System halted");
  }
}

TEST(DebugConsole, PassesEveryByteUpToTheNul) {
  console_output().clear();
  const char text[] = "a\xff\x01z\0hidden";
  debug_console_write(text);
  EXPECT_EQ(console_output(), "a\xff\x01z");
}

}  // namespace
