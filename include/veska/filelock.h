// File locks and leases: POSIX record locks owned by a process's open-file
// table, open-file-description (OFD) locks and whole-file flock locks owned
// by one open file, and leases. Everything hangs off the inode's lock
// context (inode::i_flctx), made on the first lock or lease request.
#pragma once
#include <veska/fs.h>
#include <veska/list.h>
#include <veska/spinlock.h>
#include <veska/wait.h>

struct files_table;
struct fasync_struct;
struct seq_file;
struct pid;

#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2

// Share-mode flock bits, kept in the type byte.
#define LOCK_SHARE 0x20
#define LOCK_SHARE_READ 0x40
#define LOCK_SHARE_WRITE 0x80

#define FLK_POSIX 0x001
#define FLK_FLOCK 0x002
#define FLK_DELEG 0x004
#define FLK_ACCESS 0x008
#define FLK_EXISTS 0x010
#define FLK_LEASE 0x020
#define FLK_CLOSE 0x040
#define FLK_SLEEP 0x080
#define FLK_DOWNGRADE_PENDING 0x100
#define FLK_UNLOCK_PENDING 0x200
#define FLK_OFD 0x400
#define FLK_LAYOUT 0x800

// A request that has to wait for its blocker.
#define LOCK_DEFERRED 1

#define OFFSET_MAX 0x7fffffffffffffffll

struct file_lock;

struct file_lock_ops {
  void (*copy)(file_lock *dst, file_lock *src);
  void (*release)(file_lock *fl);
};

struct lock_manager_ops {
  bool (*same_owner)(file_lock *a, file_lock *b);
  unsigned long (*owner_hash)(file_lock *fl);
  void *(*owner_get)(void *owner);
  void (*owner_put)(void *owner);
  void (*notify)(file_lock *fl);
  int (*grant)(file_lock *fl, int result);
  bool (*break_)(file_lock *fl);
  int (*change)(file_lock *fl, int type, list_head *dispose);
  void (*setup)(file_lock *fl, void **priv);
};

struct file_lock {
  file_lock *blocker;  // the lock this request waits for
  list_head list;      // on a context list while granted, or a disposal list
  hlist_node hash;     // in the blocked hash while waiting on a POSIX lock
  list_head waiters;   // requests waiting for this lock
  list_head wait_link; // on the blocker's waiters
  void *owner;
  u32 flags;
  unsigned char type;
  u32 pid;
  struct pid *pid_rec;
  waitqueue_head fl_wait;
  file *filp;
  loff_t start, end;
  fasync_struct *fasync;
  unsigned long break_time, downgrade_time;
  const file_lock_ops *ops;
  const lock_manager_ops *lmops;
};

struct file_lock_ctx {
  spinlock_t lock;
  list_head flocks;
  list_head posix;
  list_head leases;
};

void __init filelock_setup();

// fcntl's lock and lease commands.
long fcntl_lock_get(file *f, unsigned int cmd, u32 user_rec);
long fcntl_lock_get64(file *f, unsigned int cmd, u32 user_rec);
long fcntl_lock_set(unsigned int fd, file *f, unsigned int cmd, u32 user_rec);
long fcntl_lock_set64(unsigned int fd, file *f, unsigned int cmd, u32 user_rec);
long fcntl_lease_get(file *f);
long fcntl_lease_set(unsigned int fd, file *f, long type);
extern "C" long sys_flock(unsigned int fd, unsigned int operation);

// Hooks of the rest of the file layer.
void locks_remove_posix(file *f, files_table *owner);
void locks_file_release(file *f);
void locks_free_inode_context(file_lock_ctx *ctx);
void fd_locks_show(seq_file *m, file *f, files_table *files);
int __break_lease(inode *ino, unsigned int mode, unsigned int kind);
static inline int break_lease(inode *ino, unsigned int mode) {
  file_lock_ctx *ctx = (file_lock_ctx *)__atomic_load_n(&ino->i_flctx, __ATOMIC_ACQUIRE);
  if (ctx && !list_empty(&ctx->leases)) return __break_lease(ino, mode, FLK_LEASE);
  return 0;
}

// Mandatory locking: an inode of a file system mounted with MS_MANDLOCK
// whose mode has set-group-ID without group execute.
static inline bool locks_mandatory_inode(const inode *ino) {
  return (ino->i_sb->s_flags & MS_MANDLOCK) && (ino->i_mode & 0x408) == 0x400;
}
// The quick test of the read, write and truncation paths.
static inline bool locks_mandatory_locked(const inode *ino) {
  file_lock_ctx *ctx = (file_lock_ctx *)__atomic_load_n(&ino->i_flctx, __ATOMIC_ACQUIRE);
  return ctx && !list_empty(&ctx->posix) && locks_mandatory_inode(ino);
}
// kind 1 read, 2 write: 0, -EAGAIN or the wait's error.
int locks_mandatory_area(int kind, inode *ino, file *f, loff_t offset, loff_t count);
int locks_mandatory_check_file(file *f);
void lease_get_mtime(inode *ino, timespec *time);

// The library.
[[nodiscard]] file_lock *locks_alloc_lock();
void locks_init_lock(file_lock *fl);
void locks_free_lock(file_lock *fl);
void locks_release_private(file_lock *fl);
void locks_copy_conflock(file_lock *dst, file_lock *src);
void locks_copy_lock(file_lock *dst, file_lock *src);
void posix_test_lock(file *f, file_lock *fl);
int vfs_test_lock(file *f, file_lock *fl);
int posix_lock_file(file *f, file_lock *fl, file_lock *conflock);
int vfs_lock_file(file *f, unsigned int cmd, file_lock *fl, file_lock *conflock);
int vfs_cancel_lock(file *f, file_lock *fl);
int posix_unblock_lock(file_lock *waiter);
int locks_lock_inode_wait(inode *ino, file_lock *fl);
int generic_setlease(file *f, long type, file_lock **flp, void **priv);
int vfs_setlease(file *f, long type, file_lock **flp, void **priv);
int lease_modify(file_lock *fl, int type, list_head *dispose);

extern int leases_enable;
extern int lease_break_time;
