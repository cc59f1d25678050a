// Mount records and the mount tree: counts and IDs, the mount and
// mountpoint hashes, write access with the freeze guard and the read-only
// switch, kernel-internal mounts, copying, attaching and unmounting, and
// the start of the mount layer with the initial root.
//
// Lock order: a directory's i_mutex, then mount_tree_sem, then
// mount_seq_lock. Final releases never run inside them: unmounted mounts
// are let go by mount_tree_unlock after a grace period, and the last
// mntput defers its cleanup to task work or a delayed work item.
#include <veska/bug.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/fs_struct.h>
#include <veska/idr.h>
#include <veska/kstrtox.h>
#include <veska/mm.h>
#include <veska/mount.h>
#include <veska/root_dev.h>
#include <veska/namei.h>
#include <veska/cred.h>
#include <veska/nsproxy.h>
#include <veska/proc_fs.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/kernfs.h>
#include <veska/kobject.h>
#include <veska/string.h>
#include <veska/sysfs.h>
#include <veska/task_work.h>
#include <veska/workqueue.h>

// Keeps the tree of mounts that path walks cross: each record ties a root dentry and its super
// block to a dentry in a parent mount, and a hash keyed by that pair finds it. A mount is built
// alone by vfs_kern_mount or mnt_clone, given a place by mountpoint_lock and joined to the tree by
// mnt_attach_recursive, along with copies for the destination's peers. To unmount, mnt_umount_tree
// queues pins that mount_tree_unlock kills after a grace period, dropping the last references.
// Lockless lookups recheck mount_seq_lock's sequence and retry. Counted writers let a read-only
// switch be refused.
DEFINE_SEQLOCK(mount_seq_lock);
rwsem mount_tree_sem = {0, LIST_HEAD_INIT(mount_tree_sem.waiter_list)};
// A global change counter. Each namespace stores the value of its latest change in its event
// field, which tells pollers that something moved.
u64 mount_event;

namespace {

unsigned int mhash_entries;
unsigned int mphash_entries;
unsigned int m_hash_mask, m_hash_shift;
unsigned int mp_hash_mask, mp_hash_shift;
hlist_head *mount_hashtable;
hlist_head *mountpoint_hashtable;
kmem_cache *mnt_cache;

DEFINE_IDA(mnt_id_ida);
DEFINE_IDA(mnt_group_ida);
int mnt_id_start = 0;
// Group IDs begin at 1, because 0 in mnt_group_id means that the mount belongs to no group.
int mnt_group_start = 1;

// Umount pins of mounts unmounted while mount_tree_sem was held.
HLIST_HEAD(unmounted);

// Doomed mounts whose cleanup could not be given to a task, waiting for delayed_mntput.
LLIST_HEAD(delayed_mntput_list);

mnt_namespace *init_mnt_ns;
u64 mnt_ns_seq = 1;

// Mixes parent and mountpoint into one bucket number, folding high bits into the low ones before
// masking. With a shift of 8 and a mask of 255, a sum of 0x1234 becomes 0x1246 and then bucket
// 0x46. Insertion and lookup must use the same pair.
hlist_head *m_hash(mnt *m, dentry *d) {
  u32 tmp = (u32)((uintptr_t)m / 32) + (u32)((uintptr_t)d / 32);
  tmp = tmp + (tmp >> m_hash_shift);
  return &mount_hashtable[tmp & m_hash_mask];
}

hlist_head *mp_hash(dentry *d) {
  u32 tmp = (u32)((uintptr_t)d / 32);
  tmp = tmp + (tmp >> mp_hash_shift);
  return &mountpoint_hashtable[tmp & mp_hash_mask];
}

// Takes the lowest free ID at or above mnt_id_start, a hint below which no ID is free. With 0 to 2
// in use the hint is 3; freeing 1 lowers it to 1, so the next mount gets 1 again.
int mnt_id_alloc(mnt *m) {
  int res;
retry:
  if (!ida_pre_get(&mnt_id_ida, GFP_KERNEL)) return -ENOMEM;
  res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &m->mnt_id);
  if (!res) mnt_id_start = m->mnt_id + 1;
  // The memory set aside by ida_pre_get was used up by someone else in between, so it is set aside
  // anew and the allocation repeated.
  if (res == -EAGAIN) goto retry;
  return res;
}

void mnt_id_free(mnt *m) {
  int id = m->mnt_id;
  ida_remove(&mnt_id_ida, id);
  if (mnt_id_start > id) mnt_id_start = id;
}

}  // namespace

int mnt_group_id_alloc(mnt *m) {
  if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL)) return -ENOMEM;
  int res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &m->mnt_group_id);
  if (!res) mnt_group_start = m->mnt_group_id + 1;
  return res;
}

void mnt_group_id_release(mnt *m) {
  int id = m->mnt_group_id;
  // The hint is lowered after the ID is freed, to keep the rule that nothing below it is free.
  // Clearing the field keeps the mount from releasing the ID twice.
  ida_remove(&mnt_group_ida, id);
  if (mnt_group_start > id) mnt_group_start = id;
  m->mnt_group_id = 0;
}

// A mount without a parent points to itself, so mnt_parent can be followed without a null test.
bool mnt_has_parent(const mnt *m) { return m != m->mnt_parent; }

namespace {

void mnt_free_rcu(deferred_callback *head) {
  mnt *m = container_of(head, mnt, mnt_rcu);
  kfree_const(m->mnt_devname);
  kmem_cache_free(mnt_cache, m);
}

// Frees at once, for records that were never visible to a lookup. Published ones go through
// mnt_free_rcu instead.
void mnt_free(mnt *m) {
  kfree_const(m->mnt_devname);
  kmem_cache_free(mnt_cache, m);
}

void mnt_umount_pin_kill(fs_pin *p);

// Final release, once the mount is doomed and off the super block's list. The root dentry belongs
// to the super block, so it is dropped before the active reference. The record itself outlives the
// grace period, as a lockless lookup may still be reading it.
void mnt_cleanup(mnt *m) {
  WARN_ON(m->mnt_writers != 0);
  // Unmounted children left hanging on this mount (their parent was going
  // too) are let go with it. Notification marks are never attached yet.
  mnt_pins_kill(m);
  dput(m->mnt_root);
  deactivate_super(m->mnt_sb);
  mnt_id_free(m);
  call_rcu_sched(&m->mnt_rcu, mnt_free_rcu);
}

// The mnt_rcu field serves first as the task-work node and then, inside mnt_cleanup, as the RCU
// node. That works because the task work has left its queue by the time it runs.
void mnt_cleanup_task_work(deferred_callback *head) { mnt_cleanup(container_of(head, mnt, mnt_rcu)); }

void delayed_mntput(work_item *) {
  llist_node *node = llist_del_all(&delayed_mntput_list);
  while (node) {
    // The next pointer is read first, since mnt_cleanup hands the current record over to be freed.
    llist_node *next = llist_next(node);
    mnt_cleanup(llist_entry(node, mnt, mnt_llist));
    node = next;
  }
}
DECLARE_DELAYED_WORK(delayed_mntput_work, delayed_mntput);

}  // namespace

