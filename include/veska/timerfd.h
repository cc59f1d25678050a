// timerfd: a descriptor bound to one timer, read for its expiry count.
#pragma once
#include <veska/fs.h>

#define TFD_TIMER_ABSTIME 0x1
#define TFD_TIMER_CANCEL_ON_SET 0x2
#define TFD_CLOEXEC O_CLOEXEC
#define TFD_NONBLOCK O_NONBLOCK
#define TFD_SHARED_FCNTL_FLAGS (TFD_CLOEXEC | TFD_NONBLOCK)

// The real-time clock was set: cancel-armed timers whose recorded offset
// no longer holds wake their readers with -ECANCELED.
void timerfd_clock_set_notify();

extern "C" {
long sys_timerfd_create(int clockid, int flags);
long sys_timerfd_settime(int ufd, int flags, u32 utmr, u32 otmr);
long sys_timerfd_gettime(int ufd, u32 otmr);
}
