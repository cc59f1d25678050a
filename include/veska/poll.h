// Poll event bits (MIPS values), also the keys of poll wake-ups.
#pragma once

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLWRNORM POLLOUT
#define POLLRDBAND 0x0080
#define POLLWRBAND 0x0100
#define POLL_BUSY_WANTED 0x8000

#ifndef __ASSEMBLY__
#include <veska/types.h>
struct file;
struct waitqueue_head;
struct poll_table;

// What a file without a poll operation reports: readable and writable.
constexpr unsigned DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM;

typedef void (*poll_queue_proc)(file *f, waitqueue_head *head, poll_table *pt);

// What a file's poll operation receives: the queueing callback (none: do
// not register) and the events the caller wants.
struct poll_table {
  poll_queue_proc qproc;
  unsigned long key;
};
static_assert(sizeof(poll_table) == 2 * sizeof(void *));

// Registers `q` with the table when it asks for registration.
void poll_wait(file *f, waitqueue_head *q, poll_table *pt);

struct timespec64;
struct sigset_t;
// The slack of a sleep until the absolute monotonic time `end`.
u64 poll_estimate_slack(const timespec64 *end);
// The signal mask of a call with a mask argument: installed for the call,
// then put back at once or, when a signal interrupted the call, after its
// handler ran.
[[nodiscard]] int install_call_mask(u32 umask, u32 size, sigset_t *old);
void finish_call_mask(long ret, const sigset_t *old);

extern "C" {
long sys_newselect(int n, u32 inp, u32 outp, u32 exp, u32 tvp);
long sys_pselect6(int n, u32 inp, u32 outp, u32 exp, u32 tsp, u32 sig);
long sys_poll(u32 ufds, u32 nfds, long timeout_ms);
long sys_ppoll(u32 ufds, u32 nfds, u32 tsp, u32 umask, u32 size);
}
#endif
