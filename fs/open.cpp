// Opening and closing files, and the calls that live beside open:
// truncation, fallocate, access, chdir/fchdir/chroot, the chmod and chown
// families.
#include <veska/fs.h>
#include <veska/tty.h>
#include <veska/filelock.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fsnotify.h>
#include <veska/fs_struct.h>
#include <veska/mount.h>
#include <veska/open.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/stat.h>

// The secure bit that keeps root's powers tied to the effective id.
#define SECBIT_NO_SETUID_FIXUP 0x4u

// Super-block flags read here.
#define SB_NOEXEC 0x8u

namespace {

// What an open asks of the inode, by access mode.
constexpr int acc_mode_of(unsigned flags) {
  // The access-mode bits are the index, so O_RDONLY (0) gives MAY_READ, O_WRONLY (1) gives
  // MAY_WRITE and O_RDWR (2) gives both. The leftover value 3 is held to the strictest demand,
  // read and write together.
  constexpr int table[4] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE};
  return table[flags & O_ACCMODE];
}

// Every hook here is null. file_open_setup gives this table to O_PATH files so that f_op can still
// be dereferenced, and code that tests a hook first, like the flush test in filp_close, finds
// nothing to run.
constinit const file_operations path_only_fops = {};

}  // namespace

// Turns raw open flags into the open_intent that the path walk works from. The only failure is
// -EINVAL on the __O_TMPFILE branch; op is then only partly filled and must not be used.
int open_intent_build(unsigned flags, umode_t mode, open_intent *op) {
  // The mode matters only if the call may create a file, and what it creates is a regular file. In
  // other cases it becomes 0, so a stray third argument to a plain open has no effect.
  op->mode = (flags & (O_CREAT | __O_TMPFILE)) ? (umode_t)((mode & S_IALLUGO) | S_IFREG) : 0;
  // Close-on-exec belongs to the descriptor, not to the open file. Only this local copy loses the
  // bit; open_by_name_at still passes its own unstripped flags to get_unused_fd_flags.
  flags &= ~(FMODE_NONOTIFY | O_CLOEXEC);
  // Full sync includes data sync, so code that cares only about data can test O_DSYNC alone.
  if (flags & __O_SYNC) flags |= O_DSYNC;
  int acc_mode;
  if (flags & __O_TMPFILE) {
    // The whole O_TMPFILE pattern must be present and O_CREAT absent; an incomplete pattern or a
    // mix with O_CREAT is refused.
    if ((flags & (O_TMPFILE | O_CREAT)) != O_TMPFILE) return -EINVAL;
    acc_mode = MAY_OPEN | acc_mode_of(flags);
    if (!(acc_mode & MAY_WRITE)) return -EINVAL;
  } else if (flags & O_PATH) {
    // The other flags are dropped without an error, so the O_TRUNC, O_APPEND and O_CREAT tests
    // below cannot fire for O_PATH. An acc_mode of 0 asks for no access to the object itself.
    flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
    acc_mode = 0;
  } else {
    acc_mode = MAY_OPEN | acc_mode_of(flags);
  }
  op->open_flag = flags;
  // Truncating changes the contents, so write permission is needed even for a read-only open:
  // O_RDONLY | O_TRUNC ends up with MAY_OPEN | MAY_READ | MAY_WRITE.
  if (flags & O_TRUNC) acc_mode |= MAY_WRITE;
  if (flags & O_APPEND) acc_mode |= MAY_APPEND;
  op->acc_mode = acc_mode;
  op->intent = (flags & O_PATH) ? 0 : LOOKUP_OPEN;
  if (flags & O_CREAT) {
    op->intent |= LOOKUP_CREATE;
    if (flags & O_EXCL) op->intent |= LOOKUP_EXCL;
  }
  int lookup = 0;
  if (flags & O_DIRECTORY) lookup |= LOOKUP_DIRECTORY;
  if (!(flags & O_NOFOLLOW)) lookup |= LOOKUP_FOLLOW;
  op->lookup_flags = lookup;
  return 0;
}

