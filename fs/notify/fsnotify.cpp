// The notification core: marks tie groups to inodes and mounts, fsnotify()
// walks an object's marks and hands the event to each interested group, and
// released marks are freed by the "fsnotify_mark" thread once no walk can
// still see them.
#include <veska/fsnotify.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/init.h>
#include <veska/stat.h>
#include <veska/kthread.h>
#include <veska/mount.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/srcu.h>

namespace {

// Sends inode and path events to groups through their marks, and gives groups a queue in which to
// keep those events. A mark sits on two lists at once: its object's list, which fsnotify() walks
// inside an SRCU read section, and its group's list, guarded by mark_mutex. Attaching takes one
// mark reference and one group reference; removal detaches the mark under mark_mutex, then
// releases it to the reaper, which drops the attach reference after a grace period. Where both
// locks are needed, mark_mutex is taken before fsnotify_obj_lock. The event queue is separate and
// has its own notification_mutex.
srcu_struct fsnotify_mark_srcu;
// Guards the object mark lists, the reap list and the child-flag walk.
constinit DEFINE_SPINLOCK(fsnotify_obj_lock);
// Marks are linked here through g_list, the same node that ties them to their group, so a mark has
// to leave marks_list before it can be queued.
constinit LIST_HEAD(fsnotify_reap_list);
constinit DECLARE_WAIT_QUEUE_HEAD(fsnotify_reap_wait);
u32 fsnotify_cookie_counter;

// Both parts are needed: the on-child flag alone names no event, and an event bit without the flag
// concerns only the directory itself.
bool dir_watches_children(u32 mask) {
  return (mask & FSN_EVENT_ON_CHILD) && (mask & FSN_EVENTS_ON_CHILD);
}

// 0: same group; 1: a comes after b in an object list; -1: before.
int fsnotify_group_order(const fsn_group *a, const fsn_group *b) {
  if (a == b) return 0;
  if (!a) return 1;
  if (!b) return -1;
  if (a->priority < b->priority) return 1;
  if (a->priority > b->priority) return -1;
  return (uintptr_t)a < (uintptr_t)b ? 1 : -1;
}

// Runs under fsnotify_obj_lock. Without allow_dups, a second mark of the same group yields -EEXIST
// and leaves the list untouched. The sort order guarantees that the duplicate is met before an
// insertion point is chosen.
int fsnotify_mark_list_insert(hlist_head *head, fsn_mark *mark, bool allow_dups) {
  if (hlist_empty(head)) {
    hlist_add_head(&mark->obj_list, head);
    return 0;
  }
  hlist_node *last = nullptr;
  for (hlist_node *n = head->first; n; n = n->next) {
    fsn_mark *lmark = hlist_entry(n, fsn_mark, obj_list);
    last = n;
    if (lmark->group == mark->group && !allow_dups) return -EEXIST;
    int cmp = fsnotify_group_order(lmark->group, mark->group);
    // The first entry that belongs after the new mark, or shares its group, marks the spot. With
    // priorities 3 and 1 listed, a new 2 passes the 3 and goes in before the 1.
    if (cmp >= 0) {
      hlist_add_before(&mark->obj_list, n);
      return 0;
    }
  }
  hlist_add_behind(&mark->obj_list, last);
  return 0;
}

// Callers hold fsnotify_obj_lock. An empty list gives 0, which lets fsnotify() skip the object
// early.
u32 fsnotify_marks_mask(hlist_head *head) {
  u32 m = 0;
  for (hlist_node *n = head->first; n; n = n->next) m |= hlist_entry(n, fsn_mark, obj_list)->mask;
  return m;
}

// Takes the spinlock itself, so it must be called with the lock dropped; the lock does not nest.
void fsnotify_mount_mask_recalc(mnt *m) {
  spin_lock_guard g(&fsnotify_obj_lock);
  m->mnt_fsnotify_mask = fsnotify_marks_mask(&m->mnt_fsnotify_marks);
}

// A mark with a non-zero mask holds one inode reference, keeping the inode in memory while it is
// watched. The flag stops a second grab on later mask changes, and setting the mask back to 0 does
// not drop the reference; fsnotify_mark_detach() does.
void fsnotify_inode_mark_pin(fsn_mark *mark) {
  if (!mark->mask || !mark->inode || (mark->flags & FSN_MARK_PINNED)) return;
  mark->flags |= FSN_MARK_PINNED;
  BUG_ON(!igrab(mark->inode));
}

// Recomputes the inode mask within the same locked section instead of calling
// fsnotify_inode_mask_recalc(), which would take the lock again and walk the children.
void fsnotify_inode_mark_unlink(fsn_mark *mark) {
  inode *ino = mark->inode;
  {
    spin_lock_guard g(&fsnotify_obj_lock);
    hlist_del_init(&mark->obj_list);
    mark->inode = nullptr;
    // The children keep their flags; __fsnotify_parent clears them lazily.
    ino->i_fsnotify_mask = fsnotify_marks_mask(&ino->i_fsnotify_marks);
  }
}

void fsnotify_mount_mark_unlink(fsn_mark *mark) {
  // Saved because mark->mount is cleared below, while the mask still has to be recomputed for that
  // mount.
  mnt *m = mark->mount;
  {
    spin_lock_guard g(&fsnotify_obj_lock);
    hlist_del_init(&mark->obj_list);
    mark->mount = nullptr;
  }
  fsnotify_mount_mask_recalc(m);
}

// Hands the attach reference to the reaper. Once the lock is dropped the reaper may put the mark,
// so a caller that touches it afterwards needs a reference of its own.
void fsnotify_reap_add(fsn_mark *mark) {
  {
    spin_lock_guard g(&fsnotify_obj_lock);
    list_add_tail(&mark->g_list, &fsnotify_reap_list);
  }
  wake_up(&fsnotify_reap_wait);
}

fsn_mark *next_mark(hlist_node *n) { return n ? hlist_entry(n, fsn_mark, obj_list) : nullptr; }

int fsnotify_mark_reaper(void *) {
  for (;;) {
    LIST_HEAD(private_list);
    {
      spin_lock_guard g(&fsnotify_obj_lock);
      // Taking the whole batch first means one grace period covers each mark in it. Marks queued
      // during the wait land on the global list and get their own grace period next round.
      list_splice_init(&fsnotify_reap_list, &private_list);
    }
    // An fsnotify() walk may still hold a pointer to a mark that was unlinked meanwhile. Putting
    // the mark before such readers finish could free it under them.
    synchronize_srcu(&fsnotify_mark_srcu);
    while (!list_empty(&private_list)) {
      fsn_mark *mark = list_first_entry(&private_list, fsn_mark, g_list);
      list_del_init(&mark->g_list);
      fsnotify_mark_put(mark);
    }
    wait_event_interruptible(fsnotify_reap_wait, !list_empty(&fsnotify_reap_list));
  }
  return 0;
}

// Empties an object's list by removing its first mark until none is left. The spinlock is dropped
// each round because fsnotify_mark_remove() sleeps on mark_mutex and then takes the spinlock
// again, so the list head is read afresh instead of keeping a position.
void delete_marks(hlist_head *head) {
  for (;;) {
    fsn_mark *mark;
    {
      spin_lock_guard g(&fsnotify_obj_lock);
      if (hlist_empty(head)) return;
      mark = hlist_entry(head->first, fsn_mark, obj_list);
      // Keeps the mark, and through it mark->group, valid after the unlock, even if another thread
      // removes the mark first.
      fsnotify_mark_get(mark);
    }
    fsn_group *group = mark->group;
    fsnotify_group_get(group);
    fsnotify_mark_remove(mark, group);
    fsnotify_group_put(group);
    fsnotify_mark_put(mark);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Delivery.

int fsnotify(inode *to_tell, u32 mask, const void *data, int data_type, const unsigned char *name, u32 cookie) {
  // Only path data carries a mount, so events sent with an inode reach inode marks alone.
  mnt *m = data_type == FSN_EVENT_PATH ? static_cast<const path *>(data)->mnt : nullptr;
  // The on-child flag is a qualifier, not an event; left in, it would match a mark that merely has
  // the flag. The group still receives the unstripped mask.
  u32 test_mask = mask & ~FSN_EVENT_ON_CHILD;
  if (hlist_empty(&to_tell->i_fsnotify_marks) && (!m || hlist_empty(&m->mnt_fsnotify_marks))) return 0;
  // FSN_MODIFY passes even when nobody asked for it, because a modification also has to reset
  // ignored masks in the loop below.
  if (!(mask & FSN_MODIFY) && !(test_mask & to_tell->i_fsnotify_mask) &&
      !(m && (test_mask & m->mnt_fsnotify_mask)))
    return 0;

  int idx = srcu_read_lock(&fsnotify_mark_srcu);
  fsn_mark *imark = nullptr, *vmark = nullptr;
  if ((mask & FSN_MODIFY) || (test_mask & to_tell->i_fsnotify_mask)) imark = next_mark(to_tell->i_fsnotify_marks.first);
  if (m && ((mask & FSN_MODIFY) || (test_mask & m->mnt_fsnotify_mask))) {
    // The inode list is walked even if only the mount is interested, since an inode mark's ignored
    // mask can silence the same group's mount mark.
    imark = next_mark(to_tell->i_fsnotify_marks.first);
    vmark = next_mark(m->mnt_fsnotify_marks.first);
  }
  int ret = 0;
  // Merges the two sorted lists so that a group with a mark on both gets one call with both marks.
  // Only the side that was used advances: with inode groups A, C and mount groups B, C in that
  // order, the rounds are A, B, then C with both.
  while (imark || vmark) {
    fsn_mark *i = imark, *v = vmark;
    if (i && v) {
      int cmp = fsnotify_group_order(i->group, v->group);
      if (cmp > 0) i = nullptr;       // the mount mark's group comes first
      else if (cmp < 0) v = nullptr;  // the inode mark's group comes first
    }
    fsn_group *group = i ? i->group : v->group;
    if (mask & FSN_MODIFY) {
      if (i && !(i->flags & FSN_MARK_IGNORED_SURVIVES)) i->ignored_mask = 0;
      if (v && !(v->flags & FSN_MARK_IGNORED_SURVIVES)) v->ignored_mask = 0;
    }
    u32 itest = i ? test_mask & i->mask & ~i->ignored_mask : 0;
    // The inode mark's ignored mask also applies to the mount mark. For an event bit b with
    // v->mask = b and i->ignored_mask = b, the result is 0 and the mount mark does not trigger
    // delivery.
    u32 vtest = v ? test_mask & v->mask & ~v->ignored_mask & ~(i ? i->ignored_mask : 0) : 0;
    if (group && (itest || vtest)) {
      ret = group->ops->deliver(group, to_tell, i, v, mask, data, data_type, name, cookie);
      // A non-zero answer to a permission event ends the walk and becomes the return value, so
      // later groups are not asked. For other events the result is dropped.
      if (ret && (mask & FSN_PERM_EVENTS)) break;
      ret = 0;
    }
    if (i) imark = next_mark(i->obj_list.next);
    if (v) vmark = next_mark(v->obj_list.next);
  }
  srcu_read_unlock(&fsnotify_mark_srcu, idx);
  return ret;
}

// Reports an event on a child to its parent directory. Either p or d may be null, but not both;
// without a path the child's inode is sent as data, so mount marks are not considered.
int __fsnotify_parent(const path *p, dentry *d, u32 mask) {
  if (!d) d = p->dentry;
  if (!(d->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED)) return 0;
  dentry *parent = dget_parent(d);
  inode *pi = parent->d_inode;
  int ret = 0;
  // The child's flag may be stale, as removing a mark leaves it set. This is where it gets
  // cleared, so later events stop at the flag test above.
  if (!dir_watches_children(pi->i_fsnotify_mask)) {
    fsnotify_update_child_flags(pi);
  } else if (pi->i_fsnotify_mask & mask) {
    mask |= FSN_EVENT_ON_CHILD;
    if (p) ret = fsnotify(pi, mask, p, FSN_EVENT_PATH, d->d_name.name, 0);
    else ret = fsnotify(pi, mask, d->d_inode, FSN_EVENT_INODE, d->d_name.name, 0);
  }
  dput(parent);
  return ret;
}

// The first cookie is 1. Relaxed order is enough, since only the number has to differ between
// callers.
u32 fsnotify_get_cookie() { return __atomic_add_fetch(&fsnotify_cookie_counter, 1, __ATOMIC_RELAXED); }

// Sets or clears the parent-watched flag on the children under each alias of a directory. It takes
// fsnotify_obj_lock, so callers must not hold it. Children without an inode are skipped.
void fsnotify_update_child_flags(inode *ino) {
  if (!S_ISDIR(ino->i_mode)) return;
  bool watched = dir_watches_children(ino->i_fsnotify_mask);
  spin_lock_guard g(&fsnotify_obj_lock);
  for (hlist_node *a = ino->i_dentry.first; a; a = a->next) {
    dentry *alias = hlist_entry(a, dentry, d_alias);
    dentry *child;
    list_for_each_entry(child, &alias->d_subdirs, d_child) {
      if (!child->d_inode) continue;
      if (watched) child->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
      else child->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
    }
  }
}

void __fsnotify_inode_delete(inode *ino) { delete_marks(&ino->i_fsnotify_marks); }

void __fsnotify_mount_delete(mnt *m) { delete_marks(&m->mnt_fsnotify_marks); }

// Sends FSN_UNMOUNT to the superblock's inodes in use and removes their marks. The list lock
// cannot be held across delivery or iput(), which may sleep, so references on the current and the
// next inode keep the walk's position.
void fsnotify_sb_unmount(super_block *sb) {
  inode *iput_after = nullptr;
  spin_lock(&sb->s_inode_list_lock);
  inode *ino, *next;
  list_for_each_entry_safe(ino, next, &sb->s_inodes, i_sb_list) {
    if ((ino->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_NEW)) || !__atomic_load_n(&ino->i_count, __ATOMIC_RELAXED))
      continue;
    __atomic_fetch_add(&ino->i_count, 1, __ATOMIC_RELAXED);
    // Keep the next usable inode alive across the unlocked section so the
    // walk can go on from it.
    inode *need_iput = nullptr;
    // Moves next past inodes that are being freed, are new or have no users, until one can be
    // pinned. Reaching the list head leaves need_iput null, which ends the walk below.
    while (&next->i_sb_list != &sb->s_inodes) {
      if (!(next->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_NEW)) &&
          __atomic_load_n(&next->i_count, __ATOMIC_RELAXED)) {
        __atomic_fetch_add(&next->i_count, 1, __ATOMIC_RELAXED);
        need_iput = next;
        break;
      }
      next = list_next_entry(next, i_sb_list);
    }
    spin_unlock(&sb->s_inode_list_lock);
    // Drops the pin taken on this inode in the previous round; the count added above keeps it
    // alive until iput(ino).
    if (iput_after) iput(iput_after);
    fsnotify(ino, FSN_UNMOUNT, ino, FSN_EVENT_INODE, nullptr, 0);
    __fsnotify_inode_delete(ino);
    iput(ino);
    iput_after = need_iput;
    spin_lock(&sb->s_inode_list_lock);
    if (!need_iput) break;
  }
  spin_unlock(&sb->s_inode_list_lock);
  if (iput_after) iput(iput_after);
}

void fsnotify_move(inode *old_dir, inode *new_dir, const unsigned char *old_name, const unsigned char *new_name,
                   bool isdir, inode *target, inode *moved) {
  // Both halves of the move carry the same cookie, so a listener can pair the old name with the
  // new one.
  u32 cookie = fsnotify_get_cookie();
  u32 from = FSN_MOVED_FROM | FSN_EVENT_ON_CHILD, to = FSN_MOVED_TO | FSN_EVENT_ON_CHILD;
  if (old_dir == new_dir) from |= FSN_DN_RENAME;
  if (isdir) {
    from |= FSN_ISDIR;
    to |= FSN_ISDIR;
  }
  fsnotify(old_dir, from, moved, FSN_EVENT_INODE, old_name, cookie);
  fsnotify(new_dir, to, moved, FSN_EVENT_INODE, new_name, cookie);
  if (target) fsnotify(target, FSN_ATTRIB, target, FSN_EVENT_INODE, nullptr, 0);
  if (moved) fsnotify(moved, FSN_MOVE_SELF, moved, FSN_EVENT_INODE, nullptr, 0);
}

// Attribute changes reach the inode and its watching parent.
void fsnotify_change(dentry *d, unsigned int ia_valid) {
  inode *ino = d->d_inode;
  u32 mask = 0;
  if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE | ATTR_ATIME | ATTR_MTIME)) mask |= FSN_ATTRIB;
  if (ia_valid & ATTR_SIZE) mask |= FSN_MODIFY;
  if (!mask) return;
  if (S_ISDIR(ino->i_mode)) mask |= FSN_ISDIR;
  fsnotify(ino, mask, ino, FSN_EVENT_INODE, nullptr, 0);
  __fsnotify_parent(nullptr, d, mask);
}

