// Constants shared by the probe's assembly entry, its C++ report and the
// post-link sealing step (seal.py reads the header words by these offsets).
#pragma once

// Header words at the probe's first bytes, after the branch at offset 0.
#define PROBE_MAGIC 0x4252504b  // "KPRB" in memory order
#define PROBE_HEADER_MAGIC 4
#define PROBE_HEADER_SIZE 8     // bytes of the loaded file
#define PROBE_HEADER_CRC 12     // CRC32 of the file without these four bytes
#define PROBE_HEADER_END 16     // first byte after the CRC word
#define PROBE_HEADER_BSS 16     // bytes of BSS the probe needs after the file

// EntryRecord field offsets (checked against the record in probe.h).
#define ENTRY_R0 0
#define ENTRY_R1 4
#define ENTRY_R2 8
#define ENTRY_CPSR 12
#define ENTRY_MIDR 16
#define ENTRY_SCTLR 20
#define ENTRY_HSCTLR 24
#define ENTRY_ADDRESS 28
#define ENTRY_HAS_COUNTER 32
#define ENTRY_CNTVCT 40
#define ENTRY_RECORD_SIZE 48

// Main ID register: the architecture field 0xF means the CPUID scheme, the
// only one under which the ID_* registers exist (ARMv7 ARM B4.1.105).
#define MIDR_ARCH_MASK 0x000f0000
#define MIDR_ARCH_CPUID 0x000f0000

// Semihosting operations (ARM semihosting specification).
#define SEMIHOST_SYS_WRITE0 0x04
#define SEMIHOST_SYS_EXIT 0x18
#define SEMIHOST_SYS_EXIT_EXTENDED 0x20
#define SEMIHOST_APPLICATION_EXIT 0x20026
#define SEMIHOST_RUNTIME_ERROR 0x20023
