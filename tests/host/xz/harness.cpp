// See harness.h. Host only.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kovra/address_table.h"
#include "kovra/xz.h"

namespace kovra::xz_test {

namespace {

// Runs xz_unpack under controlled heap bounds and checks what it leaves behind. The chosen bounds
// wait in next_start and next_end until unpack() calls prepare_heap(), which copies them into the
// address table and clears the cursor and the live count. While the decoder runs, sink points at
// the result's message list, because the callback is a plain function without a context argument.
// expect_case() picks the default heap, calls unpack() and compares result, messages, output and
// heap state.
alignas(16) uint8_t default_heap[0x10000];
uintptr_t next_start = 0;
uintptr_t next_end = 0;
std::vector<std::string>* sink = nullptr;

void record_message(const char* message) {
  if (sink != nullptr) sink->emplace_back(message);
}

}  // namespace

void use_default_heap() {
  next_start = reinterpret_cast<uintptr_t>(default_heap);
  next_end = next_start + sizeof default_heap;
}

void use_heap(uintptr_t start, uintptr_t end) {
  next_start = start;
  next_end = end;
}

void prepare_heap() {
  // A start of 0 means that no bounds were chosen yet, so a bare unpack() call still gets a usable
  // heap.
  if (next_start == 0) use_default_heap();
  address_of<uintptr_t>(AddressSlot::heap_start) = next_start;
  address_of<uintptr_t>(AddressSlot::heap_end) = next_end;
  address_of<uintptr_t>(AddressSlot::heap_cursor) = 0;
  address_of<uint32_t>(AddressSlot::heap_live_count) = 0;
}

UnpackResult unpack(const Bytes& input, uint32_t room, uint8_t fill) {
  prepare_heap();
  UnpackResult r;
  // Guard bytes behind the room catch any write past it.
  constexpr uint32_t guard = 16;
  r.output.assign(static_cast<size_t>(room) + guard, fill);
  sink = &r.messages;
  // An empty vector has no data pointer; the decoder still needs a valid one.
  static const uint8_t none = 0;
  r.result = xz_unpack(input.empty() ? &none : input.data(), static_cast<uint32_t>(input.size()),
                       r.output.data(), room, record_message, &r.written);
  // The list belongs to r, so the pointer must not outlive this call.
  sink = nullptr;
  for (uint32_t i = 0; i < guard; ++i) {
    if (r.output[room + i] != fill) {
      ADD_FAILURE() << "decoder wrote " << i << " bytes past its output room";
      break;
    }
  }
  r.output.resize(room);
  return r;
}

UnpackResult unpack_exact(const Bytes& input, const Bytes& expected) {
  return unpack(input, static_cast<uint32_t>(expected.size()));
}

void expect_case(const StreamCase& c) {
  SCOPED_TRACE(::testing::Message() << c.name << ": " << hex(c.input));
  use_default_heap();
  const UnpackResult r = unpack(c.input, c.room);
  if (c.message == nullptr) {
    EXPECT_EQ(r.result, 0);
    // The streamed text is evaluated only on failure, so messages[0] is not read from an empty
    // list.
    EXPECT_TRUE(r.messages.empty()) << r.messages[0];
    EXPECT_EQ(r.written, c.plain.size());
    // The size test comes first: output holds just room bytes, and std::equal must not run past
    // them.
    EXPECT_TRUE(c.plain.size() <= c.room &&
                std::equal(c.plain.begin(), c.plain.end(), r.output.begin()));
  } else {
    EXPECT_EQ(r.result, -1);
    EXPECT_LE(r.written, c.room);
    EXPECT_EQ(r.messages.size(), 1u);
    if (!r.messages.empty()) EXPECT_EQ(r.messages[0], c.message);
  }
  EXPECT_EQ(address_of<uint32_t>(AddressSlot::heap_live_count), 0u);
  EXPECT_EQ(address_of<uintptr_t>(AddressSlot::heap_cursor),
            address_of<uintptr_t>(AddressSlot::heap_start));
}

}  // namespace kovra::xz_test
