/* Probe kernel layout. Linked at PROBE_LINK_BASE (0 by default; a second
   link at another base proves the bytes do not depend on it). The loaded file
   runs from __probe_start to __probe_end; the BSS follows and is not in the file. */
ENTRY(probe_entry)

SECTIONS
{
  . = DEFINED(PROBE_LINK_BASE) ? PROBE_LINK_BASE : 0;
  __probe_start = .;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : {
    *(.data .data.*)
    *(.got .got.plt)
  }
  .padding : { KEEP(*(.probe_padding)) }
  /* A closing word, so that the raw file really runs to __probe_end. */
  .tail : {
    . = ALIGN(4);
    LONG(0x4252504b)
  }
  __probe_end = .;
  .bss (NOLOAD) : {
    __probe_bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(16);
    . += 16384;
    __probe_stack_top = .;
    __probe_bss_end = .;
  }
  __probe_size = __probe_end - __probe_start;
  __probe_bss_size = __probe_bss_end - __probe_end;
  __probe_bss_start_offset = __probe_bss_start - __probe_start;
  __probe_bss_end_offset = __probe_bss_end - __probe_start;
  __probe_stack_top_offset = __probe_stack_top - __probe_start;

  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note*) }
}
