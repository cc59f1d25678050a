// vtest_noexit: an init without an exit makes the module permanent.
#include <vmod.h>

namespace {
int __init noexit_init() { return 0; }
}  // namespace

MODULE_RECORD("vtest_noexit", noexit_init, nullptr);
