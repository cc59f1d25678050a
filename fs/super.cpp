// Super blocks: creation and lookup (sget and the mount helpers on it),
// passive and active references, shutdown at the last active reference,
// remount, the three-level write-freeze guard, anonymous device numbers
// and the per-instance shrinker over the dentry and inode LRUs.
//
// Lock order: s_umount is never taken with super_list_lock held; walkers
// pin with the passive count, drop the list lock, then sleep on s_umount.
#include <veska/fsnotify.h>
#include <veska/bug.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/fs.h>
#include <veska/idr.h>
#include <veska/mount.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/workqueue.h>

// Each instance carries two counts: s_active keeps the file system running, s_count keeps the
// memory, and all active references together hold one passive count. A mount helper calls sget,
// which finds or allocates an instance and returns it with s_umount held for write; the fill
// callback sets s_root, and fs_type_mount sets SBF_BORN and releases the lock. Dropping the last
// active reference runs the type's kill_sb, which unhashes s_instances so walkers see the instance
// as dying, while s_list stays linked until the last passive count goes. Freezing holds an extra
// active reference until thaw.
LIST_HEAD(super_blocks);
int sysctl_vfs_cache_pressure = 100;

namespace {

// Guards super_blocks, the per-type fs_supers lists and s_count. It is a spinlock, so test, set
// and match callbacks that run under it must not sleep.
[[maybe_unused]] spinlock_t super_list_lock;
DEFINE_IDA(unnamed_dev_ida);
[[maybe_unused]] spinlock_t unnamed_dev_lock;
// Search hint, changed under unnamed_dev_lock: no minor from 1 up to just below it is free.
// Allocation moves it up, freeing a lower minor pulls it back.
int unnamed_dev_start = 1;

// Indexed by freeze level minus one, in the same order as s_writers.rw_sem.
const char *const sb_writers_name[SB_FREEZE_LEVELS] = {"sb_writers", "sb_pagefaults", "sb_internal"};

void super_free_work(work_item *w) {
  super_block *s = container_of(w, super_block, destroy_work);
  for (int i = 0; i < SB_FREEZE_LEVELS; i++) percpu_rwsem_destroy(&s->s_writers.rw_sem[i]);
  kfree(s);
}

// An RCU callback may not sleep, so tearing down the semaphores and freeing the record move on to
// a workqueue, where process context is available.
void super_free_deferred(deferred_callback *head) {
  super_block *s = container_of(head, super_block, rcu);
  INIT_WORK(&s->destroy_work, super_free_work);
  schedule_work(&s->destroy_work);
}

// Reached from super_put_passive once s_count is zero and s_list is unlinked. The record itself
// outlives an RCU-sched grace period, so a reader already inside such a section can still touch it
// and its semaphores.
void super_free(super_block *s) {
  list_lru_destroy(&s->s_dentry_lru);
  list_lru_destroy(&s->s_inode_lru);
  WARN_ON(!list_empty(&s->s_mounts));
  kfree(s->s_subtype);
  kfree(s->s_options);
  call_rcu_sched(&s->rcu, super_free_deferred);
}

// A record that never became visible: no grace period needed.
void super_free_unused(super_block *s) {
  list_lru_destroy(&s->s_dentry_lru);
  list_lru_destroy(&s->s_inode_lru);
  // super_alloc can fail partway through initialising the semaphores. The record was zeroed, so a
  // slot that was never reached has a null fast_readers and is skipped.
  for (int i = 0; i < SB_FREEZE_LEVELS; i++)
    if (s->s_writers.rw_sem[i].fast_readers) percpu_rwsem_destroy(&s->s_writers.rw_sem[i]);
  kfree(s);
}

// Returns null on any failure. On success the caller owns a private record with one active and one
// passive reference and s_umount held for write; it is on no list until sget links it.
super_block *super_alloc(file_system_type *type, int flags) {
  super_block *s = (super_block *)kzalloc(sizeof(super_block), GFP_KERNEL);
  if (!s) return nullptr;
  INIT_LIST_HEAD(&s->s_mounts);
  for (int i = 0; i < SB_FREEZE_LEVELS; i++) {
    if (__percpu_init_rwsem(&s->s_writers.rw_sem[i], sb_writers_name[i], nullptr)) {
      super_free_unused(s);
      return nullptr;
    }
  }
  __init_waitqueue_head(&s->s_writers.wait_unfrozen, "&s->s_writers.wait_unfrozen", nullptr);
  s->s_bdi = nullptr;  // the no-op backing device
  s->s_flags = (unsigned long)flags;
  INIT_HLIST_NODE(&s->s_instances);
  INIT_HLIST_HEAD(&s->s_anon);
  __mutex_init(&s->s_sync_lock, "&s->s_sync_lock", nullptr);
  INIT_LIST_HEAD(&s->s_inodes);
  spin_lock_init(&s->s_inode_list_lock);
  if (list_lru_init(&s->s_dentry_lru) || list_lru_init(&s->s_inode_lru)) {
    super_free_unused(s);
    return nullptr;
  }
  __init_rwsem(&s->s_umount, "&s->s_umount", nullptr);
  // Taken before the record is visible, so anyone who finds it through a list sleeps here until
  // the mount has either finished or failed.
  down_write(&s->s_umount);
  s->s_count = 1;
  s->s_active = 1;
  __mutex_init(&s->s_vfs_rename_mutex, "&s->s_vfs_rename_mutex", nullptr);
  __mutex_init(&s->s_dquot.dqio_mutex, "&s->s_dquot.dqio_mutex", nullptr);
  __mutex_init(&s->s_dquot.dqonoff_mutex, "&s->s_dquot.dqonoff_mutex", nullptr);
  s->s_maxbytes = MAX_NON_LFS;
  // A table with no hooks rather than a null pointer: teardown after a failed fill can then read
  // s_op->put_super and the like without testing s_op first.
  s->s_op = &empty_sops;
  s->s_time_gran = 1000000000;
  s->cleancache_poolid = -1;
  s->s_shrink.seeks = 2;
  s->s_shrink.scan_objects = super_cache_scan_objects;
  s->s_shrink.count_objects = super_cache_count_objects;
  s->s_shrink.batch = 1024;
  s->s_shrink.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
  INIT_LIST_HEAD(&s->s_shrink.list);
  (void)type;
  return s;
}

// Enter with super_list_lock held; it is dropped on both outcomes. True means the caller gained an
// active reference and holds s_umount for write. False means the instance was not born or had
// already lost its last active reference; nothing is held then, and list positions are stale, so
// callers rescan.
bool super_grab_alive(super_block *s) {
  // The passive count keeps the record allocated while this sleeps on s_umount. It can be given
  // back on success because the active reference is already covered by the shared passive count.
  s->s_count++;
  spin_unlock(&super_list_lock);
  down_write(&s->s_umount);
  if (s->s_flags & SBF_BORN) {
    int a = __atomic_load_n(&s->s_active, __ATOMIC_RELAXED);
    // Raises s_active only from a nonzero value: 2 becomes 3, but 0 stays 0, because shutdown has
    // begun and cannot be undone. A failed exchange reloads a and tries again.
    while (a != 0 && !__atomic_compare_exchange_n(&s->s_active, &a, a + 1, false, __ATOMIC_ACQ_REL,
                                                  __ATOMIC_RELAXED)) {
    }
    if (a != 0) {
      super_put_passive(s);
      return true;
    }
  }
  up_write(&s->s_umount);
  super_put_passive(s);
  return false;
}

// generic_shutdown_super unhashes s_instances, while s_list stays linked for as long as passive
// references remain. An entry met on super_blocks may therefore be dying, and walkers have to ask.
bool super_dying(const super_block *s) { return hlist_unhashed(&s->s_instances); }

}  // namespace

