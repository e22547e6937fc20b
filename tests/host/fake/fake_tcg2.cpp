// The fake EFI_TCG2_PROTOCOL (see fake_tcg2.h).
#include "fake_tcg2.h"

#include "fake_protocols.h"

namespace fake {
namespace {

// One record serves the whole process: get_event_log ignores its protocol argument and finds its
// script here, and the reference that offer_tcg2 returns names this same object, reset by the next
// offer.
Tcg2 tcg2;

EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL*, EFI_TCG2_EVENT_LOG_FORMAT format,
                         EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last_entry,
                         BOOLEAN* truncated) {
  current->log.push_back("GetEventLog");
  // Recorded before the format is looked at, so requests also holds formats that are then refused.
  tcg2.requests.push_back(format);
  const Tcg2Answer* answer = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2     ? &tcg2.crypto_agile
                             : format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 ? &tcg2.tcg_1_2
                                                                           : nullptr;
  if (answer == nullptr) return EFI_INVALID_PARAMETER;
  // A scripted failure returns before the outputs are written, leaving the caller's three values
  // as they were.
  if (answer->status != EFI_SUCCESS) return answer->status;
  *location = answer->location;
  *last_entry = answer->last_entry;
  *truncated = 0;
  return EFI_SUCCESS;
}

}  // namespace

Tcg2& offer_tcg2(Firmware& fw) {
  tcg2 = Tcg2{};
  auto* protocol = static_cast<EFI_TCG2_PROTOCOL*>(fw.arena_alloc(sizeof(EFI_TCG2_PROTOCOL)));
  protocol->GetEventLog = get_event_log;
  offer_protocol(fw, EFI_TCG2_PROTOCOL_GUID, protocol);
  return tcg2;
}

}  // namespace fake
