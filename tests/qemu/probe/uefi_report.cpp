// UEFI flavour of the probe's report: walks the memory map and the system
// table that the boot stub named in "/chosen". Runs after boot services are
// gone, MMU off: runtime regions may already carry virtual addresses, so
// pointers read from firmware tables are translated back through the map.
// It also hashes the RAM disk that "/chosen" names and reads the PCI
// configuration space the tree names, which the stub may have changed on its
// way out. Add a line here for each further table or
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

// Tables the boot stub installs for the kernel, printed as little-endian words
// from their start: "uefi.cpu-state" (entry CPSR, entry control, exit CPSR,
// exit control), "uefi.memreserve", "uefi.tpm-log" (log size, final-events
// size, format byte and the log's first bytes), "uefi.rng-seed" (seed size,
// first seed bytes) and "uefi.display" (the whole 64-byte display table).
struct StubTable {
  uint8_t guid[16];
  char key[20];  // no pointer: the probe runs wherever it was put, unrelocated
  uint32_t words;
};
constexpr StubTable stub_tables[] = {
    {{0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50,
      0xd2},
     "uefi.cpu-state", 4},
    {{0xc6, 0xb0, 0x8e, 0x88, 0xde, 0x8e, 0xf5, 0x4f, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77,
      0xc2},
     "uefi.memreserve", 4},
    {{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47,
      0xfa},
     "uefi.tpm-log", 4},
    {{0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5,
      0x7b},
     "uefi.rng-seed", 4},
    {{0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d,
      0x95},
     "uefi.display", 16},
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
    }
  }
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

}  // namespace

void report_uefi(const FdtBlob& blob) {
  MemoryMap map;
  bool have_map = read_map(blob, map);
  if (have_map) report_map(map);
  report_system_table(blob, have_map ? &map : nullptr);
  report_initrd(blob);
  report_pci(blob);
}

}  // namespace probe

#endif
