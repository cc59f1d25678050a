// Mounts: one super block's tree (from a root dentry of it) placed at a
// directory of another mount. Code outside the mount layer reads only
// mnt_root, mnt_sb and mnt_flags and passes mnt pointers around opaquely.
#pragma once
#include <veska/fs.h>
#include <veska/nsfs.h>

struct mnt_namespace;
struct seq_file;
struct mountpoint;

// Mount flags (mnt::mnt_flags).
#define MF_NOSUID 0x1
#define MF_NODEV 0x2
#define MF_NOEXEC 0x4
#define MF_NOATIME 0x8
#define MF_NODIRATIME 0x10
#define MF_RELATIME 0x20
#define MF_READONLY 0x40
#define MF_SHRINKABLE 0x100
#define MF_WRITE_HOLD 0x200
#define MF_SHARED 0x1000
#define MF_UNBINDABLE 0x2000
#define MF_INTERNAL 0x4000
#define MF_LOCKED 0x800000
#define MF_DOOMED 0x1000000
#define MF_SYNC_UMOUNT 0x2000000
#define MF_MARKED 0x4000000
#define MF_UMOUNT 0x8000000
#define MF_ATIME_MASK (MF_NOATIME | MF_NODIRATIME | MF_RELATIME)
#define MF_USER_SETTABLE_MASK 0x7F
#define MF_INTERNAL_FLAGS 0x7005200

// Copy flags of mnt_clone and mnt_copy_tree.
#define MCOPY_EXPIRE 0x1
#define MCOPY_SLAVE 0x2
#define MCOPY_UNBINDABLE 0x4
#define MCOPY_MAKE_SHARED 0x8
#define MCOPY_PRIVATE 0x10
#define MCOPY_SHARED_TO_SLAVE 0x20
#define MCOPY_NS_FILE 0x80

// mnt_umount_tree flags.
#define UMT_SYNC 0x1
#define UMT_PROPAGATE 0x2
#define UMT_CONNECTED 0x4

// A pin that something holding on to a mount or a super block releases
// when that object goes away.
struct fs_pin {
  waitqueue_head wait;
  int done;
  hlist_node s_list;
  hlist_node m_list;
  void (*kill)(fs_pin *pin);
};

// Pins (the pin lock guards both links).
void fs_pin_insert(fs_pin *pin, mnt *m, hlist_head *group);
void fs_pin_remove(fs_pin *pin);
void fs_pin_kill(fs_pin *pin);  // inside an RCU read section, which it leaves
void mnt_pins_kill(mnt *m);
void fs_pin_list_kill(hlist_head *group);

struct mnt {
  hlist_node mnt_hash;
  mnt *mnt_parent;
  dentry *mnt_mountpoint;
  dentry *mnt_root;  // public
  super_block *mnt_sb;  // public
  int mnt_flags;  // public
  union {
    deferred_callback mnt_rcu;
    llist_node mnt_llist;
  };
  int mnt_count;    // plain: one processor, no preemption inside the updates
  int mnt_writers;
  list_head mnt_mounts;  // children, in attach order
  list_head mnt_child;   // in the parent's mnt_mounts
  list_head mnt_instance;  // in the super block's s_mounts
  const char *mnt_devname;
  list_head mnt_list;  // in the namespace
  list_head mnt_expire;
  list_head mnt_share;
  list_head mnt_slave_list;
  list_head mnt_slave;
  mnt *mnt_master;
  mnt_namespace *mnt_ns;
  mountpoint *mnt_mp;
  hlist_node mnt_mp_list;
  hlist_head mnt_fsnotify_marks;
  u32 mnt_fsnotify_mask;
  int mnt_id;
  int mnt_group_id;
  int mnt_expiry_mark;
  hlist_head mnt_pins;
  fs_pin mnt_umount;
  dentry *mnt_ex_mountpoint;
};

struct mountpoint {
  hlist_node m_hash;
  dentry *m_dentry;
  hlist_head m_list;
  int m_count;
};

// The namespace value of kernel-internal mounts: no namespace record has it,
// and mntput never releases a mount that carries it.
#define MNT_NS_INTERNAL ((mnt_namespace *)1)

