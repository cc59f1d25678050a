// The file layer's shared records: the open file, the inode with its page
// cache record, the super block, the file-system type and the five
// operation tables through which a file system, a device node, a pipe or a
// socket plugs into the core. The directory entry is in dcache.h, the mount
// in mount.h.
//
// Reference rules, in short: a file owns a reference on each half of its
// path, on the opener's credentials and (with FMODE_WRITER) a writer count
// of the inode and of the mount; a positive dentry owns one inode
// reference; a mount owns one active reference on its super block.
#pragma once
#include <veska/compiler.h>
#include <veska/cred.h>
#include <veska/kdev_t.h>
#include <veska/errno.h>
#include <veska/ktime.h>
#include <veska/limits.h>
#include <veska/list.h>
#include <veska/list_lru.h>
#include <veska/llist.h>
#include <veska/mutex.h>
#include <veska/percpu-rwsem.h>
#include <veska/radix-tree.h>
#include <veska/rbtree.h>
#include <veska/rcupdate.h>
#include <veska/rwsem.h>
#include <veska/shrinker.h>
#include <veska/spinlock.h>
#include <veska/types.h>
#include <veska/wait.h>
#include <veska/workqueue.h>

struct export_operations;
struct address_space;
struct cred;
struct dentry;
struct dir_iter_ctx;
struct file;
struct file_lock;
struct fiemap_extent_info;
struct file_system_type;
struct inode;
struct inode_attr_change;
struct inode_stat;
struct io_control_block;
struct iov_iter;
struct mnt;
struct module;
struct page;
struct pid;
struct pipe_info;
struct poll_table;
struct seq_file;
struct super_block;
struct task_struct;
struct vm_area_struct;
struct fs_stats;
struct writeback_request;

typedef u16 umode_t;
typedef u32 fmode_t;

// Device numbers (dev_t, MKDEV, MAJOR, MINOR) are in kdev_t.h.

// ---------------------------------------------------------------------------
// File types and permission bits of an inode's mode.
#define S_IFMT 0xF000
#define S_IFIFO 0x1000
#define S_IFCHR 0x2000
#define S_IFDIR 0x4000
#define S_IFBLK 0x6000
#define S_IFREG 0x8000
#define S_IFLNK 0xA000
#define S_IFSOCK 0xC000
#define S_ISUID 0x800
#define S_ISGID 0x400
#define S_ISVTX 0x200
#define S_IRWXU 0700
#define S_IRUSR 0400
#define S_IWUSR 0200
#define S_IXUSR 0100
#define S_IRWXG 0070
#define S_IRGRP 0040
#define S_IWGRP 0020
#define S_IXGRP 0010
#define S_IRWXO 0007
#define S_IROTH 0004
#define S_IWOTH 0002
#define S_IXOTH 0001
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | 0777)
#define S_IRWXUGO 0777

static constexpr bool S_ISDIR(unsigned m) { return (m & S_IFMT) == S_IFDIR; }
static constexpr bool S_ISREG(unsigned m) { return (m & S_IFMT) == S_IFREG; }
static constexpr bool S_ISLNK(unsigned m) { return (m & S_IFMT) == S_IFLNK; }
static constexpr bool S_ISCHR(unsigned m) { return (m & S_IFMT) == S_IFCHR; }
static constexpr bool S_ISBLK(unsigned m) { return (m & S_IFMT) == S_IFBLK; }
static constexpr bool S_ISFIFO(unsigned m) { return (m & S_IFMT) == S_IFIFO; }
static constexpr bool S_ISSOCK(unsigned m) { return (m & S_IFMT) == S_IFSOCK; }

