/* Layout of the boot image, linked for address 0 (image offset = link
 * address = file offset): header, start code from 0x1000 in its fixed order,
 * the rest of the code, read-only data opening with the ExtensionTable, the
 * .xz payload and its size word with no alignment, initialised data on a
 * 4 KiB boundary opening with global_address_table, the file's end on a
 * 512-byte boundary, then the BSS, boot_stack and boot_heap beyond the file.
 * kovra-mkimage supplies kernel_payload, payload_size_word, payload_end (the
 * payload object) and unpacked_bss_size (--defsym). */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_header)

boot_bss_size = 1048;
boot_stack_size = 0x1000;
boot_heap_size = 0x10000;

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.header))
    . = 0x1000;
    /* .start.10 ... .start.70: the start code in its fixed order. */
    KEEP(*(SORT_BY_NAME(.start.*)))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  }
  .rodata : {
    KEEP(*(.extension_table))
    *(.rodata .rodata.*)
  }
  .payload : {
    KEEP(*(.payload))
  }

  . = ALIGN(0x1000);
  image_data_start = .;
  .data : {
    KEEP(*(.data.address_table))
    /* libfdt's GOT; relocate_library_got adds the load displacement to
     * the words between these bounds, nothing else does. */
    library_got_start = .;
    *(.got)
    library_got_end = .;
    *(.got.plt .igot.plt)
    *(.data .data.*)
    . = ALIGN(0x200);
  }
  image_end = .;

  .bss image_end (NOLOAD) : {
    KEEP(*(.bss.boot))
    *(.bss .bss.* COMMON)
  }
  boot_bss_end = image_end + boot_bss_size;
  boot_stack = boot_bss_end;
  boot_stack_top = boot_stack + boot_stack_size;
  boot_heap = boot_stack_top;
  boot_heap_end = boot_heap + boot_heap_size;

  /* Layout-dependent words of the PE/COFF headers. */
  pe_text_size = image_data_start - 0x1000;
  pe_data_raw_size = image_end - image_data_start;
  pe_data_virtual_size = ALIGN(boot_heap_end - image_data_start, 0x200);
  pe_image_size = ALIGN(image_data_start + pe_data_virtual_size, 0x1000);

  .init_array : { *(.preinit_array* .init_array* .ctors*) }
  ASSERT(SIZEOF(.init_array) == 0, "the boot program must have no global constructors")
  ASSERT(SIZEOF(.bss) == boot_bss_size, "the BSS must hold exactly the 1,048 bytes of bss.S")
  ASSERT(image_header == 0, "the header must open the image")
  ASSERT(image_entry == 0x1000, "image_entry must be the first instruction at 0x1000")
  ASSERT(extension_table == ADDR(.rodata), "the ExtensionTable must open the read-only data")
  ASSERT(global_address_table == image_data_start, "global_address_table must open the data")
  ASSERT(kernel_payload == ADDR(.rodata) + SIZEOF(.rodata), "the payload must follow the read-only data")

  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note* .interp .dynamic .dynsym .dynstr .hash .gnu.hash) }
}
