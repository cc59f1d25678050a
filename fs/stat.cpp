// Reading attributes and file-system statistics, and their user layouts.
// Every overflow is checked before the user buffer is touched, and each
// record is written whole.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/uaccess.h>

// Super-block flags statfs reports.
#define SB_SYNCHRONOUS 0x10u

namespace {

// The ids shown for ones that cannot be represented.
inline u32 high_uid(u32 uid) { return uid != (u32)-1 ? uid : (u32)overflowuid; }
inline u32 high_gid(u32 gid) { return gid != (u32)-1 ? gid : (u32)overflowgid; }

__always_inline void fill_from_inode(inode *ino, inode_stat *stat) {
  stat->dev = ino->i_sb->s_dev;
  stat->ino = ino->i_ino;
  stat->mode = ino->i_mode;
  stat->nlink = ino->i_nlink;
  stat->uid = ino->i_uid;
  stat->gid = ino->i_gid;
  stat->rdev = ino->i_rdev;
  stat->size = ino->i_size;
  stat->atime = ino->i_atime;
  stat->mtime = ino->i_mtime;
  stat->ctime = ino->i_ctime;
  stat->blksize = 1u << ino->i_blkbits;
  stat->blocks = ino->i_blocks;
}

}  // namespace

void generic_fillattr(inode *ino, inode_stat *stat) { fill_from_inode(ino, stat); }

int vfs_getattr_nosec(const path *p, inode_stat *stat) {
  inode *ino = p->dentry->d_inode;
  if (ino->i_op->getattr) return ino->i_op->getattr(p->mnt, p->dentry, stat);
  generic_fillattr(ino, stat);
  return 0;
}

int vfs_getattr(const path *p, inode_stat *stat) { return vfs_getattr_nosec(p, stat); }

int vfs_fstat(unsigned int fd, inode_stat *stat) {
  fd_handle h = fd_lookup_raw(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  int error = vfs_getattr(&f->f_path, stat);
  fd_handle_put(h);
  return error;
}

namespace {

// The walk's flags for fstatat's; false for a flag it does not know.
inline bool fstatat_lookup_flags(int flag, unsigned *lookup_flags) {
  if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH)) return false;
  *lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
  if (flag & AT_EMPTY_PATH) *lookup_flags |= LOOKUP_EMPTY;
  return true;
}

}  // namespace

int vfs_fstatat(int dfd, u32 filename, inode_stat *stat, int flag) {
  unsigned lookup_flags;
  if (!fstatat_lookup_flags(flag, &lookup_flags)) return -EINVAL;
  return (int)with_user_path(dfd, filename, lookup_flags, [&](const path *p) { return vfs_getattr(p, stat); });
}

int vfs_stat(u32 filename, inode_stat *stat) { return vfs_fstatat(AT_FDCWD, filename, stat, 0); }
int vfs_lstat(u32 filename, inode_stat *stat) { return vfs_fstatat(AT_FDCWD, filename, stat, AT_SYMLINK_NOFOLLOW); }

int stat_to_user(const inode_stat *stat, u32 ubuf) {
  if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev)) return -EOVERFLOW;
  if (stat->size > MAX_NON_LFS) return -EOVERFLOW;
  if (stat->ino >> 32) return -EOVERFLOW;
  user_stat tmp = {};
  tmp.st_dev = old_encode_dev(stat->dev);
  tmp.st_ino = (u32)stat->ino;
  tmp.st_mode = stat->mode;
  tmp.st_nlink = stat->nlink;
  tmp.st_uid = high_uid(stat->uid);
  tmp.st_gid = high_gid(stat->gid);
  tmp.st_rdev = old_encode_dev(stat->rdev);
  tmp.st_size = (u32)stat->size;
  tmp.st_atime = (u32)stat->atime.tv_sec;
  tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
  tmp.st_mtime = (u32)stat->mtime.tv_sec;
  tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
  tmp.st_ctime = (u32)stat->ctime.tv_sec;
  tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
  tmp.st_blksize = stat->blksize;
  tmp.st_blocks = (u32)stat->blocks;
  return copy_to_user(ubuf, &tmp, sizeof tmp) ? -EFAULT : 0;
}

