// UEFI flavour of the probe's report: walks the memory map and the system
// table that the boot stub named in "/chosen". Runs after boot services are
// gone, MMU off: runtime regions may already carry virtual addresses, so
// pointers read from firmware tables are translated back through the map.
// It also walks the TPM event log the stub copied, hashes the RAM disk that
// "/chosen" names, reads the PCI configuration space the tree names, which
// the stub may have changed on its way out, and reads back the mode the
// ramfb display was left in. Add a line here for each further table or
// property a case needs.
#include "uefi_report.h"

#if defined(PROBE_UEFI_REPORT)

namespace probe {
namespace {

// UEFI 2.10, 7.2 EFI_MEMORY_DESCRIPTOR (40 bytes in version 1) and 4.3
// EFI_SYSTEM_TABLE with 32-bit pointers.
constexpr uint32_t descriptor_min_size = 40, descriptor_max_size = 4096;
constexpr uint32_t map_max_size = 1u << 20;
constexpr uint64_t memory_runtime = 1ull << 63;
constexpr uint64_t system_table_signature = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint32_t st_revision = 8, st_entry_count = 64, st_configuration_table = 68;
constexpr uint32_t config_entry_size = 20, config_max_entries = 64;
constexpr uint32_t page_size = 4096;
constexpr uint32_t memory_mapped_io = 11, memory_mapped_io_port_space = 12;  // EFI_MEMORY_TYPE

// Tables the boot stub installs for the kernel, printed as little-endian words
// from their start: "uefi.cpu-state" (entry CPSR, entry control, exit CPSR,
// exit control), "uefi.memreserve", "uefi.tpm-log" (log size, final-events
// size, format byte and the log's first bytes), "uefi.rng-seed" (seed size,
// first seed bytes) and "uefi.display" (the whole 64-byte display table);
// `walk` names the tables whose contents the probe also parses.
enum class TableWalk : uint8_t { none, tpm_log };

struct StubTable {
  uint8_t guid[16];
  char key[20];  // no pointer: the probe runs wherever it was put, unrelocated
  uint32_t words;
  TableWalk walk;
};
constexpr StubTable stub_tables[] = {
    {{0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50,
      0xd2},
     "uefi.cpu-state", 4, TableWalk::none},
    {{0xc6, 0xb0, 0x8e, 0x88, 0xde, 0x8e, 0xf5, 0x4f, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77,
      0xc2},
     "uefi.memreserve", 4, TableWalk::none},
    {{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47,
      0xfa},
     "uefi.tpm-log", 4, TableWalk::tpm_log},
    {{0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5,
      0x7b},
     "uefi.rng-seed", 4, TableWalk::none},
    {{0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d,
      0x95},
     "uefi.display", 16, TableWalk::none},
};

struct MemoryMap {
  const uint8_t* base;
  uint32_t size;
  uint32_t descriptor_size;
};

bool chosen_u64(const FdtBlob& blob, const char* name, uint64_t& value) {
  const uint8_t* data;
  uint32_t length;
  if (!fdt_find_property(blob, "chosen", name, data, length)) return false;
  if (length == 8) {
    value = load_be64(data);
  } else if (length == 4) {
    value = load_be32(data);
  } else {
    return false;
  }
  return true;
}

// A runtime region's virtual address back to the physical one it maps.
uint64_t to_physical(const MemoryMap& map, uint64_t address) {
  for (uint32_t offset = 0; map.size - offset >= map.descriptor_size;
       offset += map.descriptor_size) {
    const uint8_t* d = map.base + offset;
    uint64_t physical = load_le64(d + 8), virtual_start = load_le64(d + 16);
    uint64_t bytes = load_le64(d + 24) * page_size;
    if ((load_le64(d + 32) & memory_runtime) && address >= virtual_start &&
        address - virtual_start < bytes) {
      return physical + (address - virtual_start);
    }
  }
  return address;
}

// The TpmEventLogTable (log size u32, final-events size u32, format byte,
// then the log), walked event by event as a kernel reads it. TCG PC Client
// Platform Firmware Profile 2.0, 10.2: every log starts with a TCG_PCR_EVENT
// (32 bytes up to its data, EventSize at 28); in the crypto-agile format its
// data is the TCG Spec ID event, which lists each algorithm with its digest size,
// and the events after it are TCG_PCR_EVENT2 (digest count at 8, then per
// digest a u16 algorithm id and the digest, then EventSize and the data), as
// are those of the firmware's final-events table (EFI_TCG2_FINAL_EVENTS_TABLE:
// u64 version, u64 NumberOfEvents, the events from 16). Reports:
// - "uefi.tpm-log.algorithms": id:size of each algorithm the TCG Spec ID event lists;
// - "uefi.tpm-log.events" and "uefi.tpm-log.walk": the events walked (the
//   first included) and "exact" when they end at the stored size, else where
//   and why the walk stopped;
// - "uefi.tpm-final": NumberOfEvents of the final-events table and the bytes
//   its events measure;
// - "uefi.tpm-log.firmware": the firmware's own log and how many page starts
//   begin like the copy, "uefi.tpm-log.copy": whether the copy equals its
//   first bytes, and "uefi.tpm-log.later": the events the firmware logged after
//   the copy was taken (count, bytes) and whether they equal the final-events
//   table's events that the copy's final-events size does not already count.
constexpr uint32_t tpm_table_log_size = 0, tpm_table_final_size = 4, tpm_table_format = 8,
                   tpm_table_log = 9;
constexpr uint32_t tpm_log_max_size = 16u << 20;
constexpr uint8_t log_format_tcg_1_2 = 1, log_format_tcg_2 = 2;
constexpr uint32_t tcg_event_header_size = 32, tcg_event_type = 4, tcg_event_size = 28;
constexpr uint32_t ev_no_action = 3;
constexpr uint32_t spec_id_signature = 32, spec_id_count = 56, spec_id_algorithms = 60;
constexpr uint32_t spec_id_entry_size = 4;
constexpr char spec_id_text[] = "Spec ID Event03";  // compared with its NUL
constexpr uint32_t event2_digest_count = 8, event2_digests = 12;
constexpr uint32_t final_events_count = 8, final_events_first = 16;
constexpr uint32_t final_events_max_size = 1u << 20;
constexpr uint8_t final_events_guid[16] = {0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42,
                                           0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25};

enum class LogWalk : uint8_t { ok, past_end, bad_header, bad_event, bad_format };

// The algorithms of a crypto-agile log's Spec ID event.
struct SpecId {
  const uint8_t* list;  // count entries of {u16 algorithm id, u16 digest size}
  uint32_t count;
};

// Events one after the other in `size` bytes from `base`.
struct LogCursor {
  const uint8_t* base;
  uint64_t size;
  uint64_t offset;  // start of the next event
  uint32_t events;
};

// Size of the TCG_PCR_EVENT2 at the cursor, which must fit in what is left.
LogWalk measure_event2(const SpecId& spec, const LogCursor& cursor, uint64_t& size) {
  const uint8_t* event = cursor.base + cursor.offset;
  const uint64_t left = cursor.size - cursor.offset;
  if (left < event2_digests) return LogWalk::past_end;
  // Every event carries one digest for each algorithm the TCG Spec ID event lists.
  if (load_le32(event + event2_digest_count) != spec.count) return LogWalk::bad_event;
  uint64_t position = event2_digests;
  for (uint32_t i = 0; i < spec.count; ++i) {
    if (left < position + 2) return LogWalk::past_end;
    const uint32_t id = event[position] | (uint32_t{event[position + 1]} << 8);
    uint32_t entry = 0;
    while (entry < spec.count &&
           (load_le32(spec.list + entry * spec_id_entry_size) & 0xffff) != id) {
      ++entry;
    }
    if (entry == spec.count) return LogWalk::bad_event;
    position += 2 + (load_le32(spec.list + entry * spec_id_entry_size) >> 16);
  }
  if (left < position + 4) return LogWalk::past_end;
  size = position + 4 + load_le32(event + position);
  return size <= left ? LogWalk::ok : LogWalk::past_end;
}

// Walks events until the cursor reaches its size or has counted `limit`.
LogWalk walk_events2(const SpecId& spec, LogCursor& cursor, uint32_t limit = UINT32_MAX) {
  while (cursor.offset != cursor.size && cursor.events < limit) {
    uint64_t size = 0;
    const LogWalk walk = measure_event2(spec, cursor, size);
    if (walk != LogWalk::ok) return walk;
    cursor.offset += size;
    ++cursor.events;
  }
  return LogWalk::ok;
}

LogWalk walk_tcg_1_2(LogCursor& cursor) {
  while (cursor.offset != cursor.size) {
    if (cursor.size - cursor.offset < tcg_event_header_size) return LogWalk::past_end;
    const uint64_t size =
        tcg_event_header_size + load_le32(cursor.base + cursor.offset + tcg_event_size);
    if (size > cursor.size - cursor.offset) return LogWalk::past_end;
    cursor.offset += size;
    ++cursor.events;
  }
  return LogWalk::ok;
}

// The header event of a crypto-agile log and its Spec ID algorithms, printed.
LogWalk read_header_event(LogCursor& cursor, SpecId& spec) {
  const uint8_t* first = cursor.base;
  if (cursor.size < tcg_event_header_size) return LogWalk::bad_header;
  const uint64_t header_end = uint64_t{tcg_event_header_size} + load_le32(first + tcg_event_size);
  if (header_end > cursor.size) return LogWalk::past_end;
  if (load_le32(first + tcg_event_type) != ev_no_action || header_end < spec_id_algorithms ||
      !same_text(reinterpret_cast<const char*>(first + spec_id_signature),
                 sizeof spec_id_text - 1, spec_id_text) ||
      first[spec_id_signature + sizeof spec_id_text - 1] != 0) {
    return LogWalk::bad_header;
  }
  spec = SpecId{first + spec_id_algorithms, load_le32(first + spec_id_count)};
  if (spec.count == 0 ||
      spec_id_algorithms + uint64_t{spec.count} * spec_id_entry_size > header_end) {
    return LogWalk::bad_header;
  }
  begin_line("uefi.tpm-log.algorithms");
  for (uint32_t i = 0; i < spec.count; ++i) {
    const uint32_t entry = load_le32(spec.list + i * spec_id_entry_size);
    if (i != 0) put_char(' ');
    put_hex(entry & 0xffff, 4);
    put_char(':');
    put_hex(entry >> 16, 4);
  }
  end_line();
  cursor.offset = header_end;
  cursor.events = 1;
  return LogWalk::ok;
}

void put_walk(const char* key, const LogCursor& cursor, LogWalk walk) {
  begin_line(key);
  switch (walk) {
    case LogWalk::ok: put("exact"); break;
    case LogWalk::past_end: put("past-end"); break;
    case LogWalk::bad_header: put("bad-header"); break;
    case LogWalk::bad_event: put("bad-event"); break;
    case LogWalk::bad_format: put("bad-format"); break;
  }
  if (walk != LogWalk::ok) {
    put(" at ");
    put_hex(static_cast<uint32_t>(cursor.offset));
  }
  end_line();
}

// Offset of the first byte where a and b differ, or length when none does.
uint32_t first_difference(const uint8_t* a, const uint8_t* b, uint32_t length) {
  uint32_t i = 0;
  while (i < length && a[i] == b[i]) ++i;
  return i;
}

void put_comparison(uint32_t difference, uint32_t length) {
  if (difference == length) {
    put("same");
  } else {
    put("differs at ");
    put_hex(difference);
  }
}

// The firmware keeps its own log in whole pages, so it starts on a page
// boundary with the same header event as the copy (which itself follows the
// table's 9-byte head, never on a page boundary). Gives the first such page
// with the bytes up to the end of its map region, and the number of matches.
const uint8_t* find_firmware_log(const MemoryMap& map, const uint8_t* copy, uint32_t header_size,
                                 uint64_t& room, uint32_t& matches) {
  const uint8_t* found = nullptr;
  matches = 0;
  for (uint32_t offset = 0; map.size - offset >= map.descriptor_size;
       offset += map.descriptor_size) {
    const uint8_t* d = map.base + offset;
    // Device registers are never memory the firmware logs into, and reading
    // them may have side effects.
    const uint32_t type = load_le32(d);
    if (type == memory_mapped_io || type == memory_mapped_io_port_space) continue;
    const uint64_t start = load_le64(d + 8), end = start + load_le64(d + 24) * page_size;
    for (uint64_t page = start; page + header_size <= end && page + header_size <= (1ull << 32);
         page += page_size) {
      const uint8_t* candidate = at(static_cast<uintptr_t>(page));
      // The signature first: most pages differ there.
      if (load_le32(candidate + spec_id_signature) != load_le32(copy + spec_id_signature) ||
          first_difference(candidate, copy, header_size) != header_size) {
        continue;
      }
      if (matches++ == 0) {
        found = candidate;
        room = end - page;
      }
    }
  }
  return found;
}

// The copy against the firmware's own log: its first bytes, then the events
// the firmware appended after the copy was taken, which are also the
// final-events table's events past what the copy's final-events size counts.
void compare_with_firmware_log(const MemoryMap& map, const LogCursor& copy, const SpecId& spec,
                               uint32_t header_size, const LogCursor& final_events,
                               uint32_t final_size_counted) {
  uint64_t room = 0;
  uint32_t matches = 0;
  const uint8_t* log = find_firmware_log(map, copy.base, header_size, room, matches);
  begin_line("uefi.tpm-log.firmware");
  if (log == nullptr || room < copy.size) {
    put("not-found");
    end_line();
    return;
  }
  put_hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(log)));
  put_char(' ');
  put_dec(matches);
  end_line();
  const auto size = static_cast<uint32_t>(copy.size);
  begin_line("uefi.tpm-log.copy");
  put_comparison(first_difference(log, copy.base, size), size);
  end_line();