// Takes super_list_lock itself, so call it with that lock released. Unlinking in the same critical
// section as the final decrement keeps a walker from finding an entry whose count has reached
// zero.
void super_put_passive(super_block *sb) {
  bool last;
  {
    spin_lock_guard g(&super_list_lock);
    last = --sb->s_count == 0;
    if (last) list_del_init(&sb->s_list);
  }
  if (last) super_free(sb);
}

// Counterpart of super_get_by_dev and get_super. The lock goes first, since the passive put may
// free the memory that holds it.
void drop_super(super_block *sb) {
  up_read(&sb->s_umount);
  super_put_passive(sb);
}

// Returns an instance with s_umount held for write and an active reference, or an ERR_PTR. A null
// s_root tells the caller that it is new and must be filled. A null test means that no existing
// instance is ever shared.
super_block *sget(file_system_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *),
                  int flags, void *data) {
  super_block *s = nullptr;
  int err;
retry:
  spin_lock(&super_list_lock);
  if (test) {
    for (hlist_node *n = type->fs_supers.first; n; n = n->next) {
      super_block *old = container_of(n, super_block, s_instances);
      if (!test(old, data)) continue;
      if (!super_grab_alive(old)) goto retry;
      // Another mounter added a match while this one was allocating. The spare record was never
      // linked, so it can be freed at once.
      if (s) {
        up_write(&s->s_umount);
        super_free_unused(s);
      }
      return old;
    }
  }
  if (!s) {
    // Allocation may sleep, so the spinlock is dropped. The jump back repeats the search, because
    // a matching instance may have appeared meanwhile; without it two instances could serve the
    // same key.
    spin_unlock(&super_list_lock);
    s = super_alloc(type, flags);
    if (!s) return (super_block *)ERR_PTR(-ENOMEM);
    goto retry;
  }
  // Runs under the spinlock, in the same critical section as the failed search and the linking
  // below, so lookup and insertion are one atomic step. The callback must not sleep and must store
  // whatever test compares.
  err = set(s, data);
  if (err) {
    spin_unlock(&super_list_lock);
    up_write(&s->s_umount);
    super_free_unused(s);
    return (super_block *)ERR_PTR(err);
  }
  s->s_type = type;
  strlcpy(s->s_id, type->name, sizeof(s->s_id));
  list_add_tail(&s->s_list, &super_blocks);
  hlist_add_head(&s->s_instances, &type->fs_supers);
  spin_unlock(&super_list_lock);
  fs_type_get(type);
  // Without its shrinker the instance still works; its caches are then
  // only pruned by unmount and invalidation.
  if (register_shrinker(&s->s_shrink)) INIT_LIST_HEAD(&s->s_shrink.list);
  return s;
}

