// The TPM event log handed to the kernel: the firmware's log, as
// EFI_TCG2_PROTOCOL gives it, copied into a configuration table that outlives
// boot services.
// State: firmware's mode, MMU and caches as the firmware left them, on the
// firmware's stack, boot services available; no statics.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"


// Read by the kernel under TPM_LOG_TABLE_GUID, packed and little-endian:
// log_size u32, final_events_size u32, log_format u8, then log_size bytes of
// log and three zero bytes. The record is the fixed head; the table is
// log_size + tpm_log_table_overhead bytes.
struct TpmEventLogTable {
  uint8_t log_size[4];
  uint8_t final_events_size[4];  // bytes of events in the final-events table at the copy
  uint8_t log_format;            // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
};
static_assert(sizeof(TpmEventLogTable) == 9);
inline constexpr uint32_t tpm_log_table_log_size_offset = 0;
inline constexpr uint32_t tpm_log_table_final_events_size_offset = 4;
inline constexpr uint32_t tpm_log_table_format_offset = 8;
inline constexpr uint32_t tpm_log_table_data_offset = 9;
inline constexpr uint32_t tpm_log_table_overhead = 12;  // the head and the three zero bytes
static_assert(offsetof(TpmEventLogTable, final_events_size) ==
              tpm_log_table_final_events_size_offset);
static_assert(offsetof(TpmEventLogTable, log_format) == tpm_log_table_format_offset);

constexpr EFI_GUID TPM_LOG_TABLE_GUID =
    make_efi_guid(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);

// Size in bytes of the crypto-agile event at event, with digest sizes from the
// Log header event that first (the log's first event) carries; 0 when either
// fails its checks or the size does not fit in 32 bits. Reads nothing outside
// the two events as their own size fields describe them.
[[nodiscard]] uint32_t tpm_event_size(const uint8_t* event, const uint8_t* first);

// Copies the firmware's log (crypto-agile, else TCG 1.2) into a
// TpmEventLogTable and installs it. Silent when there is no TPM or no log.
void save_tpm_event_log();
