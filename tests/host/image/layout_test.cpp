// Image layout: builds images with kovra-mkimage from a small ELF kernel (with
// a BSS) and a multi-MiB raw kernel and checks every field a loader reads: the
// code words and BootHeader, the DOS/PE/COFF headers and sections, the
// ExtensionTable, the payload and its size word, global_address_table before
// the fix-up, and that the standard signing tools accept the file. Then the
// inputs kovra-mkimage must refuse. The expected values are the layout's own
// numbers written out here, never the constants of the headers that built the
// image: a wrong constant there must fail here. Every run's scratch folder
// (TMPDIR) must be empty again afterwards. Host test; runs the real tools.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

uint32_t le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b.at(at)) | static_cast<uint32_t>(b.at(at + 1)) << 8 |
         static_cast<uint32_t>(b.at(at + 2)) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}
uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }
void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_all(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

struct ToolRun {
  int status;
  std::string output;  // stdout and stderr
};

ToolRun run_shell(const std::string& command, const fs::path& log) {
  const int raw = std::system((command + " >" + quote(log.string()) + " 2>&1").c_str());
  const Bytes text = read_all(log);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::string(text.begin(), text.end())};
}

// A minimal 32-bit little-endian ELF executable: one PT_LOAD per segment,
// each (address, file bytes, memory size).
struct ElfSegment {
  uint32_t address;
  Bytes bytes;
  uint32_t memory_size;
};
Bytes make_elf(const std::vector<ElfSegment>& segments, uint16_t machine = 40, uint16_t type = 2) {
  constexpr size_t header = 52;
  constexpr size_t ph = 32;
  Bytes elf(header + ph * segments.size(), 0);
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), elf.begin());
  put16(elf, 16, type);  // 2 ET_EXEC, 3 ET_DYN
  put16(elf, 18, machine);
  put32(elf, 20, 1);
  put32(elf, 24, segments.empty() ? 0 : segments[0].address);
  put32(elf, 28, header);
  put16(elf, 40, header);
  put16(elf, 42, ph);
  put16(elf, 44, static_cast<uint32_t>(segments.size()));
  for (size_t i = 0; i < segments.size(); ++i) {
    const size_t at = header + i * ph;
    put32(elf, at, 1);  // PT_LOAD
    put32(elf, at + 4, static_cast<uint32_t>(elf.size()));
    put32(elf, at + 8, segments[i].address);
    put32(elf, at + 12, segments[i].address);
    put32(elf, at + 16, static_cast<uint32_t>(segments[i].bytes.size()));
    put32(elf, at + 20, segments[i].memory_size);
    put32(elf, at + 24, 7);
    elf.insert(elf.end(), segments[i].bytes.begin(), segments[i].bytes.end());
  }
  return elf;
}

Bytes pseudo_random(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<uint8_t>(generator());
  return bytes;
}

// Fixed layout words and the places they sit.
constexpr uint32_t header_size = 0x1000;
constexpr uint32_t pe_offset = 0x40;
constexpr uint32_t optional_offset = 0x58;
constexpr uint32_t sections_offset = 0xe8;
constexpr uint32_t section_entry = 40;
constexpr uint32_t nop_offset = 0x138;
constexpr uint32_t arm_nop_hint = 0xe320f000;
constexpr uint32_t bss_size = 1048;
constexpr uint32_t stack_size = 0x1000;
constexpr uint32_t heap_size = 0x10000;
constexpr uint32_t kernel_offset = 0x8000;
constexpr uint32_t image_magic = 0x016f2818;
constexpr uint32_t endian_marker = 0x04030201;
constexpr uint32_t table_marker = 0x45454545;
constexpr uint32_t extension_tag = 0x57545651;  // "QVTW"

