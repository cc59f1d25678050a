// Hardware watch registers: the WatchLo/WatchHi pairs a traced task sets
// through ptrace, probed at boot, loaded when such a task is switched in
// and read back when the watch exception reports a hit.
#include <veska/bug.h>
#include <veska/sched.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/thread_info.h>
#include <mips/watch.h>

namespace {

constexpr u32 WATCHHI_M = 1u << 31, WATCHHI_G = 1u << 30, WATCHHI_MASK = 0xff8, WATCHHI_IRW = 7;
constexpr u32 WATCHLO_IRW = 7;

// The coprocessor register selectors are part of the instruction.
u32 read_watchlo(unsigned n) {
  switch (n) {
  case 0: return __read_c0(18, 0);
  case 1: return __read_c0(18, 1);
  case 2: return __read_c0(18, 2);
  case 3: return __read_c0(18, 3);
  case 4: return __read_c0(18, 4);
  case 5: return __read_c0(18, 5);
  case 6: return __read_c0(18, 6);
  default: return __read_c0(18, 7);
  }
}
u32 read_watchhi(unsigned n) {
  switch (n) {
  case 0: return __read_c0(19, 0);
  case 1: return __read_c0(19, 1);
  case 2: return __read_c0(19, 2);
  case 3: return __read_c0(19, 3);
  case 4: return __read_c0(19, 4);
  case 5: return __read_c0(19, 5);
  case 6: return __read_c0(19, 6);
  default: return __read_c0(19, 7);
  }
}
void write_watchlo(unsigned n, u32 v) {
  switch (n) {
  case 0: __write_c0(18, 0, v); break;
  case 1: __write_c0(18, 1, v); break;
  case 2: __write_c0(18, 2, v); break;
  case 3: __write_c0(18, 3, v); break;
  case 4: __write_c0(18, 4, v); break;
  case 5: __write_c0(18, 5, v); break;
  case 6: __write_c0(18, 6, v); break;
  default: __write_c0(18, 7, v); break;
  }
}
void write_watchhi(unsigned n, u32 v) {
  switch (n) {
  case 0: __write_c0(19, 0, v); break;
  case 1: __write_c0(19, 1, v); break;
  case 2: __write_c0(19, 2, v); break;
  case 3: __write_c0(19, 3, v); break;
  case 4: __write_c0(19, 4, v); break;
  case 5: __write_c0(19, 5, v); break;
  case 6: __write_c0(19, 6, v); break;
  default: __write_c0(19, 7, v); break;
  }
}

}  // namespace

void mips_probe_watch_registers(mips_cpu_info *c) {
  if (!(c->option_flags & MIPS_CPU_WATCH)) return;
  for (unsigned n = 0; n < 4; n++) {
    // Which enables and mask bits stick tells what the pair implements.
    write_watchlo(n, WATCHLO_IRW);
    u32 enables = read_watchlo(n) & WATCHLO_IRW;
    write_watchlo(n, 0);
    c->watch_count = c->watch_usable = n + 1;
    write_watchhi(n, read_watchhi(n) | WATCHHI_MASK);
    u32 hi = read_watchhi(n);
    c->watch_masks[n] = (u16)((enables & WATCHLO_IRW) | (hi & WATCHHI_MASK));
    if (!(hi & WATCHHI_M)) return;
  }
  // Pairs past the fourth are counted, not used.
  for (unsigned n = 4; n < 7; n++) {
    c->watch_count = n + 1;
    if (!(read_watchhi(n) & WATCHHI_M)) return;
  }
  c->watch_count = 8;
}

void mips_watch_registers_load(task_struct *t) {
  unsigned n = cpu_data.watch_usable;
  BUG_ON(n < 1 || n > 4);
  while (n--) {
    write_watchlo(n, t->thread.watch.watchlo[n]);
    write_watchhi(n, t->thread.watch.watchhi[n] | WATCHHI_G | WATCHHI_IRW);
  }
}

void mips_watch_registers_read() {
  task_struct *t = current;
  unsigned n = cpu_data.watch_usable;
  for (unsigned i = 0; i < n; i++) t->thread.watch.watchhi[i] = read_watchhi(i) & (WATCHHI_MASK | WATCHHI_IRW);
  // A single pair may not report which access hit: its enables stand in.
  if (n == 1 && !(t->thread.watch.watchhi[0] & WATCHHI_IRW))
    t->thread.watch.watchhi[0] |= t->thread.watch.watchlo[0] & WATCHLO_IRW;
}

void mips_watch_registers_clear() {
  unsigned n = cpu_data.watch_count;
  BUG_ON(n < 1 || n > 8);
  while (n--) write_watchlo(n, 0);
}