  // Later events: as many as parse after the copy's end, within the region
  // (the walk stops where the firmware's unused space begins).
  LogCursor later{log + size, room - size, 0, 0};
  (void)walk_events2(spec, later);
  begin_line("uefi.tpm-log.later");
  put_dec(later.events);
  put_char(' ');
  put_hex(static_cast<uint32_t>(later.offset));
  put_char(' ');
  if (final_size_counted > final_events.offset) {
    put("final-events-size-too-large");
  } else {
    const auto expected = static_cast<uint32_t>(final_events.offset - final_size_counted);
    if (later.offset != expected) {
      put("final-table-holds ");
      put_hex(expected);
    } else {
      put_comparison(first_difference(later.base, final_events.base + final_size_counted, expected),
                     expected);
    }
  }
  end_line();
}

void report_tpm_log(uint32_t table, uint32_t final_table, const MemoryMap* map) {
  if (table > 0xffffffffu - tpm_table_log) return;
  const uint32_t size = load_le32(at(table) + tpm_table_log_size);
  if (size > tpm_log_max_size || size > 0xffffffffu - tpm_table_log - table) return;
  LogCursor cursor{at(table) + tpm_table_log, size, 0, 0};
  const uint8_t format = at(table)[tpm_table_format];
  SpecId spec{nullptr, 0};
  LogWalk walk = LogWalk::bad_format;
  if (format == log_format_tcg_1_2) {
    walk = walk_tcg_1_2(cursor);
  } else if (format == log_format_tcg_2) {
    walk = read_header_event(cursor, spec);
    if (walk == LogWalk::ok) walk = walk_events2(spec, cursor);
  }
  begin_line("uefi.tpm-log.events");
  put_dec(cursor.events);
  end_line();
  put_walk("uefi.tpm-log.walk", cursor, walk);
  if (spec.count == 0 || final_table == 0 || final_table > 0xffffffffu - final_events_max_size) {
    return;
  }

  const uint64_t number = load_le64(at(final_table) + final_events_count);
  LogCursor final_events{at(final_table) + final_events_first, final_events_max_size, 0, 0};
  // A count no table could hold is cut short; the walk then fails anyway.
  const auto count =
      static_cast<uint32_t>(number > final_events_max_size ? final_events_max_size : number);
  const LogWalk final_walk = walk_events2(spec, final_events, count);
  begin_line("uefi.tpm-final");
  put_dec(static_cast<uint32_t>(number));
  put_char(' ');
  put_hex(static_cast<uint32_t>(final_events.offset));
  end_line();
  if (walk == LogWalk::ok && final_walk == LogWalk::ok && map != nullptr) {
    compare_with_firmware_log(*map, LogCursor{cursor.base, size, 0, 0}, spec,
                              tcg_event_header_size + load_le32(cursor.base + tcg_event_size),
                              final_events, load_le32(at(table) + tpm_table_final_size));
  }
}

