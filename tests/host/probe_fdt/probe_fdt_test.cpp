// Host tests of the probe's bounded device-tree walker: a dtc-built tree walks
// completely, and every truncation and byte damage ends in an error or a
// shorter walk without reading outside the blob (ASan in the sanitizer build).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fdt.h"

namespace probe {
// The walker's one helper from the probe's report writer.
bool same_text(const char* a, uint32_t a_length, const char* b) {
  for (uint32_t i = 0; i < a_length; ++i) {
    if (b[i] != a[i] || b[i] == '\0') return false;
  }
  return b[a_length] == '\0';
}
}  // namespace probe

namespace {

using probe::FdtBlob;
using probe::FdtEventKind;
using probe::FdtOpen;

std::vector<uint8_t> compile_tree(const std::string& source) {
  // A directory of its own: CTest runs the suite's tests in parallel.
  std::string pattern = testing::TempDir() + "probe_fdt-XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (mkdtemp(dir.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  std::string base(dir.data());
  std::string in = base + "/tree.dts", out = base + "/tree.dtb";
  std::ofstream(in) << source;
  std::string command = std::string(KOVRA_DTC) + " -q -I dts -O dtb -o " + out + " " + in;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<uint8_t> blob;
  {
    std::ifstream file(out, std::ios::binary);
    blob.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(base.c_str());
  return blob;
}

const char* const tree_source = R"(/dts-v1/;
/ {
  #address-cells = <2>;
  #size-cells = <2>;
  chosen { bootargs = "console=ttyAMA0 quiet"; kovra,uefi-mmap-size = <0x600>; };
  memory@40000000 { device_type = "memory"; reg = <0 0x40000000 0 0x20000000>; };
  soc { deep { deeper { leaf = <1 2 3>; }; }; };
};
)";

struct Walk {
  uint32_t nodes = 0, properties = 0;
  FdtEventKind last = FdtEventKind::error;
};

// A heap copy of exactly `bytes`: ASan sees any read past it.
Walk walk(const std::vector<uint8_t>& bytes, FdtOpen* opened = nullptr) {
  auto* copy = static_cast<uint8_t*>(std::malloc(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), copy);
  Walk result;
  FdtBlob blob;
  FdtOpen open = bytes.size() >= 40 ? probe::fdt_open(reinterpret_cast<uintptr_t>(copy), blob)
                                    : FdtOpen::bad_header;
  if (opened) *opened = open;
  if (open == FdtOpen::ok) {
    probe::FdtCursor cursor = probe::fdt_cursor(blob);
    for (int guard = 0; guard < 100000; ++guard) {
      probe::FdtEvent event = probe::fdt_next(cursor);
      if (event.kind == FdtEventKind::begin_node) ++result.nodes;
      if (event.kind == FdtEventKind::property) ++result.properties;
      if (event.kind == FdtEventKind::end || event.kind == FdtEventKind::error) {
        result.last = event.kind;
        break;
      }
    }
  }
  std::free(copy);
  return result;
}

void put_be32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

TEST(ProbeFdt, WalksAWholeTreeAndFindsProperties) {
  std::vector<uint8_t> tree = compile_tree(tree_source);
  Walk result = walk(tree);
  EXPECT_EQ(result.last, FdtEventKind::end);
  EXPECT_EQ(result.nodes, 6u);
  EXPECT_EQ(result.properties, 7u);

  FdtBlob blob;
  ASSERT_EQ(probe::fdt_open(reinterpret_cast<uintptr_t>(tree.data()), blob), FdtOpen::ok);
  const uint8_t* value;
  uint32_t length;
  ASSERT_TRUE(probe::fdt_find_property(blob, "chosen", "bootargs", value, length));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value), length),
            std::string("console=ttyAMA0 quiet", 22));
  EXPECT_FALSE(probe::fdt_find_property(blob, "chosen", "bootarg", value, length));
  EXPECT_FALSE(probe::fdt_find_property(blob, "soc", "leaf", value, length));  // not a child
}

TEST(ProbeFdt, HeaderChecks) {
  std::vector<uint8_t> tree = compile_tree(tree_source);
  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
    FdtOpen expected;
  } cases[] = {
      {"magic", 0, 0xd00dfeee, FdtOpen::no_magic},
      {"total size below the header", 4, 39, FdtOpen::bad_header},
      {"total size above the limit", 4, probe::fdt_max_size + 1, FdtOpen::bad_header},
      {"structure block past the end", 8, 0xfffffff0, FdtOpen::bad_header},
      {"unaligned structure block", 8, 0x39, FdtOpen::bad_header},
      {"strings block past the end", 12, 0xfffffff0, FdtOpen::bad_header},
      {"version 16", 20, 16, FdtOpen::bad_header},
      {"strings size wraps", 32, 0xffffffff, FdtOpen::bad_header},
      {"structure size wraps", 36, 0xffffffff, FdtOpen::bad_header},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> damaged = tree;
    put_be32(damaged, c.offset, c.value);
    FdtOpen opened;
    walk(damaged, &opened);
    EXPECT_EQ(opened, c.expected);
  }
}

// Each shorter blob whose header still claims only what it holds: the walk
// ends without reading past it.
TEST(ProbeFdt, TruncatedTreesStayInside) {
  std::vector<uint8_t> tree = compile_tree(tree_source);
  uint32_t struct_offset = (tree[8] << 24) | (tree[9] << 16) | (tree[10] << 8) | tree[11];
  for (size_t size = 40; size < tree.size(); ++size) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> cut(tree.begin(), tree.begin() + size);
    put_be32(cut, 4, static_cast<uint32_t>(size));
    if (size > struct_offset) put_be32(cut, 36, static_cast<uint32_t>(size - struct_offset));
    Walk result = walk(cut);
    EXPECT_NE(result.last, FdtEventKind::end);
  }
}

// Every byte of the structure and strings blocks set to values that break
// tokens, lengths and name offsets.
TEST(ProbeFdt, DamagedBytesStayInside) {
  std::vector<uint8_t> tree = compile_tree(tree_source);
  for (size_t offset = 40; offset < tree.size(); ++offset) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0x03}, uint8_t{0x7f}, uint8_t{0xff}}) {
      std::vector<uint8_t> damaged = tree;
      damaged[offset] = value;
      walk(damaged);
    }
  }
}

}  // namespace
