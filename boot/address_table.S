@ global_address_table: the first thing of the initialised data. Ten link-time
@ addresses (the image is linked at 0, so each holds its target's image
@ offset) through which the compiled driver and the XZ decoder reach their
@ statics; the start code adds the load displacement to each word once,
@ before any of them is used. The word order is AddressSlot's
@ (include/kovra/address_table.h).
@ Data only: written once by the start code (any mode, no stack, before the
@ BSS clear), read by compiled code after that.
        .section .data.address_table, "aw", %progbits
        .balign 4
        .global global_address_table
        .global global_address_table_end
        .type global_address_table, %object
global_address_table:
        .word   payload_end             @ 0 first byte after payload_size_word
        .word   heap_cursor             @ 1
        .word   kernel_payload          @ 2 first byte of the .xz stream
        .word   heap_live_count         @ 3
        .word   crc32_table             @ 4
        .word   heap_end                @ 5
        .word   halt_with_message       @ 6 the decoder's error_callback
        .word   unpack_output_base      @ 7
        .word   boot_machine_id         @ 8 BSS copy of machine_id
        .word   heap_start              @ 9
global_address_table_end:
        .size global_address_table, . - global_address_table
