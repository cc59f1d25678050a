// Host stand-ins for the tick counter and the entropy pool that library code
// reads. Tests set both directly. Test support only.
#include "lib_shim.h"
#include <veska/errno.h>
#include <veska/module.h>

volatile unsigned long jiffies;

namespace {
int g_random_byte = -1;
unsigned char g_counter;
}  // namespace

void host_random_set_byte(int value) {
  g_random_byte = value;
  g_counter = 0;
}

// With a fixed byte set, the pool yields only that byte; otherwise a counting
// pattern, so consecutive draws differ.
void get_random_bytes(void *buf, int nbytes) {
  unsigned char *p = (unsigned char *)buf;
  for (int i = 0; i < nbytes; i++) p[i] = g_random_byte >= 0 ? (unsigned char)g_random_byte : g_counter++;
}

// The name the netlink attribute parser reports as the running program.
const char *host_task_name() { return "host-test"; }

// The module registry's reference rules, for library code whose objects
// name an owner: a null owner is built in; a going module or one whose
// count reached 0 cannot be taken. There is no loader on the host, so a
// module request finds nothing to load.
bool try_module_get(module *m) {
  if (!m) return true;
  if (m->state == MODULE_STATE_GOING || m->refcnt <= 0) return false;
  m->refcnt++;
  return true;
}

void module_put(module *m) {
  if (m && m->refcnt > 0) m->refcnt--;
}

int __request_module(bool, const char *, ...) { return -ENOENT; }
