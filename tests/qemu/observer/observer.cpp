// The cache-maintenance observer: QEMU models no caches, so a boot image
// that forgets to clean the kernel out of its data cache still boots there.
// This program makes the maintenance visible instead. In HYP it plays the
// boot loader (the image copied where a road wants it, QEMU's device tree
// moved out of the kernel's way) or the firmware (a flat MMU with the caches
// on, then a call into firmware_reentry), sets HSTR to trap every CP15
// access of CRn 1, 7 and 8 made from SVC (and of CRn 0 on a road that shows
// the image another processor's cache type), and enters the image in SVC.
// Each trapped access is printed through semihosting as one line,
//   obs: NAME r|w VALUE pc=ADDRESS sctlr=SCTLR
// (the operation, read or write, the value of its register, where the image
// issued it and the guest's SCTLR before it), interleaved in program order
// with the image's own semihosting messages. run_observer.py reads the lines.
// Cache and barrier operations are stepped over (QEMU has nothing for them to
// do), TLB operations are carried out from HYP, SCTLR reads and writes are
// carried out on the guest's register, so the guest runs as it would untrapped.
// State: HYP mode, HYP MMU and caches off, on the observer's HYP stack;
// no interrupts.
#include <stddef.h>
#include <stdint.h>

#include "kovra/byte_order.h"
#include "params.h"

namespace observer {

// The guest's registers as the trap entry saves them: r0-r12, then LR_usr.
struct Frame {
  uint32_t r[13];
  uint32_t lr_usr;
};
static_assert(sizeof(Frame) == 14 * 4);

}  // namespace observer

extern "C" {
[[noreturn]] void observer_enter_guest(uint32_t pc, uint32_t r0, uint32_t r1, uint32_t r2);
void observer_set_traps(uint32_t hstr);
void observer_enable_guest_mmu(const uint32_t* table, uint32_t sctlr_bits);
void observer_invalidate_tlb();
uint32_t observer_read_sctlr();
void observer_write_sctlr(uint32_t value);
uint32_t observer_read_midr();
uint32_t observer_read_mpidr();
uint32_t observer_read_ctr();
uint32_t observer_read_id_pfr1();
uint32_t observer_read_id_mmfr0();
uint32_t observer_read_id_mmfr1();
uint32_t observer_read_id_isar4();
uint32_t observer_read_sp_svc();
uint32_t observer_read_lr_svc();

[[noreturn]] void observer_main();
uint32_t observer_trap(observer::Frame* frame, uint32_t hsr, uint32_t elr, uint32_t spsr);
[[noreturn]] void observer_hyp_unexpected(uint32_t slot, uint32_t hsr, uint32_t elr);
[[noreturn]] void observer_guest_exception(uint32_t slot, uint32_t lr);
}

