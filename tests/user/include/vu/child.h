// Child processes: waiting for one and decoding its status, and running a
// function of the program in one.
#pragma once

// Waits for the child pid; its wait status, or -1 when the wait failed.
long wait_status(long pid);
// The exit code in a wait status, or -1 when the child did not exit (a
// signal ended it, or the status is -1).
long exit_code(long status);
// Waits for the child pid; its exit code, or -1 as exit_code says.
long wait_exit_code(long pid);
// Runs fn in a forked child that exits with what fn returns; the exit
// code, or -1.
long run_in_child(int (*fn)());
// Runs fn in a forked child whose checks are comments, the child exiting
// 1 when any check failed (its own or one before the fork); its wait
// status.
long checks_in_child(void (*fn)());
