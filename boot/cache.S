@ Processor cache and MMU control. Placeholder entry points until the
@ processor table lands: every operation is a plain return.
@ Privileged mode, no stack, before or after the address-table fix-up.
#include "kovra/arm/asm.h"
#include "kovra/arm/cp15.h"
#include "start_regs.h"

        .arm
        .section .start.20, "ax", %progbits
@ cache_enable: In: r4 = kernel_destination (flag clear). Out: caches/MMU on.
@ Keeps r4, r6, r7, r8, sp. Clobbers r0-r3, r5, r9-r12.
func cache_enable
        ret
endfunc cache_enable

        .section .start.30, "ax", %progbits
@ cpu_method_dispatch: placeholder; the processor table follows it.
func cpu_method_dispatch
        ret
endfunc cpu_method_dispatch

        .section .start.40, "ax", %progbits
@ cache_disable: Out: MMU and data cache off. Keeps r4, r6, r7, r8, sp.
func cache_disable
        ret
endfunc cache_disable

        .section .start.50, "ax", %progbits
@ cache_sync_range: In: r0 = start, r1 = end, r4 bit 0 = cache_deferred_flag.
@ Keeps r4, r6, r7, r8, sp. Clobbers r0-r3, r5, r9-r12.
func cache_sync_range
        ret
endfunc cache_sync_range
