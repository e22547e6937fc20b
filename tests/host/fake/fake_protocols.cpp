// LocateProtocol over the protocols a test offered (see fake_protocols.h).
#include "fake_protocols.h"

#include <string.h>

#include <utility>
#include <vector>

namespace fake {
namespace {

using LocateProtocolService = EFI_STATUS (*)(const EFI_GUID*, void*, void**);

struct Offers {
  const Firmware* owner = nullptr;
  LocateProtocolService fallback = nullptr;
  std::vector<std::pair<EFI_GUID, void*>> protocols;
};
Offers offers;

EFI_STATUS locate_offered_protocol(const EFI_GUID* guid, void* registration, void** interface) {
  if (current == offers.owner) {
    for (const auto& [offered, protocol] : offers.protocols) {
      if (memcmp(offered.bytes, guid->bytes, sizeof guid->bytes) != 0) continue;
      current->note(Service::LocateProtocol, "LocateProtocol");
      EFI_STATUS status;
      if (current->consume_failure(Service::LocateProtocol, &status)) return status;
      *interface = protocol;
      return EFI_SUCCESS;
    }
  }
  return offers.fallback(guid, registration, interface);
}

}  // namespace

void offer_protocol(Firmware& fw, const EFI_GUID& guid, void* interface) {
  EFI_BOOT_SERVICES* boot = fw.system_table()->BootServices;
  // A firmware whose table does not lead here yet is a new one, even when it
  // took the place of an earlier one at the same address.
  if (offers.owner != &fw || boot->LocateProtocol != locate_offered_protocol) {
    offers.owner = &fw;
    offers.fallback = boot->LocateProtocol;
    offers.protocols.clear();
    boot->LocateProtocol = locate_offered_protocol;
  }
  offers.protocols.emplace_back(guid, interface);
}

}  // namespace fake
