@ processor_halt: the end of every fatal report. Any mode, interrupts as the
@ road left them (masked on the boot-loader road). In: nothing. Never returns.
#include "kovra/arm/asm.h"

        .arm
        .text
func processor_halt
        b       .
endfunc processor_halt
