// EFI_TCG2_PROTOCOL for the fake firmware: GetEventLog answers that a test
// scripts per log format. The logs themselves are test data in the arena.
#pragma once

#include <vector>

#include "efi_tcg2.h"
#include "fake_firmware.h"


namespace fake {

struct Tcg2Answer {
  EFI_STATUS status = EFI_UNSUPPORTED;
  uint64_t location = 0;    // written on success only
  uint64_t last_entry = 0;
};

struct Tcg2 {
  Tcg2Answer crypto_agile;  // EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
  Tcg2Answer tcg_1_2;       // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
  std::vector<EFI_TCG2_EVENT_LOG_FORMAT> requests;  // formats asked, in order
};

// Offers the protocol on fw; the record scripts it until the next offer.
Tcg2& offer_tcg2(Firmware& fw);

}  // namespace fake
