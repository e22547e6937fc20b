// Hand-made and damaged streams, each with the one message the decoder must
// report; truncations of a real stream; the heap after the call; running out
// of heap.
#include <gtest/gtest.h>

#include "harness.h"
#include "kovra/address_table.h"
#include "kovra/xz.h"
#include "xz/xz_decoder.h"

namespace kovra::xz_test {
namespace {

TEST(XzDamage, EachFaultGetsItsMessage) {
  for (const StreamCase& c : damage_cases()) expect_case(c);
}

TEST(XzDamage, TruncationAtEveryOffsetIsCorrupt) {
  for (const StreamCase& c : truncation_cases()) expect_case(c);
}

TEST(XzDamage, RunsOutOfHeapWhenShrunken) {
  alignas(16) static uint8_t small_heap[0x10000];
  const uintptr_t base = reinterpret_cast<uintptr_t>(small_heap);
  const Bytes xz = small_valid_stream();
  auto round8 = [](uint32_t v) { return (v + 7) & ~7u; };
  // Blocks are 8-byte aligned and the last must end below the heap's end.
  const uint32_t needed = round8(round8(sizeof(xz::XzStreamState)) + sizeof(xz::BranchFilterState)) +
                          sizeof(xz::Lzma2State) + 1;
  struct Row {
    const char* name;
    uint32_t size;
    bool first_refused;
  } const rows[] = {
      {"no room for the stream state", 512, true},
      {"room for stream and filter, not LZMA2", 2048, false},
      {"one byte short of everything", needed - 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    use_heap(base, base + row.size);
    const UnpackResult r = unpack(xz, 64);
    EXPECT_EQ(r.result, -1);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0], msg_no_memory);
    EXPECT_EQ(address_of<uint32_t>(AddressSlot::heap_live_count), 0u);
    EXPECT_EQ(address_of<uintptr_t>(AddressSlot::heap_cursor),
              row.first_refused ? base + row.size : base);
  }
  use_heap(base, base + needed);
  EXPECT_EQ(unpack(xz, 64).result, 0) << "just enough heap";
  use_default_heap();
}

// The decoder's records fit the heap with a good margin.
TEST(XzDamage, RecordsLeaveHeapRoom) {
  alignas(16) static uint8_t heap[0x10000];
  const uintptr_t base = reinterpret_cast<uintptr_t>(heap);
  const Bytes xz = small_valid_stream();
  use_heap(base, base + 40 * 1024);
  EXPECT_EQ(unpack(xz, 64).result, 0);
  use_default_heap();
}

// Stored chunks move their bytes with an overlap-safe copy: decoding in
// place, with the output starting just below the input, still gives the
// plain bytes.
TEST(XzDamage, StoredChunkOverlappingOutput) {
  const Bytes plain = random_bytes(5000, 22);
  const Bytes xz = hand_stream({{lzma2_only_body(), stored_lzma2(plain), plain}}, 1);
  Bytes buffer(8192 + xz.size(), 0);
  std::copy(xz.begin(), xz.end(), buffer.begin() + 8);
  prepare_heap();
  uint32_t written = 0;
  ASSERT_EQ(xz_unpack(buffer.data() + 8, static_cast<uint32_t>(xz.size()), buffer.data(), 5000,
                      nullptr, &written),
            0);
  EXPECT_EQ(written, 5000u);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
}

}  // namespace
}  // namespace kovra::xz_test
