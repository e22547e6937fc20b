// The .xz container: Stream Header, Block Headers, padding and checks, the
// Index verified against the decoded blocks, and the Stream Footer; plus the
// decoder's entry xz_unpack. Single-call only: all input at once, the output
// area is the LZMA2 window. Runs after the address-table fix-up, on the boot
// stack; its only statics (heap, CRC table) are reached through the table.
#include "kovra/heap.h"
#include "kovra/layout.h"
#include "kovra/xz.h"
#include "xz/xz_decoder.h"

namespace kovra::xz {

namespace {

// Unpacks one .xz stream, held whole in memory, into the caller's output area. xz_unpack builds
// the CRC table, allocates the decoder records and calls decode_xz_stream, whose run_phases steps
// a state machine from the Stream Header through the blocks to the Index and the footer.
// XzStreamState carries all state between phases, and some fields serve several users in turn:
// shift counts bits for both multibyte integers and CRC fields, running_crc covers block data and
// later the Index, so both must be back at zero before the next user starts. Blocks are not stored
// one by one; two running digests stand in for them.
constexpr uint32_t stream_header_size = 12;
constexpr uint32_t stream_footer_size = 12;
constexpr uint8_t header_magic[6] = {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00};
constexpr uint8_t footer_magic[2] = {0x59, 0x5a};
constexpr uint32_t largest_stream_flag = 15;
constexpr uint32_t check_crc32 = 1;
constexpr uint8_t index_indicator = 0x00;
// Covers bits 1 to 5. Bit 1 is the upper half of the filter count, so a block with three or four
// filters is refused by the same test as a reserved bit.
constexpr uint8_t block_flags_reserved = 0x3e;
constexpr uint8_t block_flags_two_filters = 0x01;
constexpr uint8_t block_flags_compressed_size = 0x40;
constexpr uint8_t block_flags_uncompressed_size = 0x80;
constexpr uint8_t lzma2_filter_id = 0x21;
constexpr uint8_t lzma2_properties_size = 0x01;
// Nine bytes of 7 bits each make 63, so a decoded integer never exceeds 2^63 - 1 and cannot
// collide with size_absent.
constexpr uint32_t multibyte_shift_limit = 63;
// As the largest 64-bit value it also makes the "greater than declared" tests in the block data
// phase pass by themselves when no size was declared.
constexpr uint64_t size_absent = ~0ull;
constexpr uint32_t digest_form_size = 24;

constexpr uint32_t block_records_size =
    sizeof(XzStreamState) + sizeof(BranchFilterState) + sizeof(Lzma2State);
// Three blocks plus worst-case alignment must end strictly below the heap's
// end, with room to spare for a larger record layout.
static_assert(block_records_size + 3 * 8 < heap_size - heap_size / 4,
              "decoder records must fit the boot heap with room to spare");

// Must run before each stream. Fields left out here, such as stream_check, integer and the
// declared sizes, are set by the phases before they are read.
void reset_stream(XzStreamState& st) {
  st.phase = XzPhase::phase_stream_header;
  st.shift = 0;
  st.running_crc = 0;
  st.block_compressed = 0;
  st.block_uncompressed = 0;
  st.block_count = 0;
  st.block_digest = XzDigest{0, 0, 0};
  st.index_field = 0;
  st.index_size = 0;
  st.records_left = 0;
  st.index_digest = XzDigest{0, 0, 0};
  st.staging_position = 0;
  st.staging_size = stream_header_size;
}

// Collects staging_size bytes in staging, which the caller must have set to at most
// staging_capacity. Returns false if the input ends first; on success the position goes back to 0,
// ready for the next header.
[[nodiscard]] bool fill_header_buffer(XzStreamState& st, XzIoRecord& io) {
  const uint32_t n = min_u32(io.input_size - io.input_position,
                             st.staging_size - st.staging_position);
  __builtin_memcpy(st.staging + st.staging_position, io.input + io.input_position, n);
  io.input_position += n;
  st.staging_position += n;
  if (st.staging_position != st.staging_size) return false;
  st.staging_position = 0;
  return true;
}

// Adds the input from span_input_start up to the current position to the Index size and CRC. Since
// the span start is not moved on, a second call would count the same bytes again.
void account_index_bytes(XzStreamState& st, const XzIoRecord& io) {
  const uint32_t n = io.input_position - st.span_input_start;
  st.index_size += n;
  st.running_crc = crc32_update(io.input + st.span_input_start, n, st.running_crc);
}

// Adds one block to a digest: the sums are updated, then the CRC is chained over them. The chain
// makes the order count: sizes 100 then 60 give the same sum as 60 then 100, but the first fold
// sees 100 in one case and 60 in the other.
void fold_digest(XzDigest& d, uint64_t unpadded, uint64_t uncompressed) {
  d.unpadded_sum += unpadded;
  d.uncompressed_sum += uncompressed;
  // The values are laid out in a fixed byte form, with four zero bytes at the end, so that the CRC
  // does not depend on padding inside XzDigest.
  uint8_t form[digest_form_size];
  store_le64(form, d.unpadded_sum);
  store_le64(form + 8, d.uncompressed_sum);
  store_le32(form + 16, d.digest_crc);
  store_le32(form + 20, 0);
  d.digest_crc = crc32_update(form, digest_form_size, d.digest_crc);
}

[[nodiscard]] bool digests_equal(const XzDigest& a, const XzDigest& b) {
  return a.unpadded_sum == b.unpadded_sum && a.uncompressed_sum == b.uncompressed_sum &&
         a.digest_crc == b.digest_crc;
}

// Compares the next CRC32 field of the input, least significant byte first,
// with running_crc. Returns more (end of input), corrupt or done.
[[nodiscard]] XzStatus compare_crc_field(XzStreamState& st, XzIoRecord& io) {
  while (st.shift < 32) {
    if (io.input_position == io.input_size) return XzStatus::status_more;
    if (io.input[io.input_position++] != static_cast<uint8_t>(st.running_crc >> st.shift)) {
      return XzStatus::status_corrupt;
    }
    st.shift += 8;
  }
  // Both go back to zero because the next block or the Index starts its CRC from 0, and
  // read_multibyte_int takes a zero shift as the start of an integer.
  st.running_crc = 0;
  st.shift = 0;
  return XzStatus::status_done;
}

// The order of tests decides the status: wrong magic means not XZ at all, and the CRC is tested
// before the flags, so a damaged flag byte is reported as corrupt and not as unsupported.
[[nodiscard]] XzStatus parse_stream_header(XzStreamState& st) {
  for (uint32_t i = 0; i < sizeof(header_magic); ++i) {
    if (st.staging[i] != header_magic[i]) return XzStatus::status_not_xz;
  }
  if (crc32_update(st.staging + 6, 2, 0) != load_le32(st.staging + 8)) {
    return XzStatus::status_corrupt;
  }
  if (st.staging[6] != 0 || st.staging[7] > largest_stream_flag) {
    return XzStatus::status_unsupported;
  }
  st.stream_check = st.staging[7];
  // Only check types 0 (none) and 1 (CRC32) pass; a valid stream with CRC64, type 4, ends here.
  if (st.stream_check > check_crc32) return XzStatus::status_unsupported;
  return XzStatus::status_done;
}

// Expects the whole header in staging: size byte, flags, optional sizes, filter entries, zero
// padding, CRC32. Sets the declared sizes and resets the filter and LZMA2 states for the coming
// block.
[[nodiscard]] XzStatus parse_block_header(XzStreamState& st) {
  // Takes the CRC32 field off the end, so that header_end bounds both the CRC and the reads that
  // follow. Since at never passes header_end, the unsigned differences below cannot wrap.
  st.staging_size -= 4;
  const uint32_t header_end = st.staging_size;
  if (crc32_update(st.staging, header_end, 0) != load_le32(st.staging + header_end)) {
    return XzStatus::status_corrupt;
  }
  const uint8_t flags = st.staging[1];
  uint32_t at = 2;
  if ((flags & block_flags_reserved) != 0) return XzStatus::status_unsupported;
  st.declared_compressed_size = size_absent;
  st.declared_uncompressed_size = size_absent;
  if ((flags & block_flags_compressed_size) != 0) {
    // Here status_more means that the integer runs past header_end. The header is already
    // complete, so this is damage and not a lack of input.
    if (read_multibyte_int(st, st.staging, &at, header_end) != XzStatus::status_done) {
      return XzStatus::status_corrupt;
    }
    st.declared_compressed_size = st.integer;
  }
  if ((flags & block_flags_uncompressed_size) != 0) {
    if (read_multibyte_int(st, st.staging, &at, header_end) != XzStatus::status_done) {
      return XzStatus::status_corrupt;
    }
    st.declared_uncompressed_size = st.integer;
  }
  st.branch_filter_active = (flags & block_flags_two_filters) != 0;
  if (st.branch_filter_active) {
    if (header_end - at < 2) return XzStatus::status_unsupported;
    if (reset_branch_filter(*st.branch_filter_state, st.staging[at]) != XzStatus::status_done) {
      return XzStatus::status_unsupported;
    }
    // The branch filter's properties must be empty, so a filter entry that carries a start offset
    // is refused.
    if (st.staging[at + 1] != 0x00) return XzStatus::status_unsupported;
    at += 2;
  }
  if (header_end - at < 2) return XzStatus::status_corrupt;
  if (st.staging[at] != lzma2_filter_id) return XzStatus::status_unsupported;
  if (st.staging[at + 1] != lzma2_properties_size) return XzStatus::status_unsupported;
  at += 2;
  if (header_end - at < 1) return XzStatus::status_corrupt;
  if (reset_lzma2(*st.lzma2_state, st.staging[at]) != XzStatus::status_done) {
    return XzStatus::status_unsupported;
  }
  ++at;
  // The CRC has already matched, so a nonzero byte in the padding was written on purpose; hence
  // unsupported and not corrupt.
  for (; at < header_end; ++at) {
    if (st.staging[at] != 0x00) return XzStatus::status_unsupported;
  }
  st.staging_position = 0;
  st.block_compressed = 0;
  st.block_uncompressed = 0;
  return XzStatus::status_done;
}

// The footer holds CRC32, stored Index size, stream flags and magic, in that order; the CRC covers
// the six bytes from offset 4. The flags must repeat those of the Stream Header.
[[nodiscard]] XzStatus parse_stream_footer(const XzStreamState& st) {
  const uint8_t* f = st.staging;
  if (f[10] != footer_magic[0] || f[11] != footer_magic[1]) return XzStatus::status_corrupt;
  if (crc32_update(f + 4, 6, 0) != load_le32(f)) return XzStatus::status_corrupt;
  // The format stores the Index size in words, less one, with the Index CRC32 included. index_size
  // leaves out that CRC, one word, so the two corrections cancel: an empty Index has 4 bytes here,
  // 8 with its CRC, and the stored value is 1.
  const uint64_t index_words = st.index_size / 4;
  if (index_words > 0xffffffffull || load_le32(f + 4) != index_words) {
    return XzStatus::status_corrupt;
  }
  if (f[8] != 0 || f[9] != st.stream_check) return XzStatus::status_corrupt;
  return XzStatus::status_done;
}

// Every phase of one stream, in order; returns at the first status that ends
// the run. status_more means that the input (or the output) ran out.
[[nodiscard]] XzStatus run_phases(XzStreamState& st, XzIoRecord& io) {
  for (;;) {
    switch (st.phase) {
      case XzPhase::phase_stream_header: {
        if (!fill_header_buffer(st, io)) return XzStatus::status_more;
        const XzStatus status = parse_stream_header(st);
        if (status != XzStatus::status_done) return status;
        st.phase = XzPhase::phase_block_or_index;
        break;
      }
      case XzPhase::phase_block_or_index: {
        if (io.input_position == io.input_size) return XzStatus::status_more;
        const uint8_t b = io.input[io.input_position];
        if (b == index_indicator) {
          st.span_input_start = io.input_position;
          // The indicator byte is consumed here, but the span starts in front of it because the
          // Index size and CRC include it.
          ++io.input_position;
          st.phase = XzPhase::phase_index;
        } else {
          st.staging_position = 0;
          // The size byte stays in the input, as it is also byte 0 of the header and covered by
          // its CRC. The largest value, 255, gives 1024 bytes, exactly staging_capacity.
          st.block_header_size = (static_cast<uint32_t>(b) + 1) * 4;
          st.staging_size = st.block_header_size;
          st.phase = XzPhase::phase_block_header;
        }
        break;
      }
      case XzPhase::phase_block_header: {
        if (!fill_header_buffer(st, io)) return XzStatus::status_more;
        const XzStatus status = parse_block_header(st);
        if (status != XzStatus::status_done) return status;
        st.phase = XzPhase::phase_block_data;
        break;
      }
      case XzPhase::phase_block_data: {
        // The spans mark where this call starts, so that the bytes consumed and produced can be
        // read off the positions afterwards.
        st.span_input_start = io.input_position;
        st.span_output_start = io.output_position;
        const XzStatus status =
            st.branch_filter_active
                ? run_branch_filter(*st.branch_filter_state, *st.lzma2_state, io)
                : decode_lzma2(*st.lzma2_state, io);
        st.block_compressed += io.input_position - st.span_input_start;
        st.block_uncompressed += io.output_position - st.span_output_start;
        // Tested before the decoder's status, so a block that has outgrown its declared size is
        // reported as corrupt even if the decoder ran out of room.
        if (st.block_compressed > st.declared_compressed_size ||
            st.block_uncompressed > st.declared_uncompressed_size) {
          return XzStatus::status_corrupt;
        }
        // Taken over the output after the branch filter has run. Without a check running_crc stays
        // 0, which the Index relies on.
        if (st.stream_check == check_crc32) {
          st.running_crc = crc32_update(io.output + st.span_output_start,
                                        io.output_position - st.span_output_start,
                                        st.running_crc);
        }
        if (status != XzStatus::status_done) return status;
        if ((st.declared_compressed_size != size_absent &&
             st.declared_compressed_size != st.block_compressed) ||
            (st.declared_uncompressed_size != size_absent &&
             st.declared_uncompressed_size != st.block_uncompressed)) {
          return XzStatus::status_corrupt;
        }
        // Must be computed before the padding phase, which raises block_compressed. With a 12-byte
        // header, 57 data bytes and CRC32 it is 73; padding then brings 57 up to 60.
        const uint64_t unpadded = st.block_header_size + st.block_compressed +
                                  (st.stream_check == check_crc32 ? 4 : 0);
        fold_digest(st.block_digest, unpadded, st.block_uncompressed);
        ++st.block_count;
        st.phase = XzPhase::phase_block_padding;
        break;
      }
      case XzPhase::phase_block_padding:
        // The header size is a multiple of four, so the data size alone decides how many zero
        // bytes follow.
        while ((st.block_compressed & 3) != 0) {
          if (io.input_position == io.input_size) return XzStatus::status_more;
          if (io.input[io.input_position] != 0x00) return XzStatus::status_corrupt;
          ++io.input_position;
          ++st.block_compressed;
        }
        st.phase = XzPhase::phase_block_check;
        break;
      case XzPhase::phase_block_check:
        if (st.stream_check == check_crc32) {
          const XzStatus status = compare_crc_field(st, io);
          if (status != XzStatus::status_done) return status;
        }
        st.phase = XzPhase::phase_block_or_index;
        break;
      // Each pass reads one integer. index_field tells which: 0 the record count, 1 an unpadded
      // size, 2 an uncompressed size; 1 and 2 alternate until no record is left.
      case XzPhase::phase_index: {
        const XzStatus status = read_multibyte_int(st, io.input, &io.input_position, io.input_size);
        if (status != XzStatus::status_done) return status;
        if (st.index_field == 0) {
          st.records_left = st.integer;
          // A wrong count is refused at once, which also bounds the loop over the records. A
          // stream without blocks has count 0 and goes straight to the padding.
          if (st.records_left != st.block_count) return XzStatus::status_corrupt;
          st.index_field = 1;
        } else if (st.index_field == 1) {
          st.index_digest.unpadded_sum += st.integer;
          st.index_field = 2;
          break;
        } else {
          // The unpadded size was added in the previous pass, so 0 is passed here. The sums
          // entering the CRC are then the same as in the single fold made for the decoded block.
          fold_digest(st.index_digest, 0, st.integer);
          --st.records_left;
          st.index_field = 1;
        }
        if (st.records_left == 0) st.phase = XzPhase::phase_index_padding;
        break;
      }
      case XzPhase::phase_index_padding:
        // index_size is still 0 here, so the span alone counts. One record with two 2-byte sizes
        // makes 1 + 1 + 2 + 2 = 6 bytes and needs two zero bytes.
        while (((st.index_size + io.input_position - st.span_input_start) & 3) != 0) {
          if (io.input_position == io.input_size) return XzStatus::status_more;
          if (io.input[io.input_position] != 0x00) return XzStatus::status_corrupt;
          ++io.input_position;
        }
        // Has to come after the padding, which the Index CRC covers, and before the CRC field,
        // which it does not.
        account_index_bytes(st, io);
        if (!digests_equal(st.block_digest, st.index_digest)) return XzStatus::status_corrupt;
        st.phase = XzPhase::phase_index_crc32;
        break;
      case XzPhase::phase_index_crc32: {
        const XzStatus status = compare_crc_field(st, io);
        if (status != XzStatus::status_done) return status;
        st.staging_size = stream_footer_size;
        st.phase = XzPhase::phase_stream_footer;
        break;
      }
      case XzPhase::phase_stream_footer:
        if (!fill_header_buffer(st, io)) return XzStatus::status_more;
        // The only place where the run can end with status_done.
        return parse_stream_footer(st);
    }
  }
}

}  // namespace

// Reads a little-endian base-128 integer into st.integer, with the high bit of each byte marking
// that more follow: 0x80 0x01 gives 128. Returns status_more if limit is reached first, leaving
// shift as it stands.
XzStatus read_multibyte_int(XzStreamState& st, const uint8_t* buffer, uint32_t* position,
                            uint32_t limit) {
  if (st.shift == 0) st.integer = 0;
  while (*position < limit) {
    const uint8_t b = buffer[(*position)++];
    st.integer |= static_cast<uint64_t>(b & 0x7f) << st.shift;
    if ((b & 0x80) == 0) {
      // A final zero byte adds nothing, so 0x80 0x00 is refused as an overlong form of 0; a lone
      // 0x00 is valid.
      if (b == 0x00 && st.shift != 0) return XzStatus::status_corrupt;
      st.shift = 0;
      return XzStatus::status_done;
    }
    st.shift += 7;
    if (st.shift == multibyte_shift_limit) return XzStatus::status_corrupt;
  }
  return XzStatus::status_more;
}

// Allocates the three records, or returns null after giving back those already obtained. The
// caller owns the result and ends it with release_xz_decoder.
XzStreamState* create_xz_decoder() {
  auto* st = static_cast<XzStreamState*>(heap_alloc(sizeof(XzStreamState)));
  if (st == nullptr) return nullptr;
  auto* filter = static_cast<BranchFilterState*>(heap_alloc(sizeof(BranchFilterState)));
  if (filter == nullptr) {
    heap_release(st);
    return nullptr;
  }
  auto* lzma2 = static_cast<Lzma2State*>(heap_alloc(sizeof(Lzma2State)));
  if (lzma2 == nullptr) {
    heap_release(filter);
    heap_release(st);
    return nullptr;
  }
  st->lzma2_state = lzma2;
  st->branch_filter_state = filter;
  st->branch_filter_active = false;
  st->output_reached = 0;
  reset_stream(*st);
  return st;
}

// st goes last because the other two pointers are read from it; it must not be null.
void release_xz_decoder(XzStreamState* st) {
  heap_release(st->lzma2_state);
  heap_release(st->branch_filter_state);
  heap_release(st);
}

// Runs one stream from the current positions. On success they stand behind what was read and
// written; on any other status both are put back, and only output_reached tells how far the output
// got.
XzStatus decode_xz_stream(XzStreamState& st, XzIoRecord& io) {
  reset_stream(st);
  const uint32_t input_at_entry = io.input_position;
  const uint32_t output_at_entry = io.output_position;
  st.span_input_start = io.input_position;
  XzStatus status = run_phases(st, io);
  st.output_reached = io.output_position;
  if (status == XzStatus::status_done) return status;
  if (status == XzStatus::status_more) {
    // All input is present from the start, so running out of it means a truncated stream. Input
    // left over means that the decoder could not go on, for instance because the output area is
    // full.
    status = io.input_position == io.input_size ? XzStatus::status_corrupt
                                                : XzStatus::status_stalled;
  }
  io.input_position = input_at_entry;
  io.output_position = output_at_entry;
  return status;
}

}  // namespace kovra::xz