// The rest of a drop for a mount in no namespace: the last reference dooms
// it, detaches the children still hung on it and defers its cleanup.
void mnt_put_outside_ns(mnt *m) {
  write_seqlock(&mount_seq_lock);
  // Another holder may have taken a reference before the lock was won, or the mount may already be
  // doomed. Testing and setting MF_DOOMED under one lock makes the cleanup run once.
  if (m->mnt_count || (m->mnt_flags & MF_DOOMED)) {
    write_sequnlock(&mount_seq_lock);
    return;
  }
  m->mnt_flags |= MF_DOOMED;
  list_del(&m->mnt_instance);
  mnt *p, *tmp;
  list_for_each_entry_safe(p, tmp, &m->mnt_mounts, mnt_child) {
    // mnt_unhash forgets the mountpoint, so its dentry is kept here; the child's umount pin drops
    // that reference later, when mnt_cleanup kills the pins.
    p->mnt_ex_mountpoint = p->mnt_mountpoint;
    mnt_unhash(p);
  }
  write_sequnlock(&mount_seq_lock);
  if (!(m->mnt_flags & MF_INTERNAL)) {
    task_struct *task = current;
    // An ordinary task cleans up in its own task work on the way out of the kernel, away from any
    // locks held here. Kernel threads have no such way out, and a task may be past accepting work;
    // both cases use the delayed list.
    if (!(task->task_flags & PF_KTHREAD)) {
      m->mnt_rcu.function = mnt_cleanup_task_work;
      if (!task_work_queue(task, &m->mnt_rcu, true)) return;
    }
    // llist_add reports whether the list was empty, so only the first entry schedules the work;
    // later ones are picked up by the same run.
    if (llist_add(&m->mnt_llist, &delayed_mntput_list)) schedule_delayed_work(&delayed_mntput_work, 1);
    return;
  }
  mnt_cleanup(m);
}

namespace {

void init_fs_pin(fs_pin *p, void (*kill)(fs_pin *)) {
  __init_waitqueue_head(&p->wait, "&p->wait", nullptr);
  INIT_HLIST_NODE(&p->s_list);
  INIT_HLIST_NODE(&p->m_list);
  p->done = 0;
  p->kill = kill;
}

// Runs when an unmounted mount is finally let go. It drops the saved mountpoint dentry and the
// reference the tree had held. The pin lies inside the mount, so it must be removed before mntput
// may release the record.
void mnt_umount_pin_kill(fs_pin *p) {
  mnt *m = container_of(p, mnt, mnt_umount);
  dput(m->mnt_ex_mountpoint);
  m->mnt_ex_mountpoint = nullptr;
  fs_pin_remove(p);
  mntput(m);
}

}  // namespace

bool mnt_is_shared(const mnt *m) { return m->mnt_flags & MF_SHARED; }

// ---------------------------------------------------------------------------
// Records and references.

mnt *mnt_alloc(const char *name) {
  mnt *m = (mnt *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);
  if (!m) return nullptr;
  if (mnt_id_alloc(m)) {
    kmem_cache_free(mnt_cache, m);
    return nullptr;
  }
  if (name) {
    m->mnt_devname = kstrdup_const(name, GFP_KERNEL);
    if (!m->mnt_devname) {
      mnt_id_free(m);
      kmem_cache_free(mnt_cache, m);
      return nullptr;
    }
  }
  m->mnt_count = 1;
  m->mnt_writers = 0;
  INIT_HLIST_NODE(&m->mnt_hash);
  INIT_LIST_HEAD(&m->mnt_child);
  INIT_LIST_HEAD(&m->mnt_mounts);
  INIT_LIST_HEAD(&m->mnt_list);
  INIT_LIST_HEAD(&m->mnt_expire);
  INIT_LIST_HEAD(&m->mnt_share);
  INIT_LIST_HEAD(&m->mnt_slave_list);
  INIT_LIST_HEAD(&m->mnt_slave);
  INIT_LIST_HEAD(&m->mnt_instance);
  INIT_HLIST_NODE(&m->mnt_mp_list);
  INIT_HLIST_HEAD(&m->mnt_fsnotify_marks);
  INIT_HLIST_HEAD(&m->mnt_pins);
  init_fs_pin(&m->mnt_umount, mnt_umount_pin_kill);
  return m;
}

int mnt_count_get(mnt *m) { return m->mnt_count; }

// Steps through the tree below root in preorder: children first, then the next sibling, then the
// sibling of the nearest ancestor that has one. For A holding B and C, with D on B, the order is
// A, B, D, C, then null.
mnt *next_mnt(mnt *p, mnt *root) {
  list_head *next = p->mnt_mounts.next;
  if (next == &p->mnt_mounts) {
    for (;;) {
      if (p == root) return nullptr;
      next = p->mnt_child.next;
      if (next != &p->mnt_parent->mnt_mounts) break;
      p = p->mnt_parent;
    }
  }
  return list_entry(next, mnt, mnt_child);
}

// Tells whether nobody but the caller uses the tree. Each mount has its own reference, each child
// adds one to its parent, and the caller holds one on the top: three mounts give 3 + 2 + 1 = 6,
// which is the minimum of two each. Anything above that is a user.
int may_umount_tree(mnt *m) {
  BUG_ON(!m);
  int actual_refs = 0, minimum_refs = 0;
  read_seqlock_excl(&mount_seq_lock);
  for (mnt *p = m; p; p = next_mnt(p, m)) {
    actual_refs += p->mnt_count;
    minimum_refs += 2;
  }
  read_sequnlock_excl(&mount_seq_lock);
  return actual_refs > minimum_refs ? 0 : 1;
}

int may_umount(mnt *m) {
  rwsem_read_guard g(&mount_tree_sem);
  read_seqlock_excl(&mount_seq_lock);
  int ret = propagate_mount_busy(m, 2) ? 0 : 1;
  read_sequnlock_excl(&mount_seq_lock);
  return ret;
}

// ---------------------------------------------------------------------------
// Kernel mounts.

mnt *vfs_kern_mount(file_system_type *type, int flags, const char *name, void *data) {
  if (!type) return (mnt *)ERR_PTR(-ENODEV);
  mnt *m = mnt_alloc(name);
  if (!m) return (mnt *)ERR_PTR(-ENOMEM);
  if ((unsigned long)flags & SBF_KERNEL_MOUNT) m->mnt_flags = MF_INTERNAL;
  dentry *root = fs_type_mount(type, flags, name, data);
  if (IS_ERR(root)) {
    mnt_id_free(m);
    mnt_free(m);
    return (mnt *)root;
  }
  m->mnt_root = root;
  m->mnt_sb = root->d_sb;
  m->mnt_mountpoint = m->mnt_root;
  m->mnt_parent = m;
  write_seqlock(&mount_seq_lock);
  // From here on the mount is found through its super block, so the fields above have to be filled
  // in first.
  list_add_tail(&m->mnt_instance, &root->d_sb->s_mounts);
  write_sequnlock(&mount_seq_lock);
  return m;
}

mnt *kern_mount_data(file_system_type *type, void *data) {
  mnt *m = vfs_kern_mount(type, (int)SBF_KERNEL_MOUNT, type->name, data);
  // A marker in place of a real namespace: it makes the mount count as mounted, so an ordinary
  // mntput does not go down the path of the final release.
  if (!IS_ERR(m)) m->mnt_ns = MNT_NS_INTERNAL;
  return m;
}

void kern_unmount(mnt *m) {
  if (!m || IS_ERR(m)) return;
  // Clearing the namespace makes the coming mntput a candidate for the final release. The grace
  // period lets any mntput that still saw the old value finish first.
  m->mnt_ns = nullptr;
  synchronize_rcu();
  mntput(m);
}

