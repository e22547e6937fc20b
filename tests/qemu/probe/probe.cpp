// Probe kernel report: what the boot image handed over, checked against what
// a kernel requires. Runs right after probe_entry: the entry mode (SVC or HYP),
// MMU and caches as the image left them, on the probe's stack in its BSS, all
// data reached pc-relatively.
#include "fdt.h"
#include "probe.h"
#include "uefi_report.h"

namespace probe {
namespace {

// Exit status bits: 0 means every self-check passed.
constexpr uint32_t status_crc = 1u << 0;
constexpr uint32_t status_mmu = 1u << 1;
constexpr uint32_t status_dcache = 1u << 2;

// Mode field of the CPSR, its low five bits.
constexpr uint32_t psr_mode_mask = 0x1f, psr_mode_hyp = 0x1a;
// The MMU and data cache enables sit at the same bits in SCTLR and HSCTLR, so one pair of masks
// serves both.
constexpr uint32_t control_mmu = 1u << 0, control_dcache = 1u << 2;

// The name is stored in place, three letters and a NUL, because a pointer in a constant table
// would need fixing up for the address the probe runs at.
struct ModeName {
  uint8_t mode;
  char name[4];
};
constexpr ModeName mode_names[] = {{0x10, "usr"}, {0x11, "fiq"}, {0x12, "irq"}, {0x13, "svc"},
                                   {0x16, "mon"}, {0x17, "abt"}, {0x1a, "hyp"}, {0x1b, "und"},
                                   {0x1f, "sys"}};

// Filled at run time by build_crc_table, which must run before crc_update.
uint32_t crc_table[256];

void build_crc_table() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    // The subtraction turns the low bit into a mask of all ones or all zeros, so the polynomial is
    // applied only when a one is shifted out. Index 128 shifts down to 1 in seven rounds, and the
    // eighth makes its entry 0xedb88320.
    for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ (0xedb88320u & (0u - (value & 1)));
    crc_table[i] = value;
  }
}

// CRC32 of the .xz format and zlib (reflected 0x04c11db7), running form.
uint32_t crc_update(uint32_t crc, const uint8_t* data, uint32_t length) {
  while (length--) crc = crc_table[(crc ^ *data++) & 0xff] ^ (crc >> 8);
  // Returned without the final inversion, so that a second call can carry on from it.
  return crc;
}

void line_hex(const char* key, uint32_t value) {
  begin_line(key);
  put_hex(value);
  end_line();
}

void line_text(const char* key, const char* value) {
  begin_line(key);
  put(value);
  end_line();
}

const char* mode_name(uint32_t cpsr) {
  for (const ModeName& entry : mode_names) {
    // A CPSR of 0x600001d3 masks to 0x13, which gives "svc". The loop takes entries by reference,
    // so the returned pointer leads into the table and not to a copy that ends with the loop.
    if (entry.mode == (cpsr & psr_mode_mask)) return entry.name;
  }
  return "unknown";
}

// The probe's own bytes against the CRC written after the link: proves the
// payload arrived whole at the address it runs from.
uint32_t check_crc(const EntryRecord& record) {
  const uint8_t* self = at(record.address);
  uint32_t size = load_le32(self + PROBE_HEADER_SIZE);
  uint32_t stored = load_le32(self + PROBE_HEADER_CRC);
  build_crc_table();
  // The sum runs over bytes 0 to 11 and then from 16 on, leaving out the stored CRC, which cannot
  // cover itself. The first part is passed on as it is; only the end result is inverted.
  uint32_t crc = crc_update(0xffffffffu, self, PROBE_HEADER_CRC);
  crc = ~crc_update(crc, self + PROBE_HEADER_END, size - PROBE_HEADER_END);
  line_hex("size", size);
  line_hex("crc", crc);
  line_hex("crc.stored", stored);
  line_text("check.crc", crc == stored ? "ok" : "bad");
  return crc == stored ? 0 : status_crc;
}

// Entry 0 is the root, whose slash is printed on its own only when the root is the node asked for.
// At depth 3 the loop prints entries 1 and 2, as in "/soc/memory".
void report_node_path(const FdtEvent* path, uint32_t depth) {
  if (depth <= 1) put_char('/');
  for (uint32_t i = 1; i < depth; ++i) {
    put_char('/');
    for (uint32_t k = 0; k < path[i].name_length; ++k) put_char(path[i].name[k]);
  }
}

