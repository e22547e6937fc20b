// choose_ram_base and read_root_cell_count over trees compiled by dtc. Every
// tree is copied into a buffer of exactly its size, so a read past its end
// shows up under the sanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdint.h>

#include <string>
#include <vector>

#include "devicetree.h"
#include "kovra/handoff.h"
#include "ram_base.h"

namespace {

using kovra::test::compile_devicetree;

// A tree with the given root cell properties and body nodes.
std::string tree(const std::string& root_props, const std::string& nodes) {
  return "/ {\n" + root_props + "\n" + nodes + "\n};";
}

// With these counts a reg entry is two 32-bit cells, 8 bytes: start, then size. Under cells22 it
// is four cells, 16 bytes, with the high word of each pair first.
const std::string cells11 = "#address-cells = <1>; #size-cells = <1>;";
const std::string cells22 = "#address-cells = <2>; #size-cells = <2>;";

// The props string carries reg, the usable-memory property or both, so that a case can set one
// against the other. Cases that need an odd device_type write their node out by hand.
std::string memory(const std::string& name, const std::string& props) {
  return name + " { device_type = \"memory\"; " + props + " };";
}

// One lookup: the tree source, the address guessed beforehand, and the base that must come back.
// An expected value equal to the guess can mean either that a region contains it or that the tree
// gave no better answer.
struct RamBaseCase {
  const char* what;
  std::string source;
  uint32_t guess;
  uint32_t expected;
};

class RamBase : public ::testing::Test {
 protected:
  // Runs choose_ram_base over an exact-size heap copy of the compiled tree.
  uint32_t run(const std::string& source, uint32_t guess) {
    std::vector<uint8_t> blob = compile_devicetree(source);
    // The compiled blob grew byte by byte from a stream and may have spare capacity, where a read
    // past the end could go unnoticed. Building from a range of known length allocates just what
    // is needed.
    exact_ = std::vector<uint8_t>(blob.begin(), blob.end());
    return choose_ram_base(guess, exact_.data());
  }
  // Holds the tree of the latest run; the next run replaces it.
  std::vector<uint8_t> exact_;
};

// A region that contains the guess wins wherever it stands in the tree, even after a lower one.
// Otherwise the lowest start over all nodes and entries is rounded up to 2 MiB, so 0x60100000
// becomes 0x60200000. The guess stays when no usable region is found or when the rounded start no
// longer fits in 32 bits: 0xfff00000 would become 0x100000000, while 0xffe00000 is already aligned
// and is kept.
TEST_F(RamBase, ChoosesGuessOrLowestAlignedStart) {
  // Region ends are exclusive: 0x40000000 with size 0x08000001 still holds 0x48000000, but with
  // size 0x08000000 it does not. In the leftover case 13 bytes make one 8-byte entry, and the 5
  // bytes after it would name 0x40000000, the guess itself, if they were counted. The region at
  // address 0 shows that 0 is a real answer and cannot stand for "nothing found".
  const RamBaseCase cases[] = {
      {"guess inside the only region", tree(cells11, memory("memory@40000000", "reg = <0x40000000 0x20000000>;")),
       0x40000000, 0x40000000},
      {"guess at the last byte of a region", tree(cells11, memory("m", "reg = <0x40000000 0x08000001>;")),
       0x48000000, 0x48000000},
      {"guess just past a region: its start, aligned", tree(cells11, memory("m", "reg = <0x40000000 0x08000000>;")),
       0x48000000, 0x40000000},
      {"all regions above: 1 MiB past a boundary rounds up",
       tree(cells11, memory("m", "reg = <0x60100000 0x100000>;")), 0x40000000, 0x60200000},
      {"all regions above: lowest over every node and entry",
       tree(cells11, memory("a", "reg = <0x90000000 0x100000 0x70000000 0x100000>;") +
                         memory("b", "reg = <0x80000000 0x100000>;")),
       0x40000000, 0x70000000},
      {"second entry of reg contains the guess",
       tree(cells11, memory("m", "reg = <0x80000000 0x100000 0x40000000 0x100000>;")), 0x40000000, 0x40000000},
      {"later node contains the guess although an earlier one is lower",
       tree(cells11, memory("a", "reg = <0x10000000 0x100000>;") + memory("b", "reg = <0x40000000 0x100000>;")),
       0x40000000, 0x40000000},
      {"missing cell counts default to one cell each", tree("", memory("m", "reg = <0x80000000 0x1000000>;")), 0,
       0x80000000},
      {"cell counts shorter than a cell default to one",
       tree("#address-cells = [02]; #size-cells = [02];", memory("m", "reg = <0x80000000 0x1000000>;")), 0,
       0x80000000},
      {"#address-cells 3 keeps the guess",
       tree("#address-cells = <3>; #size-cells = <1>;", memory("m", "reg = <0 0 0x80000000 0x100000>;")),
       0x40000000, 0x40000000},
      {"#address-cells 0 keeps the guess",
       tree("#address-cells = <0>; #size-cells = <1>;", memory("m", "reg = <0x100000>;")), 0x40000000,
       0x40000000},
      {"#size-cells 0 keeps the guess",
       tree("#address-cells = <1>; #size-cells = <0>;", memory("m", "reg = <0x80000000>;")), 0x40000000,
       0x40000000},
      {"memory node below another node counts",
       tree(cells11, "soc { bank { " + memory("ram", "reg = <0x80000000 0x100000>;") + " }; };"), 0x40000000,
       0x80000000},
      {"usable-memory takes precedence over reg",
       tree(cells11, memory("m", "reg = <0x40000000 0x10000000>; kovra,usable-memory = <0x60000000 0x100000>;")),
       0x40000000, 0x60000000},
      {"usable-memory shorter than an entry skips the node even with a good reg",
       tree(cells11, memory("a", "reg = <0x40000000 0x10000000>; kovra,usable-memory = <0x40000000>;") +
                         memory("b", "reg = <0x80000000 0x100000>;")),
       0x40000000, 0x80000000},
      {"leftover cells and bytes after whole entries are ignored",
       tree(cells11, memory("m", "reg = [80 00 00 00 00 10 00 00 40 00 00 00 10];")), 0x40000000, 0x80000000},
      {"address cells 2: RAM above 4 GiB neither contains nor lowers",
       tree(cells22, memory("m", "reg = <1 0x0 0 0x10000000 0 0x80000000 0 0x100000>;")), 0x40000000,
       0x80000000},
      {"size cells 2: 4 GiB contains every guess above the start",
       tree(cells22, memory("m", "reg = <0 0x10000000 1 0>;")), 0xf0000000, 0xf0000000},
      {"size cells 2: size below 4 GiB still bounds the region",
       tree(cells22, memory("m", "reg = <0 0x10000000 0 0x10000000>;")), 0x20000000, 0x10000000},
      {"region passing 4 GiB contains the guess (no 32-bit wrap)",
       tree(cells11, memory("m", "reg = <0xf0000000 0x20000000>;")), 0xf8000000, 0xf8000000},
      {"zero-size entries are ignored",
       tree(cells11, memory("m", "reg = <0x40000000 0 0x00000000 0 0x80000000 0x100000>;")), 0x40000000,
       0x80000000},
      {"only zero-size entries keep the guess", tree(cells11, memory("m", "reg = <0x10000000 0>;")), 0x40000000,
       0x40000000},
      {"region at address 0 gives base 0", tree(cells11, memory("m", "reg = <0x0 0x1000>;")), 0x40000000, 0},
      {"no memory node keeps the guess", tree(cells11, "cpus { };"), 0x40000000, 0x40000000},
      {"memory node without reg or usable-memory keeps the guess",
       tree(cells11, "m { device_type = \"memory\"; };"), 0x40000000, 0x40000000},
      {"other device_type is not memory",
       tree(cells11, "m { device_type = \"memoryx\"; reg = <0x80000000 0x100000>; };"), 0x40000000,
       0x40000000},
      {"device_type without its terminator is not memory",
       tree(cells11, "m { device_type = [6d 65 6d 6f 72 79]; reg = <0x80000000 0x100000>; };"), 0x40000000,
       0x40000000},
      {"device_type \"memory\" followed by more strings is memory",
       tree(cells11, "m { device_type = \"memory\", \"x\"; reg = <0x80000000 0x100000>; };"), 0x40000000,
       0x80000000},
      {"lowest start in the last 2 MiB has no 32-bit base: the guess stays",
       tree(cells11, memory("m", "reg = <0xfff00000 0x100000>;")), 0x40000000, 0x40000000},
      {"lowest start exactly at the last 2 MiB boundary is kept",
       tree(cells11, memory("m", "reg = <0xffe00000 0x100000>;")), 0x40000000, 0xffe00000},
  };
  for (const RamBaseCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The guess is passed per case because the same kind of region gives different results
    // depending on where the guess lies.
    EXPECT_EQ(run(c.source, c.guess), c.expected);
  }
}

TEST_F(RamBase, KeepsGuessWithoutUsableTree) {
  // Without any boot data the guess must come back and the null pointer must not be read.
  EXPECT_EQ(choose_ram_base(0x60000000, nullptr), 0x60000000u);

  // A tag list (core tag first) is boot data too, but not a tree.
  const uint8_t tag_list[] = {0x05, 0, 0, 0, 0x01, 0x00, 0x41, 0x54, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // A flattened tree starts with the bytes d0 0d fe ed, so the first word of this list already
  // rules it out. The heap copy has just the list's 20 bytes, which lets the sanitizer see a read
  // beyond them.
  const std::vector<uint8_t> tags(std::begin(tag_list), std::end(tag_list));
  EXPECT_EQ(choose_ram_base(0x60000000, tags.data()), 0x60000000u);

  // The magic alone does not make a tree: with a header whose structure
  // block lies far outside the blob, the root lookup fails and nothing of
  // the tree is walked.
  std::vector<uint8_t> blob =
      compile_devicetree(tree(cells11, memory("m", "reg = <0x80000000 0x100000>;")));
  // Stops the test if dtc produced nothing, since the write to byte 8 below needs a header to be
  // there.
  ASSERT_GE(blob.size(), 16u);
  // Header words are big-endian, so this sets the top byte of the offset and moves the structure
  // block to 0x7f000000 or beyond, while the magic in bytes 0 to 3 stays intact.
  blob[8] = 0x7f;  // off_dt_struct
  EXPECT_EQ(choose_ram_base(0x60000000, blob.data()), 0x60000000u);

  // A property whose length points the walk back at itself (found by the
  // fuzzer): libfdt's lookups would revisit it forever, so the tree is no
  // usable tree and the guess stays — the call has to return at all.
  std::vector<uint8_t> looping =
      compile_devicetree(tree(cells11, memory("m", "reg = <0x80000000 0x100000>;")));
  // The two reg cells as they lie in the blob, big-endian: start 0x80000000, then size 0x00100000.
  // They serve as the pattern for finding the property without parsing the tree.
  const uint8_t reg_value[] = {0x80, 0, 0, 0, 0, 0x10, 0, 0};
  auto value = std::search(looping.begin(), looping.end(), std::begin(reg_value), std::end(reg_value));
  ASSERT_NE(value, looping.end());
  // Makes sure that the length word, which starts 8 bytes before the value, lies inside the blob
  // before it is overwritten.
  ASSERT_GE(value - looping.begin(), 8);
  // FDT_PROP, len, nameoff, value: the length word sits 8 bytes before the value.
  const uint8_t back_to_itself[] = {0xff, 0xff, 0xff, 0xf4};
  // 0xfffffff4 is -12 as a signed 32-bit number. A walk that adds the length to the value's
  // position lands 12 bytes back, on the FDT_PROP word of this same property, and so reads it
  // again and again.
  std::copy(std::begin(back_to_itself), std::end(back_to_itself), value - 8);
  // If the loop were not detected, this line would hang rather than report a wrong value.
  EXPECT_EQ(choose_ram_base(0x60000000, looping.data()), 0x60000000u);

}

// The count is handed back as read, even when it is 0 or 3. Judging whether it is usable falls to
// choose_ram_base, which keeps the guess for such address cell counts in the cases above.
TEST(RootCellCount, ReadsRootPropertyOrDefaultsToOne) {
  struct Case {
    const char* what;
    std::string source;
    uint32_t expected;
  };
  // A property needs at least 4 bytes to count: the three bytes 00 00 02 give the default 1 rather
  // than 2. With <3 7> the first 4 bytes give 3 and the rest is ignored.
  const Case cases[] = {
      {"present", tree("#address-cells = <2>;", ""), 2},
      {"only the first cell counts", tree("#address-cells = <3 7>;", ""), 3},
      {"zero is returned as zero", tree("#address-cells = <0>;", ""), 0},
      {"absent", tree("#size-cells = <2>;", ""), 1},
      {"shorter than a cell", tree("#address-cells = [00 00 02];", ""), 1},
      {"child's property is not the root's", tree("", "c { #address-cells = <2>; };"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> blob = compile_devicetree(c.source);
    EXPECT_EQ(read_root_cell_count(blob.data(), "#address-cells"), c.expected);
  }
  // Zeros instead of the magic mean there is no tree to search, and the answer is the same default
  // as for an absent property. The 64 bytes are more than the 40 of a full tree header, so reading
  // the header fields stays inside the buffer.
  const std::vector<uint8_t> not_a_tree(64, 0);
  EXPECT_EQ(read_root_cell_count(not_a_tree.data(), "#address-cells"), 1u);
}

}  // namespace
