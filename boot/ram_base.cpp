// RAM-base check of the boot-loader road: keeps the guessed RAM base when a
// memory node of the boot loader's device tree contains it, otherwise takes
// the lowest described RAM start, rounded up to the kernel's 2 MiB alignment.
//
// Runs once in SVC mode on the boot_stack, with the MMU and caches as the boot
// loader left them, before the address-table fix-up and the BSS clear: it uses
// no statics at all. Its only constants are the property names, which -fPIC
// reaches relative to the code. Everything it reads is bounded by libfdt, whose
// routines are under the same no-statics constraint.
#include <stdint.h>

#include "kovra/byte_order.h"
#include "kovra/fdt_walk.h"
#include "kovra/handoff.h"
#include "kovra/layout.h"
#include "ram_base.h"

// The libfdt routines used here, with libfdt's own signatures. Declared
// locally so that this file needs no host header in the image build.
extern "C" {
int fdt_path_offset(const void* fdt, const char* path);
const void* fdt_getprop(const void* fdt, int nodeoffset, const char* name, int* lenp);
int fdt_next_node(const void* fdt, int offset, int* depth);
}

namespace {

using kovra::load_be32;  // device-tree cells are big-endian, at any byte address

constexpr uint32_t devicetree_magic = 0xd00dfeed;  // devicetree spec 5.2
constexpr uint64_t ram_base_align = KOVRA_KERNEL_ALIGN;
constexpr uint32_t cell_bytes = 4;


// A property value carries no terminator of its own: compare within its
// length, NUL included, so that "memory" followed by more strings still
// matches and a value that stops short is never read past.
bool is_memory_node(const void* tree, int node) {
  int length = 0;
  const auto* type = static_cast<const char*>(fdt_getprop(tree, node, "device_type", &length));
  if (type == nullptr) {
    return false;
  }
  const char* const memory = "memory";
  constexpr int memory_bytes = 7;  // with its NUL
  if (length < memory_bytes) {
    return false;
  }
  for (int i = 0; i < memory_bytes; ++i) {
    if (type[i] != memory[i]) {
      return false;
    }
  }
  return true;
}

// Lowest RAM start seen so far, over every counted region of every memory node.
struct LowestStart {
  bool found = false;
  uint32_t start = 0;

  void offer(uint32_t candidate) {
    if (!found || candidate < start) {
      start = candidate;
      found = true;
    }
  }
};

enum class RegionVerdict : uint8_t { contains_guess, not_contained };

// Walks one node's region list; entries of address_cells + size_cells cells,
// leftover cells and bytes ignored.
RegionVerdict scan_regions(const uint8_t* cells, uint32_t length, uint32_t address_cells,
                           uint32_t size_cells, uint32_t guess, LowestStart& lowest) {
  const uint32_t entry_cells = address_cells + size_cells;
  const uint32_t whole_cells = length / cell_bytes;
  for (uint32_t first = 0; first + entry_cells <= whole_cells; first += entry_cells) {
    const uint8_t* entry = cells + first * cell_bytes;
    const uint8_t* size_at = entry + address_cells * cell_bytes;
    uint64_t size = load_be32(size_at);
    if (size_cells == 2) {
      size = (size << 32) | load_be32(size_at + cell_bytes);
    }
    if (size == 0) {
      continue;
    }
    // RAM above 4 GiB can hold neither the guess nor a 32-bit base.
    if (address_cells == 2 && load_be32(entry) != 0) {
      continue;
    }
    const uint32_t start = load_be32(entry + (address_cells - 1) * cell_bytes);
    if (start <= guess && uint64_t{guess} < uint64_t{start} + size) {
      return RegionVerdict::contains_guess;
    }
    lowest.offer(start);
  }
  return RegionVerdict::not_contained;
}

}  // namespace

extern "C" uint32_t read_root_cell_count(const void* tree, const char* name) {
  const int root = fdt_path_offset(tree, "/");
  if (root < 0) {
    return 1;
  }
  int length = 0;
  const void* value = fdt_getprop(tree, root, name, &length);
  if (value == nullptr || length < static_cast<int>(cell_bytes)) {
    return 1;
  }
  return load_be32(value);
}

extern "C" uint32_t choose_ram_base(uint32_t guess, const void* tree) {
  if (tree == nullptr || load_be32(tree) != devicetree_magic) {
    return guess;
  }
  // The root lookup is where libfdt checks the header; without a sane header
  // the node walk below would trust offsets the header gives.
  if (fdt_path_offset(tree, "/") < 0 || !kovra::fdt_tags_move_forward(tree)) {
    return guess;
  }
  const uint32_t address_cells = read_root_cell_count(tree, "#address-cells");
  const uint32_t size_cells = read_root_cell_count(tree, "#size-cells");
  if (address_cells < 1 || address_cells > 2 || size_cells < 1 || size_cells > 2) {
    return guess;
  }

  LowestStart lowest;
  for (int node = fdt_next_node(tree, -1, nullptr); node >= 0;
       node = fdt_next_node(tree, node, nullptr)) {
    if (!is_memory_node(tree, node)) {
      continue;
    }
    int length = 0;
    const void* cells = fdt_getprop(tree, node, "kovra,usable-memory", &length);
    if (cells == nullptr) {
      cells = fdt_getprop(tree, node, "reg", &length);
    }
    if (cells == nullptr || length < 0) {
      continue;
    }
    if (scan_regions(static_cast<const uint8_t*>(cells), static_cast<uint32_t>(length),
                     address_cells, size_cells, guess, lowest) == RegionVerdict::contains_guess) {
      return guess;
    }
  }
  if (!lowest.found) {
    return guess;
  }
  // Rounded in 64 bits: a start in the last 2 MiB below 4 GiB has no 32-bit
  // aligned base above it, and the guess is the better answer than 0.
  const uint64_t rounded = (uint64_t{lowest.start} + ram_base_align - 1) & ~(ram_base_align - 1);
  if (rounded > UINT32_MAX) {
    return guess;
  }
  return static_cast<uint32_t>(rounded);
}
