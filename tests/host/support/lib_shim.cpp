// Host stand-ins for the tick counter and the entropy pool that library code
// reads. Tests set both directly. Test support only.
#include "lib_shim.h"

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
