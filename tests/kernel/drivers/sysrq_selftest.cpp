// Magic SysRq on the running kernel: the key table, the enable mask, the
// help line, and the trigger write; sync and read-only remount reaching the
// file systems, the register dump from an interrupt, the timer list and a
// manual out-of-memory request. 'b' ends the boot and runs only when
// named; the boot test reads the help line and the task dump from the log.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/hrtimer.h>
#include <veska/libfs.h>
#include <veska/oom.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/selftest.h>
#include <veska/sysrq.h>
#include <veska/workqueue.h>
#include "log_search.h"
#include "tick_wait.h"
#include "vfs_test.h"

namespace {

int test_key_runs;
void test_key_handler(int) { test_key_runs++; }
constinit const sysrq_op test_key_op = {test_key_handler, "test-key(a)", "Test Key", SYSRQ_ENABLE_SYNC};
constinit const sysrq_op other_op = {test_key_handler, "other(a)", "Other", 0};

// Restores the enable setting a case changed.
struct enabled_guard {
  int saved = sysrq_enabled;
  bool always = sysrq_always_enabled;
  ~enabled_guard() {
    (void)sysrq_set_enabled_mask(saved);
    sysrq_always_enabled = always;
  }
};

// A small file system that counts its sync and remount calls. Mounted with
// a non-null data word it claims a block device, which is all the
// emergency remount looks at.
struct st_counts {
  int syncs, waited_syncs, remounts;
};
st_counts st_disk_counts, st_mem_counts;
char st_disk;  // stands in for the device

int st_sync_fs(super_block *sb, int wait) {
  auto *c = static_cast<st_counts *>(sb->s_fs_info);
  c->syncs++;
  c->waited_syncs += wait;
  return 0;
}
int st_remount_fs(super_block *sb, int *, char *) {
  static_cast<st_counts *>(sb->s_fs_info)->remounts++;
  return 0;
}
constinit const super_operations st_sops = {
    .drop_inode = generic_delete_inode, .sync_fs = st_sync_fs, .statfs = simple_statfs, .remount_fs = st_remount_fs};

constexpr simple_tree_entry st_no_files[] = {{"", nullptr, 0}};
int st_fill(super_block *sb, void *data, int) {
  int err = simple_fill_super(sb, 0x53525153, st_no_files);
  if (err) return err;
  sb->s_op = &st_sops;
  sb->s_fs_info = data ? &st_disk_counts : &st_mem_counts;
  if (data) sb->s_bdev = &st_disk;
  return 0;
}
dentry *st_mount(file_system_type *t, int flags, const char *, void *data) {
  return mount_nodev(t, flags, data, st_fill);
}
void st_kill(super_block *sb) {
  sb->s_bdev = nullptr;
  kill_anon_super(sb);
}
file_system_type st_type = {.name = "sysrqst", .fs_flags = 0, .mount = st_mount, .kill_sb = st_kill,
                            .owner = nullptr, .next = nullptr, .fs_supers = {nullptr}};

bool user_process_exists() {
  irq_save_guard g;
  task_struct *p;
  for_each_process(p) if (!(p->task_flags & PF_KTHREAD) && task_pid_nr(p) != 1) return true;
  return false;
}

}  // namespace

