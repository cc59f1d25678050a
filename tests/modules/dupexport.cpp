// vtest_dupexport: exports a name the kernel already exports.
#include <vmod.h>

void dump_stack() {}
EXPORT(dump_stack);

namespace {
int __init dup_init() { return 0; }
void dup_exit() {}
}  // namespace

MODULE_RECORD("vtest_dupexport", dup_init, dup_exit);