// Call with s_umount held for write; it is released on either path. If other active references
// remain it is just unlocked, otherwise kill_sb must release it, which generic_shutdown_super
// does.
void deactivate_locked_super(super_block *s) {
  file_system_type *fs = s->s_type;
  if (__atomic_sub_fetch(&s->s_active, 1, __ATOMIC_ACQ_REL) != 0) {
    up_write(&s->s_umount);
    return;
  }
  // nr_deferred is set when registration succeeded. The shrinker goes before kill_sb so that
  // reclaim stops calling into an instance being dismantled.
  if (s->s_shrink.nr_deferred) unregister_shrinker(&s->s_shrink);
  fs->kill_sb(s);
  list_lru_destroy(&s->s_dentry_lru);
  list_lru_destroy(&s->s_inode_lru);
  // Kept until kill_sb has returned, because that function belongs to the file system type. The
  // passive put comes last, as it may free s.
  fs_type_put(fs);
  super_put_passive(s);
}

// Drops a reference without touching s_umount as long as it is not the last: 3 becomes 2 and the
// call returns. At 1 the lock is taken first, so the final decrement happens under it; if someone
// gained a reference meanwhile, deactivate_locked_super merely unlocks.
void deactivate_super(super_block *s) {
  int a = __atomic_load_n(&s->s_active, __ATOMIC_RELAXED);
  while (a != 1) {
    if (__atomic_compare_exchange_n(&s->s_active, &a, a - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
  }
  down_write(&s->s_umount);
  deactivate_locked_super(s);
}

// Enter with s_umount held for write; it is released at the end. A null s_root means that fill
// never got that far, so only the unhashing is done. Dentries go before inodes because they pin
// them, and put_super runs after eviction so that evicting inodes can still use the file system's
// private data.
void generic_shutdown_super(super_block *sb) {
  const super_operations *sop = sb->s_op;
  if (sb->s_root) {
    dcache_shrink_for_umount(sb);
    // Nothing here keeps dirty data (there is no write-back yet), so
    // syncing has no work; watchers hear of the unmount and lose their marks.
    sb->s_flags &= ~SBF_ACTIVE;
    fsnotify_sb_unmount(sb);
    super_inodes_evict(sb);
    if (sop->put_super) sop->put_super(sb);
    if (!list_empty(&sb->s_inodes))
      printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n", sb->s_id);
  }
  {
    spin_lock_guard g(&super_list_lock);
    hlist_del_init(&sb->s_instances);
  }
  up_write(&sb->s_umount);
}

void kill_anon_super(super_block *sb) {
  dev_t dev = sb->s_dev;
  generic_shutdown_super(sb);
  // Given back after the shutdown has unhashed the instance: device lookups skip it by then, so
  // reusing the number cannot make them find the old one.
  free_anon_bdev(dev);
}

void kill_litter_super(super_block *sb) {
  // Drops the references that keep an in-memory tree's dentries alive; otherwise the dcache shrink
  // in the shutdown would find them still in use.
  if (sb->s_root) d_genocide(sb->s_root);
  kill_anon_super(sb);
}

// ---------------------------------------------------------------------------
// Anonymous device numbers: major 0, lowest free minor from 1.

int get_anon_bdev(dev_t *p) {
  int dev, error;
retry:
  // Preallocation happens outside unnamed_dev_lock, so another caller may use it up first; the
  // allocation then reports -EAGAIN and the loop starts over. GFP_ATOMIC is needed because sget
  // calls set_anon_super under a spinlock.
  if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0) return -ENOMEM;
  {
    spin_lock_guard g(&unnamed_dev_lock);
    error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
    if (!error) unnamed_dev_start = dev + 1;
  }
  if (error == -EAGAIN) goto retry;
  if (error) return -EAGAIN;
  // The number does not fit in a minor. It is returned to the pool and the hint lowered again, so
  // this failure leaves nothing allocated.
  if (dev >= (1 << MINORBITS)) {
    spin_lock_guard g(&unnamed_dev_lock);
    ida_remove(&unnamed_dev_ida, dev);
    if (unnamed_dev_start > dev) unnamed_dev_start = dev;
    return -EMFILE;
  }
  *p = MKDEV(0, dev & MINORMASK);
  return 0;
}

void free_anon_bdev(dev_t dev) {
  int slot = (int)MINOR(dev);
  spin_lock_guard g(&unnamed_dev_lock);
  ida_remove(&unnamed_dev_ida, slot);
  if (slot < unnamed_dev_start) unnamed_dev_start = slot;
}

int set_anon_super(super_block *s, void *) { return get_anon_bdev(&s->s_dev); }

// ---------------------------------------------------------------------------
// Mount helpers.

namespace {

int super_test_always(super_block *, void *) { return 1; }
int super_test_ns(super_block *sb, void *data) { return sb->s_fs_info == data; }
int super_set_ns(super_block *sb, void *data) {
  sb->s_fs_info = data;
  return set_anon_super(sb, nullptr);
}

// Finishes a new instance from sget. On failure, dropping its sole active reference runs the full
// teardown and releases s_umount. On success s_umount stays held for fs_type_mount to release, and
// the caller gets its own reference on the root.
dentry *fill_new(super_block *s, int flags, void *data, fill_super_fn fill) {
  int error = fill(s, data, (flags & MS_SILENT) ? 1 : 0);
  if (error) {
    deactivate_locked_super(s);
    return (dentry *)ERR_PTR(error);
  }
  s->s_flags |= SBF_ACTIVE;
  return dget(s->s_root);
}

}  // namespace

namespace {

int super_test_bdev(super_block *s, void *data) { return s->s_bdev == data; }
int super_set_bdev(super_block *s, void *data) {
  auto *bdev = (block_device *)data;
  // The bare pointer serves as the lookup key in super_test_bdev. The open reference behind it is
  // the one mount_bdev took, and kill_block_super gives it back.
  s->s_bdev = bdev;
  s->s_dev = bdev->bd_dev;
  request_queue *q = bdev_get_queue(bdev);
  s->s_bdi = q ? &q->backing_dev_info : nullptr;
  return 0;
}

}  // namespace

// Opens the device first and uses it as the sget key. A new instance keeps that open until
// kill_block_super; when an existing one is shared, the extra open is closed here, so each
// instance retains a single open. Success returns with s_umount held for write.
dentry *mount_bdev(file_system_type *type, int flags, const char *dev_name, void *data, fill_super_fn fill) {
  fmode_t mode = FMODE_READ | FMODE_EXCL;
  if (!(flags & MS_RDONLY)) mode |= FMODE_WRITE;
  block_device *bdev = blkdev_get_by_path(dev_name, mode, type);
  if (IS_ERR(bdev)) return (dentry *)bdev;

  super_block *s;
  {
    // A device being frozen takes no new mount.
    mutex_guard g(&bdev->bd_fsfreeze_mutex);
    if (bdev->bd_fsfreeze_count > 0) {
      blkdev_put(bdev, mode);
      return (dentry *)ERR_PTR(-EBUSY);
    }
    s = sget(type, super_test_bdev, super_set_bdev, flags | (int)SBF_NOSEC, bdev);
  }
  if (IS_ERR(s)) {
    blkdev_put(bdev, mode);
    return (dentry *)s;
  }

  if (s->s_root) {
    // Mounted elsewhere already: share it when the read-only setting agrees.
    if ((flags ^ (int)s->s_flags) & (int)MS_RDONLY) {
      deactivate_locked_super(s);
      blkdev_put(bdev, mode);
      return (dentry *)ERR_PTR(-EBUSY);
    }
    // The device's release can sleep on its own locks: never under the
    // umount lock.
    up_write(&s->s_umount);
    blkdev_put(bdev, mode);
    // The active reference from sget keeps the instance mounted while the lock is dropped. It is
    // retaken because fs_type_mount will release it.
    down_write(&s->s_umount);
    return dget(s->s_root);
  }

  char b[32];
  // Set before fill, since a failing fill can lead straight to kill_block_super, which closes the
  // device with this mode.
  s->s_mode = mode;
  strlcpy(s->s_id, bdevname(bdev, b), sizeof(s->s_id));
  (void)sb_set_blocksize(s, (int)bdev->bd_block_size);
  int error = fill(s, data, (flags & MS_SILENT) ? 1 : 0);
  if (error) {
    // No blkdev_put here: the instance owns the open by now, and closing it is the job of the
    // type's kill_sb.
    deactivate_locked_super(s);
    return (dentry *)ERR_PTR(error);
  }
  s->s_flags |= SBF_ACTIVE;
  bdev->bd_super = s;
  return dget(s->s_root);
}

// The device is flushed after the shutdown, so that blocks dirtied by put_super are included, and
// closed last because both earlier steps may still use it.
void kill_block_super(super_block *sb) {
  auto *bdev = (block_device *)sb->s_bdev;
  const fmode_t mode = sb->s_mode;
  bdev->bd_super = nullptr;
  generic_shutdown_super(sb);
  (void)sync_blockdev(bdev);
  WARN_ON_ONCE(!(mode & FMODE_EXCL));
  blkdev_put(bdev, mode | FMODE_EXCL);
}

dentry *mount_nodev(file_system_type *type, int flags, void *data, fill_super_fn fill) {
  super_block *s = sget(type, nullptr, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return (dentry *)s;
  return fill_new(s, flags, data, fill);
}

// One instance for the whole type: the first call fills it, later calls apply their flags and data
// as a remount and ignore its result, so they succeed even if the new options are refused.
dentry *mount_single(file_system_type *type, int flags, void *data, fill_super_fn fill) {
  super_block *s = sget(type, super_test_always, set_anon_super, flags, nullptr);
  if (IS_ERR(s)) return (dentry *)s;
  if (!s->s_root) return fill_new(s, flags, data, fill);
  (void)super_remount(s, flags, data, false);
  return dget(s->s_root);
}

// One instance per ns pointer, which is kept in s_fs_info as the key and handed to fill as its
// data. A fill that replaces s_fs_info would stop later mounts from matching.
dentry *mount_ns(file_system_type *type, int flags, void *ns, fill_super_fn fill) {
  super_block *s = sget(type, super_test_ns, super_set_ns, flags, ns);
  if (IS_ERR(s)) return (dentry *)s;
  if (!s->s_root) return fill_new(s, flags, ns, fill);
  return dget(s->s_root);
}

dentry *fs_type_mount(file_system_type *type, int flags, const char *name, void *data) {
  dentry *root = type->mount(type, flags, name, data);
  if (IS_ERR(root)) return root;
  super_block *sb = root->d_sb;
  BUG_ON(!sb);
  // Set while s_umount is still held for write, so lookups sleeping on that lock wake to a
  // finished instance. Until then super_grab_alive and the walkers turn it down.
  sb->s_flags |= SBF_BORN;
  WARN(sb->s_maxbytes < 0, "%s set sb->s_maxbytes to negative value (%lld)\n", type->name, sb->s_maxbytes);
  up_write(&sb->s_umount);
  return root;
}

// ---------------------------------------------------------------------------
// Walkers.

namespace {

// The live super block the predicate picks, pinned by a passive reference
// with its umount lock held shared; one found half-mounted or going away
// sends the scan back to the start.
template <typename Match>
super_block *super_get_matching(Match match) {
rescan:
  spin_lock(&super_list_lock);
  super_block *sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (super_dying(sb) || !match(sb)) continue;
    sb->s_count++;
    spin_unlock(&super_list_lock);
    down_read(&sb->s_umount);
    if (sb->s_root && (sb->s_flags & SBF_BORN)) return sb;
    up_read(&sb->s_umount);
    super_put_passive(sb);
    goto rescan;
  }
  spin_unlock(&super_list_lock);
  return nullptr;
}

}  // namespace

// The caller ends with drop_super. Device number 0 never matches, so instances without a number
// are not returned.
super_block *super_get_by_dev(dev_t dev) {
  if (!dev) return nullptr;
  return super_get_matching([dev](super_block *sb) { return sb->s_dev == dev; });
}

super_block *get_super(block_device *bdev) {
  if (!bdev) return nullptr;
  return super_get_matching([bdev](super_block *sb) { return sb->s_bdev == bdev; });
}

// Unlike get_super, this returns an active reference with no lock held. The instance cannot be
// shut down until the caller passes it to deactivate_super.
super_block *super_get_active_by_bdev(block_device *bdev) {
  if (!bdev) return nullptr;
restart:
  spin_lock(&super_list_lock);
  super_block *sb;
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (super_dying(sb) || sb->s_bdev != bdev) continue;
    // The grab drops the list lock; a super block that died meanwhile
    // sends the scan back to the start.
    if (!super_grab_alive(sb)) goto restart;
    up_write(&sb->s_umount);
    return sb;
  }
  spin_unlock(&super_list_lock);
  return nullptr;
}