class ImageLayout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(fs::temp_directory_path() / ("kovra-layout-" + std::to_string(getpid())));
    fs::create_directories(scratch());
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*work_, ec);
    delete work_;
  }

  // The folder the tool's TMPDIR names, unless a case says otherwise.
  static fs::path scratch() { return *work_ / "scratch"; }

  // The tool's command line; environment holds further NAME=value words (or
  // an env command) that come after TMPDIR.
  static std::string mkimage_command(const std::string& arguments, const std::string& environment = "") {
    std::string command = "TMPDIR=" + quote(scratch().string()) + " " + environment + " " + quote(KOVRA_MKIMAGE);
    const char* lib = getenv("KOVRA_IMAGE_LIB_DIR");  // another boot program, for a developer's build
    if (lib != nullptr && *lib != '\0') command += " --lib-dir " + quote(lib);
    return command + " " + arguments;
  }

  // Builds OUTPUT from kernel bytes; asserts success.
  static Bytes build(const std::string& name, const Bytes& kernel, const std::string& options = "") {
    const fs::path input = *work_ / (name + ".kernel");
    const fs::path output = *work_ / (name + ".img");
    write_all(input, kernel);
    const ToolRun run = run_shell(mkimage_command(options + " " + quote(input.string()) + " " + quote(output.string())),
                              *work_ / (name + ".log"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(fs::is_empty(scratch())) << "scratch files left in " << scratch();
    return read_all(output);
  }

  static inline fs::path* work_ = nullptr;
};

// Where the pieces of an image are, as its own header words say.
struct Located {
  uint32_t image_end;
  uint32_t extension;
  uint32_t size_word;
  uint32_t stream_start;
  uint32_t data_start;
};

// The .xz stream ends right before payload_size_word; its start is the last
// Stream Header magic before that (the boot program holds no such bytes).
uint32_t find_stream_start(const Bytes& image, uint32_t size_word) {
  static const uint8_t magic[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
  for (uint32_t at = size_word - sizeof(magic); at >= header_size; --at) {
    if (std::equal(std::begin(magic), std::end(magic), image.begin() + at)) return at;
  }
  return 0;
}

void check_layout(const Bytes& image, const Bytes& kernel_payload, uint32_t expected_bss,
                  const fs::path& work, const std::string& name) {
  ASSERT_GE(image.size(), 2 * header_size);

  // The nine code words: "MZ" in an exclusive-or pair, six no-ops, a branch
  // to 0x1000.
  EXPECT_EQ(le32(image, 0x00), 0xe2255a4du);
  EXPECT_EQ(le32(image, 0x04), 0xe2255a4du);
  EXPECT_EQ(image[0], 'M');
  EXPECT_EQ(image[1], 'Z');
  for (uint32_t at = 0x08; at < 0x20; at += 4) EXPECT_EQ(le32(image, at), 0xe1a00000u) << at;
  const uint32_t branch = le32(image, 0x20);
  EXPECT_EQ(branch, 0xea0003f6u);
  EXPECT_EQ(0x20 + 8 + ((branch & 0xffffff) << 2), header_size);

  const Located at{le32(image, 0x2c), le32(image, 0x38), 0, 0, 0};
  EXPECT_EQ(le32(image, 0x24), image_magic);
  EXPECT_EQ(le32(image, 0x28), 0u);
  EXPECT_EQ(at.image_end, image.size());
  EXPECT_EQ(at.image_end % 512, 0u);
  EXPECT_EQ(le32(image, 0x30), endian_marker);
  EXPECT_EQ(le32(image, 0x34), table_marker);
  EXPECT_EQ(le32(image, 0x3c), pe_offset);

  // ExtensionTable, with the start code's constants and the trailing bytes.
  const uint32_t ext = at.extension;
  ASSERT_GT(ext, header_size);
  ASSERT_LT(ext + 32, image.size());
  EXPECT_EQ(le32(image, ext), 6u);
  EXPECT_EQ(le32(image, ext + 4), extension_tag);
  EXPECT_EQ(std::string(image.begin() + ext + 4, image.begin() + ext + 8), "QVTW");
  const uint32_t size_word = le32(image, ext + 8);
  EXPECT_EQ(le32(image, ext + 12), expected_bss);
  EXPECT_EQ(le32(image, ext + 16), kernel_offset);
  EXPECT_EQ(le32(image, ext + 20), heap_size);
  EXPECT_EQ(le32(image, ext + 24), 0u);
  EXPECT_EQ(le32(image, ext + 28), 0x000a0dffu);

  // The payload: the stream, then the size word without alignment, then
  // zeros up to the 4 KiB-aligned initialised data.
  ASSERT_LT(size_word + 4, image.size());
  EXPECT_EQ(le32(image, size_word), kernel_payload.size());
  const uint32_t stream_start = find_stream_start(image, size_word);
  ASSERT_GT(stream_start, ext);
  const uint32_t data_start = (size_word + 4 + 0xfff) & ~0xfffu;
  for (uint32_t i = size_word + 4; i < data_start; ++i) ASSERT_EQ(image[i], 0) << i;

  const fs::path stream = work / (name + ".xz");
  write_all(stream, Bytes(image.begin() + stream_start, image.begin() + size_word));
  const ToolRun list = run_shell("xz --list --robot -vv " + quote(stream.string()), work / (name + ".list"));
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_NE(list.output.find("\tCRC32\t"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("--arm --lzma2=dict=32MiB"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("totals\t1\t1\t"), std::string::npos) << "one stream, one block\n" << list.output;
  const ToolRun unpack = run_shell("xz -dkf " + quote(stream.string()), work / (name + ".unpack"));
  ASSERT_EQ(unpack.status, 0) << unpack.output;
  EXPECT_TRUE(read_all(work / name) == kernel_payload) << "the stream holds the kernel";

  // PE signature and COFF file header.
  EXPECT_EQ(std::string(image.begin() + pe_offset, image.begin() + pe_offset + 4), std::string("PE\0\0", 4));
  EXPECT_EQ(le16(image, 0x44), 0x01c2);
  EXPECT_EQ(le16(image, 0x46), 2);
  EXPECT_EQ(le32(image, 0x48), 0u);
  EXPECT_EQ(le32(image, 0x4c), 0u);
  EXPECT_EQ(le32(image, 0x50), 0u);
  EXPECT_EQ(le16(image, 0x54), 0x90);
  EXPECT_EQ(le16(image, 0x56), 0x0306);

  // Optional header.
  const uint32_t heap_end = at.image_end + bss_size + stack_size + heap_size;
  const uint32_t data_virtual = (heap_end - data_start + 0x1ff) & ~0x1ffu;
  EXPECT_EQ(le16(image, optional_offset), 0x010b);
  EXPECT_EQ(image[0x5a], 2);
  EXPECT_EQ(image[0x5b], 20);
  EXPECT_EQ(le32(image, 0x5c), data_start - header_size);  // SizeOfCode
  EXPECT_EQ(le32(image, 0x60), data_virtual);              // SizeOfInitializedData
  EXPECT_EQ(le32(image, 0x64), 0u);
  const uint32_t entry = le32(image, 0x68);
  EXPECT_GE(entry, header_size);
  EXPECT_LT(entry, ext) << "AddressOfEntryPoint lies in the code";
  EXPECT_EQ(entry % 4, 0u);
  EXPECT_EQ(le32(image, 0x6c), header_size);
  EXPECT_EQ(le32(image, 0x70), data_start);
  EXPECT_EQ(le32(image, 0x74), 0u);
  EXPECT_EQ(le32(image, 0x78), 0x1000u);
  EXPECT_EQ(le32(image, 0x7c), 0x200u);
  EXPECT_EQ(le32(image, 0x80), 0u);
  EXPECT_EQ(le32(image, 0x84), 1u);
  EXPECT_EQ(le32(image, 0x88), 0u);
  EXPECT_EQ(le32(image, 0x8c), 0u);
  const uint32_t image_size = le32(image, 0x90);
  EXPECT_EQ(image_size % 0x1000, 0u);
  EXPECT_GE(image_size, heap_end);
  EXPECT_LT(image_size - heap_end, 0x1000u + 0x200u);
  EXPECT_EQ(image_size, (data_start + data_virtual + 0xfff) & ~0xfffu);
  EXPECT_EQ(le32(image, 0x94), header_size);
  EXPECT_EQ(le32(image, 0x98), 0u);
  EXPECT_EQ(le16(image, 0x9c), 10);
  EXPECT_EQ(le16(image, 0x9e), 0);
  for (uint32_t off = 0xa0; off < 0xb4; off += 4) EXPECT_EQ(le32(image, off), 0u) << off;
  EXPECT_EQ(le32(image, 0xb4), 6u);
  for (uint32_t off = 0xb8; off < sections_offset; off += 4) EXPECT_EQ(le32(image, off), 0u) << off;

  // Section table: .text from 0x1000 to the data, .data over data, BSS,
  // stack and heap; VirtualAddress equals PointerToRawData in both.
  struct Section {
    const char* name;
    uint32_t virtual_size, virtual_address, raw_size, raw_pointer, characteristics;
  };
  const Section expected[] = {
      {".text", data_start - header_size, header_size, data_start - header_size, header_size, 0x60000020},
      {".data", data_virtual, data_start, at.image_end - data_start, data_start, 0xc0000040},
  };
  for (uint32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].name);
    const uint32_t s = sections_offset + i * section_entry;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[s])), expected[i].name);
    for (uint32_t n = std::string(expected[i].name).size(); n < 8; ++n) EXPECT_EQ(image[s + n], 0);
    EXPECT_EQ(le32(image, s + 8), expected[i].virtual_size);
    EXPECT_EQ(le32(image, s + 12), expected[i].virtual_address);
    EXPECT_EQ(le32(image, s + 16), expected[i].raw_size);
    EXPECT_EQ(le32(image, s + 20), expected[i].raw_pointer);
    for (uint32_t off = 24; off < 36; off += 4) EXPECT_EQ(le32(image, s + off), 0u);
    EXPECT_EQ(le32(image, s + 36), expected[i].characteristics);
  }
  EXPECT_EQ(le32(image, nop_offset), arm_nop_hint);
  EXPECT_EQ(le32(image, nop_offset + 4), arm_nop_hint);
  for (uint32_t i = 0x140; i < header_size; ++i) ASSERT_EQ(image[i], 0) << i;

  // global_address_table as stored: link-time addresses in the table's word
  // order, BSS words at and above image_end in the BSS's order.
  auto word = [&](uint32_t index) { return le32(image, data_start + 4 * index); };
  const uint32_t bss = at.image_end;
  EXPECT_EQ(word(0), size_word + 4);        // end of payload_size_word
  EXPECT_EQ(word(2), stream_start);         // kernel_payload
  EXPECT_EQ(word(5), bss);                  // heap_end
  EXPECT_EQ(word(9), bss + 4);              // heap_start
  EXPECT_EQ(word(7), bss + 8);              // unpack_output_base
  EXPECT_EQ(word(8), bss + 12);             // copy of machine_id
  EXPECT_EQ(word(4), bss + 16);             // crc32_table
  EXPECT_EQ(word(3), bss + 16 + 1024);      // heap_live_count
  EXPECT_EQ(word(1), bss + 16 + 1024 + 4);  // heap_cursor
  EXPECT_EQ(word(1) + 4, bss + bss_size);
  const uint32_t halt = word(6);            // halt_with_message
  EXPECT_GT(halt, header_size);
  EXPECT_LT(halt, ext) << "halt_with_message lies in the code";

  // The standard signing tools take the file as a PE/COFF image.
  const fs::path file = work / (name + ".img");
  const ToolRun listed = run_shell("sbverify --list " + quote(file.string()), work / (name + ".sbverify"));
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output.find("rror"), std::string::npos) << listed.output;
  const fs::path key = work / "test.key";
  const fs::path cert = work / "test.crt";
  if (!fs::exists(cert)) {
    const ToolRun made = run_shell("openssl req -new -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kovra-test -keyout " +
                                   quote(key.string()) + " -out " + quote(cert.string()),
                               work / "openssl.log");
    ASSERT_EQ(made.status, 0) << made.output;
  }
  const fs::path signed_file = work / (name + ".signed");
  const ToolRun signed_run = run_shell("sbsign --key " + quote(key.string()) + " --cert " + quote(cert.string()) +
                                       " --output " + quote(signed_file.string()) + " " + quote(file.string()),
                                   work / (name + ".sbsign"));
  ASSERT_EQ(signed_run.status, 0) << signed_run.output;
  const ToolRun verified = run_shell("sbverify --cert " + quote(cert.string()) + " " + quote(signed_file.string()),
                                 work / (name + ".verify"));
  EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST_F(ImageLayout, SmallElfKernelWithBss) {
  // Code and data segments with a gap, a BSS beyond the data's file bytes.
  const Bytes code = pseudo_random(5000, 1);
  const Bytes data = pseudo_random(300, 2);
  const Bytes elf = make_elf({{0x8000, code, 5000}, {0xa000, data, 300 + 0x5000}});
  Bytes payload(0xa000 + 300 - 0x8000, 0);
  std::copy(code.begin(), code.end(), payload.begin());
  std::copy(data.begin(), data.end(), payload.begin() + 0x2000);
  const Bytes image = build("small", elf);
  check_layout(image, payload, 0x5000, *work_, "small");
}