namespace observer {
namespace {

// ---------------------------------------------------------------- output

constexpr uint32_t semihosting_write0 = 0x04;
constexpr uint32_t semihosting_exit_extended = 0x20;
constexpr uint32_t semihosting_application_exit = 0x20026;

uint32_t semihost(uint32_t operation, const void* argument) {
  register uint32_t r0 asm("r0") = operation;
  register const void* r1 asm("r1") = argument;
  asm volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

// One output line, built up and printed with a single semihosting call so
// that it never splits.
class Line {
 public:
  Line& text(const char* s) {
    while (*s != 0 && length_ + 1 < sizeof(buffer_)) {
      buffer_[length_++] = *s++;
    }
    return *this;
  }
  Line& hex(uint32_t value) {
    char digits[9];
    for (int i = 0; i < 8; ++i) {
      const uint32_t digit = (value >> (28 - 4 * i)) & 0xf;
      digits[i] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    }
    digits[8] = 0;
    return text(digits);
  }
  Line& number(uint32_t value) {
    char digits[11];
    int n = 10;
    digits[n] = 0;
    do {
      digits[--n] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    return text(digits + n);
  }
  void print() {
    buffer_[length_] = 0;
    semihost(semihosting_write0, buffer_);
    length_ = 0;
  }

 private:
  char buffer_[160];
  uint32_t length_ = 0;
};

[[noreturn]] void exit_with(uint32_t code) {
  const uint32_t block[2] = {semihosting_application_exit, code};
  semihost(semihosting_exit_extended, block);
  for (;;) {
  }
}

// Ends the run: the runner sees the line and QEMU's exit status 3.
[[noreturn]] void fail(Line& line) {
  line.text("\n").print();
  exit_with(3);
}

// ---------------------------------------------------------------- the trap

// HSR for a trapped MCR/MRC (ARMv7 ARM, the HSR encodings): EC [31:26] = 0x03, IL [25],
// CV [24], COND [23:20], opc2 [19:17], opc1 [16:14], CRn [13:10], Rt [8:5],
// CRm [4:1], direction [0] (1: read).
constexpr uint32_t ec_cp15_mcr_mrc = 0x03;
struct Access {
  uint32_t ec, opc1, crn, crm, opc2, rt;
  bool read, il, cv;
  uint32_t cond;
};
constexpr Access decode(uint32_t hsr) {
  return Access{hsr >> 26,         (hsr >> 14) & 7,  (hsr >> 10) & 0xf, (hsr >> 1) & 0xf,
                (hsr >> 17) & 7,   (hsr >> 5) & 0xf, (hsr & 1) != 0,    ((hsr >> 25) & 1) != 0,
                ((hsr >> 24) & 1) != 0, (hsr >> 20) & 0xf};
}
static_assert(decode(0x0fe21c1c).crm == 14 && decode(0x0fe21c1c).opc2 == 1);  // DCCIMVAC r0
static_assert(decode(0x0fe41cfc).rt == 7 && decode(0x0fe41cfc).opc2 == 2);    // DCCISW r7
static_assert(decode(0x0fe0216e).crn == 8 && decode(0x0fe0216e).rt == 11);   // TLBIALL r11

// What the observer does for an operation besides recording it.
enum class Effect : uint8_t {
  none,      // cache, branch-predictor and barrier operations: nothing to do in QEMU
  tlb,       // TLB maintenance: invalidate the whole TLB from HYP
  sctlr,     // the guest's control register: read or write it from HYP
  identify,  // an identification register (CRn 0, trapped only when CTR is faked):
             // answered, not recorded
};

struct Cp15Op {
  uint8_t opc1, crn, crm, opc2;
  Effect effect;
  const char* name;
  uint32_t (*read)() = nullptr;  // for Effect::identify
};

// Every CRn 1, 7 and 8 operation an ARMv7 (or older) image may issue; names
// as in the ARMv7 ARM and kovra/arm/cp15.h.
constexpr Cp15Op known_ops[] = {
    {0, 0, 0, 0, Effect::identify, "MIDR", observer_read_midr},
    {0, 0, 0, 1, Effect::identify, "CTR", observer_read_ctr},
    {0, 0, 0, 5, Effect::identify, "MPIDR", observer_read_mpidr},
    {0, 0, 1, 1, Effect::identify, "ID_PFR1", observer_read_id_pfr1},
    {0, 0, 1, 4, Effect::identify, "ID_MMFR0", observer_read_id_mmfr0},
    {0, 0, 1, 5, Effect::identify, "ID_MMFR1", observer_read_id_mmfr1},
    {0, 0, 2, 4, Effect::identify, "ID_ISAR4", observer_read_id_isar4},
    {0, 1, 0, 0, Effect::sctlr, "SCTLR"},
    {0, 7, 0, 0, Effect::none, "CACHE_INV_740"},
    {0, 7, 1, 0, Effect::none, "ICIALLUIS"},
    {0, 7, 1, 6, Effect::none, "BPIALLIS"},
    {0, 7, 5, 0, Effect::none, "ICIALLU"},
    {0, 7, 5, 1, Effect::none, "ICIMVAU"},
    {0, 7, 5, 4, Effect::none, "CP15ISB"},
    {0, 7, 5, 6, Effect::none, "BPIALL"},
    {0, 7, 5, 7, Effect::none, "BPIMVA"},
    {0, 7, 6, 0, Effect::none, "DCIALL"},
    {0, 7, 6, 1, Effect::none, "DCIMVAC"},
    {0, 7, 6, 2, Effect::none, "DCISW"},
    {0, 7, 7, 0, Effect::none, "IDCIALL"},
    {0, 7, 10, 1, Effect::none, "DCCMVAC"},
    {0, 7, 10, 2, Effect::none, "DCCSW"},
    {0, 7, 10, 4, Effect::none, "CP15DSB"},
    {0, 7, 10, 5, Effect::none, "CP15DMB"},
    {0, 7, 11, 1, Effect::none, "DCCMVAU"},
    {0, 7, 14, 0, Effect::none, "DCCIALL"},
    {0, 7, 14, 1, Effect::none, "DCCIMVAC"},
    {0, 7, 14, 2, Effect::none, "DCCISW"},
    {0, 7, 15, 0, Effect::none, "UCCIALL"},
    {0, 8, 3, 0, Effect::tlb, "TLBIALLIS"},
    {0, 8, 3, 1, Effect::tlb, "TLBIMVAIS"},
    {0, 8, 3, 2, Effect::tlb, "TLBIASIDIS"},
    {0, 8, 3, 3, Effect::tlb, "TLBIMVAAIS"},
    {0, 8, 5, 0, Effect::tlb, "ITLBIALL"},
    {0, 8, 5, 1, Effect::tlb, "ITLBIMVA"},
    {0, 8, 5, 2, Effect::tlb, "ITLBIASID"},
    {0, 8, 6, 0, Effect::tlb, "DTLBIALL"},
    {0, 8, 6, 1, Effect::tlb, "DTLBIMVA"},
    {0, 8, 6, 2, Effect::tlb, "DTLBIASID"},
    {0, 8, 7, 0, Effect::tlb, "TLBIALL"},
    {0, 8, 7, 1, Effect::tlb, "TLBIMVA"},
    {0, 8, 7, 2, Effect::tlb, "TLBIASID"},
    {0, 8, 7, 3, Effect::tlb, "TLBIMVAA"},
};

const Cp15Op* find_op(const Access& a) {
  for (const Cp15Op& op : known_ops) {
    if (op.opc1 == a.opc1 && op.crn == a.crn && op.crm == a.crm && op.opc2 == a.opc2) {
      return &op;
    }
  }
  return nullptr;
}

constexpr uint32_t psr_mode_mask = 0x1f;
constexpr uint32_t psr_mode_svc = 0x13;
constexpr uint32_t psr_t = 1u << 5;

// The condition of a conditional trapped instruction against the guest's
// flags (ARMv7 ARM, conditional execution).
constexpr bool condition_holds(uint32_t cond, uint32_t psr) {
  const bool n = (psr >> 31) & 1, z = (psr >> 30) & 1, c = (psr >> 29) & 1, v = (psr >> 28) & 1;
  bool holds = true;
  switch (cond >> 1) {
    case 0: holds = z; break;
    case 1: holds = c; break;
    case 2: holds = n; break;
    case 3: holds = v; break;
    case 4: holds = c && !z; break;
    case 5: holds = n == v; break;
    case 6: holds = !z && n == v; break;
    default: return true;  // AL
  }
  return (cond & 1) != 0 ? !holds : holds;
}
static_assert(condition_holds(0x0, 1u << 30) && !condition_holds(0x1, 1u << 30));  // EQ, NE
static_assert(condition_holds(0xb, 1u << 31) && !condition_holds(0xa, 1u << 31));  // LT, GE

// CTR as the guest reads it: the processor's, or the geometry of another
// processor with smaller lines, so that a line size taken from anywhere but
// CTR shows. Set once before the guest starts.
uint32_t guest_ctr = 0;

// A run that records more than this is stuck in a loop (the largest road
// records about 17000): it ends here rather than filling the log.
constexpr uint32_t record_limit = 500000;
uint32_t records = 0;

[[noreturn]] void unsupported(const char* why, uint32_t hsr, uint32_t elr) {
  Line line;
  line.text("obs: FAIL ").text(why).text(": hsr=").hex(hsr).text(" pc=").hex(elr);
  fail(line);
}

}  // namespace
}  // namespace observer

using namespace observer;

// One trapped access. In: the guest's saved registers, HSR, ELR_hyp (the
// trapped instruction) and SPSR_hyp (the guest's CPSR). Returns where the
// guest resumes: after the instruction.
extern "C" uint32_t observer_trap(Frame* frame, uint32_t hsr, uint32_t elr, uint32_t spsr) {
  const Access a = decode(hsr);
  if (a.ec != ec_cp15_mcr_mrc) {
    unsupported("a trap that is no CP15 access", hsr, elr);
  }
  if ((spsr & psr_t) != 0) {
    unsupported("a trapped access in Thumb state", hsr, elr);
  }
  const uint32_t next = elr + (a.il ? 4 : 2);
  if (a.cv && !condition_holds(a.cond, spsr)) {
    return next;
  }
  const Cp15Op* op = find_op(a);
  const bool answerable =
      op != nullptr && (op->effect == Effect::sctlr || op->effect == Effect::identify);
  if (a.read && !answerable) {
    unsupported("a read this observer cannot answer", hsr, elr);
  }
  if (op != nullptr && op->effect == Effect::identify) {
    if (!a.read || a.rt >= 13) {
      unsupported("a write to an identification register, or a read into r13-r15", hsr, elr);
    }
    frame->r[a.rt] = op->read == observer_read_ctr ? guest_ctr : op->read();
    return next;
  }
  uint32_t value = 0;
  if (!a.read) {
    if (a.rt < 13) {
      value = frame->r[a.rt];
    } else if ((spsr & psr_mode_mask) == psr_mode_svc && a.rt == 13) {
      value = observer_read_sp_svc();
    } else if ((spsr & psr_mode_mask) == psr_mode_svc && a.rt == 14) {
      value = observer_read_lr_svc();
    } else {
      unsupported("a write from a register this observer cannot read", hsr, elr);
    }
  } else if (a.rt >= 13) {
    unsupported("a read into r13-r15", hsr, elr);
  }

  const uint32_t sctlr = observer_read_sctlr();
  if (op != nullptr && op->effect == Effect::sctlr && a.read) {
    value = sctlr;
    frame->r[a.rt] = value;
  }
  Line line;
  line.text("obs: ");
  if (op != nullptr) {
    line.text(op->name);
  } else {
    line.text("CP15:").number(a.opc1).text(":c").number(a.crn);
    line.text(":c").number(a.crm).text(":").number(a.opc2);
  }
  line.text(a.read ? " r " : " w ").hex(value);
  line.text(" pc=").hex(elr).text(" sctlr=").hex(sctlr).text("\n");
  line.print();
  if (++records > record_limit) {
    line.text("obs: FAIL more than ").number(record_limit);
    line.text(" operations: the image does not get anywhere");
    fail(line);
  }

  if (op != nullptr && !a.read) {
    if (op->effect == Effect::sctlr) {
      observer_write_sctlr(value);
    } else if (op->effect == Effect::tlb) {
      observer_invalidate_tlb();
    }
  }
  return next;
}

extern "C" void observer_hyp_unexpected(uint32_t slot, uint32_t hsr, uint32_t elr) {
  Line line;
  line.text("obs: FAIL HYP exception in slot ").number(slot);
  line.text(": hsr=").hex(hsr).text(" elr=").hex(elr);
  fail(line);
}

extern "C" void observer_guest_exception(uint32_t slot, uint32_t lr) {
  Line line;
  line.text("obs: FAIL the guest took the exception of slot ").number(slot).text(", lr=").hex(lr);
  fail(line);
}

namespace observer {
namespace {

// HSTR.Tn traps PL1 accesses to CP15 with CRn n (ARMv7 ARM, HSTR).
constexpr uint32_t hstr_trap(uint32_t crn) { return 1u << crn; }
constexpr uint32_t observed_crn = hstr_trap(1) | hstr_trap(7) | hstr_trap(8);
static_assert(observed_crn == 0x182);
constexpr uint32_t identification_crn = hstr_trap(0);

constexpr uint32_t fdt_magic = 0xd00dfeed;
constexpr uint32_t fdt_totalsize_offset = 4;

// The firmware's flat map: 1 MiB sections, RAM normal write-back cacheable,
// everything else strongly ordered and never executable (ARMv7 ARM, the
// short-descriptor section format).
constexpr uint32_t section = 0x2, section_b = 1u << 2, section_c = 1u << 3;
constexpr uint32_t section_xn = 1u << 4, section_ap_full = 3u << 10;
constexpr uint32_t sctlr_m = 1u << 0, sctlr_c = 1u << 2, sctlr_i = 1u << 12;

alignas(16384) uint32_t firmware_table[4096];

void copy_bytes(uint32_t to, uint32_t from, uint32_t size) {
  auto* d = reinterpret_cast<volatile uint8_t*>(to);
  const auto* s = reinterpret_cast<const volatile uint8_t*>(from);
  for (uint32_t i = 0; i < size; ++i) {
    d[i] = s[i];
  }
}

void build_firmware_map(uint32_t ram_start, uint32_t ram_end) {
  for (uint32_t i = 0; i < 4096; ++i) {
    const uint32_t base = i << 20;
    const bool ram = base >= ram_start && base < ram_end;
    const uint32_t kind = ram ? section_c | section_b : section_xn;
    firmware_table[i] = base | section_ap_full | section | kind;
  }
}

}  // namespace
}  // namespace observer

extern "C" void observer_main() {
  const Params& p = *reinterpret_cast<const Params*>(params_address);
  Line line;
  if (p.magic != params_magic) {
    line.text("obs: FAIL no road parameters at ").hex(params_address);
    fail(line);
  }
  guest_ctr = p.ctr_override != 0 ? p.ctr_override : observer_read_ctr();
  line.text("obs: observer midr=").hex(observer_read_midr());
  line.text(" ctr=").hex(guest_ctr).text("\n");
  line.print();

  if (kovra::load_be32(reinterpret_cast<const void*>(p.tree_source)) != fdt_magic) {
    line.text("obs: FAIL no device tree at ").hex(p.tree_source);
    fail(line);
  }
  const uint32_t tree_size =
      kovra::load_be32(reinterpret_cast<const void*>(p.tree_source + fdt_totalsize_offset));
  copy_bytes(p.tree_target, p.tree_source, tree_size);
  copy_bytes(p.image_address, p.staging, p.image_size);

  if (p.firmware_mmu != 0) {
    build_firmware_map(p.ram_start, p.ram_end);
    observer_enable_guest_mmu(firmware_table, sctlr_m | sctlr_c | sctlr_i);
  }
  observer_set_traps(observed_crn | (p.ctr_override != 0 ? identification_crn : 0));

  const uint32_t entry = p.image_address + p.entry_offset;
  uint32_t r0 = 0, r1 = p.machine_type;
  uint32_t r2 = p.tree_target;
  if (p.entry_kind == EntryKind::firmware) {
    r0 = p.destination;
    r1 = p.tree_target;
    r2 = tree_size;
  }
  line.text("obs: enter ").hex(entry).text(" r0=").hex(r0).text(" r1=").hex(r1).text(" r2=").hex(r2)
      .text(" sctlr=").hex(observer_read_sctlr()).text("\n");
  line.print();
  observer_enter_guest(entry, r0, r1, r2);
}
