// Busy-wait delays, scaled by the loop count measured at boot.
#pragma once
#include <veska/types.h>

// Loop iterations that fit in one tick; 4096 until calibrated.
extern unsigned long loops_per_jiffy;
// From "lpj=": skips the measurement. 0: none.
extern unsigned long preset_loops_per_tick;

extern "C" {
void __delay(unsigned long loops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
}
static inline void udelay(unsigned long usecs) { __udelay(usecs); }
static inline void ndelay(unsigned long nsecs) { __ndelay(nsecs); }

// Sleeps of at least `msecs`, rounded up to whole ticks; the interruptible
// form returns the milliseconds left when a signal ended it.
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
// Sleeps between `min` and `max` microseconds on a high-resolution timer,
// letting the sleep end with an earlier timer anywhere in that window. Not
// ended by signals. Each of min and max - min must stay below 4294968.
void usleep_range(unsigned long min, unsigned long max);

// Start-up, with interrupts enabled and the tick running.
void delay_loop_calibrate();
int delay_loop_calibrate_known();
void delay_loop_calibration_done();
int lpj_option(char *value);
