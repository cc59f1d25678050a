// Splice: data moves between files and pipes as page references in pipe
// slots. Pipes fill through splice_to_pipe and drain into a consumer
// through __splice_from_pipe; files without a splice operation of their own
// are read into fresh pages and written from the slots' pages through
// their ordinary read and write operations. sendfile and other in-kernel
// file-to-file copies go through the task's private pipe.
//
// Pipe state is only touched under pipe_lock; two pipes are locked only
// through pipe_lock_pair, so transfers in both directions cannot deadlock.
#include <veska/splice.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/gfp.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/poll.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uio.h>
#include <veska/bug.h>
#include <veska/pagemap.h>
#include <veska/swap.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>

namespace {

constexpr unsigned SPLICE_INLINE_PAGES = 16;
constexpr unsigned long VMSPLICE_MAX_VECS = UIO_MAXIOV;

void put_page_ref(page *p) { __free_page(p); }

// Turns a running slot number into an index, which works because the slot count is a power of two:
// with 16 slots, 14 + 3 = 17 wraps to 1.
unsigned pipe_slot_mask(const pipe_info *pipe) { return pipe->buffers - 1; }

// Readers and writers sleep on the same queue, so the two wake functions differ only in which
// asynchronous listeners get SIGIO.
void splice_wake_readers(pipe_info *pipe) {
  if (waitqueue_active(&pipe->wait)) wake_up_interruptible(&pipe->wait);
  kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
}

void splice_wake_writers(pipe_info *pipe) {
  if (waitqueue_active(&pipe->wait)) wake_up_interruptible(&pipe->wait);
  kill_fasync(&pipe->fasync_writers, SIGIO, POLL_OUT);
}

// Frees an emptied slot's page through its operations.
void pipe_slot_release(pipe_info *pipe, pipe_buf *buf) {
  // ops is cleared before the release call, so a slot with null ops counts as empty.
  // splice_direct_to_actor finds leftover slots by that test.
  const pipe_buf_operations *ops = buf->ops;
  buf->ops = nullptr;
  ops->release(pipe, buf);
}

void splice_page_release(splice_desc *spd, unsigned int i) { put_page_ref(spd->pages[i]); }

int user_page_buf_steal(pipe_info *pipe, pipe_buf *buf) {
  // Only pages the caller gave away may be taken over.
  if (!(buf->flags & PIPE_BUF_FLAG_GIFT)) return 1;
  // Marks the page as already on the LRU list for whoever takes it over.
  buf->flags |= PIPE_BUF_FLAG_LRU;
  return generic_pipe_buf_steal(pipe, buf);
}

// Page arrays beyond the built-in ones, for pipes of more than 16 slots.
int splice_pages_grow(const pipe_info *pipe, splice_desc *spd) {
  unsigned int buffers = pipe->buffers;
  // Set even when the built-in arrays suffice, so a pipe of 4 slots gets at most 4 pages.
  // splice_pages_shrink later decides from this field whether the arrays were allocated.
  spd->nr_pages_max = buffers;
  if (buffers <= SPLICE_INLINE_PAGES) return 0;
  spd->pages = static_cast<page **>(kmalloc(buffers * sizeof(page *), GFP_KERNEL));
  spd->partial = static_cast<splice_partial *>(kmalloc(buffers * sizeof(splice_partial), GFP_KERNEL));
  if (spd->pages && spd->partial) return 0;
  // Either allocation may have succeeded alone, so both pointers are freed here. Callers return at
  // once on failure and must not call splice_pages_shrink.
  kfree(spd->pages);
  kfree(spd->partial);
  return -ENOMEM;
}

void splice_pages_shrink(splice_desc *spd) {
  if (spd->nr_pages_max <= SPLICE_INLINE_PAGES) return;
  kfree(spd->pages);
  kfree(spd->partial);
}

// A splice_desc with its built-in arrays, grown to the pipe's size.
struct splice_pages {
  // spd points into these arrays of the same object, so a copied splice_pages would still refer to
  // the original's arrays.
  page *pages[SPLICE_INLINE_PAGES];
  splice_partial partial[SPLICE_INLINE_PAGES];
  splice_desc spd;
  splice_pages(const pipe_buf_operations *ops, unsigned flags)
      : spd{pages, partial, 0, SPLICE_INLINE_PAGES, flags, ops, splice_page_release} {}
};

// --- draining a pipe --------------------------------------------------------

int splice_pipe_wait_data(pipe_info *pipe, splice_actor_desc *sd) {
  // Checked even with data there: a pipe that never empties cannot keep a
  // killed task busy.
  if (signal_pending(current)) return -ERESTARTSYS;
  // Returns 1 when there is data, 0 when the transfer should end with what it has, and a negative
  // error otherwise. The pipe is locked on entry and on return, but pipe_sleep lets other tasks
  // change it, so the condition is tested afresh each round.
  while (!pipe->nrbufs) {
    if (!pipe->writers) return 0;
    // Something has been moved and no writer is asleep waiting for room, so a short count is
    // returned rather than waiting for data that may be long in coming.
    if (!pipe->waiting_writers && sd->num_spliced) return 0;
    if (sd->flags & SPLICE_F_NONBLOCK) return -EAGAIN;
    if (signal_pending(current)) return -ERESTARTSYS;
    // Slots freed so far have not been announced yet. Sleeping without this wake-up could leave
    // writers waiting for room while this task waits for their data.
    if (sd->need_wakeup) {
      splice_wake_writers(pipe);
      sd->need_wakeup = false;
    }
    pipe_sleep(pipe);
  }
  return 1;
}

int splice_pipe_feed(pipe_info *pipe, splice_actor_desc *sd, splice_actor actor) {
  // Returns 1 when the pipe ran empty with bytes still wanted, and 0 or an error to stop. A slot
  // of 4096 bytes with 1000 wanted stays in the pipe with its offset moved by 1000 and 3096 bytes
  // left.
  while (pipe->nrbufs) {
    pipe_buf *buf = pipe->bufs + pipe->curbuf;
    sd->len = buf->len < sd->total_len ? buf->len : sd->total_len;
    int ret = buf->ops->confirm(pipe, buf);
    // -ENODATA means the page was truncated out of its file, which ends the transfer like end of
    // data and is not reported as an error.
    if (ret) return ret == -ENODATA ? 0 : ret;
    ret = actor(pipe, buf, sd);
    // The actor may take less than sd->len. Only what it reports is consumed, and the rest of the
    // slot is offered again on the next round.
    if (ret <= 0) return ret;
    buf->offset += (u32)ret;
    buf->len -= (u32)ret;
    sd->num_spliced += (u32)ret;
    sd->len -= (u32)ret;
    sd->pos += ret;
    sd->total_len -= (u32)ret;
    if (!buf->len) {
      pipe_slot_release(pipe, buf);
      pipe->curbuf = (pipe->curbuf + 1) & pipe_slot_mask(pipe);
      pipe->nrbufs--;
      // A pipe without open files is a task's private one and has nobody to wake.
      if (pipe->files) sd->need_wakeup = true;
    }
    if (!sd->total_len) return 0;
  }
  return 1;
}

// Writes one slot's bytes to the output file at a copy of the position.
int splice_actor_write(pipe_info *, pipe_buf *buf, splice_actor_desc *sd) {
  // splice_pipe_feed advances sd->pos by the returned count, so the write must not advance it as
  // well.
  loff_t tmp = sd->pos;
  const char *data = static_cast<const char *>(page_address(buf->pg)) + buf->offset;
  return (int)__kernel_write(sd->u.file_, data, sd->len, &tmp);
}

int splice_actor_sendpage(pipe_info *pipe, pipe_buf *buf, splice_actor_desc *sd) {
  file *f = sd->u.file_;
  if (!f->f_op->sendpage) return -EINVAL;
  int more = (sd->flags & SPLICE_F_MORE) ? 0x8000 : 0;
  // The second bit is added when this slot does not complete the request and another slot is
  // already queued behind it.
  if (sd->len < sd->total_len && pipe->nrbufs > 1) more |= 0x20000;
  loff_t pos = sd->pos;
  return (int)f->f_op->sendpage(f, buf->pg, (int)buf->offset, sd->len, &pos, more);
}

int splice_actor_to_user(pipe_info *, pipe_buf *buf, splice_actor_desc *sd) {
  // A partial copy counts as a fault and leaves the slot unconsumed. Bytes from earlier slots are
  // still reported, because __splice_from_pipe prefers the count over the error.
  size_t n = copy_page_to_iter(buf->pg, buf->offset, sd->len, static_cast<iov_iter *>(sd->u.data));
  return n == sd->len ? (int)n : -EFAULT;
}

// Drains the pipe into `out` from *ppos without moving the position.
ssize_t pipe_splice_to_actor(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned flags,
                             splice_actor actor) {
  splice_actor_desc sd = {};
  sd.total_len = (u32)len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.file_ = out;
  pipe_lock(pipe);
  ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
  pipe_unlock(pipe);
  return ret;
}

// The write side of a file without a splice-write operation.
ssize_t splice_write_default(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned flags) {
  ssize_t ret = pipe_splice_to_actor(pipe, out, ppos, len, flags, splice_actor_write);
  if (ret > 0) *ppos += ret;
  return ret;
}

ssize_t splice_from_pipe_to_file(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned flags) {
  // A file's own operation is responsible for moving *ppos; the fallback does so itself.
  if (out->f_op->splice_write) return out->f_op->splice_write(pipe, out, ppos, len, flags);
  return splice_write_default(pipe, out, ppos, len, flags);
}

// --- reading a file into a pipe ---------------------------------------------

ssize_t splice_file_to_pipe(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned flags) {
  if (!(in->f_mode & FMODE_READ)) return -EBADF;
  ssize_t ret = rw_area_check(READ, in, ppos, len);
  if (ret < 0) return ret;
  // The check may allow less than was asked for, so its result replaces the length.
  len = (size_t)ret;
  if (in->f_op->splice_read) return in->f_op->splice_read(in, ppos, pipe, len, flags);
  return default_file_splice_read(in, ppos, pipe, len, flags);
}

// sd->pos is the input position here; the output position travels separately through sd->opos.
long splice_direct_actor_fn(pipe_info *pipe, splice_actor_desc *sd) {
  return splice_from_pipe_to_file(pipe, sd->u.file_, sd->opos, sd->total_len, sd->flags);
}

// --- pipe to pipe ------------------------------------------------------------

int splice_wait_input(pipe_info *pipe, unsigned flags) {
  // A look without the lock saves taking it in the common case. A result of 0 is only a hint,
  // since the pipe may change before the caller locks it, and it also covers an empty pipe whose
  // writers are gone.
  if (pipe->nrbufs) return 0;
  int ret = 0;
  pipe_lock(pipe);
  while (!pipe->nrbufs) {
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    if (!pipe->writers) break;
    // With a writer asleep on the pipe, data is about to come, so even a non-blocking caller waits
    // for it.
    if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
      ret = -EAGAIN;
      break;
    }
    pipe_sleep(pipe);
  }
  pipe_unlock(pipe);
  return ret;
}

