// The way down: restart, halt and power-off, each after telling the reboot
// chain and shutting the devices and system-core components down, and the
// reboot call that selects them.
#include <veska/device.h>
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kmsg_dump.h>
#include <veska/kstrtox.h>
#include <veska/mutex.h>
#include <veska/notifier.h>
#include <veska/printk.h>
#include <veska/reboot.h>
#include <veska/sysrq.h>
#include <veska/workqueue.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <veska/syscore_ops.h>
#include <veska/umh.h>
#include <veska/workqueue.h>
#include <mips/reboot.h>

#include "sys_uaccess.h"

// Restart, halt and power-off share one path: shutdown_prepare, shutdown_finish, a console
// message, a dump of the kernel log and then the MIPS machine call. sys_reboot enters it under
// reboot_mutex, while the orderly requests and the SysRq key enter it from work items. The orderly
// work first tries a user program and falls back to the kernel path when that program cannot be
// started, for power-off only if forced. emergency_restart skips the notifiers and the shutdown
// steps. The boot option fills in the reboot mode and CPU.
reboot_mode reboot_mode_current = REBOOT_COLD;
int reboot_cpu;
int ctrl_alt_del_reboots = 1;
struct pid *cad_pid;
void (*pm_power_off_prepare)();

char poweroff_cmd[256] = "/sbin/poweroff";

namespace {

BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
// Callbacks on this chain run in atomic context and must not sleep, unlike those on the blocking
// chain above.
ATOMIC_NOTIFIER_HEAD(restart_handler_list);
DEFINE_MUTEX(reboot_mutex);

constexpr u32 MAGIC1 = 0xfee1dead;
constexpr u32 MAGIC2 = 0x28121969, MAGIC2A = 0x05121996, MAGIC2B = 0x16041998, MAGIC2C = 0x20112000;
constexpr u32 CMD_RESTART = 0x01234567, CMD_CAD_ON = 0x89abcdef, CMD_CAD_OFF = 0, CMD_HALT = 0xcdef0123,
              CMD_POWER_OFF = 0x4321fedc, CMD_RESTART2 = 0xa1b2c3d4;

// The chain runs first, while the devices still work and user helpers can still start. Helpers are
// then disabled before the devices go down, so that no new program begins on top of dying
// hardware.
void shutdown_prepare(unsigned long event, char *command, int state) {
  blocking_notifier_call_chain(&reboot_notifier_list, event, command);
  system_state = state;
  (void)usermodehelper_disable_depth(UMH_DISABLED);
  device_shutdown_all();
}

void shutdown_finish() {
  current->task_flags |= PF_NO_SETAFFINITY;  // stays on this CPU to the end
  syscore_shutdown_all();
}

}  // namespace

int register_reboot_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&reboot_notifier_list, nb); }
int unregister_reboot_notifier(notifier_block *nb) {
  return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}
