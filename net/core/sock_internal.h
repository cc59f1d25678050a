// Shared inside the socket layer: module references of families and
// protocols. Everything here is built in, so a null owner always holds.
#pragma once
#include <veska/compiler.h>
#include <veska/module.h>

static inline bool net_module_get(module *m) { return !m || try_module_get(m); }
static inline void net_module_put(module *m) {
  if (m) module_put(m);
}
