// Lock debugging's master switch: a failure report that leaves the lock
// state unreliable turns it off, once, and makes the console verbose.
#pragma once

// 1 while lock debugging is on (it starts on).
extern int debug_locks;
// Set to keep lock debugging from changing the console when it switches off.
extern int debug_locks_silent;

// 1 when this call switched lock debugging off and the console level was
// raised, 0 when it was already off or lock debugging is silenced.
int debug_locks_off();
