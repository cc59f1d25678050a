// vtest_positive: an init returning 1, which the loader warns about and
// accepts. Its exit raises a warning so the report names loaded modules.
#include <vmod.h>

namespace {
int __init positive_init() { return 1; }
void positive_exit() { warn_slowpath_null("tests/modules/positive.cpp", 14); }
}  // namespace

MODULE_RECORD("vtest_positive", positive_init, positive_exit);