// A tree of mounts as the processes sharing it see it.
struct mnt_namespace {
  int count;  // atomic: namespace sets, open listings and namespace files
  ns_common ns;
  mnt *root;
  list_head list;  // every mount, through mnt_list, in creation order
  u64 seq;
  waitqueue_head poll;
  u64 event;
};

#include <veska/seqlock.h>
extern seqlock_t mount_seq_lock;
extern rwsem mount_tree_sem;
extern u64 mount_event;

// The mount namespace of the current task's namespace set.
mnt_namespace *current_mnt_ns();
[[nodiscard]] mnt_namespace *mnt_ns_alloc();
[[nodiscard]] mnt_namespace *mnt_ns_create(mnt *m);
// The namespace a new or unsharing task gets: ns itself (counted) without
// CLONE_NEWNS, else a copy of its tree, with new_fs moved onto the copies.
struct fs_struct;
[[nodiscard]] mnt_namespace *mnt_ns_copy(unsigned long flags, mnt_namespace *ns, fs_struct *new_fs);
void mnt_ns_put(mnt_namespace *ns);
// The kind record of mount namespaces and its operations.
extern const ns_kind_ops mnt_ns_type;
ns_common *mnt_ns_get_of_task(task_struct *task);
void mnt_ns_put_common(ns_common *ns);
[[nodiscard]] int mnt_ns_install(nsproxy *set, ns_common *ns);
// The mount namespace whose namespace file d is, or null.
mnt_namespace *mnt_ns_of_dentry(const dentry *d);
// A dentry named name inside the detached mount m, with its super block
// active and its umount lock held for writing, or an error.
[[nodiscard]] dentry *mount_subtree(mnt *m, const char *name);
static inline void mnt_ns_get(mnt_namespace *ns) { __atomic_fetch_add(&ns->count, 1, __ATOMIC_RELAXED); }

int mhash_entries_setup(char *str);   // "mhash_entries="
int mphash_entries_setup(char *str);  // "mphash_entries="
void __init mnt_init();
void __init mnt_cache_init();

// Records and references.
[[nodiscard]] mnt *mnt_alloc(const char *name);
static inline mnt *mntget(mnt *m) {
  if (m) m->mnt_count++;
  return m;
}
// A mount in a namespace (or an internal one) is released only by
// unmounting, so most drops are a decrement; the rest decide on release.
void mnt_put_outside_ns(mnt *m);
static inline void mntput(mnt *m) {
  if (!m) return;
  m->mnt_expiry_mark = 0;  // used since the last expiry pass
  m->mnt_count--;
  if (!m->mnt_ns) mnt_put_outside_ns(m);
}
// A drop that leaves the expiry mark alone (the expiring umount's own).
static inline void mnt_put_keep_expiry(mnt *m) {
  m->mnt_count--;
  if (!m->mnt_ns) mnt_put_outside_ns(m);
}
int mnt_count_get(mnt *m);
[[nodiscard]] int may_umount_tree(mnt *m);
[[nodiscard]] int may_umount(mnt *m);

// Kernel mounts.
[[nodiscard]] mnt *vfs_kern_mount(file_system_type *type, int flags, const char *name, void *data);
[[nodiscard]] mnt *kern_mount_data(file_system_type *type, void *data);
static inline mnt *kern_mount(file_system_type *type) { return kern_mount_data(type, nullptr); }
void kern_unmount(mnt *m);
[[nodiscard]] mnt *clone_private_mount(const path *p);

// Write access: 0 or -EROFS.
[[nodiscard]] int mnt_want_write(mnt *m);
[[nodiscard]] int mnt_want_write_file(file *f);
void mnt_drop_write(mnt *m);
void mnt_drop_write_file(file *f);
[[nodiscard]] int mnt_writer_enter(mnt *m);
[[nodiscard]] int mnt_writer_enter_file(file *f);
void mnt_writer_leave(mnt *m);
void mnt_writer_leave_file(file *f);
[[nodiscard]] int mnt_clone_write(mnt *m);
bool __mnt_is_readonly(const mnt *m);
[[nodiscard]] int mnt_make_readonly_switch(mnt *m, bool readonly);

