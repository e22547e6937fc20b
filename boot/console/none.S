@ debug_console_put for the shipped image: the decompressor's messages are
@ walked byte by byte and go nowhere.
@ Any mode, MMU and caches as they are, after the address-table fix-up.
@ In: r0 = one byte. Out: nothing. Changes nothing.
#include "kovra/arm/asm.h"

        .arm
        .text
func debug_console_put
        ret
endfunc debug_console_put
