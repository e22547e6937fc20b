// Kernel input of kovra-mkimage (see kernel_file.h). Every field of the ELF is
// checked against the file's size before it is used; sizes are summed in 64
// bits so that a hostile header cannot wrap them.
#include "kernel_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace kovra::mkimage {
namespace {

// ELF constants (System V ABI, ELF for the ARM Architecture).
constexpr uint8_t elf_class_32 = 1;
constexpr uint8_t elf_data_lsb = 1;
constexpr uint16_t elf_type_executable = 2;
constexpr uint16_t elf_type_shared = 3;  // a position-independent executable
constexpr uint16_t elf_machine_arm = 40;
constexpr uint32_t elf_segment_load = 1;
constexpr size_t elf_header_size = 52;
constexpr size_t elf_program_header_size = 32;
constexpr uint64_t max_payload = 0xffffffffu;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

KernelResult failure(std::string message) { return {false, {}, std::move(message)}; }

std::string hex(uint64_t value) {
  char text[20];
  snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// The kernel is entered 0x8000 above a RAM base in a 32-bit address space:
// its bytes and its BSS together must fit in 32 bits.
KernelResult too_large_with_bss(uint64_t total) {
  return failure("kernel with its BSS does not fit in 32 bits (" + std::to_string(total) + " bytes)");
}

struct Segment {
  uint64_t address;
  uint64_t offset;
  uint64_t file_size;
  uint64_t memory_size;
};

}  // namespace

bool is_elf(const std::vector<uint8_t>& file) {
  return file.size() >= 4 && file[0] == 0x7f && file[1] == 'E' && file[2] == 'L' && file[3] == 'F';
}

KernelResult payload_from_elf(const std::vector<uint8_t>& file, uint64_t allocation_limit) {
  if (file.size() < elf_header_size) return failure("truncated ELF header");
  const uint8_t* header = file.data();
  if (header[4] != elf_class_32) return failure("not a 32-bit ELF file");
  if (header[5] != elf_data_lsb) return failure("not a little-endian ELF file");
  const uint16_t machine = le16(header + 18);
  if (machine != elf_machine_arm) {
    return failure("ELF file is for another machine (e_machine " + std::to_string(machine) +
                   ", expected ARM = 40)");
  }
  // A relocatable object or a core dump has PT_LOAD headers too, but its
  // addresses are not where a kernel runs.
  const uint16_t type = le16(header + 16);
  if (type != elf_type_executable && type != elf_type_shared) {
    return failure("ELF file is not an executable (e_type " + std::to_string(type) +
                   ", expected 2 = executable or 3 = position-independent executable)");
  }
  const uint64_t table = le32(header + 28);
  const uint64_t entry_size = le16(header + 42);
  const uint64_t count = le16(header + 44);
  if (count == 0) return failure("kernel is empty (no program headers)");
  if (entry_size < elf_program_header_size || table + entry_size * count > file.size()) {
    return failure("ELF program headers lie outside the file");
  }

  std::vector<Segment> segments;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* ph = header + table + i * entry_size;
    if (le32(ph) != elf_segment_load) continue;
    const Segment s{le32(ph + 12), le32(ph + 4), le32(ph + 16), le32(ph + 20)};
    if (s.memory_size == 0) continue;
    if (s.file_size > s.memory_size) return failure("ELF segment has more file bytes than memory");
    if (s.offset + s.file_size > file.size()) return failure("ELF segment lies outside the file");
    segments.push_back(s);
  }
  if (segments.empty()) return failure("kernel is empty (no loadable segment)");

  // Two segments that claim the same memory have no single payload: which
  // bytes win would depend on the order of the program headers.
  std::vector<Segment> by_address = segments;
  std::sort(by_address.begin(), by_address.end(),
            [](const Segment& a, const Segment& b) { return a.address < b.address; });
  for (size_t i = 1; i < by_address.size(); ++i) {
    const Segment& low = by_address[i - 1];
    if (low.address + low.memory_size > by_address[i].address) {
      return failure("ELF segments overlap in memory (at 0x" + hex(by_address[i].address) + ")");
    }
  }

  uint64_t base = UINT64_MAX;
  uint64_t file_end = 0;
  uint64_t memory_end = 0;
  for (const Segment& s : segments) {
    base = std::min(base, s.address);
    if (s.file_size != 0) file_end = std::max(file_end, s.address + s.file_size);
    memory_end = std::max(memory_end, s.address + s.memory_size);
  }
  if (file_end <= base) return failure("kernel is empty (no loadable bytes)");
  if (file_end - base > max_payload) return failure("kernel does not fit in 32 bits of size");
  if (memory_end - base > max_payload) return too_large_with_bss(memory_end - base);
  if (file_end - base > allocation_limit) return failure("kernel too large to hold in memory");

  KernelResult result{true, {}, {}};
  try {
    result.payload.bytes.assign(file_end - base, 0);
  } catch (const std::bad_alloc&) {
    return failure("kernel too large to hold in memory");
  }
  for (const Segment& s : segments) {
    std::memcpy(result.payload.bytes.data() + (s.address - base), file.data() + s.offset, s.file_size);
  }
  result.payload.unpacked_bss_size = static_cast<uint32_t>(memory_end - file_end);
  return result;
}

KernelResult payload_from_raw(std::vector<uint8_t> file, uint32_t bss_size) {
  if (file.empty()) return failure("kernel is empty");
  if (file.size() > max_payload) return failure("kernel does not fit in 32 bits of size");
  if (file.size() + uint64_t{bss_size} > max_payload) return too_large_with_bss(file.size() + uint64_t{bss_size});
  return {true, {std::move(file), bss_size}, {}};
}

}  // namespace kovra::mkimage
