// inotify: an anonymous "inotify" file whose group turns watched events into
// fixed-layout records with a watch descriptor, cookie and name.
#include <veska/fsnotify.h>
#include <veska/anon_inodes.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/init.h>
#include <veska/namei.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/uaccess.h>

// Turns watches set by system calls into marks on inodes, and the events on those inodes into
// records read from a file descriptor. A mark is found through its inode or, by watch descriptor,
// through the group's wd_idr, which holds its own reference. Events enter through
// inotify_event_handler, wait on the group's notification list and leave through
// inotify_file_read; poll and ioctl inspect that list under the same notification_mutex. Adding a
// watch runs under mark_mutex, while idr_lock covers the descriptor map. Closing the file destroys
// the group, so system calls keep a file reference while they use it.
#define INOTIFY_ONLYDIR 0x01000000u
#define INOTIFY_DONT_FOLLOW 0x02000000u
#define INOTIFY_MASK_ADD 0x20000000u

int inotify_max_user_instances = 128;
int inotify_max_user_watches = 8192;
int inotify_max_queued_events = 16384;

namespace {

constexpr u32 INOTIFY_ALL_BITS = 0xe700efffu;
constexpr u32 INOTIFY_USER_MASK = 0x4000efffu;
constexpr unsigned IN_CLOEXEC = 0x80000, IN_NONBLOCK = 0x80;
constexpr unsigned FIONREAD_ = 0x467f;

struct inotify_inode_mark {
  fsn_mark fsn;
  // Holds -1 while the mark has no entry in wd_idr; real descriptors start at 1.
  int wd;
};

// One queued event, with its name in the same allocation. name_len leaves out the terminating NUL
// and is 0 for an event without a name.
struct inotify_event_record {
  fsn_event fse;
  int wd;
  u32 sync_cookie;
  u32 name_len;
  char name[];
};
static_assert(sizeof(inotify_event_record) == 28);

// The header a reader receives. len is the padded name length, so the next record starts 16 + len
// bytes after this one.
struct inotify_user_event {
  s32 wd;
  u32 mask;
  u32 cookie;
  u32 len;
};
static_assert(sizeof(inotify_user_event) == 16);

kmem_cache *inotify_inode_mark_cachep;

inotify_inode_mark *imark_of(fsn_mark *m) { return container_of(m, inotify_inode_mark, fsn); }
inotify_event_record *ievent_of(fsn_event *e) { return container_of(e, inotify_event_record, fse); }

// Rounds the name plus at least one NUL up to a multiple of 16: 5 gives 16, 15 gives 16, and 16
// gives 32. No name takes no space at all.
u32 padded_len(u32 name_len) { return name_len ? (name_len + 1 + 15) & ~15u : 0; }

// Compares the new event with the tail of the list only, so equal events with a different one
// between them both stay. The list must not be empty. Returning 1 makes inotify_event_handler free
// the new record.
int inotify_event_merge(list_head *list, fsn_event *event) {
  fsn_event *last = list_entry(list->prev, fsn_event, list);
  if (last->mask & FSN_IGNORED) return 0;
  inotify_event_record *o = ievent_of(last), *n = ievent_of(event);
  if (last->mask == event->mask && last->inode == event->inode && o->name_len == n->name_len &&
      (!o->name_len || !memcmp(o->name, n->name, o->name_len)))
    return 1;
  return 0;
}

int inotify_event_handler(fsn_group *group, inode *ino, fsn_mark *inode_mark, fsn_mark *mount_mark, u32 mask,
                          const void *data, int data_type, const unsigned char *name, u32 cookie) {
  BUG_ON(mount_mark);
  // With FSN_EXCL_UNLINK set, events reached through an already unlinked path are dropped. The
  // type test must come first, because data is a path only for FSN_EVENT_PATH.
  if ((inode_mark->mask & FSN_EXCL_UNLINK) && data_type == FSN_EVENT_PATH &&
      d_unlinked(static_cast<const path *>(data)->dentry))
    return 0;
  u32 len = name ? (u32)strlen((const char *)name) : 0;
  auto *ev = static_cast<inotify_event_record *>(kmalloc(sizeof(inotify_event_record) + (len ? len + 1 : 0), GFP_KERNEL));
  if (!ev) return -ENOMEM;
  fsnotify_event_init(&ev->fse, ino, mask);
  ev->wd = imark_of(inode_mark)->wd;
  ev->sync_cookie = cookie;
  ev->name_len = len;
  if (len) memcpy(ev->name, name, len + 1);
  // A nonzero result means the list did not take this record, for instance after a merge, so it is
  // still ours to free.
  if (fsnotify_queue_event(group, &ev->fse, inotify_event_merge)) fsnotify_event_free(group, &ev->fse);
  if (inode_mark->mask & FSN_ONESHOT) fsnotify_mark_remove(inode_mark, group);
  return 0;
}

// Returns the mark with a reference the caller must drop, or null for an unknown descriptor. The
// reference is taken under idr_lock, so a concurrent removal cannot drop the map's reference
// first.
inotify_inode_mark *inotify_wd_lookup(fsn_group *group, int wd) {
  spin_lock_guard g(&group->inotify_data.idr_lock);
  auto *im = static_cast<inotify_inode_mark *>(idr_find(&group->inotify_data.wd_idr, wd));
  if (im) {
    fsnotify_mark_get(&im->fsn);
    // At least two references must exist here: the map's and the one just taken.
    BUG_ON(__atomic_load_n(&im->fsn.refcnt, __ATOMIC_RELAXED) < 2);
  }
  return im;
}

// Takes the mark out of the map and sets wd to -1. If the map has nothing, or another mark, under
// this descriptor, the map is left alone and only wd is reset.
void inotify_remove_from_idr(fsn_group *group, inotify_inode_mark *im) {
  inotify_inode_mark *found = nullptr;
  {
    spin_lock_guard g(&group->inotify_data.idr_lock);
    int wd = im->wd;
    if (wd == -1) {
      WARN_ONCE(true, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p i_mark->inode=%p\n", "inotify_remove_from_idr",
                (void *)im, im->wd, (void *)im->fsn.group, (void *)im->fsn.inode);
      return;
    }
    found = static_cast<inotify_inode_mark *>(idr_find(&group->inotify_data.wd_idr, wd));
    if (found) fsnotify_mark_get(&found->fsn);
    if (!found) {
      WARN_ONCE(true, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p i_mark->inode=%p\n", "inotify_remove_from_idr",
                (void *)im, im->wd, (void *)im->fsn.group, (void *)im->fsn.inode);
      im->wd = -1;
    } else if (found != im) {
      WARN_ONCE(true,
                "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p mark->inode=%p found_i_mark=%p found_i_mark->wd=%d "
                "found_i_mark->group=%p found_i_mark->inode=%p\n",
                "inotify_remove_from_idr", (void *)im, im->wd, (void *)im->fsn.group, (void *)im->fsn.inode,
                (void *)found, found->wd, (void *)found->fsn.group, (void *)found->fsn.inode);
      im->wd = -1;
    } else {
      // Three references are expected: the map's, the caller's and the one the lookup above just
      // took.
      if (__atomic_load_n(&im->fsn.refcnt, __ATOMIC_RELAXED) < 3) {
        printk(KERN_ERR "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p i_mark->inode=%p\n", "inotify_remove_from_idr",
               (void *)im, im->wd, (void *)im->fsn.group, (void *)im->fsn.inode);
        BUG_ON(true);
      }
      idr_remove(&group->inotify_data.wd_idr, wd);
      fsnotify_mark_put(&im->fsn);  // the map's reference; the caller still holds one
      im->wd = -1;
    }
  }
  // Dropped after the guard's scope ends, so a final put would not run the free routine under
  // idr_lock.
  if (found) fsnotify_mark_put(&found->fsn);
}

void inotify_mark_released(fsn_mark *mark, fsn_group *group) {
  // The closing event must be queued before the map entry goes: the handler copies wd from the
  // mark, and inotify_remove_from_idr sets it to -1.
  inotify_event_handler(group, nullptr, mark, nullptr, FSN_IGNORED, nullptr, FSN_EVENT_NONE, nullptr, 0);
  inotify_remove_from_idr(group, imark_of(mark));
  __atomic_fetch_sub(&group->inotify_data.user->inotify_watches, 1, __ATOMIC_RELAXED);
}

int idr_leak_report(int id, void *p, void *data) {
  auto *group = static_cast<fsn_group *>(data);
  auto *im = static_cast<inotify_inode_mark *>(p);
  WARN_AT(true, "fs/notify/inotify/inotify_fsnotify", __LINE__,
          "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n", id, p,
          (void *)group);
  if (im) printk(KERN_WARNING "fsn_mark->group=%p inode=%p wd=%d\n", (void *)im->fsn.group, (void *)im->fsn.inode, im->wd);
  return 1;  // only the first entry is reported
}

void inotify_group_release(fsn_group *group) {
  // Shared by all groups, so a leak is reported once for the whole system.
  static bool warned;
  if (!warned && !idr_is_empty(&group->inotify_data.wd_idr)) {
    warned = true;
    idr_for_each(&group->inotify_data.wd_idr, idr_leak_report, group);
  }
  idr_destroy(&group->inotify_data.wd_idr);
  // The user may still be unset when inotify_group_new gives up early; then there is no instance
  // count to return.
  if (group->inotify_data.user) {
    __atomic_fetch_sub(&group->inotify_data.user->inotify_devs, 1, __ATOMIC_RELAXED);
    uid_record_put(group->inotify_data.user);
  }
}

void inotify_event_release(fsn_group *, fsn_event *event) { kfree(ievent_of(event)); }

void inotify_mark_free(fsn_mark *mark) { kmem_cache_free(inotify_inode_mark_cachep, imark_of(mark)); }

const fsn_ops inotify_fsn_ops = {
    .deliver = inotify_event_handler,
    .release_group = inotify_group_release,
    .mark_released = inotify_mark_released,
    .release_event = inotify_event_release,
};

u32 event_size(fsn_event *e) { return 16 + padded_len(ievent_of(e)->name_len); }

int copy_event_to_user(fsn_event *e, u32 buf) {
  inotify_event_record *ev = ievent_of(e);
  u32 plen = padded_len(ev->name_len);
  inotify_user_event ue = {ev->wd, e->mask & INOTIFY_USER_MASK, ev->sync_cookie, plen};
  if (copy_to_user(buf, &ue, sizeof ue)) return -EFAULT;
  if (plen) {
    if (copy_to_user(buf + 16, ev->name, ev->name_len)) return -EFAULT;
    static const char zeros[16] = {};
    // The padding is between 1 and 16 bytes, so zeros is long enough. A 16-byte name pads to 32
    // and uses all of it.
    if (copy_to_user(buf + 16 + ev->name_len, zeros, plen - ev->name_len)) return -EFAULT;
  }
  return 0;
}

// Copies as many whole records as fit, and sleeps only when nothing has been copied yet. With
// count 64 and three 32-byte records, two are copied, the third fails the size check, and 64 is
// returned.
ssize_t inotify_file_read(file *f, char *ubuf, size_t count, loff_t *) {
  auto *group = static_cast<fsn_group *>(f->private_data);
  u32 buf = (u32)(uintptr_t)ubuf, start = buf;
  long ret = 0;
  wait_queue_entry wait;
  init_waitqueue_entry(&wait, current);
  add_wait_queue(&group->notification_waitq, &wait);
  for (;;) {
    // Set before the queue is checked, so that a wake-up arriving between the check and schedule()
    // makes schedule() return instead of being lost.
    set_current_state(TASK_INTERRUPTIBLE);
    fsn_event *e = nullptr;
    mutex_lock(&group->notification_mutex);
    if (!fsnotify_queue_empty(group)) {
      fsn_event *head = fsnotify_queue_head(group);
      // An event that does not fit stays queued for a later read with a larger buffer.
      if (event_size(head) > count) ret = -EINVAL;
      else e = fsnotify_dequeue_event(group);
    }
    mutex_unlock(&group->notification_mutex);
    if (ret) break;
    if (e) {
      __set_current_state(TASK_RUNNING);
      u32 size = event_size(e);
      int err = copy_event_to_user(e, buf);
      // The event has already left the queue, so it is freed even when the copy failed and is not
      // delivered again.
      fsnotify_event_free(group, e);
      if (err) {
        ret = err;
        break;
      }
      buf += size;
      count -= size;
      continue;
    }
    if (f->f_flags & O_NONBLOCK) {
      ret = -EAGAIN;
      break;
    }
    if (signal_pending(current)) {
      ret = -ERESTARTSYS;
      break;
    }
    if (buf != start) break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&group->notification_waitq, &wait);
  // Bytes already copied take precedence over -EINVAL, -EAGAIN and -ERESTARTSYS, but not over
  // -EFAULT.
  if (buf != start && ret != -EFAULT) return (ssize_t)(buf - start);
  return ret;
}

unsigned int inotify_file_poll(file *f, poll_table *pt) {
  auto *group = static_cast<fsn_group *>(f->private_data);
  // Registers on the wait queue before testing for events, so one that arrives after the test
  // still wakes the poller.
  poll_wait(f, &group->notification_waitq, pt);
  mutex_lock(&group->notification_mutex);
  unsigned int ret = fsnotify_queue_empty(group) ? 0 : (POLLIN | POLLRDNORM);
  mutex_unlock(&group->notification_mutex);
  return ret;
}

long inotify_file_ioctl(file *f, unsigned int cmd, unsigned long arg) {
  auto *group = static_cast<fsn_group *>(f->private_data);
  if (cmd != FIONREAD_) return -ENOTTY;
  u32 total = 0;
  mutex_lock(&group->notification_mutex);
  fsn_event *e;
  // Adds sizes as read would write them: a nameless event and one with a 5-byte name give 16 + 32
  // = 48.
  list_for_each_entry(e, &group->notification_list, list) total += event_size(e);
  mutex_unlock(&group->notification_mutex);
  return copy_to_user((u32)arg, &total, sizeof total) ? -EFAULT : 0;
}

int inotify_file_release(inode *, file *f) {
  fsnotify_group_destroy(static_cast<fsn_group *>(f->private_data));
  return 0;
}

const file_operations inotify_file_operations = {
    .llseek = noop_llseek,
    .read = inotify_file_read,
    .poll = inotify_file_poll,
    .unlocked_ioctl = inotify_file_ioctl,
    .compat_ioctl = inotify_file_ioctl,
    .release = inotify_file_release,
    .fasync = fsnotify_group_fasync,
    .show_fdinfo = inotify_fdinfo_show,
};

fsn_group *inotify_group_new(unsigned max_events) {
  fsn_group *group = fsnotify_group_alloc(&inotify_fsn_ops);
  if (IS_ERR(group)) return group;
  // The overflow event is allocated up front, so reporting a full queue needs no memory later. Its
  // wd of -1 matches no watch.
  auto *oev = static_cast<inotify_event_record *>(kmalloc(sizeof(inotify_event_record), GFP_KERNEL));
  if (!oev) {
    fsnotify_group_destroy(group);
    return (fsn_group *)ERR_PTR(-ENOMEM);
  }
  fsnotify_event_init(&oev->fse, nullptr, FSN_Q_OVERFLOW);
  oev->wd = -1;
  oev->sync_cookie = 0;
  oev->name_len = 0;
  group->overflow_event = &oev->fse;
  group->max_events = max_events;
  spin_lock_init(&group->inotify_data.idr_lock);
  idr_init(&group->inotify_data.wd_idr);
  group->inotify_data.user = get_uid(current_cred()->user);
  // Counts first and compares afterwards, so parallel callers cannot both take the last place.
  // With a limit of 128, the 129th instance gets 129 and fails; destroying the group gives the
  // count back.
  if (__atomic_add_fetch(&group->inotify_data.user->inotify_devs, 1, __ATOMIC_RELAXED) >
      inotify_max_user_instances) {
    fsnotify_group_destroy(group);
    return (fsn_group *)ERR_PTR(-EMFILE);
  }
  return group;
}

// An inotify file's group, with the file reference held in *fp.
fsn_group *inotify_fget(int fd, file **fp) {
  file *f = fget((unsigned)fd);
  if (!f) return (fsn_group *)ERR_PTR(-EBADF);
  // Must pass before private_data is used, since only files with this operations table are known
  // to carry an inotify group there.
  if (f->f_op != &inotify_file_operations) {
    fput(f);
    return (fsn_group *)ERR_PTR(-EINVAL);
  }
  *fp = f;
  return static_cast<fsn_group *>(f->private_data);
}

// Returns the watch descriptor or a negative error. The caller holds mark_mutex, so two adds for
// one inode cannot both miss the existing mark and create their own.
int inotify_watch_update(fsn_group *group, inode *ino, u32 arg) {
  // Takes the low twelve bits and two high ones from the caller and always adds three more:
  // 0x20000002 becomes 0x0800a002.
  u32 mask = (arg & 0x84000fffu) | 0x0800a000u;
  fsn_mark *mark = fsnotify_inode_mark_find(group, ino);
  if (mark) {
    u32 old = mark->mask;
    u32 nmask = (arg & INOTIFY_MASK_ADD) ? (old | mask) : mask;
    fsnotify_mark_set_mask(mark, nmask);
    // The inode's combined mask needs recomputing only if this mark lost a bit, or gained one the
    // inode does not have yet.
    if (old != nmask && ((old & ~nmask) || (nmask & ~ino->i_fsnotify_mask))) fsnotify_inode_mask_recalc(ino);
    int wd = imark_of(mark)->wd;
    fsnotify_mark_put(mark);
    return wd;
  }
  auto *im = static_cast<inotify_inode_mark *>(kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL));
  if (!im) return -ENOMEM;
  fsnotify_mark_setup(&im->fsn, inotify_mark_free);
  im->fsn.mask = mask;
  im->wd = -1;
  int ret;
  uid_record *user = group->inotify_data.user;
  if (__atomic_load_n(&user->inotify_watches, __ATOMIC_RELAXED) >= inotify_max_user_watches) {
    ret = -ENOSPC;
  } else {
    // Memory is set aside here, where sleeping is allowed, because the allocation below runs under
    // a spinlock.
    idr_preload(GFP_KERNEL);
    {
      spin_lock_guard g(&group->inotify_data.idr_lock);
      // Cyclic allocation moves on from the last number, so a removed descriptor is not reused at
      // once while a reader may still hold events for it.
      ret = idr_alloc_cyclic(&group->inotify_data.wd_idr, im, 1, 0, GFP_NOWAIT);
      if (ret >= 0) {
        // wd must be set before the mark is attached, as events can arrive from then on and the
        // handler copies it.
        im->wd = ret;
        fsnotify_mark_get(&im->fsn);
      }
    }
    idr_preload_end();
    if (ret >= 0) {
      int err = fsnotify_mark_attach(&im->fsn, group, ino, nullptr, false);
      if (err) {
        inotify_remove_from_idr(group, im);
        ret = err;
      } else {
        __atomic_fetch_add(&user->inotify_watches, 1, __ATOMIC_RELAXED);
      }
    }
  }
  // Drops the creator's reference. On failure it is the last one and frees the mark.
  fsnotify_mark_put(&im->fsn);
  return ret;
}