// Makes a mount of the subtree at p that is in no tree and no peer group, for a caller that keeps
// it to itself. The semaphore is held for reading so the source's propagation state stands still
// while it is copied.
mnt *clone_private_mount(const path *p) {
  mnt *old = p->mnt;
  if (old->mnt_flags & MF_UNBINDABLE) return (mnt *)ERR_PTR(-EINVAL);
  mnt *newm;
  {
    rwsem_read_guard g(&mount_tree_sem);
    newm = mnt_clone(old, p->dentry, MCOPY_PRIVATE);
  }
  return newm;
}

// ---------------------------------------------------------------------------
// Write access.

bool __mnt_is_readonly(const mnt *m) { return (m->mnt_flags & MF_READONLY) || (m->mnt_sb->s_flags & MS_RDONLY); }

// Announces a writer and then checks for read-only, in that order. The read-only switch sets its
// hold and then reads the count, with a full fence on both sides, so at least one side sees the
// other: either the switch fails with -EBUSY or the writer gets -EROFS.
int mnt_writer_enter(mnt *m) {
  m->mnt_writers++;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  // Only an interrupted read-only switch could hold this on one processor
  // without kernel preemption; the switch never sleeps while holding it.
  while (__atomic_load_n(&m->mnt_flags, __ATOMIC_ACQUIRE) & MF_WRITE_HOLD) barrier();
  // Read only after the hold is gone, so the result of a switch in progress is seen. A remount of
  // the whole super block counts as well.
  if (__atomic_load_n(&m->mnt_sb->s_readonly_remount, __ATOMIC_ACQUIRE) || __mnt_is_readonly(m)) {
    m->mnt_writers--;
    return -EROFS;
  }
  return 0;
}

void mnt_writer_leave(mnt *m) { m->mnt_writers--; }

// Adds a writer where one is already counted, as for a file open for writing. That existing count
// keeps the switch from succeeding, so the hold need not be waited for.
int mnt_clone_write(mnt *m) {
  if (__mnt_is_readonly(m)) return -EROFS;
  m->mnt_writers++;
  return 0;
}

// A file opened for writing has its own count on the mount and takes the short way; other files go
// through the full handshake.
int mnt_writer_enter_file(file *f) {
  if (f->f_mode & FMODE_WRITER) return mnt_clone_write(f->f_path.mnt);
  return mnt_writer_enter(f->f_path.mnt);
}

void mnt_writer_leave_file(file *f) { mnt_writer_leave(f->f_path.mnt); }

int mnt_want_write(mnt *m) {
  // The freeze guard comes first, as it may sleep; the writer count is taken after it. If the
  // mount is read-only the guard is given back, so a caller that gets an error has nothing to
  // drop.
  sb_start_write(m->mnt_sb);
  int ret = mnt_writer_enter(m);
  if (ret) sb_end_write(m->mnt_sb);
  return ret;
}

int mnt_want_write_file(file *f) {
  sb_start_write(f->f_path.mnt->mnt_sb);
  int ret = mnt_writer_enter_file(f);
  if (ret) sb_end_write(f->f_path.mnt->mnt_sb);
  return ret;
}

void mnt_drop_write(mnt *m) {
  mnt_writer_leave(m);
  sb_end_write(m->mnt_sb);
}

void mnt_drop_write_file(file *f) { mnt_drop_write(f->f_path.mnt); }

// Changes only this mount's own flag, not the super block's. Going read-only fails with -EBUSY if
// even one writer is counted, and the flag then stays as it was. Going back to writable needs no
// hold, because no reader of the flag can be harmed by it.
int mnt_make_readonly_switch(mnt *m, bool readonly) {
  if (readonly == __mnt_is_readonly(m)) return 0;
  int ret = 0;
  write_seqlock(&mount_seq_lock);
  if (readonly) {
    m->mnt_flags |= MF_WRITE_HOLD;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (m->mnt_writers > 0) ret = -EBUSY;
    else m->mnt_flags |= MF_READONLY;
    // Cleared only after MF_READONLY has its final value, since waiting writers read that flag as
    // soon as the hold is gone.
    m->mnt_flags &= ~MF_WRITE_HOLD;
  } else {
    m->mnt_flags &= ~MF_READONLY;
  }
  write_sequnlock(&mount_seq_lock);
  return ret;
}

// ---------------------------------------------------------------------------
// Lookups.

mnt *mnt_hash_lookup(mnt *parent, dentry *d) {
  for (hlist_node *n = m_hash(parent, d)->first; n; n = n->next) {
    mnt *p = container_of(n, mnt, mnt_hash);
    if (p->mnt_parent == parent && p->mnt_mountpoint == d) return p;
  }
  return nullptr;
}

// Finds the last live mount on the same place. Mounts with the same parent and mountpoint stand
// next to each other in the chain, so the second loop ends at the first stranger. Those already
// marked MF_UMOUNT are passed over.
mnt *mnt_hash_lookup_last(mnt *parent, dentry *d) {
  mnt *p, *res = nullptr;
  hlist_node *n;
  for (n = m_hash(parent, d)->first; n; n = n->next) {
    p = container_of(n, mnt, mnt_hash);
    if (p->mnt_parent == parent && p->mnt_mountpoint == d) break;
  }
  if (!n) return nullptr;
  for (; n; n = n->next) {
    p = container_of(n, mnt, mnt_hash);
    if (p->mnt_parent != parent || p->mnt_mountpoint != d) break;
    if (!(p->mnt_flags & MF_UMOUNT)) res = p;
  }
  return res;
}

namespace {

// 1: retry; 0: usable (or none); -1: stale, the caller drops it outside.
int mnt_legitimize_inner(mnt *m, unsigned seq) {
  if (read_seqretry(&mount_seq_lock, seq)) return 1;
  if (!m) return 0;
  // The count is raised first and the sequence checked again: if nothing changed, the mount was
  // still in the tree when the reference was taken.
  m->mnt_count++;
  if (!read_seqretry(&mount_seq_lock, seq)) return 0;
  // A synchronous unmount waits a grace period before its last drop, so that reference still
  // exists and a plain decrement here cannot be the final one.
  if (m->mnt_flags & MF_SYNC_UMOUNT) {
    m->mnt_count--;
    return 1;
  }
  return -1;
}

}  // namespace

// Turns a mount found without locks into a held one. On false the RCU section may have been left
// and entered again, so the caller must begin its lookup anew and not reuse pointers found before.
bool mnt_legitimize(mnt *m, unsigned seq) {
  int res = mnt_legitimize_inner(m, seq);
  if (res == 0) return true;
  if (res == 1) return false;
  rcu_read_unlock();
  mntput(m);
  rcu_read_lock();
  return false;
}

// Returns the mount on top of p with a reference, or null. A null child is also confirmed against
// the sequence, so a mount being moved at that moment is not taken for absent.
mnt *mnt_lookup_child(const path *p) {
  mnt *child;
  rcu_read_guard g;
  do {
    unsigned seq = read_seqbegin(&mount_seq_lock);
    child = mnt_hash_lookup(p->mnt, p->dentry);
    if (mnt_legitimize(child, seq)) break;
  } while (true);
  return child;
}

// Asks whether the dentry is a mountpoint in the caller's own namespace. The dentry flag alone
// means mounted in some namespace, so it serves as a quick refusal before the list is searched.
bool mountpoint_is_local(dentry *d) {
  if (!d_mountpoint(d)) return false;
  mnt_namespace *ns = current_mnt_ns();
  rwsem_read_guard g(&mount_tree_sem);
  mnt *m;
  list_for_each_entry(m, &ns->list, mnt_list) if (m->mnt_mountpoint == d) return true;
  return false;
}