// ---------------------------------------------------------------------------
// Open flags, in this system-call interface's values.
#define O_ACCMODE 0x3
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_APPEND 0x8
#define O_DSYNC 0x10
#define O_NONBLOCK 0x80
#define O_CREAT 0x100
#define O_TRUNC 0x200
#define O_EXCL 0x400
#define O_NOCTTY 0x800
#define FASYNC 0x1000
#define O_LARGEFILE 0x2000
#define __O_SYNC 0x4000
#define O_SYNC (__O_SYNC | O_DSYNC)
#define O_DIRECT 0x8000
#define O_DIRECTORY 0x10000
#define O_NOFOLLOW 0x20000
#define O_NOATIME 0x40000
#define O_CLOEXEC 0x80000
#define O_PATH 0x200000
#define __O_TMPFILE 0x400000
#define O_TMPFILE (__O_TMPFILE | O_DIRECTORY)

// File mode bits (file::f_mode).
#define FMODE_READ 0x1u
#define FMODE_WRITE 0x2u
#define FMODE_LSEEK 0x4u
#define FMODE_PREAD 0x8u
#define FMODE_PWRITE 0x10u
#define FMODE_UNSIGNED_OFFSET 0x2000u
#define FMODE_PATH 0x4000u
#define FMODE_ATOMIC_POS 0x8000u
#define FMODE_WRITER 0x10000u
#define FMODE_CAN_READ 0x20000u
#define FMODE_CAN_WRITE 0x40000u
#define FMODE_NONOTIFY 0x4000000u
// Kernel-internal opens carry the no-notification bit in their open flags
// too; user open flags have it stripped.
#define __FMODE_NONOTIFY FMODE_NONOTIFY

// Readable and writable bits of an access mode: O_RDONLY reads, O_WRONLY
// writes, O_RDWR both, 3 neither.
static constexpr fmode_t open_flags_to_fmode(unsigned flags) {
  return ((flags + 1) & O_ACCMODE) | (flags & __FMODE_NONOTIFY);
}

// Inode flags (inode::i_flags).
#define S_NOATIME 0x2u
#define S_APPEND 0x4u
#define S_IMMUTABLE 0x8u
#define S_SWAPFILE 0x100u
#define S_PRIVATE 0x200u

#define MAX_LFS_FILESIZE 0x7fffffffffffffffLL
#define MAX_NON_LFS 0x7fffffffLL

// ---------------------------------------------------------------------------
// Places and open files.

// A held path owns one reference on each half.
struct path {
  mnt *mnt;
  dentry *dentry;
};
static_assert(sizeof(path) == 2 * sizeof(void *));

void path_get(const path *p);
void path_put(const path *p);
static inline bool path_equal(const path *a, const path *b) { return a->mnt == b->mnt && a->dentry == b->dentry; }

// Owner of a file's asynchronous-notification signals.
struct fown_struct {
  pid *pid;  // counted
  int pid_type;
  u32 uid, euid;
  int signum;
};

struct file_ra_state {
  unsigned long start;
  unsigned int size;
  unsigned int async_size;
  unsigned int ra_pages;
  unsigned int mmap_miss;
  loff_t prev_pos;
};

struct file {
  // Unused while the file lives; the last reference turns it into the link
  // of the pending-release list or of a task-work / grace-period callback.
  union {
    deferred_callback f_release_link;
    llist_node f_llist;
  };
  path f_path;
  inode *f_inode;  // fixed at open; never looked up again through the dentry
  const struct file_operations *f_op;
  int f_count;  // atomic
  unsigned int f_flags;
  fmode_t f_mode;
  mutex f_pos_lock;
  loff_t f_pos;
  fown_struct f_owner;
  const cred *f_cred;
  file_ra_state f_ra;
  u64 f_version;
  void *private_data;
  list_head f_ep_links;
  list_head f_tfile_llink;
  address_space *f_mapping;
};

// ---------------------------------------------------------------------------
// The page cache record embedded in every inode.
struct address_space {
  inode *host;
  radix_tree page_tree;
  int i_mmap_writable;  // atomic
  rb_root i_mmap;
  rwsem i_mmap_rwsem;
  unsigned long nrpages;
  unsigned long nrshadows;
  unsigned long writeback_index;
  const struct address_space_operations *a_ops;
  unsigned long flags;
  list_head private_list;
  void *private_data;
};

