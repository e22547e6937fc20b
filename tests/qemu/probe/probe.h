// Probe kernel: shared records and helpers. Runs as a kernel entered by the
// boot image: ARM state, MMU and caches off (the probe checks that), SVC or HYP
// mode, on its own stack in its BSS. No statics hold pointers: the probe is
// entered wherever it was decompressed and never fixes addresses up.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "probe_layout.h"

namespace probe {

// What probe_entry recorded before touching anything; filled by assembly.
struct EntryRecord {
  uint32_t r0;
  uint32_t r1;
  uint32_t r2;
  uint32_t cpsr;
  uint32_t midr;
  uint32_t sctlr;
  uint32_t hsctlr;       // valid only when entered in HYP mode
  uint32_t address;      // running address of the probe's first byte
  uint32_t has_counter;  // 1 when cntvct was read (generic timer present)
  uint32_t reserved;
  uint64_t cntvct;
};
static_assert(offsetof(EntryRecord, r0) == ENTRY_R0);
static_assert(offsetof(EntryRecord, r1) == ENTRY_R1);
static_assert(offsetof(EntryRecord, r2) == ENTRY_R2);
static_assert(offsetof(EntryRecord, cpsr) == ENTRY_CPSR);
static_assert(offsetof(EntryRecord, midr) == ENTRY_MIDR);
static_assert(offsetof(EntryRecord, sctlr) == ENTRY_SCTLR);
static_assert(offsetof(EntryRecord, hsctlr) == ENTRY_HSCTLR);
static_assert(offsetof(EntryRecord, address) == ENTRY_ADDRESS);
static_assert(offsetof(EntryRecord, has_counter) == ENTRY_HAS_COUNTER);
static_assert(offsetof(EntryRecord, cntvct) == ENTRY_CNTVCT);
static_assert(sizeof(EntryRecord) == ENTRY_RECORD_SIZE);

// Output device chosen at build time (console.cpp).
void console_putc(char c);
void console_flush();

// Report writer: one "probe: key=value" line at a time.
void put(const char* text);
void put_char(char c);
void put_hex(uint32_t value, uint32_t digits = 8);
void put_hex64(uint64_t value);
void put_dec(uint32_t value);
void begin_line(const char* key);  // "probe: " key "="
void end_line();

// Value of a device-tree property or a string from memory, in the report's
// notation: "text" (strings, comma-separated lists), <hex words>, [hex bytes].
void put_value(const uint8_t* data, uint32_t length);

// Byte-order helpers: device trees are big-endian, UEFI tables little-endian.
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint64_t load_be64(const uint8_t* p) {
  return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}
inline uint32_t load_le32(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}
inline uint64_t load_le64(const uint8_t* p) {
  return (uint64_t{load_le32(p + 4)} << 32) | load_le32(p);
}
inline const uint8_t* at(uintptr_t address) { return reinterpret_cast<const uint8_t*>(address); }

bool same_text(const char* a, uint32_t a_length, const char* b);

}  // namespace probe

extern "C" {
// Semihosting call (operation in r0, argument in r1); returns r0.
uint32_t semihost_call(uint32_t operation, uintptr_t argument);
// Builds and prints the report; returns the exit status (0 = self-checks pass).
uint32_t probe_main(const probe::EntryRecord* record);
// Ends QEMU with the status; never returns.
[[noreturn]] void probe_exit(uint32_t status);
}
