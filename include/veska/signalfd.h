// signalfd: a descriptor through which a task takes its pending signals
// as records instead of having handlers run.
#pragma once
#include <veska/types.h>

struct sighand;

// The signal-handler table is going away: its signalfd queue's waiters,
// epoll hooks included, are told to leave it.
void signalfd_sighand_release(sighand *sh);

extern "C" {
long sys_signalfd(int ufd, u32 user_mask, u32 sizemask);
long sys_signalfd4(int ufd, u32 user_mask, u32 sizemask, int flags);
}