void put_guid(const uint8_t* g) {
  put_hex(load_le32(g));
  put_char('-');
  put_hex(load_le32(g + 4) & 0xffff, 4);
  put_char('-');
  put_hex(load_le32(g + 6) & 0xffff, 4);
  put_char('-');
  for (uint32_t i = 8; i < 16; ++i) {
    if (i == 10) put_char('-');
    put_hex(g[i], 2);
  }
}

bool read_map(const FdtBlob& blob, MemoryMap& map) {
  uint64_t start, size, descriptor_size;
  if (!chosen_u64(blob, "kovra,uefi-mmap-start", start) ||
      !chosen_u64(blob, "kovra,uefi-mmap-size", size) ||
      !chosen_u64(blob, "kovra,uefi-mmap-desc-size", descriptor_size)) {
    return false;
  }
  if (start >= (1ull << 32) || size > map_max_size || start + size > (1ull << 32) ||
      descriptor_size < descriptor_min_size || descriptor_size > descriptor_max_size) {
    put("probe: uefi.mmap=bad\n");
    console_flush();
    return false;
  }
  map = MemoryMap{at(static_cast<uintptr_t>(start)), static_cast<uint32_t>(size),
                  static_cast<uint32_t>(descriptor_size)};
  return true;
}

// Every descriptor: index=type physical virtual pages attribute.
void report_map(const MemoryMap& map) {
  uint32_t index = 0;
  for (uint32_t offset = 0; map.size - offset >= map.descriptor_size;
       offset += map.descriptor_size, ++index) {
    const uint8_t* d = map.base + offset;
    put("probe: uefi.mmap.");
    put_dec(index);
    put_char('=');
    put_hex(load_le32(d));
    for (uint32_t field = 8; field <= 32; field += 8) {
      put_char(' ');
      put_hex64(load_le64(d + field));
    }
    end_line();
  }
  begin_line("uefi.mmap.count");
  put_dec(index);
  end_line();
}

