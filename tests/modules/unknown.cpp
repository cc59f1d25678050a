// vtest_unknown: needs a symbol nobody exports.
#include <vmod.h>

int vtest_missing_symbol();

namespace {
int __init unknown_init() { return vtest_missing_symbol(); }
void unknown_exit() {}
}  // namespace

MODULE_RECORD("vtest_unknown", unknown_init, unknown_exit);
