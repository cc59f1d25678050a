// Pipes and FIFOs. One pipe_info carries the data of an anonymous pipe or
// of a FIFO inode: a power-of-two ring of slots, each a run of bytes in one
// page. Readers, writers, FIFO openers and pollers all sleep on the pipe's
// single queue; wake-ups carry poll keys so pollers can skip events they
// did not ask for.
#include <veska/pipe.h>
#include <veska/printk.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/fcntl.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/file_times.h>
#include <veska/gfp.h>
#include <veska/init.h>
#include <veska/libfs.h>
#include <veska/mm.h>
#include <veska/mount.h>
#include <veska/poll.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/sysctl.h>
#include <veska/uio.h>
#include <veska/uio_page.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>

unsigned int pipe_max_size = 1048576;
unsigned long pipe_user_pages_hard;
unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;

namespace {

mnt *pipe_fs_mnt;
// Guards the inode's pipe pointer and the pipe's files count across FIFO
// opens and releases.
constinit DEFINE_SPINLOCK(pipe_inode_lock);

void pipe_account_buffers(uid_record *user, unsigned long old, unsigned long now) {
  __atomic_fetch_add(&user->pipe_bufs, now - old, __ATOMIC_RELAXED);
}
unsigned long user_pipe_bufs(uid_record *user) { return __atomic_load_n(&user->pipe_bufs, __ATOMIC_RELAXED); }
bool too_many_pipe_buffers_hard(unsigned long n) { return pipe_user_pages_hard && n >= pipe_user_pages_hard; }
bool too_many_pipe_buffers_soft(unsigned long n) { return pipe_user_pages_soft && n >= pipe_user_pages_soft; }

// A size in bytes as F_SETPIPE_SZ grants it: whole pages, a power of two
// of them, at least one.
u64 pipe_size_round(u64 bytes) {
  u64 pages = (bytes + PAGE_SIZE - 1) >> PAGE_SHIFT;
  u64 p2 = 1;
  while (p2 < pages) p2 <<= 1;
  return p2 << PAGE_SHIFT;
}

// Drops one reference; the page allocator frees the page with the last.
void pipe_page_put(page *p) { __free_page(p); }

// The pages of the pipe's own slots (the operations below) are the single
// pages its writes allocated, never part of a compound page: their count is
// their own, with no head to look up.
inline int pipe_own_page_count(const page *p) { return __atomic_load_n(&p->_count, __ATOMIC_RELAXED); }

void pipe_anon_buf_release(pipe_info *pipe, pipe_buf *buf) {
  page *p = buf->pg;
  // A page only the pipe still holds is kept for the next write (both
  // tests in one branch).
  if (!((u32)(pipe_own_page_count(p) - 1) | (u32)(uintptr_t)pipe->tmp_page))
    pipe->tmp_page = p;
  else
    pipe_page_put(p);
}

const pipe_buf_operations pipe_anon_buf_ops = {
    .can_merge = 1,
    .confirm = generic_pipe_buf_confirm,
    .release = pipe_anon_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations pipe_packet_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = pipe_anon_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

int nosteal_steal(pipe_info *, pipe_buf *) { return 1; }

// Sleepers join the queue under the pipe lock before they give it up, and
// pollers join it before they look at the ring; the ring changed before
// these looks at the queue. So an empty queue holds nobody to wake: most
// wake-ups of a round trip (the writer side after a read, with the writer
// busy elsewhere) find it so and skip the queue's lock and walk.
void wake_readers(pipe_info *pipe) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (waitqueue_active(&pipe->wait)) wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
  if (pipe->fasync_readers) kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}
__always_inline void wake_writers_inline(pipe_info *pipe) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (waitqueue_active(&pipe->wait)) wake_up_interruptible_sync_poll(&pipe->wait, POLLOUT);
  if (pipe->fasync_writers) kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}
void wake_writers(pipe_info *pipe) { wake_writers_inline(pipe); }
void pipe_wake_partner(pipe_info *pipe) { wake_up_interruptible(&pipe->wait); }

bool anon_pipe_inode(const inode *ino) { return ino->i_sb->s_magic == PIPEFS_MAGIC; }

// Drops one open file's hold on the inode's pipe; the last frees it.
void put_pipe_files(inode *ino, pipe_info *pipe) {
  bool last;
  spin_lock(&pipe_inode_lock);
  last = --pipe->files == 0;
  if (last) ino->i_pipe = nullptr;
  spin_unlock(&pipe_inode_lock);
  if (last) pipe_info_free(pipe);
}

// A slot's confirm and release through its operations; the ones every
// written slot has are called directly (one always succeeds).
inline int pipe_buf_confirm(pipe_info *pipe, pipe_buf *buf) {
  auto confirm = buf->ops->confirm;
  return confirm == generic_pipe_buf_confirm ? 0 : confirm(pipe, buf);
}
__always_inline void pipe_buf_release_ops(pipe_info *pipe, pipe_buf *buf, const pipe_buf_operations *ops) {
  if (ops->release == pipe_anon_buf_release) pipe_anon_buf_release(pipe, buf);
  else ops->release(pipe, buf);
}

