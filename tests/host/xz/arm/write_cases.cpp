// kovra-xz-cases FILE: writes the decoder's stream table (stream_table.h) as
// the case file that the ARM run reads (case_file.h). Host only.
#include <cstdio>

#include "case_file.h"
#include "stream_table.h"

using namespace kovra::xz_test;

namespace {

// Writes a 32-bit size, then the bytes with no padding: "abc" becomes 03 00 00 00 61 62 63, so the
// next field starts 7 bytes on.
void put_bytes(Bytes& out, const uint8_t* data, size_t size) {
  put_le32(out, static_cast<uint32_t>(size));
  out.insert(out.end(), data, data + size);
}

void put_text(Bytes& out, const std::string& text) {
  put_bytes(out, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kovra-xz-cases FILE\n");
    return 2;
  }
  const std::vector<StreamCase> table = stream_table();
  Bytes out(std::begin(kovra::xz_arm::case_file_magic), std::end(kovra::xz_arm::case_file_magic));
  put_le32(out, static_cast<uint32_t>(table.size()));
  for (const StreamCase& c : table) {
    put_text(out, c.name);
    // A null message is stored as size 0, which the runner takes as success expected.
    put_text(out, c.message != nullptr ? c.message : "");
    put_bytes(out, c.input.data(), c.input.size());
    // These three words must keep the order in which the runner's read_case takes them: room,
    // plain size, CRC32.
    put_le32(out, c.room);
    put_le32(out, static_cast<uint32_t>(c.plain.size()));
    put_le32(out, reference_crc32(c.plain.data(), c.plain.size()));
  }
  out.insert(out.end(), std::begin(kovra::xz_arm::case_file_magic),
             std::end(kovra::xz_arm::case_file_magic));
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  // The result is kept so that fclose runs even after a short write; fclose flushes buffered bytes
  // and can itself fail.
  const bool written = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  if (std::fclose(f) != 0 || !written) {
    std::perror(argv[1]);
    // Removes the partial file, so a failed run leaves no truncated case file behind.
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}