// Lookups for the path walk: no references (callers hold mount_seq_lock
// or read inside a sequence section), or a counted child mount.
mnt *mnt_hash_lookup(mnt *parent, dentry *d);
mnt *mnt_hash_lookup_last(mnt *parent, dentry *d);
[[nodiscard]] mnt *mnt_lookup_child(const path *p);
[[nodiscard]] bool mnt_legitimize(mnt *m, unsigned seq);
bool mountpoint_is_local(dentry *d);
bool path_reachable_from(mnt *m, dentry *d, const path *root);
bool path_is_under(const path *p1, const path *p2);

// Tree operations (mount_tree_sem held for writing).
void mount_tree_lock();
void mount_tree_unlock();
[[nodiscard]] mountpoint *mountpoint_lock(path *p);
void mountpoint_unlock(mountpoint *mp);
mountpoint *mountpoint_lookup(dentry *d);
void mountpoint_put(mountpoint *mp);
[[nodiscard]] mnt *mnt_clone(mnt *old, dentry *root, int flag);
[[nodiscard]] mnt *mnt_copy_tree(mnt *m, dentry *d, int flag);
void mnt_mountpoint_set(mnt *parent, mountpoint *mp, mnt *child);
void mnt_hash_attach(mnt *m, mnt *parent);
void mnt_attach(mnt *m, mnt *parent, mountpoint *mp);
void mnt_commit_tree(mnt *m, mnt *shadows);
void mnt_unhash(mnt *m);
[[nodiscard]] int mnt_attach_recursive(mnt *source, mnt *dest, mountpoint *dest_mp, path *old_path);
[[nodiscard]] int mnt_graft(mnt *m, mnt *parent, mountpoint *mp);
[[nodiscard]] int mount_add(mnt *newm, path *p, int mnt_flags);

// The mount call; the start-up code calls it with kernel strings too.
extern "C" long sys_mount(u32 dev_name, u32 dir_name, u32 type, unsigned long flags, u32 data);
extern "C" long sys_umount2(u32 name, int flags);
extern "C" long sys_umount(u32 name);
extern "C" long sys_pivot_root(u32 new_root, u32 put_old);
void mnt_umount_tree(mnt *m, int how);
void mnt_tree_drop(mnt *m);
void mountpoint_detach_all(dentry *d);
void mnt_ns_touch(mnt_namespace *ns);

// Helpers shared by the tree and its propagation (mount_tree_sem held).
mnt *next_mnt(mnt *p, mnt *root);  // preorder successor inside root's subtree
mnt *skip_mnt_tree(mnt *p);
bool mnt_has_parent(const mnt *m);
bool mnt_is_shared(const mnt *m);
[[nodiscard]] int mnt_group_id_alloc(mnt *m);
void mnt_group_id_release(mnt *m);
[[nodiscard]] int mnt_group_ids_assign(mnt *m, bool recurse);
void mnt_group_ids_cleanup(mnt *m, mnt *end);
void mnt_detach(mnt *m, path *old_path);

// Propagation types as the mount call names them.
#define MS_UNBINDABLE 0x20000ul
#define MS_PRIVATE 0x40000ul
#define MS_SLAVE 0x80000ul
#define MS_SHARED 0x100000ul

// Propagation: peer groups and slaves (mount_tree_sem held for writing,
// mount_seq_lock where noted).
void propagation_change(mnt *m, unsigned long type);  // mount_seq_lock held
mnt *propagation_next(mnt *m, mnt *origin);
// Copies of source for every receiver of dest, chained through mnt_hash.
[[nodiscard]] int propagate_mnt(mnt *dest, mountpoint *mp, mnt *source, hlist_head *list);
int propagate_mount_busy(mnt *m, int allowance);
void propagate_mount_unlock(mnt *m);
void propagate_umount(list_head *list);
int propagation_dominating_id(mnt *m, const path *root);

// The /proc/<pid> mount listings.
extern const file_operations proc_mounts_file_ops;
extern const file_operations proc_mountinfo_file_ops;
extern const file_operations proc_mountstats_file_ops;

// Options kept for display.
void save_mount_options(super_block *sb, const char *options);
void replace_mount_options(super_block *sb, char *options);

// Automount expiry.
[[nodiscard]] int mount_automount_finish(mnt *m, path *p);
void mnt_set_expiry(mnt *m, list_head *expiry_list);
void mark_mounts_for_expiry(list_head *mounts);

// ",options" with space, tab, newline and backslash escaped; always 0.
int generic_show_options(seq_file *m, dentry *root);
