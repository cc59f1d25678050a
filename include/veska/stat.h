// Inode attributes: the attribute record of getattr, the change request of
// setattr with its validation and application, file-system statistics, and
// the user layouts of this system-call interface (stat 144 bytes, stat64
// 104 bytes, statfs 68, statfs64 96, ustat 20; big-endian words).
#pragma once
#include <veska/fs.h>
#include <veska/kdev_t.h>

// Sizes and counts are kept here at full width and narrowed only when stat_to_user or
// stat64_to_user builds a user record. A 5 GiB file has size 0x140000000, which does not fit
// user_stat's 32-bit st_size but splits into st_size_hi = 1 and st_size_lo = 0x40000000 in
// user_stat64.
struct inode_stat {
  u64 ino;
  dev_t dev;
  umode_t mode;
  unsigned int nlink;
  u32 uid;
  u32 gid;
  dev_t rdev;
  loff_t size;
  timespec atime;
  timespec mtime;
  timespec ctime;
  u32 blksize;
  u64 blocks;
};

// Validity bits of an attribute change.
#define ATTR_MODE 0x1
#define ATTR_UID 0x2
#define ATTR_GID 0x4
#define ATTR_SIZE 0x8
#define ATTR_ATIME 0x10
#define ATTR_MTIME 0x20
#define ATTR_CTIME 0x40
#define ATTR_ATIME_SET 0x80
#define ATTR_MTIME_SET 0x100
#define ATTR_FORCE 0x200
#define ATTR_KILL_SUID 0x800
#define ATTR_KILL_SGID 0x1000
#define ATTR_FILE 0x2000
#define ATTR_KILL_PRIV 0x4000
#define ATTR_OPEN 0x8000
#define ATTR_TIMES_SET 0x10000
#define ATTR_TOUCH 0x20000

// ia_valid is an OR of ATTR_ bits and says which of the other fields carry a request: ATTR_MODE |
// ATTR_CTIME gives 0x41, so ia_mode and ia_ctime count and the rest is to be ignored.
// notify_change and inode_change_ok take the record non-const, so a caller must not rely on it
// being unchanged afterwards.
struct inode_attr_change {
  unsigned int ia_valid;
  umode_t ia_mode;
  u32 ia_uid;
  u32 ia_gid;
  loff_t ia_size;
  timespec ia_atime;
  timespec ia_mtime;
  timespec ia_ctime;
  file *ia_file;
};

// The field order differs from both user records (f_frsize comes late here, f_bavail before
// f_files), so a conversion has to go field by field and never as a block copy.
struct fs_stats {
  u32 f_type;
  u32 f_bsize;
  u64 f_blocks;
  u64 f_bfree;
  u64 f_bavail;
  u64 f_files;
  u64 f_ffree;
  u32 f_fsid[2];
  u32 f_namelen;
  u32 f_frsize;
  u32 f_flags;
  u32 f_spare[4];
};

// Mount flags statfs reports.
#define ST_RDONLY 0x1
#define ST_NOSUID 0x2
#define ST_NODEV 0x4
#define ST_NOEXEC 0x8
#define ST_SYNCHRONOUS 0x10
#define ST_VALID 0x20
#define ST_MANDLOCK 0x40
#define ST_NOATIME 0x400
#define ST_NODIRATIME 0x800
#define ST_RELATIME 0x1000

// utimensat's markers in the nanoseconds field.
#define UTIME_NOW 0x3fffffff
// Both markers lie above 999999999, the largest real nanosecond count (this one is 1073741822), so
// they cannot be mistaken for a time. Test for them before any range check, which would reject
// them.
#define UTIME_OMIT 0x3ffffffe