struct inode {
  umode_t i_mode;
  unsigned short i_opflags;
  u32 i_uid;
  u32 i_gid;
  unsigned int i_flags;
  const struct inode_operations *i_op;
  super_block *i_sb;
  address_space *i_mapping;
  unsigned long i_ino;
  unsigned int i_nlink;
  dev_t i_rdev;
  loff_t i_size;
  timespec i_atime;
  timespec i_mtime;
  timespec i_ctime;
  unsigned short i_bytes;
  unsigned int i_blkbits;
  u64 i_blocks;
  unsigned long i_state;  // ISTATE_* bits, under the inode's lock
  mutex i_mutex;
  unsigned long dirtied_when;
  unsigned long dirtied_time_when;
  hlist_node i_hash;
  list_head i_io_list;
  list_head i_lru;
  list_head i_sb_list;
  // The alias list while the inode lives; the grace-period link once it is
  // evicted.
  union {
    hlist_head i_dentry;
    deferred_callback i_rcu;
  };
  u64 i_version;
  int i_count;       // atomic
  int i_dio_count;   // atomic
  int i_writecount;  // atomic; negative: writing denied
  const struct file_operations *i_fop;
  void *i_flctx;
  address_space i_data;
  list_head i_devices;
  union {
    pipe_info *i_pipe;
    void *i_bdev;
    void *i_cdev;
    char *i_link;
  };
  u32 i_generation;
  u32 i_fsnotify_mask;
  hlist_head i_fsnotify_marks;
  void *i_private;
};

// ---------------------------------------------------------------------------
// File-system types and instances.

#define FS_REQUIRES_DEV 0x1
#define FS_BINARY_MOUNTDATA 0x2
#define FS_HAS_SUBTYPE 0x4
#define FS_USERNS_MOUNT 0x8
#define FS_USERNS_DEV_MOUNT 0x10
#define FS_USERNS_VISIBLE 0x20
#define FS_RENAME_DOES_D_MOVE 0x8000

struct file_system_type {
  const char *name;
  int fs_flags;
  dentry *(*mount)(file_system_type *type, int flags, const char *dev_name, void *data);
  void (*kill_sb)(super_block *sb);
  module *owner;
  file_system_type *next;
  hlist_head fs_supers;
};

// Write-freeze levels of a super block.
enum : int { SB_UNFROZEN = 0, SB_FREEZE_WRITE = 1, SB_FREEZE_PAGEFAULT = 2, SB_FREEZE_FS = 3, SB_FREEZE_COMPLETE = 4 };
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)

struct sb_writers {
  int frozen;
  waitqueue_head wait_unfrozen;
  percpu_rwsem rw_sem[SB_FREEZE_LEVELS];
};

struct quota_info {
  unsigned int flags;
  mutex dqio_mutex;
  mutex dqonoff_mutex;
};

// Internal super-block flags (s_iflags): no program may run from it.
// Super block flags (super_block::s_flags) that open, stat and lookup test.
#define SB_MANDLOCK 0x40u
#define SB_POSIXACL 0x10000u

constexpr unsigned long SB_I_NOEXEC = 0x2;
// Every name holds one extra reference on its dentry while it exists (the
// in-memory trees whose directory is the dentry cache).
constexpr unsigned long SB_I_PINNED_DENTRIES = 0x100;