// Climbs from mount to mount, replacing the dentry by the place where each is mounted, until it
// meets root's mount; then the dentry must lie below root's. The caller must keep the tree still.
bool path_reachable_from(mnt *m, dentry *d, const path *root) {
  while (m != root->mnt && mnt_has_parent(m)) {
    d = m->mnt_mountpoint;
    m = m->mnt_parent;
  }
  return m == root->mnt && dentry_is_subdir(d, root->dentry);
}

bool path_is_under(const path *p1, const path *p2) {
  read_seqlock_excl(&mount_seq_lock);
  bool res = path_reachable_from(p1->mnt, p1->dentry, p2);
  read_sequnlock_excl(&mount_seq_lock);
  return res;
}

// ---------------------------------------------------------------------------
// The tree.

void mount_tree_lock() { down_write(&mount_tree_sem); }

// Ends a change to the tree and lets go of whatever it unmounted. The queue is taken over while
// the semaphore is held, but the waiting and the releases come after it is free, because they
// sleep and may reach back into the file system.
void mount_tree_unlock() {
  hlist_head head = unmounted;
  // The first node still points back to the global head. It must point to the local one, or
  // removing it would alter the global list.
  if (head.first) head.first->pprev = &head.first;
  INIT_HLIST_HEAD(&unmounted);
  up_write(&mount_tree_sem);
  if (hlist_empty(&head)) return;
  synchronize_rcu();
  fs_pin_list_kill(&head);
}

// Finds the record of a mountpoint dentry and takes a reference on it. A dentry that is already
// unlinked gives -ENOENT; null means that there is no record yet. The caller holds mount_seq_lock.
mountpoint *mountpoint_lookup(dentry *d) {
  for (hlist_node *n = mp_hash(d)->first; n; n = n->next) {
    mountpoint *mp = container_of(n, mountpoint, m_hash);
    if (mp->m_dentry != d) continue;
    if (d_unlinked(d)) return (mountpoint *)ERR_PTR(-ENOENT);
    mp->m_count++;
    return mp;
  }
  return nullptr;
}

void mountpoint_put(mountpoint *mp) {
  // The last user is gone, so the dentry stops being a mountpoint. Each mount on it holds one
  // count, so the list has to be empty by now.
  if (--mp->m_count) return;
  dentry *d = mp->m_dentry;
  BUG_ON(!hlist_empty(&mp->m_list));
  d->d_flags &= ~DCACHE_MOUNTED;
  hlist_del(&mp->m_hash);
  kfree(mp);
}

// Finds the place for a new mount and returns its record with the directory mutex and the tree
// lock both held, to be released by mountpoint_unlock. On error neither is held. The path may come
// back changed, since it moves up onto whatever is mounted there.
mountpoint *mountpoint_lock(path *p) {
  mountpoint *mp;
  mountpoint *fresh = nullptr;
  dentry *d;
retry:
  d = p->dentry;
  mutex_lock(&d->d_inode->i_mutex);
  if (d->d_flags & DCACHE_CANT_MOUNT) {
    mutex_unlock(&d->d_inode->i_mutex);
    kfree(fresh);
    return (mountpoint *)ERR_PTR(-ENOENT);
  }
  mount_tree_lock();
  {
    mnt *child = mnt_lookup_child(p);
    if (child) {
      // Something is mounted here already: the new mount goes on top.
      mount_tree_unlock();
      mutex_unlock(&d->d_inode->i_mutex);
      // The references move from the covered path to the root of the mount covering it. Both locks
      // are dropped first, as the new dentry has another inode and needs another mutex.
      path_put(p);
      p->mnt = child;
      p->dentry = dget(child->mnt_root);
      goto retry;
    }
  }
lookup:
  if (d_mountpoint(d)) {
    read_seqlock_excl(&mount_seq_lock);
    mp = mountpoint_lookup(d);
    read_sequnlock_excl(&mount_seq_lock);
    if (mp) goto done;
  }
  if (!fresh) {
    fresh = (mountpoint *)kmalloc(sizeof(mountpoint), GFP_KERNEL);
    if (!fresh) {
      mp = (mountpoint *)ERR_PTR(-ENOMEM);
      goto done;
    }
  }
  {
    int ret = dentry_set_mounted(d);
    // Someone else flagged the dentry in the meantime, so a record should exist now and the search
    // is repeated. The spare record is kept for a further attempt.
    if (ret == -EBUSY) goto lookup;
    if (ret) {
      mp = (mountpoint *)ERR_PTR(ret);
      goto done;
    }
  }
  fresh->m_dentry = d;
  fresh->m_count = 1;
  INIT_HLIST_HEAD(&fresh->m_list);
  write_seqlock(&mount_seq_lock);
  hlist_add_head(&fresh->m_hash, mp_hash(d));
  write_sequnlock(&mount_seq_lock);
  mp = fresh;
  // Now owned by the hash, so the kfree below must not touch it. On the other ways out that call
  // frees a spare that was not needed.
  fresh = nullptr;
done:
  kfree(fresh);
  if (IS_ERR(mp)) {
    mount_tree_unlock();
    mutex_unlock(&d->d_inode->i_mutex);
  }
  return mp;
}

void mountpoint_unlock(mountpoint *mp) {
  // Read beforehand, because mountpoint_put may free the record, while the dentry's mutex is still
  // to be unlocked.
  dentry *d = mp->m_dentry;
  write_seqlock(&mount_seq_lock);
  mountpoint_put(mp);
  write_sequnlock(&mount_seq_lock);
  mount_tree_unlock();
  mutex_unlock(&d->d_inode->i_mutex);
}

// Ties child to its place, taking one count on the mountpoint record, one on the parent mount and
// one on the dentry. The child is not yet visible to lookups; hashing it is a separate step, which
// lets propagated copies be prepared first.
void mnt_mountpoint_set(mnt *parent, mountpoint *mp, mnt *child) {
  mp->m_count++;
  parent->mnt_count++;
  child->mnt_mountpoint = dget(mp->m_dentry);
  child->mnt_parent = parent;
  child->mnt_mp = mp;
  hlist_add_head(&child->mnt_mp_list, &mp->m_list);
}

void mnt_hash_attach(mnt *m, mnt *parent) {
  hlist_add_head_rcu(&m->mnt_hash, m_hash(parent, m->mnt_mountpoint));
  list_add_tail(&m->mnt_child, &parent->mnt_mounts);
}

void mnt_attach(mnt *m, mnt *parent, mountpoint *mp) {
  mnt_mountpoint_set(parent, mp, m);
  mnt_hash_attach(m, parent);
}

namespace {

// Puts a mount directly behind another on the same place, in both the hash chain and the child
// list. This keeps neighbours together, as mnt_hash_lookup_last expects, and lets the earlier one
// go on being found first.
void mnt_attach_shadowed(mnt *m, mnt *parent, mnt *shadows) {
  if (shadows) {
    hlist_add_behind(&m->mnt_hash, &shadows->mnt_hash);
    list_add(&m->mnt_child, &shadows->mnt_child);
  } else {
    mnt_hash_attach(m, parent);
  }
}

}  // namespace

void mnt_ns_touch(mnt_namespace *ns) {
  if (!ns) return;
  // A new event number means a change for every poller of this namespace, even if an unrelated
  // namespace changed last.
  ns->event = ++mount_event;
  wake_up_interruptible(&ns->poll);
}

