// Records the device events the kernel sends, in the wire format the event
// sockets carry ("ACTION@DEVPATH", then each KEY=VALUE, NUL-separated).
#pragma once
#include <veska/types.h>

constexpr int UEVENT_TAP_MAX = 16;
extern int uevent_tap_count;

void uevent_tap_start();
void uevent_tap_stop();
// Whether recorded event n carries the key exactly.
bool uevent_tap_has(int n, const char *key);
// Whether recorded event n is exactly the header and the keys, in order.
bool uevent_tap_equals(int n, const char *header, const char *const *keys, int nkeys);
