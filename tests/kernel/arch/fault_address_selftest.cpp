// The faulting address an exception entry keeps must be the one of its own
// exception: an interrupt taken once the entry has re-enabled interrupts
// may raise an address error of its own, which rewrites BadVAddr. Each case
// sweeps the CP0 timer across the entry (Count moves with the instruction
// count, so the sweep is deterministic) with an interrupt that does an
// unaligned load from a decoy buffer, and checks that the first exception
// still acts on its own address.
#include <veska/clockchips.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/cevt-r4k.h>
#include <mips/irqflags.h>
#include <mips/mipsregs.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>

extern "C" {
extern char mips_exc_addr_store[], mips_exc_bus_insn[];
extern char mips_tlb_page_fault_entry[], mips_tlb_page_fault_entry_store[];
}

namespace {

alignas(8) u8 decoy[8];
alignas(8) u8 target[8];

// The armed timer interrupt, in place of the tick's handler while a case
// runs; the tick's own deadline is kept and served.
struct trigger {
  volatile bool armed;
  u32 fired, in_entry;
  u32 entry_lo, entry_hi;
  u32 tick_compare;
  void (*tick_handler)(clockevents_device *);
};
trigger trig;

// The tick's deadline back in Compare, or the tick itself when it is due.
void serve_tick(clockevents_device *dev) {
  if ((s32)(read_c0_count() - trig.tick_compare) < 0) {
    write_c0_compare(trig.tick_compare);
    if ((s32)(read_c0_count() - trig.tick_compare) < 0) return;
  }
  trig.tick_handler(dev);
}

void trigger_event(clockevents_device *dev) {
  if (!trig.armed) return trig.tick_handler(dev);
  trig.armed = false;
  trig.fired++;
  const trap_frame *f = current_thread_info()->regs;
  if (f && f->cp0_epc >= trig.entry_lo && f->cp0_epc < trig.entry_hi) trig.in_entry++;
  // Emulated: BadVAddr now names the decoy.
  u32 v;
  __asm__ __volatile__("lw %0, 1(%1)" : "=r"(v) : "r"(decoy) : "memory");
  (void)v;
  serve_tick(dev);
}

// Runs `access(d)` with the timer due d counts after interrupts come back
// on, for each d of the sweep.
template <typename Access>
void sweep(const char *entry_lo, const char *entry_hi, Access access) {
  trig.fired = trig.in_entry = 0;
  trig.entry_lo = (u32)(uintptr_t)entry_lo;
  trig.entry_hi = (u32)(uintptr_t)entry_hi;
  unsigned long flags = arch_local_irq_save();
  trig.tick_handler = mips_c0_clockevent.event_handler;
  mips_c0_clockevent.event_handler = trigger_event;
  for (u32 d = 1; d <= 160; d++) {
    arch_local_irq_disable();
    trig.tick_compare = read_c0_compare();
    trig.armed = true;
    write_c0_compare(read_c0_count() + d);
    arch_local_irq_enable();
    access(d);
    u32 start = read_c0_count();
    while (trig.armed && read_c0_count() - start < 4000) {
    }
    arch_local_irq_disable();
    if (trig.armed) {
      trig.armed = false;
      serve_tick(&mips_c0_clockevent);
    }
  }
  mips_c0_clockevent.event_handler = trig.tick_handler;
  arch_local_irq_restore(flags);
}

}  // namespace

SELFTEST(fault_address, unaligned_store_keeps_its_address) {
  if (!mips_c0_clockevent.event_handler) SELFTEST_SKIP("no CP0 timer tick");
  memset(decoy, 0xa5, sizeof decoy);
  u32 wrong = 0;
  sweep(mips_exc_addr_store, mips_exc_bus_insn, [&](u32 d) {
    memset(target, 0, sizeof target);
    u32 word = 0x5a000000u | d;
    __asm__ __volatile__("sw %0, 1(%1)" : : "r"(word), "r"(target) : "memory");
    if (target[1] != 0x5a || target[2] != 0 || target[3] != 0 || target[4] != (u8)d) wrong++;
  });
  if (!trig.fired) SELFTEST_SKIP("the CP0 timer did not interrupt");
  u32 decoy_changed = 0;
  for (u8 b : decoy) decoy_changed += b != 0xa5;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(decoy_changed, 0u);
  // The sweep reached the entry itself, else it proved nothing.
  EXPECT_TRUE(trig.in_entry > 0);
}

SELFTEST(fault_address, page_fault_keeps_its_address) {
  if (!mips_c0_clockevent.event_handler) SELFTEST_SKIP("no CP0 timer tick");
  // A kernel load from the never-mapped first page: the page-fault entry,
  // then the load's fix-up, which keeps the address it was given.
  constexpr u32 addr = 0x100;
  u32 wrong = 0, unfixed = 0;
  sweep(mips_tlb_page_fault_entry, mips_tlb_page_fault_entry_store, [&](u32) {
    current->thread.cp0_baduaddr = 0;
    int err = 0;
    u32 v = 0;
    __asm__ __volatile__("1: lw %1, 0(%2)\n"
                         "2:\n\t" FIXUP_SECTION "3: li %0, %3\n\t"
                         "j 2b\n\t" FIXUP_END EX_TABLE(1b, 3b)
                         : "+r"(err), "+r"(v)
                         : "r"(addr), "i"(-EFAULT)
                         : "memory");
    if (err != -EFAULT) unfixed++;
    if (current->thread.cp0_baduaddr != addr) wrong++;
  });
  if (!trig.fired) SELFTEST_SKIP("the CP0 timer did not interrupt");
  EXPECT_EQ(unfixed, 0u);
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(trig.in_entry > 0);
}
