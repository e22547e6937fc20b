// Secure Boot state of the UEFI stub.
// State: firmware's mode, MMU and caches as the firmware left them, on the
// firmware's stack, boot services available; no statics.
#include "secure_boot.h"

#include "console.h"
#include "efi.h"
#include "firmware.h"

namespace {

EFI_STATUS read_byte_variable(const CHAR16* name, const EFI_GUID& vendor, uint32_t* attributes,
                              uint8_t* value) {
  UINTN size = 1;
  return runtime_services()->GetVariable(name, &vendor, attributes, &size, value);
}

}  // namespace

SecureBootState query_secure_boot_state() {
  static constexpr auto secure_boot_name = efi_text(u"SecureBoot");
  static constexpr auto setup_mode_name = efi_text(u"SetupMode");
  static constexpr auto mok_state_name = efi_text(u"MokSBStateRT");

  // A firmware that reports success without data must not turn the check
  // off: the byte starts at the value that counts as enabled.
  uint8_t secure_boot = 1;
  const EFI_STATUS status =
      read_byte_variable(secure_boot_name.units, EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) return SecureBootState::secure_boot_disabled;
  if (status != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return SecureBootState::secure_boot_unknown;
  }

  uint8_t setup_mode = 0;
  (void)read_byte_variable(setup_mode_name.units, EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return SecureBootState::secure_boot_disabled;

  // A volatile "MokSBStateRT" of 1: the machine's owner turned validation off.
  uint8_t mok_state = 0;
  uint32_t attributes = 0;
  if (read_byte_variable(mok_state_name.units, MOK_VENDOR_GUID, &attributes, &mok_state) ==
          EFI_SUCCESS &&
      (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1) {
    return SecureBootState::secure_boot_disabled;
  }

  print_message(MSG_INFO "UEFI Secure Boot is enabled.\n");
  return SecureBootState::secure_boot_enabled;
}
