// EFI_RNG_PROTOCOL for the fake firmware: which algorithms GetRNG serves and
// the statuses it answers are scripted by a test; the bytes it gives are
// a counting pattern, so that a test can tell them apart from other bytes.
#pragma once

#include <vector>

#include "efi_rng.h"
#include "fake_firmware.h"


namespace fake {

enum class RngAlgorithm { firmware_default, raw, other };

struct RngRequest {
  RngAlgorithm algorithm;
  UINTN length;
};

struct Rng {
  bool raw_supported = true;
  bool default_supported = true;
  // Statuses of the first calls, in order, instead of serving them.
  std::vector<EFI_STATUS> answers;
  uint8_t first_byte = 0x40;  // bytes given: first_byte, first_byte + 1, ...
  std::vector<RngRequest> requests;
};

// Offers the protocol on fw; the record scripts it until the next offer.
Rng& offer_rng(Firmware& fw);

}  // namespace fake