struct super_block {
  list_head s_list;
  dev_t s_dev;
  unsigned char s_blocksize_bits;
  unsigned long s_blocksize;
  loff_t s_maxbytes;
  file_system_type *s_type;
  const struct super_operations *s_op;
  const void *dq_op;
  const void *s_qcop;
  const export_operations *s_export_op;
  unsigned long s_flags;
  unsigned long s_iflags;  // SB_I_*
  unsigned long s_magic;
  dentry *s_root;
  rwsem s_umount;
  int s_count;   // passive, under the super-block list lock
  int s_active;  // atomic
  const void *const *s_xattr;
  hlist_head s_anon;  // bit 0 of the head is its lock
  list_head s_mounts;
  void *s_bdev;
  void *s_bdi;
  void *s_mtd;
  hlist_node s_instances;
  unsigned int s_quota_types;
  quota_info s_dquot;
  sb_writers s_writers;
  char s_id[32];
  u8 s_uuid[16];
  void *s_fs_info;
  unsigned int s_max_links;
  fmode_t s_mode;
  u32 s_time_gran;
  mutex s_vfs_rename_mutex;
  char *s_subtype;
  char *s_options;
  const struct dentry_operations *s_d_op;
  int cleancache_poolid;
  shrinker s_shrink;
  int s_remove_count;  // atomic
  int s_readonly_remount;
  workqueue *s_dio_done_wq;
  hlist_head s_pins;
  list_lru s_dentry_lru;
  list_lru s_inode_lru;
  deferred_callback rcu;
  work_item destroy_work;
  mutex s_sync_lock;
  int s_stack_depth;
  spinlock_t s_inode_list_lock;
  list_head s_inodes;
};

// ---------------------------------------------------------------------------
// Operation tables. Slot order and count are fixed: file systems fill them
// with designated initializers, and the core's tests of an empty slot depend
// on nothing moving.

struct file_operations {
  module *owner;
  loff_t (*llseek)(file *f, loff_t offset, int whence);
  ssize_t (*read)(file *f, char *ubuf, size_t count, loff_t *pos);
  ssize_t (*write)(file *f, const char *ubuf, size_t count, loff_t *pos);
  ssize_t (*read_iter)(io_control_block *iocb, iov_iter *to);
  ssize_t (*write_iter)(io_control_block *iocb, iov_iter *from);
  int (*iterate)(file *f, dir_iter_ctx *ctx);
  unsigned int (*poll)(file *f, poll_table *pt);
  long (*unlocked_ioctl)(file *f, unsigned int cmd, unsigned long arg);
  long (*compat_ioctl)(file *f, unsigned int cmd, unsigned long arg);
  int (*mmap)(file *f, vm_area_struct *vma);
  int (*open)(inode *ino, file *f);
  int (*flush)(file *f, void *owner);
  int (*release)(inode *ino, file *f);
  int (*fsync)(file *f, loff_t start, loff_t end, int datasync);
  int (*aio_fsync)(io_control_block *iocb, int datasync);
  int (*fasync)(int fd, file *f, int on);
  int (*lock)(file *f, int cmd, file_lock *fl);
  ssize_t (*sendpage)(file *f, page *pg, int offset, size_t size, loff_t *pos, int more);
  unsigned long (*get_unmapped_area)(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);
  int (*check_flags)(int flags);
  int (*flock)(file *f, int cmd, file_lock *fl);
  ssize_t (*splice_write)(pipe_info *pipe, file *out, loff_t *pos, size_t len, unsigned int flags);
  ssize_t (*splice_read)(file *in, loff_t *pos, pipe_info *pipe, size_t len, unsigned int flags);
  int (*setlease)(file *f, long arg, file_lock **lease, void **priv);
  long (*fallocate)(file *f, int mode, loff_t offset, loff_t len);
  void (*show_fdinfo)(seq_file *m, file *f);
};
static_assert(sizeof(file_operations) == 27 * sizeof(void *));