TEST_F(ImageLayout, MultiMegabyteRawKernel) {
  const Bytes kernel = pseudo_random(6u << 20, 3);
  const Bytes image = build("large", kernel, "--bss-size 0x38e8c");
  EXPECT_GT(image.size(), kernel.size());
  check_layout(image, kernel, 0x38e8c, *work_, "large");
}

TEST_F(ImageLayout, SameInputsSameBytesOnEveryArch) {
  const Bytes kernel = pseudo_random(70000, 4);
  for (const char* arch : {"armv7", "armv4"}) {
    SCOPED_TRACE(arch);
    const std::string options = std::string("--arch ") + arch;
    const Bytes first = build(std::string("again-") + arch + "-1", kernel, options);
    const Bytes second = build(std::string("again-") + arch + "-2", kernel, options);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(first == second);
    check_layout(first, kernel, 0, *work_, std::string("again-") + arch + "-1");
  }
}

// A kernel whose size and BSS pass the UEFI road's 32 MiB reservation less
// 20 KiB still makes an image (boot loaders have no such limit), with a
// warning, up to the most that 32 bits hold.
TEST_F(ImageLayout, WarnsWhenTheKernelPassesTheUefiRoom) {
  struct Case {
    const char* name;
    uint32_t bss;
    bool warns;
  };
  const uint32_t kernel_bytes = 4096;
  const uint32_t room = (32u << 20) - (20u << 10);
  const Case cases[] = {
      {"fits exactly", room - kernel_bytes, false},
      {"one byte over", room - kernel_bytes + 1, true},
      {"fills 32 bits", UINT32_MAX - kernel_bytes, true},
  };
  const fs::path input = *work_ / "room.kernel";
  write_all(input, pseudo_random(kernel_bytes, 6));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = *work_ / "room.img";
    const ToolRun run = run_shell(mkimage_command("--bss-size " + std::to_string(c.bss) + " " + quote(input.string()) +
                                                  " " + quote(output.string())),
                                  *work_ / "room.log");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(fs::exists(output));
    EXPECT_EQ(run.output.find("warning") != std::string::npos, c.warns) << run.output;
    EXPECT_TRUE(fs::is_empty(scratch())) << "scratch files left in " << scratch();
  }
}

