// Weak stand-ins for entry points that other parts of the boot program
// provide; the real definitions replace them at link time. Each goes away
// once its owner's code is in the tree.
// uefi_image_entry: the firmware's mode, MMU and caches; xz_unpack: after the
// address-table fix-up, on the boot_stack.
#include <stdint.h>

#include "kovra/xz.h"

extern "C" {

// Without the UEFI stub the image refuses to run as a UEFI application.
__attribute__((weak)) uintptr_t uefi_image_entry(void* /*image*/, void* /*system_table*/) {
  constexpr uintptr_t efi_unsupported = 0x80000003;
  return efi_unsupported;
}

__attribute__((weak)) int32_t xz_unpack(const uint8_t* /*input*/, uint32_t /*input_size*/,
                                        uint8_t* /*output*/, uint32_t /*output_room*/,
                                        XzErrorCallback error_callback, uint32_t* written) {
  if (written != nullptr) *written = 0;
  error_callback("Bug in the XZ decompressor");
  return -1;
}

}  // extern "C"
