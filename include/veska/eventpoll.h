// epoll: a descriptor that keeps a set of watched files and reports those
// that became ready, without polling every one of them on every wait.
#pragma once
#include <veska/types.h>

struct file;

#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

#define EPOLLWAKEUP 0x20000000u
#define EPOLLONESHOT 0x40000000u
#define EPOLLET 0x80000000u
// Passed as a wake-up key by the owner of a wait queue about to be freed.
#define POLL_QUEUE_GONE 0x4000u

// The user's event record, read by epoll_ctl and written by epoll_wait.
struct epoll_event {
  u32 events;
  u32 pad;
  u64 data;
};
static_assert(sizeof(epoll_event) == 16 && __builtin_offsetof(epoll_event, data) == 8);

extern long max_user_watches;

// The final release of a file some epoll instance still watches.
void eventpoll_forget_file(file *f);

extern "C" {
long sys_epoll_create(int size);
long sys_epoll_create1(int flags);
long sys_epoll_ctl(int epfd, int op, int fd, u32 uevent);
long sys_epoll_wait(int epfd, u32 events, int maxevents, int timeout);
long sys_epoll_pwait(int epfd, u32 events, int maxevents, int timeout, u32 sigmask, u32 sigsetsize);
}