void report_system_table(const FdtBlob& blob, const MemoryMap* map) {
  uint64_t address;
  if (!chosen_u64(blob, "kovra,uefi-system-table", address)) return;
  if (map) address = to_physical(*map, address);
  if (address >= (1ull << 32) - st_configuration_table - 4 || address % 4 != 0) return;
  const uint8_t* table = at(static_cast<uintptr_t>(address));
  bool signature_ok = load_le64(table) == system_table_signature;
  begin_line("uefi.st.signature");
  put(signature_ok ? "ok" : "bad");
  end_line();
  if (!signature_ok) return;
  begin_line("uefi.st.revision");
  put_hex(load_le32(table + st_revision));
  end_line();
  uint32_t count = load_le32(table + st_entry_count);
  uint64_t entries = load_le32(table + st_configuration_table);
  if (map) entries = to_physical(*map, entries);
  begin_line("uefi.config.count");
  put_dec(count);
  end_line();
  if (count > config_max_entries ||
      entries + uint64_t{count} * config_entry_size > (1ull << 32)) {
    return;
  }
  uint32_t tpm_log_table = 0, final_events_table = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = at(static_cast<uintptr_t>(entries)) + i * config_entry_size;
    put("probe: uefi.config.");
    put_dec(i);
    put_char('=');
    put_guid(entry);
    put_char(' ');
    uint64_t pointer = load_le32(entry + 16);
    const uint32_t table = static_cast<uint32_t>(map ? to_physical(*map, pointer) : pointer);
    put_hex(table);
    end_line();
    for (const StubTable& known : stub_tables) {
      bool same = true;
      for (uint32_t b = 0; b < 16; ++b) same = same && entry[b] == known.guid[b];
      if (!same || table % 4 != 0 || table > 0xffffffffu - 4 * known.words) continue;
      begin_line(known.key);
      for (uint32_t word = 0; word < known.words; ++word) {
        if (word != 0) put_char(' ');
        put_hex(load_le32(at(table) + 4 * word));
      }
      end_line();
      if (known.walk == TableWalk::tpm_log) tpm_log_table = table;
    }
    bool final_events = true;
    for (uint32_t b = 0; b < 16; ++b) {
      final_events = final_events && entry[b] == final_events_guid[b];
    }
    if (final_events) final_events_table = table;
  }
  if (tpm_log_table != 0) report_tpm_log(tpm_log_table, final_events_table, map);
}

