// The boot heap's observable rules, the CRC32 table and update, and the ARM
// branch conversion, each against a table of cases.
#include <gtest/gtest.h>

#include "kovra/address_table.h"
#include "kovra/heap.h"
#include "xz/xz_decoder.h"
#include "xz_streams.h"

namespace kovra::xz_test {
namespace {

// Checks three low-level parts of the decoder through their visible results. The heap tests set
// bounds in the address table, then watch the returned addresses, the cursor and the live count as
// blocks are taken and released. The CRC32 test compares table entries, a known check value and
// split or long inputs with a reference. The ARM filter tests convert small byte rows and look at
// the bytes, the covered length and the position. Heap and CRC32 table are shared statics, so a
// test has to set up its own state first.
uintptr_t& cursor() { return address_of<uintptr_t>(AddressSlot::heap_cursor); }
uint32_t& live() { return address_of<uint32_t>(AddressSlot::heap_live_count); }

class BootHeap : public ::testing::Test {
 protected:
  void set_heap(uintptr_t start, uintptr_t end) {
    address_of<uintptr_t>(AddressSlot::heap_start) = start;
    address_of<uintptr_t>(AddressSlot::heap_end) = end;
    cursor() = 0;
    live() = 0;
  }
  // The tests only compare these addresses and do not read or write through them, so no memory has
  // to exist there.
  static constexpr uintptr_t start = 0x40100000;
  static constexpr uintptr_t end = start + 0x10000;
};

TEST_F(BootHeap, GrantsAndRefusesAtTheEnd) {
  struct Row {
    const char* name;
    uintptr_t start, end;
    uint32_t first, second;
    bool second_granted;
  } const rows[] = {
      {"ends one byte below the end", start, end, 0x8000, 0x7fff, true},
      {"ends exactly at the end", start, end, 0x8000, 0x8000, false},
      {"much larger than the heap", start, end, 16, 0x7fffffff, false},
      {"negative size", start, end, 16, 0x80000000, false},
      {"size -1", start, end, 16, 0xffffffff, false},
      {"no end: nothing refused", start, 0, 0x8000, 0x40000000, true},
      {"no end: size -1 still refused", start, 0, 16, 0xffffffff, false},
      {"heap at the top: size would wrap", ~uintptr_t{0} - 0xffff, ~uintptr_t{0}, 0x100, 0x20000,
       false},
      {"heap at the top: fits", ~uintptr_t{0} - 0xffff, ~uintptr_t{0}, 0x100, 0xfe00, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    set_heap(r.start, r.end);
    void* a = heap_alloc(r.first);
    // The starts in the table are multiples of 8, so alignment does not move the first block.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(a), r.start);
    const uintptr_t cursor_before = cursor();
    void* b = heap_alloc(r.second);
    EXPECT_EQ(b != nullptr, r.second_granted);
    EXPECT_EQ(live(), r.second_granted ? 2u : 1u);
    if (r.second >= 0x80000000u) {
      // A negative size is refused before anything moves: the next small
      // block still follows the first.
      EXPECT_EQ(cursor(), cursor_before);
      void* c = heap_alloc(4);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(c), (r.start + r.first + 7) & ~uintptr_t{7});
      if (c != nullptr) heap_release(c);
    }
    if (r.second_granted) {
      // The second block starts at the next multiple of 8 behind the first. The first sizes here
      // are such multiples already, so a size of 0x100 puts it at start + 0x100.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b), (r.start + r.first + 7) & ~uintptr_t{7});
      heap_release(b);
    } else if (r.second < 0x80000000u) {
      // Refused: later requests stay refused until every block is back.
      EXPECT_EQ(heap_alloc(0), nullptr);
    }
    heap_release(a);
    EXPECT_EQ(live(), 0u);
    // Giving back the last live block is what rewinds the cursor to the start.
    EXPECT_EQ(cursor(), r.start);
    // Only a size that fits the heap on its own can be granted on the retry. That leaves the row
    // with 0x8000 behind 0x8000; the other positive refusals are larger than their whole heap.
    if (!r.second_granted && r.second < 0x80000000u && r.second < r.end - r.start) {
      EXPECT_NE(heap_alloc(r.second), nullptr) << "empty heap grants it again";
    }
  }
}

TEST_F(BootHeap, AlignsBlocksForWideFields) {
  // The start ends in 3, so the first block moves up to start + 8. It takes no bytes, hence the
  // second gets the same address; that one ends at start + 13, and the third is rounded up to
  // start + 16.
  set_heap(start + 3, end);
  const uintptr_t a = reinterpret_cast<uintptr_t>(heap_alloc(0));
  EXPECT_EQ(a, start + 8);
  EXPECT_EQ(live(), 1u) << "a zero-size block still counts";
  const uintptr_t b = reinterpret_cast<uintptr_t>(heap_alloc(5));
  EXPECT_EQ(b, start + 8);
  const uintptr_t c = reinterpret_cast<uintptr_t>(heap_alloc(1));
  EXPECT_EQ(c, start + 16);
}

TEST(Crc32, TableAndUpdate) {
  xz::build_crc32_table();
  const uint32_t* table = &address_of<uint32_t>(AddressSlot::crc32_table);
  EXPECT_EQ(table[0], 0u);
  // Index 128 has only bit 7 set. Seven shifts bring it down to 1 and the eighth applies the
  // polynomial, so this entry is the reflected polynomial itself.
  EXPECT_EQ(table[128], 0xedb88320u);
  EXPECT_EQ(table[255], 0x2d02ef8du);
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // This is the standard CRC32 check value for the digits 1 to 9.
  EXPECT_EQ(xz::crc32_update(check, 9, 0), 0xcbf43926u);
  EXPECT_EQ(xz::crc32_update(check, 0, 0), 0u);
  EXPECT_EQ(xz::crc32_update(check, 0, 0x12345678), 0x12345678u);
  // Long inputs take the multi-lane path; every length must agree with the
  // reference, whatever its remainder.
  const Bytes big = random_bytes(300001, 2);
  for (uint32_t len : {1023u, 1024u, 1025u, 1027u, 4099u, 65536u, 300001u}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(xz::crc32_update(big.data(), len, 0), reference_crc32(big.data(), len));
    // Carries on from a one-byte head, which also makes the long part start at another alignment.
    EXPECT_EQ(xz::crc32_update(big.data() + 1, len - 1, xz::crc32_update(big.data(), 1, 0)),
              reference_crc32(big.data(), len));
  }
  const Bytes data = random_bytes(5000, 1);
  // Splits 0 and 5000 leave one part empty, which must pass the running value through unchanged.
  for (uint32_t split : {0u, 1u, 7u, 2500u, 4999u, 5000u}) {
    SCOPED_TRACE(split);
    const uint32_t head = xz::crc32_update(data.data(), split, 0);
    EXPECT_EQ(xz::crc32_update(data.data() + split, 5000 - split, head),
              reference_crc32(data.data(), data.size()));
  }
}

TEST(ArmBranchFilter, ConvertsBlUnitsFromTheBlockStart) {
  struct Row {
    const char* name;
    uint32_t position;
    Bytes in, out;
    uint32_t covered;
  } const rows[] = {
      {"offset 0", 0, {0x00, 0x00, 0x00, 0xeb}, {0xfe, 0xff, 0xff, 0xeb}, 4},
      {"offset 0x100", 0x100, {0x00, 0x10, 0x00, 0xeb}, {0xbe, 0x0f, 0x00, 0xeb}, 4},
      {"all ones", 0, {0xff, 0xff, 0xff, 0xeb}, {0xfd, 0xff, 0xff, 0xeb}, 4},
      {"not a BL", 0, {0x00, 0x00, 0x00, 0xea}, {0x00, 0x00, 0x00, 0xea}, 4},
      {"7 bytes: tail kept", 0, {0, 0, 0, 0xeb, 0, 0, 0xeb}, {0xfe, 0xff, 0xff, 0xeb, 0, 0, 0xeb}, 4},
      {"3 bytes", 0, {0, 0, 0xeb}, {0, 0, 0xeb}, 0},
      {"second unit", 0, {1, 2, 3, 4, 0x02, 0x00, 0x00, 0xeb}, {1, 2, 3, 4, 0xff, 0xff, 0xff, 0xeb}, 8},
      {"position wraps", 0xfffffff8, {0x00, 0x00, 0x00, 0xeb}, {0x00, 0x00, 0x00, 0xeb}, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The stored field counts words from 8 bytes past the instruction. At position 0x100 a field
    // of 0x1000 gives 0x4000 - 0x108 = 0x3ef8, and a quarter of that is 0xfbe, stored as be 0f 00.
    xz::BranchFilterState f{xz::arm_filter_id, r.position};
    Bytes b = r.in;
    EXPECT_EQ(xz::arm_branch_convert(f, b.data(), static_cast<uint32_t>(b.size())), r.covered);
    EXPECT_EQ(hex(b), hex(r.out));
    // Conversion leaves the position alone; moving it on is up to the caller.
    EXPECT_EQ(f.position, r.position);
  }
}

TEST(ArmBranchFilter, ResetAcceptsOnlyTheArmFilter) {
  for (uint8_t id : {0x04, 0x05, 0x06, 0x08, 0x09, 0x21}) {
    xz::BranchFilterState f{0, 123};
    EXPECT_EQ(xz::reset_branch_filter(f, id), xz::XzStatus::status_unsupported) << int(id);
  }
  // The old position 123 must be cleared, or a new block would convert from the wrong offset.
  xz::BranchFilterState f{0, 123};
  EXPECT_EQ(xz::reset_branch_filter(f, 0x07), xz::XzStatus::status_done);
  EXPECT_EQ(f.position, 0u);
}

}  // namespace
}  // namespace kovra::xz_test
