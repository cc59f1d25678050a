// Magic SysRq: a table of emergency operations by key ('0'-'9', 'a'-'z').
// Operations arrive through the trigger write, which runs any of them, or
// through handle_sysrq, which honours the enable mask.
//
// Table swaps happen under sysrq_key_table_lock; dispatchers read slots
// without it, so registration waits for a grace period before returning.
#include <veska/bdev.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/fs.h>
#include <veska/gfp.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/mutex.h>
#include <veska/oom.h>
#include <veska/panic.h>
#include <veska/pid.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/read_write.h>
#include <veska/rcupdate.h>
#include <veska/reboot.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/sched/signal.h>
#include <veska/signal.h>
#include <veska/spinlock.h>
#include <veska/sync.h>
#include <veska/sysrq.h>
#include <veska/timer_list.h>
#include <veska/workqueue.h>
#include <mips/irq.h>
#include <mips/traps.h>
#include <mips/uaccess.h>

int sysrq_enabled = 1;
bool sysrq_always_enabled;

namespace {

constexpr int SYSRQ_KEYS = 36;
constinit DEFINE_SPINLOCK(sysrq_key_table_lock);

bool sysrq_on() { return sysrq_enabled || sysrq_always_enabled; }

bool sysrq_on_mask(int mask) {
  return sysrq_always_enabled || sysrq_enabled == 1 || (sysrq_enabled & mask);
}

void sysrq_handle_loglevel(int key) {
  int i = key - '0';
  console_level = 7;
  printk(KERN_INFO "sysrq: Loglevel set to %d\n", i);
  console_level = i;
}
constinit const sysrq_op sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel",
                                              SYSRQ_ENABLE_LOG};

void sysrq_handle_reboot(int) {
  local_irq_enable();
  emergency_restart();
}
constinit const sysrq_op sysrq_reboot_op = {sysrq_handle_reboot, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT};

void sysrq_handle_crash(int) {
  panic_on_oops = 1;
  // A store through a null pointer: the fault handler's oops, then panic.
  *static_cast<volatile char *>(nullptr) = 1;
}
constinit const sysrq_op sysrq_crash_op = {sysrq_handle_crash, "crash(c)", "Trigger a crash", SYSRQ_ENABLE_DUMP};

// Every user process but init gets the signal, blocked or ignored.
void send_sig_all(int sig) {
  irq_save_guard g;
  task_struct *p;
  for_each_process(p) {
    if ((p->task_flags & PF_KTHREAD) || task_pid_nr(p) == 1) continue;
    (void)signal_force_info(sig, SEND_SIG_FORCED, p);
  }
}

void sysrq_handle_term(int) {
  send_sig_all(SIGTERM);
  console_level = 10;
}
constinit const sysrq_op sysrq_term_op = {sysrq_handle_term, "terminate-all-tasks(e)", "Terminate All Tasks",
                                          SYSRQ_ENABLE_SIGNAL};

// The killer sleeps and takes the out-of-memory lock: not in the context
// the key arrived in. Order -1 marks the request as made by hand, which
// never panics and never waits for a victim already dying.
void moom_callback(work_item *) {
  oom_request req = {node_zonelist(0, gfp_kernel), nullptr, gfp_kernel, -1};
  mutex_lock(&oom_mutex);
  if (!oom_select_and_kill(&req)) printk(KERN_INFO "sysrq: OOM request ignored because killer is disabled\n");
  mutex_unlock(&oom_mutex);
}
constinit DECLARE_WORK(moom_work, moom_callback);

void sysrq_handle_moom(int) { (void)schedule_work(&moom_work); }
constinit const sysrq_op sysrq_moom_op = {sysrq_handle_moom, "memory-full-oom-kill(f)", "Manual OOM execution",
                                          SYSRQ_ENABLE_SIGNAL};

void sysrq_handle_kill(int) {
  send_sig_all(SIGKILL);
  console_level = 10;
}
constinit const sysrq_op sysrq_kill_op = {sysrq_handle_kill, "kill-all-tasks(i)", "Kill All Tasks",
                                          SYSRQ_ENABLE_SIGNAL};

