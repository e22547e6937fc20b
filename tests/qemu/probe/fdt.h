// Bounded reader of a flattened device tree (devicetree specification v0.4,
// chapter 5) for the probe's report. Every read stays inside the blob's
// declared size and each block inside it; a malformed tree ends the walk with
// an error event instead of reading past it. Runs with the MMU off; no statics.
#pragma once

#include "probe.h"

namespace probe {

inline constexpr uint32_t fdt_magic = 0xd00dfeed;
// Larger blobs are refused: no loader passes one, and a stray r2 that happens
// to hold the magic must not send the walk across memory.
inline constexpr uint32_t fdt_max_size = 16u << 20;

struct FdtBlob {
  const uint8_t* base;
  uint32_t size;
  uint32_t struct_offset;
  uint32_t struct_size;
  uint32_t strings_offset;
  uint32_t strings_size;
};

enum class FdtOpen { ok, no_magic, bad_header };

[[nodiscard]] FdtOpen fdt_open(uintptr_t address, FdtBlob& blob);

enum class FdtEventKind { begin_node, end_node, property, end, error };

struct FdtEvent {
  FdtEventKind kind;
  uint32_t depth;  // of the node (begin/end) or of the node holding the property
  const char* name;
  uint32_t name_length;
  const uint8_t* value;  // property only
  uint32_t value_length;
};

struct FdtCursor {
  const FdtBlob* blob;
  uint32_t position;  // offset inside the structure block
  uint32_t depth;
  bool finished;
};

inline FdtCursor fdt_cursor(const FdtBlob& blob) { return FdtCursor{&blob, 0, 0, false}; }

// Next token; after end or error it keeps returning that kind.
[[nodiscard]] FdtEvent fdt_next(FdtCursor& cursor);

// Property `name` of the node `node_name` directly under the root ("chosen").
[[nodiscard]] bool fdt_find_property(const FdtBlob& blob, const char* node_name, const char* name,
                                     const uint8_t*& value, uint32_t& length);

}  // namespace probe