// The flags are checked before the name is fetched, and the descriptor is reserved before the file
// is opened. A full descriptor table therefore fails the call before O_CREAT or O_TRUNC has
// changed anything on disk.
long open_by_name_at(int dfd, u32 uname, unsigned flags, umode_t mode) {
  open_intent op;
  int err = open_intent_build(flags, mode, &op);
  if (err) return err;
  pathname *name = pathname_get_user(uname);
  if (IS_ERR(name)) return PTR_ERR(name);
  int fd = get_unused_fd_flags(flags);
  if (fd >= 0) {
    file *f = path_open_retry(dfd, name, &op);
    if (IS_ERR(f)) {
      put_unused_fd((unsigned)fd);
      fd = (int)PTR_ERR(f);
    } else {
      fsnotify_open(f);
      // Once installed, the descriptor is visible to every thread sharing the table, and one of
      // them may close it at once. That is why the notification comes first and f is not touched
      // afterwards.
      fd_install((unsigned)fd, f);
    }
  }
  pathname_put(name);
  return fd;
}

long sys_open(u32 filename, int flags, int mode) { return open_by_name_at(AT_FDCWD, filename, (unsigned)flags, (umode_t)mode); }
long sys_openat(int dfd, u32 filename, int flags, int mode) {
  return open_by_name_at(dfd, filename, (unsigned)flags, (umode_t)mode);
}
long sys_creat(u32 pathname, int mode) { return sys_open(pathname, O_CREAT | O_WRONLY | O_TRUNC, mode); }

// The name is only borrowed: the caller keeps its reference and drops it, as filp_open does.
file *file_open_pathname(pathname *name, unsigned flags, umode_t mode) {
  open_intent op;
  int err = open_intent_build(flags, mode, &op);
  if (err) return (file *)ERR_PTR(err);
  return path_open_retry(AT_FDCWD, name, &op);
}

file *filp_open(const char *filename, unsigned flags, umode_t mode) {
  pathname *name = pathname_get_kernel(filename);
  if (IS_ERR(name)) return (file *)name;
  file *f = file_open_pathname(name, flags, mode);
  pathname_put(name);
  return f;
}

file *file_open_root(dentry *root, mnt *m, const char *filename, unsigned flags, umode_t mode) {
  open_intent op;
  int err = open_intent_build(flags, mode, &op);
  if (err) return (file *)ERR_PTR(err);
  return path_open_from_root(root, m, filename, &op);
}

