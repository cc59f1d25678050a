// eventfd: a 64-bit counter behind a descriptor, an event channel between
// programs and kernel code.
#pragma once
#include <veska/fs.h>
#include <veska/wait.h>

#define EFD_SEMAPHORE 0x1
#define EFD_FLAGS_SET (EFD_SEMAPHORE | O_NONBLOCK | O_CLOEXEC)

struct eventfd_ctx {
  int refcount;
  waitqueue_head wqh;  // its lock, taken with interrupts masked, guards count
  u64 count;
  unsigned int flags;
};

u64 eventfd_signal(eventfd_ctx *ctx, u64 n);
int eventfd_ctx_read(eventfd_ctx *ctx, int no_wait, u64 *cnt);
int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, wait_queue_entry *wait, u64 *cnt);
eventfd_ctx *eventfd_ctx_get(eventfd_ctx *ctx);
void eventfd_ctx_put(eventfd_ctx *ctx);
file *eventfd_fget(int fd);
eventfd_ctx *eventfd_ctx_fileget(file *f);
eventfd_ctx *eventfd_ctx_fdget(int fd);

extern "C" {
long sys_eventfd(unsigned int count);
long sys_eventfd2(unsigned int count, int flags);
}
