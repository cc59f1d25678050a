// Interrupt work: claiming, running from the tick in hard-interrupt context,
// re-queueing, the order of the lists, waiting for an item, and the kernel
// log's deferred flush and reader wake-up that ride on it. Then the
// cross-calls, which on one processor run the function at once.
#include <veska/irq_work.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/panic.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/smp.h>
#include <veska/string.h>
#include <veska/wait.h>
#include "../../kernel/printk/internal.h"
#include "thread_helpers.h"
#include "tick_wait.h"

namespace {

struct probe {
  irq_work work;
  int runs;
  int requeue;  // times the function queues its own item again
  bool requeue_ok;
  bool all_in_irq;
  bool all_irqs_off;
  unsigned long flags_seen;
  unsigned long jiffies_seen[4];
};

int order[4], nr_order;

void probe_fn(irq_work *w) {
  probe *p = container_of(w, probe, work);
  p->all_in_irq &= in_irq();
  p->all_irqs_off &= irqs_disabled();
  p->flags_seen = READ_ONCE(w->flags);
  if (p->runs < 4) p->jiffies_seen[p->runs] = jiffies;
  p->runs++;
  if (nr_order < 4) order[nr_order++] = (int)(uintptr_t)p;
  if (p->requeue > 0) {
    p->requeue--;
    p->requeue_ok &= irq_work_queue(w);
  }
}

void probe_init(probe *p, unsigned long flags = 0) {
  memset(p, 0, sizeof *p);
  init_irq_work(&p->work, probe_fn);
  p->work.flags = flags;
  p->all_in_irq = p->all_irqs_off = p->requeue_ok = true;
}

u64 log_seq_now() {
  log_lock_guard g;
  return next_seq;
}

// Whether a warning report from `where` ("kernel/up:") was logged at or
// after sequence number `seq`.
bool warned_since(u64 seq, const char *where) {
  log_lock_guard g;
  size_t k = strlen(where);
  u32 pos = oldest_pos;
  for (u64 n = oldest_seq; n < next_seq; n++, pos = log_next_pos(pos)) {
    if (n < seq) continue;
    const log_record *rec = log_record_at(pos);
    const char *text = log_record_text(rec);
    if (rec->text_len < 8 || memcmp(text, "WARNING:", 8) != 0) continue;
    for (size_t i = 0; i + k <= rec->text_len; i++)
      if (memcmp(text + i, where, k) == 0) return true;
  }
  return false;
}

// Idles until the condition holds or ten ticks passed; interrupts end on.
#define idle_until(cond)                                                 \
  ({                                                                     \
    bool __held = selftest_idle_until([&] { return (bool)(cond); }, 10); \
    local_irq_enable();                                                  \
    __held;                                                              \
  })

}  // namespace

// Queued twice before the tick, an item is claimed once and runs once, from
// the tick, in hard-interrupt context with interrupts off; pending is clear
// while its function runs and busy with it. Lazy or not, the same.
SELFTEST(irq_work, queue_twice_runs_once_from_tick) {
  static probe p;
  const unsigned long kinds[] = {0, IRQ_WORK_LAZY};
  for (unsigned long kind : kinds) {
    probe_init(&p, kind);
    local_irq_disable();
    EXPECT_TRUE(irq_work_queue(&p.work));
    EXPECT_FALSE(irq_work_queue(&p.work));
    EXPECT_EQ(p.work.flags, kind | IRQ_WORK_PENDING | IRQ_WORK_BUSY);
    EXPECT_EQ(p.runs, 0);
    EXPECT_TRUE(idle_until(READ_ONCE(p.runs) > 0));
    test_sleep(3);
    EXPECT_EQ(p.runs, 1);
    EXPECT_TRUE(p.all_in_irq);
    EXPECT_TRUE(p.all_irqs_off);
    EXPECT_EQ(p.flags_seen, kind | IRQ_WORK_BUSY);
    EXPECT_EQ(p.work.flags, kind);
  }
}