// Completes a file whose f_flags and f_path are already set. On success the file holds a path
// reference and, for a write open of a non-special inode, the inode's write access and a mount
// writer. On failure all of these are given back and f_path is cleared, leaving the caller just
// the bare file to dispose of.
int file_open_setup(file *f, inode *ino, int (*open)(inode *, file *)) {
  int error;
  // Seeking and positioned I/O are granted up front; an open hook can take them away again, as
  // nonseekable_open does.
  f->f_mode = open_flags_to_fmode(f->f_flags) | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
  path_get(&f->f_path);
  f->f_inode = ino;
  f->f_mapping = ino->i_mapping;
  if (f->f_flags & O_PATH) {
    // This assignment replaces the mode computed above, so read, write and seek rights all
    // disappear. The early return also skips the lease break and the open hook.
    f->f_mode = FMODE_PATH;
    f->f_op = &path_only_fops;
    return 0;
  }
  // Writing to a device node or FIFO does not alter the file system holding the node, so special
  // files take neither count.
  if ((f->f_mode & FMODE_WRITE) && !special_file(ino->i_mode)) {
    error = get_write_access(ino);
    if (error) goto cleanup_file;
    error = mnt_writer_enter(f->f_path.mnt);
    if (error) {
      put_write_access(ino);
      goto cleanup_file;
    }
    // Records that both counts are held. cleanup_all tests this bit, so a failed read-only open
    // does not release counts it never took.
    f->f_mode |= FMODE_WRITER;
  }
  if (S_ISREG(ino->i_mode)) f->f_mode |= FMODE_ATOMIC_POS;
  f->f_op = ino->i_fop;
  if (!f->f_op) {
    WARN(1, "fs/open: no file operations for inode %lu\n", ino->i_ino);
    error = -ENODEV;
    goto cleanup_all;
  }
  error = break_lease(ino, f->f_flags);
  if (error) goto cleanup_all;
  // A hook passed by the caller wins over the one in f_op. If neither exists, the open needs no
  // further work and succeeds.
  if (!open) open = f->f_op->open;
  if (open) {
    error = open(ino, f);
    if (error) goto cleanup_all;
  }
  // Evaluated after the open hook because the hook receives f and may change its mode or
  // operations. A file open for reading without a read method therefore lacks FMODE_CAN_READ.
  if ((f->f_mode & FMODE_READ) && (f->f_op->read || f->f_op->read_iter)) f->f_mode |= FMODE_CAN_READ;
  if ((f->f_mode & FMODE_WRITE) && (f->f_op->write || f->f_op->write_iter)) f->f_mode |= FMODE_CAN_WRITE;
  // These flags have done their work by now; clearing them leaves just the lasting ones in
  // f_flags.
  f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  file_ra_state_init(&f->f_ra, f->f_mapping);
  return 0;

cleanup_all:
  if (f->f_mode & FMODE_WRITER) {
    put_write_access(ino);
    mnt_writer_leave(f->f_path.mnt);
  }
cleanup_file:
  path_put(&f->f_path);
  f->f_path = {};
  f->f_inode = nullptr;
  return error;
}

// Opens f on d and reports success through *opened, which lets the caller tell a live file from an
// unopened one. A second call for the same open would take the references twice, hence the BUG_ON.
int finish_open(file *f, dentry *d, int (*open)(inode *, file *), int *opened) {
  BUG_ON(*opened & FILE_OPENED);
  f->f_path.dentry = d;
  int error = file_open_setup(f, d->d_inode, open);
  if (!error) *opened |= FILE_OPENED;
  return error;
}

// Returns 1, which is neither success (0) nor a negative errno: the dentry is recorded but the
// file was not opened. No reference is taken here.
int finish_no_open(file *f, dentry *d) {
  f->f_path.dentry = d;
  return 1;
}

int open_direct_check(file *f) { return (f->f_flags & O_DIRECT) ? -EINVAL : 0; }

int file_open_dentry(const path *p, file *f, const cred *) {
  inode *ino = p->dentry->d_inode;
  // A layered file system can choose the inode that really serves this open, based on the flags.
  // f_path keeps the dentry that was asked for, so f_inode may differ from that dentry's own
  // inode.
  if (ino && (p->dentry->d_flags & DCACHE_OP_SELECT_INODE)) {
    ino = p->dentry->d_op->d_select_inode(p->dentry, f->f_flags);
    if (IS_ERR(ino)) return (int)PTR_ERR(ino);
  }
  f->f_path = *p;
  return file_open_setup(f, ino, nullptr);
}

file *dentry_open(const path *p, unsigned flags, const cred *c) {
  BUG_ON(!p->mnt);
  file *f = file_alloc_empty();
  if (IS_ERR(f)) return f;
  f->f_flags = flags;
  int error = file_open_dentry(p, f, c);
  // The two failures need different endings. Here the open never completed and setup has undone
  // itself, so only the file is discarded; after a completed open, as below, fput has to run the
  // full release.
  if (error) {
    file_put_unopened(f);
    return (file *)ERR_PTR(error);
  }
  error = open_direct_check(f);
  if (error) {
    fput(f);
    return (file *)ERR_PTR(error);
  }
  return f;
}

