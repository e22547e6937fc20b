// Integer division of the image. ARMv4 and ARMv7-A without the division
// extension have no divide instruction, so the compiler calls the run-time
// ABI's routines (__aeabi_uidiv and friends), built here on one shift-and-
// subtract core. A zero divisor ends in report_divide_by_zero.
// Any mode, no statics.
#pragma once

#include <stdint.h>

#include "names.h"

namespace kovra {

struct Quotient32 {
  uint32_t quotient;
  uint32_t remainder;
};

// Unsigned 32-bit division; divisor != 0.
[[nodiscard]] Quotient32 divide_unsigned(uint32_t dividend, uint32_t divisor);

// Signed division rounding toward zero, the remainder taking the dividend's
// sign (C semantics); divisor != 0. INT32_MIN / -1 wraps to INT32_MIN.
[[nodiscard]] Quotient32 divide_signed(int32_t dividend, int32_t divisor);

}  // namespace kovra

extern "C" {
uint32_t KOVRA_RT(__aeabi_uidiv)(uint32_t dividend, uint32_t divisor);
uint64_t KOVRA_RT(__aeabi_uidivmod)(uint32_t dividend, uint32_t divisor);
int32_t KOVRA_RT(__aeabi_idiv)(int32_t dividend, int32_t divisor);
uint64_t KOVRA_RT(__aeabi_idivmod)(int32_t dividend, int32_t divisor);
}
