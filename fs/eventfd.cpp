// eventfd: writes add to the counter, reads take it (or 1 of it in
// semaphore mode). All-ones is reachable only from the kernel and polls as
// an error.
#include <veska/eventfd.h>
#include <veska/anon_inodes.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <mips/uaccess.h>

namespace {

// Implements a 64-bit counter behind an anonymous file, with a second set of entry points for
// kernel users that hold the context without the file. The wait queue's own lock guards the
// counter, so testing it, changing it and waking the other side form one step. Readers and writers
// sleep on the same queue: adding to the counter wakes with POLLIN, taking from it with POLLOUT.
// The context is reference counted; the file owns the first reference and drops it on release, so
// a kernel holder can outlive the file.
constexpr u64 ULLONG_MAX_ = ~0ull;

void eventfd_free_ctx(eventfd_ctx *ctx) { kfree(ctx); }

// Waits, lock held and interrupts masked, until `ready` holds; the lock
// is dropped around each sleep.
template <typename Ready>
int eventfd_wait_locked(eventfd_ctx *ctx, Ready ready) {
  wait_queue_entry wait;
  init_waitqueue_entry(&wait, current);
  __add_wait_queue(&ctx->wqh, &wait);
  int res = 0;
  for (;;) {
    // The state is set before the test and before the lock is dropped, so a wake-up arriving
    // between the unlock and schedule makes the task runnable again and is not lost.
    set_current_state(TASK_INTERRUPTIBLE);
    if (ready()) break;
    if (signal_pending(current)) {
      res = -ERESTARTSYS;
      break;
    }
    spin_unlock_irq(&ctx->wqh.lock);
    schedule();
    spin_lock_irq(&ctx->wqh.lock);
  }
  __remove_wait_queue(&ctx->wqh, &wait);
  __set_current_state(TASK_RUNNING);
  return res;
}

// Needs the lock and, in semaphore mode, a nonzero count, or the subtraction would wrap. A count
// of 5 yields 5 and leaves 0, or in semaphore mode yields 1 and leaves 4.
void eventfd_ctx_do_read(eventfd_ctx *ctx, u64 *cnt) {
  *cnt = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
  ctx->count -= *cnt;
}

ssize_t eventfd_file_read(file *f, char *buf, size_t count, loff_t *) {
  auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
  if (count < sizeof(u64)) return -EINVAL;
  u64 ucnt = 0;
  spin_lock_irq(&ctx->wqh.lock);
  int res = 0;
  if (!ctx->count) {
    if (f->f_flags & O_NONBLOCK)
      res = -EAGAIN;
    else
      res = eventfd_wait_locked(ctx, [&] { return ctx->count != 0; });
  }
  if (!res) {
    eventfd_ctx_do_read(ctx, &ucnt);
    if (!list_empty(&ctx->wqh.task_list))
      __wake_up_locked_key(&ctx->wqh, WAKE_NORMAL, (void *)(uintptr_t)POLLOUT);
  }
  spin_unlock_irq(&ctx->wqh.lock);
  if (res) return res;
  // The copy may fault and sleep, so it runs after the spinlock is released.
  if (copy_to_user((u32)(uintptr_t)buf, &ucnt, sizeof ucnt)) {
    // The value stays in the counter for the next reader rather than
    // vanishing with a fault.
    spin_lock_irq(&ctx->wqh.lock);
    ctx->count += ucnt;
    if (!list_empty(&ctx->wqh.task_list))
      __wake_up_locked_key(&ctx->wqh, WAKE_NORMAL, (void *)(uintptr_t)POLLIN);
    spin_unlock_irq(&ctx->wqh.lock);
    return -EFAULT;
  }
  return sizeof ucnt;
}

ssize_t eventfd_file_write(file *f, const char *buf, size_t count, loff_t *) {
  auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
  if (count < sizeof(u64)) return -EINVAL;
  u64 ucnt;
  if (copy_from_user(&ucnt, (u32)(uintptr_t)buf, sizeof ucnt)) return -EFAULT;
  // All-ones is refused outright: the room test below could not pass for it at any count, and a
  // blocking writer would wait without end.
  if (ucnt == ULLONG_MAX_) return -EINVAL;
  spin_lock_irq(&ctx->wqh.lock);
  int res = 0;
  // The strict comparison keeps user writes below all-ones. With the count at all-ones minus 1 the
  // room is 1, so writing 1 waits while writing 0 goes through.
  if (!(ULLONG_MAX_ - ctx->count > ucnt)) {
    if (f->f_flags & O_NONBLOCK)
      res = -EAGAIN;
    else
      res = eventfd_wait_locked(ctx, [&] { return ULLONG_MAX_ - ctx->count > ucnt; });
  }
  if (!res) {
    ctx->count += ucnt;
    if (!list_empty(&ctx->wqh.task_list))
      __wake_up_locked_key(&ctx->wqh, WAKE_NORMAL, (void *)(uintptr_t)POLLIN);
  }
  spin_unlock_irq(&ctx->wqh.lock);
  return res ? res : (ssize_t)sizeof ucnt;
}

unsigned int eventfd_file_poll(file *f, poll_table *wait) {
  auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
  // Queued before the count is read, so a change after the read still wakes the poller.
  poll_wait(f, &ctx->wqh, wait);
  spin_lock_irq(&ctx->wqh.lock);
  u64 count = ctx->count;
  spin_unlock_irq(&ctx->wqh.lock);
  unsigned int events = 0;
  if (count > 0) events |= POLLIN;
  if (count == ULLONG_MAX_) events |= POLLERR;
  // Writable means that a write of 1 would not block: at all-ones minus 1 just POLLIN is set, at
  // all-ones POLLIN and POLLERR.
  if (ULLONG_MAX_ - 1 > count) events |= POLLOUT;
  return events;
}

int eventfd_file_release(inode *, file *f) {
  auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
  // Waiters hooked on the queue by kernel users learn that the file is gone before its reference
  // is dropped, which may free the context.
  wake_up_poll(&ctx->wqh, POLLHUP);
  eventfd_ctx_put(ctx);
  return 0;
}

void eventfd_show_fdinfo(seq_file *m, file *f) {
  auto *ctx = static_cast<eventfd_ctx *>(f->private_data);
  spin_lock_irq(&ctx->wqh.lock);
  unsigned long long cnt = ctx->count;
  spin_unlock_irq(&ctx->wqh.lock);
  seq_printf(m, "eventfd-count: %16llx\n", cnt);
}

const file_operations eventfd_fops = {
    .llseek = noop_llseek,
    .read = eventfd_file_read,
    .write = eventfd_file_write,
    .poll = eventfd_file_poll,
    .release = eventfd_file_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

file *eventfd_create_file(unsigned int count, int flags) {
  if (flags & ~EFD_FLAGS_SET) return (file *)ERR_PTR(-EINVAL);
  auto *ctx = static_cast<eventfd_ctx *>(kmalloc(sizeof(eventfd_ctx), GFP_KERNEL));
  if (!ctx) return (file *)ERR_PTR(-ENOMEM);
  // This reference belongs to the file and is dropped in eventfd_file_release. If no file comes
  // about, release does not run and the context is freed directly.
  ctx->refcount = 1;
  __init_waitqueue_head(&ctx->wqh, "&ctx->wqh", nullptr);
  ctx->count = count;
  ctx->flags = (unsigned)flags;
  file *f = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, O_RDWR | (flags & (O_NONBLOCK | O_CLOEXEC)));
  if (IS_ERR(f)) eventfd_free_ctx(ctx);
  return f;
}

}  // namespace

