// kovra-xz [--room BYTES] IN [OUT]: runs the boot decoder over the file IN
// with an output room of BYTES (default 256 MiB) and writes the decoded bytes
// to OUT, or discards them. Exit status: 0 decoded, 1 the decoder failed (its
// message on standard error), 2 bad usage or a file that cannot be read or
// written. Host tool.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kovra/address_table.h"
#include "kovra/layout.h"
#include "kovra/xz.h"

namespace {

constexpr uint64_t default_room = 256ull << 20;

int usage() {
  std::fprintf(stderr, "usage: kovra-xz [--room BYTES] IN [OUT]\n");
  return 2;
}

bool parse_room(const char* text, uint32_t& room) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > 0xffffffffull) {
    return false;
  }
  room = static_cast<uint32_t>(v);
  return true;
}

bool read_file(const char* path, std::vector<uint8_t>& data) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok && data.size() <= 0xffffffffull;
}

void report(const char* message) { std::fprintf(stderr, "%s\n", message); }

alignas(16) uint8_t boot_heap[kovra::heap_size];

}  // namespace

int main(int argc, char** argv) {
  uint32_t room = static_cast<uint32_t>(default_room);
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--room") == 0) {
    if (i + 1 >= argc || !parse_room(argv[i + 1], room)) return usage();
    i += 2;
  }
  if (argc - i < 1 || argc - i > 2) return usage();
  const char* in_path = argv[i];
  const char* out_path = argc - i == 2 ? argv[i + 1] : nullptr;

  std::vector<uint8_t> input;
  if (!read_file(in_path, input)) {
    std::fprintf(stderr, "kovra-xz: cannot read %s: %s\n", in_path, std::strerror(errno));
    return 2;
  }
  // Untouched pages of a large room cost nothing until the decoder writes.
  uint8_t* output = static_cast<uint8_t*>(std::malloc(room == 0 ? 1 : room));
  if (output == nullptr) {
    std::fprintf(stderr, "kovra-xz: cannot allocate an output room of %u bytes\n", room);
    return 2;
  }
  using kovra::AddressSlot;
  kovra::address_of<uintptr_t>(AddressSlot::heap_start) = reinterpret_cast<uintptr_t>(boot_heap);
  kovra::address_of<uintptr_t>(AddressSlot::heap_end) =
      reinterpret_cast<uintptr_t>(boot_heap) + sizeof boot_heap;
  static const uint8_t none = 0;
  uint32_t written = 0;
  const int32_t result =
      xz_unpack(input.empty() ? &none : input.data(), static_cast<uint32_t>(input.size()), output,
                room, report, &written);
  if (result != 0) {
    std::free(output);
    return 1;
  }
  if (out_path != nullptr) {
    std::FILE* f = std::fopen(out_path, "wb");
    const bool ok = f != nullptr && std::fwrite(output, 1, written, f) == written &&
                    std::fclose(f) == 0;
    if (!ok) {
      std::fprintf(stderr, "kovra-xz: cannot write %s: %s\n", out_path, std::strerror(errno));
      std::free(output);
      return 2;
    }
  }
  std::free(output);
  return 0;
}
