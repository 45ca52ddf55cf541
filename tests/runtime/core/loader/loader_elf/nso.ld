/* Image layout of a module: text from address 0, then the read-only and the
 * writable segment, each on its own page, with no ELF headers inside. */
SECTIONS {
  . = 0;
  .text : { KEEP(*(.text.nso_start)) *(.text .text.*) }
  .plt : { *(.plt) }
  . = ALIGN(0x1000);
  .rodata : { KEEP(*(.rodata.nso_mod0)) *(.rodata .rodata.*) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .rela.dyn : { *(.rela.dyn) }
  .rela.plt : { *(.rela.plt) }
  . = ALIGN(0x1000);
  .dynamic : { *(.dynamic) }
  .init_array : { KEEP(*(.init_array)) }
  .fini_array : { KEEP(*(.fini_array)) }
  .got : { *(.got) }
  .got.plt : { *(.got.plt) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
}