namespace {

// Calls fn on each live, born super block from `first` on, following
// `next` (null at the end). Each entry is pinned by a passive reference
// while its umount lock is taken; the pin of the previous entry keeps the
// walk's place until the next one is pinned.
template <typename Next>
void supers_walk(super_block *first, Next next, void (*fn)(super_block *, void *), void *arg) {
  super_block *p = nullptr;
  spin_lock(&super_list_lock);
  for (super_block *sb = first; sb; sb = next(sb)) {
    if (super_dying(sb)) continue;
    sb->s_count++;
    spin_unlock(&super_list_lock);
    down_read(&sb->s_umount);
    if (sb->s_root && (sb->s_flags & SBF_BORN)) fn(sb, arg);
    up_read(&sb->s_umount);
    // Done with the list lock released, because super_put_passive takes it. The current entry is
    // still pinned, so the previous one is no longer needed to hold the place.
    if (p) super_put_passive(p);
    spin_lock(&super_list_lock);
    p = sb;
  }
  spin_unlock(&super_list_lock);
  if (p) super_put_passive(p);
}

}  // namespace

void supers_for_each(void (*fn)(super_block *, void *), void *arg) {
  auto entry = [](list_head *l) { return l == &super_blocks ? nullptr : list_entry(l, super_block, s_list); };
  supers_walk(entry(super_blocks.next), [&](super_block *sb) { return entry(sb->s_list.next); }, fn, arg);
}