namespace {

__always_inline int stat64_record_to_user(const inode_stat *stat, u32 ubuf) {
  // Every word is stored, padding included, so nothing else touches the
  // record before the copy.
  user_stat64 tmp;
  tmp.st_dev = new_encode_dev(stat->dev);
  tmp.st_pad0[0] = tmp.st_pad0[1] = tmp.st_pad0[2] = 0;
  tmp.st_ino_hi = (u32)(stat->ino >> 32);
  tmp.st_ino_lo = (u32)stat->ino;
  tmp.st_mode = stat->mode;
  tmp.st_nlink = stat->nlink;
  tmp.st_uid = high_uid(stat->uid);
  tmp.st_gid = high_gid(stat->gid);
  tmp.st_rdev = new_encode_dev(stat->rdev);
  tmp.st_pad1[0] = tmp.st_pad1[1] = tmp.st_pad1[2] = 0;
  tmp.st_size_hi = (u32)((u64)stat->size >> 32);
  tmp.st_size_lo = (u32)stat->size;
  tmp.st_atime = (u32)stat->atime.tv_sec;
  tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
  tmp.st_mtime = (u32)stat->mtime.tv_sec;
  tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
  tmp.st_ctime = (u32)stat->ctime.tv_sec;
  tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
  tmp.st_blksize = stat->blksize;
  tmp.st_pad2 = 0;
  tmp.st_blocks_hi = (u32)(stat->blocks >> 32);
  tmp.st_blocks_lo = (u32)stat->blocks;
  return copy_to_user(ubuf, &tmp, sizeof tmp) ? -EFAULT : 0;
}

}  // namespace

int stat64_to_user(const inode_stat *stat, u32 ubuf) { return stat64_record_to_user(stat, ubuf); }

namespace {

// The stat64 record of a path. Without an attribute operation the record
// is built straight from the inode: the attributes are never stored apart
// and read back.
long path_stat64(const path *p, u32 statbuf) {
  inode *ino = p->dentry->d_inode;
  if (ino->i_op->getattr) {
    inode_stat stat;
    int error = ino->i_op->getattr(p->mnt, p->dentry, &stat);
    if (error) return error;
    return stat64_to_user(&stat, statbuf);
  }
  inode_stat stat;
  fill_from_inode(ino, &stat);
  return stat64_record_to_user(&stat, statbuf);
}

long stat64_at(int dfd, u32 filename, u32 statbuf, unsigned lookup_flags) {
  return with_user_path(dfd, filename, lookup_flags, [&](const path *p) { return path_stat64(p, statbuf); });
}

template <typename Get> long stat_call(Get get, u32 statbuf, bool big) {
  inode_stat stat;
  int error = get(&stat);
  if (error) return error;
  return big ? stat64_to_user(&stat, statbuf) : stat_to_user(&stat, statbuf);
}

}  // namespace

long sys_stat(u32 filename, u32 statbuf) {
  return stat_call([&](inode_stat *s) { return vfs_stat(filename, s); }, statbuf, false);
}
long sys_lstat(u32 filename, u32 statbuf) {
  return stat_call([&](inode_stat *s) { return vfs_lstat(filename, s); }, statbuf, false);
}
long sys_fstat(unsigned int fd, u32 statbuf) {
  return stat_call([&](inode_stat *s) { return vfs_fstat(fd, s); }, statbuf, false);
}
long sys_stat64(u32 filename, u32 statbuf) { return stat64_at(AT_FDCWD, filename, statbuf, LOOKUP_FOLLOW); }
long sys_lstat64(u32 filename, u32 statbuf) { return stat64_at(AT_FDCWD, filename, statbuf, 0); }
long sys_fstat64(unsigned int fd, u32 statbuf) {
  return stat_call([&](inode_stat *s) { return vfs_fstat(fd, s); }, statbuf, true);
}
long sys_fstatat64(int dfd, u32 filename, u32 statbuf, int flag) {
  unsigned lookup_flags;
  if (!fstatat_lookup_flags(flag, &lookup_flags)) return -EINVAL;
  return stat64_at(dfd, filename, statbuf, lookup_flags);
}

