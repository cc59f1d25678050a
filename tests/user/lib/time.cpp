// Reading the clocks and sleeping.
#include <vu/syscall.h>
#include <vu/time.h>

// Wraps the clock and sleep system calls, passing each time as a pair of seconds and nanoseconds.
long long clock_ns(int clock) {
  long ts[2] = {-1, -1};
  if (vu_syscall(NR_clock_gettime, clock, (long)ts)) return -1;
  return (long long)ts[0] * 1000000000LL + ts[1];
}

long long now_ns() { return clock_ns(CLOCK_MONOTONIC); }

long long now_ms() {
  long ts[2] = {0, 0};
  vu_syscall(NR_clock_gettime, CLOCK_MONOTONIC, (long)ts);
  return (long long)ts[0] * 1000 + ts[1] / 1000000;
}

void sleep_ms(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  vu_syscall(NR_nanosleep, (long)ts, 0);
}

void sleep_ms_whole(long ms) {
  long ts[2] = {ms / 1000, (ms % 1000) * 1000000};
  // The kernel writes the time left back into ts, so a sleep cut short by a signal resumes with
  // the remainder.
  while (vu_syscall(NR_nanosleep, (long)ts, (long)ts) == -EINTR) {
  }
}