int __init inotify_setup() {
  inotify_inode_mark_cachep = kmem_cache_create("inotify_inode_mark", sizeof(inotify_inode_mark), 0, SLAB_PANIC, nullptr);
  return 0;
}
fs_initcall(inotify_setup);

}  // namespace

int inotify_mark_wd(fsn_mark *mark) { return imark_of(mark)->wd; }

void inotify_fdinfo_show(seq_file *m, file *f) {
  auto *group = static_cast<fsn_group *>(f->private_data);
  mutex_lock(&group->mark_mutex);
  fsn_mark *mark;
  list_for_each_entry(mark, &group->marks_list, g_list) {
    if (!(mark->flags & FSN_MARK_ALIVE) || !(mark->flags & FSN_MARK_INODE)) continue;
    // Pins the inode while it is printed; one already being torn down yields null and is skipped.
    inode *ino = mark->inode ? igrab(mark->inode) : nullptr;
    if (!ino) continue;
    // The descriptor is printed in hex, so watch 16 appears as wd:10.
    seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x ", imark_of(mark)->wd, ino->i_ino,
               (unsigned)ino->i_sb->s_dev, mark->mask & 0xfffu, mark->ignored_mask);
    seq_putc(m, '\n');
    iput(ino);
    if (m->count == m->size) break;  // the seq file grows and retries
  }
  mutex_unlock(&group->mark_mutex);
}

