// User-memory access for generic code: the architecture's checked copies
// plus the page-fault-disable count of the running task. With the count
// raised, a fault on user memory is not served: the copy comes back short.
#pragma once
#include <veska/bug.h>
#include <veska/sched.h>
#include <mips/uaccess.h>

static inline void pagefault_disable() {
  current->pagefault_disabled++;
  __asm__ __volatile__("" ::: "memory");
}
static inline void pagefault_enable() {
  __asm__ __volatile__("" ::: "memory");
  int depth = --current->pagefault_disabled;
  WARN_ON(depth < 0);
}
static inline bool pagefault_disabled() { return current->pagefault_disabled != 0; }

// Whether the running thread may pass kernel addresses as user ones.
static inline bool uaccess_kernel() { return get_addr_limit() == KERNEL_ADDR_LIMIT; }

[[nodiscard]] static inline u32 __copy_to_user_inatomic(u32 to, const void *from, u32 n) {
  return __copy_user_inatomic(uptr(to), from, n, (const u8 *)from + n);
}