// An item that queues itself from its own function is claimed again (it is
// busy, not pending) and runs once more on each following tick.
SELFTEST(irq_work, requeue_from_function_runs_next_tick) {
  static probe p;
  probe_init(&p);
  p.requeue = 2;
  EXPECT_TRUE(irq_work_queue(&p.work));
  EXPECT_TRUE(idle_until(READ_ONCE(p.runs) == 3));
  test_sleep(2);
  EXPECT_EQ(p.runs, 3);
  EXPECT_TRUE(p.requeue_ok);
  EXPECT_EQ(p.jiffies_seen[1], p.jiffies_seen[0] + 1);
  EXPECT_EQ(p.jiffies_seen[2], p.jiffies_seen[1] + 1);
  // The re-queued runs found it busy and pending at the start.
  EXPECT_EQ(p.flags_seen, IRQ_WORK_BUSY);
  EXPECT_EQ(p.work.flags, 0ul);
}

// An explicit run takes the raised list, newest first, then the lazy list.
SELFTEST(irq_work, explicit_run_order) {
  static probe a, b, lazy;
  probe_init(&a);
  probe_init(&b);
  probe_init(&lazy, IRQ_WORK_LAZY);
  nr_order = 0;
  {
    irq_save_guard g;
    EXPECT_TRUE(irq_work_queue(&a.work));
    EXPECT_TRUE(irq_work_queue(&lazy.work));
    EXPECT_TRUE(irq_work_queue(&b.work));
    irq_work_run();
  }
  EXPECT_EQ(nr_order, 3);
  EXPECT_EQ(order[0], (int)(uintptr_t)&b);
  EXPECT_EQ(order[1], (int)(uintptr_t)&a);
  EXPECT_EQ(order[2], (int)(uintptr_t)&lazy);
  EXPECT_EQ(a.work.flags | b.work.flags, 0ul);
  EXPECT_EQ(lazy.work.flags, IRQ_WORK_LAZY);
}

// Waiting: at once for an item never queued; for a queued one, until the
// tick has run it. With interrupts off no tick can come, so after the
// warning the wait runs the item itself.
SELFTEST(irq_work, sync_waits_for_busy) {
  static probe p;
  probe_init(&p);
  local_irq_enable();
  irq_work_sync(&p.work);
  EXPECT_EQ(p.runs, 0);

  EXPECT_TRUE(irq_work_queue(&p.work));
  irq_work_sync(&p.work);
  EXPECT_EQ(p.runs, 1);
  EXPECT_TRUE(p.all_in_irq);
  EXPECT_EQ(p.work.flags, 0ul);

  int saved = panic_on_warn;
  panic_on_warn = 0;
  u64 seq = log_seq_now();
  local_irq_disable();
  EXPECT_TRUE(irq_work_queue(&p.work));
  irq_work_sync(&p.work);
  EXPECT_TRUE(irqs_disabled());
  local_irq_enable();
  panic_on_warn = saved;
  EXPECT_TRUE(warned_since(seq, "kernel/irq_work:"));
  EXPECT_EQ(p.runs, 2);
  EXPECT_TRUE(p.all_irqs_off);
  EXPECT_EQ(p.work.flags, 0ul);
}

// printk_defer leaves the consoles alone and hands the flush to the log's
// lazy item: the next tick prints the record, with no printk after it.
SELFTEST(irq_work, printk_defer_flushes_on_next_tick) {
  local_irq_disable();
  printk_defer("# deferred by irq_work selftest\n");
  bool behind;
  {
    log_lock_guard g;
    behind = console_next_seq != next_seq;
  }
  EXPECT_TRUE(behind);
  EXPECT_TRUE(printk_pending_work & PRINTK_FLUSH_CONSOLES);
  EXPECT_EQ(printk_deferred_work.flags, IRQ_WORK_LAZY | IRQ_WORK_PENDING | IRQ_WORK_BUSY);
  EXPECT_TRUE(idle_until(READ_ONCE(console_next_seq) == READ_ONCE(next_seq)));
  EXPECT_EQ(printk_pending_work, 0u);
  EXPECT_EQ(printk_deferred_work.flags, IRQ_WORK_LAZY);
}

