// vtest_basic: a module with parameters, version strings, an export, a
// weak reference nobody satisfies, tables of pointers, and init code that
// calls into its core. Its init reports what it saw, so the console shows
// that resolution and relocation gave the right values.
#include <vmod.h>

int answer = 7;
char *label;
MODULE_PARAM("answer", answer, param_ops_int, 0644);
MODULE_PARAM("label", label, param_ops_charp, 0444);
MODULE_INFO("version", "1.2");
MODULE_INFO("srcversion", "VTESTBASIC0001");
MODULE_INFO("description", "loader test module");

// Nobody exports it: a weak reference resolves to 0.
extern int vtest_nobody_exports __attribute__((weak));

__attribute__((noinline)) int vtest_basic_add(int a, int b) { return a + b + answer; }
EXPORT(vtest_basic_add);

namespace {

int one() { return 1; }
int two() { return 2; }
// R_MIPS_32 entries: the loader must point them at the core block.
int (*const table[])() = {one, two};
const char *const words[] = {"alpha", "beta"};

int __init basic_init() {
  int sum = table[0]() + table[1]();
  // A direct call from the init block into the core block.
  int direct = vtest_basic_add(1, 2);
  printk(KERN_INFO "vtest_basic: init answer=%d label=%s table=%d word=%s add=%d weak=%lx\n", answer,
         label ? label : "(none)", sum, words[1], direct, (unsigned long)&vtest_nobody_exports);
  return 0;
}

void basic_exit() { printk(KERN_INFO "vtest_basic: exit\n"); }

}  // namespace

MODULE_RECORD("vtest_basic", basic_init, basic_exit);
