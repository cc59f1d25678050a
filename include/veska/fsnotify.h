// File-change notification: groups listen to inodes and mounts through
// marks; the VFS reports events with fsnotify() and the helpers below.
#pragma once
#include <veska/dcache.h>
#include <veska/fs.h>
#include <veska/idr.h>
#include <veska/mount.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/spinlock.h>
#include <veska/wait.h>

struct mnt;
struct seq_file;
struct fasync_struct;
struct uid_record;

#define FSN_ACCESS 0x00000001u
#define FSN_MODIFY 0x00000002u
#define FSN_ATTRIB 0x00000004u
#define FSN_CLOSE_WRITE 0x00000008u
#define FSN_CLOSE_NOWRITE 0x00000010u
#define FSN_OPEN 0x00000020u
#define FSN_MOVED_FROM 0x00000040u
#define FSN_MOVED_TO 0x00000080u
#define FSN_CREATE 0x00000100u
#define FSN_DELETE 0x00000200u
#define FSN_DELETE_SELF 0x00000400u
#define FSN_MOVE_SELF 0x00000800u
#define FSN_UNMOUNT 0x00002000u
#define FSN_Q_OVERFLOW 0x00004000u
#define FSN_IGNORED 0x00008000u
#define FSN_OPEN_PERM 0x00010000u
#define FSN_ACCESS_PERM 0x00020000u
#define FSN_EXCL_UNLINK 0x04000000u
#define FSN_EVENT_ON_CHILD 0x08000000u
#define FSN_DN_RENAME 0x10000000u
#define FSN_ISDIR 0x40000000u
#define FSN_ONESHOT 0x80000000u

// The low part 0x3ff takes in the ten bits from FSN_ACCESS (0x001) to FSN_DELETE (0x200), and
// 0x30000 adds the two permission events. FSN_DELETE_SELF (0x400) and FSN_MOVE_SELF (0x800) fall
// just outside. A new event bit joins the set only if this constant is changed too.
#define FSN_EVENTS_ON_CHILD 0x000303ffu
#define FSN_PERM_EVENTS 0x00030000u

// Tells a receiver how to read the untyped data pointer of fsnotify(). The inline helpers pass a
// path with FSN_EVENT_PATH and an inode with FSN_EVENT_INODE; a mismatched pair compiles without
// complaint and is then read as the wrong type.
enum : int { FSN_EVENT_NONE = 0, FSN_EVENT_PATH = 1, FSN_EVENT_INODE = 2 };

#define FSN_MARK_INODE 0x01u
#define FSN_MARK_MOUNT 0x02u
#define FSN_MARK_PINNED 0x04u
#define FSN_MARK_IGNORED_SURVIVES 0x08u
#define FSN_MARK_ALIVE 0x10u
#define FSN_MARK_ATTACHED 0x20u

struct fsn_group;

struct fsn_mark {
  u32 mask;
  int refcnt;  // atomic
  fsn_group *group;
  list_head g_list;  // in the group's marks; in the reap list once released
  hlist_node obj_list;
  // Both pointers share one storage, so code must know which kind of object the mark is on before
  // it reads either.
  union {
    inode *inode;
    mnt *mount;
  };
  u32 ignored_mask;
  u32 flags;
  void (*free_mark)(fsn_mark *mark);
};

struct fsn_event {
  // The link is part of the event itself, so an event can be on only one list at a time.
  list_head list;
  inode *inode;
  u32 mask;
};

struct fsn_ops {
  int (*deliver)(fsn_group *group, inode *ino, fsn_mark *inode_mark, fsn_mark *mount_mark, u32 mask,
                 const void *data, int data_type, const unsigned char *name, u32 cookie);
  void (*release_group)(fsn_group *group);
  void (*mark_released)(fsn_mark *mark, fsn_group *group);
  void (*release_event)(fsn_group *group, fsn_event *event);
};

