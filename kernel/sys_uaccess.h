// The process and time calls' user copies in the kernel's error form: 0 or
// -EFAULT, on top of the architecture's copy routines. A copy that faults
// part-way leaves what it had written.
#pragma once
#include <veska/errno.h>
#include <veska/types.h>
#include <mips/uaccess.h>

[[nodiscard]] static inline int sys_copy_to_user(u32 to, const void *from, u32 n) {
  return copy_to_user(to, from, n) ? -EFAULT : 0;
}

[[nodiscard]] static inline int sys_copy_from_user(void *to, u32 from, u32 n) {
  return copy_from_user(to, from, n) ? -EFAULT : 0;
}

// Copies a NUL-terminated string of at most `max` - 1 bytes; returns its
// length, -ENAMETOOLONG when no NUL comes within `max` bytes, or -EFAULT.
[[nodiscard]] static inline long sys_strncpy_from_user(char *to, u32 from, u32 max) {
  long n = strncpy_from_user(to, from, (long)max);
  if (n < 0) return -EFAULT;
  if (n >= (long)max) return -ENAMETOOLONG;
  return n;
}
