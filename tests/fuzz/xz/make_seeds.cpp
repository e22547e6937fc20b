// Writes the fuzz target's seed corpus: small .xz streams made by liblzma
// with the settings the decoder accepts, and hand-made ones. Host only.
#include <cstdio>
#include <string>

#include "xz_streams.h"

using namespace kovra::xz_test;

namespace {

// The counter n belongs to main and goes up before the file is opened, so a seed that cannot be
// written leaves a gap in the numbers instead of shifting the later names.
void write(const std::string& dir, int& n, const Bytes& b) {
  const std::string path = dir + "/seed-" + std::to_string(n++);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  int n = 0;
  const Bytes inputs[] = {text_like(3000, 1), arm_code_like(2001, 2), random_bytes(700, 3),
                          repeats_beyond(9000, 5000), Bytes{}, Bytes(5000, 0)};
  for (const Bytes& in : inputs) {
    for (uint32_t preset : {0u, 6u}) {
      // One options object serves all three seeds of a preset, and its changes add up: plain
      // first, then with the ARM filter, then still filtered but without CRC32. The last takes lp
      // = 4, which forces lc = 0 because liblzma refuses lc + lp above 4.
      EncodeOptions o;
      o.preset = preset;
      write(dir, n, encode(in, o));
      o.arm_filter = true;
      write(dir, n, encode(in, o));
      o.crc32 = false;
      o.lc = 0;
      o.lp = 4;
      o.pb = 0;
      write(dir, n, encode(in, o));
    }
    EncodeOptions multi;
    multi.block_size = 1001;
    multi.arm_filter = true;
    write(dir, n, encode(in, multi));
    EncodeOptions small_dict;
    small_dict.dict_size = 4096;
    write(dir, n, encode(in, small_dict));
  }
  const Bytes plain = {1, 2, 3, 4, 5, 6, 7};
  write(dir, n, hand_stream({{lzma2_only_body(), stored_lzma2(plain), plain}}, 1));
  // The filter flags 0x01 announce two filters: 0x07 with no properties, then 0x21 with one
  // property byte. The lone 0x00 ends the chunks at once, so the block decodes to nothing.
  write(dir, n, hand_stream({{{0x01, 0x07, 0x00, 0x21, 0x01, 0x1a}, {0x00}, {}}}, 0));
  write(dir, n, hand_stream({}, 1));
  return 0;
}
