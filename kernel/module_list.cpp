// The "Modules linked in:" line of failure reports.
#include <veska/module.h>
#include <veska/printk.h>

void print_loaded_modules() {
  // No module can be loaded into this image, so no name follows and no
  // module was ever unloaded.
  printk(KERN_DEFAULT "Modules linked in:");
  printk(KERN_CONT "\n");
}

int modules_disabled;