// Sleeps on the pipe's queue with its lock given up meanwhile, through the
// lock pair given.
template <void (*Unlock)(pipe_info *), void (*Lock)(pipe_info *)>
__always_inline void pipe_sleep_with(pipe_info *pipe) {
  DEFINE_WAIT(w);
  prepare_to_wait(&pipe->wait, &w, TASK_INTERRUPTIBLE);
  Unlock(pipe);
  schedule();
  finish_wait(&pipe->wait, &w);
  Lock(pipe);
}

// A pipe reached through one of its open files counts that file among its
// files, so its mutex is in use: the reads and writes of a file take and
// give it up without the files test of pipe_lock and pipe_unlock.
__always_inline void pipe_file_lock(pipe_info *pipe) { mutex_lock_inline(&pipe->mutex_); }
__always_inline void pipe_file_unlock(pipe_info *pipe) { mutex_unlock_inline(&pipe->mutex_); }
__always_inline void pipe_file_sleep(pipe_info *pipe) { pipe_sleep_with<pipe_file_unlock, pipe_file_lock>(pipe); }

// A reader's wait for data, out of line: 0 once it slept (the writers
// woken first when this read freed a slot), -ERESTARTSYS for a signal.
// The sleep is inline: a blocking read's every round trip comes here.
noinline int pipe_read_wait_data(pipe_info *pipe, bool do_wakeup) {
  // The running task's own flag, through its thread_info.
  if (test_thread_flag(TIF_SIGPENDING)) return -ERESTARTSYS;
  if (do_wakeup) wake_writers(pipe);
  pipe_file_sleep(pipe);
  return 0;
}

// The user side of the plain read and write calls: one buffer, as the
// iterator of one segment over it would be, without the iterator's kinds
// and segments. Its copies end where the iterator's would. Its callers
// (the read and write calls, and kernel callers under the kernel's address
// limit) have checked the whole buffer against the address limit, so its
// small copies need no test of their own.
struct user_span {
  u32 addr;
  size_t left;
};

inline size_t span_left(const iov_iter *i) { return iov_iter_count(i); }
inline size_t span_left(const user_span *u) { return u->left; }

// A request the byte loop does not finish: the iterator of one segment over
// what is left, through the general page copy.
template <bool ToUser> noinline size_t span_copy_general(page *p, size_t offset, size_t bytes, user_span *u) {
  iovec iov = {u->addr, (u32)u->left};
  iov_iter it;
  iov_iter_init(&it, ToUser ? READ : WRITE, &iov, 1, u->left);
  size_t done =
      ToUser ? copy_page_to_iter_general(p, offset, bytes, &it) : copy_page_from_iter_general(p, offset, bytes, &it);
  u->addr += (u32)done;
  u->left -= done;
  return done;
}

// The pipe asks for no more than is left.
template <bool ToUser> __always_inline size_t span_copy(page *p, size_t offset, size_t bytes, user_span *u) {
  if (bytes - 1 < SMALL_USER_COPY && copy_user_bytes<ToUser>((char *)page_address(p) + offset, u->addr, bytes)) {
    u->addr += (u32)bytes;
    u->left -= bytes;
    return bytes;
  }
  return span_copy_general<ToUser>(p, offset, bytes, u);
}

inline size_t pipe_copy_out(page *p, size_t offset, size_t bytes, iov_iter *to) {
  return copy_page_to_iter_inline(p, offset, bytes, to);
}
inline size_t pipe_copy_out(page *p, size_t offset, size_t bytes, user_span *to) {
  return span_copy<true>(p, offset, bytes, to);
}
inline size_t pipe_copy_in(page *p, size_t offset, size_t bytes, iov_iter *from) {
  return copy_page_from_iter_inline(p, offset, bytes, from);
}
inline size_t pipe_copy_in(page *p, size_t offset, size_t bytes, user_span *from) {
  return span_copy<false>(p, offset, bytes, from);
}

