// Opening and closing files by name or by path, the open-time walk of the
// last component, truncation and the attribute calls that live beside
// open. The system-call handlers of the file layer's byte-stream, name and
// attribute calls are declared at the end.
#pragma once
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/namei.h>

// The normalised open request the open walk consumes.
struct open_intent {
  unsigned int open_flag;
  umode_t mode;
  int acc_mode;
  int intent;
  int lookup_flags;
};

// Bits of the opened word of one open.
#define FILE_CREATED 0x1
#define FILE_OPENED 0x2

// Fallocate modes.
#define FALLOC_FL_KEEP_SIZE 0x1
#define FALLOC_FL_PUNCH_HOLE 0x2
#define FALLOC_FL_COLLAPSE_RANGE 0x8
#define FALLOC_FL_ZERO_RANGE 0x10
#define FALLOC_FL_INSERT_RANGE 0x20

[[nodiscard]] int open_intent_build(unsigned flags, umode_t mode, open_intent *op);
[[nodiscard]] long open_by_name_at(int dfd, u32 uname, unsigned flags, umode_t mode);
[[nodiscard]] file *filp_open(const char *name, unsigned flags, umode_t mode);
[[nodiscard]] file *file_open_pathname(pathname *name, unsigned flags, umode_t mode);
[[nodiscard]] file *file_open_root(dentry *root, mnt *m, const char *name, unsigned flags, umode_t mode);
[[nodiscard]] file *dentry_open(const path *p, unsigned flags, const cred *c);
[[nodiscard]] int file_open_dentry(const path *p, file *f, const cred *c);
[[nodiscard]] int file_open_setup(file *f, inode *ino, int (*open)(inode *, file *));
[[nodiscard]] int finish_open(file *f, dentry *d, int (*open)(inode *, file *), int *opened);
int finish_no_open(file *f, dentry *d);
[[nodiscard]] int open_direct_check(file *f);
[[nodiscard]] int generic_file_open(inode *ino, file *f);
int nonseekable_open(inode *ino, file *f);
[[nodiscard]] long vfs_fallocate(file *f, int mode, loff_t offset, loff_t len);
[[nodiscard]] long vfs_truncate(const path *p, loff_t length);
[[nodiscard]] int dentry_truncate(dentry *d, loff_t length, unsigned extra, file *filp);
char *file_path(file *f, char *buf, int buflen);

// The open walk.
[[nodiscard]] file *path_open_retry(int dfd, pathname *name, const open_intent *op);
[[nodiscard]] file *path_open_from_root(dentry *root, mnt *m, const char *name, const open_intent *op);
[[nodiscard]] int open_permission_check(const path *p, int acc_mode, unsigned flag);

// Write access on an inode: its writer count, refused while negative
// (the inode is being executed).
[[nodiscard]] static inline int get_write_access(inode *ino) {
  int v = __atomic_load_n(&ino->i_writecount, __ATOMIC_RELAXED);
  do {
    if (v < 0) return -ETXTBSY;
  } while (!__atomic_compare_exchange_n(&ino->i_writecount, &v, v + 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  return 0;
}
static inline void put_write_access(inode *ino) { __atomic_fetch_sub(&ino->i_writecount, 1, __ATOMIC_RELEASE); }
static inline bool special_file(umode_t m) { return S_ISCHR(m) || S_ISBLK(m) || S_ISFIFO(m) || S_ISSOCK(m); }

// ---------------------------------------------------------------------------
// System calls of opening, closing and the calls beside them.
extern "C" {
long sys_open(u32 filename, int flags, int mode);
long sys_openat(int dfd, u32 filename, int flags, int mode);
long sys_creat(u32 pathname, int mode);
long sys_close(unsigned int fd);
long sys_chdir(u32 filename);
long sys_fchdir(unsigned int fd);
long sys_chroot(u32 filename);
long sys_chmod(u32 filename, int mode);
long sys_fchmod(unsigned int fd, int mode);
long sys_fchmodat(int dfd, u32 filename, int mode);
long sys_chown(u32 filename, u32 user, u32 group);
long sys_lchown(u32 filename, u32 user, u32 group);
long sys_fchown(unsigned int fd, u32 user, u32 group);
long sys_fchownat(int dfd, u32 filename, u32 user, u32 group, int flag);
long sys_access(u32 filename, int mode);
long sys_faccessat(int dfd, u32 filename, int mode);
long sys_truncate(u32 path, long length);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_truncate64(u32 path, u32 pad, u32 len_hi, u32 len_lo);
long sys_ftruncate64(unsigned int fd, u32 pad, u32 len_hi, u32 len_lo);
long sys_fallocate(int fd, int mode, u32 off_hi, u32 off_lo, u32 len_hi, u32 len_lo);
long sys_vhangup();
}