// Makes a prepared tree part of its parent's namespace. The tree's mounts hang together in a ring
// through mnt_list; inserting a head just before m opens that ring with m first, so all members
// can be given the namespace and moved to its list in order.
void mnt_commit_tree(mnt *m, mnt *shadows) {
  mnt *parent = m->mnt_parent;
  BUG_ON(parent == m);
  mnt_namespace *n = parent->mnt_ns;
  LIST_HEAD(head);
  list_add_tail(&head, &m->mnt_list);
  mnt *p;
  list_for_each_entry(p, &head, mnt_list) p->mnt_ns = n;
  list_splice_tail(&head, &n->list);
  mnt_attach_shadowed(m, parent, shadows);
  mnt_ns_touch(n);
}

// Takes the mount out of the tree and makes it its own parent again. The references on the old
// parent and the mountpoint dentry are not dropped here: the caller has to take them over.
void mnt_unhash(mnt *m) {
  m->mnt_parent = m;
  m->mnt_mountpoint = m->mnt_root;
  list_del_init(&m->mnt_child);
  hlist_del_init_rcu(&m->mnt_hash);
  hlist_del_init(&m->mnt_mp_list);
  if (m->mnt_mp) mountpoint_put(m->mnt_mp);
  m->mnt_mp = nullptr;
}

// Passes the parent and mountpoint references to old_path, which the caller then has to release
// with path_put.
void mnt_detach(mnt *m, path *old_path) {
  old_path->dentry = m->mnt_mountpoint;
  old_path->mnt = m->mnt_parent;
  mnt_unhash(m);
}

namespace {

void mnt_umount_detach(mnt *m) {
  m->mnt_ex_mountpoint = m->mnt_mountpoint;
  mnt_unhash(m);
}

}  // namespace

mnt *mnt_clone(mnt *old, dentry *root, int flag) {
  super_block *sb = old->mnt_sb;
  mnt *m = mnt_alloc(old->mnt_devname);
  if (!m) return (mnt *)ERR_PTR(-ENOMEM);
  // Slave and private copies are not peers of the original and start without its group ID; other
  // copies share it.
  if (flag & (MCOPY_SLAVE | MCOPY_PRIVATE | MCOPY_SHARED_TO_SLAVE)) m->mnt_group_id = 0;
  else m->mnt_group_id = old->mnt_group_id;
  if ((flag & MCOPY_MAKE_SHARED) && !m->mnt_group_id) {
    int err = mnt_group_id_alloc(m);
    if (err) {
      mnt_id_free(m);
      mnt_free(m);
      return (mnt *)ERR_PTR(err);
    }
  }
  m->mnt_flags = old->mnt_flags & ~(MF_WRITE_HOLD | MF_MARKED);
  // Each mount keeps its super block active by itself; deactivate_super in mnt_cleanup gives this
  // back.
  __atomic_fetch_add(&sb->s_active, 1, __ATOMIC_RELAXED);
  m->mnt_sb = sb;
  m->mnt_root = dget(root);
  m->mnt_mountpoint = m->mnt_root;
  m->mnt_parent = m;
  write_seqlock(&mount_seq_lock);
  list_add_tail(&m->mnt_instance, &sb->s_mounts);
  write_sequnlock(&mount_seq_lock);
  // Here the copy receives mounts from old but sends none back. With MCOPY_SHARED_TO_SLAVE that
  // happens only if old is shared; otherwise the branch below is taken.
  if ((flag & MCOPY_SLAVE) || ((flag & MCOPY_SHARED_TO_SLAVE) && mnt_is_shared(old))) {
    list_add(&m->mnt_slave, &old->mnt_slave_list);
    m->mnt_master = old;
    m->mnt_flags &= ~MF_SHARED;
  } else if (!(flag & MCOPY_PRIVATE)) {
    if ((flag & MCOPY_MAKE_SHARED) || mnt_is_shared(old)) list_add(&m->mnt_share, &old->mnt_share);
    // A copy of a slave becomes a slave of the same master, next to the original in its list.
    if (old->mnt_master) list_add(&m->mnt_slave, &old->mnt_slave);
    m->mnt_master = old->mnt_master;
  }
  if (flag & MCOPY_MAKE_SHARED) {
    m->mnt_flags |= MF_SHARED;
    m->mnt_flags &= ~MF_UNBINDABLE;
  }
  if ((flag & MCOPY_EXPIRE) && !list_empty(&old->mnt_expire)) list_add(&m->mnt_expire, &old->mnt_expire);
  return m;
}

// The last mount of p's subtree in preorder, so that next_mnt goes past it.
mnt *skip_mnt_tree(mnt *p) {
  while (!list_empty(&p->mnt_mounts)) p = list_last_entry(&p->mnt_mounts, mnt, mnt_child);
  return p;
}

// Copies m, rooted at d, with the mounts visible below d. The flags decide whether unbindable
// mounts and namespace files are copied or left out with their subtrees. The caller holds
// mount_tree_sem, and the copies are linked through mnt_list but belong to no namespace yet.
mnt *mnt_copy_tree(mnt *m, dentry *d, int flag) {
  if (!(flag & MCOPY_UNBINDABLE) && (m->mnt_flags & MF_UNBINDABLE)) return (mnt *)ERR_PTR(-EINVAL);
  // A namespace tree holding its own namespace file would never be freed.
  if (!(flag & MCOPY_NS_FILE) && mnt_ns_of_dentry(d)) return (mnt *)ERR_PTR(-EINVAL);
  mnt *res = mnt_clone(m, d, flag);
  if (IS_ERR(res)) return res;
  // Borrowed without a reference; attaching the copy later puts a counted dentry in its place.
  res->mnt_mountpoint = m->mnt_mountpoint;
  mnt *p = m, *q = res;
  mnt *r;
  list_for_each_entry(r, &m->mnt_mounts, mnt_child) {
    if (!dentry_is_subdir(r->mnt_mountpoint, d)) continue;
    for (mnt *s = r; s; s = next_mnt(s, r)) {
      if ((!(flag & MCOPY_UNBINDABLE) && (s->mnt_flags & MF_UNBINDABLE)) ||
          (!(flag & MCOPY_NS_FILE) && mnt_ns_of_dentry(s->mnt_root))) {
        s = skip_mnt_tree(s);
        continue;
      }
      // Climb the source and the copy in step to s's parent.
      while (p != s->mnt_parent) {
        p = p->mnt_parent;
        q = q->mnt_parent;
      }
      p = s;
      mnt *parent = q;
      q = mnt_clone(p, p->mnt_root, flag);
      if (IS_ERR(q)) {
        write_seqlock(&mount_seq_lock);
        // Queues all copies made so far on the unmounted list; they go when the caller releases
        // the tree lock.
        mnt_umount_tree(res, UMT_SYNC);
        write_sequnlock(&mount_seq_lock);
        return q;
      }
      write_seqlock(&mount_seq_lock);
      list_add_tail(&q->mnt_list, &res->mnt_list);
      mnt *last = list_empty(&parent->mnt_mounts) ? nullptr : list_last_entry(&parent->mnt_mounts, mnt, mnt_child);
      mnt_mountpoint_set(parent, p->mnt_mp, q);
      // Mounts stacked on one place keep the order of the original, so the same one is found first
      // in the copy.
      if (last && last->mnt_mp == p->mnt_mp) mnt_attach_shadowed(q, parent, last);
      else mnt_hash_attach(q, parent);
      write_sequnlock(&mount_seq_lock);
    }
  }
  return res;
}

