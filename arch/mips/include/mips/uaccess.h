// Kernel accesses to memory the current task may not own. Every instruction
// that may fault on such an address gets an exception-table entry pairing it
// with fix-up code; a fault there resumes at the fix-up instead of oopsing.
#pragma once
#include <mips/thread_info.h>

#ifdef __ASSEMBLY__
// In assembly: EX_TABLE(1b, 3f) right after the instruction labelled 1.
#define EX_TABLE(insn, fixup)                                                                      \
  .pushsection __ex_table, "a";                                                                    \
  .word insn, fixup;                                                                               \
  .popsection
#else
#include <veska/errno.h>
#include <veska/types.h>

// In inline assembly: the same entry as a string, for the instruction at
// local label `insn` and the fix-up at local label `fixup`.
#define EX_TABLE(insn, fixup)                                                                      \
  ".pushsection __ex_table, \"a\"\n\t.word " #insn ", " #fixup "\n\t.popsection\n\t"

// Entry points of fix-up code live in their own text section so the hot
// paths stay contiguous.
#define FIXUP_SECTION ".pushsection .text.fixup, \"ax\"\n\t"
#define FIXUP_END ".popsection\n\t"

// Whether [addr, addr + size) passes the running thread's address limit.
static inline bool access_ok(u32 addr, u32 size) {
  return ((addr | (addr + size)) & get_addr_limit()) == 0;
}

// One naturally aligned load or store of 1, 2 or 4 bytes that may fault.
// They return 0 or -EFAULT and leave the value 0 after a fault; no address
// limit check (the callers have made it).
#define __uaccess_load(insn, val, addr)                                                            \
  ({                                                                                               \
    int __err = 0;                                                                                 \
    u32 __v;                                                                                       \
    __asm__ __volatile__("1: " insn " %1, 0(%2)\n"                                                 \
                         "2:\n\t" FIXUP_SECTION "3: li %0, %3\n\t"                                 \
                         "move %1, $0\n\t"                                                         \
                         "j 2b\n\t" FIXUP_END EX_TABLE(1b, 3b)                                     \
                         : "+r"(__err), "=&r"(__v)                                                 \
                         : "r"(addr), "i"(-EFAULT)                                                 \
                         : "memory");                                                              \
    (val) = __v;                                                                                   \
    __err;                                                                                         \
  })

#define __uaccess_store(insn, val, addr)                                                           \
  ({                                                                                               \
    int __err = 0;                                                                                 \
    __asm__ __volatile__("1: " insn " %z1, 0(%2)\n"                                                \
                         "2:\n\t" FIXUP_SECTION "3: li %0, %3\n\t"                                 \
                         "j 2b\n\t" FIXUP_END EX_TABLE(1b, 3b)                                     \
                         : "+r"(__err)                                                             \
                         : "Jr"((u32)(val)), "r"(addr), "i"(-EFAULT)                               \
                         : "memory");                                                              \
    __err;                                                                                         \
  })

[[nodiscard]] static inline int __get_user_u8(u32 &val, u32 addr) {
  return __uaccess_load("lbu", val, addr);
}
[[nodiscard]] static inline int __get_user_u16(u32 &val, u32 addr) {
  return __uaccess_load("lhu", val, addr);
}
[[nodiscard]] static inline int __get_user_u32(u32 &val, u32 addr) {
  return __uaccess_load("lw", val, addr);
}
[[nodiscard]] static inline int __put_user_u8(u32 val, u32 addr) {
  return __uaccess_store("sb", val, addr);
}
[[nodiscard]] static inline int __put_user_u16(u32 val, u32 addr) {
  return __uaccess_store("sh", val, addr);
}
[[nodiscard]] static inline int __put_user_u32(u32 val, u32 addr) {
  return __uaccess_store("sw", val, addr);
}

// The checked forms: the address limit first, then the access.
[[nodiscard]] static inline int get_user_u32(u32 &val, u32 addr) {
  if (!access_ok(addr, 4)) {
    val = 0;
    return -EFAULT;
  }
  return __get_user_u32(val, addr);
}
[[nodiscard]] static inline int get_user_u16(u32 &val, u32 addr) {
  if (!access_ok(addr, 2)) {
    val = 0;
    return -EFAULT;
  }
  return __get_user_u16(val, addr);
}
[[nodiscard]] static inline int put_user_u32(u32 val, u32 addr) {
  if (!access_ok(addr, 4)) return -EFAULT;
  return __put_user_u32(val, addr);
}

