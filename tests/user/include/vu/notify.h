// Notification: inotify events and flags, epoll, poll, and the flags of
// event, signal and timer descriptors.
#pragma once

// inotify events.
constexpr unsigned IN_ACCESS = 0x1, IN_MODIFY = 0x2, IN_ATTRIB = 0x4, IN_CLOSE_WRITE = 0x8,
                   IN_CLOSE_NOWRITE = 0x10, IN_OPEN = 0x20, IN_MOVED_FROM = 0x40, IN_MOVED_TO = 0x80,
                   IN_CREATE = 0x100, IN_DELETE = 0x200, IN_DELETE_SELF = 0x400, IN_MOVE_SELF = 0x800,
                   IN_ALL_EVENTS = 0xfff;
constexpr unsigned IN_CLOSE = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE, IN_MOVE = IN_MOVED_FROM | IN_MOVED_TO;
// What the kernel adds to an event.
constexpr unsigned IN_UNMOUNT = 0x2000, IN_Q_OVERFLOW = 0x4000, IN_IGNORED = 0x8000, IN_ISDIR = 0x40000000;
// How a watch is set.
constexpr unsigned IN_ONLYDIR = 0x01000000, IN_DONT_FOLLOW = 0x02000000, IN_EXCL_UNLINK = 0x04000000,
                   IN_MASK_ADD = 0x20000000, IN_ONESHOT = 0x80000000;
// inotify_init1 flags.
constexpr int IN_NONBLOCK = 0x80, IN_CLOEXEC = 0x80000;

// epoll events and operations.
constexpr unsigned EPOLLIN = 0x1, EPOLLPRI = 0x2, EPOLLOUT = 0x4, EPOLLERR = 0x8, EPOLLHUP = 0x10,
                   EPOLLRDNORM = 0x40, EPOLLRDBAND = 0x80, EPOLLWRNORM = 0x100, EPOLLWRBAND = 0x200,
                   EPOLLMSG = 0x400, EPOLLRDHUP = 0x2000, EPOLLEXCLUSIVE = 1u << 28, EPOLLWAKEUP = 1u << 29,
                   EPOLLONESHOT = 1u << 30, EPOLLET = 1u << 31;
constexpr int EPOLL_CTL_ADD = 1, EPOLL_CTL_DEL = 2, EPOLL_CTL_MOD = 3;
constexpr int EPOLL_CLOEXEC = 0x80000;

// poll events.
constexpr int POLLIN = 0x1, POLLPRI = 0x2, POLLOUT = 0x4, POLLERR = 0x8, POLLHUP = 0x10, POLLNVAL = 0x20,
              POLLRDNORM = 0x40, POLLRDBAND = 0x80, POLLWRNORM = POLLOUT, POLLWRBAND = 0x100, POLLMSG = 0x400,
              POLLRDHUP = 0x2000;

// eventfd, signalfd and timerfd.
constexpr int EFD_SEMAPHORE = 1, EFD_NONBLOCK = 0x80, EFD_CLOEXEC = 0x80000;
constexpr int SFD_NONBLOCK = 0x80, SFD_CLOEXEC = 0x80000;
constexpr int TFD_NONBLOCK = 0x80, TFD_CLOEXEC = 0x80000;
constexpr int TFD_TIMER_ABSTIME = 1, TFD_TIMER_CANCEL_ON_SET = 2;

// An epoll event record: on MIPS o32 the data word is 8-byte aligned.
struct epoll_event {
  unsigned events;
  unsigned pad;
  unsigned long long data;
};
static_assert(sizeof(epoll_event) == 16);
