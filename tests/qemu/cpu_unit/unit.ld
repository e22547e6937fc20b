/* The processor-unit program, in the last MiB of the address space. */
ENTRY(_start)
SECTIONS {
  . = 0xfff00000;
  .text : { *(.text.entry) *(.start.*) *(.text*) *(.rodata*) }
  .data : { *(.data*) *(.bss*) *(COMMON) }
  . = ALIGN(16);
  . += 0x4000;
  svc_stack_top = .;
  . += 0x4000;
  hyp_stack_top = .;
}
