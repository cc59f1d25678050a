// What the boot entry leaves for the rest of start-up.
#pragma once
#include <mips/asm-offsets.h>
#include <veska/types.h>

extern "C" {
// The boot loader's a0..a3, exactly as passed (argc, argv, envp, a fourth word).
extern u32 boot_loader_args[4];
// The flattened device tree the boot loader passed (a0 == -2), else 0.
extern u32 boot_dtb_pointer;
// Stack pointer an exception taken in user mode loads.
extern u32 kernel_stack_top;
// Patchable command line in the image head, right after "CMDLINE:".
extern char builtin_cmdline_buffer[1024];
// Initial task's thread record at the bottom, its kernel stack above.
extern unsigned char init_thread_union[THREAD_SIZE];

extern char _text[], _etext[], _sdata[], _edata[], __init_begin[], __init_end[];
extern char __bss_start[], __bss_stop[], _end[];

__noreturn void kernel_start();
void boot_entry();
}