struct inode_operations {
  dentry *(*lookup)(inode *dir, dentry *d, unsigned int flags);
  const char *(*follow_link)(dentry *d, void **cookie);
  int (*permission)(inode *ino, int mask);
  void *(*get_acl)(inode *ino, int type);
  int (*readlink)(dentry *d, char *ubuf, int buflen);
  void (*put_link)(inode *ino, void *cookie);
  int (*create)(inode *dir, dentry *d, umode_t mode, bool excl);
  int (*link)(dentry *old, inode *dir, dentry *d);
  int (*unlink)(inode *dir, dentry *d);
  int (*symlink)(inode *dir, dentry *d, const char *target);
  int (*mkdir)(inode *dir, dentry *d, umode_t mode);
  int (*rmdir)(inode *dir, dentry *d);
  int (*mknod)(inode *dir, dentry *d, umode_t mode, dev_t dev);
  int (*rename)(inode *old_dir, dentry *old, inode *new_dir, dentry *nd);
  int (*rename2)(inode *old_dir, dentry *old, inode *new_dir, dentry *nd, unsigned int flags);
  int (*setattr)(dentry *d, inode_attr_change *attr);
  int (*getattr)(mnt *m, dentry *d, inode_stat *stat);
  int (*setxattr)(dentry *d, const char *name, const void *value, size_t size, int flags);
  ssize_t (*getxattr)(dentry *d, const char *name, void *value, size_t size);
  ssize_t (*listxattr)(dentry *d, char *list, size_t size);
  int (*removexattr)(dentry *d, const char *name);
  int (*fiemap)(inode *ino, fiemap_extent_info *info, u64 start, u64 len);
  int (*update_time)(inode *ino, timespec *now, int flags);
  int (*atomic_open)(inode *dir, dentry *d, file *f, unsigned open_flag, umode_t create_mode, int *opened);
  int (*tmpfile)(inode *dir, dentry *d, umode_t mode);
  int (*set_acl)(inode *ino, void *acl, int type);
};
static_assert(sizeof(inode_operations) == 26 * sizeof(void *));

struct super_operations {
  inode *(*alloc_inode)(super_block *sb);
  void (*destroy_inode)(inode *ino);
  void (*dirty_inode)(inode *ino, int flags);
  int (*write_inode)(inode *ino, writeback_request *wbc);
  int (*drop_inode)(inode *ino);
  void (*evict_inode)(inode *ino);
  void (*put_super)(super_block *sb);
  int (*sync_fs)(super_block *sb, int wait);
  int (*freeze_super)(super_block *sb);
  int (*freeze_fs)(super_block *sb);
  int (*thaw_super)(super_block *sb);
  int (*unfreeze_fs)(super_block *sb);
  int (*statfs)(dentry *d, fs_stats *buf);
  int (*remount_fs)(super_block *sb, int *flags, char *data);
  void (*umount_begin)(super_block *sb);
  int (*show_options)(seq_file *m, dentry *root);
  int (*show_devname)(seq_file *m, dentry *root);
  int (*show_path)(seq_file *m, dentry *root);
  int (*show_stats)(seq_file *m, dentry *root);
  int (*bdev_try_to_free_page)(super_block *sb, page *pg, gfp_t wait);
  long (*nr_cached_objects)(super_block *sb, shrink_control *sc);
  long (*free_cached_objects)(super_block *sb, shrink_control *sc);
};
static_assert(sizeof(super_operations) == 22 * sizeof(void *));

struct address_space_operations {
  int (*writepage)(page *pg, writeback_request *wbc);
  int (*readpage)(file *f, page *pg);
  int (*writepages)(address_space *mapping, writeback_request *wbc);
  int (*set_page_dirty)(page *pg);
  int (*readpages)(file *f, address_space *mapping, list_head *pages, unsigned nr_pages);
  int (*write_begin)(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                     void **fsdata);
  int (*write_end)(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *pg,
                   void *fsdata);
  unsigned long (*bmap)(address_space *mapping, unsigned long block);
  void (*invalidatepage)(page *pg, unsigned int offset, unsigned int length);
  int (*releasepage)(page *pg, gfp_t gfp);
  void (*freepage)(page *pg);
  ssize_t (*direct_IO)(io_control_block *iocb, iov_iter *iter, loff_t offset);
  int (*migratepage)(address_space *mapping, page *newpage, page *pg, int mode);
  int (*launder_page)(page *pg);
  int (*is_partially_uptodate)(page *pg, unsigned long from, unsigned long count);
  void (*is_dirty_writeback)(page *pg, bool *dirty, bool *writeback);
  int (*error_remove_page)(address_space *mapping, page *pg);
  int (*swap_activate)(void *sis, file *f, void *span);
  void (*swap_deactivate)(file *f);
};
static_assert(sizeof(address_space_operations) == 19 * sizeof(void *));