// The read into an iterator (readv, kernel readers) or into the plain read
// call's one buffer, with the pipe locked and `ret` bytes already read: the
// same steps, the copies the destination's own. What is left to read is the
// destination's count: every copy moves it by what it copied.
template <typename Dst>
__always_inline ssize_t pipe_read_locked(file *filp, pipe_info *pipe, Dst *to, ssize_t ret, bool do_wakeup) {
  for (;;) {
    // The ring's fields are read afresh after each copy (the lock keeps
    // them), so that fewer values live across the calls.
    if (pipe->nrbufs) {
      pipe_buf *buf = pipe->bufs + pipe->curbuf;
      size_t total = span_left(to);
      size_t chars = buf->len < total ? buf->len : total;
      int error = pipe_buf_confirm(pipe, buf);
      if (error) {
        if (!ret) ret = error;
        break;
      }
      size_t written = pipe_copy_out(buf->pg, buf->offset, chars, to);
      if (written < chars) {
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += (ssize_t)chars;
      buf->offset += (u32)chars;
      buf->len -= (u32)chars;
      // A packet is read whole or its rest is discarded, and ends the read.
      bool packet = buf->flags & PIPE_BUF_FLAG_PACKET;
      if (packet) buf->len = 0;
      if (!buf->len) {
        const pipe_buf_operations *ops = buf->ops;
        buf->ops = nullptr;
        pipe_buf_release_ops(pipe, buf, ops);
        pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
        pipe->nrbufs--;
        do_wakeup = true;
      }
      if (packet || !span_left(to)) break;
      if (pipe->nrbufs) continue;
    }
    if (!pipe->writers) break;
    // A writer asleep for room is worth waiting for when the caller may
    // block: its data is about to come. A non-blocking read never sleeps.
    if (filp->f_flags & O_NONBLOCK) {
      if (!ret) ret = -EAGAIN;
      break;
    }
    if (!pipe->waiting_writers && ret) break;
    int err = pipe_read_wait_data(pipe, do_wakeup);
    if (err) {
      if (!ret) ret = err;
      break;
    }
  }
  pipe_file_unlock(pipe);
  if (do_wakeup) wake_writers(pipe);
  if (ret > 0 && !(filp->f_flags & O_NOATIME)) touch_atime_inline(&filp->f_path);
  return ret;
}

ssize_t pipe_file_read(io_control_block *iocb, iov_iter *to) {
  if (!iov_iter_count(to)) return 0;
  file *filp = iocb->ki_filp;
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  pipe_file_lock(pipe);
  return pipe_read_locked(filp, pipe, to, 0, false);
}

// The plain read's every case but its commonest, from where that one left
// it: the pipe locked, `ret` bytes read, `left` to read at `addr`.
noinline ssize_t pipe_read_span_rest(file *filp, u32 addr, size_t left, ssize_t ret, bool do_wakeup) {
  user_span to = {addr, left};
  return pipe_read_locked(filp, static_cast<pipe_info *>(filp->private_data), &to, ret, do_wakeup);
}

// A reader's sleep on a pipe it found empty before reading anything: true
// once it slept; false, with nothing changed, when the read is not to sleep
// (no writers, O_NONBLOCK, a signal), which the whole read then decides as
// before. One sleep a call: as a loop it kept more registers.
noinline bool pipe_read_wait_first(pipe_info *pipe, file *filp) {
  if (!pipe->writers || (filp->f_flags & O_NONBLOCK) || test_thread_flag(TIF_SIGPENDING)) return false;
  pipe_file_sleep(pipe);
  return true;
}

// The plain read call's buffer, which its caller has checked against the
// address limit and cut to the transfer limit; the position is not used.
// Most reads take a few bytes of the ring's first slot, once there are
// any, and are done: that case is straight here, with few values kept
// across its calls (the pipe is read again from the file after each);
// any other goes to the whole read at the point it reached.
ssize_t pipe_file_read_buf(file *filp, char *ubuf, size_t count, loff_t *) {
  if (!count) return 0;
  u32 addr = (u32)(uintptr_t)ubuf;
  pipe_file_lock(static_cast<pipe_info *>(filp->private_data));
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  while (!pipe->nrbufs) {
    if (!pipe_read_wait_first(pipe, filp)) return pipe_read_span_rest(filp, addr, count, 0, false);
    pipe = static_cast<pipe_info *>(filp->private_data);
  }
  pipe_buf *buf = pipe->bufs + pipe->curbuf;
  size_t chars = buf->len < count ? buf->len : count;
  // A byte that faults leaves the ring as it was: the whole read copies
  // the slot again and ends where its copy ends.
  if (buf->ops->confirm != generic_pipe_buf_confirm || chars - 1 >= SMALL_USER_COPY ||
      !copy_user_bytes<true>((char *)page_address(buf->pg) + buf->offset, addr, chars))
    return pipe_read_span_rest(filp, addr, count, 0, false);
  buf->offset += (u32)chars;
  // A packet is read whole or its rest is discarded, and ends the read.
  bool packet = buf->flags & PIPE_BUF_FLAG_PACKET;
  u32 len = packet ? 0 : buf->len - (u32)chars;
  buf->len = len;
  bool emptied = !len;
  const pipe_buf_operations *ops = buf->ops;
  if (emptied) {
    // The ring moves on before the slot's release, which reads only the
    // slot, so that the release comes last, with fewer values kept across
    // its call.
    buf->ops = nullptr;
    pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
    pipe->nrbufs--;
  }
  // More to read goes on where another slot waits, or a writer waiting
  // for room is about to give one to a read that may block.
  if (chars < count && !packet &&
      (pipe->nrbufs || (pipe->writers && !(filp->f_flags & O_NONBLOCK) && pipe->waiting_writers))) {
    if (emptied) pipe_buf_release_ops(pipe, buf, ops);
    return pipe_read_span_rest(filp, addr + (u32)chars, count - chars, (ssize_t)chars, emptied);
  }
  if (emptied) pipe_buf_release_ops(pipe, buf, ops);
  pipe = static_cast<pipe_info *>(filp->private_data);
  pipe_file_unlock(pipe);
  if (emptied) wake_writers_inline(static_cast<pipe_info *>(filp->private_data));
  if (!(filp->f_flags & O_NOATIME)) touch_atime_inline(&filp->f_path);
  return (ssize_t)chars;
}

// The spare page a write fills when the pipe kept none; out of line with
// the full ring's wait below, so that a write finding room needs neither.
noinline page *pipe_new_spare_page(pipe_info *pipe) {
  page *p = alloc_page(GFP_KERNEL);
  if (p) pipe->tmp_page = p;
  return p;
}

// A writer's wait for a free slot: 0 once it slept (the readers woken
// first when this write queued data), or why it may not.
noinline int pipe_write_wait_room(pipe_info *pipe, file *filp, bool do_wakeup) {
  if (filp->f_flags & O_NONBLOCK) return -EAGAIN;
  if (test_thread_flag(TIF_SIGPENDING)) return -ERESTARTSYS;
  if (do_wakeup) wake_readers(pipe);
  pipe->waiting_writers++;
  pipe_sleep(pipe);
  pipe->waiting_writers--;
  return 0;
}

// The slot after the ring's `bufs` full ones takes the kept spare page `p`
// holding `len` new bytes: an anonymous slot, or a packet for a file opened
// for packets. The spare page is the slot's now.
__always_inline void pipe_slot_fill(file *filp, pipe_info *pipe, u32 bufs, page *p, u32 len) {
  pipe_buf *buf = pipe->bufs + ((pipe->curbuf + bufs) & (pipe->buffers - 1));
  buf->pg = p;
  buf->offset = 0;
  buf->len = len;
  bool packet = filp->f_flags & O_DIRECT;
  buf->ops = packet ? &pipe_packet_buf_ops : &pipe_anon_buf_ops;
  buf->flags = packet ? PIPE_BUF_FLAG_PACKET : 0;
  pipe->nrbufs = bufs + 1;
  pipe->tmp_page = nullptr;
}

// The write from an iterator or from the plain write call's one buffer,
// with the pipe locked.
template <typename Src> __always_inline ssize_t pipe_write_locked(file *filp, pipe_info *pipe, Src *from) {
  size_t total = span_left(from);
  ssize_t ret = 0;
  bool do_wakeup = false;
  if (!pipe->readers) {
    send_sig(SIGPIPE, current, 0);
    ret = -EPIPE;
    goto out;
  }
  {
    // A remainder that fits goes into the newest slot, so short writes
    // share a page; not when tee or splice linked that page into another
    // slot too, whose bytes the write would overwrite.
    size_t chars = total & (PAGE_SIZE - 1);
    if (pipe->nrbufs && chars) {
      pipe_buf *buf = pipe->bufs + ((pipe->curbuf + pipe->nrbufs - 1) & (pipe->buffers - 1));
      u32 offset = buf->offset + buf->len;
      if (buf->ops->can_merge && pipe_own_page_count(buf->pg) == 1 && offset + chars <= PAGE_SIZE) {
        int error = pipe_buf_confirm(pipe, buf);
        if (error) {
          ret = error;
          goto out;
        }
        size_t copied = pipe_copy_in(buf->pg, offset, chars, from);
        if (copied < chars) {
          ret = -EFAULT;
          goto out;
        }
        do_wakeup = true;
        buf->len += (u32)copied;
        ret = (ssize_t)copied;
        if (!span_left(from)) goto out;
      }
    }
  }
  // The readers count changes only under the pipe lock: the test above
  // holds until the lock is given up to wait for room.
  for (;;) {
    if (pipe->nrbufs < pipe->buffers) {
      page *p = pipe->tmp_page;
      if (!p) {
        p = pipe_new_spare_page(pipe);
        if (!p) {
          if (!ret) ret = -ENOMEM;
          break;
        }
      }
      do_wakeup = true;
      size_t want = span_left(from) < PAGE_SIZE ? span_left(from) : PAGE_SIZE;
      size_t copied = pipe_copy_in(p, 0, want, from);
      if (copied < want) {
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += (ssize_t)copied;
      // The ring's fields afresh after the copy (the lock keeps them).
      pipe_slot_fill(filp, pipe, pipe->nrbufs, p, (u32)copied);
      if (!span_left(from)) break;
    }
    if (pipe->nrbufs < pipe->buffers) continue;
    int err = pipe_write_wait_room(pipe, filp, do_wakeup);
    if (err) {
      if (!ret) ret = err;
      break;
    }
    do_wakeup = false;
    if (!pipe->readers) {
      send_sig(SIGPIPE, current, 0);
      if (!ret) ret = -EPIPE;
      break;
    }
  }
out:
  pipe_file_unlock(pipe);
  if (do_wakeup) wake_readers(pipe);
  if (ret > 0) {
    int err = file_update_time_inline(filp);
    if (err) ret = err;
  }
  return ret;
}

ssize_t pipe_file_write(io_control_block *iocb, iov_iter *from) {
  if (!iov_iter_count(from)) return 0;
  file *filp = iocb->ki_filp;
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  pipe_file_lock(pipe);
  return pipe_write_locked(filp, pipe, from);
}

// The plain write's every case but its commonest, from its start with the
// pipe locked.
noinline ssize_t pipe_write_span_rest(file *filp, u32 addr, size_t count) {
  user_span from = {addr, count};
  return pipe_write_locked(filp, static_cast<pipe_info *>(filp->private_data), &from);
}

// Most writes are of a few bytes, to a pipe with readers and room: into
// the newest slot where the whole write merges into it, else into a new
// slot with the spare page the pipe kept. That case is straight here, with
// few values kept across its calls; any other, or a byte that faults
// (nothing in the ring changed yet), is the whole write from its start.
ssize_t pipe_file_write_buf(file *filp, const char *ubuf, size_t count, loff_t *) {
  if (!count) return 0;
  u32 addr = (u32)(uintptr_t)ubuf;
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  pipe_file_lock(pipe);
  if (count - 1 >= SMALL_USER_COPY || !pipe->readers) return pipe_write_span_rest(filp, addr, count);
  u32 bufs = pipe->nrbufs;
  if (bufs) {
    pipe_buf *buf = pipe->bufs + ((pipe->curbuf + bufs - 1) & (pipe->buffers - 1));
    u32 offset = buf->offset + buf->len;
    if (buf->ops->can_merge && pipe_own_page_count(buf->pg) == 1 && offset + count <= PAGE_SIZE) {
      if (buf->ops->confirm != generic_pipe_buf_confirm ||
          !copy_user_bytes<false>((char *)page_address(buf->pg) + offset, addr, count))
        return pipe_write_span_rest(filp, addr, count);
      buf->len += (u32)count;
      goto done;
    }
  }
  {
    page *p = pipe->tmp_page;
    if (bufs >= pipe->buffers || !p || !copy_user_bytes<false>((char *)page_address(p), addr, count))
      return pipe_write_span_rest(filp, addr, count);
    pipe_slot_fill(filp, pipe, bufs, p, (u32)count);
  }
done:
  pipe_file_unlock(pipe);
  wake_readers(static_cast<pipe_info *>(filp->private_data));
  int err = file_update_time_inline(filp);
  return err ? err : (ssize_t)count;
}

unsigned int pipe_file_poll(file *filp, poll_table *wait) {
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  poll_wait(filp, &pipe->wait, wait);
  u32 nrbufs = __atomic_load_n(&pipe->nrbufs, __ATOMIC_RELAXED);
  unsigned int mask = 0;
  if (filp->f_mode & FMODE_READ) {
    if (nrbufs) mask |= POLLIN | POLLRDNORM;
    if (!pipe->writers && filp->f_version != pipe->w_counter) mask |= POLLHUP;
  }
  if (filp->f_mode & FMODE_WRITE) {
    if (nrbufs < pipe->buffers) mask |= POLLOUT;
    if (!pipe->readers) mask |= POLLERR;
  }
  return mask;
}

long pipe_file_ioctl(file *filp, unsigned int cmd, unsigned long arg) {
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  if (cmd != 0x467f)  // FIONREAD
    return -ENOIOCTLCMD;
  pipe_lock(pipe);
  u32 count = 0;
  for (u32 i = 0; i < pipe->nrbufs; i++) count += pipe->bufs[(pipe->curbuf + i) & (pipe->buffers - 1)].len;
  pipe_unlock(pipe);
  return put_user_u32(count, (u32)arg) ? -EFAULT : 0;
}

int pipe_file_release(inode *ino, file *filp) {
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  pipe_lock(pipe);
  if (filp->f_mode & FMODE_READ) pipe->readers--;
  if (filp->f_mode & FMODE_WRITE) pipe->writers--;
  if (pipe->readers || pipe->writers) {
    wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLOUT | POLLRDNORM | POLLERR | POLLHUP);
    kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
    kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
  }
  pipe_unlock(pipe);
  put_pipe_files(ino, pipe);
  return 0;
}

int pipe_file_fasync(int fd, file *filp, int on) {
  pipe_info *pipe = static_cast<pipe_info *>(filp->private_data);
  int ret = 0;
  pipe_lock(pipe);
  if (filp->f_mode & FMODE_READ) ret = fasync_helper(fd, filp, on, &pipe->fasync_readers);
  if ((filp->f_mode & FMODE_WRITE) && ret >= 0) {
    ret = fasync_helper(fd, filp, on, &pipe->fasync_writers);
    // A file open both ways leaves neither list half-joined.
    if (ret < 0 && (filp->f_mode & FMODE_READ)) (void)fasync_helper(-1, filp, 0, &pipe->fasync_readers);
  }
  pipe_unlock(pipe);
  return ret;
}

// Sleeps until the partner count moves; -ERESTARTSYS when a signal came
// first.
int pipe_wait_partner(pipe_info *pipe, u32 *counter) {
  u32 cur = *counter;
  while (cur == *counter) {
    pipe_sleep(pipe);
    if (signal_pending(current)) break;
  }
  return cur == *counter ? -ERESTARTSYS : 0;
}

int fifo_file_open(inode *ino, file *filp) {
  filp->f_version = 0;
  pipe_info *pipe;
  spin_lock(&pipe_inode_lock);
  if (ino->i_pipe) {
    pipe = ino->i_pipe;
    pipe->files++;
    spin_unlock(&pipe_inode_lock);
  } else {
    spin_unlock(&pipe_inode_lock);
    pipe_info *fresh = pipe_info_alloc();
    if (!fresh) return -ENOMEM;
    fresh->files = 1;
    spin_lock(&pipe_inode_lock);
    if (ino->i_pipe) {
      pipe = ino->i_pipe;
      pipe->files++;
      spin_unlock(&pipe_inode_lock);
      pipe_info_free(fresh);
    } else {
      pipe = ino->i_pipe = fresh;
      spin_unlock(&pipe_inode_lock);
    }
  }
  filp->private_data = pipe;
  pipe_lock(pipe);
  filp->f_mode &= FMODE_READ | FMODE_WRITE;
  int ret = 0;
  bool fifo = !anon_pipe_inode(ino);
  switch (filp->f_mode & (FMODE_READ | FMODE_WRITE)) {
    case FMODE_READ:
      pipe->r_counter++;
      if (pipe->readers++ == 0) pipe_wake_partner(pipe);
      if (fifo && !pipe->writers) {
        if (filp->f_flags & O_NONBLOCK) {
          // No hang-up to report until a writer has come and gone.
          filp->f_version = pipe->w_counter;
        } else if (pipe_wait_partner(pipe, &pipe->w_counter)) {
          if (!--pipe->readers) pipe_wake_partner(pipe);
          ret = -ERESTARTSYS;
        }
      }
      break;
    case FMODE_WRITE:
      if (fifo && (filp->f_flags & O_NONBLOCK) && !pipe->readers) {
        ret = -ENXIO;
        break;
      }
      pipe->w_counter++;
      if (!pipe->writers++) pipe_wake_partner(pipe);
      if (fifo && !pipe->readers && pipe_wait_partner(pipe, &pipe->r_counter)) {
        if (!--pipe->writers) pipe_wake_partner(pipe);
        ret = -ERESTARTSYS;
      }
      break;
    case FMODE_READ | FMODE_WRITE:
      pipe->readers++;
      pipe->writers++;
      pipe->r_counter++;
      pipe->w_counter++;
      if (pipe->readers == 1 || pipe->writers == 1) pipe_wake_partner(pipe);
      break;
    default:
      ret = -EINVAL;
  }
  pipe_unlock(pipe);
  if (ret) put_pipe_files(ino, pipe);
  return ret;
}

char *pipe_fs_dname(dentry *d, char *buffer, int buflen) {
  return dentry_name_format(d, buffer, buflen, "pipe:[%lu]", d->d_inode->i_ino);
}

const super_operations pipe_fs_super_ops = {
    .destroy_inode = free_inode_nonrcu,
    .statfs = simple_statfs,
};
const dentry_operations pipe_fs_dentry_ops = {
    .d_dname = pipe_fs_dname,
};

dentry *pipe_fs_mount(file_system_type *type, int, const char *, void *) {
  return mount_pseudo(type, "pipe:", &pipe_fs_super_ops, &pipe_fs_dentry_ops, PIPEFS_MAGIC);
}

file_system_type pipe_fs_type = {
    .name = "pipefs",
    .fs_flags = 0,
    .mount = pipe_fs_mount,
    .kill_sb = kill_anon_super,
};

inode *pipe_inode_get() {
  inode *ino = new_inode_unlisted(pipe_fs_mnt->mnt_sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();
  pipe_info *pipe = pipe_info_alloc();
  if (!pipe) {
    iput(ino);
    return nullptr;
  }
  ino->i_pipe = pipe;
  pipe->files = 2;
  pipe->readers = pipe->writers = 1;
  ino->i_fop = &pipe_file_ops;
  // Never queued for write-back: the inode counts as dirty for good.
  ino->i_state = ISTATE_DIRTY;
  ino->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
  ino->i_uid = current_cred()->fsuid;
  ino->i_gid = current_cred()->fsgid;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(ino->i_sb);
  return ino;
}

int __init pipe_fs_init() {
  int err = register_filesystem(&pipe_fs_type);
  if (err) return err;
  pipe_fs_mnt = kern_mount(&pipe_fs_type);
  if (IS_ERR(pipe_fs_mnt)) {
    err = (int)PTR_ERR(pipe_fs_mnt);
    (void)unregister_filesystem(&pipe_fs_type);
  }
  return err;
}
fs_initcall(pipe_fs_init);

}  // namespace

const pipe_buf_operations nosteal_pipe_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = nosteal_steal,
    .get = generic_pipe_buf_get,
};

