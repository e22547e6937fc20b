/* Fixes the geometry of the translation table and its window for the two routines that must agree
   on it. A table at 0x80004000, for instance, gives a window from 0x80000000 up to 0x90000000. */
@ Placement of the flat translation table and its cacheable window: shared by
@ build_section_map, which writes them, and placement_check, which keeps the
@ relocated image where that window can run it. Assembly only; no code.
#pragma once

@ The table: 4096 entries, 16 KiB aligned, the 16 KiB below the destination.
#define TABLE_BYTES             0x4000
#define TABLE_ALIGN_SHIFT       14
@ The window: 256 MiB of cacheable, executable sections from the 256 KiB
@ boundary at or below the table; every other section is execute-never.
#define WINDOW_ALIGN_SHIFT      18
#define WINDOW_BYTES            0x10000000
