/* The processor-unit program at UNIT_BASE (given with --defsym). */
ENTRY(_start)
SECTIONS {
  . = UNIT_BASE;
  .text : { *(.text.entry) *(.start.*) *(.text*) *(.rodata*) }
  .data : { *(.data*) *(.bss*) *(COMMON) }
  . = ALIGN(16);
  . += 0x4000;
  svc_stack_top = .;
  . += 0x4000;
  hyp_stack_top = .;
}