// A position-independent executable is a kernel too, and segments that meet
// without overlapping are laid side by side by address, whatever the order of
// their program headers.
TEST_F(ImageLayout, TakesAdjacentSegmentsOfAPositionIndependentKernel) {
  const Bytes code = pseudo_random(4096, 7);
  const Bytes data = pseudo_random(300, 8);
  const Bytes elf = make_elf({{0x9000, data, 300 + 0x100}, {0x8000, code, 4096}}, 40, 3);
  const Bytes image = build("pie", elf);
  ASSERT_GE(image.size(), 2 * header_size);
  const uint32_t ext = le32(image, 0x38);
  const uint32_t size_word = le32(image, ext + 8);
  EXPECT_EQ(le32(image, size_word), code.size() + data.size());
  EXPECT_EQ(le32(image, ext + 12), 0x100u);
}

// With TMPDIR unset or empty the scratch folder goes to the system's.
TEST_F(ImageLayout, FallsBackToTheSystemTempFolder) {
  const fs::path input = *work_ / "fallback.kernel";
  write_all(input, pseudo_random(4096, 9));
  for (const char* environment : {"TMPDIR=", "env -u TMPDIR"}) {
    SCOPED_TRACE(environment);
    const fs::path output = *work_ / "fallback.img";
    std::error_code ec;
    fs::remove(output, ec);
    const ToolRun run = run_shell(mkimage_command(quote(input.string()) + " " + quote(output.string()), environment),
                                  *work_ / "fallback.log");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(fs::exists(output));
  }
}

// The scratch path goes into the generated assembly: whatever bytes TMPDIR's
// path holds, the image is the one a plain TMPDIR gives, and TMPDIR is left
// empty.
TEST_F(ImageLayout, SameBytesWhateverTheTmpdirPath) {
  const Bytes plain = build("tmpdir", pseudo_random(4096, 11));
  ASSERT_FALSE(plain.empty());
  struct Case {
    const char* name;
    const char* folder;
  };
  const Case cases[] = {
      {"double quote", "a\"quote"},
      {"backslashes", "a\\back\\slash\\"},
      {"newline", "a\nnewline"},
      {"all three", "\"\\\n\"\\"},
      {"space and non-ASCII bytes", "a space \xc3\xbc\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tmpdir = *work_ / c.folder;
    fs::create_directories(tmpdir);
    const fs::path output = *work_ / "tmpdir-odd.img";
    std::error_code ec;
    fs::remove(output, ec);
    const ToolRun run = run_shell(mkimage_command(quote((*work_ / "tmpdir.kernel").string()) + " " +
                                                      quote(output.string()),
                                                  "TMPDIR=" + quote(tmpdir.string())),
                                  *work_ / "tmpdir.log");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "") << "no message, the assembler's warnings included";
    EXPECT_TRUE(read_all(output) == plain) << "not the image a plain TMPDIR gives";
    EXPECT_TRUE(fs::is_empty(tmpdir)) << "scratch files left in " << tmpdir;
    fs::remove_all(tmpdir);
  }
}

