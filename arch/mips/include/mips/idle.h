// The idle wait: what the idle task runs when nothing is runnable.
#pragma once
#include <veska/types.h>

// The wait routine chosen at boot, or NULL (the idle loop then only enables
// interrupts).
extern void (*cpu_wait)();

// Chooses `cpu_wait` for the probed CPU ("nowait": none).
void mips_wait_select();
int mips_option_nowait(char *value);

// Runs `cpu_wait`; returns with interrupts enabled.
void mips_idle_wait();

extern "C" {
// The rollback wait: enables interrupts, then waits unless a reschedule is
// pending. An interrupt taken inside the 32-byte block that starts at
// `__mips_r4k_wait` resumes at its start, so the flag is tested again
// before the core sleeps.
void mips_r4k_wait_irqoff_entry();
void __mips_r4k_wait();
// The interrupts-off wait, for cores that wake from `wait` with interrupts
// masked: tests the flag and waits with interrupts off, then enables them.
void mips_r4k_wait_irqoff();
}
