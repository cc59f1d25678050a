// User-mode helpers and module requests: a program started from the kernel
// waited for to its exec or to its end, the refusals, and module requests
// without a module loader. The programs come from the project's initramfs;
// without it the cases that need them are skipped.
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/namei_ops.h>
#include <veska/sched.h>
#include <veska/open.h>
#include <veska/printk.h>
#include <veska/reboot.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/umh.h>

namespace {
bool have_programs() { return sys_access((u32)(uintptr_t)"/bin/exec_child", 1) == 0; }
const char *const child_argv[] = {"/bin/exec_child", "count", nullptr};
const char *const child_envp[] = {"A=1", nullptr};
}  // namespace

SELFTEST(umh, waits_for_the_program) {
  if (!have_programs()) SELFTEST_SKIP("no /bin/exec_child without the initramfs");
  // The status word of the program's end: (argc + 7 * envc) as exit code.
  EXPECT_EQ(call_usermodehelper("/bin/exec_child", child_argv, child_envp, UMH_WAIT_PROC), (2 + 7) << 8);
  EXPECT_EQ(call_usermodehelper("/bin/exec_child", child_argv, child_envp, UMH_WAIT_EXEC), 0);
  EXPECT_EQ(call_usermodehelper("/bin/exec_child", child_argv, child_envp, UMH_NO_WAIT), 0);
  EXPECT_EQ(call_usermodehelper("/bin/missing", child_argv, child_envp, UMH_WAIT_PROC), -ENOENT);
  EXPECT_EQ(call_usermodehelper("/bin/missing", child_argv, child_envp, UMH_WAIT_EXEC | UMH_KILLABLE), -ENOENT);
}

// A program is looked for afresh by every request: a first component the
// root lacks is refused at once, and once the component is made (here a
// link to /bin, made and removed between requests) the same path starts.
SELFTEST(umh, root_entries_made_between_requests) {
  if (!have_programs()) SELFTEST_SKIP("no /bin/exec_child without the initramfs");
  const char *const paths[] = {"/umh-late/exec_child", "//umh-late//exec_child"};
  for (const char *path : paths) {
    EXPECT_EQ(call_usermodehelper(path, child_argv, child_envp, UMH_WAIT_EXEC), -ENOENT);
    EXPECT_EQ(call_usermodehelper(path, child_argv, child_envp, UMH_WAIT_PROC | UMH_KILLABLE), -ENOENT);
    EXPECT_EQ(call_usermodehelper(path, child_argv, child_envp, UMH_NO_WAIT), 0);
  }
  ASSERT_TRUE(sys_symlink((u32)(uintptr_t)"/bin", (u32)(uintptr_t)"/umh-late") == 0);
  for (const char *path : paths) {
    EXPECT_EQ(call_usermodehelper(path, child_argv, child_envp, UMH_WAIT_PROC), (2 + 7) << 8);
    EXPECT_EQ(call_usermodehelper(path, child_argv, child_envp, UMH_WAIT_EXEC), 0);
  }
  EXPECT_EQ(call_usermodehelper("/umh-late/missing", child_argv, child_envp, UMH_WAIT_EXEC), -ENOENT);
  ASSERT_TRUE(sys_unlink((u32)(uintptr_t)"/umh-late") == 0);
  for (const char *path : paths) EXPECT_EQ(call_usermodehelper(path, child_argv, child_envp, UMH_WAIT_EXEC), -ENOENT);
}

SELFTEST(umh, refusals) {
  EXPECT_EQ(call_usermodehelper("", child_argv, child_envp, UMH_WAIT_EXEC), -EINVAL);
  usermodehelper_set_disabled(UMH_DISABLED);
  EXPECT_EQ(call_usermodehelper("/bin/exec_child", child_argv, child_envp, UMH_WAIT_EXEC), -EBUSY);
  EXPECT_EQ(usermodehelper_read_trylock(), -EAGAIN);
  EXPECT_EQ(usermodehelper_read_lock_wait(2), 0L);
  EXPECT_EQ(usermodehelper_read_lock_wait(-1), (long)-EINVAL);
  usermodehelper_enable();
  EXPECT_EQ(usermodehelper_read_trylock(), 0);
  usermodehelper_read_unlock();
  EXPECT_EQ(usermodehelper_disable_depth(0), -EINVAL);
  EXPECT_EQ(usermodehelper_disable_depth(UMH_FREEZING), 0);
  usermodehelper_enable();
}

SELFTEST(umh, module_requests) {
  char name[61];
  memset(name, 'm', sizeof name);
  name[60] = 0;
  EXPECT_EQ(request_module("%s", name), -ENAMETOOLONG);
  name[59] = 0;
  // There is no module loader program: the exec's error comes back.
  EXPECT_EQ(request_module("%s", name), -ENOENT);
  EXPECT_EQ(request_module("binfmt-%04x", 0x1234), -ENOENT);
  char saved = modprobe_path[0];
  modprobe_path[0] = 0;
  EXPECT_EQ(request_module("anything"), 0);
  modprobe_path[0] = saved;
}

SELFTEST(umh, orderly_poweroff_without_its_program) {
  // "/sbin/poweroff" is not there and the request is not forced: nothing
  // more happens.
  orderly_poweroff(false);
  for (int i = 0; i < 20; i++) {
    __set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_timeout(1);
  }
  EXPECT_TRUE(system_state != SYSTEM_POWER_OFF && system_state != SYSTEM_HALT);
}