// The block routines (arch/mips/lib). Either side of a copy may be user
// memory; `src_end` is src + n, which the fix-up counts the rest from.
extern "C" {
// Bytes not copied; after a fault on the source the rest of the
// destination is cleared.
u32 __copy_user(void *dst, const void *src, u32 n, const void *src_end);
// The same, leaving the destination's tail alone (callers that may not sleep).
u32 __copy_user_inatomic(void *dst, const void *src, u32 n, const void *src_end);
// Bytes not written.
u32 __bzero(void *dst, u32 pattern, u32 n);

// Bytes copied without the NUL, n when none lies in the first n, -EFAULT.
long __strncpy_from_user_asm(char *dst, u32 src, long n);
long __strncpy_from_user_nocheck_asm(char *dst, u32 src, long n);
long __strncpy_from_kernel_asm(char *dst, u32 src, long n);
long __strncpy_from_kernel_nocheck_asm(char *dst, u32 src, long n);
// Length with the NUL, n + 1 when none lies within n bytes, 0 on a fault.
long __strnlen_user_asm(u32 s, long n);
long __strnlen_user_nocheck_asm(u32 s, long n);
long __strnlen_kernel_asm(u32 s, long n);
long __strnlen_kernel_nocheck_asm(u32 s, long n);
long __strlen_user_asm(u32 s);
long __strlen_user_nocheck_asm(u32 s);
long __strlen_kernel_asm(u32 s);
long __strlen_kernel_nocheck_asm(u32 s);

// 32-bit ones'-complement partial sums; callers fold them.
u32 csum_partial(const void *buf, u32 n, u32 sum);
u32 csum_partial_copy_nocheck(const void *src, void *dst, u32 n, u32 sum);
// On a fault -EFAULT is stored through err: a source fault returns the sum
// of the bytes copied (the rest of dst cleared), a destination fault
// 0xffffffff.
u32 __csum_partial_copy_kernel(u32 src, u32 dst, u32 n, u32 sum, int *err);
u32 __csum_partial_copy_from_user(u32 src, u32 dst, u32 n, u32 sum, int *err);
u32 __csum_partial_copy_to_user(u32 src, u32 dst, u32 n, u32 sum, int *err);
}

static inline void *uptr(u32 addr) { return (void *)(uintptr_t)addr; }

// The checked forms: bytes not copied (or cleared). A refused source
// clears the whole destination.
[[nodiscard]] static inline u32 copy_from_user(void *to, u32 from, u32 n) {
  if (!access_ok(from, n)) {
    __builtin_memset(to, 0, n);
    return n;
  }
  return __copy_user(to, uptr(from), n, uptr(from + n));
}
[[nodiscard]] static inline u32 copy_to_user(u32 to, const void *from, u32 n) {
  if (!access_ok(to, n)) return n;
  return __copy_user(uptr(to), from, n, (const u8 *)from + n);
}
[[nodiscard]] static inline u32 __copy_from_user_inatomic(void *to, u32 from, u32 n) {
  return __copy_user_inatomic(to, uptr(from), n, uptr(from + n));
}
[[nodiscard]] static inline u32 clear_user(u32 to, u32 n) {
  if (!access_ok(to, n)) return n;
  return __bzero(uptr(to), 0, n);
}
[[nodiscard]] static inline long strncpy_from_user(char *dst, u32 src, long count) {
  return __strncpy_from_user_asm(dst, src, count);
}
[[nodiscard]] static inline long strnlen_user(u32 s, long n) { return __strnlen_user_asm(s, n); }
[[nodiscard]] static inline long strlen_user(u32 s) { return __strlen_user_asm(s); }
static inline u32 csum_partial_copy_from_user(u32 src, void *dst, u32 n, u32 sum, int *err) {
  if (!access_ok(src, n)) {
    __builtin_memset(dst, 0, n);
    *err = -EFAULT;
    return sum;
  }
  return __csum_partial_copy_from_user(src, (u32)(uintptr_t)dst, n, sum, err);
}
static inline u32 csum_and_copy_to_user(const void *src, u32 dst, u32 n, u32 sum, int *err) {
  if (!access_ok(dst, n)) {
    *err = -EFAULT;
    return 0xffffffffu;
  }
  return __csum_partial_copy_to_user((u32)(uintptr_t)src, dst, n, sum, err);
}

// Register copies between a trap frame and a signal context's slots in user
// memory (signal_regs.S): 0, or non-zero after a fault.
extern "C" int mips_signal_put_regs(u32 uregs, const u32 *regs);
extern "C" int mips_signal_get_regs(u32 *regs, u32 uregs);

// Copies n bytes of aligned words from user memory and sums them
// (csum_copy.S); the high half of the sum goes to *hi.
extern "C" u32 __csum_copy_user_words(void *dst, const void *src, u32 n, u32 *hi);
#endif