// Unmounts m and everything below it, with mount_tree_sem and mount_seq_lock held. Nothing is
// freed here: the mounts are only unhooked and queued. UMT_PROPAGATE extends it to the copies at
// peers, UMT_SYNC cuts every link, and UMT_CONNECTED leaves children attached to parents that go
// too.
void mnt_umount_tree(mnt *m, int how) {
  LIST_HEAD(tmp_list);
  if ((how & UMT_PROPAGATE) && mnt_has_parent(m)) propagate_mount_unlock(m);
  for (mnt *p = m; p; p = next_mnt(p, m)) {
    p->mnt_flags |= MF_UMOUNT;
    list_move(&p->mnt_list, &tmp_list);
  }
  mnt *p;
  // The collected mounts leave their parents' child lists first, so what those lists still show is
  // staying mounted. A mount that is to remain connected is put back below.
  list_for_each_entry(p, &tmp_list, mnt_list) list_del_init(&p->mnt_child);
  if (how & UMT_PROPAGATE) propagate_umount(&tmp_list);
  while (!list_empty(&tmp_list)) {
    p = list_first_entry(&tmp_list, mnt, mnt_list);
    list_del_init(&p->mnt_expire);
    list_del_init(&p->mnt_list);
    mnt_namespace *ns = p->mnt_ns;
    // The internal marker is not a namespace record and must not be read as one. Comparing event
    // numbers wakes the pollers once, even if many mounts of one namespace go together.
    if (ns && ns != MNT_NS_INTERNAL && ns->event != mount_event) {
      ns->event = mount_event;
      wake_up_interruptible(&ns->poll);
    }
    p->mnt_ns = nullptr;
    if (how & UMT_SYNC) p->mnt_flags |= MF_SYNC_UMOUNT;
    bool disconnect;
    // A mount cannot stay tied to a parent that remains mounted, as the parent's count no longer
    // covers it. Under a parent that goes too, it may stay so that what it hides does not become
    // visible: on request, or when it is locked.
    if (how & UMT_SYNC) disconnect = true;
    else if (!mnt_has_parent(p)) disconnect = true;
    else if (!(p->mnt_parent->mnt_flags & MF_UMOUNT)) disconnect = true;
    else if (how & UMT_CONNECTED) disconnect = false;
    else if (p->mnt_flags & MF_LOCKED) disconnect = false;
    else disconnect = true;
    // Must come before the detach, which resets mnt_parent. Disconnected mounts wait on the global
    // list for mount_tree_unlock; the others hang on their parent alone and are let go when that
    // is cleaned up.
    fs_pin_insert(&p->mnt_umount, p->mnt_parent, disconnect ? &unmounted : nullptr);
    if (mnt_has_parent(p)) {
      // Takes back the count that mnt_mountpoint_set gave the parent for this child.
      p->mnt_parent->mnt_count--;
      if (disconnect) mnt_umount_detach(p);
      else list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
    }
    // Private from now on: out of any peer group and away from a master.
    // The group ID goes with the group's last member.
    bool last_peer = list_empty(&p->mnt_share);
    list_del_init(&p->mnt_share);
    list_del_init(&p->mnt_slave);
    p->mnt_master = nullptr;
    p->mnt_flags &= ~MF_SHARED;
    if (p->mnt_group_id && last_peer) mnt_group_id_release(p);
    p->mnt_group_id = 0;
  }
}

void mnt_tree_drop(mnt *m) {
  mount_tree_lock();
  write_seqlock(&mount_seq_lock);
  mnt_umount_tree(m, UMT_SYNC);
  write_sequnlock(&mount_seq_lock);
  mount_tree_unlock();
}

// Unmounts whatever sits on a dentry that was just removed, in all namespaces. It runs before
// d_delete, while the dentry is still hashed, as mountpoint_lookup refuses an unlinked one.
void mountpoint_detach_all(dentry *d) {
  mount_tree_lock();
  write_seqlock(&mount_seq_lock);
  mountpoint *mp = mountpoint_lookup(d);
  if (!IS_ERR_OR_NULL(mp)) {
    mount_event++;
    while (!hlist_empty(&mp->m_list)) {
      mnt *m = container_of(mp->m_list.first, mnt, mnt_mp_list);
      // Unmounted earlier but left connected to its parent: it needs no second unmount, only to be
      // unhooked and queued for release.
      if (m->mnt_flags & MF_UMOUNT) {
        hlist_add_head(&m->mnt_umount.s_list, &unmounted);
        mnt_umount_detach(m);
      } else {
        mnt_umount_tree(m, UMT_CONNECTED);
      }
    }
    mountpoint_put(mp);
  }
  write_sequnlock(&mount_seq_lock);
  mount_tree_unlock();
}

// Places a tree at dest. If dest is shared, each peer gets a copy. The steps that can fail, group
// IDs and copies, come before the source is touched; from the lock onwards nothing fails. With
// old_path the tree is moved and its old place returned there; without it the tree is new.
int mnt_attach_recursive(mnt *source, mnt *dest, mountpoint *dest_mp, path *old_path) {
  HLIST_HEAD(copies);
  if (mnt_is_shared(dest)) {
    int err = mnt_group_ids_assign(source, true);
    if (err) return err;
    err = propagate_mnt(dest, dest_mp, source, &copies);
    write_seqlock(&mount_seq_lock);
    if (err) {
      mnt *c;
      hlist_node *n;
      hlist_for_each_entry_safe(c, n, &copies, mnt_hash) {
        // The copies were strung together through mnt_hash, so each leaves that chain before the
        // unmount unhashes it.
        hlist_del_init(&c->mnt_hash);
        mnt_umount_tree(c, UMT_SYNC);
      }
      write_sequnlock(&mount_seq_lock);
      mnt_group_ids_cleanup(source, nullptr);
      return err;
    }
    // A tree placed under a shared mount becomes shared throughout, and being shared excludes
    // being unbindable.
    for (mnt *p = source; p; p = next_mnt(p, source)) {
      p->mnt_flags |= MF_SHARED;
      p->mnt_flags &= ~MF_UNBINDABLE;
    }
  } else {
    write_seqlock(&mount_seq_lock);
  }
  if (old_path) {
    mnt_detach(source, old_path);
    mnt_attach(source, dest, dest_mp);
    mnt_ns_touch(source->mnt_ns);
  } else {
    mnt_mountpoint_set(dest, dest_mp, source);
    mnt_commit_tree(source, nullptr);
  }
  mnt *c;
  hlist_node *n;
  hlist_for_each_entry_safe(c, n, &copies, mnt_hash) {
    hlist_del_init(&c->mnt_hash);
    // If something is already mounted at the peer's place, the copy goes behind it, so that
    // existing mount stays on top for path walks.
    mnt_commit_tree(c, mnt_hash_lookup_last(c->mnt_parent, c->mnt_mountpoint));
  }
  write_sequnlock(&mount_seq_lock);
  return 0;
}

// Refuses mounts reserved for the kernel, and a directory on a file or a file on a directory,
// since a path walk could not continue across such a change of kind.
int mnt_graft(mnt *m, mnt *parent, mountpoint *mp) {
  if (m->mnt_sb->s_flags & SBF_NOUSER) return -EINVAL;
  if (d_is_dir(mp->m_dentry) != d_is_dir(m->mnt_root)) return -ENOTDIR;
  return mnt_attach_recursive(m, parent, mp, nullptr);
}