// The all-empty tables the constructors install.
extern const file_operations empty_fops;
extern const inode_operations empty_iops;
extern const super_operations empty_sops;
extern const address_space_operations empty_aops;

// ---------------------------------------------------------------------------
// The type registry.
[[nodiscard]] int register_filesystem(file_system_type *fs);
[[nodiscard]] int unregister_filesystem(file_system_type *fs);
// A type with a reference, or none; "type.subtype" looks up "type" and
// needs FS_HAS_SUBTYPE.
[[nodiscard]] file_system_type *get_fs_type(const char *name);
void fs_type_get(file_system_type *fs);
void fs_type_put(file_system_type *fs);
// One "nodev\tname" or "\tname" line per type, stopping once a page less 80
// bytes is used; buf holds a page.
int filesystem_list_print(char *buf);

// ---------------------------------------------------------------------------
// Inode state bits (inode::i_state), under the inode's lock.
#define ISTATE_DIRTY_SYNC 0x1ul
#define ISTATE_DIRTY_DATASYNC 0x2ul
#define ISTATE_DIRTY_PAGES 0x4ul
#define __ISTATE_NEW 3
#define ISTATE_NEW 0x8ul
#define ISTATE_WILL_FREE 0x10ul
#define ISTATE_FREEING 0x20ul
#define ISTATE_CLEAR 0x40ul
#define ISTATE_SYNC 0x80ul
#define ISTATE_REFERENCED 0x100ul
#define ISTATE_LINKABLE 0x400ul
#define ISTATE_DIRTY_TIME 0x800ul
#define ISTATE_DIRTY_TIME_EXPIRED 0x1000ul
#define ISTATE_DIRTY_INODE (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC)
#define ISTATE_DIRTY (ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES)
#define ISTATE_DIRTY_ALL (ISTATE_DIRTY | ISTATE_DIRTY_TIME)

// Inode flags-word bits beyond the S_* ones above.
#define IFLAG_SYNC 0x1u
#define IFLAG_NOATIME 0x2u
#define IFLAG_DIRSYNC 0x40u
#define IFLAG_NOCMTIME 0x80u
#define IFLAG_NOSEC 0x1000u

// Update-time flags.
#define UT_ATIME 0x1
#define UT_MTIME 0x2
#define UT_CTIME 0x4
#define UT_VERSION 0x8

// Super-block flags (the mount call's flag values).
#define MS_RDONLY 0x1ul
#define MS_NOSUID 0x2ul
#define MS_NODEV 0x4ul
#define MS_NOEXEC 0x8ul
#define MS_SYNCHRONOUS 0x10ul
#define MS_REMOUNT 0x20ul
#define MS_MANDLOCK 0x40ul
#define MS_DIRSYNC 0x80ul
#define MS_NOATIME 0x400ul
#define MS_NODIRATIME 0x800ul
#define MS_SILENT 0x8000ul
#define SBF_KERNEL_MOUNT 0x400000ul
#define MS_I_VERSION 0x800000ul
#define MS_LAZYTIME 0x2000000ul
#define SBF_NOSEC 0x10000000ul
#define SBF_BORN 0x20000000ul
#define SBF_ACTIVE 0x40000000ul
#define SBF_NOUSER 0x80000000ul
#define MS_RMT_MASK 0x2800051ul

// ---------------------------------------------------------------------------
// The inode cache.
int ihash_entries_setup(char *str);  // "ihash_entries="
void __init inode_hash_early_init();
void __init inode_cache_init();
[[nodiscard]] inode *new_inode(super_block *sb);
[[nodiscard]] inode *new_inode_unlisted(super_block *sb);
[[nodiscard]] inode *inode_alloc_raw(super_block *sb);
int inode_init_always(super_block *sb, inode *ino);
void inode_init_once(inode *ino);
void address_space_init_once(address_space *mapping);
unsigned int get_next_ino();
unsigned long iunique(super_block *sb, unsigned long max_reserved);
void inode_init_owner(inode *ino, const inode *dir, umode_t mode);
bool inode_owner_or_capable(const inode *ino);