// "/chosen" properties, the memory nodes' "reg" and the root's cell counts.
void report_fdt(const FdtBlob& blob) {
  // Nodes nested deeper than this are still walked but not recorded or reported.
  constexpr uint32_t path_depth = 8;
  FdtEvent path[path_depth] = {};
  struct MemoryNode {
    bool is_memory;
    const uint8_t* reg;
    uint32_t reg_length;
  } nodes[path_depth] = {};
  line_hex("fdt.size", blob.size);
  FdtCursor cursor = fdt_cursor(blob);
  for (;;) {
    FdtEvent event = fdt_next(cursor);
    uint32_t depth = event.depth;
    // Also guards the index depth - 1 below, since the end event carries depth 0.
    bool tracked = depth != 0 && depth <= path_depth;
    switch (event.kind) {
      case FdtEventKind::begin_node:
        if (tracked) {
          // A new node replaces its finished sibling at the same level, so entries 0 to depth - 1
          // hold the chain of open nodes. The flags are reset with it, or a sibling's "reg" would
          // be carried over.
          path[depth - 1] = event;
          nodes[depth - 1] = MemoryNode{false, nullptr, 0};
        }
        break;
      case FdtEventKind::property:
        if (!tracked) break;
        if (depth == 1 && (same_text(event.name, event.name_length, "#address-cells") ||
                           same_text(event.name, event.name_length, "#size-cells"))) {
          put("probe: fdt.");
          put(event.name);
          put_char('=');
          put_value(event.value, event.value_length);
          end_line();
        }
        if (depth == 2 && same_text(path[1].name, path[1].name_length, "chosen")) {
          put("probe: chosen.");
          put(event.name);
          put_char('=');
          put_value(event.value, event.value_length);
          end_line();
        }
        // The sizeof counts the NUL, so the value must be 7 bytes long, of which the first 6 are
        // compared.
        if (same_text(event.name, event.name_length, "device_type") &&
            event.value_length == sizeof "memory" &&
            same_text(reinterpret_cast<const char*>(event.value), event.value_length - 1,
                      "memory")) {
          nodes[depth - 1].is_memory = true;
        }
        // Kept rather than printed, because "device_type" may follow "reg" within the node.
        if (same_text(event.name, event.name_length, "reg")) {
          nodes[depth - 1].reg = event.value;
          nodes[depth - 1].reg_length = event.value_length;
        }
        break;
      case FdtEventKind::end_node:
        // By now all the node's properties have been seen, and its children have overwritten only
        // deeper path entries. A memory node without "reg" prints as "<>".
        if (tracked && nodes[depth - 1].is_memory) {
          put("probe: memory.");
          report_node_path(path, depth);
          put_char('=');
          put_value(nodes[depth - 1].reg, nodes[depth - 1].reg ? nodes[depth - 1].reg_length : 0);
          end_line();
        }
        break;
      case FdtEventKind::end:
        line_text("fdt.walk", "ok");
        return;
      case FdtEventKind::error:
        line_text("fdt.walk", "error");
        return;
    }
  }
}

// ARM boot tag list (ATAG_CORE first, ATAG_NONE last): memory and command line,
// for boards whose loader passes tags instead of a tree.
bool report_atags(uintptr_t address) {
  constexpr uint32_t tag_none = 0, tag_core = 0x54410001, tag_mem = 0x54410002,
                     tag_cmdline = 0x54410009;
  constexpr uint32_t max_words = 4096;  // bounds the walk over a damaged list
  // Leaves room for the longest walk, 4096 words or 16 KiB, below the top of the address space.
  if (address % 4 != 0 || address > UINTPTR_MAX - 4 * max_words) return false;
  const uint8_t* tags = at(address);
  // A tag starts with its size in words, header included, followed by its identifier; hence the
  // offset of 4.
  if (load_le32(tags + 4) != tag_core) return false;
  line_text("bootdata", "atags");
  uint32_t offset = 0, memory_index = 0;
  while (offset + 2 <= max_words) {
    uint32_t words = load_le32(tags + 4 * offset), tag = load_le32(tags + 4 * offset + 4);
    // Tested before the size, because the closing tag has a size of 0, which the check below would
    // take for damage.
    if (tag == tag_none) {
      line_text("atag.walk", "ok");
      return true;
    }
    // A size of 0 would keep the loop on the same tag for ever, and one beyond the remaining words
    // would lead the body reads past the bound.
    if (words < 2 || words > max_words - offset) break;
    const uint8_t* body = tags + 4 * offset + 8;
    if (tag == tag_mem && words >= 4) {
      put("probe: atag.mem.");
      put_dec(memory_index++);
      put_char('=');
      put_hex(load_le32(body + 4));  // start
      put_char(' ');
      put_hex(load_le32(body));  // size
      end_line();
    } else if (tag == tag_cmdline && words > 2) {
      uint32_t length = 0;
      while (length < 4 * (words - 2) && body[length] != 0) ++length;
      begin_line("atag.cmdline");
      // Passes the NUL along when there is one, since put_value quotes only NUL-terminated text:
      // "abc" goes out with length 4. Without it, the bytes are printed as numbers.
      put_value(body, length < 4 * (words - 2) ? length + 1 : length);
      end_line();
    }
    offset += words;
  }
  // Still true: the list was recognised and "bootdata" already printed, so the caller must not add
  // "none".
  line_text("atag.walk", "error");
  return true;
}

