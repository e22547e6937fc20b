// Stack protector of the libraries the image links (libfdt is built with it;
// our own code is not). libfdt reads the guard through its GOT, which
// relocate_library_got makes valid before libfdt first runs.
// Any mode; the guard is initialised data, never written.
#include <stdint.h>

extern "C" {

[[noreturn]] void report_stack_corruption();

// A fixed canary: the boot program has no entropy this early. Its bytes
// include a NUL, a line feed and 0xff to stop string overruns.
uintptr_t __stack_chk_guard = 0x000aff0d;

[[noreturn]] void __stack_chk_fail() { report_stack_corruption(); }

}  // extern "C"
