// Run-time ABI division routines (ARM IHI 0043 "Run-time ABI for the ARM
// Architecture", 4.3.1). __aeabi_uidivmod and __aeabi_idivmod return the
// quotient in r0 and the remainder in r1, which AAPCS gives a 64-bit result.
// Any mode, no statics, no stack beyond the call.
#include "divide.h"

#include "names.h"

#include <stdint.h>

extern "C" [[noreturn]] void report_divide_by_zero();

namespace kovra {

Quotient32 divide_unsigned(uint32_t dividend, uint32_t divisor) {
  uint32_t quotient = 0;
  uint32_t remainder = 0;
  for (int32_t bit = 31; bit >= 0; --bit) {
    remainder = (remainder << 1) | ((dividend >> bit) & 1u);
    if (remainder >= divisor) {
      remainder -= divisor;
      quotient |= 1u << bit;
    }
  }
  return {quotient, remainder};
}

Quotient32 divide_signed(int32_t dividend, int32_t divisor) {
  const uint32_t magnitude_n = dividend < 0 ? 0u - static_cast<uint32_t>(dividend)
                                            : static_cast<uint32_t>(dividend);
  const uint32_t magnitude_d = divisor < 0 ? 0u - static_cast<uint32_t>(divisor)
                                           : static_cast<uint32_t>(divisor);
  Quotient32 result = divide_unsigned(magnitude_n, magnitude_d);
  if ((dividend < 0) != (divisor < 0)) result.quotient = 0u - result.quotient;
  if (dividend < 0) result.remainder = 0u - result.remainder;
  return result;
}

}  // namespace kovra

namespace {
uint64_t pack(kovra::Quotient32 result) {
  return static_cast<uint64_t>(result.remainder) << 32 | result.quotient;
}
}  // namespace

extern "C" {

uint32_t KOVRA_RT(__aeabi_uidiv)(uint32_t dividend, uint32_t divisor) {
  if (divisor == 0) report_divide_by_zero();
  return kovra::divide_unsigned(dividend, divisor).quotient;
}

uint64_t KOVRA_RT(__aeabi_uidivmod)(uint32_t dividend, uint32_t divisor) {
  if (divisor == 0) report_divide_by_zero();
  return pack(kovra::divide_unsigned(dividend, divisor));
}

int32_t KOVRA_RT(__aeabi_idiv)(int32_t dividend, int32_t divisor) {
  if (divisor == 0) report_divide_by_zero();
  return static_cast<int32_t>(kovra::divide_signed(dividend, divisor).quotient);
}

uint64_t KOVRA_RT(__aeabi_idivmod)(int32_t dividend, int32_t divisor) {
  if (divisor == 0) report_divide_by_zero();
  return pack(kovra::divide_signed(dividend, divisor));
}

}  // extern "C"
