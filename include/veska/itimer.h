// The classic interval timers of a process and alarm().
#pragma once
#include <veska/ktime.h>
#include <veska/types.h>

struct signal_group;

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

struct itimerval {
  timeval it_interval;
  timeval it_value;
};
static_assert(sizeof(itimerval) == 16);

// Prepares the SIGALRM timer of a new process record.
void itimer_real_init(signal_group *sig);
int itimer_get(int which, itimerval *out);
int itimer_set(int which, const itimerval *nv, itimerval *old);
unsigned int itimer_alarm_set(unsigned int seconds);
