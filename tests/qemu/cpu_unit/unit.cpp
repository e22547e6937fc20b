// Processor-unit checks of the start code's cache/MMU and HYP routines, run
// under QEMU where the host cannot: the translation table build_section_map
// writes (window edges, a window cut at 4 GiB, the running code's
// section and the one after it), the registers every routine keeps, and the
// HYP monitor's installation (its GIC steps with a GICv3) and requests. Bare
// metal, no MMU but what the routines turn on; reports through semihosting
// and exits with the count of failures.
//
// Built once per run: UNIT_BASE (the link and load address) and
// UNIT_GIC_VERSION (2: no GIC system registers, 3: a GICv3 with them), which
// must match the machine, so that a run on the wrong one fails.
#include <stdint.h>

#ifndef UNIT_GIC_VERSION
#error "UNIT_GIC_VERSION (2 or 3) must be given"
#endif

extern "C" {
void build_section_map();
void cache_enable();
void cache_disable();
void cache_sync_range();
void install_hyp_monitor();
void hyp_request_vector_base();
void hyp_request_jump();
extern uint32_t hyp_monitor_vectors[];
extern uint32_t test_vectors[];

void unit_call(void (*routine)(), const uint32_t* in, uint32_t* out);
void unit_to_svc();
uint32_t unit_hvc(uint32_t request, uint32_t operand);
uint32_t unit_read_id_pfr1();
uint32_t unit_read_ich_hcr();
void unit_write_ich_hcr(uint32_t value);

void unit_main();
void unit_after_new_table();
void unit_unexpected_exception(uint32_t slot, uint32_t lr);
}