void sysrq_handle_showmem(int) { mm_show_free_areas(0); }
constinit const sysrq_op sysrq_showmem_op = {sysrq_handle_showmem, "show-memory-usage(m)", "Show Memory",
                                             SYSRQ_ENABLE_DUMP};

void sysrq_handle_unrt(int) { sched_normalize_rt_tasks(); }
constinit const sysrq_op sysrq_unrt_op = {sysrq_handle_unrt, "nice-all-RT-tasks(n)", "Nice All RT Tasks",
                                          SYSRQ_ENABLE_RTNICE};

// Only an interrupt has registers of its own to show: from a trigger
// write there is nothing interrupted.
void sysrq_handle_showregs(int) {
  trap_frame *regs = in_irq() ? get_irq_regs() : nullptr;
  if (regs) mips_show_trap_registers(regs);
}
constinit const sysrq_op sysrq_showregs_op = {sysrq_handle_showregs, "show-registers(p)", "Show Regs",
                                              SYSRQ_ENABLE_DUMP};

void sysrq_handle_show_timers(int) { timer_list_dump(); }
constinit const sysrq_op sysrq_show_timers_op = {sysrq_handle_show_timers, "show-all-timers(q)",
                                                 "Show clockevent devices & pending hrtimers (no others)", 0};

void sysrq_handle_sync(int) { emergency_sync_schedule(); }
constinit const sysrq_op sysrq_sync_op = {sysrq_handle_sync, "sync(s)", "Emergency Sync", SYSRQ_ENABLE_SYNC};

void sysrq_handle_mountro(int) { emergency_remount_schedule(); }
constinit const sysrq_op sysrq_mountro_op = {sysrq_handle_mountro, "unmount(u)", "Emergency Remount R/O",
                                             SYSRQ_ENABLE_REMOUNT};

void sysrq_handle_thaw(int) { emergency_thaw_all_schedule(); }
constinit const sysrq_op sysrq_thaw_op = {sysrq_handle_thaw, "thaw-filesystems(j)",
                                          "Emergency Thaw of all frozen filesystems", SYSRQ_ENABLE_SIGNAL};

void sysrq_handle_showstate(int) {
  sched_show_tasks(0);
  workqueue_show_state();
}
constinit const sysrq_op sysrq_showstate_op = {sysrq_handle_showstate, "show-task-states(t)", "Show State",
                                               SYSRQ_ENABLE_DUMP};

void sysrq_handle_showstate_blocked(int) { sched_show_tasks(TASK_UNINTERRUPTIBLE); }
constinit const sysrq_op sysrq_showstate_blocked_op = {sysrq_handle_showstate_blocked, "show-blocked-tasks(w)",
                                                       "Show Blocked State", SYSRQ_ENABLE_DUMP};

// Slots 0-9 for the digits, 10-35 for the letters.
constinit const sysrq_op *sysrq_key_table[SYSRQ_KEYS] = {
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
    &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
    &sysrq_loglevel_op, &sysrq_loglevel_op,
    nullptr,               // a
    &sysrq_reboot_op,      // b
    &sysrq_crash_op,       // c
    nullptr,               // d
    &sysrq_term_op,        // e
    &sysrq_moom_op,        // f
    nullptr,               // g
    nullptr,               // h
    &sysrq_kill_op,        // i
    &sysrq_thaw_op,        // j
    nullptr,               // k
    nullptr,               // l
    &sysrq_showmem_op,     // m
    &sysrq_unrt_op,        // n
    nullptr,               // o: the power-off code registers it
    &sysrq_showregs_op,    // p
    &sysrq_show_timers_op, // q
    nullptr,               // r
    &sysrq_sync_op,        // s
    &sysrq_showstate_op,   // t
    &sysrq_mountro_op,     // u
    nullptr,               // v
    &sysrq_showstate_blocked_op,  // w
    nullptr,               // x: the architecture registers it
    nullptr,               // y
    nullptr,               // z
};

