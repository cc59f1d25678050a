// Asking the module loader for a module by name. The loader is not built
// yet, so the declaration is weak: callers check it before the call.
#pragma once
#include <veska/compiler.h>

__weak __printf(1, 2) int request_module(const char *fmt, ...);
