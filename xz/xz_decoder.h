// Records and routines shared by the parts of the XZ decoder: status codes,
// the I/O record of one run, the stream, LZMA2/LZMA and branch-filter states.
// Runs after the address-table fix-up, on the boot stack, single-threaded;
// every record lives in the boot heap, never in a static.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kovra/byte_order.h"

namespace kovra::xz {

enum class XzStatus : uint32_t {
  status_more = 0,
  status_done = 1,
  status_check_unsupported = 2,
  status_no_memory = 3,
  status_over_limit = 4,
  status_not_xz = 5,
  status_unsupported = 6,
  status_corrupt = 7,
  status_stalled = 8,
};

// The buffers of one decoding run.
struct XzIoRecord {
  const uint8_t* input;
  uint32_t input_position;
  uint32_t input_size;
  uint8_t* output;
  uint32_t output_position;
  uint32_t output_size;
};

// ---------------------------------------------------------------- LZMA2/LZMA

enum class Lzma2Phase : uint32_t {
  phase_control,
  phase_unpacked_mid,
  phase_unpacked_low,
  phase_packed_high,
  phase_packed_low,
  phase_properties,
  phase_lzma_start,
  phase_lzma_data,
  phase_copy,
};

// The symbol decoder never tests for the end of its input inside a symbol:
// the longest symbol (a match with 26 direct bits) needs 20 bytes, and the
// final normalisation one more.
inline constexpr uint32_t lzma_input_headroom = 21;
inline constexpr uint32_t lzma_staged_capacity = 3 * lzma_input_headroom;

// Probability groups, in order; offsets into Lzma2State::probs.
namespace probs_layout {
inline constexpr uint32_t states = 12;
inline constexpr uint32_t pos_states_max = 16;
inline constexpr uint32_t is_match = 0;
inline constexpr uint32_t is_rep = is_match + states * pos_states_max;
inline constexpr uint32_t is_rep_g0 = is_rep + states;
inline constexpr uint32_t is_rep_g1 = is_rep_g0 + states;
inline constexpr uint32_t is_rep_g2 = is_rep_g1 + states;
inline constexpr uint32_t is_rep0_long = is_rep_g2 + states;
inline constexpr uint32_t distance_slot = is_rep0_long + states * pos_states_max;
inline constexpr uint32_t distance_tree = distance_slot + 4 * 64;
inline constexpr uint32_t distance_align = distance_tree + 114;
inline constexpr uint32_t match_len_coder = distance_align + 16;
inline constexpr uint32_t len_coder_size = 2 + 16 * 8 + 16 * 8 + 256;
inline constexpr uint32_t rep_len_coder = match_len_coder + len_coder_size;
inline constexpr uint32_t literal = rep_len_coder + len_coder_size;
inline constexpr uint32_t literal_table_size = 0x300;
inline constexpr uint32_t total = literal + 16 * literal_table_size;
// Inside a length coder.
inline constexpr uint32_t len_choice = 0;
inline constexpr uint32_t len_choice2 = 1;
inline constexpr uint32_t len_low = 2;
inline constexpr uint32_t len_mid = len_low + 16 * 8;
inline constexpr uint32_t len_high = len_mid + 16 * 8;
}  // namespace probs_layout
static_assert(probs_layout::len_coder_size == 514);
static_assert(probs_layout::total == 14134);

struct Lzma2State {
  // Range decoder.
  uint32_t range;
  uint32_t code;
  uint32_t start_bytes_left;
  const uint8_t* run_input;
  uint32_t run_pos;
  uint32_t run_limit;
  // Window: the output area itself, from the last dictionary reset on.
  uint8_t* window;
  uint32_t window_flushed;
  uint32_t window_pos;
  uint32_t window_filled;
  uint32_t window_limit;
  uint32_t window_end;
  uint32_t window_size;
  // Chunk.
  Lzma2Phase chunk_phase;
  Lzma2Phase next_chunk_phase;
  uint32_t unpacked_left;
  uint32_t packed_left;
  bool awaiting_dict_reset;
  bool awaiting_props;
  // LZMA model.
  uint32_t rep0;
  uint32_t rep1;
  uint32_t rep2;
  uint32_t rep3;
  uint32_t state;
  uint32_t pending_len;
  uint32_t lc;
  uint32_t lp_mask;
  uint32_t pb_mask;
  uint16_t probs[probs_layout::total];
  // Input staging for the last bytes of an input.
  uint32_t staged_count;
  uint8_t staged_input[lzma_staged_capacity];
};

[[nodiscard]] XzStatus reset_lzma2(Lzma2State& s, uint8_t dictionary_byte);
[[nodiscard]] XzStatus decode_lzma2(Lzma2State& s, XzIoRecord& io);
void reset_lzma_state(Lzma2State& s);
[[nodiscard]] bool decode_lzma_run(Lzma2State& s);

// ------------------------------------------------------------- branch filter

inline constexpr uint32_t arm_filter_id = 0x07;

struct BranchFilterState {
  uint32_t filter_id;
  uint32_t position;
};

[[nodiscard]] XzStatus reset_branch_filter(BranchFilterState& f, uint8_t filter_id);
[[nodiscard]] XzStatus run_branch_filter(BranchFilterState& f, Lzma2State& s, XzIoRecord& io);
[[nodiscard]] uint32_t arm_branch_convert(const BranchFilterState& f, uint8_t* bytes,
                                          uint32_t size);

// ------------------------------------------------------------------- stream

enum class XzPhase : uint32_t {
  phase_stream_header,
  phase_block_or_index,
  phase_block_header,
  phase_block_data,
  phase_block_padding,
  phase_block_check,
  phase_index,
  phase_index_padding,
  phase_index_crc32,
  phase_stream_footer,
};

struct XzDigest {
  uint64_t unpadded_sum;
  uint64_t uncompressed_sum;
  uint32_t digest_crc;
};

inline constexpr uint32_t staging_capacity = 1024;

struct XzStreamState {
  XzPhase phase;
  uint32_t shift;
  uint64_t integer;
  uint32_t span_input_start;
  uint32_t span_output_start;
  uint32_t running_crc;
  uint32_t stream_check;
  uint64_t declared_compressed_size;
  uint64_t declared_uncompressed_size;
  uint32_t block_header_size;
  uint64_t block_compressed;
  uint64_t block_uncompressed;
  uint64_t block_count;
  XzDigest block_digest;
  uint32_t index_field;
  uint64_t index_size;
  uint64_t records_left;
  XzDigest index_digest;
  uint32_t staging_position;
  uint32_t staging_size;
  uint8_t staging[staging_capacity];
  Lzma2State* lzma2_state;
  BranchFilterState* branch_filter_state;
  bool branch_filter_active;
  // Furthest output position of the last run, kept although the run puts
  // its positions back on failure, so that the caller can tell how much of
  // its output area was written.
  uint32_t output_reached;
};

[[nodiscard]] XzStreamState* create_xz_decoder();
void release_xz_decoder(XzStreamState* state);
[[nodiscard]] XzStatus decode_xz_stream(XzStreamState& state, XzIoRecord& io);
[[nodiscard]] XzStatus read_multibyte_int(XzStreamState& state, const uint8_t* buffer,
                                          uint32_t* position, uint32_t limit);

// ---------------------------------------------------------------------- CRC

void build_crc32_table();
[[nodiscard]] uint32_t crc32_update(const uint8_t* data, uint32_t length, uint32_t crc);

// ------------------------------------------------------------- byte helpers

using kovra::load_le32;
using kovra::store_le64;

inline void store_le32(uint8_t* p, uint32_t v) {
  for (uint32_t i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace kovra::xz
