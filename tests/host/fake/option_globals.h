// The stub's option globals as they are when the image is loaded, for tests
// that run the road or the option parser more than once in one process.
// Host only.
#pragma once

#include "options.h"

namespace fake {

inline void reset_option_globals() {
  log_threshold = log_threshold_default;
  opt_nokaslr = 1;
  opt_noinitrd = 0;
  opt_novamap = 0;
  opt_disable_early_pci_dma = 0;
  opt_nochunk = 0;
  opt_efi_clear_flag = 0;
}

}  // namespace fake