// Mounts newm at p. The reference passed in belongs to the tree on success and stays with the
// caller on failure. Internal flags in mnt_flags are stripped, so a caller cannot set them.
int mount_add(mnt *newm, path *p, int mnt_flags) {
  mnt_flags &= ~MF_INTERNAL_FLAGS;
  mountpoint *mp = mountpoint_lock(p);
  if (IS_ERR(mp)) return (int)PTR_ERR(mp);
  mnt *parent = p->mnt;
  int err;
  // The parent lies outside the caller's namespace. Only automounts may do that, and only while
  // the parent is still mounted somewhere.
  if (parent->mnt_ns != current_mnt_ns()) {
    if (!(mnt_flags & MF_SHRINKABLE) || !parent->mnt_ns) {
      err = -EINVAL;
      goto unlock;
    }
  }
  err = -EBUSY;
  // The same file system with the same root directly on top of itself would add nothing.
  if (p->mnt->mnt_sb == newm->mnt_sb && p->mnt->mnt_root == p->dentry) goto unlock;
  err = -EINVAL;
  if (d_is_symlink(newm->mnt_root)) goto unlock;
  newm->mnt_flags = mnt_flags;
  err = mnt_graft(newm, parent, mp);
unlock:
  mountpoint_unlock(mp);
  return err;
}

// ---------------------------------------------------------------------------
// Options kept for display.

void save_mount_options(super_block *sb, const char *options) {
  BUG_ON(sb->s_options);
  sb->s_options = kstrdup(options, GFP_KERNEL);
}

namespace {

// Carries an old option string through a grace period, because the string itself has no room for
// the RCU node.
struct options_free_rec {
  deferred_callback rcu;
  char *text;
};

void options_free_rcu(deferred_callback *head) {
  options_free_rec *r = container_of(head, options_free_rec, rcu);
  kfree(r->text);
  kfree(r);
}

}  // namespace

// Takes ownership of options, which must come from the kernel's allocator. The old text may still
// be in use by a reader, so it is freed after a grace period, and if no memory is left for the
// record, the caller waits for it.
void replace_mount_options(super_block *sb, char *options) {
  char *old = sb->s_options;
  sb->s_options = options;
  if (!old) return;
  options_free_rec *r = (options_free_rec *)kmalloc(sizeof(*r), GFP_KERNEL);
  if (r) {
    r->text = old;
    call_rcu_sched(&r->rcu, options_free_rcu);
  } else {
    synchronize_rcu();
    kfree(old);
  }
}

// ---------------------------------------------------------------------------
// Namespaces.

mnt_namespace *current_mnt_ns() {
  nsproxy *set = current->nsproxy;
  return set && set->mnt_ns ? set->mnt_ns : init_mnt_ns;
}