void __insert_inode_hash(inode *ino, unsigned long hashval);
static inline void insert_inode_hash(inode *ino) { __insert_inode_hash(ino, ino->i_ino); }
void __remove_inode_hash(inode *ino);
static inline void remove_inode_hash(inode *ino) {
  if (!hlist_unhashed(&ino->i_hash) && ino->i_hash.pprev != &ino->i_hash.next) __remove_inode_hash(ino);
}
static inline void hlist_add_fake(hlist_node *n) { n->pprev = &n->next; }
[[nodiscard]] inode *iget_locked(super_block *sb, unsigned long ino);
[[nodiscard]] inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                                  int (*set)(inode *, void *), void *data);
[[nodiscard]] inode *ilookup(super_block *sb, unsigned long ino);
[[nodiscard]] inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
[[nodiscard]] inode *ilookup5_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                                     void *data);
inode *find_inode_nowait(super_block *sb, unsigned long hashval, int (*match)(inode *, unsigned long, void *),
                         void *data);
[[nodiscard]] int insert_inode_locked(inode *ino);
[[nodiscard]] int insert_inode_locked4(inode *ino, unsigned long hashval, int (*test)(inode *, void *), void *data);
void unlock_new_inode(inode *ino);
void iget_failed(inode *ino);

void ihold(inode *ino);
void inode_ref_get(inode *ino);
[[nodiscard]] inode *igrab(inode *ino);
void iput(inode *ino);

void inc_nlink(inode *ino);
void drop_nlink(inode *ino);
void clear_nlink(inode *ino);
void set_nlink(inode *ino, unsigned int nlink);

void super_inodes_evict(super_block *sb);
int super_inodes_invalidate(super_block *sb, bool kill_dirty);
long super_inode_cache_prune(super_block *sb, shrink_control *sc);
void inode_lru_add_unused(inode *ino);
void inode_lru_del(inode *ino);
void clear_inode(inode *ino);
void free_inode_nonrcu(inode *ino);
void inode_sb_list_add(inode *ino);
long inodes_in_use_count();
long inodes_count();
long inodes_unused_count();

// Seven words: inodes, unused inodes, five zeros ("inode-nr", "inode-state").
struct inodes_stat_t {
  unsigned long nr_inodes;
  unsigned long nr_unused;
  unsigned long dummy[5];
};
extern inodes_stat_t inodes_stat;
void inodes_stat_refresh();
struct sysctl_table;
// fs/inode-nr and fs/inode-state: the counts refreshed, then the words.
int inode_count_sysctl(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);

timespec current_fs_time(super_block *sb);
[[nodiscard]] int file_update_time(file *f);
void touch_atime(const path *p);
int generic_update_time(inode *ino, timespec *now, int flags);
int should_remove_suid(dentry *d);
int dentry_needs_remove_privs(dentry *d);
[[nodiscard]] int file_remove_privs(file *f);
void init_special_inode(inode *ino, umode_t mode, dev_t rdev);
void lock_two_nondirectories(inode *a, inode *b);
void unlock_two_nondirectories(inode *a, inode *b);
void inode_set_flags(inode *ino, unsigned int flags, unsigned int mask);
bool inode_needs_sync(const inode *ino);
u64 bmap(inode *ino, unsigned long block);
int generic_delete_inode(inode *ino);
bool is_bad_inode(const inode *ino);
void make_bad_inode(inode *ino);
extern const file_operations inode_default_file_ops;

