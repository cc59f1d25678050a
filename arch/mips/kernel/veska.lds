/*
 * Layout of the kernel image. One read-write-execute loadable segment, linked
 * and loaded at 0x80060000 (physical 0x00060000). The head (0x400 zero words,
 * the jump to boot_entry, "CMDLINE:" and the 1024-byte command-line buffer)
 * comes first; the zero-initialised area comes last and is not in the file.
 */
OUTPUT_ARCH(mips)
ENTRY(boot_entry)

PHDRS
{
  image PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = 0x80060000;
  _text = .;

  .text : AT(0x00060000) {
    KEEP(*(.head.text))
    *(.text.entry .text.entry.*)
    *(.text.hot .text.hot.*)
    *(.text .text.*)
    . = ALIGN(8);
  } :image
  _etext = .;

  __ex_table : ALIGN(8) {
    __start___ex_table = .;
    KEEP(*(__ex_table))
    __stop___ex_table = .;
  }

  .rodata : ALIGN(16) {
    __start_rodata = .;
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __start___param = .;
    KEEP(*(__param))
    __stop___param = .;
    /* The export table, sorted by name once linked, and its names. */
    . = ALIGN(4);
    __start___ksymtab = .;
    KEEP(*(__ksymtab))
    __stop___ksymtab = .;
    KEEP(*(__ksymtab_strings))
    . = ALIGN(8);
    __start_selftests = .;
    KEEP(*(.selftest))
    __stop_selftests = .;
    /* The build-id note, shown as /sys/kernel/notes. */
    . = ALIGN(4);
    __start_notes = .;
    KEEP(*(.note.gnu.build-id))
    __stop_notes = .;
    __end_rodata = .;
  }

  /* Aligned by location rather than by section alignment, so the segment
     stays 4 KiB aligned and starts at file offset 0x1000. */
  .data : ALIGN(16) {
    _sdata = .;
    . = ALIGN(8192);
    init_thread_union = .;
    . += 8192;
    *(.data..init_task)
    *(.data .data.*)
    *(.sdata .sdata.*)
    . = ALIGN(8);
    _edata = .;
  }

  /* Start-up code and data, handed back once the first program runs. */
  . = ALIGN(4096);
  __init_begin = .;
  .init.text : {
    _sinittext = .;
    *(.init.text .init.text.*)
    _einittext = .;
  }
  .init.data : ALIGN(16) {
    *(.init.data .init.data.*)
    *(.init.rodata .init.rodata.*)
    . = ALIGN(4);
    __setup_start = .;
    KEEP(*(.init.setup))
    __setup_end = .;
    __initcall_start = .;
    KEEP(*(.initcallearly.init))
    __initcall0_start = .;
    KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
    __initcall1_start = .;
    KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
    __initcall2_start = .;
    KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
    __initcall3_start = .;
    KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
    __initcall4_start = .;
    KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
    __initcall5_start = .;
    KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init))
    KEEP(*(.initcallrootfs.init))
    __initcall6_start = .;
    KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init))
    __initcall7_start = .;
    KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
    __initcall_end = .;
    . = ALIGN(4);
    __machines_start = .;
    KEEP(*(.mips.machines.init))
    __machines_end = .;
    __ath79_boards_start = .;
    KEEP(*(.ath79.boards.init))
    __ath79_boards_end = .;
  }
  . = ALIGN(4096);
  __init_end = .;

  /* Cleared by boot_entry itself: no boot loader is trusted to do it. */
  .bss : ALIGN(16) {
    __bss_start = .;
    /* First: ".bss.*" below would also match these. */
    . = ALIGN(8192);
    __thread_stacks_start = .;
    *(.bss..thread_stack)
    __thread_stacks_end = .;
    /* Buffers never read before they are written: boot_entry leaves them
       uncleared. */
    __bss_noclear_start = .;
    *(.bss..noclear)
    . = ALIGN(4);
    __bss_noclear_end = .;
    *(.sbss .sbss.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_stop = .;
  }
  . = ALIGN(4096);
  _end = .;

  ASSERT((init_thread_union & 8191) == 0, "init_thread_union must be 8 KiB aligned")
  ASSERT(((__thread_stacks_end - __thread_stacks_start) & 8191) == 0, "static thread stacks must be 8 KiB each")
  ASSERT(builtin_cmdline_buffer == _text + 0x410, "the command-line buffer must sit at offset 0x410")

  /DISCARD/ : {
    *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr)
    *(.comment) *(.note .note.*) *(.eh_frame) *(.gnu.attributes)
    *(.init_array .init_array.* .ctors .ctors.* .fini_array .dtors)
  }
}