SELFTEST(sysrq, key_table_and_enable_mask) {
  kernel_buffers g;
  enabled_guard eg;
  // Taken slots refuse; a key without a slot is accepted and ignored.
  EXPECT_EQ(register_sysrq_key('c', &test_key_op), -1);
  EXPECT_EQ(register_sysrq_key('A', &test_key_op), 0);
  EXPECT_EQ(register_sysrq_key('a', &test_key_op), 0);
  EXPECT_EQ(unregister_sysrq_key('a', &other_op), -1);

  test_key_runs = 0;
  (void)sysrq_set_enabled_mask(SYSRQ_ENABLE_SYNC);
  handle_sysrq('a');
  EXPECT_EQ(test_key_runs, 1);
  // Another bit only: handle_sysrq refuses, the trigger does not care.
  (void)sysrq_set_enabled_mask(SYSRQ_ENABLE_LOG);
  handle_sysrq('a');
  EXPECT_EQ(test_key_runs, 1);
  EXPECT_EQ(sysrq_trigger_write("a", 1), 1);
  EXPECT_EQ(test_key_runs, 2);
  // Disabled: handle_sysrq does nothing at all, unless always enabled.
  (void)sysrq_set_enabled_mask(0);
  handle_sysrq('a');
  EXPECT_EQ(test_key_runs, 2);
  sysrq_always_enabled = true;
  handle_sysrq('a');
  EXPECT_EQ(test_key_runs, 3);
  sysrq_always_enabled = false;
  EXPECT_EQ(unregister_sysrq_key('a', &test_key_op), 0);

  // A loglevel key changes the console level; a refused one leaves it.
  int level = console_level;
  (void)sysrq_set_enabled_mask(SYSRQ_ENABLE_DUMP);
  handle_sysrq('3');
  EXPECT_EQ(console_level, level);
  (void)sysrq_set_enabled_mask(1);
  handle_sysrq('3');
  EXPECT_EQ(console_level, 3);
  console_level = level;

  // The trigger write: empty, bad address.
  EXPECT_EQ(sysrq_trigger_write("h", 0), 0);
  EXPECT_EQ(sysrq_trigger_write(reinterpret_cast<const char *>(0x10), 1), -EFAULT);
}

SELFTEST(sysrq, help_and_task_dump) {
  kernel_buffers g;
  enabled_guard eg;
  (void)sysrq_set_enabled_mask(1);
  // 'h' has no operation: the help line.
  handle_sysrq('h');
  // 't' dumps the tasks and the work queues.
  EXPECT_EQ(sysrq_trigger_write("t", 1), 1);
}

SELFTEST(sysrq, trigger_b_resets_even_disabled) {
  if (!selftest_named("sysrq.trigger_b_resets_even_disabled")) SELFTEST_SKIP("ends the boot; name it to run it");
  kernel_buffers g;
  (void)sysrq_set_enabled_mask(0);
  (void)sysrq_trigger_write("b", 1);
}

// Sync and remount only queue work; what the work does to each kind of file
// system, and what the enable mask lets through, is what counts.
SELFTEST(sysrq, sync_and_remount_reach_the_file_systems) {
  enabled_guard eg;
  st_disk_counts = st_mem_counts = {};
  mnt *disk = vfs_kern_mount(&st_type, 0, "sysrqst", &st_disk);
  ASSERT_TRUE(!IS_ERR(disk));
  mnt *mem = vfs_kern_mount(&st_type, 0, "sysrqst", nullptr);
  ASSERT_TRUE(!IS_ERR(mem));
  int level = console_level;

  // Sync enabled alone: 's' runs, two passes without waiting; 'b' and 'u'
  // are refused.
  (void)sysrq_set_enabled_mask(SYSRQ_ENABLE_SYNC);
  u64 seq = log_seq_now();
  handle_sysrq('s');
  handle_sysrq('b');
  handle_sysrq('u');
  flush_scheduled_work();
  EXPECT_TRUE(logged_since(seq, "Emergency Sync complete"));
  EXPECT_TRUE(logged_since(seq, "This sysrq operation is disabled."));
  EXPECT_FALSE(logged_since(seq, "Emergency Remount complete"));
  EXPECT_EQ(st_disk_counts.syncs, 2);
  EXPECT_EQ(st_disk_counts.waited_syncs, 0);
  EXPECT_EQ(st_mem_counts.syncs, 2);
  EXPECT_EQ(console_level, level);
  EXPECT_FALSE(disk->mnt_sb->s_flags & MS_RDONLY);

  // Remount enabled: a writer in the middle of a write does not stop it.
  (void)sysrq_set_enabled_mask(SYSRQ_ENABLE_REMOUNT);
  ASSERT_TRUE(mnt_want_write(disk) == 0);
  seq = log_seq_now();
  handle_sysrq('u');
  flush_scheduled_work();
  mnt_drop_write(disk);
  EXPECT_TRUE(logged_since(seq, "Emergency Remount complete"));
  EXPECT_TRUE(disk->mnt_sb->s_flags & MS_RDONLY);
  EXPECT_EQ(st_disk_counts.remounts, 1);
  EXPECT_EQ(mnt_want_write(disk), -EROFS);
  // Nothing on a disk, nothing to protect: the in-memory one stays writable.
  EXPECT_FALSE(mem->mnt_sb->s_flags & MS_RDONLY);
  EXPECT_EQ(st_mem_counts.remounts, 0);
  EXPECT_EQ(mnt_want_write(mem), 0);
  mnt_drop_write(mem);

  // Read-only now: a second remount leaves it alone, and sync skips it.
  EXPECT_EQ(sysrq_trigger_write("u", 1), 1);
  EXPECT_EQ(sysrq_trigger_write("s", 1), 1);
  flush_scheduled_work();
  EXPECT_EQ(st_disk_counts.remounts, 1);
  EXPECT_EQ(st_disk_counts.syncs, 2);
  EXPECT_EQ(st_mem_counts.syncs, 4);
  mntput(disk);
  mntput(mem);
}

