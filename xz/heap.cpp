// The boot heap: a bump allocator over [heap_start, heap_end) for the
// decoder's three records. Runs after the address-table fix-up, on the boot
// stack; its statics are reached only through the address table.
#include "kovra/address_table.h"
#include "kovra/heap.h"

namespace {

using kovra::AddressSlot;
using kovra::address_of;

// The records hold 64-bit counters; 8-byte blocks keep them naturally aligned.
constexpr uintptr_t heap_alignment = 8;
// Sizes with the top bit set are negative counts to the callers' arithmetic.
constexpr uint32_t largest_block = 0x7fffffff;

}  // namespace

extern "C" void* heap_alloc(uint32_t size) {
  if (size > largest_block) return nullptr;
  uintptr_t& cursor = address_of<uintptr_t>(AddressSlot::heap_cursor);
  const uintptr_t start = address_of<uintptr_t>(AddressSlot::heap_start);
  const uintptr_t end = address_of<uintptr_t>(AddressSlot::heap_end);
  const uintptr_t from = cursor != 0 ? cursor : start;
  const uintptr_t block = (from + (heap_alignment - 1)) & ~(heap_alignment - 1);
  if (end != 0) {
    // Compared without forming block + size, which could wrap when the heap
    // lies at the top of the address space. A refused block leaves the cursor
    // at the end, so every later request fails until all blocks are released.
    if (block < from || block > end || size >= end - block) {
      cursor = end;
      return nullptr;
    }
  }
  cursor = block + size;
  address_of<uint32_t>(AddressSlot::heap_live_count) += 1;
  return reinterpret_cast<void*>(block);
}

extern "C" void heap_release(void* /*block*/) {
  uint32_t& live = address_of<uint32_t>(AddressSlot::heap_live_count);
  live -= 1;
  if (live == 0) {
    address_of<uintptr_t>(AddressSlot::heap_cursor) =
        address_of<uintptr_t>(AddressSlot::heap_start);
  }
}
