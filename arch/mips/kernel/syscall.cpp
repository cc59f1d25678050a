// The architecture's own system calls.
#include <veska/errno.h>
#include <mips/cacheflush.h>
#include <mips/syscall.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>

long sys_set_thread_area(unsigned long addr) {
  current_thread_info()->tp_value = addr;
  return 0;
}

long sys_cachectl(unsigned long, unsigned long, unsigned long) { return -ENOSYS; }

// Programs that write code (trampolines, interpreters) make it visible to
// instruction fetch; which cache they name makes no difference here.
long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned long) {
  if (!bytes) return 0;
  if (addr + bytes < addr || !access_ok((u32)addr, (u32)bytes)) return -EFAULT;
  flush_icache_range(addr, addr + bytes);
  return 0;
}

namespace {

// Exchanges the user word at `addr` with `value` atomically; 0 or -EFAULT.
int atomic_set_user(u32 addr, u32 value, u32 &old) {
  int err = 0;
  u32 prev, tmp;
  __asm__ __volatile__(".set push\n\t.set noreorder\n"
                       "1: ll %1, 0(%3)\n\t"
                       "move %2, %4\n"
                       "2: sc %2, 0(%3)\n\t"
                       "beqz %2, 1b\n\t"
                       " nop\n"
                       "3:\n\t.set pop\n\t" FIXUP_SECTION "4: li %0, %5\n\t"
                       "j 3b\n\t"
                       "nop\n\t" FIXUP_END EX_TABLE(1b, 4b) EX_TABLE(2b, 4b)
                       : "+r"(err), "=&r"(prev), "=&r"(tmp)
                       : "r"(addr), "r"(value), "i"(-EFAULT)
                       : "memory");
  old = prev;
  return err;
}

}  // namespace

long mips_sysmips(long cmd, long arg1, long arg2, int *direct) {
  switch (cmd) {
  case MIPS_ATOMIC_SET: {
    u32 addr = (u32)arg1;
    if ((addr & 3) || !access_ok(addr, 4)) return -EINVAL;
    u32 old;
    if (atomic_set_user(addr, (u32)arg2, old)) return -EFAULT;
    // The old value is returned as it is, even one that looks like an
    // error number: the entry stores it without the error conversion.
    *direct = 1;
    return (long)old;
  }
  case MIPS_FIXADE:
    if (arg1 & ~3L) return -EINVAL;
    if (arg1 & 1) set_thread_flag(TIF_FIXADE);
    else clear_thread_flag(TIF_FIXADE);
    if (arg1 & 2) set_thread_flag(TIF_LOGADE);
    else clear_thread_flag(TIF_LOGADE);
    return 0;
  case MIPS_FLUSH_CACHE:
    // The flush-all operation belongs to the cache maintenance code, which
    // is not part of the image yet.
    return -ENOSYS;
  default:
    return -EINVAL;
  }
}