long sys_readlinkat(int dfd, u32 pathname, u32 buf, int bufsiz) {
  if (bufsiz <= 0) return -EINVAL;
  return retry_estale(LOOKUP_EMPTY, [&](unsigned lookup_flags) -> long {
    path p;
    int empty = 0;
    long error = user_path_at_empty(dfd, pathname, lookup_flags, &p, &empty);
    if (error) return error;
    inode *ino = p.dentry->d_inode;
    error = empty ? -ENOENT : -EINVAL;
    if (ino->i_op->readlink) {
      touch_atime(&p);
      error = ino->i_op->readlink(p.dentry, (char *)(uintptr_t)buf, bufsiz);
    }
    path_put(&p);
    return error;
  });
}

long sys_readlink(u32 path, u32 buf, int bufsiz) { return sys_readlinkat(AT_FDCWD, path, buf, bufsiz); }

// ---------------------------------------------------------------------------
// File-system statistics.

int fs_stats_by_dentry(dentry *d, fs_stats *buf) {
  if (!d->d_sb->s_op->statfs) return -ENOSYS;
  memset(buf, 0, sizeof *buf);
  int retval = d->d_sb->s_op->statfs(d, buf);
  if (retval == 0 && buf->f_frsize == 0) buf->f_frsize = buf->f_bsize;
  return retval;
}

int vfs_statfs(const path *p, fs_stats *buf) {
  int error = fs_stats_by_dentry(p->dentry, buf);
  if (error) return error;
  int mf = p->mnt->mnt_flags;
  unsigned long sf = p->dentry->d_sb->s_flags;
  u32 flags = ST_VALID;
  if (mf & MF_READONLY) flags |= ST_RDONLY;
  if (mf & MF_NOSUID) flags |= ST_NOSUID;
  if (mf & MF_NODEV) flags |= ST_NODEV;
  if (mf & MF_NOEXEC) flags |= ST_NOEXEC;
  if (mf & MF_NOATIME) flags |= ST_NOATIME;
  if (mf & MF_NODIRATIME) flags |= ST_NODIRATIME;
  if (mf & MF_RELATIME) flags |= ST_RELATIME;
  if (sf & SB_SYNCHRONOUS) flags |= ST_SYNCHRONOUS;
  if (sf & SB_MANDLOCK) flags |= ST_MANDLOCK;
  buf->f_flags = flags;
  return 0;
}

int vfs_ustat(dev_t dev, fs_stats *buf) {
  super_block *s = super_get_by_dev(dev);
  if (!s) return -EINVAL;
  int err = fs_stats_by_dentry(s->s_root, buf);
  drop_super(s);
  return err;
}

