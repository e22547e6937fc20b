/* Names the trap number and operation codes for debugger console output; even WRITEC takes an
   address, so its character must sit in memory. */
@ Semihosting (ARM "Semihosting for AArch32 and AArch64", v2.0): an SVC with
@ this immediate in ARM state, operation in r0, argument in r1.
#pragma once

#define SEMIHOSTING_SVC         0x123456
#define SEMIHOSTING_SYS_WRITEC  0x03    @ r1 -> one character
#define SEMIHOSTING_SYS_WRITE0  0x04    @ r1 -> NUL-terminated text
#define SEMIHOSTING_ENTER_SVC   0x17    @ angel_SWIreason_EnterSVC: return in SVC