// ---------------------------------------------------------------------------
// Groups.

fsn_group *fsnotify_group_alloc(const fsn_ops *ops) {
  auto *group = static_cast<fsn_group *>(kzalloc(sizeof(fsn_group), GFP_KERNEL));
  if (!group) return (fsn_group *)ERR_PTR(-ENOMEM);
  group->refcnt = 1;
  group->num_marks = 0;
  __mutex_init(&group->notification_mutex, "&group->notification_mutex", nullptr);
  INIT_LIST_HEAD(&group->notification_list);
  __init_waitqueue_head(&group->notification_waitq, "&group->notification_waitq", nullptr);
  group->max_events = 0xffffffffu;
  __mutex_init(&group->mark_mutex, "&group->mark_mutex", nullptr);
  INIT_LIST_HEAD(&group->marks_list);
  group->ops = ops;
  return group;
}

void fsnotify_group_get(fsn_group *group) { __atomic_fetch_add(&group->refcnt, 1, __ATOMIC_RELAXED); }

// The last put runs the optional release_group hook and frees the group. Attached marks hold
// references too, so this can happen in the reaper, well after fsnotify_group_destroy().
void fsnotify_group_put(fsn_group *group) {
  if (__atomic_sub_fetch(&group->refcnt, 1, __ATOMIC_ACQ_REL)) return;
  if (group->ops->release_group) group->ops->release_group(group);
  kfree(group);
}