// The RAM disk "/chosen" names, as "uefi.initrd.fnv1a" (32-bit FNV-1a over
// its bytes), so that a case can tell that its file arrived whole.
constexpr uint64_t initrd_max_size = 64u << 20;
constexpr uint32_t fnv_offset_basis = 2166136261u, fnv_prime = 16777619u;

void report_initrd(const FdtBlob& blob) {
  uint64_t start, end;
  if (!chosen_u64(blob, "kovra,initrd-start", start) ||
      !chosen_u64(blob, "kovra,initrd-end", end)) {
    return;
  }
  if (end < start || end - start > initrd_max_size || end > (1ull << 32)) return;
  uint32_t hash = fnv_offset_basis;
  for (const uint8_t* byte = at(static_cast<uintptr_t>(start));
       byte != at(static_cast<uintptr_t>(end)); ++byte) {
    hash = (hash ^ *byte) * fnv_prime;
  }
  begin_line("uefi.initrd.fnv1a");
  put_hex(hash);
  end_line();
}

// PCI Express configuration space (ECAM, PCIe base specification 7.2.2): 4 KiB
// per function, bus in bits 20-27, device in 15-19. On virt the host bridge's
// window is the "reg" of "pcie@10000000".
constexpr uint32_t ecam_bus_shift = 20, ecam_device_shift = 15, pci_devices = 32;
constexpr uint32_t pci_buses_reported = 2;

