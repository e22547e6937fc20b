// Extra report of the UEFI flavour of the probe (built with PROBE_UEFI_REPORT):
// the final memory map and the system table's configuration tables named by
// the "kovra,uefi-*" properties of "/chosen" (with a walk of the TPM event
// log the stub copied), a hash of the RAM disk it names, the PCI devices of
// buses 0 and 1 with their command registers, and the ramfb display's mode
// as the device holds it. Other flavours print nothing.
// Same running state as probe.cpp.
#pragma once

#include "fdt.h"

namespace probe {

#if defined(PROBE_UEFI_REPORT)
void report_uefi(const FdtBlob& blob);
#else
inline void report_uefi(const FdtBlob&) {}
#endif

}  // namespace probe