int generic_file_open(inode *ino, file *f) {
  // A caller that did not declare large-file support cannot open a file whose size is beyond
  // MAX_NON_LFS; a size of exactly MAX_NON_LFS still passes.
  if (!(f->f_flags & O_LARGEFILE) && ino->i_size > MAX_NON_LFS) return -EOVERFLOW;
  return 0;
}

int nonseekable_open(inode *, file *f) {
  f->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
  return 0;
}

char *file_path(file *f, char *buf, int buflen) { return d_path(&f->f_path, buf, buflen); }

int filp_close(file *f, files_table *id) {
  // A count of zero means the last reference is already gone, so neither the hooks nor fput may
  // touch the file.
  if (!file_count(f)) {
    printk(KERN_ERR "VFS: Close: file count is 0\n");
    return 0;
  }
  int retval = 0;
  // A flush error is what close reports, but it does not stop the close: the locks and the
  // reference are dropped regardless.
  if (f->f_op->flush) retval = f->f_op->flush(f, id);
  // Path-only files never hold locks.
  if (!(f->f_mode & FMODE_PATH)) locks_remove_posix(f, id);
  fput(f);
  return retval;
}

long sys_close(unsigned int fd) {
  int ret = fd_close_in(current->files, fd);
  // The descriptor is gone already: the call must not be restarted.
  if (ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND || ret == -ERESTART_RESTARTBLOCK)
    ret = -EINTR;
  return ret;
}

// ---------------------------------------------------------------------------
// Truncation and fallocate.

int dentry_truncate(dentry *d, loff_t length, unsigned extra, file *filp) {
  if (length < 0) return -EINVAL;
  inode_attr_change newattrs = {};
  newattrs.ia_size = length;
  newattrs.ia_valid = ATTR_SIZE | extra;
  if (filp) {
    newattrs.ia_file = filp;
    newattrs.ia_valid |= ATTR_FILE;
  }
  // The result is negative for an error, 0 for nothing to do, or a set of ATTR_ bits to add. Those
  // bits travel in the same notify_change as the size, with ATTR_FORCE because a caller allowed to
  // write the file need not be allowed to change its mode.
  int ret = dentry_needs_remove_privs(d);
  if (ret < 0) return ret;
  if (ret) newattrs.ia_valid |= (unsigned)ret | ATTR_FORCE;
  inode *ino = d->d_inode;
  mutex_lock(&ino->i_mutex);
  ret = notify_change(d, &newattrs, nullptr);
  mutex_unlock(&ino->i_mutex);
  return ret;
}

long vfs_truncate(const path *p, loff_t length) {
  inode *ino = p->dentry->d_inode;
  if (S_ISDIR(ino->i_mode)) return -EISDIR;
  if (!S_ISREG(ino->i_mode)) return -EINVAL;
  long error = mnt_want_write(p->mnt);
  if (error) return error;
  error = inode_permission(ino, MAY_WRITE);
  if (!error && (ino->i_flags & S_APPEND)) error = -EPERM;
  if (!error) {
    // Write access is held across the whole size change and put back on each path after it was
    // obtained, including a failed lease break.
    error = get_write_access(ino);
    if (!error) {
      error = break_lease(ino, O_WRONLY);
      if (!error && locks_mandatory_locked(ino)) {
        // The bytes the truncation adds or removes must be free of others' locks.
        loff_t size = ino->i_size;
        // The range runs between the old and new ends. With size 100, length 40 gives from 40, n
        // 60, and length 150 gives from 100, n 50. An equal length gives n 0 and skips the check.
        loff_t from = size < length ? size : length, n = size < length ? length - size : size - length;
        if (n) error = locks_mandatory_area(2, ino, nullptr, from, n);
      }
      if (!error) error = dentry_truncate(p->dentry, length, 0, nullptr);
      put_write_access(ino);
    }
  }
  mnt_drop_write(p->mnt);
  return error;
}

