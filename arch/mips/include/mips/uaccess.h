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
#endif