// The tree is tried first, and tags only when its magic is absent; a tree with a bad header is
// reported as such.
void report_boot_data(uintptr_t address) {
  FdtBlob blob;
  switch (fdt_open(address, blob)) {
    case FdtOpen::ok:
      line_text("bootdata", "fdt");
      report_fdt(blob);
      report_uefi(blob);
      return;
    case FdtOpen::bad_header:
      line_text("bootdata", "fdt-bad-header");
      return;
    case FdtOpen::no_magic:
      if (!report_atags(address)) line_text("bootdata", "none");
      return;
  }
}

}  // namespace
}  // namespace probe

using namespace probe;

// The separate declaration gives the record C linkage, so that assembly can fill it under its
// plain name.
extern "C" EntryRecord entry_record;
EntryRecord entry_record;

// Prints the report between a "begin" and an "end" line. The status gathers the CRC, MMU and data
// cache checks; what the boot data holds does not change it.
extern "C" uint32_t probe_main(const EntryRecord* record_pointer) {
  const EntryRecord& record = *record_pointer;
  line_text("begin", PROBE_VARIANT);
  line_hex("r0", record.r0);
  line_hex("r1", record.r1);
  line_hex("r2", record.r2);
  line_hex("cpsr", record.cpsr);
  line_text("mode", mode_name(record.cpsr));
  line_hex("midr", record.midr);
  line_hex("sctlr", record.sctlr);
  bool hyp = (record.cpsr & psr_mode_mask) == psr_mode_hyp;
  if (hyp) line_hex("hsctlr", record.hsctlr);
  line_hex("address", record.address);
  if (record.has_counter) {
    begin_line("cntvct");
    put_hex64(record.cntvct);
    end_line();
  }

  uint32_t status = check_crc(record);
  // The translation regime in force: HYP's own in HYP mode, else PL1's.
  uint32_t control = hyp ? record.hsctlr : record.sctlr;
  line_text("check.mmu", control & control_mmu ? "on" : "off");
  line_text("check.dcache", control & control_dcache ? "on" : "off");
  // The bits add up: a good CRC with both MMU and data cache on gives 2 + 4 = 6.
  if (control & control_mmu) status |= status_mmu;
  if (control & control_dcache) status |= status_dcache;

  report_boot_data(record.r2);
  begin_line("status");
  put_dec(status);
  end_line();
  line_text("end", PROBE_VARIANT);
  return status;
}

extern "C" void probe_exit(uint32_t status) {
  // The extended call takes a pointer to two words, the reason and the exit code, and so can pass
  // on the status itself.
  const uint32_t block[2] = {SEMIHOST_APPLICATION_EXIT, status};
  (void)semihost_call(SEMIHOST_SYS_EXIT_EXTENDED, reinterpret_cast<uintptr_t>(block));
  // A host without the extended call still learns pass or fail.
  (void)semihost_call(SEMIHOST_SYS_EXIT,
                      status == 0 ? SEMIHOST_APPLICATION_EXIT : SEMIHOST_RUNTIME_ERROR);
  // Reached only if the host ends the run on neither call; the function is declared noreturn and
  // must not fall through.
  for (;;) {
  }
}
