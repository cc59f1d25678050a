// The self-test tap of device events.
#include <veska/kobject.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "uevent_tap.h"

int uevent_tap_count;

namespace {

bool recording;
struct {
  char *packet;
  size_t len;
} events[UEVENT_TAP_MAX];

void clear() {
  for (int i = 0; i < uevent_tap_count && i < UEVENT_TAP_MAX; i++) kfree(events[i].packet);
  uevent_tap_count = 0;
}

}  // namespace

void uevent_selftest_tap(const char *packet, size_t len) {
  if (!recording) return;
  if (uevent_tap_count < UEVENT_TAP_MAX) {
    events[uevent_tap_count].packet = (char *)kmemdup(packet, len, GFP_KERNEL);
    events[uevent_tap_count].len = len;
  }
  uevent_tap_count++;
}

void uevent_tap_start() {
  clear();
  recording = true;
}

void uevent_tap_stop() {
  recording = false;
  clear();
}

bool uevent_tap_has(int n, const char *key) {
  if (n >= uevent_tap_count || n >= UEVENT_TAP_MAX || !events[n].packet) return false;
  for (size_t off = 0; off < events[n].len; off += strlen(events[n].packet + off) + 1)
    if (!strcmp(events[n].packet + off, key)) return true;
  return false;
}

bool uevent_tap_equals(int n, const char *header, const char *const *keys, int nkeys) {
  if (n >= uevent_tap_count || n >= UEVENT_TAP_MAX || !events[n].packet) return false;
  size_t off = 0;
  const char *p = events[n].packet;
  if (strcmp(p, header)) return false;
  off += strlen(header) + 1;
  for (int i = 0; i < nkeys; i++) {
    if (off >= events[n].len || strcmp(p + off, keys[i])) return false;
    off += strlen(keys[i]) + 1;
  }
  return off == events[n].len;
}

quiet_uevent_helper::quiet_uevent_helper() : saved(uevent_helper[0]) { uevent_helper[0] = '\0'; }
quiet_uevent_helper::~quiet_uevent_helper() { uevent_helper[0] = saved; }