const file_operations pipe_file_ops = {
    .llseek = no_llseek,
    .read = pipe_file_read_buf,
    .write = pipe_file_write_buf,
    .read_iter = pipe_file_read,
    .write_iter = pipe_file_write,
    .poll = pipe_file_poll,
    .unlocked_ioctl = pipe_file_ioctl,
    .open = fifo_file_open,
    .release = pipe_file_release,
    .fasync = pipe_file_fasync,
};

int generic_pipe_buf_confirm(pipe_info *, pipe_buf *) { return 0; }
void generic_pipe_buf_get(pipe_info *, pipe_buf *buf) { get_page(buf->pg); }
void generic_pipe_buf_release(pipe_info *, pipe_buf *buf) { pipe_page_put(buf->pg); }
// Sole ownership only: a page someone else still maps or caches stays
// theirs.
int generic_pipe_buf_steal(pipe_info *, pipe_buf *buf) { return page_count(buf->pg) == 1 ? 0 : 1; }

pipe_info *pipe_info_alloc() {
  auto *pipe = static_cast<pipe_info *>(kzalloc(sizeof(pipe_info), GFP_KERNEL));
  if (!pipe) return nullptr;
  uid_record *user = get_uid(current_cred()->user);
  unsigned long held = user_pipe_bufs(user);
  u32 slots = 0;
  if (!too_many_pipe_buffers_hard(held)) slots = too_many_pipe_buffers_soft(held) ? 1 : PIPE_DEF_BUFFERS;
  if (slots) pipe->bufs = static_cast<pipe_buf *>(kzalloc(slots * sizeof(pipe_buf), GFP_KERNEL));
  if (!pipe->bufs) {
    uid_record_put(user);
    kfree(pipe);
    return nullptr;
  }
  __init_waitqueue_head(&pipe->wait, "&pipe->wait", nullptr);
  pipe->r_counter = pipe->w_counter = 1;
  pipe->buffers = slots;
  pipe->user = user;
  pipe_account_buffers(user, 0, slots);
  __mutex_init(&pipe->mutex_, "&pipe->mutex", nullptr);
  return pipe;
}

