// The ARM branch filter of .xz: turns the absolute targets that the encoder
// stored in BL instructions back into pipeline-relative offsets, in place,
// once LZMA2 has produced a whole block. Runs after the address-table fix-up,
// on the boot stack; no statics.
#include "xz/xz_decoder.h"

namespace kovra::xz {

namespace {
constexpr uint8_t bl_opcode_byte = 0xeb;  // BL, condition AL
constexpr uint32_t arm_pipeline_offset = 8;
}  // namespace

XzStatus reset_branch_filter(BranchFilterState& f, uint8_t filter_id) {
  if (filter_id != arm_filter_id) return XzStatus::status_unsupported;
  f.filter_id = arm_filter_id;
  f.position = 0;
  return XzStatus::status_done;
}

uint32_t arm_branch_convert(const BranchFilterState& f, uint8_t* b, uint32_t size) {
  const uint32_t whole = size & ~3u;
  for (uint32_t i = 0; i < whole; i += 4) {
    if (b[i + 3] != bl_opcode_byte) continue;
    const uint32_t src = static_cast<uint32_t>(b[i]) | static_cast<uint32_t>(b[i + 1]) << 8 |
                         static_cast<uint32_t>(b[i + 2]) << 16;
    const uint32_t dest = ((src << 2) - (f.position + i + arm_pipeline_offset)) >> 2;
    b[i] = static_cast<uint8_t>(dest);
    b[i + 1] = static_cast<uint8_t>(dest >> 8);
    b[i + 2] = static_cast<uint8_t>(dest >> 16);
  }
  return whole;
}

XzStatus run_branch_filter(BranchFilterState& f, Lzma2State& s, XzIoRecord& io) {
  const uint32_t block_start = io.output_position;
  const XzStatus status = decode_lzma2(s, io);
  if (status != XzStatus::status_done) return status;
  f.position += arm_branch_convert(f, io.output + block_start, io.output_position - block_start);
  return XzStatus::status_done;
}

}  // namespace kovra::xz
