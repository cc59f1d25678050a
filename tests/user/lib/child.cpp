// Waiting for children and running functions in them.
#include <vu/child.h>
#include <vu/syscall.h>
#include <vu/tap.h>

// Blocks until the child ends; -1 when the wait fails.
long wait_status(long pid) {
  int status = -1;
  long r = vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  return r == pid ? status : -1;
}

// The low seven bits hold the killing signal, so a killed child and a failed wait (-1) both give
// -1; 0x300 gives 3.
long exit_code(long status) { return (status & 0x7f) ? -1 : (status >> 8) & 0xff; }

long wait_exit_code(long pid) { return exit_code(wait_status(pid)); }

long run_in_child(int (*fn)()) {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) vu_syscall(NR_exit, fn());
  return wait_exit_code(pid);
}

// Returns the raw status: 0 when all checks passed, 256 after a failure.
long checks_in_child(void (*fn)()) {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    tap_checks_as_comments();
    fn();
    vu_syscall(NR_exit, tap_failures() ? 1 : 0);
  }
  return wait_status(pid);
}