// What a folder holds: each entry by name, with its bytes, its link target
// or its kind (a FIFO or a device is never opened).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    struct stat status {};
    if (lstat(entry.path().c_str(), &status) != 0) {
      entries[name] = "gone";
      continue;
    }
    const std::string device = std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
    switch (status.st_mode & S_IFMT) {
      case S_IFLNK: entries[name] = "link to " + fs::read_symlink(entry.path()).string(); break;
      case S_IFDIR: entries[name] = "folder"; break;
      case S_IFIFO: entries[name] = "FIFO"; break;
      case S_IFCHR: entries[name] = "character device " + device; break;
      case S_IFBLK: entries[name] = "block device " + device; break;
      case S_IFSOCK: entries[name] = "socket"; break;
      default: {
        const Bytes bytes = read_all(entry.path());
        entries[name] = std::string(bytes.begin(), bytes.end());
      }
    }
  }
  return entries;
}
std::string names(const std::map<std::string, std::string>& entries) {
  std::string list;
  for (const auto& entry : entries) list += " " + entry.first;
  return list;
}
// The names both snapshots hold with different contents.
std::string changed(const std::map<std::string, std::string>& now, const std::map<std::string, std::string>& before) {
  std::string list;
  for (const auto& entry : now) {
    const auto was = before.find(entry.first);
    if (was != before.end() && was->second != entry.second) list += " " + entry.first;
  }
  return list;
}

// The image is written beside OUTPUT under a new name and renamed into place:
// never through a file that is already there. An OUTPUT that is a symbolic
// link is replaced, not followed, and a file's other hard links keep its old
// bytes.
TEST_F(ImageLayout, LeavesFilesBesideTheOutputAlone) {
  struct Case {
    const char* name;
    const char* kernel;               // in the case's folder
    const char* link;                 // a symbolic link to "victim" by this name, if any
    const char* hard_link = nullptr;  // a second hard link to "victim" by this name, if any
    std::string output = "image.img";
    bool relative = false;  // KERNEL and OUTPUT named from inside the folder
  };
  const Case cases[] = {
      {"kernel named OUTPUT.partial", "image.img.partial", nullptr},
      {"link named OUTPUT.partial", "kernel.bin", "image.img.partial"},
      {"OUTPUT is a symbolic link to another file", "kernel.bin", "image.img"},
      {"OUTPUT is a second hard link of another file", "kernel.bin", nullptr, "image.img"},
      {"OUTPUT with a 255-byte name", "kernel.bin", nullptr, nullptr, std::string(251, 'n') + ".img"},
      {"OUTPUT without a folder part", "kernel.bin", nullptr, nullptr, "image.img", true},
  };
  const Bytes kernel = pseudo_random(4096, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = *work_ / "beside";
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_all(dir / c.kernel, kernel);
    write_all(dir / "victim", {1, 2, 3});
    if (c.link != nullptr) fs::create_symlink("victim", dir / c.link);
    if (c.hard_link != nullptr) fs::create_hard_link(dir / "victim", dir / c.hard_link);
    auto expected = snapshot(dir);
    const fs::path from = c.relative ? fs::path() : dir;
    const std::string arguments = quote((from / c.kernel).string()) + " " + quote((from / c.output).string());
    const ToolRun run = run_shell((c.relative ? "cd " + quote(dir.string()) + " && " : std::string()) +
                                      mkimage_command(arguments),
                                  *work_ / "beside.log");
    EXPECT_EQ(run.status, 0) << run.output;
    const Bytes image = read_all(dir / c.output);
    ASSERT_GE(image.size(), 2u);
    EXPECT_EQ(image[0], 'M');
    expected[c.output] = std::string(image.begin(), image.end());
    const auto now = snapshot(dir);
    EXPECT_TRUE(now == expected) << "now:" << names(now) << "\nexpected:" << names(expected)
                                 << "\nchanged:" << changed(now, expected);
    EXPECT_TRUE(fs::is_empty(scratch())) << "scratch files left in " << scratch();
  }
}

