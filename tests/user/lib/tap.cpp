// The TAP harness: numbered checks, comments, and the plan.
#include <vu/stdio.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

// Checks update these shared counters and print as they run, and tap_done turns the totals into a
// status. Numbers start at 1, so 0 in tap_first_failed means no numbered check has failed; -1 in
// tap_planned means no plan was printed.
int tap_count, tap_failed, tap_first_failed, tap_planned = -1;
bool tap_comments;

void tap_line(const char *head, const char *fmt, va_list ap) {
  char text[256];
  vsnprintf(text, sizeof text, fmt, ap);
  printf("%s %d - %s\n", head, tap_count, text);
}

}  // namespace

void tap_plan(int count) {
  tap_planned = count;
  printf("1..%d\n", count);
}

bool tap_ok(bool cond, const char *fmt, ...) {
  if (!cond) tap_failed++;
  va_list ap;
  va_start(ap, fmt);
  // A check printed as a comment takes no number, yet its failure still counts in tap_failed and
  // so fails the run.
  if (tap_comments) {
    char text[256];
    vsnprintf(text, sizeof text, fmt, ap);
    printf("# %s %s\n", cond ? "passed:" : "FAILED:", text);
  } else {
    tap_count++;
    if (!cond && !tap_first_failed) tap_first_failed = tap_count;
    tap_line(cond ? "ok" : "not ok", fmt, ap);
  }
  va_end(ap);
  return cond;
}

int tap_first_failure() { return tap_first_failed; }
int tap_failures() { return tap_failed; }
void tap_checks_as_comments() { tap_comments = true; }

void tap_skip(const char *fmt, ...) {
  tap_count++;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  printf("ok %d # SKIP %s\n", tap_count, text);
}

void tap_diag(const char *fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  printf("# %s\n", text);
}

int tap_done() {
  // Without a plan up front, the count goes out last; a plan that differs from the count fails the
  // run even if each check passed.
  if (tap_planned < 0)
    printf("1..%d\n", tap_count);
  else if (tap_planned != tap_count) {
    printf("# planned %d checks, ran %d\n", tap_planned, tap_count);
    return 1;
  }
  return tap_failed ? 1 : 0;
}

int tap_finish() {
  int status = tap_done();
  // The plain status serves when no numbered check failed, as after a plan mismatch.
  if (status) return tap_first_failed ? tap_first_failed : status;
  if (sys_getpid() == 1) sys_power_off();
  return 0;
}

int tap_run_cases(const tap_case *cases, size_t count) {
  for (size_t i = 0; i < count; i++) {
    tap_diag("%s", cases[i].name);
    cases[i].run();
  }
  return tap_finish();
}
