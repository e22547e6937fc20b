/* Wraps routine entry, size and return in macros; endfunc must directly follow the body, because
   it measures from the label to the current position. */
@ Assembly helpers shared by every .S file of the image.
#pragma once

@ func NAME / endfunc NAME: a global ARM routine with its ELF type and size.
.macro func name, align=2
        .global \name
        .type \name, %function
        .balign (1 << \align)
\name:
.endm

.macro endfunc name
        .size \name, . - \name
.endm

@ ret: return through lr without bx, so that the same code runs on ARMv4
@ processors that lack the instruction (StrongARM).
.macro ret
        mov     pc, lr
.endm
