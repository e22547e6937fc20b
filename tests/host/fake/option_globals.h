// The stub's option globals (and the graphics request the options fill) as
// they are when the image is loaded, for tests that run the road or the
// option parser more than once in one process. Host only.
#pragma once

#include "graphics_option.h"
#include "options.h"

// Hidden like the stub's own records, which it holds.
#pragma GCC visibility push(hidden)

namespace fake {

struct OptionGlobals {
  int32_t log_threshold;
  uint8_t nokaslr;
  uint8_t noinitrd;
  uint8_t novamap;
  uint8_t disable_early_pci_dma;
  uint8_t nochunk;
  uint8_t efi_clear_flag;
  FramebufferRequest framebuffer_request;
};

inline OptionGlobals read_option_globals() {
  return {log_threshold, opt_nokaslr, opt_noinitrd,       opt_novamap,
          opt_disable_early_pci_dma, opt_nochunk, opt_efi_clear_flag, framebuffer_request};
}

// Read before main, so before any test has changed them: the values the
// globals have in the binary's initialised data. The globals are constant
// initialised, so no dynamic initialiser can run before this one reads them.
inline const OptionGlobals option_globals_as_loaded = read_option_globals();

// Back to the load-time values, so that every test runs with the binary's
// own defaults (which a test of their own compares with the intended ones).
inline void reset_option_globals() {
  const OptionGlobals& loaded = option_globals_as_loaded;
  log_threshold = loaded.log_threshold;
  opt_nokaslr = loaded.nokaslr;
  opt_noinitrd = loaded.noinitrd;
  opt_novamap = loaded.novamap;
  opt_disable_early_pci_dma = loaded.disable_early_pci_dma;
  opt_nochunk = loaded.nochunk;
  opt_efi_clear_flag = loaded.efi_clear_flag;
  framebuffer_request = loaded.framebuffer_request;
}

}  // namespace fake

#pragma GCC visibility pop
