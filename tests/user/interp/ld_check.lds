/* The checking interpreter: a fixed-address program away from the programs
   it starts, text at 0x70000000 and data on the next page. */
OUTPUT_ARCH(mips)
ENTRY(_start)
PHDRS {
  text PT_LOAD FILEHDR PHDRS;
  data PT_LOAD;
}
SECTIONS {
  . = 0x70000000 + SIZEOF_HEADERS;
  .text : { *(.text .text.*) } :text
  . = 0x70001000;
  .data : { *(.data .data.*) } :data
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.note*) *(.pdr) *(.gnu.attributes) }
}
