// Exception dispatch: the vectors and the per-cause table as installed, and
// each cause the processor can raise from user mode reaching its handler
// (the handler's signal ends the run).
#include <veska/extable.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/bootinfo.h>
#include <mips/cpu-info.h>
#include <mips/idle.h>
#include <mips/mipsregs.h>
#include <mips/traps.h>

#include "usermode.h"

namespace {

u32 addr_of(void (*fn)()) { return (u32)(uintptr_t)fn; }

}  // namespace

SELFTEST(exceptions, table_and_vectors) {
  struct {
    unsigned code;
    void (*entry)();
  } want[] = {
      {4, mips_exc_addr_load},   {5, mips_exc_addr_store},    {6, mips_exc_bus_insn},
      {7, mips_exc_bus_data},    {8, mips_syscall_entry},     {9, mips_exc_breakpoint},
      {10, mips_exc_ri_rdhwr},   {11, mips_exc_cop_unusable}, {12, mips_exc_overflow},
      {13, mips_exc_trap},       {14, mips_exc_msa_fpe},      {16, mips_exc_ftlb},
      {21, mips_exc_msa_disabled}, {22, mips_exc_mdmx},       {23, mips_exc_watch},
      {26, mips_exc_dsp_disabled},
  };
  bool special[32] = {};
  for (auto &w : want) {
    EXPECT_EQ(exception_handler_table[w.code], addr_of(w.entry));
    special[w.code] = true;
  }
  special[0] = true;
  if (cpu_has_option(MIPS_CPU_MCHECK)) {
    EXPECT_EQ(exception_handler_table[24], addr_of(mips_exc_mcheck));
    special[24] = true;
  }
  // The TLB codes (1-3, and 19-20 where the CPU has them) belong to the
  // generated TLB handlers; everything else is reserved.
  special[1] = special[2] = special[3] = special[19] = special[20] = true;
  for (unsigned code = 0; code < 32; code++)
    if (!special[code]) EXPECT_EQ(exception_handler_table[code], addr_of(mips_exc_reserved));

  u32 interrupt = cpu_wait == mips_r4k_wait_irqoff_entry ? addr_of(mips_exc_interrupt_rollback)
                                                         : addr_of(mips_exc_interrupt);
  EXPECT_EQ(exception_handler_table[0], interrupt);
  EXPECT_EQ(exception_base, 0x80000000u + (read_c0_ebase() & 0x3ffff000u));
  const u32 *vec = (const u32 *)(uintptr_t)(exception_base + 0x180);
  const u32 *gen = (const u32 *)(uintptr_t)addr_of(general_exception_vector);
  const unsigned gen_words = (addr_of(general_exception_vector_end) - addr_of(general_exception_vector)) / 4;
  EXPECT_EQ(gen_words, 6u);
  for (unsigned i = 0; i < gen_words; i++) EXPECT_EQ(vec[i], gen[i]);
  // The vector hands the entries the table's upper address half, with
  // which the system-call entry reads kernel_stack_top.
  const u32 table = (u32)(uintptr_t)exception_handler_table, kst = (u32)(uintptr_t)&kernel_stack_top;
  EXPECT_EQ((table + 0x8000) >> 16, (kst - 32 + 0x8000) >> 16);
  EXPECT_EQ(table & 255u, 0u);
  // The interrupt vector: a direct jump (same 256 MiB region).
  const u32 *iv = (const u32 *)(uintptr_t)(exception_base + 0x200);
  EXPECT_EQ(iv[0], 0x08000000u | ((interrupt >> 2) & 0x03ffffffu));
  EXPECT_EQ(iv[1], 0u);
  EXPECT_EQ(read_c0_status() & ST0_BEV, 0u);
  EXPECT_TRUE(read_c0_cause() & CAUSEF_IV);
  EXPECT_EQ(read_c0_hwrena(), 0xfu);
}

SELFTEST(exceptions, handler_swap_returns_previous) {
  u32 old = mips_set_exception_handler(22, addr_of(mips_exc_reserved));
  EXPECT_EQ(old, addr_of(mips_exc_mdmx));
  EXPECT_EQ(mips_set_exception_handler(22, old), addr_of(mips_exc_reserved));
  EXPECT_EQ(exception_handler_table[22], addr_of(mips_exc_mdmx));
}

namespace {

// One instruction per case, at UM_BASE; s0 points at the data area.
UM_PROGRAM(load_odd, "li $16, 0x400c00\n lw $8, 1($16)\n" UM_EXIT);
UM_PROGRAM(store_odd, "li $16, 0x400c00\n sh $8, 3($16)\n" UM_EXIT);
UM_PROGRAM(load_kernel, "lui $16, 0x8000\n lw $8, 0($16)\n" UM_EXIT);
UM_PROGRAM(brk, "break 5\n" UM_EXIT);
UM_PROGRAM(reserved, ".word 0x00000005\n" UM_EXIT);
UM_PROGRAM(cp0, "mfc0 $8, $12\n" UM_EXIT);
UM_PROGRAM(cp1, "li $16, 0x400c00\n .word 0xc6000000\n" UM_EXIT);
UM_PROGRAM(overflow, "lui $8, 0x7fff\n ori $8, $8, 0xffff\n addi $9, $8, 1\n" UM_EXIT);
UM_PROGRAM(trap, "teq $0, $0\n" UM_EXIT);
UM_PROGRAM(trap_divide, "teq $0, $0, 7\n" UM_EXIT);
UM_PROGRAM(bad_page, "li $16, 0x401000\n lw $8, 0($16)\n" UM_EXIT);

struct cause_case {
  const char *what;
  const u32 *start, *end;
  unsigned code;  // the ExcCode the run ended with
  int sig, fault;
  u32 addr;
  u32 epc;  // where the frame stopped
};

}  // namespace