namespace {

long truncate_by_name(u32 pathname, loff_t length) {
  if (length < 0) return -EINVAL;
  return with_user_path(AT_FDCWD, pathname, LOOKUP_FOLLOW, [&](const path *p) { return vfs_truncate(p, length); });
}

// Truncates through a descriptor. small limits length to MAX_NON_LFS, and opening the file with
// O_LARGEFILE lifts that limit.
long truncate_by_fd(unsigned fd, loff_t length, bool small) {
  if (length < 0) return -EINVAL;
  fd_handle h = __fdget(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  long error = -EINVAL;
  if (f->f_flags & O_LARGEFILE) small = false;
  inode *ino = f->f_inode;
  // The right to write was settled at open time, so FMODE_WRITE is tested here instead of the
  // inode's permissions, which may have changed since.
  if (!S_ISREG(ino->i_mode) || !(f->f_mode & FMODE_WRITE)) goto out;
  if (small && length > MAX_NON_LFS) goto out;
  error = -EPERM;
  if (ino->i_flags & S_APPEND) goto out;
  error = locks_mandatory_locked(ino) ? locks_mandatory_check_file(f) : 0;
  if (!error) error = break_lease(ino, O_WRONLY);
  if (error) goto out;
  sb_start_write(ino->i_sb);
  error = dentry_truncate(f->f_path.dentry, length, ATTR_MTIME | ATTR_CTIME, f);
  sb_end_write(ino->i_sb);
out:
  fd_handle_put(h);
  return error;
}

// Widening before the shift matters, since shifting a 32-bit value by 32 is undefined. For
// example, hi 1 and lo 0 give 4294967296.
inline loff_t arg64(u32 hi, u32 lo) { return (loff_t)(((u64)hi << 32) | lo); }

}  // namespace

long sys_truncate(u32 path, long length) { return truncate_by_name(path, length); }
long sys_ftruncate(unsigned int fd, unsigned long length) { return truncate_by_fd(fd, (long)length, true); }
long sys_truncate64(u32 path, u32, u32 len_hi, u32 len_lo) { return truncate_by_name(path, arg64(len_hi, len_lo)); }
long sys_ftruncate64(unsigned int fd, u32, u32 len_hi, u32 len_lo) {
  return truncate_by_fd(fd, arg64(len_hi, len_lo), false);
}

// Vets a preallocation or range operation, then hands it to the file system. Malformed requests
// are refused before the file is examined, so their error does not depend on what f is.
long vfs_fallocate(file *f, int mode, loff_t offset, loff_t len) {
  inode *ino = f->f_inode;
  if (offset < 0 || len <= 0) return -EINVAL;
  if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_ZERO_RANGE |
               FALLOC_FL_INSERT_RANGE))
    return -EOPNOTSUPP;
  if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
    return -EOPNOTSUPP;
  // Punching a hole never changes the size, so the caller has to say so with KEEP_SIZE.
  if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE)) return -EOPNOTSUPP;
  // Collapsing and inserting shift the data behind the range and so change the size. They must
  // stand alone; even KEEP_SIZE beside them is refused.
  if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE)) return -EINVAL;
  if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE)) return -EINVAL;
  if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
  // An append-only file may still be preallocated (mode 0 or KEEP_SIZE alone), but the modes that
  // alter existing data are refused.
  if ((mode & ~FALLOC_FL_KEEP_SIZE) && (ino->i_flags & S_APPEND)) return -EPERM;
  if (ino->i_flags & S_IMMUTABLE) return -EPERM;
  if (ino->i_flags & S_SWAPFILE) return -ETXTBSY;
  if (S_ISFIFO(ino->i_mode)) return -ESPIPE;
  if (!S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode)) return -ENODEV;
  if (offset + len > ino->i_sb->s_maxbytes || offset + len < 0) return -EFBIG;
  if (!f->f_op->fallocate) return -EOPNOTSUPP;
  sb_start_write(ino->i_sb);
  long ret = f->f_op->fallocate(f, mode, offset, len);
  sb_end_write(ino->i_sb);
  return ret;
}

