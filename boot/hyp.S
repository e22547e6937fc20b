@ HYP-mode monitor. Placeholder entry points until the monitor lands.
@ Any mode, no stack, writes no memory.
#include "kovra/arm/asm.h"
#include "kovra/arm/cp15.h"

        .arm
        .section .start.70, "ax", %progbits
        .balign 32
        .global hyp_monitor_vectors
hyp_monitor_vectors:
        .rept 8
        b       .
        .endr

@ install_hyp_monitor: In: nothing. Out: nothing. Uses r4 and r7 as scratch;
@ keeps every other register.
func install_hyp_monitor
        ret
endfunc install_hyp_monitor

@ hyp_request_vector_base: In: r0 = new HVBAR. Clobbers r0, r1.
func hyp_request_vector_base
        ret
endfunc hyp_request_vector_base
