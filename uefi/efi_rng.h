// The random-number pieces of our UEFI layer: EFI_RNG_PROTOCOL and the raw
// algorithm's GUID, written from the UEFI standard (UEFI 2.10 section 37.5).
// State: included by the stub, which runs in the firmware's mode (SVC, MMU and
// caches as the firmware left them) on the firmware's stack, before the exit
// from boot services. On the host the same declarations serve the fakes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"


struct EFI_RNG_PROTOCOL {
  EFI_UNUSED_SERVICE GetInfo;
  // algorithm NULL: the firmware's default algorithm.
  EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN length,
                       uint8_t* value);
};

constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID =
    make_efi_guid(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW =
    make_efi_guid(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);

#if __SIZEOF_POINTER__ == 4
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8);
#endif