namespace {

using kovra::xz::XzStatus;

const char* status_message(XzStatus status) {
  switch (status) {
    case XzStatus::status_no_memory:
      return "XZ decompressor ran out of memory";
    case XzStatus::status_not_xz:
      return "Input is not in the XZ format (wrong magic bytes)";
    case XzStatus::status_unsupported:
      return "Input was encoded with settings that are not supported by this XZ decoder";
    case XzStatus::status_corrupt:
    // Stalled shares this text, so an output area that is too small is also reported as corrupt
    // data.
    case XzStatus::status_stalled:
      return "XZ-compressed data is corrupt";
    default:
      return "Bug in the XZ decompressor";
  }
}

}  // namespace

// Returns 0 on success and -1 on failure, with a message through error_callback if one is given.
// *written is set in both cases: 0 if allocation fails, otherwise the furthest output position,
// even for a failed run.
extern "C" int32_t xz_unpack(const uint8_t* input, uint32_t input_size, uint8_t* output,
                             uint32_t output_room, XzErrorCallback error_callback,
                             uint32_t* written) {
  using namespace kovra::xz;
  if (written != nullptr) *written = 0;
  // Must come before decoding, since the Stream Header is already verified with crc32_update.
  build_crc32_table();
  XzStreamState* st = create_xz_decoder();
  if (st == nullptr) {
    if (error_callback != nullptr) error_callback(status_message(XzStatus::status_no_memory));
    return -1;
  }
  XzIoRecord io{input, 0, input_size, output, 0, output_room};
  const XzStatus status = decode_xz_stream(*st, io);
  // Read out before the release, as st is gone afterwards.
  const uint32_t reached = st->output_reached;
  release_xz_decoder(st);
  if (written != nullptr) *written = reached;
  if (status == XzStatus::status_done) return 0;
  if (error_callback != nullptr) error_callback(status_message(status));
  return -1;
}
