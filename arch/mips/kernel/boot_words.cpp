// The words the boot entry fills and the initial task's stack.
#include <mips/bootinfo.h>

extern "C" {
// In the zero-initialised area; boot_entry stores into them after clearing it.
u32 boot_loader_args[4];
u32 boot_dtb_pointer;
}
// kernel_stack_top is with the exception vectors, beside their table.
// init_thread_union itself is placed by the linker script.
