// LZMA2 chunk decoding: control bytes, chunk sizes and properties, stored
// chunks moved straight into the window, and the feeding of compressed data
// to the symbol decoder with enough readable bytes behind every symbol.
// Runs after the address-table fix-up, on the boot stack; no statics.
#include "xz/xz_decoder.h"

namespace kovra::xz {

namespace {

// Byte 39 gives 3 << 30, the largest size that still fits in 32 bits; 40 would shift 2 left by 31
// and overflow.
constexpr uint32_t largest_dictionary_byte = 39;
// (4 * 5 + 4) * 9 + 8, from the highest pb, lp and lc.
constexpr uint32_t largest_properties_byte = 224;
constexpr uint32_t max_lc_plus_lp = 4;
constexpr uint32_t range_start_bytes = 5;
constexpr uint32_t staged_window = 2 * lzma_input_headroom;

constexpr uint8_t control_end = 0x00;
constexpr uint8_t control_stored_reset = 0x01;
constexpr uint8_t control_stored = 0x02;
// From here up the values are lower bounds tested with >=, and each step adds to the one below:
// state reset, then new properties, then dictionary reset.
constexpr uint8_t control_lzma = 0x80;
constexpr uint8_t control_state_reset = 0xa0;
constexpr uint8_t control_new_props = 0xc0;
constexpr uint8_t control_dict_reset = 0xe0;

// The window is the output area from the current position on, so positions restart at 0 and no
// match can reach data from before the reset. New properties become mandatory for the next LZMA
// chunk.
void reset_dictionary(Lzma2State& s, const XzIoRecord& io) {
  s.window = io.output + io.output_position;
  s.window_end = io.output_size - io.output_position;
  s.window_flushed = 0;
  s.window_pos = 0;
  s.window_limit = 0;
  s.window_filled = 0;
  s.awaiting_dict_reset = false;
  s.awaiting_props = true;
}

// Splits the properties byte (pb * 5 + lp) * 9 + lc without a division.
[[nodiscard]] bool apply_properties(Lzma2State& s, uint32_t props) {
  if (props > largest_properties_byte) return false;
  uint32_t pb = 0;
  while (props >= 45) {
    props -= 45;
    ++pb;
  }
  uint32_t lp = 0;
  while (props >= 9) {
    props -= 9;
    ++lp;
  }
  // What is left in props is lc. Byte 93 splits into pb 2, lp 0, lc 3 and passes; 224 gives lp 4
  // and lc 8 and fails. The limit keeps the literal coder index below 16.
  if (props + lp > max_lc_plus_lp) return false;
  s.lc = props;
  s.lp_mask = (1u << lp) - 1;
  s.pb_mask = (1u << pb) - 1;
  return true;
}

enum class FeedResult { ok, corrupt };

// One pass of compressed-data feeding: at most one run on staged bytes, one
// on the caller's buffer, and the staging of a short tail.
[[nodiscard]] FeedResult feed_run(Lzma2State& s, XzIoRecord& io) {
  uint32_t left = io.input_size - io.input_position;
  // With no packed bytes left the range decoder may still hold symbols, so that case also runs
  // here, on zero padding alone.
  if (s.staged_count > 0 || s.packed_left == 0) {
    // packed_left still counts the staged bytes, hence the subtraction. The input position stays
    // put until the run shows how many of these n bytes it used.
    const uint32_t n =
        min_u32(min_u32(staged_window - s.staged_count, s.packed_left - s.staged_count), left);
    __builtin_memcpy(s.staged_input + s.staged_count, io.input + io.input_position, n);
    const uint32_t total = s.staged_count + n;
    if (total == s.packed_left) {
      // The chunk's end is staged, so zeros stand in for the headroom and the run may go up to the
      // last real byte. A symbol that eats into the zeros shows up as run_pos > total.
      __builtin_memset(s.staged_input + total, 0, lzma_staged_capacity - total);
      s.run_limit = total;
    } else if (total < lzma_input_headroom) {
      // Too few bytes to start a symbol without bounds tests. This takes all the remaining input,
      // and the caller then asks for more.
      s.staged_count = total;
      io.input_position += n;
      return FeedResult::ok;
    } else {
      s.run_limit = total - lzma_input_headroom;
    }
    s.run_input = s.staged_input;
    s.run_pos = 0;
    if (!decode_lzma_run(s) || s.run_pos > total) return FeedResult::corrupt;
    s.packed_left -= s.run_pos;
    // The run stopped inside the old staged bytes. The unused ones move to the front, and the
    // newly copied ones are dropped, since they are still in the caller's input.
    if (s.run_pos < s.staged_count) {
      s.staged_count -= s.run_pos;
      __builtin_memmove(s.staged_input, s.staged_input + s.run_pos, s.staged_count);
      return FeedResult::ok;
    }
    // Only bytes beyond the old staged ones come from this input: with 10 staged and a run ending
    // at 25, the position moves by 15.
    io.input_position += s.run_pos - s.staged_count;
    s.staged_count = 0;
    left = io.input_size - io.input_position;
  }
  if (left >= lzma_input_headroom) {
    s.run_input = io.input;
    s.run_pos = io.input_position;
    // If the headroom lies wholly behind the chunk, the run may reach the chunk's end, and
    // following bytes are read only as slack; the check on used catches a symbol that consumes
    // them. Otherwise it stops a headroom short of the input's end.
    s.run_limit = left >= s.packed_left + lzma_input_headroom
                      ? io.input_position + s.packed_left
                      : io.input_size - lzma_input_headroom;
    if (!decode_lzma_run(s)) return FeedResult::corrupt;
    const uint32_t used = s.run_pos - io.input_position;
    if (used > s.packed_left) return FeedResult::corrupt;
    s.packed_left -= used;
    io.input_position = s.run_pos;
    left = io.input_size - io.input_position;
    if (left >= lzma_input_headroom) return FeedResult::ok;
  }
  // Fewer than lzma_input_headroom bytes remain here, so the tail fits the staging buffer. It
  // counts as read from the input but stays in packed_left until decoded.
  const uint32_t n = min_u32(left, s.packed_left);
  __builtin_memcpy(s.staged_input, io.input + io.input_position, n);
  s.staged_count = n;
  io.input_position += n;
  return FeedResult::ok;
}

}  // namespace

XzStatus reset_lzma2(Lzma2State& s, uint8_t dictionary_byte) {
  if (dictionary_byte > largest_dictionary_byte) return XzStatus::status_unsupported;
  // The low bit picks 2 or 3, the rest the shift: byte 0 gives 4096, byte 1 gives 6144. The size
  // only limits match distances; nothing is allocated.
  s.window_size = (2u + (dictionary_byte & 1u)) << (dictionary_byte / 2 + 11);
  s.pending_len = 0;
  s.chunk_phase = Lzma2Phase::phase_control;
  s.awaiting_dict_reset = true;
  s.staged_count = 0;
  return XzStatus::status_done;
}

XzStatus decode_lzma2(Lzma2State& s, XzIoRecord& io) {
  // Every other phase starts by needing input, but LZMA data can go on from staged bytes or the
  // range decoder's state alone.
  while (io.input_position < io.input_size || s.chunk_phase == Lzma2Phase::phase_lzma_data) {
    switch (s.chunk_phase) {
      case Lzma2Phase::phase_control: {
        const uint8_t ctrl = io.input[io.input_position++];
        if (ctrl == control_end) return XzStatus::status_done;
        if (ctrl == control_stored_reset || ctrl >= control_dict_reset) {
          reset_dictionary(s, io);
        } else if (s.awaiting_dict_reset) {
          return XzStatus::status_corrupt;
        }
        if (ctrl >= control_lzma) {
          // Sizes are stored minus one, the top five bits here: control 0x81 followed by two zero
          // bytes means 65537 bytes.
          s.unpacked_left = static_cast<uint32_t>(ctrl & 0x1f) << 16;
          s.chunk_phase = Lzma2Phase::phase_unpacked_mid;
          if (ctrl >= control_new_props) {
            s.awaiting_props = false;
            s.next_chunk_phase = Lzma2Phase::phase_properties;
          } else if (s.awaiting_props) {
            return XzStatus::status_corrupt;
          } else {
            s.next_chunk_phase = Lzma2Phase::phase_lzma_start;
            // Keeps lc, lp and pb. With new properties the reset waits until their byte has been
            // read.
            if (ctrl >= control_state_reset) reset_lzma_state(s);
          }
        } else {
          if (ctrl > control_stored) return XzStatus::status_corrupt;
          // A stored chunk has a single size field, which packed_left then holds as the count to
          // copy.
          s.chunk_phase = Lzma2Phase::phase_packed_high;
          s.next_chunk_phase = Lzma2Phase::phase_copy;
        }
        break;
      }
      case Lzma2Phase::phase_unpacked_mid:
        s.unpacked_left += static_cast<uint32_t>(io.input[io.input_position++]) << 8;
        s.chunk_phase = Lzma2Phase::phase_unpacked_low;
        break;
      case Lzma2Phase::phase_unpacked_low:
        s.unpacked_left += static_cast<uint32_t>(io.input[io.input_position++]) + 1;
        s.chunk_phase = Lzma2Phase::phase_packed_high;
        break;
      case Lzma2Phase::phase_packed_high:
        s.packed_left = static_cast<uint32_t>(io.input[io.input_position++]) << 8;
        s.chunk_phase = Lzma2Phase::phase_packed_low;
        break;
      case Lzma2Phase::phase_packed_low:
        s.packed_left += static_cast<uint32_t>(io.input[io.input_position++]) + 1;
        s.chunk_phase = s.next_chunk_phase;
        break;
      case Lzma2Phase::phase_properties:
        if (!apply_properties(s, io.input[io.input_position++])) return XzStatus::status_corrupt;
        reset_lzma_state(s);
        s.chunk_phase = Lzma2Phase::phase_lzma_start;
        if (s.packed_left < range_start_bytes) return XzStatus::status_corrupt;
        [[fallthrough]];
      case Lzma2Phase::phase_lzma_start:
        if (s.packed_left < range_start_bytes) return XzStatus::status_corrupt;
        // start_bytes_left survives a return for more input, and packed_left is reduced only after
        // all five bytes, so the size check above still holds on re-entry. The first byte is
        // shifted out of the 32-bit code.
        while (s.start_bytes_left > 0) {
          if (io.input_position == io.input_size) return XzStatus::status_more;
          s.code = (s.code << 8) + io.input[io.input_position++];
          --s.start_bytes_left;
        }
        s.packed_left -= range_start_bytes;
        s.chunk_phase = Lzma2Phase::phase_lzma_data;
        [[fallthrough]];
      case Lzma2Phase::phase_lzma_data: {
        const uint32_t out_max =
            min_u32(io.output_size - io.output_position, s.unpacked_left);
        // Compared as a difference so that window_pos + out_max is formed only when it stays below
        // window_end.
        s.window_limit =
            s.window_end - s.window_pos <= out_max ? s.window_end : s.window_pos + out_max;
        if (feed_run(s, io) != FeedResult::ok) return XzStatus::status_corrupt;
        const uint32_t produced = s.window_pos - s.window_flushed;
        s.window_flushed = s.window_pos;
        io.output_position += produced;
        s.unpacked_left -= produced;
        if (s.unpacked_left == 0) {
          // A chunk must end exactly: all packed bytes used, no match running past its unpacked
          // size, and a range decoder code of zero.
          if (s.packed_left != 0 || s.pending_len != 0 || s.code != 0) {
            return XzStatus::status_corrupt;
          }
          // Chunks without a state reset keep their probabilities but still begin with five fresh
          // range decoder bytes.
          s.range = 0xffffffff;
          s.start_bytes_left = range_start_bytes;
          s.chunk_phase = Lzma2Phase::phase_control;
        } else if (io.output_position == io.output_size) {
          // When all remaining packed bytes are already staged, no more input is needed and the
          // loop goes round again instead.
          return XzStatus::status_more;
        } else if (io.input_position == io.input_size && s.staged_count < s.packed_left) {
          return XzStatus::status_more;
        }
        break;
      }
      case Lzma2Phase::phase_copy:
        while (s.packed_left > 0) {
          if (io.output_position >= io.output_size) return XzStatus::status_more;
          const uint32_t n =
              min_u32(min_u32(s.window_end - s.window_pos, io.output_size - io.output_position),
                      min_u32(s.packed_left, io.input_size - io.input_position));
          s.packed_left -= n;
          // memmove keeps the copy correct if the input and output areas overlap.
          __builtin_memmove(s.window + s.window_pos, io.input + io.input_position, n);
          s.window_pos += n;
          if (s.window_filled < s.window_pos) s.window_filled = s.window_pos;
          // Without this the next LZMA chunk would count the stored bytes as its own output.
          s.window_flushed = s.window_pos;
          io.output_position += n;
          io.input_position += n;
          if (s.packed_left > 0 && io.input_position == io.input_size) {
            return XzStatus::status_more;
          }
        }
        s.chunk_phase = Lzma2Phase::phase_control;
        break;
    }
  }
  return XzStatus::status_more;
}

}  // namespace kovra::xz
