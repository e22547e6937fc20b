// kovra_xz_bench [PAYLOAD | STREAM.xz] [ROUNDS]: decodes a kernel-like .xz
// payload with the boot decoder and with liblzma in the same process,
// alternating, and prints MB/s of each and the ratio ours/liblzma.
//
// Without an argument the payload is built here: the allocated sections
// (code, read-only and initialised data) of every ELF object in the cross
// toolchain's static libraries, concatenated up to 20 MiB, then compressed as
// the image builder does (CRC32 check, ARM branch filter, LZMA2 preset 9e
// with a 32 MiB dictionary); KOVRA_BENCH_SAVE=FILE keeps that stream for
// later runs. Host tool; not a test.
#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "kovra/address_table.h"
#include "kovra/layout.h"
#include "kovra/xz.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Times two .xz decoders on the same stream and compares their median speeds. main first obtains a
// plain payload and its compressed form, by decoding a given stream with liblzma or by compressing
// a file or a built payload. It then checks the boot decoder's bytes once, untimed, and passes
// ours and theirs in turn to seconds_of, which share one output buffer of the exact payload size.
// The boot decoder works from boot_heap, whose bounds are stored in the address slots before each
// run. Exit code 2 means the input could not be prepared, 1 that a decoder failed or differed.
constexpr size_t payload_target = 20u << 20;

uint32_t le16(const uint8_t* p) { return p[0] | p[1] << 8; }
// The top byte is widened first: as a promoted int, 0x80 << 24 would not fit in a signed 32-bit
// value.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Appends to out rather than replacing it, so callers pass an empty vector.
bool read_file(const std::string& path, Bytes& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// Appends the SHF_ALLOC PROGBITS sections of one little-endian ELF32 object.
void take_sections(const uint8_t* obj, size_t size, Bytes& out) {
  // An ELF32 header takes 52 bytes, so the fixed-offset reads below stay inside the object. The
  // literal is split because the E of ELF would otherwise be read as a further hex digit of \x7f.
  if (size < 52 || std::memcmp(obj, "\x7f" "ELF\x01\x01", 6) != 0) return;
  const uint32_t shoff = le32(obj + 0x20), shentsize = le16(obj + 0x2e), shnum = le16(obj + 0x30);
  // shoff is compared with size first so that size - shoff cannot wrap, and the product is taken
  // in 64 bits. With entries of at least 40 bytes, the field reads in the loop stay within the
  // table.
  if (shentsize < 40 || shoff > size || uint64_t(shnum) * shentsize > size - shoff) return;
  for (uint32_t i = 0; i < shnum && out.size() < payload_target; ++i) {
    const uint8_t* sh = obj + shoff + i * shentsize;
    const uint32_t type = le32(sh + 4), flags = le32(sh + 8), off = le32(sh + 0x10),
                   len = le32(sh + 0x14);
    constexpr uint32_t sht_progbits = 1, shf_alloc = 2;
    if (type != sht_progbits || (flags & shf_alloc) == 0 || off > size || len > size - off) continue;
    // Cuts the last section short so that the payload never passes payload_target.
    const size_t n = std::min<size_t>(len, payload_target - out.size());
    out.insert(out.end(), obj + off, obj + off + n);
  }
}

Bytes build_payload() {
  std::vector<std::string> archives;
  for (const char* root : {"/usr/lib/arm-none-eabi/lib", "/usr/lib/gcc/arm-none-eabi"}) {
    std::error_code ec;
    // The error_code overload turns a missing root into an end iterator, so a toolchain directory
    // that is not installed is skipped without an exception.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".a") archives.push_back(it->path());
    }
  }
  // Directory order is unspecified; sorting gives the same payload for the same installed files,
  // which matters because collection stops at payload_target.
  std::sort(archives.begin(), archives.end());
  Bytes out;
  // The multilib trees hold many identical objects (libg.a is libc.a); each
  // distinct object is taken once, so the payload compresses like one program.
  std::unordered_set<uint64_t> seen;
  // Objects are told apart by a 64-bit hash of their contents, not by name; insert reports true
  // only for a hash not seen before.
  auto first_time = [&seen](const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return seen.insert(h).second;
  };
  for (const auto& path : archives) {
    Bytes ar;
    if (!read_file(path, ar) || ar.size() < 8 || std::memcmp(ar.data(), "!<arch>\n", 8) != 0) continue;
    size_t at = 8;
    while (at + 60 <= ar.size() && out.size() < payload_target) {
      // A member header is 60 bytes with the size as decimal text at offset 48; strtoul stops at
      // the padding after the digits.
      const size_t member = std::strtoul(reinterpret_cast<const char*>(ar.data() + at + 48), nullptr, 10);
      at += 60;
      // The loop condition keeps at within the file here, so the subtraction cannot wrap; a size
      // running past the end abandons this archive.
      if (member > ar.size() - at) break;
      if (first_time(ar.data() + at, member)) take_sections(ar.data() + at, member, out);
      // Members start on even offsets: a 7-byte member is followed by one pad byte, so at moves by
      // 8.
      at += member + (member & 1);
    }
    if (out.size() >= payload_target) break;
  }
  return out;
}