// Inputs kovra-mkimage must refuse: exit status 2, a message, nothing new or
// changed where OUTPUT goes (the kernel included, when OUTPUT names it) and
// no scratch files left.
TEST_F(ImageLayout, RefusesBadInput) {
  const fs::path tools = *work_ / "tools";
  fs::create_directories(tools / "no-xz");
  fs::create_directories(tools / "no-ld");
  auto link_tool = [&](const char* dir, const char* name) {
    const std::string found = run_shell(std::string("command -v ") + name, *work_ / "which.log").output;
    std::error_code ec;
    fs::create_symlink(found.substr(0, found.find('\n')), tools / dir / name, ec);
  };
  for (const char* name : {"arm-none-eabi-as", "arm-none-eabi-ld", "arm-none-eabi-objcopy"}) link_tool("no-xz", name);
  for (const char* name : {"xz", "arm-none-eabi-as", "arm-none-eabi-objcopy"}) link_tool("no-ld", name);

  const Bytes small = pseudo_random(4096, 5);
  const Bytes data(256, 9);
  write_all(*work_ / "ok.kernel", small);
  write_all(*work_ / "empty.kernel", {});
  write_all(*work_ / "x86.elf", make_elf({{0x8000, small, 4096}}, 3));
  write_all(*work_ / "relocatable.elf", make_elf({{0x8000, small, 4096}}, 40, 1));
  write_all(*work_ / "core.elf", make_elf({{0x8000, small, 4096}}, 40, 4));
  write_all(*work_ / "noload.elf", make_elf({}));
  write_all(*work_ / "bssonly.elf", make_elf({{0x8000, {}, 4096}}));
  Bytes outside = make_elf({{0x8000, small, 4096}});
  put32(outside, 52 + 4, 0x7fff0000);  // p_offset far past the end
  write_all(*work_ / "outside.elf", outside);
  // Loadable bytes from 0 to past 4 GiB: no 32-bit size word can hold them.
  write_all(*work_ / "huge.elf", make_elf({{0, {1, 2, 3, 4}, 4}, {0xfffffff0, Bytes(32, 7), 32}}));
  // 4 KiB of bytes, and a BSS that ends past 4 GiB.
  write_all(*work_ / "bss-past-4g.elf", make_elf({{0x8000, {1, 2, 3, 4}, 4}, {0x9000, {5, 6, 7, 8}, 0xfffffff0}}));
  write_all(*work_ / "overlap.elf", make_elf({{0x8000, small, 4096}, {0x8800, data, 256}}));
  write_all(*work_ / "overlap-bss.elf", make_elf({{0x8000, small, 0x2000}, {0x9800, data, 256}}));
  write_all(*work_ / "overlap-apart.elf", make_elf({{0x8000, small, 4096}, {0xa000, data, 256}, {0x8800, data, 256}}));
  Bytes truncated = make_elf({{0x8000, small, 4096}});
  truncated.resize(40);
  write_all(*work_ / "truncated.elf", truncated);

  // Where OUTPUT goes: a kernel, two links to it, a folder, a FIFO, two
  // device nodes (those of /dev/null and of the first loop device; nothing
  // opens them) and a socket, which every case must leave as they are. Laid
  // anew for each case, so that what a failed case did cannot fail the next.
  const fs::path out = *work_ / "out";
  auto lay_out = [&] {
    fs::remove_all(out);
    fs::create_directories(out / "folder");
    write_all(out / "kernel.bin", small);
    fs::create_symlink("kernel.bin", out / "link");
    fs::create_hard_link(out / "kernel.bin", out / "hard");
    ASSERT_EQ(mkfifo((out / "fifo").c_str(), 0644), 0) << strerror(errno);
    // Not every machine lets a process make device nodes or bind a socket
    // here: the cases that need them are skipped where they are missing.
    mknod((out / "char").c_str(), S_IFCHR | 0644, makedev(1, 3));
    mknod((out / "block").c_str(), S_IFBLK | 0644, makedev(7, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (out / "socket").string();
    const int socket_fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (socket_fd >= 0 && socket_path.size() < sizeof(address.sun_path)) {
      socket_path.copy(address.sun_path, socket_path.size());
      bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    }
    if (socket_fd >= 0) close(socket_fd);
  };
  lay_out();
  const auto guarded = snapshot(out);

  struct Case {
    const char* name;
    std::string arguments;
    std::string message;
    std::string environment = "";
    std::string output = "";  // out/refused.img unless given
    bool made_here = false;   // OUTPUT is a node that lay_out may have been unable to make
  };
  const std::string w = work_->string() + "/";
  const std::string kernel = quote((out / "kernel.bin").string());
  const Case cases[] = {
      {"missing kernel", quote(w + "absent.kernel"), "cannot read kernel"},
      {"directory as kernel", quote(w + "tools"), "cannot read kernel"},
      {"empty raw kernel", quote(w + "empty.kernel"), "empty"},
      {"ELF for another machine", quote(w + "x86.elf"), "another machine"},
      {"ELF relocatable object", quote(w + "relocatable.elf"), "not an executable"},
      {"ELF core file", quote(w + "core.elf"), "not an executable"},
      {"ELF without loadable segment", quote(w + "noload.elf"), "empty"},
      {"ELF with only BSS", quote(w + "bssonly.elf"), "empty"},
      {"ELF segment outside the file", quote(w + "outside.elf"), "outside the file"},
      {"ELF header cut short", quote(w + "truncated.elf"), "truncated"},
      {"ELF segments overlap", quote(w + "overlap.elf"), "overlap"},
      {"ELF BSS overlaps the next segment", quote(w + "overlap-bss.elf"), "overlap"},
      {"ELF segments overlap, not next to each other", quote(w + "overlap-apart.elf"), "overlap"},
      {"kernel size beyond 32 bits", quote(w + "huge.elf"), "32 bits"},
      {"ELF kernel with its BSS past 4 GiB", quote(w + "bss-past-4g.elf"), "with its BSS"},
      {"raw kernel with its BSS past 4 GiB", "--bss-size 0xffffffff " + quote(w + "ok.kernel"), "with its BSS"},
      {"unknown architecture", "--arch armv9 " + quote(w + "ok.kernel"), "not built"},
      {"bad --bss-size", "--bss-size 5x " + quote(w + "ok.kernel"), "--bss-size"},
      {"--bss-size with an ELF", "--bss-size 4 " + quote(w + "x86.elf"), "raw kernels"},
      {"unknown console", "--debug-console uart " + quote(w + "ok.kernel"), "--debug-console"},
      {"OUTPUT is the kernel", kernel, "is the kernel", "", (out / "kernel.bin").string()},
      {"OUTPUT is the kernel, spelt otherwise", kernel, "is the kernel", "",
       (out / ".." / "out" / "." / "kernel.bin").string()},
      {"OUTPUT is a symbolic link to the kernel", kernel, "is the kernel", "", (out / "link").string()},
      {"OUTPUT is a hard link to the kernel", kernel, "is the kernel", "", (out / "hard").string()},
      {"OUTPUT is a folder", quote(w + "ok.kernel"), "cannot write", "", (out / "folder").string()},
      {"OUTPUT name longer than the file system takes", quote(w + "ok.kernel"), "File name too long", "",
       (out / (std::string(252, 'n') + ".img")).string()},
      {"OUTPUT is a FIFO", quote(w + "ok.kernel"), "cannot write '" + (out / "fifo").string() + "': it is a FIFO", "",
       (out / "fifo").string()},
      {"OUTPUT is a character device", quote(w + "ok.kernel"),
       "cannot write '" + (out / "char").string() + "': it is a character device", "", (out / "char").string(), true},
      {"OUTPUT is a block device", quote(w + "ok.kernel"),
       "cannot write '" + (out / "block").string() + "': it is a block device", "", (out / "block").string(), true},
      {"OUTPUT is a socket", quote(w + "ok.kernel"), "cannot write '" + (out / "socket").string() + "': it is a socket",
       "", (out / "socket").string(), true},
      {"TMPDIR names no folder", quote(w + "ok.kernel"), "scratch directory", "TMPDIR=" + quote(w + "absent")},
      {"TMPDIR names a file", quote(w + "ok.kernel"), "scratch directory", "TMPDIR=" + quote(w + "ok.kernel")},
      {"xz missing", quote(w + "ok.kernel"), "cannot run xz", "PATH=" + quote((tools / "no-xz").string())},
      {"linker missing", quote(w + "ok.kernel"), "cannot run arm-none-eabi-ld",
       "PATH=" + quote((tools / "no-ld").string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = c.output.empty() ? (out / "refused.img").string() : c.output;
    if (c.made_here && guarded.count(fs::path(output).filename().string()) == 0) {
      printf("note: case '%s' skipped: this machine could not make %s\n", c.name, output.c_str());
      continue;
    }
    const ToolRun run = run_shell(mkimage_command(c.arguments + " " + quote(output), c.environment),
                                  *work_ / "refused.log");
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    const auto now = snapshot(out);
    EXPECT_TRUE(now == guarded) << "now:" << names(now) << "\nbefore:" << names(guarded)
                                << "\nchanged:" << changed(now, guarded);
    EXPECT_TRUE(fs::is_empty(scratch())) << "scratch files left in " << scratch();

    lay_out();
    fs::remove_all(scratch());
    fs::create_directories(scratch());
  }
}

// A process as /proc/PID/stat tells it; the start time (clock ticks since
// boot) tells it from a later process that got the same pid.
struct ProcessState {
  std::string command;
  char state = '?';
  pid_t parent = 0;
  std::string start;
};
std::optional<ProcessState> process_state(pid_t pid) {
  const Bytes bytes = read_all("/proc/" + std::to_string(pid) + "/stat");
  const std::string text(bytes.begin(), bytes.end());
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessState process;
  process.command = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 1));
  fields >> process.state >> process.parent;
  std::string skipped;
  for (int field = 5; field < 22; ++field) fields >> skipped;
  fields >> process.start;
  if (!fields) return std::nullopt;
  return process;
}

// A process found earlier, by pid and start time.
struct Found {
  pid_t pid;
  std::string start;
};

// Running: still there, and not a zombie. A zombie has ended; it only waits
// for its parent (or, once that is gone, init) to reap it.
bool still_runs(const Found& process) {
  const auto now = process_state(process.pid);
  return now && now->start == process.start && now->state != 'Z' && now->state != 'X';
}

// Whether a signal waits for the process, sent to it or to its thread.
bool has_pending_signal(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
        std::stoull(line.substr(7), nullptr, 16) != 0) {
      return true;
    }
  }
  return false;
}