void pipe_info_free(pipe_info *pipe) {
  pipe_account_buffers(pipe->user, pipe->buffers, 0);
  uid_record_put(pipe->user);
  for (u32 i = 0; i < pipe->buffers; i++) {
    pipe_buf *buf = pipe->bufs + i;
    if (buf->ops) buf->ops->release(pipe, buf);
  }
  if (pipe->tmp_page) __free_page(pipe->tmp_page);
  kfree(pipe->bufs);
  kfree(pipe);
}

void pipe_lock(pipe_info *pipe) {
  if (pipe->files) mutex_lock_inline(&pipe->mutex_);
}
void pipe_unlock(pipe_info *pipe) {
  if (pipe->files) mutex_unlock_inline(&pipe->mutex_);
}
void pipe_lock_subclass(pipe_info *pipe, int subclass) {
  if (pipe->files) mutex_lock_nested(&pipe->mutex_, subclass);
}
void pipe_lock_pair(pipe_info *a, pipe_info *b) {
  if (a < b) {
    pipe_lock_subclass(a, 1);
    pipe_lock_subclass(b, 2);
  } else {
    pipe_lock_subclass(b, 1);
    pipe_lock_subclass(a, 2);
  }
}

// Out of line: its queue entry would otherwise be set up on every read and
// write, also those that never sleep.
noinline void pipe_sleep(pipe_info *pipe) { pipe_sleep_with<pipe_unlock, pipe_lock>(pipe); }