// The compiler's block moves and clears for the local tables and records.
extern "C" void* memcpy(void* to, const void* from, unsigned n) {
  auto* d = static_cast<volatile uint8_t*>(to);
  const auto* s = static_cast<const uint8_t*>(from);
  for (unsigned i = 0; i < n; ++i) d[i] = s[i];
  return to;
}
extern "C" void* memset(void* to, int value, unsigned n) {
  auto* d = static_cast<volatile uint8_t*>(to);
  for (unsigned i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(value);
  return to;
}

namespace {

// ---------------------------------------------------------------- output

uint32_t semihost(uint32_t operation, const void* argument) {
  register uint32_t r0 asm("r0") = operation;
  register const void* r1 asm("r1") = argument;
  asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

void print(const char* text) { semihost(0x04, text); }

void print_hex(uint32_t value) {
  char text[11] = {'0', 'x'};
  for (int i = 0; i < 8; ++i) {
    const uint32_t digit = (value >> (28 - 4 * i)) & 0xf;
    text[2 + i] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
  }
  text[10] = 0;
  print(text);
}

uint32_t failures = 0;

void expect_equal(const char* what, uint32_t got, uint32_t wanted) {
  if (got == wanted) {
    return;
  }
  ++failures;
  print("cpu-unit: FAIL ");
  print(what);
  print(": ");
  print_hex(got);
  print(", expected ");
  print_hex(wanted);
  print("\n");
}

[[noreturn]] void finish() {
  print(failures == 0 ? "cpu-unit: PASS\n" : "cpu-unit: FAILED\n");
  const uint32_t block[2] = {0x20026, failures};
  semihost(0x20, block);
  for (;;) {
  }
}

// ---------------------------------------------------------------- CP15

#define CP15_READER(name, spec)                          \
  uint32_t name() {                                      \
    uint32_t value;                                      \
    asm volatile("mrc " spec : "=r"(value)::"memory");   \
    return value;                                        \
  }
#define CP15_WRITER(name, spec) \
  void name(uint32_t value) { asm volatile("mcr " spec ::"r"(value) : "memory"); }

CP15_READER(read_midr, "p15, 0, %0, c0, c0, 0")
CP15_READER(read_mpidr, "p15, 0, %0, c0, c0, 5")
CP15_READER(read_sctlr, "p15, 0, %0, c1, c0, 0")
CP15_WRITER(write_sctlr, "p15, 0, %0, c1, c0, 0")
CP15_READER(read_hsctlr, "p15, 4, %0, c1, c0, 0")
CP15_READER(read_hcr, "p15, 4, %0, c1, c1, 0")
CP15_WRITER(write_hcr, "p15, 4, %0, c1, c1, 0")
CP15_READER(read_hdcr, "p15, 4, %0, c1, c1, 1")
CP15_WRITER(write_hdcr, "p15, 4, %0, c1, c1, 1")
CP15_READER(read_hstr, "p15, 4, %0, c1, c1, 3")
CP15_WRITER(write_hstr, "p15, 4, %0, c1, c1, 3")
CP15_READER(read_hvbar, "p15, 4, %0, c12, c0, 0")
CP15_READER(read_vpidr, "p15, 4, %0, c0, c0, 0")
CP15_READER(read_vmpidr, "p15, 4, %0, c0, c0, 5")

uint32_t read_mode() {
  uint32_t cpsr;
  asm volatile("mrs %0, cpsr" : "=r"(cpsr));
  return cpsr & 0x1f;
}

constexpr uint32_t mode_svc = 0x13;
constexpr uint32_t mode_hyp = 0x1a;
constexpr uint32_t sctlr_m = 1u << 0, sctlr_c = 1u << 2, sctlr_cp15ben = 1u << 5;
constexpr uint32_t sctlr_itd = 1u << 7, sctlr_sed = 1u << 8, sctlr_i = 1u << 12;
constexpr uint32_t sctlr_wxn = 1u << 19, sctlr_uwxn = 1u << 20;

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// ---------------------------------------------------------------- registers

struct Registers {
  uint32_t r[13];
  uint32_t sp_before;
  uint32_t sp_after;
};

// Calls a routine with distinct values in r0-r12 (r4 = destination, r0, r1
// and r3 as given) and checks that the registers outside `may_change` (a bit per
// register) and sp come back unchanged.
Registers call_keeping(const char* what, void (*routine)(), uint32_t destination,
                       uint32_t r0, uint32_t r1, uint32_t may_change, uint32_t r3 = 0x33333333) {
  uint32_t in[13];
  for (uint32_t i = 0; i < 13; ++i) {
    in[i] = 0x5a5a0000u + i * 0x111u;
  }
  in[0] = r0;
  in[1] = r1;
  in[3] = r3;
  in[4] = destination;
  Registers out{};
  unit_call(routine, in, out.r);
  for (uint32_t i = 0; i < 13; ++i) {
    if ((may_change >> i) & 1) {
      continue;
    }
    char label[64];
    uint32_t n = 0;
    for (const char* c = what; *c != 0 && n < 50; ++c) {
      label[n++] = *c;
    }
    label[n++] = ' ';
    label[n++] = 'r';
    if (i >= 10) {
      label[n++] = '1';
    }
    label[n++] = static_cast<char>('0' + i % 10);
    label[n] = 0;
    expect_equal(label, out.r[i], in[i]);
  }
  expect_equal("sp kept", out.sp_after, out.sp_before);
  return out;
}

constexpr uint32_t regs(uint32_t a) { return 1u << a; }
template <typename... Rest>
constexpr uint32_t regs(uint32_t a, Rest... rest) {
  return (1u << a) | regs(rest...);
}

// ---------------------------------------------------------------- section map

struct MapCase {
  const char* what;
  uint32_t destination;
  uint32_t attribute;
  uint32_t table;
  uint32_t window_first;  // first section inside the window
  uint32_t window_end;    // first section past it (0x1000: up to 4 GiB)
};

void check_section_map() {
  // The routine maps its own section P and P + 1 cacheable and executable; in
  // the last MiB there is no P + 1, and nothing past the table may be written.
  constexpr uint32_t last_section = 4095;
  const uint32_t running_section =
      address(reinterpret_cast<const void*>(&build_section_map)) >> 20;
  const MapCase cases[] = {
      {"map RAM base + 0x8000", 0x40008000, 0x0e, 0x40004000, 0x400, 0x500},
      {"map with the deferred flag", 0x40008001, 0x1e, 0x40004000, 0x400, 0x500},
      {"map window from 256 KiB below T", 0x4010c000, 0x0e, 0x40108000, 0x401, 0x501},
      {"map window up to the running MiB", 0xeff08000, 0x1e, 0xeff04000, 0xeff, 0xfff},
      {"map window from 0xf0000000 ends at 4 GiB", 0xf0008000, 0x0e, 0xf0004000, 0xf00, 0x1000},
      {"map window from 0xf8000000 ends at 4 GiB", 0xf8008000, 0x1e, 0xf8004000, 0xf80, 0x1000},
  };
  for (const MapCase& c : cases) {
    auto* table = reinterpret_cast<volatile uint32_t*>(c.table);
    table[-1] = 0xdeadbeef;
    table[4096] = 0xfeedface;
    Registers out = call_keeping(c.what, build_section_map, c.destination, 0, 0x11111111,
                                 regs(0, 1, 2, 10, 11, 12), c.attribute);
    expect_equal(c.what, out.r[0], c.table);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < 4096; ++i) {
      const bool inside = i >= c.window_first && i < c.window_end;
      uint32_t wanted = (i << 20) | (inside ? 0xc00u | c.attribute : 0xc12u);
      const bool own = i == running_section ||
                       (i == running_section + 1 && running_section != last_section);
      if (own) {
        wanted = (i << 20) | c.attribute | 0xc04u;
      }
      if (table[i] != wanted && wrong++ < 3) {
        expect_equal(c.what, table[i], wanted);
      }
    }
    expect_equal("wrong entries", wrong, 0);
    expect_equal("word below the table", table[-1], 0xdeadbeef);
    expect_equal("word past the table (no entry 4096)", table[4096], 0xfeedface);
  }
}

// ---------------------------------------------------------------- HYP monitor

// GIC system-register interface (ID_PFR1 bits 31-28; ICH_HCR of the GICv3
// architecture).
constexpr uint32_t id_pfr1_gic_mask = 0xfu << 28;

// Before the installation: the machine is the one this build expects, and
// every writable bit of the virtual interface's control is set, so that only
// the monitor can clear it. (QEMU holds ICC_HSRE at 0xf, SRE and Enable set
// whether the monitor writes them or not: ICH_HCR is what shows that the GIC
// steps ran.)
void prepare_gic() {
  const uint32_t present = unit_read_id_pfr1() & id_pfr1_gic_mask;
  if (UNIT_GIC_VERSION < 3) {
    // No system registers: a monitor that touches ICC_HSRE or ICH_HCR takes
    // an undefined instruction into its own vectors, and the run times out.
    expect_equal("ID_PFR1 GIC system registers (none on this machine)", present, 0);
    return;
  }
  expect_equal("ID_PFR1 GIC system registers (GICv3 machine)", present != 0, 1);
  unit_write_ich_hcr(0xffffffff);
  expect_equal("ICH_HCR set by the test before the installation", unit_read_ich_hcr() != 0, 1);
}

void check_gic_after_install() {
  if (UNIT_GIC_VERSION < 3) {
    return;
  }
  expect_equal("ICH_HCR cleared", unit_read_ich_hcr(), 0);
}

void check_install_in_hyp() {
  prepare_gic();
  write_hdcr(0xffffffff);
  write_hcr(1);
  write_hstr(1);
  write_sctlr(read_sctlr() | sctlr_wxn | sctlr_uwxn | sctlr_itd | sctlr_sed);
  call_keeping("install_hyp_monitor in HYP", install_hyp_monitor, 0, 0, 0, regs(4, 7));
  expect_equal("HVBAR", read_hvbar(), address(hyp_monitor_vectors));
  expect_equal("HCR", read_hcr(), 0);
  expect_equal("HSTR", read_hstr(), 0);
  expect_equal("HSCTLR M, C", read_hsctlr() & (sctlr_m | sctlr_c), 0);
  expect_equal("HDCR from all ones", read_hdcr(), 0x1f);
  expect_equal("VPIDR", read_vpidr(), read_midr());
  expect_equal("VMPIDR", read_vmpidr(), read_mpidr());
  const uint32_t sctlr = read_sctlr();
  expect_equal("SCTLR CP15BEN", sctlr & sctlr_cp15ben, sctlr_cp15ben);
  expect_equal("SCTLR ITD, SED, WXN, UWXN",
               sctlr & (sctlr_itd | sctlr_sed | sctlr_wxn | sctlr_uwxn), 0);
  check_gic_after_install();
}

void check_monitor_from_svc() {
  expect_equal("mode after the drop", read_mode(), mode_svc);
  call_keeping("install_hyp_monitor in SVC", install_hyp_monitor, 0, 0, 0, regs(4, 7));
  expect_equal("request 7 answer", unit_hvc(7, 0x1234), 0x0badca11);
  Registers out = call_keeping("hyp_request_vector_base", hyp_request_vector_base, 0,
                               address(hyp_monitor_vectors), 0, regs(0, 1));
  (void)out;
}

void in_hyp_by_request_1() {
  expect_equal("mode after request 1", read_mode(), mode_hyp);
  expect_equal("HVBAR after request 7 and request 0", read_hvbar(),
               address(hyp_monitor_vectors));
  unit_to_svc();
  uint32_t base = address(test_vectors);
  register uint32_t r0 asm("r0") = base;
  asm volatile("bl hyp_request_vector_base" : "+r"(r0)::"r1", "lr", "memory");
  // The next Hypervisor Call from SVC enters the new table at 0x14.
  unit_hvc(0x55, 0);
  print("cpu-unit: FAIL the HVC after request 0 returned\n");
  ++failures;
  finish();
}

// ---------------------------------------------------------------- cache ops

void check_cache_routines() {
  constexpr uint32_t destination = 0x40008000;
  constexpr uint32_t keeps = regs(4, 6, 7, 8);
  constexpr uint32_t all_but_kept = 0x1fff & ~keeps;
  call_keeping("cache_sync_range deferred", cache_sync_range, destination | 1, 0x40000000,
               0x40001000, all_but_kept);
  call_keeping("cache_enable", cache_enable, destination, 0, 0, all_but_kept);
  const uint32_t on = read_sctlr();
  expect_equal("SCTLR M, C, I after cache_enable", on & (sctlr_m | sctlr_c | sctlr_i),
               sctlr_m | sctlr_c | sctlr_i);
  // Over 0x80000000 with unaligned ends: the walk must end.
  call_keeping("cache_sync_range", cache_sync_range, destination, 0x7ffff001, 0x80000fff,
               all_but_kept);
  call_keeping("cache_sync_range to the top line", cache_sync_range, destination, 0xffffffc1,
               0xffffffff, all_but_kept);
  call_keeping("cache_disable", cache_disable, destination, 0, 0, all_but_kept);
  const uint32_t off = read_sctlr();
  expect_equal("SCTLR M, C after cache_disable", off & (sctlr_m | sctlr_c), 0);
  expect_equal("SCTLR I kept by cache_disable", off & sctlr_i, sctlr_i);
}

}  // namespace

extern "C" void unit_unexpected_exception(uint32_t slot, uint32_t lr) {
  print("cpu-unit: FAIL unexpected exception, vector ");
  print_hex(slot);
  print(" lr ");
  print_hex(lr);
  print("\n");
  ++failures;
  finish();
}

// Reached in HYP through test_vectors' Hyp-trap slot.
extern "C" void unit_after_new_table() {
  expect_equal("mode in the new table's slot 5", read_mode(), mode_hyp);
  expect_equal("HVBAR after request 0", read_hvbar(), address(test_vectors));
  unit_to_svc();
  check_cache_routines();
  finish();
}

extern "C" void unit_main() {
  expect_equal("entry mode", read_mode(), mode_hyp);
  check_section_map();
  check_install_in_hyp();
  unit_to_svc();
  check_monitor_from_svc();
  register uint32_t r0 asm("r0") = address(reinterpret_cast<const void*>(&in_hyp_by_request_1));
  asm volatile("bl hyp_request_jump" : "+r"(r0)::"r1", "lr", "memory");
  print("cpu-unit: FAIL request 1 returned\n");
  ++failures;
  finish();
}
