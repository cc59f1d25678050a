// Rate limiting of messages: at most `burst` events per `interval` ticks at
// one site; when a new window opens after refusals, their number is logged.
#pragma once
#include <veska/types.h>
#include <veska/jiffies.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

struct ratelimit_window {
  int interval;         // ticks; 0 allows every event
  int burst;            // events allowed per window; 0 allows none
  int printed;          // allowed in the current window
  int missed;           // refused in the current window
  unsigned long start;  // tick the window began; 0 = not started
};

#define RATELIMIT_WINDOW_INIT(interval_init, burst_init) \
  ratelimit_window { (interval_init), (burst_init), 0, 0, 0 }
#define DEFINE_RATELIMIT_WINDOW(name, interval_init, burst_init) \
  ratelimit_window name = RATELIMIT_WINDOW_INIT(interval_init, burst_init)
#define DEFINE_DEFAULT_RATELIMIT_WINDOW(name) \
  DEFINE_RATELIMIT_WINDOW(name, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST)

static inline void ratelimit_window_init(ratelimit_window *rs, int interval, int burst) {
  *rs = RATELIMIT_WINDOW_INIT(interval, burst);
}

// 1 when the event may be reported, 0 when it is suppressed. `func` names
// the site in the suppression report.
int ___ratelimit(ratelimit_window *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)