// Dirtiness, as write-back sees it.
void __mark_inode_dirty(inode *ino, int flags);
static inline void mark_inode_dirty(inode *ino) { __mark_inode_dirty(ino, (int)ISTATE_DIRTY); }
static inline void mark_inode_dirty_sync(inode *ino) { __mark_inode_dirty(ino, (int)ISTATE_DIRTY_SYNC); }
int write_inode_now(inode *ino, int sync);

static inline void i_size_write(inode *ino, loff_t size) { ino->i_size = size; }
static inline loff_t i_size_read(const inode *ino) { return ino->i_size; }

// The page-allocation class of page-cache pages.
#ifndef GFP_HIGHUSER_MOVABLE
#define GFP_HIGHUSER_MOVABLE 0x24200cau
#endif

// ---------------------------------------------------------------------------
// Super blocks.
extern list_head super_blocks;
extern int sysctl_vfs_cache_pressure;

[[nodiscard]] super_block *sget(file_system_type *type, int (*test)(super_block *, void *),
                                int (*set)(super_block *, void *), int flags, void *data);
typedef int (*fill_super_fn)(super_block *sb, void *data, int silent);
[[nodiscard]] dentry *mount_nodev(file_system_type *type, int flags, void *data, fill_super_fn fill);
// Opens the named block device (exclusively, for this type) and fills or
// shares its super block.
[[nodiscard]] dentry *mount_bdev(file_system_type *type, int flags, const char *dev_name, void *data,
                                 fill_super_fn fill);
[[nodiscard]] dentry *mount_single(file_system_type *type, int flags, void *data, fill_super_fn fill);
[[nodiscard]] dentry *mount_ns(file_system_type *type, int flags, void *ns, fill_super_fn fill);
[[nodiscard]] dentry *fs_type_mount(file_system_type *type, int flags, const char *name, void *data);
super_block *super_get_by_dev(dev_t dev);
struct block_device;
// The live super block mounted from bdev: get_super holds its umount lock
// shared and a passive reference (drop_super releases both);
// super_get_active_by_bdev holds an active reference and no lock.
super_block *get_super(block_device *bdev);
super_block *super_get_active_by_bdev(block_device *bdev);
void drop_super(super_block *sb);
void supers_for_each(void (*fn)(super_block *, void *), void *arg);
// Drops the clean, unmapped page-cache pages of every inode of sb.
void sb_drop_clean_pages(super_block *sb);
// vm.drop_caches (1 page cache, 2 slab caches, 4 quiet from now on).
extern int sysctl_drop_caches;
int drop_caches_sysctl_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
void iterate_supers_type(file_system_type *type, void (*fn)(super_block *, void *), void *arg);
[[nodiscard]] bool super_trylock_alive(super_block *sb);

void deactivate_super(super_block *sb);
void deactivate_locked_super(super_block *sb);
void super_put_passive(super_block *sb);
void generic_shutdown_super(super_block *sb);
void kill_anon_super(super_block *sb);
void kill_block_super(super_block *sb);
void kill_litter_super(super_block *sb);

[[nodiscard]] int super_remount(super_block *sb, int flags, void *data, bool force);
// Queues a forced read-only remount of every writable block-device super
// block; safe from any context (nothing happens when no memory is free).
void emergency_remount_schedule();
[[nodiscard]] int freeze_super(super_block *sb);
[[nodiscard]] int thaw_super(super_block *sb);
int __sb_start_write(super_block *sb, int level, bool wait);
void __sb_end_write(super_block *sb, int level);
static inline void sb_start_write(super_block *sb) { (void)__sb_start_write(sb, SB_FREEZE_WRITE, true); }
static inline void sb_end_write(super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }

[[nodiscard]] int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);
int set_anon_super(super_block *sb, void *data);

unsigned long super_cache_count_objects(shrinker *s, shrink_control *sc);
unsigned long super_cache_scan_objects(shrinker *s, shrink_control *sc);

static inline bool IS_RDONLY(const inode *ino) { return ino->i_sb->s_flags & MS_RDONLY; }

#ifndef NAME_MAX
#define NAME_MAX 255
#endif