mnt_namespace *mnt_ns_alloc() {
  mnt_namespace *ns = (mnt_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
  if (!ns) return (mnt_namespace *)ERR_PTR(-ENOMEM);
  int err = proc_inode_number_alloc(&ns->ns.inum);
  if (err) {
    kfree(ns);
    return (mnt_namespace *)ERR_PTR(err);
  }
  ns->ns.ops = &mnt_ns_type;
  ns->seq = ++mnt_ns_seq;  // one processor, no preemption inside
  ns->count = 1;
  INIT_LIST_HEAD(&ns->list);
  __init_waitqueue_head(&ns->poll, "&new_ns->poll", nullptr);
  ns->event = 0;
  return ns;
}

namespace {

void mnt_ns_free(mnt_namespace *ns) {
  proc_inode_number_free(ns->ns.inum);
  kfree(ns);
}

}  // namespace

// Wraps a mount in a new namespace. The caller's reference on m passes to the namespace, and on
// failure it is dropped, so the caller must not release it in either case.
mnt_namespace *mnt_ns_create(mnt *m) {
  mnt_namespace *ns = mnt_ns_alloc();
  if (IS_ERR(ns)) {
    mntput(m);
    return ns;
  }
  m->mnt_ns = ns;
  ns->root = m;
  list_add(&m->mnt_list, &ns->list);
  return ns;
}

mnt_namespace *mnt_ns_copy(unsigned long flags, mnt_namespace *ns, fs_struct *new_fs) {
  BUG_ON(!ns);
  // Without CLONE_NEWNS the old namespace is shared and just gains a reference.
  if (!(flags & CLONE_NEWNS)) {
    mnt_ns_get(ns);
    return ns;
  }
  mnt_namespace *fresh = mnt_ns_alloc();
  if (IS_ERR(fresh)) return fresh;
  mount_tree_lock();
  mnt *copy = mnt_copy_tree(ns->root, ns->root->mnt_root, MCOPY_UNBINDABLE | MCOPY_EXPIRE);
  if (IS_ERR(copy)) {
    mount_tree_unlock();
    mnt_ns_free(fresh);
    return (mnt_namespace *)copy;
  }
  fresh->root = copy;
  // Inserting the head before the copied root turns the ring of copies into the namespace's list,
  // with the root first.
  list_add_tail(&fresh->list, &copy->mnt_list);
  mnt *rootmnt = nullptr, *pwdmnt = nullptr;
  mnt *p = ns->root, *q = copy;
  while (p) {
    q->mnt_ns = fresh;
    // new_fs belongs to the task being made or to the caller alone (an
    // unshare of the mount namespace unshares the fs record too), so no
    // other task reads it while it moves.
    if (new_fs) {
      if (p == new_fs->root.mnt) {
        // The root and working directory change to the copies. The old references are noted and
        // dropped after the unlock, since a final release must not run under the tree lock.
        new_fs->root.mnt = mntget(q);
        rootmnt = p;
      }
      if (p == new_fs->pwd.mnt) {
        new_fs->pwd.mnt = mntget(q);
        pwdmnt = p;
      }
    }
    // Both trees are walked together. The copy lacks the mounts that were left out, so the source
    // is moved on until the roots match again.
    p = next_mnt(p, ns->root);
    q = next_mnt(q, copy);
    if (!q) break;
    while (p && p->mnt_root != q->mnt_root) p = next_mnt(p, ns->root);
  }
  mount_tree_unlock();
  if (rootmnt) mntput(rootmnt);
  if (pwdmnt) mntput(pwdmnt);
  return fresh;
}

void mnt_ns_put(mnt_namespace *ns) {
  if (__atomic_sub_fetch(&ns->count, 1, __ATOMIC_ACQ_REL)) return;
  // The tree's own reference on the root goes with the unmount, so the record can be freed right
  // after it.
  mnt_tree_drop(ns->root);
  mnt_ns_free(ns);
}

ns_common *mnt_ns_get_of_task(task_struct *task) {
  // The lock keeps the task from changing its namespaces between reading the pointer and taking
  // the reference.
  spin_lock_guard g(&task->alloc_lock);
  nsproxy *set = task->nsproxy;
  if (!set || !set->mnt_ns) return nullptr;
  mnt_ns_get(set->mnt_ns);
  return &set->mnt_ns->ns;
}

void mnt_ns_put_common(ns_common *ns) { mnt_ns_put(container_of(ns, mnt_namespace, ns)); }

int mnt_ns_install(nsproxy *set, ns_common *common) {
  mnt_namespace *target = container_of(common, mnt_namespace, ns);
  // One user namespace: the owner's and the caller's own checks coincide.
  if (!capable(CAP_SYS_ADMIN) || !capable(CAP_SYS_CHROOT)) return -EPERM;
  fs_struct *fs = current->fs;
  // Another task sharing the record would be moved along without asking.
  if (fs->users != 1) return -EINVAL;
  // The new reference is taken before the old one is dropped, so joining the namespace the caller
  // is already in does not destroy it.
  mnt_ns_get(target);
  mnt_ns_put(set->mnt_ns);
  set->mnt_ns = target;
  path root = {mntget(target->root), dget(target->root->mnt_root)};
  // Climbs onto mounts stacked on the namespace's root, so the task gets the root that is really
  // visible.
  while (d_mountpoint(root.dentry) && follow_down_one(&root)) {
  }
  fs_set_pwd(fs, &root);
  fs_set_root(fs, &root);
  path_put(&root);
  return 0;
}

constinit const ns_kind_ops mnt_ns_type = {
    .name = "mnt",
    .type = CLONE_NEWNS,
    .get = mnt_ns_get_of_task,
    .put = mnt_ns_put_common,
    .install = mnt_ns_install,
};

mnt_namespace *mnt_ns_of_dentry(const dentry *d) {
  ns_common *ns = nsfs_dentry_ns(d, &mnt_ns_type);
  return ns ? container_of(ns, mnt_namespace, ns) : nullptr;
}

// Finds a path inside m and returns its dentry, with its super block active and locked through
// s_umount, as a mount operation hands them back. The temporary namespace lets the lookup cross
// automounts.
dentry *mount_subtree(mnt *m, const char *name) {
  mnt_namespace *ns = mnt_ns_create(m);
  if (IS_ERR(ns)) return (dentry *)ns;
  path p;
  int err = vfs_path_lookup(m->mnt_root, m, name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &p);
  // Unmounts the temporary tree; the found path keeps its own references.
  mnt_ns_put(ns);
  if (err) return (dentry *)ERR_PTR(err);
  super_block *sb = p.mnt->mnt_sb;
  // Taken before mntput, because the mount may hold the last active reference.
  __atomic_fetch_add(&sb->s_active, 1, __ATOMIC_RELAXED);
  mntput(p.mnt);
  down_write(&sb->s_umount);
  return p.dentry;
}

// ---------------------------------------------------------------------------
// Start-up.

int __init mhash_entries_setup(char *str) {
  if (!str) return 0;
  unsigned long v;
  // Base 0 accepts decimal, octal and hexadecimal. An unreadable value leaves the setting as it
  // was, yet still counts as handled.
  if (kstrtoul(str, 0, &v) == 0) mhash_entries = (unsigned)v;
  return 1;
}

int __init mphash_entries_setup(char *str) {
  if (!str) return 0;
  unsigned long v;
  if (kstrtoul(str, 0, &v) == 0) mphash_entries = (unsigned)v;
  return 1;
}

kobject *fs_kobj;

// Brings the mount layer up: cache and hashes first, as each mount needs them, then kernfs and
// sysfs, then the first rootfs mount with its namespace. Missing sysfs is only reported; without a
// root the system cannot go on, so those failures panic.
void __init mnt_init() {
  mnt_cache = kmem_cache_create("mnt_cache", sizeof(mnt), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  mount_hashtable = (hlist_head *)large_hash_table_alloc("Mount-cache", sizeof(hlist_head), mhash_entries, 19, 0,
                                                         &m_hash_shift, &m_hash_mask, 0, 0);
  mountpoint_hashtable = (hlist_head *)large_hash_table_alloc("Mountpoint-cache", sizeof(hlist_head), mphash_entries,
                                                              19, 0, &mp_hash_shift, &mp_hash_mask, 0, 0);
  if (!mount_hashtable || !mountpoint_hashtable) panic("Failed to allocate mount hash table\n");
  // Empty buckets are null first pointers, cleared a word at a time.
  static_assert(sizeof(hlist_head) == sizeof(void *));
  // The mask is one less than the number of buckets: a mask of 255 clears 256 heads.
  memset(mount_hashtable, 0, sizeof(hlist_head) * ((size_t)m_hash_mask + 1));
  memset(mountpoint_hashtable, 0, sizeof(hlist_head) * ((size_t)mp_hash_mask + 1));
  kernfs_cache_init();
  int err = sysfs_root_init();
  if (err) printk(KERN_WARNING "%s: sysfs_init error: %d\n", "mnt_init", err);
  fs_kobj = kobject_create_and_add("fs", nullptr);
  if (!fs_kobj) printk(KERN_WARNING "%s: kobj create error\n", "mnt_init");
  (void)rootfs_register();

  file_system_type *type = get_fs_type("rootfs");
  if (!type) panic("Can't find rootfs type");
  mnt *m = vfs_kern_mount(type, 0, "rootfs", nullptr);
  fs_type_put(type);
  if (IS_ERR(m)) panic("Can't create rootfs");
  mnt_namespace *ns = mnt_ns_create(m);
  if (IS_ERR(ns)) panic("Can't allocate initial namespace");
  init_mnt_ns = ns;
  // The second reference: the namespace is now held both by init_mnt_ns and by the first task's
  // namespace set.
  mnt_ns_get(ns);
  init_nsproxy.mnt_ns = ns;
  m->mnt_flags |= MF_LOCKED;
  path root = {m, m->mnt_root};
  fs_set_pwd(current->fs, &root);
  fs_set_root(current->fs, &root);
}

// ---------------------------------------------------------------------------
// Automount expiry.

int mount_automount_finish(mnt *m, path *p) {
  BUG_ON(m->mnt_count < 2);
  int err;
  // The automount led back to the very directory that triggered it, which would repeat without
  // end.
  if (m->mnt_sb == p->mnt->mnt_sb && m->mnt_root == p->dentry) {
    err = -ELOOP;
  } else {
    err = mount_add(m, p, p->mnt->mnt_flags | MF_SHRINKABLE);
    if (!err) return 0;
  }
  if (!list_empty(&m->mnt_expire)) {
    mount_tree_lock();
    list_del_init(&m->mnt_expire);
    mount_tree_unlock();
  }
  mntput(m);
  mntput(m);
  return err;
}

void mnt_set_expiry(mnt *m, list_head *expiry_list) {
  mount_tree_lock();
  list_add_tail(&m->mnt_expire, expiry_list);
  mount_tree_unlock();
}

// Unmounts the idle mounts of an expiry list. They are collected first and unmounted afterwards,
// since unmounting one may take others off the list and break the walk over it.
void mark_mounts_for_expiry(list_head *mounts) {
  if (list_empty(mounts)) return;
  LIST_HEAD(graveyard);
  mount_tree_lock();
  write_seqlock(&mount_seq_lock);
  mnt *m, *next;
  list_for_each_entry_safe(m, next, mounts, mnt_expire) {
    // Used since the last pass (mntput cleared the mark), or still busy:
    // it stays. Without peers the busy test is the mount's own count: one
    // for the tree and the allowance of one.
    if (!__atomic_exchange_n(&m->mnt_expiry_mark, 1, __ATOMIC_RELAXED) || m->mnt_count > 2) continue;
    list_move(&m->mnt_expire, &graveyard);
  }
  // mnt_umount_tree takes each mount it handles off its expiry list, and that is what empties the
  // graveyard. A child unmounted along with its parent disappears from it too.
  while (!list_empty(&graveyard)) {
    m = list_first_entry(&graveyard, mnt, mnt_expire);
    mnt_ns_touch(m->mnt_ns);
    mnt_umount_tree(m, UMT_PROPAGATE | UMT_SYNC);
  }
  write_sequnlock(&mount_seq_lock);
  mount_tree_unlock();
}

int generic_show_options(seq_file *m, dentry *root) {
  const char *options = __atomic_load_n(&root->d_sb->s_options, __ATOMIC_ACQUIRE);
  if (options && options[0]) {
    seq_putc(m, ',');
    // Blanks, tabs, newlines and backslashes are written as escapes, so an option containing them
    // cannot split the line into extra fields.
    seq_escape(m, options, " \t\n\\");
  }
  return 0;
}
