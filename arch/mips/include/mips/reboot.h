/*
 * Declares replaceable platform hooks beside halt, power-off and restart functions that never
 * return.
 */
#pragma once
#include <veska/compiler.h>

extern void (*platform_restart_hook)(char *command);
extern void (*platform_halt_hook)();
extern void (*pm_power_off)();

__noreturn void mips_halt();
__noreturn void mips_power_off();
__noreturn void mips_restart(char *command);