struct fsn_group {
  int refcnt;  // atomic
  const fsn_ops *ops;
  mutex notification_mutex;
  list_head notification_list;
  waitqueue_head notification_waitq;
  u32 q_len;
  u32 max_events;
  u32 priority;
  bool shutdown;
  mutex mark_mutex;
  int num_marks;  // atomic
  list_head marks_list;
  fasync_struct *fsn_fa;
  fsn_event *overflow_event;
  struct {
    spinlock_t idr_lock;
    idr wd_idr;
    uid_record *user;
  } inotify_data;
};

// Entry points for the VFS.
int fsnotify(inode *to_tell, u32 mask, const void *data, int data_type, const unsigned char *name, u32 cookie);
// The helpers below name the object in one of two ways: by path with a null dentry for open files,
// or by dentry with a null path for removed names.
int __fsnotify_parent(const path *p, dentry *d, u32 mask);
u32 fsnotify_get_cookie();
void __fsnotify_inode_delete(inode *ino);
void __fsnotify_mount_delete(mnt *m);
void fsnotify_sb_unmount(super_block *sb);
void fsnotify_update_child_flags(inode *ino);

// Groups.
[[nodiscard]] fsn_group *fsnotify_group_alloc(const fsn_ops *ops);
void fsnotify_group_get(fsn_group *group);
void fsnotify_group_put(fsn_group *group);
void fsnotify_group_shutdown(fsn_group *group);
void fsnotify_group_destroy(fsn_group *group);
int fsnotify_group_fasync(int fd, file *f, int on);

// The event queue.
void fsnotify_event_init(fsn_event *event, inode *ino, u32 mask);
int fsnotify_queue_event(fsn_group *group, fsn_event *event, int (*merge)(list_head *, fsn_event *));
bool fsnotify_queue_empty(fsn_group *group);
fsn_event *fsnotify_queue_head(fsn_group *group);
fsn_event *fsnotify_dequeue_event(fsn_group *group);
void fsnotify_event_free(fsn_group *group, fsn_event *event);
void fsnotify_queue_flush(fsn_group *group);

// Marks.
void fsnotify_mark_setup(fsn_mark *mark, void (*free_mark)(fsn_mark *));
void fsnotify_mark_get(fsn_mark *mark);
void fsnotify_mark_put(fsn_mark *mark);
int fsnotify_mark_attach(fsn_mark *mark, fsn_group *group, inode *ino, mnt *m, bool allow_dups);
void fsnotify_mark_set_mask(fsn_mark *mark, u32 mask);
fsn_mark *fsnotify_inode_mark_find(fsn_group *group, inode *ino);
fsn_mark *fsnotify_mark_lookup(hlist_head *head, fsn_group *group);
void fsnotify_inode_mask_recalc(inode *ino);
void fsnotify_mark_detach(fsn_mark *mark);
void fsnotify_mark_release(fsn_mark *mark);
void fsnotify_mark_remove(fsn_mark *mark, fsn_group *group);
void fsnotify_group_clear_marks_flags(fsn_group *group, u32 flags);
void fsnotify_group_clear_marks(fsn_group *group);

void fsnotify_srcu_setup();
void fsnotify_reaper_start();

// The /proc/sys/fs/inotify limits.
extern int inotify_max_user_instances, inotify_max_user_watches, inotify_max_queued_events;

// The fdinfo lines of an inotify instance.
void inotify_fdinfo_show(seq_file *m, file *f);
int inotify_mark_wd(fsn_mark *mark);

