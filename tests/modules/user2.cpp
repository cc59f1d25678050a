// vtest_user2: a second user of vtest_basic's export.
#include <vmod.h>

int vtest_basic_add(int a, int b);
struct module *__module_address(unsigned long addr);
int module_refcount(module *mod);

namespace {

int __init user_init() {
  module *owner = __module_address((unsigned long)vtest_basic_add);
  // A count of -1 in the report means no module was found at the function's address.
  int before = owner ? module_refcount(owner) : -1;
  // The lookup takes the C++ mangled name of vtest_basic_add(int, int). A successful get holds a
  // reference on the owner until the put, so an otherwise steady count of 2 reads 2,3,2.
  void *p = __symbol_get("_Z15vtest_basic_addii");
  int during = owner ? module_refcount(owner) : -1;
  if (p) __symbol_put("_Z15vtest_basic_addii");
  int after = owner ? module_refcount(owner) : -1;
  int direct = vtest_basic_add(1, 2);
  printk(KERN_INFO "vtest_user2: init add=%d symbol_get=%s counts=%d,%d,%d\n", direct,
         p == (void *)vtest_basic_add ? "same" : "other", before, during, after);
  return 0;
}

void user_exit() { printk(KERN_INFO "vtest_user2: exit\n"); }

}  // namespace

MODULE_RECORD("vtest_user2", user_init, user_exit);