// From here on no event is queued for the group.
void fsnotify_group_shutdown(fsn_group *group) {
  mutex_lock(&group->notification_mutex);
  group->shutdown = true;
  mutex_unlock(&group->notification_mutex);
}

// The order matters: first refuse new events, then remove the marks, then wait for deliveries
// already running, and only then empty the queue.
void fsnotify_group_destroy(fsn_group *group) {
  fsnotify_group_shutdown(group);
  fsnotify_group_clear_marks(group);
  synchronize_srcu(&fsnotify_mark_srcu);
  fsnotify_queue_flush(group);
  // Released directly because fsnotify_event_free() skips the overflow event.
  if (group->overflow_event) group->ops->release_event(group, group->overflow_event);
  fsnotify_group_put(group);
}

int fsnotify_group_fasync(int fd, file *f, int on) {
  auto *group = static_cast<fsn_group *>(f->private_data);
  return fasync_helper(fd, f, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

// ---------------------------------------------------------------------------
// The event queue.

void fsnotify_event_init(fsn_event *event, inode *ino, u32 mask) {
  INIT_LIST_HEAD(&event->list);
  event->inode = ino;
  event->mask = mask;
}

// Returns 0 if the event was queued, 2 on shutdown or overflow, or merge's own non-zero result.
// Non-zero means the event passed in is not on the queue and still belongs to the caller.
int fsnotify_queue_event(fsn_group *group, fsn_event *event, int (*merge)(list_head *, fsn_event *)) {
  int ret = 0;
  mutex_lock(&group->notification_mutex);
  if (group->shutdown) {
    mutex_unlock(&group->notification_mutex);
    return 2;
  }
  // At the limit the group's single overflow event is queued in place of the new one, unless it is
  // already waiting. With max_events 3, the fourth event queues the overflow marker and makes
  // q_len 4; a fifth is simply refused.
  if (group->q_len >= group->max_events) {
    ret = 2;
    if (!list_empty(&group->overflow_event->list)) {
      mutex_unlock(&group->notification_mutex);
      return 2;
    }
    event = group->overflow_event;
  } else if (!list_empty(&group->notification_list) && merge) {
    int m = merge(&group->notification_list, event);
    if (m) {
      mutex_unlock(&group->notification_mutex);
      return m;
    }
  }
  group->q_len++;
  list_add_tail(&event->list, &group->notification_list);
  mutex_unlock(&group->notification_mutex);
  wake_up(&group->notification_waitq);
  kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
  return ret;
}

bool fsnotify_queue_empty(fsn_group *group) {
  BUG_ON(!mutex_is_locked(&group->notification_mutex));
  return list_empty(&group->notification_list);
}

// Does not test for an empty list, where the result would be no real event. Check
// fsnotify_queue_empty() first under the same hold of notification_mutex.
fsn_event *fsnotify_queue_head(fsn_group *group) {
  BUG_ON(!mutex_is_locked(&group->notification_mutex));
  return list_first_entry(&group->notification_list, fsn_event, list);
}

fsn_event *fsnotify_dequeue_event(fsn_group *group) {
  BUG_ON(!mutex_is_locked(&group->notification_mutex));
  fsn_event *event = list_first_entry(&group->notification_list, fsn_event, list);
  // The init variant matters for the overflow event: its empty list node is what tells
  // fsnotify_queue_event() that it may be queued again.
  list_del_init(&event->list);
  group->q_len--;
  return event;
}

// The overflow event belongs to the group and is reused, so it is left alone here.
void fsnotify_event_free(fsn_group *group, fsn_event *event) {
  if (!event || event->mask == FSN_Q_OVERFLOW) return;
  WARN_ON_AT(!list_empty(&event->list), "fs/notify/notification", __LINE__);
  group->ops->release_event(group, event);
}

// release_event runs with notification_mutex held here, so it must not take that mutex.
void fsnotify_queue_flush(fsn_group *group) {
  mutex_lock(&group->notification_mutex);
  while (!fsnotify_queue_empty(group)) fsnotify_event_free(group, fsnotify_dequeue_event(group));
  mutex_unlock(&group->notification_mutex);
}

// ---------------------------------------------------------------------------
// Marks.

void fsnotify_mark_setup(fsn_mark *mark, void (*free_mark)(fsn_mark *)) {
  __builtin_memset(mark, 0, sizeof *mark);
  INIT_LIST_HEAD(&mark->g_list);
  mark->free_mark = free_mark;
  mark->refcnt = 1;
}

void fsnotify_mark_get(fsn_mark *mark) { __atomic_fetch_add(&mark->refcnt, 1, __ATOMIC_RELAXED); }

// The mark's group reference is dropped here, not at detach, so mark->group stays usable for
// whoever still holds the mark.
void fsnotify_mark_put(fsn_mark *mark) {
  if (__atomic_sub_fetch(&mark->refcnt, 1, __ATOMIC_ACQ_REL)) return;
  if (mark->group) fsnotify_group_put(mark->group);
  mark->free_mark(mark);
}

// Needs mark_mutex held and exactly one of ino and m. A fresh mark goes from refcnt 1 to 2; the
// caller puts its own reference when done, and the reaper drops the other after release.
int fsnotify_mark_attach(fsn_mark *mark, fsn_group *group, inode *ino, mnt *m, bool allow_dups) {
  BUG_ON(!ino == !m);
  BUG_ON(!mutex_is_locked(&group->mark_mutex));
  mark->flags |= FSN_MARK_ALIVE | FSN_MARK_ATTACHED;
  fsnotify_group_get(group);
  mark->group = group;
  list_add(&mark->g_list, &group->marks_list);
  __atomic_fetch_add(&group->num_marks, 1, __ATOMIC_RELAXED);
  fsnotify_mark_get(mark);
  int ret;
  if (ino) {
    mark->flags |= FSN_MARK_INODE;
    {
      spin_lock_guard g(&fsnotify_obj_lock);
      mark->inode = ino;
      ret = fsnotify_mark_list_insert(&ino->i_fsnotify_marks, mark, allow_dups);
      if (ret) mark->inode = nullptr;
    }
    if (!ret) fsnotify_inode_mask_recalc(ino);
  } else {
    mark->flags |= FSN_MARK_MOUNT;
    {
      spin_lock_guard g(&fsnotify_obj_lock);
      mark->mount = m;
      ret = fsnotify_mark_list_insert(&m->mnt_fsnotify_marks, mark, allow_dups);
      if (ret) mark->mount = nullptr;
    }
    if (!ret) fsnotify_mount_mask_recalc(m);
  }
  if (!ret) {
    // The mask value does not change; the call is made to pin the inode.
    fsnotify_mark_set_mask(mark, mark->mask);
    if (ino) fsnotify_update_child_flags(ino);
    return 0;
  }
  mark->flags &= ~FSN_MARK_ALIVE;
  list_del_init(&mark->g_list);
  fsnotify_group_put(group);
  // Cleared because the group reference is already given back; otherwise the final
  // fsnotify_mark_put() would drop it twice. The reaper then drops the attach reference, while the
  // caller keeps its own.
  mark->group = nullptr;
  __atomic_fetch_sub(&group->num_marks, 1, __ATOMIC_RELAXED);
  fsnotify_reap_add(mark);
  return ret;
}

// Leaves the object's combined mask as it was. After changing an attached inode mark, call
// fsnotify_inode_mask_recalc(), or fsnotify() may filter out newly wanted events.
void fsnotify_mark_set_mask(fsn_mark *mark, u32 mask) {
  mark->mask = mask;
  if (mark->flags & FSN_MARK_INODE) fsnotify_inode_mark_pin(mark);
}

// The mark comes back with a reference taken under the lock, which the caller must put. Null means
// the group has no mark here.
fsn_mark *fsnotify_mark_lookup(hlist_head *head, fsn_group *group) {
  spin_lock_guard g(&fsnotify_obj_lock);
  for (hlist_node *n = head->first; n; n = n->next) {
    fsn_mark *mark = hlist_entry(n, fsn_mark, obj_list);
    if (mark->group == group) {
      fsnotify_mark_get(mark);
      return mark;
    }
  }
  return nullptr;
}

fsn_mark *fsnotify_inode_mark_find(fsn_group *group, inode *ino) {
  return fsnotify_mark_lookup(&ino->i_fsnotify_marks, group);
}

void fsnotify_inode_mask_recalc(inode *ino) {
  {
    spin_lock_guard g(&fsnotify_obj_lock);
    ino->i_fsnotify_mask = fsnotify_marks_mask(&ino->i_fsnotify_marks);
  }
  fsnotify_update_child_flags(ino);
}

// Takes the mark off both lists but leaves its reference for fsnotify_mark_release(). A second
// call finds FSN_MARK_ATTACHED clear and does nothing.
void fsnotify_mark_detach(fsn_mark *mark) {
  fsn_group *group = mark->group;
  BUG_ON(!mutex_is_locked(&group->mark_mutex));
  if (!(mark->flags & FSN_MARK_ATTACHED)) return;
  mark->flags &= ~FSN_MARK_ATTACHED;
  // Read before the unlink, which clears mark->inode, so that the pin can still be dropped below.
  inode *ino = mark->inode;
  if (mark->flags & FSN_MARK_INODE) fsnotify_inode_mark_unlink(mark);
  else if (mark->flags & FSN_MARK_MOUNT) fsnotify_mount_mark_unlink(mark);
  else BUG_ON(true);
  list_del_init(&mark->g_list);
  if (mark->flags & FSN_MARK_PINNED) {
    mark->flags &= ~FSN_MARK_PINNED;
    iput(ino);
  }
  __atomic_fetch_sub(&group->num_marks, 1, __ATOMIC_RELAXED);
}

// Call only after detaching, as g_list is reused for the reap list, and with a reference of your
// own, as the mark is still read after the reaper could have put it.
void fsnotify_mark_release(fsn_mark *mark) {
  if (!(mark->flags & FSN_MARK_ALIVE)) return;
  mark->flags &= ~FSN_MARK_ALIVE;
  fsnotify_reap_add(mark);
  fsn_group *group = mark->group;
  if (group->ops->mark_released) group->ops->mark_released(mark, group);
}

void fsnotify_mark_remove(fsn_mark *mark, fsn_group *group) {
  mutex_lock(&group->mark_mutex);
  fsnotify_mark_detach(mark);
  mutex_unlock(&group->mark_mutex);
  fsnotify_mark_release(mark);
}

// Works in two passes because releasing a mark means dropping mark_mutex, and another thread may
// then remove marks, even from to_free. So that list too is touched only under the mutex, and each
// round starts from its current head.
void fsnotify_group_clear_marks_flags(fsn_group *group, u32 flags) {
  LIST_HEAD(to_free);
  mutex_lock(&group->mark_mutex);
  fsn_mark *mark, *n;
  list_for_each_entry_safe(mark, n, &group->marks_list, g_list) {
    if (mark->flags & flags) list_move(&mark->g_list, &to_free);
  }
  mutex_unlock(&group->mark_mutex);
  for (;;) {
    mutex_lock(&group->mark_mutex);
    if (list_empty(&to_free)) {
      mutex_unlock(&group->mark_mutex);
      break;
    }
    mark = list_first_entry(&to_free, fsn_mark, g_list);
    fsnotify_mark_get(mark);
    fsnotify_mark_detach(mark);
    mutex_unlock(&group->mark_mutex);
    fsnotify_mark_release(mark);
    fsnotify_mark_put(mark);
  }
}

// Attached marks carry at least the alive and attached flags, so ~0u matches each of them.
void fsnotify_group_clear_marks(fsn_group *group) { fsnotify_group_clear_marks_flags(group, ~0u); }

// ---------------------------------------------------------------------------
// Start-up.

void fsnotify_srcu_setup() {
  if (init_srcu_struct(&fsnotify_mark_srcu)) panic("initializing fsnotify_mark_srcu");
}

void fsnotify_reaper_start() {
  task_struct *t = kthread_run(fsnotify_mark_reaper, nullptr, "fsnotify_mark");
  if (IS_ERR(t)) panic("unable to start fsnotify mark destruction thread.");
}

namespace {
int __init fsnotify_setup() {
  // Must come first: the reaper calls synchronize_srcu() on its first pass, even with nothing to
  // reap.
  fsnotify_srcu_setup();
  fsnotify_reaper_start();
  return 0;
}
}  // namespace
core_initcall(fsnotify_setup);
