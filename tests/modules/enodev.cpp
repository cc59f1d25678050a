// vtest_enodev: an init that fails with -19; the loader frees the module.
#include <vmod.h>

namespace {
int __init enodev_init() {
  printk(KERN_INFO "vtest_enodev: init fails\n");
  return -19;
}
void enodev_exit() {}
}  // namespace

MODULE_RECORD("vtest_enodev", enodev_init, enodev_exit);