long sys_inotify_init1(int flags) {
  if ((unsigned)flags & ~(IN_CLOEXEC | IN_NONBLOCK)) return -EINVAL;
  fsn_group *group = inotify_group_new((unsigned)inotify_max_queued_events);
  if (IS_ERR(group)) return PTR_ERR(group);
  int fd = anon_inode_getfd("inotify", &inotify_file_operations, group, O_RDONLY | flags);
  // Without a descriptor no file owns the group, so inotify_file_release will not run for it.
  if (fd < 0) fsnotify_group_destroy(group);
  return fd;
}

long sys_inotify_init() { return sys_inotify_init1(0); }

long sys_inotify_add_watch(int fd, u32 upath, u32 mask) {
  // Rejects unknown bits, such as 0x1000, as well as an empty mask.
  if ((mask & ~INOTIFY_ALL_BITS) || !(mask & INOTIFY_ALL_BITS)) return -EINVAL;
  file *f;
  fsn_group *group = inotify_fget(fd, &f);
  if (IS_ERR(group)) return PTR_ERR(group);
  unsigned lookup = 0;
  if (!(mask & INOTIFY_DONT_FOLLOW)) lookup |= LOOKUP_FOLLOW;
  if (mask & INOTIFY_ONLYDIR) lookup |= LOOKUP_DIRECTORY;
  path p;
  long ret = user_path_at_empty(AT_FDCWD, upath, lookup, &p, nullptr);
  if (!ret) {
    ret = inode_permission(p.dentry->d_inode, MAY_READ);
    if (!ret) {
      mutex_lock(&group->mark_mutex);
      ret = inotify_watch_update(group, p.dentry->d_inode, mask);
      mutex_unlock(&group->mark_mutex);
    }
    path_put(&p);
  }
  fput(f);
  return ret;
}

long sys_inotify_rm_watch(int fd, int wd) {
  file *f;
  fsn_group *group = inotify_fget(fd, &f);
  if (IS_ERR(group)) return PTR_ERR(group);
  long ret = -EINVAL;
  inotify_inode_mark *im = inotify_wd_lookup(group, wd);
  if (im) {
    // The lookup's reference keeps the mark valid through removal, so it is dropped only
    // afterwards.
    fsnotify_mark_remove(&im->fsn, group);
    fsnotify_mark_put(&im->fsn);
    ret = 0;
  }
  fput(f);
  return ret;
}
