@ The BSS of subsystems 1 and 2: exactly 1,048 bytes at image_end, in this
@ order. Zeroed by the start code (unpack_and_launch) after the address-table
@ fix-up and before unpack_kernel; nothing may read it earlier. Holds no
@ statics of the UEFI stub, so the clear after the hand-over loses nothing.
@ The host stand-ins (tests/host/support/statics.cpp) use the same names.
#include "kovra/arm/asm.h"

        .section .bss.boot, "aw", %nobits
        .balign 4
.macro bss_word name
        .global \name
        .type \name, %object
\name:  .space 4
        .size \name, 4
.endm
        bss_word heap_end
        bss_word heap_start
        bss_word unpack_output_base
        bss_word boot_machine_id
        .global crc32_table
        .type crc32_table, %object
crc32_table:
        .space 256 * 4
        .size crc32_table, 256 * 4
        bss_word heap_live_count
        bss_word heap_cursor