namespace {

u64 regs_seq;
int regs_runs;
hrtimer_restart regs_from_irq(hrtimer *) {
  regs_seq = log_seq_now();
  handle_sysrq('p');
  regs_runs++;
  return HRTIMER_NORESTART;
}

}  // namespace

// 'p' shows the registers an interrupt interrupted; from a write there are
// none.
SELFTEST(sysrq, registers_from_an_interrupt_only) {
  enabled_guard eg;
  (void)sysrq_set_enabled_mask(SYSRQ_ENABLE_DUMP);
  u64 seq = log_seq_now();
  EXPECT_EQ(sysrq_trigger_write("p", 1), 1);
  EXPECT_TRUE(logged_since(seq, "Show Regs"));
  EXPECT_FALSE(logged_since(seq, "epc   :"));

  static hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  t.function = regs_from_irq;
  regs_runs = 0;
  hrtimer_start(&t, 1000 * NSEC_PER_USEC, HRTIMER_MODE_REL);
  bool ran = selftest_idle_until_ns([] { return READ_ONCE(regs_runs) != 0; }, 200 * NSEC_PER_MSEC);
  local_irq_enable();
  (void)hrtimer_cancel(&t);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(logged_since(regs_seq, "Show Regs"));
  EXPECT_TRUE(logged_since(regs_seq, "epc   :"));
  EXPECT_TRUE(logged_since(regs_seq, "Cause :"));
}

// The timer list belongs to no enable bit: only "everything" lets it run.
SELFTEST(sysrq, timer_list_needs_everything_enabled) {
  enabled_guard eg;
  (void)sysrq_set_enabled_mask(0x1fe);
  u64 seq = log_seq_now();
  handle_sysrq('q');
  EXPECT_FALSE(logged_since(seq, "Timer List Version"));
  EXPECT_TRUE(logged_since(seq, "This sysrq operation is disabled."));
  sysrq_always_enabled = true;
  handle_sysrq('q');
  EXPECT_TRUE(logged_since(seq, "Show clockevent devices & pending hrtimers (no others)"));
  EXPECT_TRUE(logged_since(seq, "Timer List Version: v0.8"));
  sysrq_always_enabled = false;
  (void)sysrq_set_enabled_mask(1);
  seq = log_seq_now();
  handle_sysrq('q');
  EXPECT_TRUE(logged_since(seq, "Timer List Version: v0.8"));
}

// A request by hand with nobody to choose kills nothing and never panics,
// even with panic_on_oom set. (The user-program check sees a real kill.)
SELFTEST(sysrq, manual_oom_without_candidates) {
  if (user_process_exists()) SELFTEST_SKIP("a user process would be killed");
  enabled_guard eg;
  int panic_on = sysctl_panic_on_oom;
  sysctl_panic_on_oom = 1;
  (void)sysrq_set_enabled_mask(SYSRQ_ENABLE_SIGNAL);
  u64 seq = log_seq_now();
  handle_sysrq('f');
  flush_scheduled_work();
  sysctl_panic_on_oom = panic_on;
  EXPECT_TRUE(logged_since(seq, "Manual OOM execution"));
  EXPECT_FALSE(logged_since(seq, "Killed process"));
  // The killer is never disabled here: it always reports having acted.
  EXPECT_FALSE(logged_since(seq, "OOM request ignored"));
  EXPECT_EQ(oom_victims_count(), 0);
}
