// The o32 system-call path from user mode: arguments 1-8, the result and
// error-flag convention, unknown numbers, a bad stack pointer, the indirect
// call, the architecture's own calls and the registers a call preserves.
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/syscall.h>
#include <mips/thread_info.h>
#include <mips/traps.h>

#include "bench_window.h"
#include "usermode.h"

namespace {

// Probe handlers put into a slot that is otherwise not implemented.
constexpr unsigned PROBE_NR = 4017;
u32 probe_args[8];
unsigned probe_calls;
long probe_ret;

extern "C" long probe_zero() {
  probe_calls++;
  return 42;
}

extern "C" long probe_eight(long a1, long a2, long a3, long a4, long a5, long a6, long a7, long a8) {
  long v[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
  for (unsigned i = 0; i < 8; i++) probe_args[i] = (u32)v[i];
  probe_calls++;
  return probe_ret;
}

// Puts a handler into the slot of `nr` for a scope.
struct [[nodiscard]] slot_patch {
  unsigned slot;
  u32 old;
  // `flags`: SYSCALL_STACK_ARGS for a handler that reads arguments 5-8.
  slot_patch(unsigned nr, long (*fn)(), u32 flags = 0) : slot(nr - SYSCALL_BASE) {
    volatile u32 *t = (volatile u32 *)(uintptr_t)sys_call_table;
    old = t[slot];
    t[slot] = (u32)(uintptr_t)fn | flags;
  }
  ~slot_patch() { ((volatile u32 *)(uintptr_t)sys_call_table)[slot] = old; }
  slot_patch(const slot_patch &) = delete;
  slot_patch &operator=(const slot_patch &) = delete;
};

long (*as_handler(long (*fn)(long, long, long, long, long, long, long, long)))() {
  return (long (*)())(void *)fn;
}

UM_PROGRAM(call, "syscall\n" UM_EXIT);

enum : unsigned { V0 = 2, V1 = 3, A0 = 4, A1 = 5, A2 = 6, A3 = 7, SP = 29 };

struct call_case {
  const char *what;
  u32 nr;
  u32 args[8];
  u32 sp;  // 0: UM_STACK
  long ret;
  u32 want_v0, want_a3;
  bool reaches_handler;
};

um_result do_call(const call_case &c) {
  um_setup s{};
  s.regs[V0] = c.nr;
  for (unsigned i = 0; i < 4; i++) s.regs[A0 + i] = c.args[i];
  s.regs[SP] = c.sp;
  for (unsigned i = 4; i < 8; i++) s.stack[i] = c.args[i];
  probe_ret = c.ret;
  return um_run(UM_CODE(call), &s);
}

}  // namespace

SELFTEST(syscall, results_and_errors) {
  slot_patch p(PROBE_NR, as_handler(probe_eight), SYSCALL_STACK_ARGS);
  const u32 ARGS[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const call_case cases[] = {
      {"value", PROBE_NR, {}, 0, 0x1234, 0x1234, 0, true},
      {"EINTR", PROBE_NR, {}, 0, -4, 4, 1, true},
      {"lowest error", PROBE_NR, {}, 0, -1133, 1133, 1, true},
      {"below the errors", PROBE_NR, {}, 0, -1134, 0xfffffb92u, 0, true},
      {"large unsigned", PROBE_NR, {}, 0, (long)0x80001000u, 0x80001000u, 0, true},
      {"4360", 4360, {}, 0, 0, ENOSYS, 1, false},
      {"3999", 3999, {}, 0, 0, ENOSYS, 1, false},
      {"not implemented", 4018, {}, 0, 0, ENOSYS, 1, false},
      {"sp reaching the kernel", PROBE_NR, {}, 0x7fffffe0u, 0, EFAULT, 1, false},
      {"sp in the kernel", PROBE_NR, {}, 0x80001000u, 0, EFAULT, 1, false},
  };
  for (const call_case &c : cases) {
    call_case cc = c;
    memcpy(cc.args, ARGS, sizeof ARGS);
    unsigned before = probe_calls;
    int failures = __st->failures;
    um_result r = do_call(cc);
    ASSERT_EXITED(r);
    EXPECT_EQ(r.regs.regs[V0], c.want_v0);
    EXPECT_EQ(r.regs.regs[A3], c.want_a3);
    EXPECT_EQ(probe_calls - before, c.reaches_handler ? 1u : 0u);
    if (__st->failures != failures) printk("# case %s\n", c.what);
  }
}

SELFTEST(syscall, zero_four_and_eight_arguments) {
  {
    slot_patch p(PROBE_NR, probe_zero);
    um_result r = do_call({"zero", PROBE_NR, {}, 0, 0, 0, 0, true});
    ASSERT_EXITED(r);
    EXPECT_EQ(r.regs.regs[V0], 42u);
    EXPECT_EQ(r.regs.regs[A3], 0u);
  }
  slot_patch p(PROBE_NR, as_handler(probe_eight), SYSCALL_STACK_ARGS);
  const u32 args[8] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
  call_case c = {"eight", PROBE_NR, {}, 0, 7, 7, 0, true};
  memcpy(c.args, args, sizeof args);
  um_result r = do_call(c);
  ASSERT_EXITED(r);
  for (unsigned i = 0; i < 8; i++) EXPECT_EQ(probe_args[i], args[i]);
  EXPECT_EQ(r.regs.regs[V0], 7u);
  // The first four are given back as they were.
  EXPECT_EQ(r.regs.regs[A0], 0xa1u);
  EXPECT_EQ(r.regs.regs[A2], 0xa3u);
}

SELFTEST(syscall, unreadable_arguments_read_as_zero) {
  slot_patch p(PROBE_NR, as_handler(probe_eight), SYSCALL_STACK_ARGS);
  call_case c = {"bad page", PROBE_NR, {1, 2, 3, 4, 5, 6, 7, 8}, UM_BAD, 3, 3, 0, true};
  memset(probe_args, 0xff, sizeof probe_args);
  um_result r = do_call(c);
  ASSERT_EXITED(r);
  EXPECT_EQ(r.regs.regs[V0], 3u);
  EXPECT_EQ(probe_args[3], 4u);
  for (unsigned i = 4; i < 8; i++) EXPECT_EQ(probe_args[i], 0u);
  // Each of the four words took its own fix-up.
  EXPECT_EQ(um_fixups, 4u);
}

// A handler of four words or fewer is called without the stack words: an
// unreadable argument area takes no fix-up, but the address limit still
// holds for the call.
SELFTEST(syscall, short_calls_skip_the_stack_arguments) {
  slot_patch p(PROBE_NR, probe_zero);
  unsigned before = probe_calls;
  um_result r = do_call({"bad page", PROBE_NR, {1, 2, 3, 4, 5, 6, 7, 8}, UM_BAD, 0, 42, 0, true});
  ASSERT_EXITED(r);
  EXPECT_EQ(r.regs.regs[V0], 42u);
  EXPECT_EQ(r.regs.regs[A3], 0u);
  EXPECT_EQ(um_fixups, 0u);
  um_result k = do_call({"sp in the kernel", PROBE_NR, {}, 0x80001000u, 0, EFAULT, 1, false});
  ASSERT_EXITED(k);
  EXPECT_EQ(k.regs.regs[V0], (u32)EFAULT);
  EXPECT_EQ(k.regs.regs[A3], 1u);
  EXPECT_EQ(probe_calls - before, 1u);
}

SELFTEST(syscall, indirect_call) {
  slot_patch p(PROBE_NR, as_handler(probe_eight), SYSCALL_STACK_ARGS);
  call_case c = {"indirect", 4000, {PROBE_NR, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8}, 0, -4, 4, 1, true};
  um_result r = do_call(c);
  ASSERT_EXITED(r);
  const u32 shifted[7] = {0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8};
  for (unsigned i = 0; i < 7; i++) EXPECT_EQ(probe_args[i], shifted[i]);
  EXPECT_EQ(r.regs.regs[V0], 4u);
  EXPECT_EQ(r.regs.regs[A3], 1u);
  // The caller sees the shifted arguments.
  EXPECT_EQ(r.regs.regs[A0], 0xb2u);
  EXPECT_EQ(r.regs.regs[A2], 0xb4u);

  const u32 refused[] = {4000, 4360, 3999};
  for (u32 nr : refused) {
    unsigned before = probe_calls;
    um_result n = do_call({"nested", 4000, {nr}, 0, 0, 0, 0, false});
    ASSERT_EXITED(n);
    EXPECT_EQ(n.regs.regs[V0], (u32)ENOSYS);
    EXPECT_EQ(n.regs.regs[A3], 1u);
    EXPECT_EQ(probe_calls, before);
  }
}

UM_PROGRAM(preserved,
           "li $16, 0x1016\n li $17, 0x1017\n li $18, 0x1018\n li $19, 0x1019\n"
           "li $20, 0x1020\n li $21, 0x1021\n li $22, 0x1022\n li $23, 0x1023\n"
           "li $30, 0x1030\n li $28, 0x1028\n li $31, 0x1031\n li $25, 0x1025\n li $3, 0x1003\n"
           "li $4, 0x1004\n li $5, 0x1005\n li $6, 0x1006\n li $2, 4018\n"
           "syscall\n" UM_EXIT);

SELFTEST(syscall, preserved_registers) {
  um_result r = um_run(UM_CODE(preserved));
  ASSERT_EXITED(r);
  const unsigned regs[] = {16, 17, 18, 19, 20, 21, 22, 23, 30, 28, 31, 25, 3, 4, 5, 6};
  const u32 want[] = {0x1016, 0x1017, 0x1018, 0x1019, 0x1020, 0x1021, 0x1022, 0x1023,
                      0x1030, 0x1028, 0x1031, 0x1025, 0x1003, 0x1004, 0x1005, 0x1006};
  for (unsigned i = 0; i < ARRAY_SIZE(regs); i++) EXPECT_EQ(r.regs.regs[regs[i]], want[i]);
  EXPECT_EQ(r.regs.regs[29], UM_STACK);
  EXPECT_EQ(r.regs.regs[V0], (u32)ENOSYS);
}

UM_PROGRAM(tls,
           "li $2, 4283\n li $4, 0x1234abcd\n syscall\n"
           "move $3, $0\n rdhwr $3, $29\n"  // the fast path
           "move $9, $3\n rdhwr $4, $29\n"  // another register: the full handler
           "rdhwr $5, $5\n"                 // an unknown register changes nothing
           UM_EXIT);

SELFTEST(syscall, thread_area_and_rdhwr) {
  um_setup s{};
  s.regs[5] = 0x5555;
  um_result r = um_run(UM_CODE(tls), &s);
  ASSERT_EXITED(r);
  EXPECT_EQ(r.regs.regs[9], 0x1234abcdu);
  EXPECT_EQ(r.regs.regs[4], 0x1234abcdu);
  EXPECT_EQ(r.regs.regs[5], 0x5555u);
  EXPECT_EQ(um_thread_info()->tp_value, 0x1234abcdu);
}

// Stores -1 at UM_DATA, makes the call and reads the word back into t1.
UM_PROGRAM(sysmips, "li $16, 0x400c00\n li $8, -1\n sw $8, 0($16)\n syscall\n lw $9, 0($16)\n" UM_EXIT);
static_assert(UM_DATA == 0x400c00);

SELFTEST(syscall, sysmips) {
  struct {
    u32 cmd, a1, a2, want_v0, want_a3;
  } cases[] = {
      // The old word is returned as it is, even one that looks like an error.
      {MIPS_ATOMIC_SET, UM_DATA, 0x600d, 0xffffffffu, 0},
      {MIPS_ATOMIC_SET, UM_DATA + 2, 1, EINVAL, 1},
      {MIPS_ATOMIC_SET, 0x80000000u, 1, EINVAL, 1},
      {MIPS_ATOMIC_SET, UM_BAD, 1, EFAULT, 1},
      {MIPS_FIXADE, 3, 0, 0, 0},
      {MIPS_FIXADE, 4, 0, EINVAL, 1},
      {MIPS_FLUSH_CACHE, 0, 0, ENOSYS, 1},
      {99, 0, 0, EINVAL, 1},
  };
  for (auto &c : cases) {
    um_setup s{};
    s.regs[V0] = 4149;
    s.regs[A0] = c.cmd;
    s.regs[A1] = c.a1;
    s.regs[A2] = c.a2;
    um_result r = um_run(UM_CODE(sysmips), &s);
    ASSERT_EXITED(r);
    EXPECT_EQ(r.regs.regs[V0], c.want_v0);
    EXPECT_EQ(r.regs.regs[A3], c.want_a3);
    if (c.cmd == MIPS_ATOMIC_SET && c.want_a3 == 0) EXPECT_EQ(r.regs.regs[9], c.a2);
    if (c.cmd == MIPS_FIXADE && c.want_a3 == 0)
      EXPECT_EQ(um_thread_info()->flags & (3u << TIF_FIXADE), 3u << TIF_FIXADE);
  }
}

SELFTEST(syscall, table_has_every_slot) {
  for (unsigned i = 0; i < NR_SYSCALLS; i++) EXPECT_NE(sys_call_table[i], 0u);
  // The calls this kernel never provides.
  static const unsigned ni[] = {
      4017, 4018, 4028, 4031, 4032, 4035, 4044, 4048, 4051, 4053, 4056, 4058, 4068, 4069,
      4082, 4084, 4086, 4098, 4101, 4110, 4112, 4113, 4123, 4127, 4130, 4131, 4135, 4137,
      4150, 4187, 4189, 4208, 4209, 4218, 4221, 4241, 4242, 4243, 4244, 4245, 4247, 4254,
      4268, 4269, 4270, 4271, 4272, 4273, 4274, 4275, 4276, 4277, 4279, 4280, 4281, 4282,
      4287, 4308, 4311, 4318, 4333, 4336, 4337, 4339, 4340, 4345, 4346, 4347, 4352, 4357};
  static_assert(ARRAY_SIZE(ni) == 70);
  for (unsigned nr : ni)
    EXPECT_EQ(sys_call_table[nr - SYSCALL_BASE], (u32)(uintptr_t)syscall_not_implemented);
  EXPECT_EQ(sys_call_table[0], (u32)(uintptr_t)sys_syscall | SYSCALL_STACK_ARGS);
  EXPECT_EQ(sys_call_table[4283 - SYSCALL_BASE], (u32)(uintptr_t)sys_set_thread_area);
  EXPECT_EQ(sys_call_table[4149 - SYSCALL_BASE], (u32)(uintptr_t)sys_sysmips);
  EXPECT_EQ(sys_call_table[4148 - SYSCALL_BASE], (u32)(uintptr_t)sys_cachectl);
  // Handlers of other parts of the kernel, where they exist.
  EXPECT_EQ(sys_call_table[4001 - SYSCALL_BASE], (u32)(uintptr_t)sys_exit);
  EXPECT_EQ(sys_call_table[4002 - SYSCALL_BASE], (u32)(uintptr_t)mips_fork_entry);
  EXPECT_EQ(sys_call_table[4120 - SYSCALL_BASE], (u32)(uintptr_t)mips_clone_entry | SYSCALL_STACK_ARGS);
  // Handlers of more than four argument words are marked, the others not.
  EXPECT_EQ(sys_call_table[4238 - SYSCALL_BASE] & SYSCALL_STACK_ARGS, (u32)SYSCALL_STACK_ARGS);  // futex
  EXPECT_EQ(sys_call_table[4210 - SYSCALL_BASE] & SYSCALL_STACK_ARGS, (u32)SYSCALL_STACK_ARGS);  // mmap2
  EXPECT_EQ(sys_call_table[4305 - SYSCALL_BASE] & SYSCALL_STACK_ARGS, (u32)SYSCALL_STACK_ARGS);  // sync_file_range
  EXPECT_EQ(sys_call_table[4003 - SYSCALL_BASE] & SYSCALL_STACK_ARGS, 0u);                       // read
  EXPECT_EQ(sys_call_table[4037 - SYSCALL_BASE] & SYSCALL_STACK_ARGS, 0u);                       // kill
}

namespace {
struct kernel_call_record {
  u32 v0, a3, slot0, slot26;
};
kernel_call_record kernel_call;

// A failed call keeps the number and the original fourth argument in the
// frame for a restart, which only exit work makes: the probe asks for it
// (a notify-resume request, which a return to kernel mode leaves alone). A
// call from kernel mode leaves its frame just below the stack pointer,
// where it can still be read.
extern "C" long probe_eight_with_work(long a1, long a2, long a3, long a4, long a5, long a6, long a7, long a8) {
  set_thread_flag(TIF_NOTIFY_RESUME);
  return probe_eight(a1, a2, a3, a4, a5, a6, a7, a8);
}

void kernel_mode_call(void *) {
  register u32 v0 __asm__("$2") = PROBE_NR;
  register u32 a3 __asm__("$7") = 0x77;
  u32 sp;
  __asm__ __volatile__("move %2, $29\n\tsyscall"
                       : "+r"(v0), "+r"(a3), "=&r"(sp)
                       :
                       : "$1", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "hi",
                         "lo", "memory");
  const trap_frame *f = (const trap_frame *)(uintptr_t)(sp - TF_SIZE);
  kernel_call = {v0, a3, f->regs[0], f->regs[26]};
}
}  // namespace

SELFTEST(syscall, restart_bookkeeping) {
  slot_patch p(PROBE_NR, as_handler(probe_eight_with_work), SYSCALL_STACK_ARGS);
  probe_ret = -4;
  um_result r = um_kernel_run(kernel_mode_call, nullptr);
  clear_thread_flag(TIF_NOTIFY_RESUME);
  ASSERT_EXITED(r);
  EXPECT_EQ(kernel_call.v0, 4u);
  EXPECT_EQ(kernel_call.a3, 1u);
  EXPECT_EQ(kernel_call.slot0, PROBE_NR);
  EXPECT_EQ(kernel_call.slot26, 0x77u);
}

// The emulated instructions of a null call, from the syscall instruction to
// the first user instruction after it: a loop of calls against the same
// loop with a no-op in their place, timed with the cycle counter (one count
// per two instructions).
UM_PROGRAM(bench,
           "li $16, 1000\n rdhwr $17, $2\n"
           "1: li $2, 4018\n syscall\n addiu $16, $16, -1\n bnez $16, 1b\n nop\n"
           "rdhwr $18, $2\n li $16, 1000\n rdhwr $19, $2\n"
           "2: li $2, 4018\n nop\n addiu $16, $16, -1\n bnez $16, 2b\n nop\n"
           "rdhwr $20, $2\n" UM_EXIT);

SELFTEST(syscall, null_roundtrip_bench) {
  selftest_bench_begin();
  um_result r = um_run(UM_CODE(bench));
  selftest_bench_end();
  ASSERT_EXITED(r);
  u32 calls = r.regs.regs[18] - r.regs.regs[17];
  u32 nops = r.regs.regs[20] - r.regs.regs[19];
  EXPECT_TRUE(calls > nops);
  // One more: the syscall instruction itself stands where the no-op was.
  u32 per_call = ((calls - nops) * 2 + 500) / 1000 + 1;
  printk("syscall_null_roundtrip %u instructions\n", per_call);
  EXPECT_TRUE(per_call < 200);
}

namespace {
extern "C" long probe_notify() {
  set_thread_flag(TIF_NOTIFY_RESUME);
  return 5;
}
}  // namespace

// at, t0-t8, Hi and Lo: clobbered by the fast exit, but back as they were at
// the entry when the exit had work to do (here a notify-resume request).
UM_PROGRAM(temps,
           "li $1, 0x2001\n li $8, 0x2008\n li $9, 0x2009\n li $10, 0x200a\n li $11, 0x200b\n"
           "li $12, 0x200c\n li $13, 0x200d\n li $14, 0x200e\n li $15, 0x200f\n li $24, 0x2018\n"
           "li $16, 0x2010\n mthi $9\n mtlo $10\n li $2, 4017\n syscall\n"
           "mfhi $17\n mflo $18\n" UM_EXIT);

SELFTEST(syscall, exit_work_restores_the_entry_registers) {
  slot_patch p(PROBE_NR, probe_notify);
  um_result r = um_run(UM_CODE(temps));
  ASSERT_EXITED(r);
  EXPECT_EQ(r.regs.regs[V0], 5u);
  EXPECT_EQ(r.regs.regs[A3], 0u);
  const unsigned regs[] = {1, 8, 9, 10, 11, 12, 13, 14, 15, 24, 16};
  const u32 want[] = {0x2001, 0x2008, 0x2009, 0x200a, 0x200b, 0x200c, 0x200d, 0x200e, 0x200f, 0x2018, 0x2010};
  for (unsigned i = 0; i < ARRAY_SIZE(regs); i++) EXPECT_EQ(r.regs.regs[regs[i]], want[i]);
  EXPECT_EQ(r.regs.regs[17], 0x2009u);
  EXPECT_EQ(r.regs.regs[18], 0x200au);
  // The request was consumed on the way out.
  EXPECT_FALSE(um_thread_info()->flags & (1u << TIF_NOTIFY_RESUME));
}

// A pending request at the very first return to user mode is served before
// the program runs.
SELFTEST(syscall, work_before_the_first_instruction) {
  um_setup s{};
  s.thread_flags = 1u << TIF_NOTIFY_RESUME;
  um_result r = um_run(UM_CODE(call), &s);
  ASSERT_EXITED(r);
  EXPECT_FALSE(um_thread_info()->flags & (1u << TIF_NOTIFY_RESUME));
}
