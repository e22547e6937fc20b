// The fake EFI_RNG_PROTOCOL (see fake_rng.h).
#include "fake_rng.h"

#include <string.h>

#include "fake_protocols.h"

namespace fake {
namespace {

// Answers GetRNG from one shared record, which offer_rng resets and hands to the test. A call is
// recorded first, then takes a queued answer, and only then fills the buffer.
Rng rng;

EFI_STATUS get_rng(EFI_RNG_PROTOCOL*, const EFI_GUID* algorithm, UINTN length, uint8_t* value) {
  current->log.push_back("GetRNG");
  const RngAlgorithm kind =
      algorithm == nullptr ? RngAlgorithm::firmware_default
      : memcmp(algorithm, &EFI_RNG_ALGORITHM_RAW, sizeof *algorithm) == 0 ? RngAlgorithm::raw
                                                                           : RngAlgorithm::other;
  rng.requests.push_back({kind, length});
  // Each call uses up one answer; a queued EFI_SUCCESS still has to pass the support check below.
  if (!rng.answers.empty()) {
    const EFI_STATUS answer = rng.answers.front();
    rng.answers.erase(rng.answers.begin());
    if (answer != EFI_SUCCESS) return answer;
  }
  const bool served = (kind == RngAlgorithm::firmware_default && rng.default_supported) ||
                      (kind == RngAlgorithm::raw && rng.raw_supported);
  if (!served) return EFI_UNSUPPORTED;
  // The bytes count up and wrap at 256: from 254, four bytes are 254, 255, 0, 1.
  for (UINTN i = 0; i < length; ++i) value[i] = static_cast<uint8_t>(rng.first_byte + i);
  return EFI_SUCCESS;
}

}  // namespace

Rng& offer_rng(Firmware& fw) {
  rng = Rng{};
  auto* protocol = static_cast<EFI_RNG_PROTOCOL*>(fw.arena_alloc(sizeof(EFI_RNG_PROTOCOL)));
  protocol->GetRNG = get_rng;
  offer_protocol(fw, EFI_RNG_PROTOCOL_GUID, protocol);
  return rng;
}

}  // namespace fake
