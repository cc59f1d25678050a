// The clock ids of the POSIX clock calls and their operations table.
#pragma once
#include <veska/ktime.h>
#include <veska/types.h>

struct timex;
struct restart_block;
struct posix_timer;
struct itimerspec64;

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_TAI 11
#define MAX_CLOCKS 16

#define TIMER_ABSTIME 0x01

// One clock's operations; an empty slot is an operation the clock does not
// offer. A slot without getres is an unknown clock.
struct posix_clock_ops {
  int (*getres)(int clock_id, timespec64 *ts);
  int (*set)(int clock_id, const timespec64 *ts);
  int (*get)(int clock_id, timespec64 *ts);
  int (*adjust)(int clock_id, timex *tx);
  int (*timer_create)(posix_timer *timer);
  int (*nanosleep)(int clock_id, int flags, const timespec64 *req, u32 rmtp);
  long (*nanosleep_restart)(restart_block *restart);
  int (*timer_set)(posix_timer *timer, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting);
  int (*timer_delete)(posix_timer *timer);
  void (*timer_get)(posix_timer *timer, itimerspec64 *cur);
};

void posix_timers_register_clock(int clock_id, const posix_clock_ops *ops);
const posix_clock_ops *posix_clock_ops_get(int clock_id);

extern "C" {
long sys_clock_settime(int clock_id, u32 tp);
long sys_clock_gettime(int clock_id, u32 tp);
long sys_clock_getres(int clock_id, u32 tp);
long sys_clock_nanosleep(int clock_id, int flags, u32 rqtp, u32 rmtp);
long sys_clock_adjtime(int clock_id, u32 utx);
}
