// In-kernel self-tests. Cases register through the .selftest section and run
// only in the self-test image, when it is booted with `selftest=all` or
// `selftest=NAME,...` (a suite, or suite.case; -NAME leaves one out).
// Results are reported in TAP form and the board halts after the closing
// line.
//
//   SELFTEST(rbtree, erase_keeps_black_height) { ... EXPECT_EQ(black_height(&root), 3); }
#pragma once
#include <veska/types.h>

struct selftest_ctx {
  int failures;
  const char *skip;  // set: the case did not run, for this reason
};

struct selftest_case {
  const char *suite;
  const char *name;
  void (*fn)(selftest_ctx *ctx);
};

void selftest_fail(selftest_ctx *ctx, const char *file, int line, const char *what, u64 got,
                   u64 want);
void selftest_fail_str(selftest_ctx *ctx, const char *file, int line, const char *what,
                       const char *got, const char *want);
bool selftest_streq(const char *a, const char *b);

// Marks the case as not run under this boot, for TAP's "# SKIP".
static inline void selftest_skip(selftest_ctx *ctx, const char *reason) { ctx->skip = reason; }
// Whether `selftest=` names this case itself ("suite.case"), not only its
// suite or "all": for cases that end the boot.
bool selftest_named(const char *suite_dot_case);

// Runs the requested self-tests, if the boot asked for any, and halts the
// board afterwards. Weak: the product image has no self-tests.
__weak void selftest_run_requested();

// Records the processor state boot_entry hands to kernel_start, before
// anything changes it. Weak: only the self-test image has it.
__weak void selftest_boot_snapshot();

template <typename T> static inline u64 selftest_value(T v) {
  if constexpr (__is_pointer(T)) return (u64)(uintptr_t)v;
  else return (u64)v;
}

#define SELFTEST(suite, name)                                                                      \
  static void selftest_fn_##suite##_##name(selftest_ctx *__st);                                  \
  __section(".selftest") __used static const selftest_case selftest_rec_##suite##_##name = {     \
      #suite, #name, selftest_fn_##suite##_##name};                                              \
  static void selftest_fn_##suite##_##name(selftest_ctx *__st)

#define EXPECT_EQ(got, want)                                                                       \
  do {                                                                                             \
    auto __g = (got);                                                                              \
    auto __w = (want);                                                                             \
    if (!(__g == __w))                                                                             \
      selftest_fail(__st, __FILE__, __LINE__, #got " == " #want, selftest_value(__g),            \
                    selftest_value(__w));                                                          \
  } while (0)
#define EXPECT_NE(got, want)                                                                       \
  do {                                                                                             \
    auto __g = (got);                                                                              \
    auto __w = (want);                                                                             \
    if (__g == __w)                                                                                \
      selftest_fail(__st, __FILE__, __LINE__, #got " != " #want, selftest_value(__g),            \
                    selftest_value(__w));                                                          \
  } while (0)
#define EXPECT_TRUE(cond)                                                                          \
  do {                                                                                             \
    if (!(cond)) selftest_fail(__st, __FILE__, __LINE__, #cond, 0, 1);                            \
  } while (0)
#define EXPECT_FALSE(cond)                                                                         \
  do {                                                                                             \
    if (cond) selftest_fail(__st, __FILE__, __LINE__, "!(" #cond ")", 1, 0);                      \
  } while (0)
#define EXPECT_STREQ(got, want)                                                                    \
  do {                                                                                             \
    const char *__g = (got);                                                                       \
    const char *__w = (want);                                                                      \
    if (!selftest_streq(__g, __w))                                                                 \
      selftest_fail_str(__st, __FILE__, __LINE__, #got " == " #want, __g, __w);                  \
  } while (0)
// Stops the current case at the first failure of a precondition.
#define ASSERT_TRUE(cond)                                                                          \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      selftest_fail(__st, __FILE__, __LINE__, #cond, 0, 1);                                        \
      return;                                                                                      \
    }                                                                                              \
  } while (0)
