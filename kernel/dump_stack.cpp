// The caller's stack, as failure reports end with it.
#include <veska/printk.h>
#include <mips/traps.h>

void dump_stack() {
  print_dump_info_line(KERN_DEFAULT);
  mips_show_task_stack(nullptr, 0);
}
