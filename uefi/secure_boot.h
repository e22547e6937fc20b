// Whether UEFI Secure Boot is in force, from the firmware's variables.
// State: firmware's mode and MMU, firmware's stack, boot services available.
#pragma once

#include <stdint.h>


enum class SecureBootState : uint32_t {
  secure_boot_unknown = 1,
  secure_boot_disabled = 2,
  secure_boot_enabled = 3,
};

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT"; allocates nothing.
[[nodiscard]] SecureBootState query_secure_boot_state();