pipe_info *pipe_info_of_file(file *f) {
  return f->f_op == &pipe_file_ops ? static_cast<pipe_info *>(f->private_data) : nullptr;
}

int pipe_files_create(file **res, int flags) {
  inode *ino = pipe_inode_get();
  if (!ino) return -ENFILE;
  hashed_name empty = {0, 0, (const unsigned char *)""};
  path p;
  p.dentry = d_alloc_pseudo(pipe_fs_mnt->mnt_sb, &empty);
  if (!p.dentry) {
    pipe_info_free(ino->i_pipe);
    ino->i_pipe = nullptr;
    iput(ino);
    return -ENOMEM;
  }
  p.mnt = mntget(pipe_fs_mnt);
  d_instantiate(p.dentry, ino);
  pipe_info *pipe = ino->i_pipe;
  file *w = alloc_file(&p, FMODE_WRITE, &pipe_file_ops);
  if (IS_ERR(w)) {
    pipe_info_free(pipe);
    ino->i_pipe = nullptr;
    path_put(&p);
    return (int)PTR_ERR(w);
  }
  w->f_flags = O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT));
  w->private_data = pipe;
  file *r = alloc_file(&p, FMODE_READ, &pipe_file_ops);
  if (IS_ERR(r)) {
    file_put_unopened(w);
    pipe_info_free(pipe);
    ino->i_pipe = nullptr;
    path_put(&p);
    return (int)PTR_ERR(r);
  }
  path_get(&p);
  r->f_flags = O_RDONLY | (flags & O_NONBLOCK);
  r->private_data = pipe;
  res[0] = r;
  res[1] = w;
  return 0;
}

