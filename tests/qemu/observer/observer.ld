/* The observer, at RAM + 240 MiB on virt: above every road's image, kernel
   and device tree, and inside the 256 MiB that the image under test maps
   executable, so that its vectors can run in the guest. */
ENTRY(_start)
SECTIONS {
  . = 0x4f000000;
  .text : { *(.text.entry) *(.text*) *(.rodata*) }
  .data : { *(.data*) }
  .bss (NOLOAD) : { observer_bss_start = .; *(.bss*) *(COMMON) . = ALIGN(4); observer_bss_end = .; }
  . = ALIGN(16);
  . += 0x4000;
  guest_stack_top = .;
  . += 0x4000;
  hyp_stack_top = .;
}