// The usual reports of VFS operations.
static inline void fsnotify_create(inode *dir, dentry *d) {
  // The inode is read from the dentry here, so the dentry must already have it when this is
  // called; otherwise the event carries a null inode.
  fsnotify(dir, FSN_CREATE, d->d_inode, FSN_EVENT_INODE, d->d_name.name, 0);
}
static inline void fsnotify_mkdir(inode *dir, dentry *d) {
  // The two bits travel in one mask, 0x00000100 | 0x40000000 = 0x40000100, so code must test for
  // FSN_CREATE with & and not with ==.
  fsnotify(dir, FSN_CREATE | FSN_ISDIR, d->d_inode, FSN_EVENT_INODE, d->d_name.name, 0);
}
static inline void fsnotify_nameremove(dentry *d, bool isdir) {
  // Unlike the creation reports, no directory is passed, only the dentry of the name that went
  // away.
  __fsnotify_parent(nullptr, d, FSN_DELETE | (isdir ? FSN_ISDIR : 0));
}
// The object itself went away: its watchers hear of it, then lose their marks.
static inline void fsnotify_inoderemove(inode *ino) {
  fsnotify(ino, FSN_DELETE_SELF, ino, FSN_EVENT_INODE, nullptr, 0);
  __fsnotify_inode_delete(ino);
}
// Nobody listens for this file: no watch on its inode or its mount, and
// its directory does not watch its children. The common case, taken inline.
static inline bool fsnotify_file_unwatched(const file *f) {
  // The test below ORs the parent flag with the first mark pointer, so the result is zero only if
  // the flag is clear and the list is empty. No lock is taken here, hence READ_ONCE; the answer is
  // a snapshot. False means only that somebody may be listening, since no mask is compared.
  const dentry *d = f->f_path.dentry;
  // The parent's flag and the inode's marks in one test.
  if ((d->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED) | (uintptr_t)READ_ONCE(d->d_inode->i_fsnotify_marks.first))
    return false;
  // A path without a mount counts as having no mount watchers.
  return !f->f_path.mnt || hlist_empty(&f->f_path.mnt->mnt_fsnotify_marks);
}
static inline void fsnotify_file_event(file *f, u32 mask) {
  if (f->f_mode & FMODE_NONOTIFY) return;
  if (fsnotify_file_unwatched(f)) return;
  inode *ino = f->f_path.dentry->d_inode;
  // Set before both reports, so watchers of the parent and of the directory itself see the same
  // mask: reading a directory gives 0x00000001 | 0x40000000 = 0x40000001.
  if (S_ISDIR(ino->i_mode)) mask |= FSN_ISDIR;
  __fsnotify_parent(&f->f_path, nullptr, mask);
  // The object's own report carries no name and a cookie of 0. Both results are dropped, so
  // nothing returned here can stop the file operation.
  fsnotify(ino, mask, &f->f_path, FSN_EVENT_PATH, nullptr, 0);
}
static inline void fsnotify_modify(file *f) { fsnotify_file_event(f, FSN_MODIFY); }
// Sent also for files opened without notification: watchers see every open.
static inline void fsnotify_open(file *f) {
  // This body repeats fsnotify_file_event() without its FMODE_NONOTIFY test; calling that function
  // instead would lose the opens of such files. Their later accesses, changes and closes do go
  // through it and stay silent, so an open event may have no matching close.
  if (fsnotify_file_unwatched(f)) return;
  inode *ino = f->f_path.dentry->d_inode;
  u32 mask = FSN_OPEN | (S_ISDIR(ino->i_mode) ? FSN_ISDIR : 0);
  __fsnotify_parent(&f->f_path, nullptr, mask);
  fsnotify(ino, mask, &f->f_path, FSN_EVENT_PATH, nullptr, 0);
}
static inline void fsnotify_close(file *f) {
  // The choice follows the mode the file was opened with, not what was done to it: a file opened
  // for writing reports FSN_CLOSE_WRITE even if no byte was written.
  fsnotify_file_event(f, (f->f_mode & FMODE_WRITE) ? FSN_CLOSE_WRITE : FSN_CLOSE_NOWRITE);
}
static inline void fsnotify_access(file *f) { fsnotify_file_event(f, FSN_ACCESS); }
void fsnotify_move(inode *old_dir, inode *new_dir, const unsigned char *old_name, const unsigned char *new_name,
                   bool isdir, inode *target, inode *moved);
void fsnotify_change(dentry *d, unsigned int ia_valid);

extern "C" {
long sys_inotify_init();
long sys_inotify_init1(int flags);
// The path arrives as a 32-bit integer, not as a pointer type, so it cannot be dereferenced
// without a conversion.
long sys_inotify_add_watch(int fd, u32 upath, u32 mask);
long sys_inotify_rm_watch(int fd, int wd);
}