// Adds without sleeping and saturates instead of failing; the result is the amount really added.
// At all-ones minus 2, a signal of 5 adds 2 and returns 2. The interrupt state is saved, so
// callers may have interrupts masked.
u64 eventfd_signal(eventfd_ctx *ctx, u64 n) {
  unsigned long flags;
  spin_lock_irqsave(&ctx->wqh.lock, flags);
  if (ULLONG_MAX_ - ctx->count < n) n = ULLONG_MAX_ - ctx->count;
  ctx->count += n;
  if (!list_empty(&ctx->wqh.task_list))
    __wake_up_locked_key(&ctx->wqh, WAKE_NORMAL, (void *)(uintptr_t)POLLIN);
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  return n;
}

// The read for kernel callers: it sleeps unless no_wait is set, and *cnt is 0 when an error is
// returned.
int eventfd_ctx_read(eventfd_ctx *ctx, int no_wait, u64 *cnt) {
  spin_lock_irq(&ctx->wqh.lock);
  *cnt = 0;
  int res = 0;
  if (!ctx->count) res = no_wait ? -EAGAIN : eventfd_wait_locked(ctx, [&] { return ctx->count != 0; });
  if (!res) {
    eventfd_ctx_do_read(ctx, cnt);
    if (!list_empty(&ctx->wqh.task_list))
      __wake_up_locked_key(&ctx->wqh, WAKE_NORMAL, (void *)(uintptr_t)POLLOUT);
  }
  spin_unlock_irq(&ctx->wqh.lock);
  return res;
}

