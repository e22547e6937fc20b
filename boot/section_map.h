@ Placement of the flat translation table and its cacheable window: shared by
@ build_section_map, which writes them, and placement_check, which keeps the
@ relocated image where that window can run it. Both take the window from the
@ two macros below, so they cannot disagree about it. Assembly only; no code.
#pragma once

@ The table: 4096 entries, 16 KiB aligned, the 16 KiB below the destination.
#define TABLE_BYTES             0x4000
#define TABLE_ALIGN_SHIFT       14
@ The window: 256 MiB of cacheable, executable sections from the 256 KiB
@ boundary at or below the table, cut at 4 GiB where it would pass it; every
@ other section is execute-never.
#define WINDOW_ALIGN_SHIFT      18
#define WINDOW_BYTES            0x10000000

@ window_start rd, rs: the window's start W for the destination in rs (its
@ bit 0, cache_deferred_flag, does not matter). Changes only rd.
.macro window_start rd, rs
        sub     \rd, \rs, #TABLE_BYTES
        mov     \rd, \rd, lsr #WINDOW_ALIGN_SHIFT
        mov     \rd, \rd, lsl #WINDOW_ALIGN_SHIFT
.endm

@ window_test rd, ra, rw: is the address in ra inside the window that starts
@ at rw? Inside means W <= ra and ra - W < 256 MiB, compared unsigned as a
@ distance, so that a window near the top ends at 4 GiB instead of wrapping
@ to an empty one. Out: flags LO inside, HS outside. rd (may be ra) is lost.
.macro window_test rd, ra, rw
        subs    \rd, \ra, \rw
        movlo   \rd, #WINDOW_BYTES              @ below the window's start
        cmp     \rd, #WINDOW_BYTES
.endm