uint32_t config_word(uintptr_t address) {
  return *reinterpret_cast<const volatile uint32_t*>(address);
}

// Function 0 of every device on buses 0 and 1: "pci.BB:DD=vendor-device
// class-revision status-command", so that a case sees the command registers
// (Bus Master Enable is bit 2) the firmware and the stub left.
void report_pci(const FdtBlob& blob) {
  const uint8_t* reg;
  uint32_t length;
  if (!fdt_find_property(blob, "pcie@10000000", "reg", reg, length) || length != 16) return;
  const uint64_t base = load_be64(reg), size = load_be64(reg + 8);
  if (base >= (1ull << 32) || size > (1ull << 32) - base) return;
  const uint32_t buses = static_cast<uint32_t>(size >> ecam_bus_shift);
  for (uint32_t bus = 0; bus < buses && bus < pci_buses_reported; ++bus) {
    for (uint32_t device = 0; device < pci_devices; ++device) {
      const uintptr_t function = static_cast<uintptr_t>(base) + (bus << ecam_bus_shift) +
                                 (device << ecam_device_shift);
      const uint32_t id = config_word(function);
      if ((id & 0xffff) == 0xffff) continue;
      put("probe: pci.");
      put_hex(bus, 2);
      put_char(':');
      put_hex(device, 2);
      put_char('=');
      put_hex(id);
      put_char(' ');
      put_hex(config_word(function + 8));
      put_char(' ');
      put_hex(config_word(function + 4));
      end_line();
    }
  }
}

