// One system call made from user mode by the self-tests' user-mode runner,
// with its result in the kernel's form: the value, or the negated error
// number when the error flag came back set.
#pragma once
#include <veska/types.h>
#include "usermode.h"

// What um_syscall returns when the run did not come back from the call.
constexpr long UM_NO_RESULT = 0x7eadbeef;

long um_syscall(u32 nr, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0, u32 a4 = 0, u32 a5 = 0);

// User scratch memory for the calls' buffers, as the kernel sees it.
static inline u8 *um_bytes(u32 uaddr) { return (u8 *)um_word(uaddr & ~3u) + (uaddr & 3); }

// A table row of error cases: a call, its arguments and the result wanted.
struct um_case {
  const char *what;
  u32 nr;
  u32 a[4];
  long want;
};
// Runs every row; each failing row is named in a TAP comment.
#define UM_CHECK_CASES(cases)                                                         \
  do {                                                                                \
    for (const um_case &c_ : (cases)) {                                               \
      long got_ = um_syscall(c_.nr, c_.a[0], c_.a[1], c_.a[2], c_.a[3]);              \
      if (got_ != c_.want) printk("# case %s: got %ld want %ld\n", c_.what, got_, c_.want); \
      EXPECT_EQ(got_, c_.want);                                                       \
    }                                                                                 \
  } while (0)
