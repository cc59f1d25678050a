// Break, trap, overflow and reserved-instruction handling. From user mode
// the handlers send their signal; in kernel mode they report an oops and
// end the task (the console shows the reports, which tests/boot checks).
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <mips/cpu-info.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>
#include <mips/traps.h>

#include "usermode.h"

namespace {

UM_PROGRAM(break7, "break 7\n" UM_EXIT);         // code in the upper half: swapped back to 7
UM_PROGRAM(break0_7, "break 0, 7\n" UM_EXIT);    // code in the lower half
UM_PROGRAM(break6, "break 6\n" UM_EXIT);
UM_PROGRAM(break12, "break 12\n" UM_EXIT);
UM_PROGRAM(break514, "break 0, 514\n" UM_EXIT);
UM_PROGRAM(break_delay, "beq $0, $0, 1f\n break 7\n nop\n1:\n" UM_EXIT);
UM_PROGRAM(teq6, "teq $0, $0, 6\n" UM_EXIT);
UM_PROGRAM(teqi, "teqi $0, 0\n" UM_EXIT);

}  // namespace

SELFTEST(traps, user_break_and_trap_codes) {
  struct {
    const char *what;
    const u32 *start, *end;
    int sig, code;
    u32 addr;
  } cases[] = {
      {"break 7", UM_CODE(break7), SIGFPE, FPE_INTDIV, UM_BASE},
      {"break 0, 7", UM_CODE(break0_7), SIGFPE, FPE_INTDIV, UM_BASE},
      {"break 6", UM_CODE(break6), SIGFPE, FPE_INTOVF, UM_BASE},
      {"break 12", UM_CODE(break12), SIGTRAP, -1, 0},
      {"break 514", UM_CODE(break514), SIGTRAP, -1, 0},
      // The reported address is EPC: the branch whose delay slot trapped.
      {"break in a delay slot", UM_CODE(break_delay), SIGFPE, FPE_INTDIV, UM_BASE},
      {"teq 6", UM_CODE(teq6), SIGFPE, FPE_INTOVF, UM_BASE},
      {"teqi", UM_CODE(teqi), SIGTRAP, -1, 0},
  };
  for (auto &c : cases) {
    int before = __st->failures;
    um_result r = um_run(c.start, c.end);
    EXPECT_TRUE(r.how == um_end::signalled);
    EXPECT_EQ(r.sig, c.sig);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.addr, c.addr);
    if (__st->failures != before) printk("# case %s\n", c.what);
  }
}

namespace {

void kernel_break6(void *) { __asm__ __volatile__("break 6"); }
void kernel_break12(void *) { __asm__ __volatile__("break 12"); }
void kernel_break514(void *) { __asm__ __volatile__("break 0, 514"); }
void kernel_break_other(void *) { __asm__ __volatile__("break 100"); }
void kernel_trap(void *) { __asm__ __volatile__("teq $0, $0, 3"); }
void kernel_overflow(void *) {
  u32 v = 0x7fffffff;
  __asm__ __volatile__("addi %0, %0, 1" : "+r"(v));
}
void kernel_reserved(void *) {
  __asm__ __volatile__("li $8, 0x88888888\n\tli $9, 0x99999999\n\t.word 0x00000005" ::: "$8", "$9");
}

}  // namespace

// Each dies with its report (checked on the console by the boot test) and
// ends the task with SIGSEGV's number.
SELFTEST(traps, kernel_mode_oops) {
  struct {
    const char *what;
    void (*fn)(void *);
  } cases[] = {
      {"Break instruction in kernel code", kernel_break6},
      {"Kernel bug detected", kernel_break12},
      {"Math emu break/trap", kernel_break514},
      {"Break instruction in kernel code", kernel_break_other},
      {"Trap instruction in kernel code", kernel_trap},
      {"Integer overflow", kernel_overflow},
      {"Reserved instruction in kernel code", kernel_reserved},
  };
  for (auto &c : cases) {
    int counter = mips_die_counter;
    printk("# expect: %s\n", c.what);
    um_result r = um_kernel_run(c.fn, nullptr);
    EXPECT_TRUE(r.how == um_end::died);
    EXPECT_EQ(r.sig, SIGSEGV);
    EXPECT_EQ(mips_die_counter, counter + 1);
  }
}

SELFTEST(traps, rdhwr_emulation) {
  trap_frame f{};
  auto rdhwr = [](unsigned rt, unsigned rd) { return 0x7c00003bu | (rt << 16) | (rd << 11); };
  u32 line = min<u32>(cpu_data.dcache.linesz, cpu_data.icache.linesz);
  struct {
    unsigned rd;
    u32 want;
  } cases[] = {{0, 0}, {1, line}, {3, 2}, {29, 0x5eed}};
  thread_info *ti = current_thread_info();
  u32 tls = ti->tp_value;
  ti->tp_value = 0x5eed;
  for (auto &c : cases) {
    f.regs[9] = 0xdead;
    EXPECT_EQ(mips_rdhwr_emulate(&f, rdhwr(9, c.rd)), 0);
    EXPECT_EQ(f.regs[9], c.want);
  }
  ti->tp_value = tls;
  // The counter moves; an unknown register is accepted and left alone.
  EXPECT_EQ(mips_rdhwr_emulate(&f, rdhwr(9, 2)), 0);
  u32 first = f.regs[9];
  for (int i = 0; i < 100; i++) barrier();
  EXPECT_EQ(mips_rdhwr_emulate(&f, rdhwr(9, 2)), 0);
  EXPECT_NE(f.regs[9], first);
  f.regs[9] = 0xdead;
  EXPECT_EQ(mips_rdhwr_emulate(&f, rdhwr(9, 5)), 0);
  EXPECT_EQ(f.regs[9], 0xdeadu);
  EXPECT_EQ(mips_rdhwr_emulate(&f, 0x00000005u), -1);
}