namespace {

bool reader_go;
int reader_wait(void *) { return wait_event_interruptible(log_wait, READ_ONCE(reader_go)); }

}  // namespace

// A log reader asleep on the wait queue is woken from the tick, through the
// same item; without sleepers nothing is queued.
SELFTEST(irq_work, printk_wakes_readers_from_tick) {
  local_irq_enable();
  test_sleep(1);
  EXPECT_FALSE(waitqueue_active(&log_wait));
  printk_wake_readers_deferred();
  EXPECT_FALSE(printk_pending_work & PRINTK_WAKE_READERS);

  static test_thread reader;
  reader_go = false;
  ASSERT_TRUE(test_thread_start(&reader, reader_wait, nullptr, "log_reader"));
  EXPECT_TRUE(test_wait_until(waitqueue_active(&log_wait), 10));
  {
    irq_save_guard g;
    reader_go = true;
    printk_wake_readers_deferred();
    EXPECT_TRUE(printk_pending_work & PRINTK_WAKE_READERS);
    EXPECT_TRUE(printk_deferred_work.flags & IRQ_WORK_PENDING);
  }
  EXPECT_TRUE(test_thread_join(&reader, 10));
  EXPECT_EQ(reader.ret, 0);
}

// Cross-calls.

namespace {

struct call_probe {
  int runs;
  bool irqs_off;
};

void call_fn(void *info) {
  call_probe *c = (call_probe *)info;
  c->runs++;
  c->irqs_off = irqs_disabled();
}

int cond_cpu;
bool cond_answer;
bool call_cond(int cpu, void *) {
  cond_cpu = cpu;
  return cond_answer;
}

}  // namespace

// Each form runs the function here with interrupts off and puts them back;
// the mask and condition forms only when CPU 0 qualifies; asking for CPU 1
// is reported and still runs here.
SELFTEST(up_call, runs_here_with_irqs_off) {
  local_irq_enable();
  call_probe c = {};
  EXPECT_EQ(on_each_cpu(call_fn, &c, 1), 0);
  EXPECT_EQ(c.runs, 1);
  EXPECT_TRUE(c.irqs_off);
  EXPECT_FALSE(irqs_disabled());

  c = {};
  on_each_cpu_mask(cpumask_of(0), call_fn, &c, true);
  cpumask none;
  cpumask_clear(&none);
  on_each_cpu_mask(&none, call_fn, &c, true);
  EXPECT_EQ(c.runs, 1);
  EXPECT_TRUE(c.irqs_off);

  c = {};
  cond_cpu = -1;
  cond_answer = false;
  on_each_cpu_cond(call_cond, call_fn, &c, true, 0);
  EXPECT_EQ(c.runs, 0);
  EXPECT_EQ(cond_cpu, 0);
  cond_answer = true;
  on_each_cpu_cond(call_cond, call_fn, &c, true, 0);
  EXPECT_EQ(c.runs, 1);

  c = {};
  call_single_data csd = {};
  csd.func = call_fn;
  csd.info = &c;
  EXPECT_EQ(smp_call_function_single_async(0, &csd), 0);
  EXPECT_EQ(c.runs, 1);
  EXPECT_TRUE(c.irqs_off);

  c = {};
  u64 seq = log_seq_now();
  EXPECT_EQ(smp_call_function_single(0, call_fn, &c, 1), 0);
  EXPECT_FALSE(warned_since(seq, "kernel/up:"));
  int saved = panic_on_warn;
  panic_on_warn = 0;
  EXPECT_EQ(smp_call_function_single(1, call_fn, &c, 1), 0);
  panic_on_warn = saved;
  EXPECT_TRUE(warned_since(seq, "kernel/up:"));
  EXPECT_EQ(c.runs, 2);
  EXPECT_TRUE(c.irqs_off);
  EXPECT_FALSE(irqs_disabled());
}