void iterate_supers_type(file_system_type *type, void (*fn)(super_block *, void *), void *arg) {
  auto entry = [](hlist_node *n) { return n ? container_of(n, super_block, s_instances) : nullptr; };
  supers_walk(entry(type->fs_supers.first), [&](super_block *sb) { return entry(sb->s_instances.next); }, fn,
              arg);
}

// Never sleeps, which suits reclaim: the allocating task may already hold an s_umount. True leaves
// the lock held shared for the caller to release. The caller must guarantee that sb itself stays
// allocated.
bool super_trylock_alive(super_block *sb) {
  if (!down_read_trylock(&sb->s_umount)) return false;
  if (!super_dying(sb) && sb->s_root && (sb->s_flags & SBF_BORN)) return true;
  up_read(&sb->s_umount);
  return false;
}

// ---------------------------------------------------------------------------
// Remount and the read-only switch.

namespace {

// Succeeds only if no mount has an active writer and no removal is pending. On success
// s_readonly_remount stays set and holds off new writers until super_remount publishes the new
// flags.
int super_prepare_readonly(super_block *sb) {
  int err = 0;
  if (__atomic_load_n(&sb->s_remove_count, __ATOMIC_RELAXED)) return -EBUSY;
  write_seqlock(&mount_seq_lock);
  mnt *m;
  list_for_each_entry(m, &sb->s_mounts, mnt_instance) {
    if (m->mnt_flags & MF_READONLY) continue;
    // Marked before the writer count is read, so a writer arriving during the scan sees the hold
    // instead of slipping in behind it. The marks are cleared again on success and failure alike.
    m->mnt_flags |= MF_WRITE_HOLD;
    if (m->mnt_writers > 0) {
      err = -EBUSY;
      break;
    }
  }
  // Checked again because a removal may have begun while the mounts were being scanned.
  if (!err && __atomic_load_n(&sb->s_remove_count, __ATOMIC_RELAXED)) err = -EBUSY;
  if (!err) sb->s_readonly_remount = 1;
  list_for_each_entry(m, &sb->s_mounts, mnt_instance) m->mnt_flags &= ~MF_WRITE_HOLD;
  write_sequnlock(&mount_seq_lock);
  return err;
}

}  // namespace