// QEMU's firmware configuration device on virt (QEMU docs/specs/fw_cfg.rst),
// at the "reg" of "fw-cfg@9020000": the selector at +8 takes a big-endian
// 16-bit key, then each byte read from the data register at +0 is the next
// byte of that item. Item 0x19 is the file directory: a big-endian count,
// then 64-byte entries (u32 size, u16 key, u16 reserved, 56-byte name).
// The ramfb display reads its mode from the item "etc/ramfb", which the
// firmware writes and which reads back as written (big-endian u64 address,
// u32 fourcc, u32 flags, u32 width, u32 height, u32 stride): the probe prints
// it as "fwcfg.ramfb=address fourcc width height stride", the mode the
// firmware left the device in whatever the display table says.
constexpr uint32_t fw_cfg_data = 0, fw_cfg_selector = 8;
constexpr uint16_t fw_cfg_file_dir = 0x19;
constexpr uint32_t fw_cfg_max_files = 256, fw_cfg_name_size = 56;
constexpr char ramfb_item[] = "etc/ramfb";

void fw_cfg_select(uintptr_t base, uint16_t key) {
  *reinterpret_cast<volatile uint16_t*>(base + fw_cfg_selector) =
      static_cast<uint16_t>((key >> 8) | (key << 8));
}

uint32_t fw_cfg_read(uintptr_t base, uint32_t bytes) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < bytes; ++i) {
    value = (value << 8) | *reinterpret_cast<const volatile uint8_t*>(base + fw_cfg_data);
  }
  return value;
}

void report_ramfb(const FdtBlob& blob) {
  const uint8_t* reg;
  uint32_t length;
  if (!fdt_find_property(blob, "fw-cfg@9020000", "reg", reg, length) || length != 16) return;
  const uint64_t address = load_be64(reg);
  if (address >= (1ull << 32) - fw_cfg_selector - 2) return;
  const auto base = static_cast<uintptr_t>(address);
  fw_cfg_select(base, fw_cfg_file_dir);
  const uint32_t files = fw_cfg_read(base, 4);
  for (uint32_t file = 0; file < files && file < fw_cfg_max_files; ++file) {
    (void)fw_cfg_read(base, 4);  // size
    const auto key = static_cast<uint16_t>(fw_cfg_read(base, 2));
    (void)fw_cfg_read(base, 2);
    char name[fw_cfg_name_size];
    for (char& c : name) c = static_cast<char>(fw_cfg_read(base, 1));
    name[fw_cfg_name_size - 1] = '\0';
    uint32_t name_length = 0;
    while (name[name_length] != '\0') ++name_length;
    if (!same_text(name, name_length, ramfb_item)) continue;
    fw_cfg_select(base, key);
    const uint32_t address_high = fw_cfg_read(base, 4), address_low = fw_cfg_read(base, 4);
    const uint32_t fourcc = fw_cfg_read(base, 4);
    (void)fw_cfg_read(base, 4);  // flags
    begin_line("fwcfg.ramfb");
    put_hex64((uint64_t{address_high} << 32) | address_low);
    put_char(' ');
    put_hex(fourcc);
    for (uint32_t field = 0; field < 3; ++field) {  // width, height, stride
      put_char(' ');
      put_hex(fw_cfg_read(base, 4));
    }
    end_line();
    return;
  }
}

}  // namespace

void report_uefi(const FdtBlob& blob) {
  MemoryMap map;
  bool have_map = read_map(blob, map);
  if (have_map) report_map(map);
  report_system_table(blob, have_map ? &map : nullptr);
  report_initrd(blob);
  report_pci(blob);
  report_ramfb(blob);
}

}  // namespace probe

#endif
