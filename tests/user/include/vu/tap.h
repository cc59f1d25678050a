// A test harness printing TAP on standard output: "ok N - what" or
// "not ok N - what" per check, "# ..." for comments, and the plan
// "1..N" at the end (or at the start, with tap_plan). tap_done returns the
// program's exit status: 0 when every check passed.
#pragma once
#include <vu/stdio.h>

void tap_plan(int count);
bool tap_ok(bool cond, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tap_skip(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void tap_diag(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int tap_done();

// The number of the first failed check, 0 while none failed.
int tap_first_failure();
// How many checks failed.
int tap_failures();
// From now on checks are comments ("# passed: what", "# FAILED: what")
// without a number: for a forked child whose exit status its parent
// checks once, so the numbering stays the parent's.
void tap_checks_as_comments();

// The end of a test program: the plan; then, when every check passed, the
// board is powered off if this is the first program, and the status is 0.
// Otherwise the status is the number of the first failed check, which
// the kernel's panic line shows when the first program exits.
int tap_finish();

// A table of cases: each runs under a comment line with its name, then
// tap_finish gives the status.
struct tap_case {
  const char *name;
  void (*run)();
};
int tap_run_cases(const tap_case *cases, size_t count);
template <size_t N>
int tap_run_cases(const tap_case (&cases)[N]) {
  return tap_run_cases(cases, N);
}

// A check of two integers that shows both values when they differ.
#define TAP_EQ(got, want, ...)                                                                               \
  do {                                                                                                       \
    long long tap_g_ = (long long)(got), tap_w_ = (long long)(want);                                         \
    if (!tap_ok(tap_g_ == tap_w_, __VA_ARGS__)) tap_diag("  %s: got %lld, want %lld", #got, tap_g_, tap_w_); \
  } while (0)
#define TAP_STREQ(got, want, ...)                                                          \
  do {                                                                                     \
    const char *tap_g_ = (got), *tap_w_ = (want);                                          \
    if (!tap_ok(tap_g_ && tap_w_ && strcmp(tap_g_, tap_w_) == 0, __VA_ARGS__))             \
      tap_diag("  %s: got \"%s\", want \"%s\"", #got, tap_g_ ? tap_g_ : "(null)", tap_w_); \
  } while (0)