int register_restart_handler(notifier_block *nb) { return atomic_notifier_chain_register(&restart_handler_list, nb); }
int unregister_restart_handler(notifier_block *nb) {
  return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void restart_handlers_call(char *command) {
  atomic_notifier_call_chain(&restart_handler_list, (unsigned long)reboot_mode_current, command);
}

void kernel_restart(char *command) {
  shutdown_prepare(SYS_RESTART, command, SYSTEM_RESTART);
  shutdown_finish();
  if (command)
    printk(KERN_EMERG "reboot: Restarting system with command '%s'\n", command);
  else
    printk(KERN_EMERG "reboot: Restarting system\n");
  kmsg_dump_all_dumpers(KMSG_DUMP_RESTART);
  mips_restart(command);
}

void kernel_halt() {
  shutdown_prepare(SYS_HALT, nullptr, SYSTEM_HALT);
  shutdown_finish();
  printk(KERN_EMERG "reboot: System halted\n");
  kmsg_dump_all_dumpers(KMSG_DUMP_HALT);
  mips_halt();
}

void kernel_power_off() {
  shutdown_prepare(SYS_POWER_OFF, nullptr, SYSTEM_POWER_OFF);
  // The hook sits between the two halves of the shutdown: the devices are already down, the
  // system-core components are not.
  if (pm_power_off_prepare) pm_power_off_prepare();
  shutdown_finish();
  printk(KERN_EMERG "reboot: Power down\n");
  kmsg_dump_all_dumpers(KMSG_DUMP_POWEROFF);
  mips_power_off();
}

namespace {

bool poweroff_force;
const char *const orderly_envp[] = {"HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr};

// Splits the command at white space and runs it, waiting for the exec.
int run_cmd(const char *cmd) {
  // The split writes zeros into the text, so it works on a copy and leaves poweroff_cmd whole for
  // a later attempt.
  char buf[256];
  strscpy(buf, cmd, sizeof buf);
  const char *argv[16];
  int argc = 0;
  // Stopping at 15 words keeps the last slot for the closing null. A separator is zeroed on the
  // pass after its word, which ends that word: "/sbin/poweroff -f" gives "/sbin/poweroff", "-f"
  // and null.
  for (char *p = buf; *p && argc < 15;) {
    while (*p == ' ' || *p == '\t') *p++ = 0;
    if (!*p) break;
    argv[argc++] = p;
    while (*p && *p != ' ' && *p != '\t') p++;
  }
  argv[argc] = nullptr;
  // A blank command counts as a failure, so the callers take their fallback.
  if (!argc) return -ENOMEM;
  return call_usermodehelper(argv[0], argv, orderly_envp, UMH_WAIT_EXEC);
}

void poweroff_work_func(work_item *) {
  // The wait ends at the exec, so a nonzero result means the program did not start. One that
  // starts and fails later is not noticed here.
  if (run_cmd(poweroff_cmd) && poweroff_force) {
    printk(KERN_WARNING "reboot: Failed to start orderly shutdown: forcing the issue\n");
    kernel_power_off();
  }
}
DECLARE_WORK(poweroff_work, poweroff_work_func);

// Unlike the power-off work this needs no force flag: a failed start leads straight to
// kernel_restart.
void reboot_work_func(work_item *) {
  if (run_cmd("/sbin/reboot")) {
    printk(KERN_WARNING "reboot: Failed to start orderly reboot: forcing the issue\n");
    kernel_restart(nullptr);
  }
}
DECLARE_WORK(reboot_work, reboot_work_func);

}  // namespace

void orderly_poweroff(bool force) {
  // The flag is set and not cleared again, so a later call with false still runs as forced.
  if (force) poweroff_force = true;
  schedule_work(&poweroff_work);
}

void orderly_reboot() { schedule_work(&reboot_work); }

void emergency_restart() {
  kmsg_dump_all_dumpers(KMSG_DUMP_EMERG);
  mips_restart(nullptr);
}

long sys_reboot(int magic1, int magic2, unsigned int cmd, u32 arg) {
  if (!ns_capable(nullptr, CAP_SYS_BOOT)) return -EPERM;
  // The magic numbers arrive as int, and 0xfee1dead is above the largest int, so magic1 is
  // negative here; the casts compare the plain bits.
  if ((u32)magic1 != MAGIC1 ||
      ((u32)magic2 != MAGIC2 && (u32)magic2 != MAGIC2A && (u32)magic2 != MAGIC2B && (u32)magic2 != MAGIC2C))
    return -EINVAL;
  // With no power-off handler the request becomes a halt before the switch, so the reboot chain is
  // told SYS_HALT too.
  if (cmd == CMD_POWER_OFF && !pm_power_off) cmd = CMD_HALT;

  mutex_guard g(&reboot_mutex);
  // The restart, halt and power-off cases have no break: they count on those functions not coming
  // back.
  switch (cmd) {
    case CMD_RESTART:
      kernel_restart(nullptr);
    case CMD_CAD_ON:
      ctrl_alt_del_reboots = 1;
      return 0;
    case CMD_CAD_OFF:
      ctrl_alt_del_reboots = 0;
      return 0;
    case CMD_HALT:
      kernel_halt();
    case CMD_POWER_OFF:
      kernel_power_off();
    case CMD_RESTART2: {
      char buf[256];
      // Reading at most 255 bytes leaves room for the closing zero at buf[255].
      long n = sys_strncpy_from_user(buf, arg, sizeof buf - 1);
      if (n == -EFAULT) return -EFAULT;
      if (n < 0) n = sizeof buf - 1;  // longer strings are cut at 255 bytes
      buf[n] = 0;
      kernel_restart(buf);
    }
    default:
      return -EINVAL;
  }
}

// "reboot=": items separated by commas, each decided by its first letter.
int __init reboot_option(char *value) {
  for (char *s = value; s && *s;) {
    char *item = s;
    char *comma = s;
    while (*comma && *comma != ',') comma++;
    bool last = !*comma;
    *comma = 0;
    switch (*item) {
      case 'w': reboot_mode_current = REBOOT_WARM; break;
      case 'c': reboot_mode_current = REBOOT_COLD; break;
      case 'h': reboot_mode_current = REBOOT_HARD; break;
      case 'g': reboot_mode_current = REBOOT_GPIO; break;
      case 's': {
        const char *num = nullptr;
        if (item[1] >= '0' && item[1] <= '9') num = item + 1;
        else if (item[1] == 'm' && item[2] == 'p' && item[3] >= '0' && item[3] <= '9') num = item + 3;
        // An 's' item without a CPU number, such as "soft" or a bare "smp", selects the soft mode
        // instead.
        if (!num) {
          reboot_mode_current = REBOOT_SOFT;
          break;
        }
        // The CPU number is read from the whole rest of the option text, so
        // items after it stop the parse there.
        if (!last) *comma = ',';
        int cpu;
        // "w,s2" sets warm mode and CPU 2. "s2,w" hands over "2,w", which does not parse, so
        // neither the CPU nor the warm mode is set. Base 0 also accepts hex and octal.
        if (kstrtoint(num, 0, &cpu)) return 1;
        reboot_cpu = cpu;
        break;
      }
      default: break;  // b, a, k, t, e, p, f: nothing to choose on this system
    }
    s = last ? nullptr : comma + 1;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// SysRq 'o': the power-off runs from a work item, outside whatever context
// the key arrived in.

namespace {

void do_poweroff(work_item *) { kernel_power_off(); }
constinit DECLARE_WORK(sysrq_poweroff_work, do_poweroff);

void sysrq_handle_poweroff(int) { (void)schedule_work(&sysrq_poweroff_work); }
constinit const sysrq_op sysrq_poweroff_op = {sysrq_handle_poweroff, "poweroff(o)", "Power Off", SYSRQ_ENABLE_BOOT};

int __init sysrq_poweroff_register() {
  (void)register_sysrq_key('o', &sysrq_poweroff_op);
  return 0;
}

}  // namespace

subsys_initcall(sysrq_poweroff_register);
