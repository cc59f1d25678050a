// The initramfs unpacker's file-system calls: the system calls themselves,
// on kernel memory (the init thread's address limit admits kernel
// pointers).
#include <veska/fs.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/open.h>
#include <veska/read_write.h>
#include <veska/stat.h>

#include "initramfs_vfs.h"

namespace initramfs_vfs {

namespace {

u32 ka(const void *p) { return (u32)(uintptr_t)p; }

}  // namespace

long lstat_type(const char *path) {
  user_stat64 st;
  long err = sys_lstat64(ka(path), ka(&st));
  return err < 0 ? err : (long)(st.st_mode & S_IFMT);
}

long unlink(const char *path) { return sys_unlink(ka(path)); }
long rmdir(const char *path) { return sys_rmdir(ka(path)); }

long open_for_write(const char *path, unsigned mode, bool keep) {
  return sys_open(ka(path), O_WRONLY | O_CREAT | (keep ? 0 : O_TRUNC), (int)mode);
}

long write(int fd, const char *buf, size_t count) { return sys_write((unsigned)fd, ka(buf), count); }
long close(int fd) { return sys_close((unsigned)fd); }
long fchown(int fd, u32 uid, u32 gid) { return sys_fchown((unsigned)fd, uid, gid); }
long fchmod(int fd, unsigned mode) { return sys_fchmod((unsigned)fd, (int)mode); }
long ftruncate(int fd, unsigned long length) { return sys_ftruncate((unsigned)fd, length); }
long mkdir(const char *path, unsigned mode) { return sys_mkdir(ka(path), (int)mode); }
long chown(const char *path, u32 uid, u32 gid) { return sys_chown(ka(path), uid, gid); }
long lchown(const char *path, u32 uid, u32 gid) { return sys_lchown(ka(path), uid, gid); }
long chmod(const char *path, unsigned mode) { return sys_chmod(ka(path), (int)mode); }
long mknod(const char *path, unsigned mode, u32 dev) { return sys_mknod(ka(path), (int)mode, dev); }
long symlink(const char *target, const char *path) { return sys_symlink(ka(target), ka(path)); }
long link(const char *old_path, const char *new_path) { return sys_link(ka(old_path), ka(new_path)); }

long set_times(const char *path, s64 mtime) {
  timespec t[2] = {{(long)mtime, 0}, {(long)mtime, 0}};
  return utimes_set_common(AT_FDCWD, ka(path), t, AT_SYMLINK_NOFOLLOW);
}

}  // namespace initramfs_vfs
