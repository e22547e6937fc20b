// Probe output device, chosen at build time: a PL011, a 16550 with registers
// 4 bytes apart, an SA-11x0 UART, or semihosting SYS_WRITE0 for boards whose
// UART the probe does not know. Runs in the probe's mode with the MMU off, so
// device registers are reached at their physical addresses. No statics but
// the semihosting line buffer in the BSS.
#include "probe.h"

namespace probe {
namespace {

inline volatile uint32_t& reg(uint32_t offset) {
  return *reinterpret_cast<volatile uint32_t*>(uintptr_t{PROBE_UART_BASE} + offset);
}

}  // namespace

#if defined(PROBE_CONSOLE_PL011)
// PL011 TRM: data register at 0x00, flag register at 0x18 (TXFF = bit 5).
void console_putc(char c) {
  constexpr uint32_t flags = 0x18, transmit_full = 1u << 5;
  while (reg(flags) & transmit_full) {
  }
  reg(0x00) = static_cast<uint8_t>(c);
}
void console_flush() {}

#elif defined(PROBE_CONSOLE_NS16550)
// 16550 with a register shift of 2: THR at 0x00, LSR at 5 << 2 (THRE = bit 5).
// IER bit 6 is the unit enable of the PXA variant; plain 16550s ignore it.
void console_putc(char c) {
  constexpr uint32_t line_status = 5 << 2, holding_empty = 1u << 5;
  constexpr uint32_t interrupt_enable = 1 << 2, unit_enable = 1u << 6;
  reg(interrupt_enable) = unit_enable;
  while (!(reg(line_status) & holding_empty)) {
  }
  reg(0x00) = static_cast<uint8_t>(c);
}
void console_flush() {}

#elif defined(PROBE_CONSOLE_SA11X0)
// SA-1100 developer's manual 11.11: UTCR3 at 0x0c (TXE = bit 1), UTDR at
// 0x14, UTSR1 at 0x20 (TNF = bit 2).
void console_putc(char c) {
  constexpr uint32_t control3 = 0x0c, transmit_enable = 1u << 1, receive_enable = 1u << 0;
  constexpr uint32_t status1 = 0x20, not_full = 1u << 2;
  reg(control3) = transmit_enable | receive_enable;
  while (!(reg(status1) & not_full)) {
  }
  reg(0x14) = static_cast<uint8_t>(c);
}
void console_flush() {}

#elif defined(PROBE_CONSOLE_SEMIHOSTING)
// SYS_WRITE0 takes a NUL-terminated string: collect a line, then send it.
namespace {
char line_buffer[160];
uint32_t line_length;
}  // namespace

void console_flush() {
  if (line_length == 0) return;
  line_buffer[line_length] = '\0';
  (void)semihost_call(SEMIHOST_SYS_WRITE0, reinterpret_cast<uintptr_t>(line_buffer));
  line_length = 0;
}
void console_putc(char c) {
  line_buffer[line_length++] = c;
  if (c == '\n' || line_length == sizeof line_buffer - 1) console_flush();
}

#else
#error "choose PROBE_CONSOLE_PL011, PROBE_CONSOLE_NS16550, PROBE_CONSOLE_SA11X0 or PROBE_CONSOLE_SEMIHOSTING"
#endif

}  // namespace probe
