// The initcall levels: every component's registration function, run by the
// init thread in table order, level by level, each level after applying
// the boot parameters that belong to it.
#include <veska/bug.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/moduleparam.h>
#include <veska/panic.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <veska/timekeeping.h>

bool initcall_debug;
MODULE_PARAM("initcall_debug", initcall_debug, bool, 0644);

namespace {

const initcall_t *const initcall_levels[] __initconst = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

// The names the level's parameters are given with.
const char *const initcall_level_names[] __initconst = {
    "early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

int initcall_debug_call(initcall_t fn) {
  printk(KERN_DEBUG "calling  %pF @ %i\n", (void *)fn, task_pid_nr(current));
  ktime_t calltime = ktime_get();
  int ret = fn();
  ktime_t delta = ktime_get() - calltime;
  // The "usecs" are units of 1024 ns: a shift, not a division.
  long long duration = (long long)((unsigned long long)delta >> 10);
  printk(KERN_DEBUG "initcall %pF returned %d after %lld usecs\n", (void *)fn, ret, duration);
  return ret;
}

// Words that are no parameter of this level only get their '=' back.
int __init level_repair(char *param, char *value, const char *, void *) {
  boot_option_repair(param, value);
  return 0;
}

}  // namespace

int initcall_run_one(initcall_t fn) {
  unsigned int count = preempt_count();
  int ret = initcall_debug ? initcall_debug_call(fn) : fn();

  char msgbuf[64];
  msgbuf[0] = 0;
  if (preempt_count() != count) {
    strlcat(msgbuf, "preemption imbalance ", sizeof msgbuf);
    preempt_count_set(count);
  }
  if (irqs_disabled()) {
    strlcat(msgbuf, "disabled interrupts ", sizeof msgbuf);
    local_irq_enable();
  }
  if (msgbuf[0]) warn_slowpath_fmt("init/main", 830, "initcall %pF returned with %s\n", (void *)fn, msgbuf);
  return ret;
}

void __init initcalls_early_run() {
  for (const initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++) (void)initcall_run_one(*fn);
}

void __init initcall_levels_run() {
  size_t size = strlen(saved_cmdline) + 1;
  for (int level = 0; level < 8; level++) {
    // The parser writes into the text, so each level gets a fresh copy.
    memcpy(initcall_cmdline, saved_cmdline, size);
    (void)param_parse_string(initcall_level_names[level], initcall_cmdline, __start___param,
                             (unsigned)(__stop___param - __start___param), (s16)level, (s16)level, nullptr,
                             level_repair);
    // Results are not looked at: a failed component stays unregistered.
    for (const initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
      (void)initcall_run_one(*fn);
  }
}