SELFTEST(exceptions, user_causes_reach_handlers) {
  const cause_case cases[] = {
      {"AdEL", UM_CODE(load_odd), 4, SIGBUS, BUS_ADRERR, UM_DATA + 1, UM_BASE + 8},
      {"AdES", UM_CODE(store_odd), 5, SIGBUS, BUS_ADRERR, UM_DATA + 3, UM_BASE + 8},
      {"AdEL kernel address", UM_CODE(load_kernel), 4, SIGBUS, BUS_ADRERR, 0x80000000u, UM_BASE + 4},
      {"Bp", UM_CODE(brk), 9, SIGTRAP, -1, 0, UM_BASE},
      {"RI", UM_CODE(reserved), 10, SIGILL, -1, 0, UM_BASE},
      {"CpU 0", UM_CODE(cp0), 11, SIGILL, -1, 0, UM_BASE},
      {"CpU 1", UM_CODE(cp1), 11, SIGILL, -1, 0, UM_BASE + 8},
      {"Ov", UM_CODE(overflow), 12, SIGFPE, FPE_INTOVF, UM_BASE + 8, UM_BASE + 8},
      {"Tr", UM_CODE(trap), 13, SIGTRAP, -1, 0, UM_BASE},
      {"Tr divide", UM_CODE(trap_divide), 13, SIGFPE, FPE_INTDIV, UM_BASE, UM_BASE},
      {"TLBL", UM_CODE(bad_page), 2, SIGSEGV, SEGV_MAPERR, UM_BAD, UM_BASE + 8},
  };
  for (const cause_case &c : cases) {
    int before = __st->failures;
    um_result r = um_run(c.start, c.end);
    EXPECT_TRUE(r.how == um_end::signalled);
    EXPECT_EQ(CAUSE_EXCCODE(r.regs.cp0_cause), c.code);
    EXPECT_EQ(r.sig, c.sig);
    EXPECT_EQ(r.code, c.fault);
    EXPECT_EQ(r.addr, c.addr);
    EXPECT_EQ(r.regs.cp0_epc, c.epc);
    if (__st->failures != before) {
      printk("# case %s\n", c.what);
      um_report(r);
    }
  }
}

namespace {
UM_PROGRAM(watched, "li $16, 0x400c00\n lw $8, 0($16)\n lw $9, 0($16)\n" UM_EXIT);
}

// A watch hit that no task asked for (no TIF_LOAD_WATCH) clears the watch
// registers and lets the program go on.
SELFTEST(exceptions, stale_watch_hit_is_cleared) {
  if (!cpu_data.watch_count) {
    printk("# no watch registers\n");
    return;
  }
  __asm__ __volatile__("mtc0 %0, $19, 0\n\tehb" : : "r"(0x40000000u));  // any ASID
  __asm__ __volatile__("mtc0 %0, $18, 0\n\tehb" : : "r"(UM_DATA | 0x2u));  // loads
  um_result r = um_run(UM_CODE(watched));
  ASSERT_EXITED(r);
  u32 lo;
  __asm__ __volatile__("mfc0 %0, $18, 0" : "=r"(lo));
  EXPECT_EQ(lo & 7u, 0u);
}

// A cause code with no handler of its own is fatal: "Got reserved at", the
// register dump and the panic. It ends the boot, so it runs only when the
// command line asks for it (the boot test does).
SELFTEST(exceptions_fatal, reserved_cause) {
  if (!strstr(boot_cmdline, "selftest_fatal=reserved")) {
    printk("# skipped: boot with selftest_fatal=reserved\n");
    return;
  }
  mips_set_exception_handler(8, addr_of(mips_exc_reserved));
  __asm__ __volatile__("syscall" ::: "memory");
  EXPECT_TRUE(false);
}

extern "C" extable_entry __start___ex_table[], __stop___ex_table[];
extern "C" char _sinittext[], _einittext[];

// A fault is found by binary search, so by the time anything can fault the
// kernel's table must be sorted.
SELFTEST(extable, kernel_table_sorted_and_searchable) {
  const extable_entry *first = __start___ex_table, *end = __stop___ex_table;
  __asm__("" : "+r"(first), "+r"(end));
  ASSERT_TRUE(end > first);
  for (const extable_entry *e = first; e < end; e++) {
    if (e > first) EXPECT_TRUE(e[-1].insn < e->insn);
    EXPECT_TRUE(kernel_text_contains(e->insn));
    EXPECT_TRUE(kernel_text_contains(e->fixup));
    EXPECT_EQ(extable_search_all(e->insn), e);
    // Between two entries there is none.
    EXPECT_TRUE(extable_search_all(e->insn + 2) == nullptr);
  }
  EXPECT_TRUE(extable_search_all(0) == nullptr);
}

SELFTEST(extable, kernel_text_ranges) {
  u32 text = (u32)(uintptr_t)_text;
  EXPECT_FALSE(kernel_text_contains(text));
  EXPECT_FALSE(kernel_text_contains(text + 0x3fc));
  EXPECT_TRUE(kernel_text_contains(text + 0x400));
  EXPECT_TRUE(kernel_text_contains((u32)(uintptr_t)_etext - 4));
  // Past both the core text and the start-up code (which follows the data).
  EXPECT_FALSE(kernel_text_contains((u32)(uintptr_t)_einittext + 0x100000));
  // Start-up code counts while booting.
  EXPECT_TRUE(kernel_text_is_core((u32)(uintptr_t)_sinittext));
  EXPECT_TRUE(kernel_text_contains((u32)(uintptr_t)_sinittext));
}
