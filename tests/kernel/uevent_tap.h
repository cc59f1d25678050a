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

// Keeps the event helper from starting while a case sends its many events:
// each would start a process, and the burst of them would leave worker
// threads (and their retirement timers) behind for later cases.
struct [[nodiscard]] quiet_uevent_helper {
  char saved;
  quiet_uevent_helper();
  ~quiet_uevent_helper();
  quiet_uevent_helper(const quiet_uevent_helper &) = delete;
  quiet_uevent_helper &operator=(const quiet_uevent_helper &) = delete;
};
