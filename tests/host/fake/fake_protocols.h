// LocateProtocol for the fake firmware: protocols a test offers by GUID. The
// fake's own LocateProtocol finds nothing; offering a protocol puts this
// lookup in front of it on the firmware's boot-services table.
#pragma once

#include "efi.h"
#include "fake_firmware.h"


namespace fake {

// From now on LocateProtocol(guid) on fw answers interface. Calls are counted
// as Service::LocateProtocol and take that service's injected failures.
// Offers end with the firmware.
void offer_protocol(Firmware& fw, const EFI_GUID& guid, void* interface);

}  // namespace fake