// Takes the count and unhooks the entry under one lock, so no signal can fall between the two. The
// entry is removed even when the count was 0 and the result is -EAGAIN.
int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, wait_queue_entry *wait, u64 *cnt) {
  unsigned long flags;
  spin_lock_irqsave(&ctx->wqh.lock, flags);
  *cnt = 0;
  if (ctx->count) eventfd_ctx_do_read(ctx, cnt);
  __remove_wait_queue(&ctx->wqh, wait);
  if (*cnt && !list_empty(&ctx->wqh.task_list))
    __wake_up_locked_key(&ctx->wqh, WAKE_NORMAL, (void *)(uintptr_t)POLLOUT);
  spin_unlock_irqrestore(&ctx->wqh.lock, flags);
  return *cnt ? 0 : -EAGAIN;
}

eventfd_ctx *eventfd_ctx_get(eventfd_ctx *ctx) {
  if (__atomic_fetch_add(&ctx->refcount, 1, __ATOMIC_RELAXED) == 0) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING
             "WARNING: at include/veska/kref:46: reference taken on a released eventfd context\n");
    }
  }
  return ctx;
}

void eventfd_ctx_put(eventfd_ctx *ctx) {
  // Acquire-release ordering makes the other holders' last writes visible to whoever frees the
  // context.
  if (__atomic_sub_fetch(&ctx->refcount, 1, __ATOMIC_ACQ_REL) == 0) eventfd_free_ctx(ctx);
}

// On success the caller owns a file reference and must fput it.
file *eventfd_fget(int fd) {
  file *f = fget((unsigned)fd);
  if (!f) return (file *)ERR_PTR(-EBADF);
  if (f->f_op != &eventfd_fops) {
    fput(f);
    return (file *)ERR_PTR(-EINVAL);
  }
  return f;
}

eventfd_ctx *eventfd_ctx_fileget(file *f) {
  if (f->f_op != &eventfd_fops) return (eventfd_ctx *)ERR_PTR(-EINVAL);
  return eventfd_ctx_get(static_cast<eventfd_ctx *>(f->private_data));
}

eventfd_ctx *eventfd_ctx_fdget(int fd) {
  file *f = fget((unsigned)fd);
  if (!f) return (eventfd_ctx *)ERR_PTR(-EBADF);
  // The file reference keeps the context present until its own is taken; afterwards the file can
  // go.
  eventfd_ctx *ctx = eventfd_ctx_fileget(f);
  fput(f);
  return ctx;
}

long sys_eventfd2(unsigned int count, int flags) {
  // The descriptor is reserved first because it can fail; fd_install comes last, when the file is
  // complete, as other threads can use it from then on.
  int fd = get_unused_fd_flags((unsigned)flags & O_CLOEXEC);
  if (fd < 0) return fd;
  file *f = eventfd_create_file(count, flags);
  if (IS_ERR(f)) {
    put_unused_fd((unsigned)fd);
    return PTR_ERR(f);
  }
  fd_install((unsigned)fd, f);
  return fd;
}

long sys_eventfd(unsigned int count) { return sys_eventfd2(count, 0); }
