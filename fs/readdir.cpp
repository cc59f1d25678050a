// Directory reading: the driver around a file system's iterate operation
// and the three user record formats (the one-entry readdir, getdents with
// 32-bit fields, getdents64). The directory's mutex is held across the
// whole iteration, so concurrent readers of one descriptor see consecutive
// entries.
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/namei.h>
#include <veska/readdir.h>
#include <veska/uaccess.h>

// Feeds directory entries from a file system's iterate operation to user memory. Each system call
// sets up a callback structure whose actor formats one entry, and passes it to iterate_dir, which
// runs the operation and carries the position between the file and the context. An actor returns 0
// to go on and a negative value to stop, and leaves its outcome in the structure, from which the
// call then works out its return value.
int iterate_dir(file *f, dir_iter_ctx *ctx) {
  inode *ino = f->f_inode;
  if (!f->f_op->iterate) return -ENOTDIR;
  int res = mutex_lock_killable(&ino->i_mutex);
  if (res) return -EINTR;
  res = -ENOENT;
  // A directory can be removed while a descriptor still holds it open. The flag is tested under
  // the mutex, so the answer holds for the whole iteration.
  if (!(ino->i_flags & S_DEAD)) {
    ctx->pos = f->f_pos;
    res = f->f_op->iterate(f, ctx);
    // Stored whatever iterate returned, so entries delivered before an error are not delivered
    // again.
    f->f_pos = ctx->pos;
    if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
  }
  mutex_unlock(&ino->i_mutex);
  return res;
}