// Call with s_umount held for write. A frozen instance is refused, which also keeps MS_RDONLY
// steady between freeze_super and thaw_super, where it decides whether the semaphores were taken.
// With force, active writers are ignored and a remount_fs error only warns.
int super_remount(super_block *sb, int flags, void *data, bool force) {
  if (sb->s_writers.frozen != SB_UNFROZEN) return -EBUSY;
  // No block devices yet, so no read-only device can refuse a writable
  // remount.
  bool remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
  shrink_dcache_sb(sb);
  if (remount_ro) {
    if (force) {
      sb->s_readonly_remount = 1;
    } else {
      int err = super_prepare_readonly(sb);
      if (err) return err;
    }
  }
  if (sb->s_op->remount_fs) {
    // Receives the address of flags, so the file system may adjust the result before it is merged.
    // Bits outside MS_RMT_MASK keep their old values whatever it returns.
    int err = sb->s_op->remount_fs(sb, &flags, (char *)data);
    if (err) {
      if (!force) {
        sb->s_readonly_remount = 0;
        return err;
      }
      WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, err);
    }
  }
  __atomic_store_n(&sb->s_flags, (sb->s_flags & ~MS_RMT_MASK) | ((unsigned long)flags & MS_RMT_MASK),
                   __ATOMIC_RELEASE);
  // After the flags: a writer that sees the flag cleared sees MS_RDONLY.
  __atomic_store_n(&sb->s_readonly_remount, 0, __ATOMIC_RELEASE);
  return 0;
}

