// The byte-stream calls: read and write at the file position, positioned
// and vectored transfers, the seek calls and the seek library file systems
// install. Every transfer passes one range check and is clamped to
// MAX_RW_COUNT bytes.
#include <veska/fsnotify.h>
#include <veska/filelock.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fdget.h>
#include <veska/file.h>
#include <veska/read_write.h>
#include <veska/splice.h>
#include <veska/slab.h>
#include <veska/uaccess.h>
#include <veska/uio.h>

namespace {

inline bool unsigned_offsets(const file *f) { return f->f_mode & FMODE_UNSIGNED_OFFSET; }
inline loff_t arg64(u32 hi, u32 lo) { return (loff_t)(((u64)hi << 32) | lo); }
inline u32 uaddr(const char *p) { return (u32)(uintptr_t)p; }
inline char *uptr_c(u32 a) { return (char *)(uintptr_t)a; }

}  // namespace

loff_t vfs_setpos(file *f, loff_t offset, loff_t maxsize) {
  if (offset < 0 && !unsigned_offsets(f)) return -EINVAL;
  if (offset > maxsize) return -EINVAL;
  if (offset != f->f_pos) {
    f->f_pos = offset;
    f->f_version = 0;
  }
  return offset;
}

loff_t generic_file_llseek_size(file *f, loff_t offset, int whence, loff_t maxsize, loff_t eof) {
  switch (whence) {
  case SEEK_END: offset += eof; break;
  case SEEK_CUR:
    // A position query is not a position change.
    if (offset == 0) return f->f_pos;
    offset = vfs_setpos(f, f->f_pos + offset, maxsize);
    return offset;
  case SEEK_DATA:
    if (offset >= eof) return -ENXIO;
    break;
  case SEEK_HOLE:
    if (offset >= eof) return -ENXIO;
    offset = eof;
    break;
  }
  return vfs_setpos(f, offset, maxsize);
}

loff_t generic_file_llseek(file *f, loff_t offset, int whence) {
  inode *ino = f->f_mapping->host;
  return generic_file_llseek_size(f, offset, whence, ino->i_sb->s_maxbytes, ino->i_size);
}

loff_t fixed_size_llseek(file *f, loff_t offset, int whence, loff_t size) {
  switch (whence) {
  case SEEK_SET:
  case SEEK_CUR:
  case SEEK_END: return generic_file_llseek_size(f, offset, whence, size, size);
  default: return -EINVAL;
  }
}

loff_t no_llseek(file *, loff_t, int) { return -ESPIPE; }
loff_t noop_llseek(file *f, loff_t, int) { return f->f_pos; }

loff_t default_llseek(file *f, loff_t offset, int whence) {
  inode *ino = f->f_inode;
  mutex_guard g(&ino->i_mutex);
  switch (whence) {
  case SEEK_END: offset += ino->i_size; break;
  case SEEK_CUR:
    if (offset == 0) return f->f_pos;
    offset += f->f_pos;
    break;
  case SEEK_DATA:
    if (offset >= ino->i_size) return -ENXIO;
    break;
  case SEEK_HOLE:
    if (offset >= ino->i_size) return -ENXIO;
    offset = ino->i_size;
    break;
  }
  if (offset < 0 && !unsigned_offsets(f)) return -EINVAL;
  if (offset != f->f_pos) {
    f->f_pos = offset;
    f->f_version = 0;
  }
  return offset;
}

loff_t vfs_llseek(file *f, loff_t offset, int whence) {
  if ((f->f_mode & FMODE_LSEEK) && f->f_op->llseek) return f->f_op->llseek(f, offset, whence);
  return no_llseek(f, offset, whence);
}

