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