namespace {

// Forces every writable block-device file system read-only, writers or
// not. In-memory file systems have nothing on a disk to protect and stay
// as they are.
void super_emergency_remount_work(work_item *work) {
  super_block *p = nullptr, *sb;
  spin_lock(&super_list_lock);
  list_for_each_entry(sb, &super_blocks, s_list) {
    if (super_dying(sb)) continue;
    sb->s_count++;
    spin_unlock(&super_list_lock);
    // Exclusive, unlike in supers_walk, because super_remount changes the flags.
    down_write(&sb->s_umount);
    if (sb->s_root && sb->s_bdev && (sb->s_flags & SBF_BORN) && !(sb->s_flags & MS_RDONLY))
      (void)super_remount(sb, (int)MS_RDONLY, nullptr, true);
    up_write(&sb->s_umount);
    if (p) super_put_passive(p);
    spin_lock(&super_list_lock);
    p = sb;
  }
  spin_unlock(&super_list_lock);
  if (p) super_put_passive(p);
  kfree(work);
  printk("Emergency Remount complete\n");
}

}  // namespace

// Allocates atomically and merely queues, so it can be called where sleeping is not allowed. If
// memory is short nothing is scheduled. The work item is freed by its own handler.
void emergency_remount_schedule() {
  work_item *work = static_cast<work_item *>(kmalloc(sizeof(*work), GFP_ATOMIC));
  if (!work) return;
  INIT_WORK(work, super_emergency_remount_work);
  (void)queue_work_on(0, system_wq, work);
}

// ---------------------------------------------------------------------------
// The write-freeze guard.

int __sb_start_write(super_block *sb, int level, bool wait) {
  percpu_rwsem *sem = &sb->s_writers.rw_sem[level - 1];
  if (wait) {
    percpu_down_read(sem);
    return 1;
  }
  return percpu_rwsem_down_read_trylock(sem) ? 1 : 0;
}

void __sb_end_write(super_block *sb, int level) { percpu_up_read(&sb->s_writers.rw_sem[level - 1]); }

namespace {

void sb_wait_write(super_block *sb, int level) { percpu_down_write(&sb->s_writers.rw_sem[level - 1]); }
// Needs all levels held for write and releases them in reverse order of taking: slots 2, 1, 0.
void sb_freeze_unlock(super_block *sb) {
  for (int level = SB_FREEZE_LEVELS - 1; level >= 0; level--) percpu_up_write(&sb->s_writers.rw_sem[level]);
}

}  // namespace

// On success the instance keeps the extra active reference, so an unmount meanwhile cannot shut it
// down; thaw_super drops it. The levels are closed from the outermost inwards, since a writer
// inside one level may still need to enter a deeper one to finish.
int freeze_super(super_block *sb) {
  __atomic_fetch_add(&sb->s_active, 1, __ATOMIC_RELAXED);
  down_write(&sb->s_umount);
  if (sb->s_writers.frozen != SB_UNFROZEN) {
    deactivate_locked_super(sb);
    return -EBUSY;
  }
  if (!(sb->s_flags & SBF_BORN)) {
    // Not mounted yet: nothing to freeze; the reference goes back too.
    up_write(&sb->s_umount);
    deactivate_super(sb);
    return 0;
  }
  if (sb->s_flags & MS_RDONLY) {
    // Writes are already barred, so no semaphore is taken. thaw_super tests the same flag and
    // releases none.
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
  }
  sb->s_writers.frozen = SB_FREEZE_WRITE;
  // A writer that must finish first may itself need s_umount, so waiting under it could deadlock.
  // While it is dropped, the frozen value makes a second freeze or a remount return -EBUSY and a
  // thaw return -EINVAL.
  up_write(&sb->s_umount);
  sb_wait_write(sb, SB_FREEZE_WRITE);
  down_write(&sb->s_umount);
  sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
  sb_wait_write(sb, SB_FREEZE_PAGEFAULT);
  // With writers blocked no dirty data can remain; nothing here writes back
  // yet, so the sync has no work.
  sb->s_writers.frozen = SB_FREEZE_FS;
  sb_wait_write(sb, SB_FREEZE_FS);
  if (sb->s_op->freeze_fs) {
    int ret = sb->s_op->freeze_fs(sb);
    if (ret) {
      printk(KERN_ERR "VFS:Filesystem freeze failed\n");
      sb->s_writers.frozen = SB_UNFROZEN;
      sb_freeze_unlock(sb);
      wake_up(&sb->s_writers.wait_unfrozen);
      deactivate_locked_super(sb);
      return ret;
    }
  }
  sb->s_writers.frozen = SB_FREEZE_COMPLETE;
  up_write(&sb->s_umount);
  return 0;
}

