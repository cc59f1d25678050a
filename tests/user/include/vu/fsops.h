// File-system records and call wrappers the file-system programs share:
// the stat64 and statfs records, mounts, names, times and extended
// attributes (the flag values are in vu/fs.h and vu/mount.h).
#pragma once
#include <vu/fs.h>
#include <vu/mount.h>
#include <vu/string.h>
#include <vu/syscall.h>

// The stat64 record, 104 bytes of big-endian words.
struct vu_stat64 {
  unsigned st_dev;
  unsigned st_pad0[3];
  unsigned st_ino_hi, st_ino_lo;
  unsigned st_mode;
  unsigned st_nlink;
  unsigned st_uid;
  unsigned st_gid;
  unsigned st_rdev;
  unsigned st_pad1[3];
  unsigned st_size_hi, st_size_lo;
  unsigned st_atime, st_atime_nsec;
  unsigned st_mtime, st_mtime_nsec;
  unsigned st_ctime, st_ctime_nsec;
  unsigned st_blksize;
  unsigned st_pad2;
  unsigned st_blocks_hi, st_blocks_lo;
};
static_assert(sizeof(vu_stat64) == 104);

// The statfs record's leading words.
struct vu_statfs {
  unsigned f_type, f_bsize, f_frsize, f_blocks, f_bfree, f_files, f_ffree, f_bavail;
  int f_fsid[2];
  unsigned f_namelen, f_flags, f_spare[5];
};
static_assert(sizeof(vu_statfs) == 68);


inline long sys_stat64(const char *path, vu_stat64 *st) { return vu_syscall(NR_stat64, (long)path, (long)st); }
inline long sys_statfs(const char *path, vu_statfs *st) { return vu_syscall(NR_statfs, (long)path, (long)st); }
inline long sys_mount(const char *src, const char *dst, const char *type, unsigned long flags,
                      const char *data = nullptr) {
  return vu_syscall(NR_mount, (long)src, (long)dst, (long)type, (long)flags, (long)data);
}
inline long sys_umount2(const char *path, int flags = 0) { return vu_syscall(NR_umount2, (long)path, flags); }
inline long sys_mkdir(const char *path, int mode) { return vu_syscall(NR_mkdir, (long)path, mode); }
inline long sys_rmdir(const char *path) { return vu_syscall(NR_rmdir, (long)path); }
inline long sys_unlink(const char *path) { return vu_syscall(NR_unlink, (long)path); }
inline long sys_chmod(const char *path, int mode) { return vu_syscall(NR_chmod, (long)path, mode); }
inline long sys_lchown(const char *path, unsigned uid, unsigned gid) {
  return vu_syscall(NR_lchown, (long)path, (long)uid, (long)gid);
}
inline long sys_mknod(const char *path, unsigned mode, unsigned dev) {
  return vu_syscall(NR_mknod, (long)path, (long)mode, (long)dev);
}
inline long sys_symlink(const char *target, const char *path) {
  return vu_syscall(NR_symlink, (long)target, (long)path);
}
inline long sys_rename(const char *from, const char *to) { return vu_syscall(NR_rename, (long)from, (long)to); }
inline long sys_renameat2(const char *from, const char *to, unsigned flags) {
  return vu_syscall(NR_renameat2, AT_FDCWD, (long)from, AT_FDCWD, (long)to, (long)flags);
}
inline long sys_lseek(int fd, long off, int whence) { return vu_syscall(NR_lseek, fd, off, whence); }
inline long sys_lsetxattr(const char *path, const char *name, const void *value, size_t size, int flags = 0) {
  return vu_syscall(NR_lsetxattr, (long)path, (long)name, (long)value, (long)size, flags);
}
inline long sys_lgetxattr(const char *path, const char *name, void *value, size_t size) {
  return vu_syscall(NR_lgetxattr, (long)path, (long)name, (long)value, (long)size);
}
inline long sys_llistxattr(const char *path, char *list, size_t size) {
  return vu_syscall(NR_llistxattr, (long)path, (long)list, (long)size);
}
// Access and modification times in seconds, through utimensat.
inline long sys_set_times(const char *path, unsigned atime, unsigned mtime) {
  unsigned ts[4] = {atime, 0, mtime, 0};
  return vu_syscall(NR_utimensat, AT_FDCWD, (long)path, (long)ts, AT_SYMLINK_NOFOLLOW);
}

// A small file's text, in a buffer the next call reuses; none when it
// cannot be read.
inline const char *read_text(const char *path) {
  static char text[4096];
  text[0] = 0;
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return nullptr;
  long n = sys_read((int)fd, text, sizeof(text) - 1);
  sys_close((int)fd);
  if (n < 0) return nullptr;
  text[n] = 0;
  return text;
}

// A row of /proc/meminfo ("MemFree:") in KiB, or -1 when it cannot be read.
inline long proc_meminfo_kb(const char *row) {
  const char *t = read_text("/proc/meminfo");
  const char *at = t ? strstr(t, row) : nullptr;
  if (!at) return -1;
  at += strlen(row);
  while (*at == ' ') at++;
  long v = 0;
  for (; *at >= '0' && *at <= '9'; at++) v = v * 10 + (*at - '0');
  return v;
}

// Writes s to the file (a /proc or /sys setting); the count or the error.
inline long write_text(const char *path, const char *s) {
  long fd = sys_open(path, O_WRONLY);
  if (fd < 0) return fd;
  long n = sys_write((int)fd, s, strlen(s));
  sys_close((int)fd);
  return n;
}