namespace {

// Stores bytes at a user address already checked by the caller.
bool put_bytes(u32 to, const void *from, u32 n) { return __copy_user(uptr(to), from, n, (const u8 *)from + n) == 0; }
bool put_u16(u32 to, u16 v) { return __put_user_u16(v, to) == 0; }
bool put_u32(u32 to, u32 v) { return __put_user_u32(v, to) == 0; }
// High word first, the big-endian layout of a 64-bit field: 0x100000002 stores 1 at to and 2 at to
// + 4.
bool put_u64(u32 to, u64 v) { return put_u32(to, (u32)(v >> 32)) && put_u32(to + 4, (u32)v); }

struct readdir_callback {
  // Has to stay the first member, because the actor casts the context pointer back to the whole
  // structure.
  dir_iter_ctx ctx;
  u32 dirent;
  // 0 until an entry arrives, 1 once one is stored, or a negative error.
  int result;
};

int fillonedir(dir_iter_ctx *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned) {
  readdir_callback *buf = (readdir_callback *)ctx;
  // A second entry stops the iteration, as the record holds just one.
  if (buf->result) return -EINVAL;
  if (ino >> 32) {
    buf->result = -EOVERFLOW;
    return -EOVERFLOW;
  }
  buf->result = 1;
  u32 d = buf->dirent;
  char nul = 0;
  // The name starts at byte 10 and is followed by a NUL, so \"abc\" needs 10 + 3 + 1 = 14 bytes.
  if (!access_ok(d, (u32)(10 + namlen + 1)) || !put_u32(d, (u32)ino) || !put_u32(d + 4, (u32)offset) ||
      !put_u16(d + 8, (u16)namlen) || !put_bytes(d + 10, name, (u32)namlen) || !put_bytes(d + 10 + namlen, &nul, 1)) {
    buf->result = -EFAULT;
    return -EFAULT;
  }
  return 0;
}

struct getdents_callback {
  dir_iter_ctx ctx;
  u32 current_dir;
  // User address of the last complete record, 0 while there is none.
  u32 previous;
  // Bytes still free in the user buffer.
  int count;
  int error;
};

int filldir(dir_iter_ctx *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned d_type) {
  getdents_callback *buf = (getdents_callback *)ctx;
  int reclen = getdents_reclen(namlen);
  // Set in advance for a record that does not fit. It reaches the user only if no record was
  // stored, since getdents_common otherwise returns a byte count.
  buf->error = -EINVAL;
  if (reclen > buf->count) return -EINVAL;
  if (ino >> 32) {
    buf->error = -EOVERFLOW;
    return -EOVERFLOW;
  }
  // offset is this entry's own position, which is what the previous record's next-entry field must
  // hold. Each record is therefore completed one call late, and the last one by getdents_common.
  if (buf->previous && !put_u32(buf->previous + 4, (u32)offset)) goto efault;
  {
    u32 d = buf->current_dir;
    char nul = 0;
    // The type goes into the record's last byte, after the name, its NUL and any padding.
    if (!put_u32(d, (u32)ino) || !put_u16(d + 8, (u16)reclen) || !put_bytes(d + 10, name, (u32)namlen) ||
        !put_bytes(d + 10 + namlen, &nul, 1) ||
        __put_user_u8(d_type, d + (u32)reclen - 1))
      goto efault;
    buf->previous = d;
    buf->current_dir = d + (u32)reclen;
    buf->count -= reclen;
  }
  return 0;
efault:
  buf->error = -EFAULT;
  return -EFAULT;
}

int filldir64(dir_iter_ctx *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned d_type) {
  getdents_callback *buf = (getdents_callback *)ctx;
  int reclen = getdents64_reclen(namlen);
  buf->error = -EINVAL;
  if (reclen > buf->count) return -EINVAL;
  if (buf->previous && !put_u64(buf->previous + 8, (u64)offset)) goto efault;
  {
    u32 d = buf->current_dir;
    char nul = 0;
    // Here the type has a fixed place before the name, at byte 18. The next-entry field is zeroed
    // until the following entry's position is known.
    if (!put_u64(d, ino) || !put_u64(d + 8, 0) || !put_u16(d + 16, (u16)reclen) || __put_user_u8(d_type, d + 18) ||
        !put_bytes(d + 19, name, (u32)namlen) || !put_bytes(d + 19 + namlen, &nul, 1))
      goto efault;
    buf->previous = d;
    buf->current_dir = d + (u32)reclen;
    buf->count -= reclen;
  }
  return 0;
efault:
  buf->error = -EFAULT;
  return -EFAULT;
}

long getdents_common(unsigned fd, u32 dirent, unsigned count, bool wide) {
  // One check of the whole buffer lets the actors use the unchecked stores, as they never go past
  // count.
  if (!access_ok(dirent, count)) return -EFAULT;
  fd_handle h = __fdget(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  getdents_callback buf = {};
  buf.ctx.actor = wide ? filldir64 : filldir;
  buf.current_dir = dirent;
  buf.count = (int)count;
  long error = iterate_dir(f, &buf.ctx);
  // With no record stored this gives 0 at the end of the directory, or the actor's error, such as
  // -EINVAL for a buffer too small for the first entry.
  if (error >= 0) error = buf.error;
  if (buf.previous) {
    // The last record's next-entry field is where a following call resumes.
    bool ok = wide ? put_u64(buf.previous + 8, (u64)buf.ctx.pos) : put_u32(buf.previous + 4, (u32)buf.ctx.pos);
    // Stored records outrank an error that came after them. With count 100 and records of 24 and
    // 32 bytes, 44 remain and the call returns 56.
    error = ok ? (long)count - buf.count : -EFAULT;
  }
  fd_handle_put(h);
  return error;
}

}  // namespace

long sys_old_readdir(unsigned int fd, u32 dirent, unsigned int) {
  fd_handle h = __fdget(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  readdir_callback buf = {};
  buf.ctx.actor = fillonedir;
  buf.dirent = dirent;
  long error = iterate_dir(f, &buf.ctx);
  // Replaces iterate's value with 1 for a stored entry or with the actor's error; at the end of
  // the directory result is still 0 and iterate's own value stands.
  if (buf.result) error = buf.result;
  fd_handle_put(h);
  return error;
}

long sys_getdents(unsigned int fd, u32 dirent, unsigned int count) { return getdents_common(fd, dirent, count, false); }
long sys_getdents64(unsigned int fd, u32 dirent, unsigned int count) { return getdents_common(fd, dirent, count, true); }
