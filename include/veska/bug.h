// One-time warnings for conditions that should never happen.
//
// Interim form: until the warning reporter exists (the framed "cut here"
// report with the CPU, PID, source path and taint), a warning prints its
// source location and its message once through printk and taints nothing.
// Callers use only the macros below, so the full reporter replaces this in
// one place without touching them.
#pragma once
#include <veska/compiler.h>
#include <veska/printk.h>

// Prints the location and the message the first time `cond` holds at this
// call site; evaluates to the truth value of `cond` every time, so it can
// guard the error path: `if (WARN_ONCE(n > max, "...")) return 0;`.
#define WARN_ONCE(cond, fmt, ...)                                     \
  ({                                                                  \
    static bool __warned;                                             \
    bool __cond = !!(cond);                                           \
    if (unlikely(__cond) && !__warned) {                              \
      __warned = true;                                                \
      printk(KERN_WARNING "WARNING: at %s:%d\n", __FILE__, __LINE__); \
      printk(KERN_WARNING fmt, ##__VA_ARGS__);                        \
    }                                                                 \
    unlikely(__cond);                                                 \
  })

#define WARN_ON_ONCE(cond)                                            \
  ({                                                                  \
    static bool __warned;                                             \
    bool __cond = !!(cond);                                           \
    if (unlikely(__cond) && !__warned) {                              \
      __warned = true;                                                \
      printk(KERN_WARNING "WARNING: at %s:%d\n", __FILE__, __LINE__); \
    }                                                                 \
    unlikely(__cond);                                                 \
  })

// As WARN_ON_ONCE and WARN_ONCE, but reporting every time the condition holds.
#define WARN_ON(cond)                                                                     \
  ({                                                                                      \
    bool __cond = !!(cond);                                                               \
    if (unlikely(__cond)) printk(KERN_WARNING "WARNING: at %s:%d\n", __FILE__, __LINE__); \
    unlikely(__cond);                                                                     \
  })

#define WARN(cond, fmt, ...)                                          \
  ({                                                                  \
    bool __cond = !!(cond);                                           \
    if (unlikely(__cond)) {                                           \
      printk(KERN_WARNING "WARNING: at %s:%d\n", __FILE__, __LINE__); \
      printk(KERN_WARNING fmt, ##__VA_ARGS__);                        \
    }                                                                 \
    unlikely(__cond);                                                 \
  })

// A state that must never exist, where going on would corrupt memory: stop
// with the trap instruction.
#define BUG() __builtin_trap()
#define BUG_ON(cond)           \
  do {                         \
    if (unlikely(cond)) BUG(); \
  } while (0)