int splice_wait_output(pipe_info *pipe, unsigned flags) {
  // The same kind of hint as splice_wait_input gives, for a free slot: the caller has to test
  // again under its own lock.
  if (pipe->nrbufs < pipe->buffers) return 0;
  int ret = 0;
  pipe_lock(pipe);
  while (pipe->nrbufs >= pipe->buffers) {
    if (!pipe->readers) {
      send_sig(SIGPIPE, current, 0);
      ret = -EPIPE;
      break;
    }
    if (flags & SPLICE_F_NONBLOCK) {
      ret = -EAGAIN;
      break;
    }
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    // The count tells the draining side that more data is coming, so splice_pipe_wait_data waits
    // instead of settling for a short result.
    pipe->waiting_writers++;
    pipe_sleep(pipe);
    pipe->waiting_writers--;
  }
  pipe_unlock(pipe);
  return ret;
}

void pipe_unlock_pair(pipe_info *a, pipe_info *b) {
  pipe_unlock(a);
  pipe_unlock(b);
}

long splice_pipe_to_pipe(pipe_info *ipipe, pipe_info *opipe, size_t len, unsigned flags) {
  long ret;
  bool input_wakeup = false;
retry:
  // Both waits return 0 before the locked part begins, so ret starts there as a byte count of
  // zero.
  ret = splice_wait_input(ipipe, flags);
  if (ret) return ret;
  ret = splice_wait_output(opipe, flags);
  if (ret) return ret;
  pipe_lock_pair(ipipe, opipe);
  do {
    if (!opipe->readers) {
      send_sig(SIGPIPE, current, 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    // Empty with no writers is end of input: the result is 0 or the bytes moved so far.
    if (!ipipe->nrbufs && !ipipe->writers) break;
    // The waits were speculative: recheck under both locks.
    if (!ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) {
      if (ret) break;
      if (flags & SPLICE_F_NONBLOCK) {
        ret = -EAGAIN;
        break;
      }
      // Both locks must be dropped first, because the wait functions take one pipe's lock at a
      // time and may sleep.
      pipe_unlock_pair(ipipe, opipe);
      goto retry;
    }
    pipe_buf *ibuf = ipipe->bufs + ipipe->curbuf;
    unsigned nbuf = (opipe->curbuf + opipe->nrbufs) & pipe_slot_mask(opipe);
    pipe_buf *obuf = opipe->bufs + nbuf;
    if (len >= ibuf->len) {
      // The whole slot moves: its page reference goes with it.
      *obuf = *ibuf;
      // The input slot gives up its claim without a release call, so that the page has one owner
      // and is not freed twice.
      ibuf->ops = nullptr;
      opipe->nrbufs++;
      ipipe->curbuf = (ipipe->curbuf + 1) & pipe_slot_mask(ipipe);
      ipipe->nrbufs--;
      input_wakeup = true;
    } else {
      // Both pipes will name the same page, so it needs a second reference before the slot is
      // copied. With 1000 bytes wanted from a slot of 4096, the output gets 1000 and the input
      // keeps the remaining 3096.
      ibuf->ops->get(ipipe, ibuf);
      *obuf = *ibuf;
      // The page is now shared, so the output's reader must not be allowed to take it over as a
      // gift.
      obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
      obuf->len = (u32)len;
      opipe->nrbufs++;
      ibuf->offset += obuf->len;
      ibuf->len -= obuf->len;
    }
    ret += obuf->len;
    len -= obuf->len;
  } while (len);
  pipe_unlock_pair(ipipe, opipe);
  if (ret > 0) splice_wake_readers(opipe);
  // Writers are woken only if a whole slot was freed; a slot that merely shrank gives them no
  // room.
  if (input_wakeup) splice_wake_writers(ipipe);
  return ret;
}

long link_pipe(pipe_info *ipipe, pipe_info *opipe, size_t len, unsigned flags) {
  // Copies references from successive input slots and leaves the input's slots and count alone, so
  // the same data can still be read from it. Unlike splice_pipe_to_pipe it does not retry:
  // whatever is there once both locks are held is the result.
  long ret = 0;
  pipe_lock_pair(ipipe, opipe);
  for (unsigned i = 0;; i++) {
    if (!opipe->readers) {
      send_sig(SIGPIPE, current, 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    // i counts the input slots already copied, starting from the oldest.
    if (i >= ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) break;
    pipe_buf *ibuf = ipipe->bufs + ((ipipe->curbuf + i) & pipe_slot_mask(ipipe));
    unsigned nbuf = (opipe->curbuf + opipe->nrbufs) & pipe_slot_mask(opipe);
    ibuf->ops->get(ipipe, ibuf);
    pipe_buf *obuf = opipe->bufs + nbuf;
    *obuf = *ibuf;
    obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
    // Only the copy is shortened; with 1000 bytes wanted from a slot of 4096 the input slot keeps
    // its full length.
    if (obuf->len > len) obuf->len = (u32)len;
    opipe->nrbufs++;
    ret += obuf->len;
    len -= obuf->len;
    if (!len) break;
  }
  if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) ret = -EAGAIN;
  pipe_unlock_pair(ipipe, opipe);
  if (ret > 0) splice_wake_readers(opipe);
  return ret;
}

// --- vmsplice ----------------------------------------------------------------

long vmsplice_user_to_pipe(file *f, u32 uiov, unsigned long nr_segs, unsigned flags) {
  pipe_info *pipe = pipe_info_of_file(f);
  if (!pipe) return -EBADF;
  splice_pages sp(&user_page_buf_ops, flags);
  splice_desc *spd = &sp.spd;
  // After a failure here nothing has been pinned and the arrays are already freed, so a plain
  // return is enough.
  if (splice_pages_grow(pipe, spd)) return -ENOMEM;
  long error = 0;
  unsigned buffers = 0;
  for (; nr_segs; nr_segs--, uiov += sizeof(iovec)) {
    iovec entry;
    if (copy_from_user(&entry, uiov, sizeof entry)) {
      error = -EFAULT;
      break;
    }
    u32 base = entry.iov_base;
    size_t len = entry.iov_len;
    // An empty segment ends the walk; segments after it are not looked at.
    if (!len) break;
    if (!access_ok(base, (u32)len)) {
      error = -EFAULT;
      break;
    }
    unsigned off = base & (PAGE_SIZE - 1);
    // Counts the pages touched, not just the bytes. With 4096-byte pages, a base 4000 bytes into a
    // page and a length of 5000 touch three pages, holding 96, 4096 and 808 bytes.
    unsigned npages = (unsigned)((off + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (npages > spd->nr_pages_max - buffers) npages = spd->nr_pages_max - buffers;
    // Each page obtained carries a reference that later belongs to a pipe slot or is dropped by
    // splice_to_pipe.
    long got = get_user_pages_fast(base, (int)npages, 0, spd->pages + buffers);
    if (got <= 0) {
      error = got;
      break;
    }
    for (long i = 0; i < got; i++) {
      size_t plen = PAGE_SIZE - off < len ? PAGE_SIZE - off : len;
      spd->partial[buffers].offset = off;
      spd->partial[buffers].len = (u32)plen;
      spd->partial[buffers].private_ = 0;
      // Only the first page of a segment starts in the middle.
      off = 0;
      buffers++;
      len -= plen;
    }
    // A range not fully pinned, or full arrays, end the walk.
    if (len || (unsigned)got < npages || buffers == spd->nr_pages_max) break;
  }
  long ret;
  // Once any page is pinned, an error from a later segment is dropped and the pages gathered so
  // far are sent; the result then comes from splice_to_pipe.
  if (buffers) {
    spd->nr_pages = (int)buffers;
    ret = splice_to_pipe(pipe, spd);
  } else {
    ret = error;
  }
  splice_pages_shrink(spd);
  return ret;
}

long vmsplice_pipe_to_user(file *f, u32 uiov, unsigned long nr_segs, unsigned flags) {
  pipe_info *pipe = pipe_info_of_file(f);
  if (!pipe) return -EBADF;
  iovec stack[UIO_FASTIOV], *iov = stack;
  iov_iter iter;
  int err = import_iovec(READ, uiov, (unsigned)nr_segs, UIO_FASTIOV, &iov, &iter);
  if (err < 0) return err;
  long ret = 0;
  // A request for no bytes returns 0 without locking the pipe or waiting on it.
  if (iov_iter_count(&iter)) {
    splice_actor_desc sd = {};
    sd.total_len = (u32)iov_iter_count(&iter);
    sd.flags = flags;
    sd.u.data = &iter;
    pipe_lock(pipe);
    ret = __splice_from_pipe(pipe, &sd, splice_actor_to_user);
    pipe_unlock(pipe);
  }
  // iov still points at the stack array when the segments fitted into it.
  if (iov != stack) kfree(iov);
  return ret;
}

// A user offset for one side of splice: the 64-bit value, or the file
// position when there is no pointer.
int splice_offset_in(file *f, u32 uoff, fmode_t needed, loff_t *off) {
  // Without a pointer the file position is used and the mode bit for positioned access is not
  // required.
  if (!uoff) {
    *off = f->f_pos;
    return 0;
  }
  if (!(f->f_mode & needed)) return -EINVAL;
  return copy_from_user(off, uoff, sizeof *off) ? -EFAULT : 0;
}

long splice_offset_out(file *f, u32 uoff, loff_t off, long ret) {
  // Stores the offset where splice_offset_in read it from, so the two calls must get the same
  // uoff.
  if (!uoff) {
    f->f_pos = off;
    return ret;
  }
  return copy_to_user(uoff, &off, sizeof off) ? -EFAULT : ret;
}

long do_splice(file *in, u32 off_in, file *out, u32 off_out, size_t len, unsigned flags) {
  pipe_info *ipipe = pipe_info_of_file(in);
  pipe_info *opipe = pipe_info_of_file(out);
  if (ipipe && opipe) {
    // A pipe has no position, so an offset given for one is an error.
    if (off_in || off_out) return -ESPIPE;
    // A pipe cannot be paired with itself: pipe_lock_pair takes two different locks.
    if (ipipe == opipe) return -EINVAL;
    return splice_pipe_to_pipe(ipipe, opipe, len, flags);
  }
  if (ipipe) {
    if (off_in) return -ESPIPE;
    loff_t offset;
    int err = splice_offset_in(out, off_out, FMODE_PWRITE, &offset);
    if (err) return err;
    if (!(out->f_mode & FMODE_WRITE)) return -EBADF;
    // Append mode would put the data at the end of the file and not at the offset that this call
    // works with.
    if (out->f_flags & O_APPEND) return -EINVAL;
    long ret = rw_area_check(WRITE, out, &offset, len);
    if (ret < 0) return ret;
    bool reg = S_ISREG(file_inode(out)->i_mode);
    // Announces the write to the filesystem, which holds off freezing it. The decision is kept in
    // reg so that the end call matches the start.
    if (reg) sb_start_write(file_inode(out)->i_sb);
    ret = splice_from_pipe_to_file(ipipe, out, &offset, (size_t)ret, flags);
    if (reg) sb_end_write(file_inode(out)->i_sb);
    return splice_offset_out(out, off_out, offset, ret);
  }
  if (opipe) {
    if (off_out) return -ESPIPE;
    loff_t offset;
    int err = splice_offset_in(in, off_in, FMODE_PREAD, &offset);
    if (err) return err;
    long ret = splice_file_to_pipe(in, &offset, opipe, len, flags);
    return splice_offset_out(in, off_in, offset, ret);
  }
  return -EINVAL;
}

}  // namespace

// --- buffer operations ---------------------------------------------------------

void page_cache_buf_release(pipe_info *, pipe_buf *buf) {
  put_page(buf->pg);
  buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

// A page-cache page is valid once up to date; one truncated away while in
// the pipe has no data to give.
int page_cache_buf_confirm(pipe_info *, pipe_buf *buf) {
  page *p = buf->pg;
  // The common case needs no lock. Otherwise lock_page waits for a read in progress, after which a
  // page still not up to date means that the read failed.
  if (PageUptodate(p)) return 0;
  lock_page(p);
  int err = 0;
  if (!p->mapping) err = -ENODATA;
  else if (!PageUptodate(p)) err = -EIO;
  unlock_page(p);
  return err;
}

// Takes the page out of its file so the reader may keep it.
int page_cache_buf_steal(pipe_info *pipe, pipe_buf *buf) {
  page *p = buf->pg;
  address_space *mapping;
  // On success the page stays locked and 0 is returned, so the new owner has to unlock it. Each
  // refusal unlocks it and returns 1, and the caller then has to copy.
  lock_page(p);
  mapping = p->mapping;
  if (mapping) {
    WARN_ON(!PageUptodate(p));
    // A page under writeback is still being read by the device and must not change hands until
    // that ends.
    wait_on_page_writeback(p);
    if (PagePrivate(p) && !try_to_release_page(p, GFP_KERNEL)) goto out_unlock;
    if (page_remove_mapping(mapping, p)) {
      buf->flags |= PIPE_BUF_FLAG_LRU;
      return 0;
    }
  }
out_unlock:
  unlock_page(p);
  (void)pipe;
  return 1;
}

// can_merge is 0 because a writer appending to the slot's page would change the cached contents of
// the file.
const pipe_buf_operations page_cache_buf_ops = {
    .can_merge = 0,
    .confirm = page_cache_buf_confirm,
    .release = page_cache_buf_release,
    .steal = page_cache_buf_steal,
    .get = generic_pipe_buf_get,
};

// These pages are already filled when they enter the pipe, so the generic confirm is enough, while
// stealing depends on the gift flag.
const pipe_buf_operations user_page_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = page_cache_buf_release,
    .steal = user_page_buf_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_operations pipe_default_buf_ops = {
    .can_merge = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// --- the exported steps ----------------------------------------------------------

ssize_t splice_to_pipe(pipe_info *pipe, splice_desc *spd) {
  // The count is saved because spd->nr_pages is used up below. The call takes over every page
  // reference: those that reach a slot belong to the pipe, and the rest are handed to spd_release
  // before returning, on errors too.
  unsigned int spd_pages = (unsigned)spd->nr_pages;
  if (!spd_pages) return 0;
  ssize_t ret = 0;
  bool do_wakeup = false;
  unsigned page_nr = 0;
  pipe_lock(pipe);
  for (;;) {
    if (!pipe->readers) {
      send_sig(SIGPIPE, current, 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    if (pipe->nrbufs < pipe->buffers) {
      unsigned newbuf = (pipe->curbuf + pipe->nrbufs) & pipe_slot_mask(pipe);
      pipe_buf *buf = pipe->bufs + newbuf;
      // The slot inherits the caller's reference, so no extra one is taken.
      buf->pg = spd->pages[page_nr];
      buf->offset = spd->partial[page_nr].offset;
      buf->len = spd->partial[page_nr].len;
      buf->private_ = spd->partial[page_nr].private_;
      buf->ops = spd->ops;
      buf->flags = (spd->flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
      pipe->nrbufs++;
      page_nr++;
      ret += buf->len;
      if (pipe->files) do_wakeup = true;
      if (!--spd->nr_pages) break;
      // When the last free slot has been filled, the call ends with a short count. It sleeps for
      // room only if the pipe was full before the first page went in.
      if (pipe->nrbufs < pipe->buffers) continue;
      break;
    }
    if (spd->flags & SPLICE_F_NONBLOCK) {
      if (!ret) ret = -EAGAIN;
      break;
    }
    if (signal_pending(current)) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
    if (do_wakeup) {
      if (waitqueue_active(&pipe->wait)) wake_up_interruptible_sync(&pipe->wait);
      kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
      do_wakeup = false;
    }
    // Lets a draining task see that data is waiting to come in; the count has to go down again on
    // each wake-up.
    pipe->waiting_writers++;
    pipe_sleep(pipe);
    pipe->waiting_writers--;
  }
  pipe_unlock(pipe);
  if (do_wakeup) splice_wake_readers(pipe);
  while (page_nr < spd_pages) spd->spd_release(spd, page_nr++);
  return ret;
}

ssize_t __splice_from_pipe(pipe_info *pipe, splice_actor_desc *sd, splice_actor actor) {
  // The caller holds the pipe lock. Each round waits for data and then feeds the slots to the
  // actor, until one of the two steps returns 0 or an error.
  sd->num_spliced = 0;
  sd->need_wakeup = false;
  int ret;
  do {
    cond_resched();
    ret = splice_pipe_wait_data(pipe, sd);
    if (ret > 0) ret = splice_pipe_feed(pipe, sd, actor);
  } while (ret > 0);
  // Wake-ups are collected during the loop and sent once here, or earlier if the loop has to
  // sleep.
  if (sd->need_wakeup) splice_wake_writers(pipe);
  // Bytes already moved take precedence: an error after 4096 bytes still returns 4096.
  return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}

namespace {

// Cache pages are referenced through find_get_page and its relatives, so put_page is the matching
// way to give them back.
void splice_cache_page_release(splice_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

// The file's pages go into the pipe by reference, read in first where they
// are missing or not up to date.
ssize_t page_cache_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags) {
  address_space *mapping = in->f_mapping;
  splice_pages sp(&page_cache_buf_ops, flags);
  splice_desc *spd = &sp.spd;
  spd->spd_release = splice_cache_page_release;
  if (splice_pages_grow(pipe, spd)) return -ENOMEM;
  // With 4096-byte pages, position 5000 is page 1 at offset 904; 8000 bytes from there touch three
  // pages, taking 3192, 4096 and 712 bytes.
  unsigned long index = (unsigned long)(*ppos >> PAGE_SHIFT);
  unsigned offset = (unsigned)(*ppos & ~PAGE_MASK);
  unsigned nr_pages = (unsigned)((len + offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
  if (nr_pages > spd->nr_pages_max) nr_pages = spd->nr_pages_max;
  // Takes a reference on each page of the unbroken run found at index. The loop further down
  // fetches or creates the others one by one.
  unsigned found = find_get_pages_contig(mapping, index, nr_pages, spd->pages);
  unsigned long next = index + found;
  int error = 0;
  if (found < nr_pages) page_cache_sync_readahead(mapping, &in->f_ra, in, next, nr_pages - found);
  while (found < nr_pages) {
    page *p = find_get_page(mapping, next);
    if (!p) {
      p = alloc_page(mapping_gfp_mask(mapping) | gfp_cold);
      if (!p) break;
      error = add_to_page_cache_lru(p, mapping, next, mapping_gfp_mask(mapping) & GFP_KERNEL);
      if (error) {
        put_page(p);
        // Another task put a page at this index first, so the lookup is repeated and finds that
        // one.
        if (error == -EEXIST) {
          error = 0;
          continue;
        }
        break;
      }
      // A page newly added to the cache is locked and has no data yet. It is unlocked here and
      // read in by the next loop, which tests each page for being up to date.
      unlock_page(p);
    }
    spd->pages[found++] = p;
    next++;
  }
  unsigned long end_index;
  unsigned used = 0;
  loff_t isize;
  for (; used < found && len; used++, index++) {
    page *p = spd->pages[used];
    unsigned this_len = (unsigned)(len < PAGE_SIZE - offset ? len : PAGE_SIZE - offset);
    if (PageReadahead(p)) page_cache_async_readahead(mapping, &in->f_ra, in, p, index, nr_pages - used);
    // The lock waits for a read already under way, so the page is tested once more before a new
    // read is started.
    if (!PageUptodate(p)) {
      lock_page(p);
      if (!p->mapping) {
        // Truncated meanwhile: take the page the cache has now.
        unlock_page(p);
        p = find_or_create_page(mapping, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
        if (!p) {
          error = -ENOMEM;
          break;
        }
        // The old page's reference is dropped only after its replacement is in hand. If there is
        // no replacement, the slot still holds the old page for the cleanup below.
        put_page(spd->pages[used]);
        spd->pages[used] = p;
      }
      if (PageUptodate(p)) {
        unlock_page(p);
      } else {
        // readpage may return before the data has arrived, and it takes care of unlocking the
        // page. The page can enter the pipe unfinished, as page_cache_buf_confirm waits for it
        // when it is consumed.
        error = mapping->a_ops->readpage(in, p);
        if (error) {
          // The filesystem found the page truncated; the walk ends with the pages before it and no
          // error.
          if (error == AOP_TRUNCATED_PAGE) error = 0;
          break;
        }
      }
    }
    // The size is read for each page, after that page was looked at, so a file that shrank
    // meanwhile does not yield bytes past its new end.
    isize = i_size_read(mapping->host);
    end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
    if (!isize || index > end_index) break;
    if (index == end_index) {
      // Bytes valid in the last page: a size of 10000 gives (9999 mod 4096) + 1 = 1808. The + 1
      // after the mask makes a size that is an exact multiple of the page give 4096 and not 0.
      unsigned plen = (unsigned)(((isize - 1) & ~PAGE_MASK) + 1);
      if (plen <= offset) break;
      if (this_len > plen - offset) this_len = plen - offset;
      // Makes the subtraction below bring len to zero, which ends the loop after the last page.
      len = this_len;
    }
    spd->partial[used].offset = offset;
    spd->partial[used].len = this_len;
    len -= this_len;
    offset = 0;
  }
  // Pages found but not passed on go back.
  for (unsigned k = used; k < found; k++) put_page(spd->pages[k]);
  in->f_ra.prev_pos = (loff_t)index << PAGE_SHIFT;
  spd->nr_pages = (int)used;
  ssize_t ret = used ? splice_to_pipe(pipe, spd) : 0;
  splice_pages_shrink(spd);
  // An error met after some pages were ready is dropped in favour of what the pipe accepted.
  return used ? ret : error;
}

}  // namespace

ssize_t generic_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags) {
  loff_t isize = i_size_read(in->f_mapping->host);
  // A position at or past the end gives 0, and the length is cut to the file's end so that no
  // pages are looked up beyond it.
  if (*ppos >= isize) return 0;
  if ((loff_t)len > isize - *ppos) len = (size_t)(isize - *ppos);
  ssize_t ret = page_cache_splice_read(in, ppos, pipe, len, flags);
  if (ret > 0) {
    *ppos += ret;
    if (!(in->f_flags & O_NOATIME)) touch_atime(&in->f_path);
  }
  return ret;
}

ssize_t default_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags) {
  splice_pages sp(&pipe_default_buf_ops, flags);
  splice_desc *spd = &sp.spd;
  if (splice_pages_grow(pipe, spd)) return -ENOMEM;
  iovec stack_vec[SPLICE_INLINE_PAGES], *vec = stack_vec;
  ssize_t res;
  if (spd->nr_pages_max > SPLICE_INLINE_PAGES) {
    vec = static_cast<iovec *>(kmalloc(spd->nr_pages_max * sizeof(iovec), GFP_KERNEL));
    if (!vec) {
      splice_pages_shrink(spd);
      return -ENOMEM;
    }
  }
  unsigned offset = (unsigned)(*ppos & (PAGE_SIZE - 1));
  unsigned nr_pages = (unsigned)((len + offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
  // Read no more than the pipe has room for now: bytes read from a pipe or
  // a device that found no slot would be gone.
  unsigned room = pipe->buffers - pipe->nrbufs;
  // With no free slot one page is still tried, since an empty read would return 0 and look like
  // end of file.
  if (!room) room = 1;
  if (nr_pages > room) nr_pages = room;
  if (nr_pages > spd->nr_pages_max) nr_pages = spd->nr_pages_max;
  unsigned taken = 0;
  for (; taken < nr_pages && len; taken++) {
    page *p = alloc_page(GFP_KERNEL);
    if (!p) {
      // taken does not count the failed page, so the cleanup frees exactly those allocated before
      // it.
      res = -ENOMEM;
      goto out_free;
    }
    // The first piece is short when the position lies inside a page, so later pieces start on page
    // boundaries of the file. The data itself starts at the beginning of each new page.
    size_t this_len = PAGE_SIZE - offset < len ? PAGE_SIZE - offset : len;
    vec[taken].iov_base = (u32)(uintptr_t)page_address(p);
    vec[taken].iov_len = (u32)this_len;
    spd->pages[taken] = p;
    len -= this_len;
    offset = 0;
  }
  {
    loff_t pos = *ppos;
    // The vector and its pages are kernel addresses, which the read path would refuse under the
    // user limit. The old limit is back when this block ends.
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    res = vfs_readv(in, (u32)(uintptr_t)vec, taken, &pos);
  }
  if (res <= 0) goto out_free;
  {
    // Each page keeps what it got; pages that got nothing go back.
    size_t left = (size_t)res;
    unsigned used = 0;
    for (unsigned k = 0; k < taken; k++) {
      // For segments of 3192, 4096 and 712 bytes and a read of 5000, the pages keep 3192 and 1808
      // bytes, and the third is freed.
      size_t this_len = vec[k].iov_len < left ? vec[k].iov_len : left;
      if (!this_len) {
        put_page_ref(spd->pages[k]);
        continue;
      }
      spd->pages[used] = spd->pages[k];
      spd->partial[used] = {0, (u32)this_len, 0};
      used++;
      left -= this_len;
    }
    spd->nr_pages = (int)used;
  }
  res = splice_to_pipe(pipe, spd);
  // The read advanced only a local copy; the real position follows the bytes that reached the
  // pipe.
  if (res > 0) *ppos += res;
  // splice_to_pipe has disposed of the pages, so the cleanup loop must not free them a second
  // time.
  taken = 0;
out_free:
  for (unsigned k = 0; k < taken; k++) put_page_ref(spd->pages[k]);
  if (vec != stack_vec) kfree(vec);
  splice_pages_shrink(spd);
  return res;
}

ssize_t iter_file_splice_write(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags) {
  splice_actor_desc sd = {};
  sd.total_len = (u32)len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.file_ = out;
  // The vector has one entry per pipe slot, so that a full pipe can go out in a single write.
  unsigned nbufs = pipe->buffers;
  auto *array = static_cast<bio_vec *>(kzalloc(nbufs * sizeof(bio_vec), GFP_KERNEL));
  if (!array) return -ENOMEM;
  pipe_lock(pipe);
  ssize_t ret;
  while (sd.total_len) {
    ret = splice_pipe_wait_data(pipe, &sd);
    if (ret <= 0) break;
    // The pipe may have been enlarged while splice_pipe_wait_data slept, and the gathering loop
    // below can use as many entries as there are slots.
    if (nbufs < pipe->buffers) {
      kfree(array);
      nbufs = pipe->buffers;
      array = static_cast<bio_vec *>(kzalloc(nbufs * sizeof(bio_vec), GFP_KERNEL));
      if (!array) {
        ret = -ENOMEM;
        break;
      }
    }
    size_t left = sd.total_len;
    unsigned n;
    for (n = 0; left && n < pipe->nrbufs; n++) {
      pipe_buf *buf = pipe->bufs + ((pipe->curbuf + n) & pipe_slot_mask(pipe));
      // A page has to be confirmed before it joins the vector, because its data may still be on
      // the way from the disk.
      int err = buf->ops->confirm(pipe, buf);
      if (err) {
        ret = err == -ENODATA ? 0 : err;
        goto done;
      }
      size_t this_len = buf->len < left ? buf->len : left;
      array[n] = {buf->pg, (unsigned)this_len, buf->offset};
      left -= this_len;
    }
    iov_iter from;
    iov_iter_bvec(&from, ITER_BVEC | WRITE, array, n, sd.total_len - left);
    // This call advances sd.pos itself, unlike the path through splice_pipe_feed, so the count is
    // not added again.
    ret = vfs_iter_write(out, &from, &sd.pos);
    if (ret <= 0) break;
    sd.num_spliced += (u32)ret;
    sd.total_len -= (u32)ret;
    *ppos = sd.pos;
    // Consume the written bytes: whole slots go, a partial one shrinks.
    size_t written = (size_t)ret;
    // The write may have ended anywhere in the vector. With 5000 bytes written from two slots of
    // 4096, the first is released and the second moves on by 904 with 3192 left.
    while (written) {
      pipe_buf *buf = pipe->bufs + pipe->curbuf;
      if (written >= buf->len) {
        written -= buf->len;
        buf->len = 0;
        pipe_slot_release(pipe, buf);
        pipe->curbuf = (pipe->curbuf + 1) & pipe_slot_mask(pipe);
        pipe->nrbufs--;
        if (pipe->files) sd.need_wakeup = true;
      } else {
        buf->offset += (u32)written;
        buf->len -= (u32)written;
        written = 0;
      }
    }
  }
done:
  kfree(array);
  if (sd.need_wakeup) splice_wake_writers(pipe);
  pipe_unlock(pipe);
  return sd.num_spliced ? (ssize_t)sd.num_spliced : ret;
}

ssize_t generic_splice_sendpage(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned int flags) {
  // *ppos is left as it was, since the helper works on its own copy of the position.
  return pipe_splice_to_actor(pipe, out, ppos, len, flags, splice_actor_sendpage);
}

ssize_t kernel_write(file *f, const char *buf, size_t count, loff_t pos) {
  // pos is a by-value parameter, so the caller's position is not changed.
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  return vfs_write(f, buf, count, &pos);
}

ssize_t splice_direct_to_actor(file *in, splice_actor_desc *sd, splice_direct_actor actor) {
  umode_t mode = file_inode(in)->i_mode;
  // What the output does not take is thrown away from the pipe at the end, so the input must be a
  // kind of file that can be read again from a given position.
  if (!S_ISREG(mode) && !S_ISBLK(mode)) return -EINVAL;
  pipe_info *pipe = current->splice_pipe;
  if (!pipe) {
    // Kept for the task's life; without open files it needs no locking and
    // sends no wake-ups.
    pipe = pipe_info_alloc();
    if (!pipe) return -ENOMEM;
    // splice_to_pipe raises SIGPIPE when a pipe has no readers, and nothing opens this one.
    pipe->readers = 1;
    current->splice_pipe = pipe;
  }
  ssize_t ret = 0, bytes = 0;
  size_t len = sd->total_len;
  unsigned flags = sd->flags;
  // The output never blocks here, so nothing is left in the private pipe.
  sd->flags &= ~SPLICE_F_NONBLOCK;
  // The caller's own wish is remembered, because the flag in sd is rewritten on each round.
  bool more = sd->flags & SPLICE_F_MORE;
  while (len) {
    loff_t pos = sd->pos, prev_pos = pos;
    // The read side still gets the caller's original flags, SPLICE_F_NONBLOCK included.
    ret = splice_file_to_pipe(in, &pos, pipe, len, flags);
    if (ret <= 0) goto out_release;
    {
      size_t read_len = (size_t)ret;
      sd->total_len = (u32)read_len;
      // Fewer bytes than wanted were read, so the output is told to expect more; on the final
      // round the caller's choice applies again.
      if (read_len < len)
        sd->flags |= SPLICE_F_MORE;
      else if (!more)
        sd->flags &= ~SPLICE_F_MORE;
      ret = actor(pipe, sd);
      if (ret <= 0) {
        // Nothing from this round was written, so the input position goes back to where the round
        // began.
        sd->pos = prev_pos;
        goto out_release;
      }
      bytes += ret;
      len -= (size_t)ret;
      sd->pos = pos;
      if ((size_t)ret < read_len) {
        // Only the written part counts: 8192 bytes read and 5000 written leave the position 5000
        // past the start of the round.
        sd->pos = prev_pos + ret;
        goto out_release;
      }
    }
  }
done:
  // Both ways here leave the slots released, so the pipe starts out empty for the task's next
  // transfer.
  pipe->nrbufs = pipe->curbuf = 0;
  if (!(in->f_flags & O_NOATIME)) touch_atime(&in->f_path);
  return bytes;
out_release:
  // Goes through the whole array and not only the nrbufs slots in use, relying on released slots
  // having null ops.
  for (unsigned i = 0; i < pipe->buffers; i++) {
    pipe_buf *buf = pipe->bufs + i;
    if (buf->ops) pipe_slot_release(pipe, buf);
  }
  // An error or end of input is returned only if nothing was transferred before it.
  if (!bytes) bytes = ret;
  goto done;
}

long do_splice_direct(file *in, loff_t *ppos, file *out, loff_t *opos, size_t len, unsigned int flags) {
  if (!(out->f_mode & FMODE_WRITE)) return -EBADF;
  if (out->f_flags & O_APPEND) return -EINVAL;
  // The check works on the output position; its result may be smaller than len but is used here
  // only to detect an error.
  long ret = rw_area_check(WRITE, out, opos, len);
  if (ret < 0) return ret;
  splice_actor_desc sd = {};
  sd.total_len = (u32)len;
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.file_ = out;
  sd.opos = opos;
  ret = splice_direct_to_actor(in, &sd, splice_direct_actor_fn);
  // sd.pos has followed the input. The output position was moved through opos while the data was
  // written.
  if (ret > 0) *ppos = sd.pos;
  return ret;
}

long sys_splice(int fd_in, u32 off_in, int fd_out, u32 off_out, size_t len, unsigned int flags) {
  // A zero length succeeds before either descriptor is looked at.
  if (!len) return 0;
  long error = -EBADF;
  fd_handle hin = __fdget((unsigned)fd_in);
  file *in = fd_handle_file(hin);
  if (in) {
    if (in->f_mode & FMODE_READ) {
      fd_handle hout = __fdget((unsigned)fd_out);
      file *out = fd_handle_file(hout);
      if (out) {
        // error keeps its initial -EBADF when a descriptor is missing or open in the wrong
        // direction. Each handle obtained is put back on all paths.
        if (out->f_mode & FMODE_WRITE) error = do_splice(in, off_in, out, off_out, len, flags);
        fd_handle_put(hout);
      }
    }
    fd_handle_put(hin);
  }
  return error;
}

long sys_tee(int fdin, int fdout, size_t len, unsigned int flags) {
  if (!len) return 0;
  long error = -EBADF;
  fd_handle hin = __fdget((unsigned)fdin);
  file *in = fd_handle_file(hin);
  if (in) {
    if (in->f_mode & FMODE_READ) {
      fd_handle hout = __fdget((unsigned)fdout);
      file *out = fd_handle_file(hout);
      if (out) {
        if (out->f_mode & FMODE_WRITE) {
          pipe_info *ipipe = pipe_info_of_file(in), *opipe = pipe_info_of_file(out);
          error = -EINVAL;
          // Both ends must be pipes, and different ones, since link_pipe locks them as a pair.
          if (ipipe && opipe && ipipe != opipe) {
            // The waits hold no lock afterwards, so link_pipe looks again and can return 0 if the
            // data or the room has gone.
            error = splice_wait_input(ipipe, flags);
            if (!error) error = splice_wait_output(opipe, flags);
            if (!error) error = link_pipe(ipipe, opipe, len, flags);
          }
        }
        fd_handle_put(hout);
      }
    }
    fd_handle_put(hin);
  }
  return error;
}

long sys_vmsplice(int fd, u32 iov, unsigned long nr_segs, unsigned int flags) {
  if (nr_segs > VMSPLICE_MAX_VECS) return -EINVAL;
  if (!nr_segs) return 0;
  fd_handle h = __fdget((unsigned)fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  long error = -EBADF;
  // The descriptor's mode picks the direction: the write end takes user pages into the pipe, and
  // the read end copies out of it.
  if (f->f_mode & FMODE_WRITE)
    error = vmsplice_user_to_pipe(f, iov, nr_segs, flags);
  else if (f->f_mode & FMODE_READ)
    error = vmsplice_pipe_to_user(f, iov, nr_segs, flags);
  fd_handle_put(h);
  return error;
}