// The o32 user records, byte for byte.
struct user_stat {
  u32 st_dev;
  u32 st_pad1[3];
  // Only 32 bits, while inode_stat.ino has 64: a number above 0xffffffff cannot be represented in
  // this record.
  u32 st_ino;
  u32 st_mode;
  u32 st_nlink;
  u32 st_uid;
  u32 st_gid;
  u32 st_rdev;
  u32 st_pad2[2];
  u32 st_size;
  u32 st_pad3;
  u32 st_atime, st_atime_nsec;
  u32 st_mtime, st_mtime_nsec;
  u32 st_ctime, st_ctime_nsec;
  u32 st_blksize;
  u32 st_blocks;
  u32 st_pad4[14];
};
// User programs depend on these offsets. Every member is a u32, so the compiler adds no padding
// and the gaps must be spelled out: st_dev and st_pad1 take 4 + 12 bytes, which puts st_ino at 16.
static_assert(sizeof(user_stat) == 144);
static_assert(offsetof(user_stat, st_ino) == 16 && offsetof(user_stat, st_rdev) == 36);
static_assert(offsetof(user_stat, st_size) == 48 && offsetof(user_stat, st_atime) == 56);
static_assert(offsetof(user_stat, st_blksize) == 80 && offsetof(user_stat, st_pad4) == 88);

struct user_stat64 {
  u32 st_dev;
  u32 st_pad0[3];
  u32 st_ino_hi, st_ino_lo;  // one 64-bit big-endian value; the record has 4-byte alignment
  u32 st_mode;
  u32 st_nlink;
  u32 st_uid;
  u32 st_gid;
  u32 st_rdev;
  u32 st_pad1[3];
  u32 st_size_hi, st_size_lo;
  u32 st_atime, st_atime_nsec;
  u32 st_mtime, st_mtime_nsec;
  u32 st_ctime, st_ctime_nsec;
  u32 st_blksize;
  // Fills bytes 92 to 95, so that the block count starts at 96.
  u32 st_pad2;
  u32 st_blocks_hi, st_blocks_lo;
};
static_assert(sizeof(user_stat64) == 104);
static_assert(offsetof(user_stat64, st_ino_hi) == 16 && offsetof(user_stat64, st_mode) == 24);
static_assert(offsetof(user_stat64, st_rdev) == 40 && offsetof(user_stat64, st_size_hi) == 56);
static_assert(offsetof(user_stat64, st_atime) == 64 && offsetof(user_stat64, st_ctime) == 80);
static_assert(offsetof(user_stat64, st_blksize) == 88 && offsetof(user_stat64, st_blocks_hi) == 96);

struct user_statfs {
  u32 f_type, f_bsize, f_frsize, f_blocks, f_bfree, f_files, f_ffree, f_bavail;
  u32 f_fsid[2];
  u32 f_namelen;
  u32 f_flags;
  u32 f_spare[5];
};
static_assert(sizeof(user_statfs) == 68);

// The 64-bit counts are word pairs, which keeps the alignment at 4 bytes as in user_stat64. f_pad
// brings f_blocks to offset 16, and f_pad2 rounds 92 bytes up to 96.
struct user_statfs64 {
  u32 f_type, f_bsize, f_frsize, f_pad;
  u32 f_blocks[2], f_bfree[2], f_files[2], f_ffree[2], f_bavail[2];
  u32 f_fsid[2];
  u32 f_namelen;
  u32 f_flags;
  u32 f_spare[5];
  u32 f_pad2;
};
static_assert(sizeof(user_statfs64) == 96);
static_assert(offsetof(user_statfs64, f_blocks) == 16 && offsetof(user_statfs64, f_bavail) == 48);
static_assert(offsetof(user_statfs64, f_fsid) == 56 && offsetof(user_statfs64, f_spare) == 72);

// The two 6-byte names together take 12 bytes, a multiple of 4, so no tail padding follows them.
struct user_ustat {
  u32 f_tfree;
  u32 f_tinode;
  char f_fname[6];
  char f_fpack[6];
};
static_assert(sizeof(user_ustat) == 20);