namespace {

int statfs_to_user(const fs_stats *st, u32 ubuf) {
  auto fits32 = [](u64 v) { return (v >> 32) == 0; };
  if (!fits32(st->f_blocks) || !fits32(st->f_bfree) || !fits32(st->f_bavail)) return -EOVERFLOW;
  if ((s32)st->f_bsize < 0 || (s32)st->f_frsize < 0) return -EOVERFLOW;
  // An unknown inode count (all ones) passes as 0xffffffff.
  if ((!fits32(st->f_files) && st->f_files != ~0ull) || (!fits32(st->f_ffree) && st->f_ffree != ~0ull))
    return -EOVERFLOW;
  user_statfs buf = {};
  buf.f_type = st->f_type;
  buf.f_bsize = st->f_bsize;
  buf.f_frsize = st->f_frsize;
  buf.f_blocks = (u32)st->f_blocks;
  buf.f_bfree = (u32)st->f_bfree;
  buf.f_files = (u32)st->f_files;
  buf.f_ffree = (u32)st->f_ffree;
  buf.f_bavail = (u32)st->f_bavail;
  buf.f_fsid[0] = st->f_fsid[0];
  buf.f_fsid[1] = st->f_fsid[1];
  buf.f_namelen = st->f_namelen;
  buf.f_flags = st->f_flags;
  return copy_to_user(ubuf, &buf, sizeof buf) ? -EFAULT : 0;
}

int statfs64_to_user(const fs_stats *st, u32 ubuf) {
  user_statfs64 buf = {};
  auto split = [](u32 *w, u64 v) {
    w[0] = (u32)(v >> 32);
    w[1] = (u32)v;
  };
  buf.f_type = st->f_type;
  buf.f_bsize = st->f_bsize;
  buf.f_frsize = st->f_frsize;
  split(buf.f_blocks, st->f_blocks);
  split(buf.f_bfree, st->f_bfree);
  split(buf.f_files, st->f_files);
  split(buf.f_ffree, st->f_ffree);
  split(buf.f_bavail, st->f_bavail);
  buf.f_fsid[0] = st->f_fsid[0];
  buf.f_fsid[1] = st->f_fsid[1];
  buf.f_namelen = st->f_namelen;
  buf.f_flags = st->f_flags;
  return copy_to_user(ubuf, &buf, sizeof buf) ? -EFAULT : 0;
}

int user_statfs_at(u32 pathname, fs_stats *st) {
  return (int)with_user_path(AT_FDCWD, pathname, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT,
                             [&](const path *p) { return vfs_statfs(p, st); });
}

int fd_statfs(unsigned fd, fs_stats *st) {
  fd_handle h = fd_lookup_raw(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  int error = vfs_statfs(&f->f_path, st);
  fd_handle_put(h);
  return error;
}

}  // namespace

long sys_statfs(u32 path, u32 buf) {
  fs_stats st;
  int error = user_statfs_at(path, &st);
  return error ? error : statfs_to_user(&st, buf);
}

long sys_fstatfs(unsigned int fd, u32 buf) {
  fs_stats st;
  int error = fd_statfs(fd, &st);
  return error ? error : statfs_to_user(&st, buf);
}

long sys_statfs64(u32 path, u32 sz, u32 buf) {
  if (sz != sizeof(user_statfs64)) return -EINVAL;
  fs_stats st;
  int error = user_statfs_at(path, &st);
  return error ? error : statfs64_to_user(&st, buf);
}

long sys_fstatfs64(unsigned int fd, u32 sz, u32 buf) {
  if (sz != sizeof(user_statfs64)) return -EINVAL;
  fs_stats st;
  int error = fd_statfs(fd, &st);
  return error ? error : statfs64_to_user(&st, buf);
}

long sys_ustat(unsigned dev, u32 ubuf) {
  fs_stats sbuf;
  int err = vfs_ustat(new_decode_dev(dev), &sbuf);
  if (err) return err;
  user_ustat tmp = {};
  tmp.f_tfree = (u32)sbuf.f_bfree;
  tmp.f_tinode = (u32)sbuf.f_ffree;
  return copy_to_user(ubuf, &tmp, sizeof tmp) ? -EFAULT : 0;
}

// ---------------------------------------------------------------------------
// Byte accounting: 512-byte blocks plus a remainder below 512.

void inode_add_bytes(inode *ino, loff_t bytes) {
  ino->i_blocks += (u64)(bytes >> 9);
  bytes &= 511;
  ino->i_bytes = (unsigned short)(ino->i_bytes + bytes);
  if (ino->i_bytes >= 512) {
    ino->i_blocks++;
    ino->i_bytes -= 512;
  }
}

void inode_sub_bytes(inode *ino, loff_t bytes) {
  ino->i_blocks -= (u64)(bytes >> 9);
  bytes &= 511;
  if (ino->i_bytes < bytes) {
    ino->i_blocks--;
    ino->i_bytes += 512;
  }
  ino->i_bytes = (unsigned short)(ino->i_bytes - bytes);
}

loff_t inode_get_bytes(inode *ino) { return (loff_t)(ino->i_blocks << 9) + ino->i_bytes; }

void inode_set_bytes(inode *ino, loff_t bytes) {
  ino->i_blocks = (u64)(bytes >> 9);
  ino->i_bytes = (unsigned short)(bytes & 511);
}

void fsstack_copy_inode_size(inode *dst, inode *src) {
  dst->i_size = src->i_size;
  dst->i_blocks = src->i_blocks;
}

void fsstack_copy_attr_all(inode *dst, const inode *src) {
  dst->i_mode = src->i_mode;
  dst->i_uid = src->i_uid;
  dst->i_gid = src->i_gid;
  dst->i_rdev = src->i_rdev;
  dst->i_atime = src->i_atime;
  dst->i_mtime = src->i_mtime;
  dst->i_ctime = src->i_ctime;
  dst->i_blkbits = src->i_blkbits;
  dst->i_flags = src->i_flags;
  set_nlink(dst, src->i_nlink);
}