// Accepts nothing but a completed freeze. If unfreeze_fs fails, the state, the semaphores and the
// reference all stay as they were, so the thaw can be tried again.
int thaw_super(super_block *sb) {
  down_write(&sb->s_umount);
  if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
    up_write(&sb->s_umount);
    return -EINVAL;
  }
  if (sb->s_flags & MS_RDONLY) {
    sb->s_writers.frozen = SB_UNFROZEN;
  } else {
    if (sb->s_op->unfreeze_fs) {
      int error = sb->s_op->unfreeze_fs(sb);
      if (error) {
        printk(KERN_ERR "VFS:Filesystem thaw failed\n");
        up_write(&sb->s_umount);
        return error;
      }
    }
    sb->s_writers.frozen = SB_UNFROZEN;
    sb_freeze_unlock(sb);
  }
  wake_up(&sb->s_writers.wait_unfrozen);
  // Gives back the reference from freeze_super and releases s_umount. If the file system was
  // unmounted while frozen this is the last one, and the shutdown happens here.
  deactivate_locked_super(sb);
  return 0;
}

// ---------------------------------------------------------------------------
// The shrinker: dentries first, because dentries pin inodes.

unsigned long super_cache_count_objects(shrinker *s, shrink_control *sc) {
  super_block *sb = container_of(s, super_block, s_shrink);
  long total = 0;
  if (sb->s_op && sb->s_op->nr_cached_objects) total = sb->s_op->nr_cached_objects(sb, sc);
  total += (long)list_lru_count_one(&sb->s_dentry_lru, sc->nid, nullptr);
  total += (long)list_lru_count_one(&sb->s_inode_lru, sc->nid, nullptr);
  unsigned long n = (unsigned long)total, p = (unsigned long)sysctl_vfs_cache_pressure;
  // Computes n * p / 100 without forming the large product, yet keeps the remainder's share. For n
  // = 250 and p = 50 this is 2 * 50 + 2500 / 100 = 125; a pressure of 0 reports nothing to
  // reclaim.
  return (n / 100) * p + ((n % 100) * p) / 100;
}

// Splits the requested scan among dentries, inodes and the file system's own objects by their
// sizes. The shared s_umount from super_trylock_alive keeps the instance from being shut down
// during the pruning.
unsigned long super_cache_scan_objects(shrinker *s, shrink_control *sc) {
  super_block *sb = container_of(s, super_block, s_shrink);
  if (!(sc->gfp_mask & 0x80u)) return SHRINK_STOP;
  if (!super_trylock_alive(sb)) return SHRINK_STOP;
  long fs_objects = 0;
  if (sb->s_op->nr_cached_objects) fs_objects = sb->s_op->nr_cached_objects(sb, sc);
  unsigned long inodes = list_lru_count_one(&sb->s_inode_lru, sc->nid, nullptr);
  unsigned long dentries = list_lru_count_one(&sb->s_dentry_lru, sc->nid, nullptr);
  unsigned long total = dentries + inodes + (unsigned long)fs_objects + 1;
  if (!total) total = 1;
  unsigned long count = sc->nr_to_scan;
  // Gives count * x / total in two parts to avoid overflow. With count 100, 600 dentries, 399
  // inodes and no other objects, total is 1000, so d = 60 and i = 39.
  auto scale = [&](unsigned long x) { return (count / total) * x + ((count % total) * x) / total; };
  unsigned long d = scale(dentries), i = scale(inodes), f = scale((unsigned long)fs_objects);
  unsigned long freed;
  // The extra one makes even a list whose share rounds down to zero get scanned a little.
  sc->nr_to_scan = d + 1;
  freed = (unsigned long)dcache_prune_sb(sb, sc);
  sc->nr_to_scan = i + 1;
  freed += (unsigned long)super_inode_cache_prune(sb, sc);
  // Nonzero only when nr_cached_objects reported something, so a file system that supplies that
  // hook must supply free_cached_objects too.
  if (f) {
    sc->nr_to_scan = f + 1;
    freed += (unsigned long)sb->s_op->free_cached_objects(sb, sc);
  }
  up_read(&sb->s_umount);
  return freed;
}