long sys_fallocate(int fd, int mode, u32 off_hi, u32 off_lo, u32 len_hi, u32 len_lo) {
  fd_handle h = __fdget((unsigned)fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  long error = vfs_fallocate(f, mode, arg64(off_hi, off_lo), arg64(len_hi, len_lo));
  fd_handle_put(h);
  return error;
}

// ---------------------------------------------------------------------------
// access, chdir, fchdir, chroot.

long sys_faccessat(int dfd, u32 filename, int mode) {
  // Only the read, write and execute bits are accepted. Mode 0 passes and in effect asks whether
  // the path can be reached.
  if (mode & ~7) return -EINVAL;
  const cred *old_cred = current_cred();
  cred *override = prepare_creds();
  if (!override) return -ENOMEM;
  override->fsuid = old_cred->uid;
  override->fsgid = old_cred->gid;
  // The check is made for the real ids, so root's powers follow the real
  // uid unless the task asked to keep them.
  if (!(old_cred->securebits & SECBIT_NO_SETUID_FIXUP)) {
    if (override->uid != GLOBAL_ROOT_UID) override->cap_effective = CAP_EMPTY_SET;
    else override->cap_effective = old_cred->cap_permitted;
  }
  // old_cred now holds what override_creds returned, which revert_creds needs. The reference to
  // override is dropped only after the revert, so the task does not run on credentials it has let
  // go.
  old_cred = override_creds(override);
  long res = with_user_path(dfd, filename, LOOKUP_FOLLOW, [&](const path *p) -> long {
    inode *ino = p->dentry->d_inode;
    // Execution is refused for regular files on a noexec mount or super block. On a directory the
    // same bit means search, so directories are not affected.
    if ((mode & MAY_EXEC) && S_ISREG(ino->i_mode) &&
        ((p->mnt->mnt_flags & MF_NOEXEC) || (ino->i_sb->s_flags & SB_NOEXEC)))
      return -EACCES;
    int err = inode_permission(ino, mode | MAY_ACCESS);
    // The read-only test comes last, so a caller without permission sees that error rather than
    // -EROFS. Nothing is written, so the mount is only inspected and no write hold is taken.
    if (!err && (mode & MAY_WRITE) && !special_file(ino->i_mode) && __mnt_is_readonly(p->mnt)) err = -EROFS;
    return err;
  });
  revert_creds(old_cred);
  put_cred(override);
  return res;
}

long sys_access(u32 filename, int mode) { return sys_faccessat(AT_FDCWD, filename, mode); }

namespace {

long change_dir(u32 filename, bool root) {
  return with_user_path(AT_FDCWD, filename, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, [&](const path *p) -> long {
    int error = inode_permission(p->dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    // The capability is tested only after search permission, so an unprivileged chroot to an
    // unsearchable directory reports the permission error.
    if (!error && root && !capable(CAP_SYS_CHROOT)) error = -EPERM;
    if (error) return error;
    if (root) fs_set_root(current->fs, p);
    else fs_set_pwd(current->fs, p);
    return 0;
  });
}

}  // namespace

long sys_chdir(u32 filename) { return change_dir(filename, false); }
long sys_chroot(u32 filename) { return change_dir(filename, true); }

long sys_fchdir(unsigned int fd) {
  fd_handle h = fd_lookup_raw(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  long error = -ENOTDIR;
  // No path walk takes place here to enforce LOOKUP_DIRECTORY, so the type is tested by hand.
  if (S_ISDIR(f->f_inode->i_mode)) {
    error = inode_permission(f->f_inode, MAY_EXEC | MAY_CHDIR);
    if (!error) fs_set_pwd(current->fs, &f->f_path);
  }
  fd_handle_put(h);
  return error;
}

// ---------------------------------------------------------------------------
// vhangup.

long sys_vhangup() {
  if (!capable(CAP_SYS_TTY_CONFIG)) return -EPERM;
  tty_hangup_current_ctty();
  return 0;
}

// ---------------------------------------------------------------------------
// chmod and chown.

namespace {

// Runs one attribute change under the inode's mutex; a delegation another
// party holds is broken outside it and the change retried. Nothing here
// grants delegations (only a file server would), so the loop runs once.
long change_attr_loop(const path *p, inode_attr_change *attrs, bool keep_type_bits) {
  inode *ino = p->dentry->d_inode;
  long error;
  for (;;) {
    inode *delegated = nullptr;
    mutex_lock(&ino->i_mutex);
    // Callers of chmod supply permission bits only; the file type comes from the inode. It is
    // merged under the mutex on each pass: 0755 applied to a regular file of mode 0100644 gives
    // 0100755.
    if (keep_type_bits) attrs->ia_mode = (umode_t)((attrs->ia_mode & S_IALLUGO) | (ino->i_mode & ~S_IALLUGO));
    error = notify_change(p->dentry, attrs, &delegated);
    mutex_unlock(&ino->i_mutex);
    if (!delegated) break;
    iput(delegated);
  }
  return error;
}

long path_chmod(const path *p, umode_t mode) {
  long error = mnt_want_write(p->mnt);
  if (error) return error;
  inode_attr_change newattrs = {};
  newattrs.ia_mode = mode;
  newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
  error = change_attr_loop(p, &newattrs, true);
  mnt_drop_write(p->mnt);
  return error;
}

// Unlike path_chmod, this does not take write access to the mount; sys_fchownat and sys_fchown
// take it around the call.
long path_chown(const path *p, u32 user, u32 group) {
  inode_attr_change newattrs = {};
  newattrs.ia_valid = ATTR_CTIME;
  // An id of -1 means leave it as it is. With both at -1, the request still carries ATTR_CTIME.
  if (user != (u32)-1) {
    newattrs.ia_valid |= ATTR_UID;
    newattrs.ia_uid = user;
  }
  if (group != (u32)-1) {
    newattrs.ia_valid |= ATTR_GID;
    newattrs.ia_gid = group;
  }
  // A setuid or setgid program must not keep those powers under a new owner. Directories are
  // exempt because their setgid bit governs group inheritance.
  if (!S_ISDIR(p->dentry->d_inode->i_mode)) newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
  return change_attr_loop(p, &newattrs, false);
}

}  // namespace

long sys_fchmod(unsigned int fd, int mode) {
  fd_handle h = __fdget(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  long err = path_chmod(&f->f_path, (umode_t)mode);
  fd_handle_put(h);
  return err;
}

long sys_fchmodat(int dfd, u32 filename, int mode) {
  return with_user_path(dfd, filename, LOOKUP_FOLLOW, [&](const path *p) { return path_chmod(p, (umode_t)mode); });
}

long sys_chmod(u32 filename, int mode) { return sys_fchmodat(AT_FDCWD, filename, mode); }

long sys_fchownat(int dfd, u32 filename, u32 user, u32 group, int flag) {
  if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return -EINVAL;
  unsigned flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
  if (flag & AT_EMPTY_PATH) flags |= LOOKUP_EMPTY;
  return with_user_path(dfd, filename, flags, [&](const path *p) -> long {
    long error = mnt_want_write(p->mnt);
    if (error) return error;
    error = path_chown(p, user, group);
    mnt_drop_write(p->mnt);
    return error;
  });
}

long sys_chown(u32 filename, u32 user, u32 group) { return sys_fchownat(AT_FDCWD, filename, user, group, 0); }
long sys_lchown(u32 filename, u32 user, u32 group) {
  return sys_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

long sys_fchown(unsigned int fd, u32 user, u32 group) {
  fd_handle h = __fdget(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  long error = mnt_want_write(f->f_path.mnt);
  if (!error) {
    error = path_chown(&f->f_path, user, group);
    mnt_drop_write(f->f_path.mnt);
  }
  fd_handle_put(h);
  return error;
}
