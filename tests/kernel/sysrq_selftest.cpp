// Magic SysRq on the running kernel: the key table, the enable mask, the
// help line, and the trigger write. 'b' ends the boot and runs only when
// named; the boot test reads the help line and the task dump from the log.
#include <veska/errno.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/sysrq.h>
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