int pipe_fds_reserve(int *fds, file **files, int flags) {
  if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT)) return -EINVAL;
  int error = pipe_files_create(files, flags);
  if (error) return error;
  int fdr = get_unused_fd_flags((unsigned)flags);
  if (fdr < 0) {
    error = fdr;
    goto fail;
  }
  {
    int fdw = get_unused_fd_flags((unsigned)flags);
    if (fdw < 0) {
      put_unused_fd((unsigned)fdr);
      error = fdw;
      goto fail;
    }
    fds[0] = fdr;
    fds[1] = fdw;
  }
  return 0;
fail:
  fput(files[0]);
  fput(files[1]);
  return error;
}

int pipe_create_fd_pair(int *fds, int flags) {
  file *files[2];
  int error = pipe_fds_reserve(fds, files, flags);
  if (!error) {
    fd_install((unsigned)fds[0], files[0]);
    fd_install((unsigned)fds[1], files[1]);
  }
  return error;
}

long pipe_size_fcntl(file *f, unsigned int cmd, unsigned long arg) {
  pipe_info *pipe = pipe_info_of_file(f);
  if (!pipe) return -EBADF;
  long ret;
  pipe_lock(pipe);
  if (cmd == F_GETPIPE_SZ) {
    ret = (long)(pipe->buffers * PAGE_SIZE);
  } else if (cmd == F_SETPIPE_SZ) {
    u64 size = pipe_size_round(arg);
    u64 p2 = size >> PAGE_SHIFT;
    unsigned long held = user_pipe_bufs(pipe->user);
    pipe_buf *ring;
    if (size > 0xffffffffull || size > 0x80000000ull) {
      ret = -EINVAL;
    } else if (size > pipe_max_size && !capable(CAP_SYS_RESOURCE)) {
      ret = -EPERM;
    } else if ((too_many_pipe_buffers_hard(held) || too_many_pipe_buffers_soft(held)) &&
               !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN)) {
      ret = -EPERM;
    } else if (p2 < pipe->nrbufs) {
      ret = -EBUSY;
    } else if (!(ring = static_cast<pipe_buf *>(kzalloc(p2 * sizeof(pipe_buf), GFP_KERNEL | __GFP_NOWARN)))) {
      ret = -ENOMEM;
    } else {
      // The occupied slots move, oldest first, to the start of the new ring.
      if (pipe->nrbufs) {
        u32 tail = pipe->curbuf + pipe->nrbufs;
        tail = tail < pipe->buffers ? 0 : tail & (pipe->buffers - 1);
        u32 head = pipe->nrbufs - tail;
        for (u32 i = 0; i < head; i++) ring[i] = pipe->bufs[pipe->curbuf + i];
        for (u32 i = 0; i < tail; i++) ring[head + i] = pipe->bufs[i];
      }
      pipe_account_buffers(pipe->user, pipe->buffers, (unsigned long)p2);
      pipe->curbuf = 0;
      kfree(pipe->bufs);
      pipe->bufs = ring;
      pipe->buffers = (u32)p2;
      ret = (long)size;
    }
  } else {
    ret = -EINVAL;
  }
  pipe_unlock(pipe);
  return ret;
}

