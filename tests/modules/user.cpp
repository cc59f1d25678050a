// vtest_user: uses vtest_basic's export, so vtest_basic cannot go first;
// takes and drops a reference on it through __symbol_get / __symbol_put.
#include <vmod.h>

int vtest_basic_add(int a, int b);

namespace {

int __init user_init() {
  void *p = __symbol_get("_Z15vtest_basic_addii");
  int direct = vtest_basic_add(1, 2);
  printk(KERN_INFO "vtest_user: init add=%d symbol_get=%s\n", direct, p == (void *)vtest_basic_add ? "same" : "other");
  if (p) __symbol_put("_Z15vtest_basic_addii");
  return 0;
}

void user_exit() { printk(KERN_INFO "vtest_user: exit\n"); }

}  // namespace

MODULE_RECORD("vtest_user", user_init, user_exit);
