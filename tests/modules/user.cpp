// vtest_user: uses vtest_basic's export, so vtest_basic cannot go first;
// takes and drops a reference on it through __symbol_get / __symbol_put and
// reports the owner's count around them. Built a second time as
// vtest_user2 (VMOD_USER), a second user.
#include <vmod.h>

#ifndef VMOD_USER
#define VMOD_USER vtest_user
#endif
#define VMOD_STR2(x) #x
#define VMOD_STR(x) VMOD_STR2(x)

int vtest_basic_add(int a, int b);

namespace {

int __init user_init() {
  module *owner = __module_address((unsigned long)vtest_basic_add);
  int before = owner ? module_refcount(owner) : -1;
  void *p = __symbol_get("_Z15vtest_basic_addii");
  int during = owner ? module_refcount(owner) : -1;
  if (p) __symbol_put("_Z15vtest_basic_addii");
  int after = owner ? module_refcount(owner) : -1;
  int direct = vtest_basic_add(1, 2);
  printk(KERN_INFO VMOD_STR(VMOD_USER) ": init add=%d symbol_get=%s counts=%d,%d,%d\n", direct,
         p == (void *)vtest_basic_add ? "same" : "other", before, during, after);
  return 0;
}

void user_exit() { printk(KERN_INFO VMOD_STR(VMOD_USER) ": exit\n"); }

}  // namespace

MODULE_RECORD(VMOD_STR(VMOD_USER), user_init, user_exit);
