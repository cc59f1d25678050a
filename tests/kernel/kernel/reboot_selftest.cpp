// The reboot call from user mode: its magic numbers, commands and the
// permission it needs; the "reboot=" option; and, when a boot names them,
// power-off and restart themselves, which end the boot.
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/printk.h>
#include <veska/reboot.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "um_syscall.h"

namespace {

constexpr u32 NR_reboot = 4088;
constexpr u32 M1 = 0xfee1dead, M2 = 0x28121969;

}  // namespace

SELFTEST(reboot, magic_numbers_and_commands) {
  int cad = ctrl_alt_del_reboots;
  const um_case cases[] = {
      {"wrong magic1", NR_reboot, {0xfee1deaf, M2, 0x01234567}, -EINVAL},
      {"wrong magic2", NR_reboot, {M1, 0x28121968, 0x01234567}, -EINVAL},
      {"unknown command", NR_reboot, {M1, M2, 0x12345678}, -EINVAL},
      {"ctrl-alt-del off", NR_reboot, {M1, M2, 0}, 0},
      {"ctrl-alt-del on, second magic", NR_reboot, {M1, 0x05121996, 0x89abcdef}, 0},
      {"third magic", NR_reboot, {M1, 0x16041998, 0}, 0},
      {"fourth magic", NR_reboot, {M1, 0x20112000, 0x89abcdef}, 0},
      {"restart string at a bad address", NR_reboot, {M1, M2, 0xa1b2c3d4, UM_BAD}, -EFAULT},
  };
  UM_CHECK_CASES(cases);
  EXPECT_EQ(ctrl_alt_del_reboots, 1);
  EXPECT_EQ(um_syscall(NR_reboot, M1, M2, 0), 0L);
  EXPECT_EQ(ctrl_alt_del_reboots, 0);
  // Without CAP_SYS_BOOT nothing gets past the permission check.
  cred *c = prepare_creds();
  ASSERT_TRUE(c != nullptr);
  cap_lower(c->cap_effective, CAP_SYS_BOOT);
  ASSERT_TRUE(commit_creds(c) == 0);
  EXPECT_EQ(um_syscall(NR_reboot, M1, M2, 0x01234567), (long)-EPERM);
  EXPECT_EQ(um_syscall(NR_reboot, 0, 0, 0), (long)-EPERM);
  c = prepare_creds();
  ASSERT_TRUE(c != nullptr);
  cap_raise(c->cap_effective, CAP_SYS_BOOT);
  ASSERT_TRUE(commit_creds(c) == 0);
  ctrl_alt_del_reboots = cad;
}

SELFTEST(reboot, option_items) {
  struct row {
    const char *text;
    reboot_mode before, after;
    int cpu;
  };
  const row rows[] = {
      {"w,f", REBOOT_COLD, REBOOT_WARM, 0},  {"s1", REBOOT_WARM, REBOOT_WARM, 1},
      {"s", REBOOT_COLD, REBOOT_SOFT, 0},    {"smp2", REBOOT_HARD, REBOOT_HARD, 2},
      {"g,c", REBOOT_WARM, REBOOT_COLD, 0},  {"h,b,a,k", REBOOT_COLD, REBOOT_HARD, 0},
      {"s3,w", REBOOT_COLD, REBOOT_COLD, 0},  // the CPU parse takes the rest and fails there
  };
  reboot_mode saved = reboot_mode_current;
  int saved_cpu = reboot_cpu;
  for (const row &r : rows) {
    char buf[16];
    strscpy(buf, r.text, sizeof buf);
    reboot_mode_current = r.before;
    reboot_cpu = 0;
    EXPECT_EQ(reboot_option(buf), 1);
    if (reboot_mode_current != r.after || reboot_cpu != r.cpu) printk("# reboot=%s\n", r.text);
    EXPECT_EQ((int)reboot_mode_current, (int)r.after);
    EXPECT_EQ(reboot_cpu, r.cpu);
  }
  reboot_mode_current = saved;
  reboot_cpu = saved_cpu;
}

// These end the boot, so they run only when named on their own.
SELFTEST(reboot, power_off) {
  if (!selftest_named("reboot.power_off")) SELFTEST_SKIP("ends the boot; name it to run it");
  um_syscall(NR_reboot, M1, M2, 0x4321fedc);
  EXPECT_TRUE(false);  // not reached
}

SELFTEST(reboot, restart) {
  if (!selftest_named("reboot.restart")) SELFTEST_SKIP("ends the boot; name it to run it");
  memcpy(um_bytes(UM_DATA), "bootloader", 11);
  um_syscall(NR_reboot, M1, M2, 0xa1b2c3d4, UM_DATA);
  EXPECT_TRUE(false);
}
