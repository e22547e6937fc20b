// Copy of the firmware's TPM event log for the kernel.
// State: firmware's mode, MMU and caches as the firmware left them, on the
// firmware's stack, boot services available; no statics (the GUIDs are
// constants reached PC-relatively).
//
// Everything in the log is the firmware's and is read as untrusted: sizes are
// added in 64 bits and a result that does not fit the 32-bit address space
// or a 32-bit size is refused, so a hostile size never leads to a short
// allocation or a read that wraps around memory.
#include "tpm_log.h"

#include <string.h>

#include "byte_order.h"
#include "console.h"
#include "efi_tcg2.h"
#include "firmware.h"

using kovra::address_of_pointer;
using kovra::load_le16;
using kovra::load_le32;
using kovra::load_le64;
using kovra::pointer_at;

namespace {

constexpr uint64_t address_space_end = 0x100000000ull;

void store_le32(uint8_t* at, uint32_t value) {
  for (uint32_t i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Whether [base + offset, base + offset + length) lies below 4 GiB.
bool within_address_space(const uint8_t* base, uint64_t offset, uint64_t length) {
  return address_of_pointer(base) + offset + length <= address_space_end;
}

// Number of algorithms in the log header event that the log's first event carries,
// or 0 when that event is not a sound log header event.
uint32_t log_header_algorithm_count(const uint8_t* first) {
  if (load_le32(first + tcg_event_pcr_index_offset) != 0 ||
      load_le32(first + tcg_event_type_offset) != EV_NO_ACTION) {
    return 0;
  }
  for (uint32_t i = 0; i < tcg_event_sha1_size; ++i) {
    if (first[tcg_event_digest_offset + i] != 0) return 0;
  }
  // The signature, the count and the whole algorithm list must lie within the
  // event's own data before any of it is read.
  const uint64_t data_end =
      uint64_t{tcg_event_header_size} + load_le32(first + tcg_event_size_offset);
  if (data_end < tcg_log_header_algorithms_offset || !within_address_space(first, 0, data_end)) {
    return 0;
  }
  if (memcmp(first + tcg_log_header_signature_offset, tcg_log_header_signature,
             tcg_log_header_signature_size) != 0) {
    return 0;
  }
  const uint32_t count = load_le32(first + tcg_log_header_algorithm_count_offset);
  if (tcg_log_header_algorithms_offset + uint64_t{count} * tcg_log_header_algorithm_entry_size >
      data_end) {
    return 0;
  }
  return count;
}

// Digest size of algorithm id from the first header list entry naming it; false
// when no entry does.
bool log_header_digest_size(const uint8_t* first, uint32_t count, uint16_t id, uint16_t* size) {
  const uint8_t* entry = first + tcg_log_header_algorithms_offset;
  for (uint32_t i = 0; i < count; ++i, entry += tcg_log_header_algorithm_entry_size) {
    if (load_le16(entry) == id) {
      *size = load_le16(entry + 2);
      return true;
    }
  }
  return false;
}

// Bytes of events in the firmware's final-events table, walked with the log's
// first event; the walk stops at the first event that does not measure.
uint32_t final_events_size(const uint8_t* first) {
  const auto* table =
      static_cast<const uint8_t*>(find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
  if (table == nullptr) return 0;
  const uint64_t number_of_events = load_le64(table + tcg2_final_events_count_offset);
  if (number_of_events == 0) return 0;
  const auto count = static_cast<int32_t>(static_cast<uint32_t>(number_of_events));
  uint64_t sum = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint8_t* event = table + tcg2_final_events_first_offset + sum;
    const uint32_t size = tpm_event_size(event, first);
    // A zero size stops the sum for good: every later step would measure
    // this same event again.
    if (size == 0) break;
    if (sum + size > UINT32_MAX ||
        !within_address_space(table, tcg2_final_events_first_offset + sum, size)) {
      break;
    }
    sum += size;
  }
  return static_cast<uint32_t>(sum);
}

}  // namespace

uint32_t tpm_event_size(const uint8_t* event, const uint8_t* first) {
  const uint32_t count = log_header_algorithm_count(first);
  if (count == 0 || load_le32(event + tcg_event2_digest_count_offset) != count) return 0;

  // The event names each digest's algorithm; only the log header event knows
  // how long that algorithm's digest is.
  uint64_t position = tcg_event2_digests_offset;
  for (uint32_t i = 0; i < count; ++i) {
    if (!within_address_space(event, position, 2)) return 0;
    uint16_t digest_size = 0;
    if (!log_header_digest_size(first, count, load_le16(event + position), &digest_size)) return 0;
    position += 2 + digest_size;
  }
  if (!within_address_space(event, position, 4)) return 0;
  const uint32_t event_size = load_le32(event + position);
  if (load_le32(event + tcg_event_type_offset) == 0 && event_size == 0) return 0;
  const uint64_t size = position + 4 + event_size;
  return size <= UINT32_MAX ? static_cast<uint32_t>(size) : 0;
}

void save_tpm_event_log() {
  EFI_TCG2_PROTOCOL* tcg2 = nullptr;
  if (boot_services()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr,
                                      reinterpret_cast<void**>(&tcg2)) != EFI_SUCCESS ||
      tcg2 == nullptr) {
    return;
  }

  EFI_TCG2_EVENT_LOG_FORMAT format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  EFI_PHYSICAL_ADDRESS location = 0;
  EFI_PHYSICAL_ADDRESS last_entry = 0;
  BOOLEAN truncated = 0;
  EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
  if (status != EFI_SUCCESS || location == 0) {
    format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    location = 0;
    last_entry = 0;
    status = tcg2->GetEventLog(tcg2, format, &location, &last_entry, &truncated);
    if (status != EFI_SUCCESS || location == 0) return;
  }

  // Only the low halves are addresses on this processor.
  const auto log_address = static_cast<uint32_t>(location);
  const auto last_address = static_cast<uint32_t>(last_entry);
  const uint8_t* log = pointer_at(log_address);
  const uint8_t* last = pointer_at(last_address);
  uint64_t log_size = 0;
  if (last_entry != 0) {
    if (last_address < log_address) {
      print_message(MSG_ERROR "ERROR: TPM event log ends before it starts\n");
      return;
    }
    log_size = last_address - log_address;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
      log_size += uint64_t{tcg_event_header_size} + load_le32(last + tcg_event_size_offset);
    } else {
      // A last event that does not measure is left out of the copy.
      log_size += tpm_event_size(last, log);
    }
    if (log_size > UINT32_MAX - tpm_log_table_overhead || !within_address_space(log, 0, log_size)) {
      print_message(MSG_ERROR "ERROR: TPM event log does not fit in memory\n");
      return;
    }
  }
  const auto size = static_cast<uint32_t>(log_size);

  uint8_t* table = nullptr;
  if (allocate_from_pool(EFI_MEMORY_TYPE::EfiACPIReclaimMemory, size + tpm_log_table_overhead,
                         reinterpret_cast<void**>(&table)) != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }

  // Events the firmware logs after this first GetEventLog call go to the
  // final-events table only; the kernel needs to know how many were there
  // already, so that it does not count them twice.
  const uint32_t final_size =
      format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_size(log) : 0;

  memset(table, 0, size + tpm_log_table_overhead);
  store_le32(table + tpm_log_table_log_size_offset, size);
  store_le32(table + tpm_log_table_final_events_size_offset, final_size);
  table[tpm_log_table_format_offset] = static_cast<uint8_t>(format);
  if (size != 0) memcpy(table + tpm_log_table_data_offset, log, size);

  if (boot_services()->InstallConfigurationTable(&TPM_LOG_TABLE_GUID, table) != EFI_SUCCESS) {
    (void)boot_services()->FreePool(table);
  }
}
