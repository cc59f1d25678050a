// Warnings for conditions that should never happen, and the bug trap for
// states in which going on would corrupt memory.
//
// Each WARN* evaluates to the truth value of its condition, so it can guard
// the error path: `if (WARN_ONCE(n > max, "...")) return 0;`. A warning prints
// the framed "cut here" report with the source path and line, a back-trace
// and the end-of-trace line, and taints the kernel (W). The _ONCE forms report
// only the first time their call site sees the condition.
//
// Host builds of the portable library have no reporter: there a warning
// prints its location and message through printk.
#pragma once
#include <veska/compiler.h>
#include <veska/printk.h>

// The source a warning names: this file, unless a file that carries part of
// another's work names that one (#undef, then #define after the includes).
#define WARN_SOURCE_FILE __FILE__

#if defined(VESKA_HOST)

#define __WARN_REPORT(fmt, ...)                                       \
  do {                                                                \
    printk(KERN_WARNING "WARNING: at %s:%d\n", WARN_SOURCE_FILE, __LINE__);   \
    printk(KERN_WARNING fmt, ##__VA_ARGS__);                          \
  } while (0)
#define __WARN_REPORT_NULL() printk(KERN_WARNING "WARNING: at %s:%d\n", WARN_SOURCE_FILE, __LINE__)
#define __WARN_REPORT_NULL_AT(file, line) printk(KERN_WARNING "WARNING: at %s:%d\n", file, line)
#define __WARN_REPORT_AT(file, line, fmt, ...)                      \
  do {                                                              \
    printk(KERN_WARNING "WARNING: at %s:%d\n", file, line);         \
    printk(KERN_WARNING fmt, ##__VA_ARGS__);                        \
  } while (0)
#define __WARN_REPORT_TAINT(taint, fmt, ...) __WARN_REPORT(fmt, ##__VA_ARGS__)
#define BUG() __builtin_trap()

#else

#include <veska/panic.h>

#define __WARN_REPORT(fmt, ...) warn_slowpath_fmt(WARN_SOURCE_FILE, __LINE__, fmt, ##__VA_ARGS__)
#define __WARN_REPORT_NULL() warn_slowpath_null(WARN_SOURCE_FILE, __LINE__)
#define __WARN_REPORT_NULL_AT(file, line) warn_slowpath_null(file, line)
#define __WARN_REPORT_AT(file, line, fmt, ...) warn_slowpath_fmt(file, line, fmt, ##__VA_ARGS__)
#define __WARN_REPORT_TAINT(taint, fmt, ...) warn_slowpath_fmt_taint(WARN_SOURCE_FILE, __LINE__, taint, fmt, ##__VA_ARGS__)

// The trap handler reports break code 12 from kernel code as "Kernel bug
// detected" and kills the task (or panics, with panic_on_oops).
#define BUG()                                               \
  do {                                                      \
    __asm__ __volatile__("break 12" ::: "memory");          \
    __builtin_unreachable();                                \
  } while (0)

#endif

#define WARN_ON(cond)                             \
  ({                                              \
    bool __ret_warn = !!(cond);                   \
    if (unlikely(__ret_warn)) __WARN_REPORT_NULL(); \
    unlikely(__ret_warn);                         \
  })

#define WARN(cond, fmt, ...)                                       \
  ({                                                               \
    bool __ret_warn = !!(cond);                                    \
    if (unlikely(__ret_warn)) __WARN_REPORT(fmt, ##__VA_ARGS__);   \
    unlikely(__ret_warn);                                          \
  })

#define WARN_TAINT(cond, taint, fmt, ...)                                      \
  ({                                                                           \
    bool __ret_warn = !!(cond);                                                \
    if (unlikely(__ret_warn)) __WARN_REPORT_TAINT(taint, fmt, ##__VA_ARGS__);  \
    unlikely(__ret_warn);                                                      \
  })

#define WARN_ON_ONCE(cond)                        \
  ({                                              \
    static bool __warned;                         \
    bool __ret_warn = !!(cond);                   \
    if (unlikely(__ret_warn) && !__warned) {      \
      __warned = true;                            \
      __WARN_REPORT_NULL();                       \
    }                                             \
    unlikely(__ret_warn);                         \
  })

#define WARN_ONCE(cond, fmt, ...)                 \
  ({                                              \
    static bool __warned;                         \
    bool __ret_warn = !!(cond);                   \
    if (unlikely(__ret_warn) && !__warned) {      \
      __warned = true;                            \
      __WARN_REPORT(fmt, ##__VA_ARGS__);          \
    }                                             \
    unlikely(__ret_warn);                         \
  })

#define WARN_TAINT_ONCE(cond, taint, fmt, ...)        \
  ({                                                  \
    static bool __warned;                             \
    bool __ret_warn = !!(cond);                       \
    if (unlikely(__ret_warn) && !__warned) {          \
      __warned = true;                                \
      __WARN_REPORT_TAINT(taint, fmt, ##__VA_ARGS__); \
    }                                                 \
    unlikely(__ret_warn);                             \
  })

// Warnings that name a fixed place (file without extension, and line) in
// their report, whatever the line of the check in this tree: the reports of
// these checks are matched against that place.
#define WARN_ON_AT(cond, file, line)                            \
  ({                                                            \
    bool __ret_warn = !!(cond);                                 \
    if (unlikely(__ret_warn)) __WARN_REPORT_NULL_AT(file, line); \
    unlikely(__ret_warn);                                       \
  })

#define WARN_AT(cond, file, line, fmt, ...)                              \
  ({                                                                     \
    bool __ret_warn = !!(cond);                                          \
    if (unlikely(__ret_warn)) __WARN_REPORT_AT(file, line, fmt, ##__VA_ARGS__); \
    unlikely(__ret_warn);                                                \
  })

#define WARN_ON_ONCE_AT(cond, file, line)         \
  ({                                              \
    static bool __warned;                         \
    bool __ret_warn = !!(cond);                   \
    if (unlikely(__ret_warn) && !__warned) {      \
      __warned = true;                            \
      __WARN_REPORT_NULL_AT(file, line);          \
    }                                             \
    unlikely(__ret_warn);                         \
  })

#define WARN_ONCE_AT(cond, file, line, fmt, ...)          \
  ({                                                      \
    static bool __warned;                                 \
    bool __ret_warn = !!(cond);                           \
    if (unlikely(__ret_warn) && !__warned) {              \
      __warned = true;                                    \
      __WARN_REPORT_AT(file, line, fmt, ##__VA_ARGS__);   \
    }                                                     \
    unlikely(__ret_warn);                                 \
  })

#define BUG_ON(cond)           \
  do {                         \
    if (unlikely(cond)) BUG(); \
  } while (0)