long sys_lseek(unsigned int fd, long offset, unsigned int whence) {
  fd_handle h = fdget_pos(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  long retval = -EINVAL;
  if (whence <= SEEK_MAX) {
    loff_t res = vfs_llseek(f, offset, (int)whence);
    retval = (long)res;
    if (res != (loff_t)retval) retval = -EOVERFLOW;
  }
  fd_handle_put(h);
  return retval;
}

long sys_llseek(unsigned int fd, u32 offset_high, u32 offset_low, u32 result, unsigned int whence) {
  fd_handle h = fdget_pos(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  long retval = -EINVAL;
  if (whence <= SEEK_MAX) {
    loff_t offset = vfs_llseek(f, arg64(offset_high, offset_low), (int)whence);
    retval = (long)offset;
    if (offset >= 0) {
      u32 be[2] = {(u32)((u64)offset >> 32), (u32)offset};
      retval = copy_to_user(result, be, sizeof be) ? -EFAULT : 0;
    }
  }
  fd_handle_put(h);
  return retval;
}

namespace {

// The range check's signs and overflow: 0 or the refusal.
__always_inline int rw_range_refused(const file *f, loff_t pos, size_t count) {
  if ((ssize_t)count < 0) return -EINVAL;
  // A position below 2^46 is not negative, and a count below 2^31 cannot
  // carry it past the largest: one test of the high word against a small
  // constant decides for every position a file reaches.
  if ((u32)((u64)pos >> 32) < 0x4000) return 0;
  if (pos < 0) {
    if (!unsigned_offsets(f)) return -EINVAL;
    if ((loff_t)count >= -pos) return -EOVERFLOW;
  } else if ((loff_t)((u64)pos + count) < 0) {
    if (!unsigned_offsets(f)) return -EINVAL;
  }
  return 0;
}

inline size_t rw_clamp(size_t count) { return count > MAX_RW_COUNT ? MAX_RW_COUNT : count; }

// The range check of every transfer; inline in the read and write calls.
__always_inline ssize_t rw_area_check_inline(int read_write, file *f, const loff_t *ppos, size_t count) {
  loff_t pos = *ppos;
  if (int err = rw_range_refused(f, pos, count)) return err;
  inode *ino = file_inode(f);
  if (count && locks_mandatory_locked(ino)) {
    int ret = locks_mandatory_area(read_write == READ ? 1 : 2, ino, f, pos, (loff_t)count);
    if (ret < 0) return ret;
  }
  return (ssize_t)rw_clamp(count);
}

}  // namespace

ssize_t rw_area_check(int read_write, file *f, const loff_t *ppos, size_t count) {
  return rw_area_check_inline(read_write, f, ppos, count);
}

namespace {

// One synchronous call of a read-iter or write-iter operation at *pos.
// Reads report the new position whatever the result, writes only after a
// transfer.
ssize_t call_iter(file *f, ssize_t (*fn)(io_control_block *, iov_iter *), iov_iter *iter, loff_t *pos,
                  bool store_always) {
  io_control_block kiocb;
  init_io_control_block(&kiocb, f);
  kiocb.ki_pos = *pos;
  ssize_t ret = fn(&kiocb, iter);
  BUG_ON(ret == -EIOCBQUEUED);
  if (store_always || ret > 0) *pos = kiocb.ki_pos;
  return ret;
}

}  // namespace

namespace {

// __vfs_read and __vfs_write: the plain operation, else the iterator
// operation over one user segment at *pos.
// With Private, *pos is the caller's own local: the plain operations get a
// copy of it, so that on the iterator path it can stay in registers.
template <int Dir, bool Private = false>
__always_inline ssize_t rw_call(file *f, char *buf, size_t count, loff_t *pos) {
  const file_operations *op = f->f_op;
  if (__builtin_expect(Dir == READ ? !!op->read : !!op->write, 1)) {
    loff_t p = *pos;
    loff_t *at = Private ? &p : pos;
    ssize_t ret = Dir == READ ? op->read(f, buf, count, at) : op->write(f, buf, count, at);
    if (Private) *pos = p;
    return ret;
  }
  ssize_t (*fn)(io_control_block *, iov_iter *) = Dir == READ ? op->read_iter : op->write_iter;
  if (!fn) return -EINVAL;
  iovec iov = {uaddr(buf), (u32)count};
  iov_iter iter;
  iov_iter_init(&iter, Dir, &iov, 1, count);
  io_control_block kiocb;
  init_io_control_block(&kiocb, f);
  kiocb.ki_pos = *pos;
  ssize_t ret = fn(&kiocb, &iter);
  BUG_ON(ret == -EIOCBQUEUED);
  // Reads report the new position whatever the result, writes only after
  // a transfer.
  if (Dir == READ || ret > 0) *pos = kiocb.ki_pos;
  return ret;
}

// A regular file's write inside the super block's write-freeze guard.
noinline ssize_t rw_write_frozen_guard(file *f, char *buf, size_t count, loff_t *pos) {
  super_block *sb = f->f_inode->i_sb;
  sb_start_write(sb);
  ssize_t ret = rw_call<WRITE>(f, buf, count, pos);
  sb_end_write(sb);
  return ret;
}

// The mode bits and the buffer: 0 or the refusal.
template <int Dir> __always_inline int rw_access_refused(const file *f, const char *buf, size_t count) {
  constexpr fmode_t may = Dir == READ ? FMODE_READ : FMODE_WRITE;
  constexpr fmode_t can = Dir == READ ? FMODE_CAN_READ : FMODE_CAN_WRITE;
  fmode_t mode = f->f_mode;
  if ((mode & (may | can)) != (may | can)) return (mode & may) ? -EINVAL : -EBADF;
  if (!access_ok(uaddr(buf), (u32)count)) return -EFAULT;
  return 0;
}

// The access or modification notification of a file someone watches, out
// of line: its calls' arguments would otherwise take registers of the
// transfer's frame.
template <int Dir> noinline void rw_notify(file *f) {
  if (Dir == READ) fsnotify_access(f);
  else fsnotify_modify(f);
}

// The transfer of `count` checked bytes.
template <int Dir, bool Private>
__always_inline ssize_t rw_transfer_only(file *f, char *buf, size_t count, loff_t *pos) {
  if constexpr (Dir == READ) {
    return rw_call<READ, Private>(f, buf, count, pos);
  } else if (S_ISREG(f->f_inode->i_mode)) {
    loff_t p = *pos;
    ssize_t ret = rw_write_frozen_guard(f, buf, count, &p);
    *pos = p;
    return ret;
  } else {
    return rw_call<WRITE, Private>(f, buf, count, pos);
  }
}

// The access or modification notification of a transfer that moved bytes.
template <int Dir> __always_inline void rw_notify_moved(file *f, ssize_t ret) {
  if (ret > 0 && !(f->f_mode & FMODE_NONOTIFY) && !fsnotify_file_unwatched(f)) rw_notify<Dir>(f);
}

// The transfer and its notification.
template <int Dir, bool Private>
__always_inline ssize_t rw_transfer(file *f, char *buf, size_t count, loff_t *pos) {
  ssize_t ret = rw_transfer_only<Dir, Private>(f, buf, count, pos);
  rw_notify_moved<Dir>(f, ret);
  return ret;
}

// vfs_read and vfs_write, inline also in the read and write calls' whole
// path.
template <int Dir, bool Private = false>
__always_inline ssize_t rw_checked(file *f, char *buf, size_t count, loff_t *pos) {
  if (int err = rw_access_refused<Dir>(f, buf, count)) return err;
  ssize_t ret = rw_area_check_inline(Dir, f, pos, count);
  if (ret < 0) return ret;
  return rw_transfer<Dir, Private>(f, buf, (size_t)ret, pos);
}

}  // namespace

ssize_t __vfs_read(file *f, char *buf, size_t count, loff_t *pos) { return rw_call<READ>(f, buf, count, pos); }

ssize_t __vfs_write(file *f, const char *buf, size_t count, loff_t *pos) {
  return rw_call<WRITE>(f, const_cast<char *>(buf), count, pos);
}

ssize_t vfs_read(file *f, char *buf, size_t count, loff_t *pos) { return rw_checked<READ>(f, buf, count, pos); }

ssize_t vfs_write(file *f, const char *buf, size_t count, loff_t *pos) {
  return rw_checked<WRITE>(f, const_cast<char *>(buf), count, pos);
}

ssize_t __kernel_write(file *f, const char *buf, size_t count, loff_t *pos) {
  if (!(f->f_mode & FMODE_CAN_WRITE)) return -EINVAL;
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  if (count > MAX_RW_COUNT) count = MAX_RW_COUNT;
  return __vfs_write(f, buf, count, pos);
}

ssize_t vfs_iter_read(file *f, iov_iter *iter, loff_t *ppos) {
  if (!f->f_op->read_iter) return -EINVAL;
  return call_iter(f, f->f_op->read_iter, iter, ppos, false);
}

ssize_t vfs_iter_write(file *f, iov_iter *iter, loff_t *ppos) {
  if (!f->f_op->write_iter) return -EINVAL;
  iter->type |= WRITE;
  return call_iter(f, f->f_op->write_iter, iter, ppos, false);
}

namespace {

// A transfer at the file position, stored back unless it failed.
template <typename Fn> long at_file_position(unsigned fd, Fn fn) {
  fd_handle h = fdget_pos_inline(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  loff_t pos = f->f_pos;
  ssize_t ret = fn(f, &pos);
  if (ret >= 0) f->f_pos = pos;
  fd_handle_put(h);
  return ret;
}

// A transfer at a given position, which the file must allow; the file
// position is not touched.
template <typename Fn> long at_given_position(unsigned fd, loff_t pos, fmode_t allowed, Fn fn) {
  if (pos < 0) return -EINVAL;
  fd_handle h = __fdget(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  ssize_t ret = (f->f_mode & allowed) ? fn(f, &pos) : -ESPIPE;
  fd_handle_put(h);
  return ret;
}

}  // namespace

namespace {

// The read and write calls' whole path: the general descriptor lookup and
// the mandatory-lock test with its calls.
template <int Dir> noinline long rw_at_file_position(unsigned fd, u32 buf, size_t count) {
  return at_file_position(fd,
                          [&](file *f, loff_t *pos) { return rw_checked<Dir, true>(f, uptr_c(buf), count, pos); });
}

// The read and write calls where the light lookup applies and the inode
// has no mandatory locks: the same steps, none of which calls out before
// the transfer, so that the frame keeps only what the transfer's end needs.
// Every step before the transfer only tests, so the whole path can start
// over where this one does not apply.
template <int Dir> __always_inline long rw_light(unsigned fd, u32 buf, size_t count) {
  file *f = fdget_pos_light(fd);
  if (!f) return rw_at_file_position<Dir>(fd, buf, count);
  char *ubuf = uptr_c(buf);
  if (int err = rw_access_refused<Dir>(f, ubuf, count)) return err;
  loff_t pos = f->f_pos;
  if (int err = rw_range_refused(f, pos, count)) return err;
  // The lock context first: a file without one needs no count test.
  if (locks_mandatory_locked(file_inode(f)) && count) return rw_at_file_position<Dir>(fd, buf, count);
  // The position is stored before the notification, which does not read
  // it, so that it need not be kept across that call.
  ssize_t ret = rw_transfer_only<Dir, Dir == READ>(f, ubuf, rw_clamp(count), &pos);
  if (ret >= 0) f->f_pos = pos;
  rw_notify_moved<Dir>(f, ret);
  return ret;
}

}  // namespace

long sys_read(unsigned int fd, u32 buf, size_t count) { return rw_light<READ>(fd, buf, count); }

long sys_write(unsigned int fd, u32 buf, size_t count) { return rw_light<WRITE>(fd, buf, count); }

long sys_pread64(unsigned int fd, u32 buf, size_t count, u32, u32 pos_hi, u32 pos_lo) {
  return at_given_position(fd, arg64(pos_hi, pos_lo), FMODE_PREAD,
                           [&](file *f, loff_t *pos) { return vfs_read(f, uptr_c(buf), count, pos); });
}

long sys_pwrite64(unsigned int fd, u32 buf, size_t count, u32, u32 pos_hi, u32 pos_lo) {
  return at_given_position(fd, arg64(pos_hi, pos_lo), FMODE_PWRITE,
                           [&](file *f, loff_t *pos) { return vfs_write(f, uptr_c(buf), count, pos); });
}

namespace {

// One vectored transfer: the iterator operation when the file has one,
// else the plain operation once per segment.
ssize_t do_readv_writev(int type, file *f, u32 uvector, unsigned long nr_segs, loff_t *pos) {
  iovec stack[UIO_FASTIOV], *iov = stack;
  iov_iter iter;
  ssize_t ret = import_iovec(type, uvector, (unsigned)nr_segs, UIO_FASTIOV, &iov, &iter);
  if (ret < 0) return ret;
  const iovec *vec = iter.iov;
  size_t tot_len = iov_iter_count(&iter);
  if (!tot_len) goto out;
  ret = rw_area_check(type, f, pos, tot_len);
  if (ret < 0) goto out;
  {
    bool reg_write = type == WRITE && S_ISREG(f->f_inode->i_mode);
    if (reg_write) sb_start_write(f->f_inode->i_sb);
    auto iter_fn = type == READ ? f->f_op->read_iter : f->f_op->write_iter;
    if (iter_fn) {
      ret = call_iter(f, iter_fn, &iter, pos, true);
    } else {
      ret = 0;
      for (unsigned long seg = 0; seg < nr_segs; seg++) {
        char *base = uptr_c(vec[seg].iov_base);
        size_t len = vec[seg].iov_len;
        ssize_t nr = type == READ ? f->f_op->read(f, base, len, pos) : f->f_op->write(f, base, len, pos);
        if (nr < 0) {
          if (!ret) ret = nr;
          break;
        }
        ret += nr;
        if ((size_t)nr != len) break;
      }
    }
    if (reg_write) sb_end_write(f->f_inode->i_sb);
  }
out:
  kfree(iov);
  return ret;
}

}  // namespace

ssize_t vfs_readv(file *f, u32 vec, unsigned long vlen, loff_t *pos) {
  if (!(f->f_mode & FMODE_READ)) return -EBADF;
  if (!(f->f_mode & FMODE_CAN_READ)) return -EINVAL;
  ssize_t ret = do_readv_writev(READ, f, vec, vlen, pos);
  if (ret > 0) fsnotify_access(f);
  return ret;
}

ssize_t vfs_writev(file *f, u32 vec, unsigned long vlen, loff_t *pos) {
  if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
  if (!(f->f_mode & FMODE_CAN_WRITE)) return -EINVAL;
  ssize_t ret = do_readv_writev(WRITE, f, vec, vlen, pos);
  if (ret > 0) fsnotify_modify(f);
  return ret;
}

long sys_readv(unsigned long fd, u32 vec, unsigned long vlen) {
  return at_file_position((unsigned)fd, [&](file *f, loff_t *pos) { return vfs_readv(f, vec, vlen, pos); });
}

long sys_writev(unsigned long fd, u32 vec, unsigned long vlen) {
  return at_file_position((unsigned)fd, [&](file *f, loff_t *pos) { return vfs_writev(f, vec, vlen, pos); });
}

long sys_preadv(unsigned long fd, u32 vec, unsigned long vlen, u32 pos_l, u32 pos_h) {
  return at_given_position((unsigned)fd, arg64(pos_h, pos_l), FMODE_PREAD,
                           [&](file *f, loff_t *pos) { return vfs_readv(f, vec, vlen, pos); });
}

long sys_pwritev(unsigned long fd, u32 vec, unsigned long vlen, u32 pos_l, u32 pos_h) {
  return at_given_position((unsigned)fd, arg64(pos_h, pos_l), FMODE_PWRITE,
                           [&](file *f, loff_t *pos) { return vfs_writev(f, vec, vlen, pos); });
}

namespace {

// sendfile: `count` bytes from the input at *ppos (or its file position)
// to the output at its file position, through the task's private pipe.
long do_sendfile(unsigned out_fd, unsigned in_fd, loff_t *ppos, size_t count, loff_t max) {
  fd_handle hin = __fdget(in_fd);
  file *in = fd_handle_file(hin);
  if (!in) return -EBADF;
  long retval = -EBADF;
  fd_handle hout = 0;
  file *out = nullptr;
  loff_t pos, out_pos;
  if (!(in->f_mode & FMODE_READ)) goto put_in;
  retval = -ESPIPE;
  if (!ppos) {
    pos = in->f_pos;
  } else {
    pos = *ppos;
    if (!(in->f_mode & FMODE_PREAD)) goto put_in;
  }
  retval = rw_area_check(READ, in, &pos, count);
  if (retval < 0) goto put_in;
  count = (size_t)retval;
  retval = -EBADF;
  hout = __fdget(out_fd);
  out = fd_handle_file(hout);
  if (!out) goto put_in;
  if (!(out->f_mode & FMODE_WRITE)) goto put_out;
  out_pos = out->f_pos;
  retval = rw_area_check(WRITE, out, &out_pos, count);
  if (retval < 0) goto put_out;
  count = (size_t)retval;
  if (!max) {
    loff_t a = file_inode(in)->i_sb->s_maxbytes, b = file_inode(out)->i_sb->s_maxbytes;
    max = a < b ? a : b;
  }
  if (pos + (loff_t)count > max) {
    retval = -EOVERFLOW;
    if (pos >= max) goto put_out;
    count = (size_t)(max - pos);
  }
  {
    bool reg = S_ISREG(file_inode(out)->i_mode);
    if (reg) sb_start_write(file_inode(out)->i_sb);
    retval = do_splice_direct(in, &pos, out, &out_pos, count, 0);
    if (reg) sb_end_write(file_inode(out)->i_sb);
  }
  if (retval > 0) {
    out->f_pos = out_pos;
    if (ppos)
      *ppos = pos;
    else
      in->f_pos = pos;
  }
  if (pos > max) retval = -EOVERFLOW;
put_out:
  fd_handle_put(hout);
put_in:
  fd_handle_put(hin);
  return retval;
}

}  // namespace

long sys_sendfile(int out_fd, int in_fd, u32 offset, size_t count) {
  if (!offset) return do_sendfile((unsigned)out_fd, (unsigned)in_fd, nullptr, count, 0);
  u32 off32;
  if (get_user_u32(off32, offset)) return -EFAULT;
  loff_t pos = (s32)off32;
  long ret = do_sendfile((unsigned)out_fd, (unsigned)in_fd, &pos, count, 0x7fffffff);
  if (put_user_u32((u32)pos, offset)) return -EFAULT;
  return ret;
}

long sys_sendfile64(int out_fd, int in_fd, u32 offset, size_t count) {
  if (!offset) return do_sendfile((unsigned)out_fd, (unsigned)in_fd, nullptr, count, 0);
  loff_t pos;
  if (copy_from_user(&pos, offset, sizeof pos)) return -EFAULT;
  long ret = do_sendfile((unsigned)out_fd, (unsigned)in_fd, &pos, count, 0);
  if (copy_to_user(offset, &pos, sizeof pos)) return -EFAULT;
  return ret;
}
