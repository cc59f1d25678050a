// vtest_slow: an init that sleeps before it answers, so that a second load
// of the same name arrives while this one is still coming. With fail=1 the
// init fails after its sleep.
#include <vmod.h>

int fail;
MODULE_PARAM("fail", fail, param_ops_int, 0444);

namespace {
int __init slow_init() {
  msleep(200);
  printk(KERN_INFO "vtest_slow: init done, fail=%d\n", fail);
  return fail ? -19 : 0;
}
void slow_exit() {}
}  // namespace

MODULE_RECORD("vtest_slow", slow_init, slow_exit);
