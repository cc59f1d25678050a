// Controls for the host stand-ins of the tick counter and entropy pool.
#pragma once

extern volatile unsigned long jiffies;
// -1: the pool yields a counting byte pattern; 0-255: only that byte.
void host_random_set_byte(int value);
void get_random_bytes(void *buf, int nbytes);