// Polls until the condition holds; false once the bound passed. The bound
// only keeps a broken tool from hanging the test.
bool poll_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    usleep(1000);
  }
  return true;
}

// Whether the child has ended, without reaping it.
bool has_ended(pid_t child) {
  siginfo_t info{};
  return waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

// The tool started straight from here, with no shell between that would
// change its exit status, in a process group of its own (a signal to the
// group reaches no test process), with TMPDIR set, SIGINT, SIGTERM and SIGHUP
// at their defaults and unblocked, except that `ignored`, when not 0, starts
// ignored. Its stdout and stderr go to log.
pid_t start_tool(const std::vector<std::string>& arguments, const fs::path& tmpdir, const fs::path& log,
                 int ignored = 0) {
  std::vector<std::string> words = {KOVRA_MKIMAGE};
  const char* lib = getenv("KOVRA_IMAGE_LIB_DIR");
  if (lib != nullptr && *lib != '\0') words.insert(words.end(), {"--lib-dir", lib});
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<std::string> variables = {"TMPDIR=" + tmpdir.string()};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (strncmp(*variable, "TMPDIR=", 7) != 0) variables.emplace_back(*variable);
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigset_t none;
  sigemptyset(&defaults);
  sigemptyset(&none);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    if (number != ignored) sigaddset(&defaults, number);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  // An ignored signal is inherited through exec: ignored here for the
  // moment of the spawn.
  struct sigaction ignore {};
  struct sigaction kept {};
  ignore.sa_handler = SIG_IGN;
  if (ignored != 0) sigaction(ignored, &ignore, &kept);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  if (ignored != 0) sigaction(ignored, &kept, nullptr);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// The tool's child once it runs xz; none when the tool ended first or the
// bound passed.
std::optional<Found> wait_for_xz(pid_t tool) {
  std::optional<Found> xz;
  poll_until([&] {
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto process = process_state(std::stoi(name));
      if (process && process->parent == tool && process->command == "xz" && process->state != 'Z') {
        xz = Found{std::stoi(name), process->start};
        return true;
      }
    }
    return has_ended(tool);
  });
  return xz;
}

// The tool's wait status once it ends; none when the bound passed, and then
// the tool is killed.
std::optional<int> wait_for_tool(pid_t tool) {
  int status = 0;
  if (poll_until([&] { return has_ended(tool); }) && waitpid(tool, &status, 0) == tool) return status;
  kill(tool, SIGKILL);
  waitpid(tool, &status, 0);
  return std::nullopt;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// Pseudo-random bytes keep xz busy for a while (under a second on the
// machines this runs on) at the tool's settings: long enough to find it
// running.
fs::path busy_kernel(const fs::path& work) {
  const fs::path kernel = work / "busy.kernel";
  if (!fs::exists(kernel)) write_all(kernel, pseudo_random(1u << 20, 12));
  return kernel;
}

// Stopped by SIGINT, SIGTERM or SIGHUP while xz runs, the tool ends xz,
// removes its scratch folder and its temporary file, leaves OUTPUT with its
// old bytes and dies of that signal, so that its caller sees the signal. Sent
// to the tool alone, the signal must reach xz through the tool: the test
// holds xz stopped until a signal waits for it or it is gone, so that xz
// cannot finish by itself meanwhile. Sent to the process group, as a terminal
// does, it ends xz too, which the tool must not take for xz failing. A signal
// ignored when the tool started stays ignored: the tool finishes.
TEST_F(ImageLayout, StopsCleanlyOnASignal) {
  struct Case {
    const char* name;
    int signal;
    bool to_group;
    bool ignored;
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, false, false},
      {"SIGTERM", SIGTERM, false, false},
      {"SIGHUP", SIGHUP, false, false},
      {"SIGINT to the process group", SIGINT, true, false},
      {"SIGHUP ignored from the start", SIGHUP, false, true},
  };
  const fs::path kernel = busy_kernel(*work_);
  const fs::path dir = *work_ / "signal";
  const fs::path log = *work_ / "signal.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path output = dir / "image.img";
    write_all(output, {4, 5, 6});
    auto expected = snapshot(dir);
    const pid_t tool = start_tool({kernel.string(), output.string()}, scratch(), log, c.ignored ? c.signal : 0);
    ASSERT_GT(tool, 0);
    const auto xz = wait_for_xz(tool);
    if (!xz) {
      ADD_FAILURE() << "found no xz under the tool";
      wait_for_tool(tool);
      continue;
    }
    const bool through_tool = !c.to_group && !c.ignored;
    if (through_tool) {
      kill(xz->pid, SIGSTOP);
      poll_until([&] {
        const auto now = process_state(xz->pid);
        return !now || now->state == 'T' || !still_runs(*xz);
      });
    }
    kill(c.to_group ? -tool : tool, c.signal);
    if (through_tool) {
      poll_until([&] { return has_pending_signal(xz->pid) || !still_runs(*xz) || has_ended(tool); });
      EXPECT_TRUE(has_pending_signal(xz->pid) || !still_runs(*xz)) << "the tool did not end xz";
      kill(xz->pid, SIGCONT);
    }
    const auto status = wait_for_tool(tool);
    const Bytes text = read_all(log);
    const std::string said(text.begin(), text.end());
    ASSERT_TRUE(status.has_value()) << "the tool did not end\n" << said;
    if (c.ignored) {
      EXPECT_EQ(describe(*status), "exit status 0") << said;
      const Bytes image = read_all(output);
      EXPECT_TRUE(image.size() > 2 && image[0] == 'M') << "OUTPUT is not the image";
      expected["image.img"] = std::string(image.begin(), image.end());
    } else {
      EXPECT_EQ(describe(*status), "killed by signal " + std::to_string(c.signal)) << said;
    }
    const auto now = snapshot(dir);
    EXPECT_TRUE(now == expected) << "now:" << names(now) << "\nexpected:" << names(expected)
                                 << "\nchanged:" << changed(now, expected);
    EXPECT_TRUE(fs::is_empty(scratch())) << "scratch files left in " << scratch();
    const bool runs = still_runs(*xz);
    EXPECT_FALSE(runs) << "xz (pid " << xz->pid << ") still runs after the tool ended";
    if (runs) kill(xz->pid, SIGKILL);
    fs::remove_all(scratch());
    fs::create_directories(scratch());
  }
}

