// Bounded flattened-device-tree walker of the probe. Same state as probe.h:
// MMU off, own stack, no statics.
#include "fdt.h"

namespace probe {
namespace {

constexpr uint32_t token_begin_node = 1, token_end_node = 2, token_property = 3, token_nop = 4,
                   token_end = 9;
// Ten 32-bit words, up to and including the structure block size at offset 36.
constexpr uint32_t header_size = 40;
constexpr uint32_t max_depth = 64;

// [offset, offset + length) inside [0, limit) without wrapping.
bool fits(uint32_t offset, uint32_t length, uint32_t limit) {
  // Subtracting after the first test avoids a sum that could wrap: offset 8, length 0xfffffffc and
  // limit 100 would add up to 4 and pass, while here the length is compared with 92 and refused.
  return offset <= limit && length <= limit - offset;
}

// Length of a NUL-terminated string at `offset` inside [0, limit), or false.
bool string_length(const uint8_t* base, uint32_t offset, uint32_t limit, uint32_t& length) {
  for (uint32_t i = offset; i < limit; ++i) {
    if (base[i] == 0) {
      length = i - offset;
      return true;
    }
  }
  return false;
}

// Marking the cursor finished makes a failure permanent: a later fdt_next reports an error again
// instead of reading on from a position that may no longer sit on a token.
FdtEvent error_event(FdtCursor& cursor) {
  cursor.finished = true;
  return FdtEvent{FdtEventKind::error, cursor.depth, nullptr, 0, nullptr, 0};
}

}  // namespace

// Fills `blob` only when it returns ok. The magic is tested before the other fields count for
// anything, so no_magic leaves the caller free to try another format at the same address, while
// bad_header means a tree was announced but its bounds do not hold.
FdtOpen fdt_open(uintptr_t address, FdtBlob& blob) {
  if (address % 4 != 0 || address > UINTPTR_MAX - header_size) return FdtOpen::no_magic;
  const uint8_t* base = at(address);
  if (load_be32(base) != fdt_magic) return FdtOpen::no_magic;
  uint32_t size = load_be32(base + 4);
  uint32_t struct_offset = load_be32(base + 8);
  uint32_t strings_offset = load_be32(base + 12);
  uint32_t version = load_be32(base + 20);
  uint32_t strings_size = load_be32(base + 32);
  uint32_t struct_size = load_be32(base + 36);
  if (size < header_size || size > fdt_max_size || address > UINTPTR_MAX - size) {
    return FdtOpen::bad_header;
  }
  // Version 17 is the one with both block sizes in the header.
  if (version < 17 || struct_offset % 4 != 0 || !fits(struct_offset, struct_size, size) ||
      !fits(strings_offset, strings_size, size)) {
    return FdtOpen::bad_header;
  }
  blob = FdtBlob{base, size, struct_offset, struct_size, strings_offset, strings_size};
  return FdtOpen::ok;
}

// Consumes one token with its payload and moves the cursor to the next 4-byte boundary. Names and
// values in the event point into the blob, so they last only as long as it does.
FdtEvent fdt_next(FdtCursor& cursor) {
  const FdtBlob& blob = *cursor.blob;
  const uint8_t* block = blob.base + blob.struct_offset;
  const uint32_t limit = blob.struct_size;
  if (cursor.finished) return error_event(cursor);
  for (;;) {
    // Rounding up may have left the position up to three bytes past the limit; fits() refuses that
    // too.
    if (!fits(cursor.position, 4, limit)) return error_event(cursor);
    uint32_t token = load_be32(block + cursor.position);
    cursor.position += 4;
    switch (token) {
      case token_nop:
        continue;
      case token_begin_node: {
        uint32_t length;
        if (cursor.depth == max_depth ||
            !string_length(block, cursor.position, limit, length)) {
          return error_event(cursor);
        }
        // The depth is raised before it is stored, so the root is reported at depth 1 and its
        // children at depth 2.
        FdtEvent event{FdtEventKind::begin_node, ++cursor.depth,
                       reinterpret_cast<const char*>(block + cursor.position), length, nullptr, 0};
        // Steps over the name, its NUL and the padding: "chosen" at position 4 gives (4 + 6 + 1 +
        // 3) & ~3 = 12.
        cursor.position = (cursor.position + length + 1 + 3) & ~3u;
        return event;
      }
      case token_end_node:
        if (cursor.depth == 0) return error_event(cursor);
        // The event takes the depth before the decrement, so a node's end carries the same depth
        // as its begin.
        return FdtEvent{FdtEventKind::end_node, cursor.depth--, nullptr, 0, nullptr, 0};
      case token_property: {
        if (cursor.depth == 0 || !fits(cursor.position, 8, limit)) return error_event(cursor);
        uint32_t length = load_be32(block + cursor.position);
        uint32_t name_offset = load_be32(block + cursor.position + 4);
        cursor.position += 8;
        uint32_t name_length;
        if (!fits(cursor.position, length, limit) || name_offset >= blob.strings_size ||
            !string_length(blob.base + blob.strings_offset, name_offset, blob.strings_size,
                           name_length)) {
          return error_event(cursor);
        }
        FdtEvent event{FdtEventKind::property,
                       cursor.depth,
                       reinterpret_cast<const char*>(blob.base + blob.strings_offset + name_offset),
                       name_length,
                       block + cursor.position,
                       length};
        // fits() above bounds the length, so the rounded step stays below 2^32.
        cursor.position += (length + 3) & ~3u;
        return event;
      }
      case token_end:
        if (cursor.depth != 0) return error_event(cursor);
        cursor.finished = true;
        return FdtEvent{FdtEventKind::end, 0, nullptr, 0, nullptr, 0};
      default:
        return error_event(cursor);
    }
  }
}

// Returns the first match and leaves `value` and `length` untouched when there is none. The node
// name must match whole, unit address included, as in "pcie@10000000".
bool fdt_find_property(const FdtBlob& blob, const char* node_name, const char* name,
                       const uint8_t*& value, uint32_t& length) {
  FdtCursor cursor = fdt_cursor(blob);
  bool inside = false;
  for (;;) {
    FdtEvent event = fdt_next(cursor);
    switch (event.kind) {
      case FdtEventKind::begin_node:
        // Deeper nodes leave the flag alone, so it survives a walk through the children; the depth
        // test on properties keeps theirs from matching.
        if (event.depth == 2) inside = same_text(event.name, event.name_length, node_name);
        break;
      case FdtEventKind::end_node:
        if (event.depth == 2) inside = false;
        break;
      case FdtEventKind::property:
        if (inside && event.depth == 2 && same_text(event.name, event.name_length, name)) {
          value = event.value;
          length = event.value_length;
          return true;
        }
        break;
      case FdtEventKind::end:
      case FdtEventKind::error:
        return false;
    }
  }
}

}  // namespace probe
