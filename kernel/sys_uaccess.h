// Byte copies between kernel buffers and user memory for the process and
// time calls, on top of the architecture's single faulting accesses. Each
// returns 0 or -EFAULT; a copy that faults part-way leaves what it had
// written.
#pragma once
#include <veska/types.h>
#include <mips/uaccess.h>

[[nodiscard]] static inline int sys_copy_to_user(u32 to, const void *from, u32 n) {
  if (!access_ok(to, n)) return -EFAULT;
  const u8 *s = (const u8 *)from;
  u32 i = 0;
  if (!((to | (u32)(uintptr_t)from) & 3))
    for (; i + 4 <= n; i += 4)
      if (__put_user_u32(*(const u32 *)(s + i), to + i)) return -EFAULT;
  for (; i < n; i++)
    if (__put_user_u8(s[i], to + i)) return -EFAULT;
  return 0;
}

[[nodiscard]] static inline int sys_copy_from_user(void *to, u32 from, u32 n) {
  if (!access_ok(from, n)) return -EFAULT;
  u8 *d = (u8 *)to;
  u32 i = 0, v;
  if (!((from | (u32)(uintptr_t)to) & 3))
    for (; i + 4 <= n; i += 4) {
      if (__get_user_u32(v, from + i)) return -EFAULT;
      *(u32 *)(d + i) = v;
    }
  for (; i < n; i++) {
    if (__get_user_u8(v, from + i)) return -EFAULT;
    d[i] = (u8)v;
  }
  return 0;
}

// Copies a NUL-terminated string of at most `max` - 1 bytes; returns its
// length, -ENAMETOOLONG when no NUL comes within `max` bytes, or -EFAULT.
[[nodiscard]] static inline long sys_strncpy_from_user(char *to, u32 from, u32 max) {
  for (u32 i = 0; i < max; i++) {
    u32 v;
    if (!access_ok(from + i, 1) || __get_user_u8(v, from + i)) return -EFAULT;
    to[i] = (char)v;
    if (!v) return i;
  }
  return -ENAMETOOLONG;
}