// A FIFO that appears at OUTPUT while the image is built is refused as one
// that is there from the start: the rename would swap it for a regular file.
TEST_F(ImageLayout, RefusesANodeThatAppearsAtOutputMeanwhile) {
  const fs::path dir = *work_ / "appear";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path output = dir / "image.img";
  const fs::path log = *work_ / "appear.log";
  const pid_t tool = start_tool({busy_kernel(*work_).string(), output.string()}, scratch(), log);
  ASSERT_GT(tool, 0);
  const auto xz = wait_for_xz(tool);
  // Held stopped, so that the tool cannot reach the rename before the FIFO
  // is there.
  if (xz) kill(xz->pid, SIGSTOP);
  EXPECT_TRUE(xz.has_value()) << "found no xz under the tool";
  EXPECT_EQ(mkfifo(output.c_str(), 0644), 0) << strerror(errno);
  if (xz) kill(xz->pid, SIGCONT);
  const auto status = wait_for_tool(tool);
  const Bytes text = read_all(log);
  const std::string said(text.begin(), text.end());
  ASSERT_TRUE(status.has_value()) << "the tool did not end\n" << said;
  EXPECT_EQ(describe(*status), "exit status 2") << said;
  EXPECT_NE(said.find("cannot write '" + output.string() + "': it is a FIFO"), std::string::npos) << said;
  const auto now = snapshot(dir);
  const std::map<std::string, std::string> expected = {{"image.img", "FIFO"}};
  EXPECT_TRUE(now == expected) << "now:" << names(now) << "\nchanged:" << changed(now, expected);
  EXPECT_TRUE(fs::is_empty(scratch())) << "scratch files left in " << scratch();
}

}  // namespace
