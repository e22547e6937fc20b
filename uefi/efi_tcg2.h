// The TPM 2.0 pieces of our UEFI layer: EFI_TCG2_PROTOCOL as far as the stub
// calls it (GetEventLog), its log formats, and the final-events table, written
// from the TCG EFI Protocol Specification (family 2.0) and the TCG PC Client
// Platform Firmware Profile (event layouts).
// State: included by the stub, which runs in the firmware's mode (SVC, MMU and
// caches as the firmware left them) on the firmware's stack, before the exit
// from boot services. On the host the same declarations serve the fakes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"


using EFI_TCG2_EVENT_LOG_FORMAT = uint32_t;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

struct EFI_TCG2_PROTOCOL {
  EFI_UNUSED_SERVICE GetCapability;
  EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                            EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                            BOOLEAN* truncated);
  EFI_UNUSED_SERVICE HashLogExtendEvent;
  EFI_UNUSED_SERVICE SubmitCommand;
  EFI_UNUSED_SERVICE GetActivePcrBanks;
  EFI_UNUSED_SERVICE SetActivePcrBanks;
  EFI_UNUSED_SERVICE GetResultOfSetActivePcrBanks;
};

// Event layouts, read with byte helpers at these offsets (the log is the
// firmware's and has no alignment).
// TCG_PCR_EVENT: the TCG 1.2 format, and the first event of a crypto-agile log.
inline constexpr uint32_t tcg_event_pcr_index_offset = 0;     // u32
inline constexpr uint32_t tcg_event_type_offset = 4;          // u32
inline constexpr uint32_t tcg_event_digest_offset = 8;        // 20-byte SHA-1
inline constexpr uint32_t tcg_event_sha1_size = 20;
inline constexpr uint32_t tcg_event_size_offset = 28;         // u32 EventSize
inline constexpr uint32_t tcg_event_header_size = 32;         // event data from here
// The log header event carried as the data of a crypto-agile log's first event,
// offsets from the start of that event.
inline constexpr uint32_t tcg_log_header_signature_offset = 32;  // 16 bytes with NUL
inline constexpr uint32_t tcg_log_header_signature_size = 16;
inline constexpr uint32_t tcg_log_header_algorithm_count_offset = 56;  // u32
inline constexpr uint32_t tcg_log_header_algorithms_offset = 60;  // {u16 id, u16 digest size}
inline constexpr uint32_t tcg_log_header_algorithm_entry_size = 4;
constexpr char tcg_log_header_signature[tcg_log_header_signature_size] = "Spec ID Event03";
// TCG_PCR_EVENT2: the crypto-agile format.
inline constexpr uint32_t tcg_event2_digest_count_offset = 8;  // u32
inline constexpr uint32_t tcg_event2_digests_offset = 12;      // {u16 id, digest bytes}...
inline constexpr uint32_t EV_NO_ACTION = 3;

// EFI_TCG2_FINAL_EVENTS_TABLE: Version u64, NumberOfEvents u64, then the
// events logged after the first GetEventLog call, in the crypto-agile format.
inline constexpr uint32_t tcg2_final_events_count_offset = 8;
inline constexpr uint32_t tcg2_final_events_first_offset = 16;

constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID =
    make_efi_guid(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    make_efi_guid(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);

#if __SIZEOF_POINTER__ == 4
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28);
#endif