Bytes compress_like_image_builder(const Bytes& plain) {
  lzma_options_lzma lz;
  lzma_lzma_preset(&lz, 9 | LZMA_PRESET_EXTREME);
  lz.dict_size = 32u << 20;
  lzma_filter filters[] = {{LZMA_FILTER_ARM, nullptr}, {LZMA_FILTER_LZMA2, &lz}, {LZMA_VLI_UNKNOWN, nullptr}};
  // Sized for the worst case so that the single encode call fits, then trimmed to the bytes
  // written.
  Bytes out(lzma_stream_buffer_bound(plain.size()));
  size_t pos = 0;
  if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, nullptr, plain.data(), plain.size(),
                                out.data(), &pos, out.size()) != LZMA_OK) {
    std::fprintf(stderr, "compression failed\n");
    std::exit(2);
  }
  out.resize(pos);
  return out;
}

alignas(16) uint8_t boot_heap[kovra::heap_size];
void report(const char* message) { std::fprintf(stderr, "kovra decoder: %s\n", message); }

bool ours(const Bytes& xz, Bytes& out) {
  using kovra::AddressSlot;
  // Both bounds must be in place before xz_unpack; setting them on each call starts every round
  // from the same heap.
  kovra::address_of<uintptr_t>(AddressSlot::heap_start) = reinterpret_cast<uintptr_t>(boot_heap);
  kovra::address_of<uintptr_t>(AddressSlot::heap_end) = reinterpret_cast<uintptr_t>(boot_heap) + sizeof boot_heap;
  uint32_t written = 0;
  // A short result counts as failure too, so out must already have the exact decoded size.
  return xz_unpack(xz.data(), uint32_t(xz.size()), out.data(), uint32_t(out.size()), report, &written) == 0 &&
         written == out.size();
}

bool theirs(const Bytes& xz, Bytes& out) {
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  return lzma_stream_buffer_decode(&memlimit, 0, nullptr, xz.data(), &in_pos, xz.size(), out.data(),
                                   &out_pos, out.size()) == LZMA_OK &&
         out_pos == out.size();
}

double seconds_of(bool (*decode)(const Bytes&, Bytes&), const Bytes& xz, Bytes& out) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!decode(xz, out)) {
    std::fprintf(stderr, "decoding failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round is kept, since the median below indexes the result vectors; text that atoi
  // cannot read gives 0 and so becomes 1.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  Bytes xz, plain;
  const std::string arg = argc > 1 ? argv[1] : "";
  if (arg.size() > 3 && arg.compare(arg.size() - 3, 3, ".xz") == 0) {
    if (!read_file(arg, xz)) return 2;
    // Room for up to 256 MiB of output; a stream that decodes to more is rejected. What liblzma
    // produces here becomes the reference for the boot decoder.
    plain.resize(256u << 20);
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, xz.data(), &in_pos, xz.size(),
                                  plain.data(), &out_pos, plain.size()) != LZMA_OK) {
      std::fprintf(stderr, "liblzma cannot decode %s\n", arg.c_str());
      return 2;
    }
    plain.resize(out_pos);
  } else {
    if (!arg.empty() ? !read_file(arg, plain) : (plain = build_payload()).empty()) return 2;
    std::fprintf(stderr, "compressing %zu bytes (preset 9e, dict 32 MiB, ARM filter)...\n", plain.size());
    xz = compress_like_image_builder(plain);
    if (const char* save = std::getenv("KOVRA_BENCH_SAVE")) {
      // Keeps the stream for later runs, which then skip the slow compression.
      std::FILE* f = std::fopen(save, "wb");
      // fclose is part of the check because buffered data may fail to reach the disk only then. A
      // failed save is reported and the benchmark goes on with the stream in memory.
      if (f == nullptr || std::fwrite(xz.data(), 1, xz.size(), f) != xz.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "cannot write %s\n", save);
      }
    }
  }
  std::printf("payload %zu bytes, stream %zu bytes\n", plain.size(), xz.size());

  Bytes out(plain.size());
  // The only comparison of contents; the timed runs check just success and length.
  if (!ours(xz, out) || out != plain) {
    std::fprintf(stderr, "the boot decoder's output differs from the payload\n");
    return 1;
  }
  std::vector<double> t_ours, t_theirs;
  for (int r = 0; r < rounds; ++r) {
    t_ours.push_back(seconds_of(ours, xz, out));
    t_theirs.push_back(seconds_of(theirs, xz, out));
  }
  std::sort(t_ours.begin(), t_ours.end());
  std::sort(t_theirs.begin(), t_theirs.end());
  const double mb = double(plain.size()) / 1e6;
  // With 7 rounds this takes index 3, the middle time; with 4 it takes index 2, the slower of the
  // middle two. Megabytes are decimal: a full 20 MiB payload counts as 20.97 MB, so 0.5 s gives
  // 41.9 MB/s.
  const double ours_mbs = mb / t_ours[rounds / 2], theirs_mbs = mb / t_theirs[rounds / 2];
  std::printf("rounds %d (median)\nkovra   %8.1f MB/s\nliblzma %8.1f MB/s\nratio ours/liblzma %.3f\n",
              rounds, ours_mbs, theirs_mbs, ours_mbs / theirs_mbs);
  return 0;
}
