// The CP0 counter as tick source and clock source.
#pragma once
#include <veska/interrupt.h>
#include <veska/types.h>

struct clockevents_device;
struct clocksource;

// The tick device "MIPS"; its event handler runs on every timer interrupt.
extern clockevents_device mips_c0_clockevent;

// Compare := Count + delta; -ETIME when Count has already reached it.
int mips_c0_set_next_event(unsigned long delta);
// The timer interrupt's handler: acknowledges and calls the event handler.
irq_return_t mips_c0_compare_interrupt(int irq, void *dev_id);
// Whether Compare raises and clears the pending bit as it should.
bool mips_c0_compare_int_usable();
int mips_clockevent_setup();

#define MIPS_CLOCK_VDSO_NONE 0
#define MIPS_CLOCK_VDSO_R4K 1
extern clocksource mips_c0_clocksource;
// The scheduler clock's reader of the counter; a reader that finds it is
// the clock's source may read the counter itself.
u64 mips_c0_sched_read();
int mips_clocksource_setup();