int sysrq_key_table_key2index(int key) {
  if (key >= '0' && key <= '9') return key - '0';
  if (key >= 'a' && key <= 'z') return key + 10 - 'a';
  return -1;
}

const sysrq_op *__sysrq_get_key_op(int key) {
  int i = sysrq_key_table_key2index(key);
  return i < 0 ? nullptr : __atomic_load_n(&sysrq_key_table[i], __ATOMIC_ACQUIRE);
}

int __sysrq_swap_key_ops(int key, const sysrq_op *insert, const sysrq_op *remove) {
  int retval;
  {
    spin_lock_irqsave_guard g(&sysrq_key_table_lock);
    int i = sysrq_key_table_key2index(key);
    if (i < 0) return 0;
    if (__atomic_load_n(&sysrq_key_table[i], __ATOMIC_RELAXED) == remove) {
      __atomic_store_n(&sysrq_key_table[i], insert, __ATOMIC_RELEASE);
      retval = 0;
    } else {
      retval = -1;
    }
  }
  // A dispatch of the old operation may still run: let it finish.
  synchronize_rcu();
  return retval;
}

}  // namespace

void sysrq_dispatch(int key, bool check_mask) {
  rcu_read_guard g;
  int orig_log_level = console_level;
  console_level = 7;
  printk(KERN_INFO "sysrq: SysRq : ");
  const sysrq_op *op = __sysrq_get_key_op(key);
  if (op) {
    if (!check_mask || sysrq_on_mask(op->enable_mask)) {
      printk(KERN_CONT "%s\n", op->action_msg);
      console_level = orig_log_level;
      op->handler(key);
      return;
    }
    printk(KERN_CONT "This sysrq operation is disabled.\n");
  } else {
    printk(KERN_CONT "HELP : ");
    // One operation may fill several slots: it is listed once.
    for (int i = 0; i < SYSRQ_KEYS; i++) {
      const sysrq_op *o = __atomic_load_n(&sysrq_key_table[i], __ATOMIC_ACQUIRE);
      if (!o) continue;
      bool seen = false;
      for (int j = 0; j < i && !seen; j++) seen = __atomic_load_n(&sysrq_key_table[j], __ATOMIC_RELAXED) == o;
      if (!seen) printk(KERN_CONT "%s ", o->help_msg);
    }
    printk(KERN_CONT "\n");
  }
  console_level = orig_log_level;
}

void handle_sysrq(int key) {
  if (sysrq_on()) sysrq_dispatch(key, true);
}

int register_sysrq_key(int key, const sysrq_op *op) { return __sysrq_swap_key_ops(key, op, nullptr); }
int unregister_sysrq_key(int key, const sysrq_op *op) { return __sysrq_swap_key_ops(key, nullptr, op); }

int sysrq_set_enabled_mask(int mask) {
  sysrq_enabled = mask;
  return 0;
}

int sysrq_always_enabled_setup(char *) {
  sysrq_always_enabled = true;
  printk(KERN_INFO "sysrq: sysrq always enabled.\n");
  return 1;
}

ssize_t sysrq_trigger_write(const char *ubuf, size_t count) {
  if (!count) return 0;
  u32 c;
  if (!access_ok((u32)(uintptr_t)ubuf, 1) || __get_user_u8(c, (u32)(uintptr_t)ubuf)) return -EFAULT;
  sysrq_dispatch((int)c, false);
  return (ssize_t)count;
}

namespace {

ssize_t sysrq_trigger_proc_write(file *, const char *ubuf, size_t count, loff_t *) {
  return sysrq_trigger_write(ubuf, count);
}

constinit const file_operations sysrq_trigger_proc_fops = {
    .llseek = noop_llseek,
    .write = sysrq_trigger_proc_write,
};

int __init sysrq_proc_init() {
  if (!proc_create("sysrq-trigger", 0200, nullptr, &sysrq_trigger_proc_fops))
    printk(KERN_ERR "sysrq: Failed to register proc interface\n");
  return 0;
}
device_initcall(sysrq_proc_init);

}  // namespace

