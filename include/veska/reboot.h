// Restart, halt and power-off, the reboot call and the chains told about
// them.
#pragma once
#include <veska/compiler.h>
#include <veska/types.h>

struct notifier_block;

#define SYS_RESTART 0x0001
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

enum reboot_mode : int { REBOOT_COLD = 0, REBOOT_WARM = 1, REBOOT_HARD = 2, REBOOT_SOFT = 3, REBOOT_GPIO = 4 };
extern reboot_mode reboot_mode_current;
extern int reboot_cpu;
// 1: ctrl-alt-del restarts at once; 0: it signals the process set for it.
extern int ctrl_alt_del_reboots;
// The process that ctrl-alt-del signals when it does not restart (counted;
// none until one is set through kernel/cad_pid).
extern struct pid *cad_pid;

// The system states the way down sets.
enum { SYSTEM_HALT = 2, SYSTEM_POWER_OFF = 3, SYSTEM_RESTART = 4 };

// The board's power-off preparation, when it has one.
extern void (*pm_power_off_prepare)();

int register_reboot_notifier(notifier_block *nb);
int unregister_reboot_notifier(notifier_block *nb);
int register_restart_handler(notifier_block *nb);
int unregister_restart_handler(notifier_block *nb);
void restart_handlers_call(char *command);

__noreturn void kernel_restart(char *command);
__noreturn void kernel_halt();
__noreturn void kernel_power_off();
__noreturn void emergency_restart();
// From any context: run "/sbin/poweroff" (poweroff_cmd) or "/sbin/reboot";
// a forced power-off that cannot start its program powers off at once.
void orderly_poweroff(bool force);
void orderly_reboot();
extern char poweroff_cmd[256];

int reboot_option(char *value);

extern "C" long sys_reboot(int magic1, int magic2, unsigned int cmd, u32 arg);
