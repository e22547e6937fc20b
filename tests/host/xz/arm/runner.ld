/* Layout of the XZ runner on virt: the exception vectors at address 0 (QEMU's
 * loader writes them into the flash there), the program from 0x40100000,
 * clear of a device tree that QEMU may place at the RAM base, then its BSS
 * and stack. case_file, output_area and output_area_end are set by the build
 * (--defsym). boot.o keeps its start code and headers, which never run here;
 * the layout symbols they name get values of this program. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

runner_stack_size = 0x4000;

SECTIONS
{
  .vectors 0 : { KEEP(*(.vectors)) }

  . = 0x40100000;
  .text : {
    *(.text.entry)
    *(.header)
    *(SORT_BY_NAME(.start.*))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  }
  .rodata : {
    *(.extension_table)
    *(.rodata .rodata.*)
  }
  image_data_start = .;
  .data : {
    *(.data.address_table)
    library_got_start = .;
    *(.got)
    library_got_end = .;
    *(.got.plt .igot.plt)
    *(.data .data.*)
  }
  image_end = .;
  .bss (NOLOAD) : ALIGN(8) {
    runner_bss_start = .;
    *(.bss.boot)
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    runner_bss_end = .;
  }
  . = ALIGN(8) + runner_stack_size;
  runner_stack_top = .;

  boot_bss_end = runner_bss_end;
  boot_stack_top = runner_stack_top;
  kernel_payload = 0;
  payload_size_word = 0;
  payload_end = 0;
  unpacked_bss_size = 0;
  pe_text_size = 0;
  pe_data_raw_size = 0;
  pe_data_virtual_size = 0;
  pe_image_size = 0;

  ASSERT(runner_stack_top <= case_file, "the runner overlaps the case file")
  ASSERT(case_file < output_area, "the case file must lie below the output area")

  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note* .interp .dynamic .dynsym .dynstr .hash .gnu.hash) }
}
