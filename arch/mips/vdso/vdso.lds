/* The vDSO: one page, the trampolines at 0x230 and 0x238. */
OUTPUT_ARCH(mips)
ENTRY(__vdso_rt_sigreturn)
PHDRS {
  text PT_LOAD FILEHDR PHDRS FLAGS(5);
  dynamic PT_DYNAMIC FLAGS(4);
  note PT_NOTE FLAGS(4);
}
SECTIONS {
  . = SIZEOF_HEADERS;
  .MIPS.abiflags : { *(.MIPS.abiflags) } :text
  .reginfo : { *(.reginfo) } :text
  .hash : { *(.hash) } :text
  .dynsym : { *(.dynsym) } :text
  .dynstr : { *(.dynstr) } :text
  .gnu.version : { *(.gnu.version) } :text
  .gnu.version_d : { *(.gnu.version_d) } :text
  .note : { *(.note*) } :text :note
  . = 0x230;
  .text : { *(.text*) } :text
  .dynamic : { *(.dynamic) } :text :dynamic
  .got : { *(.got) } :text
  /DISCARD/ : { *(.data .data.* .bss .bss.* .comment .pdr .gnu.attributes .MIPS.options) }
}