// Old (8+8) and new (12+20, split) encodings of device numbers.
static inline bool old_valid_dev(dev_t d) { return MAJOR(d) < 256 && MINOR(d) < 256; }
// Check old_valid_dev first. Major 8, minor 1 gives 0x801, but minor 256 runs into the major's
// bits: 0x800 | 0x100 is 0x900, the code of major 9, minor 0.
static inline u32 old_encode_dev(dev_t d) { return (MAJOR(d) << 8) | MINOR(d); }
// new_encode_dev and new_decode_dev are in kdev_t.h, which code built on
// the host as well includes without the file layer.

[[nodiscard]] int vfs_getattr(const path *p, inode_stat *stat);
[[nodiscard]] int vfs_getattr_nosec(const path *p, inode_stat *stat);
void generic_fillattr(inode *ino, inode_stat *stat);
[[nodiscard]] int vfs_fstat(unsigned int fd, inode_stat *stat);
[[nodiscard]] int vfs_fstatat(int dfd, u32 filename, inode_stat *stat, int flag);
[[nodiscard]] int vfs_stat(u32 filename, inode_stat *stat);
[[nodiscard]] int vfs_lstat(u32 filename, inode_stat *stat);
[[nodiscard]] int stat_to_user(const inode_stat *stat, u32 ubuf);
[[nodiscard]] int stat64_to_user(const inode_stat *stat, u32 ubuf);

[[nodiscard]] int notify_change(dentry *d, inode_attr_change *attr, inode **delegated);
[[nodiscard]] int inode_change_ok(const inode *ino, inode_attr_change *attr);
[[nodiscard]] int inode_newsize_ok(const inode *ino, loff_t offset);
// Returns nothing and so cannot refuse a change; validation with inode_change_ok has to come
// before it.
void setattr_copy(inode *ino, const inode_attr_change *attr);
[[nodiscard]] long utimes_set_common(int dfd, u32 filename, timespec *times, int flags);

[[nodiscard]] int fs_stats_by_dentry(dentry *d, fs_stats *buf);
[[nodiscard]] int vfs_statfs(const path *p, fs_stats *buf);
[[nodiscard]] int vfs_ustat(dev_t dev, fs_stats *buf);

void inode_add_bytes(inode *ino, loff_t bytes);
void inode_sub_bytes(inode *ino, loff_t bytes);
loff_t inode_get_bytes(inode *ino);
void inode_set_bytes(inode *ino, loff_t bytes);
void fsstack_copy_inode_size(inode *dst, inode *src);
void fsstack_copy_attr_all(inode *dst, const inode *src);

extern "C" {
long sys_stat(u32 filename, u32 statbuf);
long sys_lstat(u32 filename, u32 statbuf);
long sys_fstat(unsigned int fd, u32 statbuf);
long sys_stat64(u32 filename, u32 statbuf);
long sys_lstat64(u32 filename, u32 statbuf);
long sys_fstat64(unsigned int fd, u32 statbuf);
long sys_fstatat64(int dfd, u32 filename, u32 statbuf, int flag);
// By the POSIX rule the stored text has no terminating NUL, so the returned count is the only mark
// of its end.
long sys_readlink(u32 path, u32 buf, int bufsiz);
long sys_readlinkat(int dfd, u32 path, u32 buf, int bufsiz);
long sys_statfs(u32 path, u32 buf);
long sys_fstatfs(unsigned int fd, u32 buf);
long sys_statfs64(u32 path, u32 sz, u32 buf);
long sys_fstatfs64(unsigned int fd, u32 sz, u32 buf);
long sys_ustat(unsigned dev, u32 ubuf);
// The time calls differ in unit: whole seconds here, microseconds for sys_utimes and
// sys_futimesat, nanoseconds for sys_utimensat. utimes_set_common takes timespec, so the coarser
// forms need converting first.
long sys_utime(u32 filename, u32 times);
long sys_utimes(u32 filename, u32 utimes);
long sys_futimesat(int dfd, u32 filename, u32 utimes);
long sys_utimensat(int dfd, u32 filename, u32 utimes, int flags);
}
