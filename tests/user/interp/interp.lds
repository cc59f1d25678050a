/* Static test programs that name a program interpreter. */
OUTPUT_ARCH(mips)
ENTRY(_start)
PHDRS {
  interp PT_INTERP;
  text PT_LOAD FILEHDR PHDRS;
  data PT_LOAD;
}
SECTIONS {
  . = 0x400000 + SIZEOF_HEADERS;
  .interp : { KEEP(*(.interp)) } :text :interp
  .text : { *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) } :text
  . = ALIGN(0x1000) + (. & 0xfff);
  .data : { *(.data .data.*) *(.sdata .sdata.*) } :data
  .bss : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) } :data
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.note*) *(.pdr) *(.gnu.attributes) }
}