long sys_pipe2(u32 ufds, int flags) {
  int fds[2];
  file *files[2];
  int error = pipe_fds_reserve(fds, files, flags);
  if (error) return error;
  u32 out[2] = {(u32)fds[0], (u32)fds[1]};
  if (copy_to_user(ufds, out, sizeof out)) {
    fput(files[0]);
    fput(files[1]);
    put_unused_fd((unsigned)fds[0]);
    put_unused_fd((unsigned)fds[1]);
    return -EFAULT;
  }
  fd_install((unsigned)fds[0], files[0]);
  fd_install((unsigned)fds[1], files[1]);
  return 0;
}

// The o32 pipe call gives the read end as the result and the write end in
// the second result register.
long sys_pipe() {
  int fds[2];
  int error = pipe_create_fd_pair(fds, 0);
  if (error) return error;
  thread_user_frame(current_thread_info())->regs[3] = (u32)fds[1];
  return fds[0];
}

// fs/pipe-max-size: at least a page; the value kept is what F_SETPIPE_SZ
// would grant for it (5000 becomes 8192). A value whose rounding no longer
// fits the signed word the file shows is refused rather than stored wrapped.
int pipe_max_size_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int tmp = (int)pipe_max_size;
  sysctl_table copy = *t;
  copy.data = &tmp;
  int err = proc_dointvec_minmax(&copy, write, ubuf, lenp, ppos);
  if (err || !write) return err;
  u64 size = pipe_size_round((u64)tmp);
  if (size > 0x7fffffffull) return -EINVAL;
  pipe_max_size = (unsigned int)size;
  return 0;
}
