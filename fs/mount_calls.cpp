// The mount, umount and pivot_root system calls: decoding of the mount
// call's flag word and options page, the permission checks, remounts, bind
// mounts, moves, propagation-type changes, new mounts of a named type,
// unmounting (lazy, forced and expiring) and the swap of the root mount.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/fs.h>
#include <veska/gfp.h>
#include <veska/mm.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/fs_struct.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/rwsem.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/util.h>
#include <mips/page.h>

namespace {

// Changes the caller's mount tree on behalf of the system calls. sys_mount copies the user strings
// and options into kernel memory, then mount_request resolves the target, turns the flag word into
// per-mount flags and passes both to one helper for the kind of change asked for. sys_umount2
// resolves a mount and leaves the choice between expiry, detaching and plain unmounting to
// do_umount. Bind, move and pivot lock the mountpoint before they test how the mounts are related,
// and hold it until the change is done.
constexpr unsigned long MS_BIND_ = 0x1000, MS_MOVE_ = 0x2000, MS_REC_ = 0x4000;
constexpr unsigned long MS_PROPAGATION = MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE;
constexpr int MNT_FORCE = 0x1, MNT_DETACH = 0x2, MNT_EXPIRE = 0x4, UMOUNT_NOFOLLOW = 0x8;
constexpr unsigned long MS_RELATIME_ = 0x200000, MS_STRICTATIME_ = 0x1000000;
constexpr unsigned long MS_MGC_MSK = 0xffff0000ul, MS_MGC_VAL = 0xC0ED0000ul;
constexpr unsigned long USER_FLAGS_KEPT = 0x9E9FF3F1ul;

// A null user pointer stays null instead of becoming an error, so each helper decides whether it
// needs the string. The caller frees the result.
char *mount_string_copy(u32 ustr) {
  if (!ustr) return nullptr;
  return strndup_user((const char *)(uintptr_t)ustr, PAGE_SIZE);
}

// Copies one byte at a time, because the options may end just before unmapped memory: the copy
// stops at the first unreadable byte and the rest of the page is zeroed. Only a failure on the
// very first byte is an error. The caller frees *out, which is null on failure or when no options
// were given.
int mount_options_copy(u32 data, char **out) {
  *out = nullptr;
  if (!data) return 0;
  char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!page) return -ENOMEM;
  size_t size = PAGE_SIZE;
  // User space ends at 0x80000000, so the copy is cut there: data = 0x7fffff00 leaves 0x100, and
  // at most 256 bytes are read.
  if (0x80000000u - data < size) size = 0x80000000u - data;
  size_t i = 0;
  for (; i < size; i++)
    if (copy_from_user(page + i, data + (u32)i, 1)) break;
  if (!i) {
    kfree(page);
    return -EFAULT;
  }
  memset(page + i, 0, PAGE_SIZE - i);
  *out = page;
  return 0;
}

int mount_new(path *p, const char *fstype, unsigned long flags, int mnt_flags, const char *dev, void *data) {
  if (!fstype) return -EINVAL;
  file_system_type *type = get_fs_type(fstype);
  if (!type) return -ENODEV;
  mnt *m = vfs_kern_mount(type, (int)flags, dev, data);
  // A name like "base.sub" stores "sub" as the subtype, plain "base" stores an empty string, and
  // "base." is refused. A superblock that already carries a subtype keeps it.
  if (!IS_ERR(m) && (type->fs_flags & FS_HAS_SUBTYPE) && !m->mnt_sb->s_subtype) {
    const char *dot = strchr(fstype, '.');
    const char *sub = dot ? dot + 1 : "";
    int err = 0;
    if (dot && !*sub) err = -EINVAL;
    else if (!(m->mnt_sb->s_subtype = kstrdup(sub, GFP_KERNEL))) err = -ENOMEM;
    if (err) {
      mntput(m);
      m = ERR_PTR(err);
    }
  }
  fs_type_put(type);
  if (IS_ERR(m)) return (int)PTR_ERR(m);
  // On success the tree owns the mount reference; only a failed add leaves it to be dropped here.
  int err = mount_add(m, p, mnt_flags);
  if (err) mntput(m);
  return err;
}

// The path must name the root of a mount in the caller's own namespace. With MS_BIND_ only this
// mount's read-only state is switched; without it the whole superblock is remounted, which affects
// its other mounts too.
int mount_remount(path *p, unsigned long flags, int mnt_flags, void *data) {
  super_block *sb = p->mnt->mnt_sb;
  if (p->mnt->mnt_ns != current_mnt_ns() || p->dentry != p->mnt->mnt_root) return -EINVAL;
  int err;
  {
    rwsem_write_guard g(&sb->s_umount);
    if (flags & MS_BIND_) err = mnt_make_readonly_switch(p->mnt, flags & MS_RDONLY);
    else if (!capable(CAP_SYS_ADMIN)) err = -EPERM;
    else err = super_remount(sb, (int)flags, data, false);
    // Flags outside MF_USER_SETTABLE_MASK, which mount_request does not compute, are carried over
    // from the mount. A failed remount leaves the flags untouched.
    if (!err) p->mnt->mnt_flags = mnt_flags | (p->mnt->mnt_flags & ~MF_USER_SETTABLE_MASK);
  }
  if (!err) mnt_ns_touch(p->mnt->mnt_ns);
  return err;
}

int mount_bind(path *p, const char *old_name, bool recurse) {
  if (!old_name || !*old_name) return -EINVAL;
  path old;
  int err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old);
  if (err) return err;
  mnt_namespace *ns = current_mnt_ns();
  // A namespace held by a mount inside itself, directly or through a
  // younger namespace it holds, would never be released: only namespaces
  // made after the caller's may be bound.
  if (mnt_namespace *bound = mnt_ns_of_dentry(old.dentry); bound && bound->seq <= ns->seq) {
    // Equality is refused as well, so a caller in namespace 5 cannot bind 5 or 3 but can bind 6.
    path_put(&old);
    return -EINVAL;
  }
  mountpoint *mp = mountpoint_lock(p);
  if (IS_ERR(mp)) {
    path_put(&old);
    return (int)PTR_ERR(mp);
  }
  mnt *src = old.mnt, *parent = p->mnt;
  err = -EINVAL;
  if ((src->mnt_flags & MF_UNBINDABLE) || parent->mnt_ns != ns) goto out;
  // Namespace files live on an internal mount, which may be bound from.
  if (src->mnt_ns != ns && !(nsfs_mnt && old.dentry->d_sb == nsfs_mnt->mnt_sb)) goto out;
  if (!recurse) {
    // A plain bind would uncover what a locked child mount hides.
    mnt *child;
    // Only children mounted at or below the bound directory matter, since the others would not be
    // visible through the copy anyway.
    list_for_each_entry(child, &src->mnt_mounts, mnt_child) {
      if (dentry_is_subdir(child->mnt_mountpoint, old.dentry) && (child->mnt_flags & MF_LOCKED)) goto out;
    }
  }
  {
    mnt *copy = recurse ? mnt_copy_tree(src, old.dentry, MCOPY_NS_FILE) : mnt_clone(src, old.dentry, 0);
    if (IS_ERR(copy)) {
      err = (int)PTR_ERR(copy);
      goto out;
    }
    // A bound namespace file is a mount like any other, not the internal one.
    copy->mnt_flags &= ~(MF_LOCKED | MF_INTERNAL);
    err = mnt_graft(copy, parent, mp);
    // The copy never became part of the tree, so it is taken apart here, under the lock that
    // mnt_umount_tree is called with throughout.
    if (err) {
      write_seqlock(&mount_seq_lock);
      mnt_umount_tree(copy, UMT_SYNC);
      write_sequnlock(&mount_seq_lock);
    }
  }
out:
  mountpoint_unlock(mp);
  path_put(&old);
  return err;
}

int mount_change_type(path *p, unsigned long flags) {
  if (p->dentry != p->mnt->mnt_root) return -EINVAL;
  // Exactly one propagation type may remain once the recursion and silence bits are removed; two
  // types together, or a type with another surviving flag, give -EINVAL.
  unsigned long type = flags & ~(MS_REC_ | MS_SILENT);
  if (type != MS_SHARED && type != MS_PRIVATE && type != MS_SLAVE && type != MS_UNBINDABLE) return -EINVAL;
  bool recurse = flags & MS_REC_;
  mnt *m = p->mnt;
  mount_tree_lock();
  if (type == MS_SHARED) {
    // Group ids are assigned before mount_seq_lock is taken, as this is the step that can fail. An
    // error therefore returns before any mount has changed its type.
    int err = mnt_group_ids_assign(m, recurse);
    if (err) {
      mount_tree_unlock();
      return err;
    }
  }
  write_seqlock(&mount_seq_lock);
  for (mnt *q = m; q; q = recurse ? next_mnt(q, m) : nullptr) propagation_change(q, type);
  write_sequnlock(&mount_seq_lock);
  mount_tree_unlock();
  return 0;
}

bool tree_has_unbindable(mnt *m) {
  for (mnt *p = m; p; p = next_mnt(p, m))
    if (p->mnt_flags & MF_UNBINDABLE) return true;
  return false;
}

int mount_move(path *p, const char *old_name) {
  if (!old_name || !*old_name) return -EINVAL;
  path old, parent_path = {nullptr, nullptr};
  int err = kern_path(old_name, LOOKUP_FOLLOW, &old);
  if (err) return err;
  mountpoint *mp = mountpoint_lock(p);
  if (IS_ERR(mp)) {
    path_put(&old);
    return (int)PTR_ERR(mp);
  }
  mnt *src = old.mnt, *dest = p->mnt;
  mnt_namespace *ns = current_mnt_ns();
  err = -EINVAL;
  if (dest->mnt_ns != ns || src->mnt_ns != ns || (src->mnt_flags & MF_LOCKED)) goto out;
  // Only a whole mount can be moved, so the old path must be its root, and it must hang on a
  // parent it can be detached from.
  if (old.dentry != src->mnt_root || !mnt_has_parent(src)) goto out;
  if (d_is_dir(p->dentry) != d_is_dir(old.dentry)) goto out;
  // Leaving a shared parent would have to be repeated in that parent's peers, so it is refused.
  // The next test is the mirror case: arriving on a shared mount makes copies for its peers, which
  // an unbindable mount forbids.
  if (mnt_is_shared(src->mnt_parent)) goto out;
  if (mnt_is_shared(dest) && tree_has_unbindable(src)) goto out;
  err = -ELOOP;
  // Walks from the destination up to the top of the tree. With src at /a and the target at /a/b,
  // the walk meets src, and the move would have made the mount its own ancestor.
  for (mnt *q = dest; mnt_has_parent(q); q = q->mnt_parent)
    if (q == src) goto out;
  if (dest == src) goto out;
  err = mnt_attach_recursive(src, dest, mp, &parent_path);
  if (!err) list_del_init(&src->mnt_expire);
out:
  mountpoint_unlock(mp);
  // Filled in by a successful attach with the place src was moved from, and released only after
  // the mountpoint is unlocked.
  if (!err) path_put(&parent_path);
  path_put(&old);
  return err;
}

}  // namespace

long mount_request(const char *dev, u32 dir, const char *type, unsigned long flags, char *page) {
  // An upper half equal to MS_MGC_VAL is a marker, not flags: 0xC0ED0001 becomes 1. It must be
  // removed first, or its bits would be read as options below.
  if ((flags & MS_MGC_MSK) == MS_MGC_VAL) flags &= ~MS_MGC_MSK;
  // The options may fill the whole page, so the last byte is forced to zero to end the string.
  if (page) page[PAGE_SIZE - 1] = 0;
  path p;
  int err = user_path_at(AT_FDCWD, dir, LOOKUP_FOLLOW, &p);
  if (err) return err;
  if (!capable(CAP_SYS_ADMIN)) {
    path_put(&p);
    return -EPERM;
  }
  int m = 0;
  if (!(flags & MS_NOATIME)) m |= MF_RELATIME;
  if (flags & MS_NOSUID) m |= MF_NOSUID;
  if (flags & MS_NODEV) m |= MF_NODEV;
  if (flags & MS_NOEXEC) m |= MF_NOEXEC;
  if (flags & MS_NOATIME) m |= MF_NOATIME;
  if (flags & MS_NODIRATIME) m |= MF_NODIRATIME;
  // Strict atime overrides both the relatime default and an explicit MS_NOATIME, so this has to
  // follow the lines that set them.
  if (flags & MS_STRICTATIME_) m &= ~(MF_RELATIME | MF_NOATIME);
  if (flags & MS_RDONLY) m |= MF_READONLY;
  // A remount that names no atime option keeps the mount's present atime flags. Otherwise making a
  // mount read-only would also switch it to relatime.
  if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME_ | MS_STRICTATIME_)))
    m = (m & ~MF_ATIME_MASK) | (p.mnt->mnt_flags & MF_ATIME_MASK);
  // Drops flags such as MS_RELATIME_ and MS_STRICTATIME_, which by now are expressed in m, so this
  // cannot move above the tests. The order of the choices below matters too: MS_REMOUNT with
  // MS_BIND_ is a remount, not a new bind.
  flags &= USER_FLAGS_KEPT;
  if (flags & MS_REMOUNT) err = mount_remount(&p, flags & ~MS_REMOUNT, m, page);
  else if (flags & MS_BIND_) err = mount_bind(&p, dev, flags & MS_REC_);
  else if (flags & MS_PROPAGATION) err = mount_change_type(&p, flags);
  else if (flags & MS_MOVE_) err = mount_move(&p, dev);
  else err = mount_new(&p, type, flags, m, dev, page);
  path_put(&p);
  return err;
}

extern "C" long sys_mount(u32 dev_name, u32 dir_name, u32 type, unsigned long flags, u32 data) {
  char *kernel_type = mount_string_copy(type);
  if (IS_ERR(kernel_type)) return PTR_ERR(kernel_type);
  char *kernel_dev = mount_string_copy(dev_name);
  if (IS_ERR(kernel_dev)) {
    kfree(kernel_type);
    return PTR_ERR(kernel_dev);
  }
  char *options;
  // Sets options to null even when it fails, so the shared cleanup below can free all three
  // copies.
  long ret = mount_options_copy(data, &options);
  if (!ret) ret = mount_request(kernel_dev, dir_name, kernel_type, flags, options);
  kfree(options);
  kfree(kernel_dev);
  kfree(kernel_type);
  return ret;
}

namespace {

// Unmounts the expirable mounts below m that nobody uses, deepest first,
// until a pass finds none.
void umount_expirable_below(mnt *m) {
  LIST_HEAD(graveyard);
  for (;;) {
    for (mnt *p = m; p; p = next_mnt(p, m)) {
      // Only leaves are collected, so a chain of two idle mounts takes two passes: the inner one
      // goes first, which makes the outer one a leaf.
      if (p == m || !(p->mnt_flags & MF_SHRINKABLE) || !list_empty(&p->mnt_mounts)) continue;
      if (!propagate_mount_busy(p, 1)) list_move_tail(&p->mnt_expire, &graveyard);
    }
    if (list_empty(&graveyard)) return;
    // The loop ends only because mnt_umount_tree takes p off the graveyard.
    while (!list_empty(&graveyard)) {
      mnt *p = list_first_entry(&graveyard, mnt, mnt_expire);
      mnt_ns_touch(p->mnt_ns);
      mnt_umount_tree(p, UMT_PROPAGATE | UMT_SYNC);
    }
  }
}

int do_umount(mnt *m, int flags) {
  super_block *sb = m->mnt_sb;
  mnt *root_mnt = current->fs->root.mnt;
  if (flags & MNT_EXPIRE) {
    if (m == root_mnt || (flags & (MNT_FORCE | MNT_DETACH))) return -EINVAL;
    write_seqlock(&mount_seq_lock);
    // Two references are the idle count here: the mount's own and the one held by the caller's
    // path.
    if (m->mnt_count != 2) {
      write_sequnlock(&mount_seq_lock);
      return -EBUSY;
    }
    write_sequnlock(&mount_seq_lock);
    // Expiry takes two calls. The first sets the mark and returns -EAGAIN; a later one that finds
    // the mark still set goes on to unmount.
    if (!__atomic_exchange_n(&m->mnt_expiry_mark, 1, __ATOMIC_RELAXED)) return -EAGAIN;
  }
  if ((flags & MNT_FORCE) && sb->s_op->umount_begin) sb->s_op->umount_begin(sb);
  if (m == root_mnt && !(flags & MNT_DETACH)) {
    // The root is never unmounted this way: it goes read-only instead.
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    rwsem_write_guard g(&sb->s_umount);
    if (sb->s_flags & MS_RDONLY) return 0;
    return super_remount(sb, MS_RDONLY, nullptr, false);
  }
  int ret = -EBUSY;
  mount_tree_lock();
  write_seqlock(&mount_seq_lock);
  mount_event++;
  if (flags & MNT_DETACH) {
    // A detach does not ask whether the mount is busy. A mount already off the list was unmounted
    // by someone else before the lock was taken, and that counts as success.
    if (!list_empty(&m->mnt_list)) mnt_umount_tree(m, UMT_PROPAGATE);
    ret = 0;
  } else {
    umount_expirable_below(m);
    // Allows 2 where the expirable mounts were allowed 1, because sys_umount2's path holds an
    // extra reference on m.
    if (!propagate_mount_busy(m, 2)) {
      if (!list_empty(&m->mnt_list)) mnt_umount_tree(m, UMT_PROPAGATE | UMT_SYNC);
      ret = 0;
    }
  }
  write_sequnlock(&mount_seq_lock);
  mount_tree_unlock();
  return ret;
}

}  // namespace

extern "C" long sys_umount2(u32 name, int flags) {
  if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW)) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  path p;
  int err = path_mountpoint_user(AT_FDCWD, name, (flags & UMOUNT_NOFOLLOW) ? 0 : LOOKUP_FOLLOW, &p);
  if (err) return err;
  mnt *m = p.mnt;
  if (p.dentry != m->mnt_root || m->mnt_ns != current_mnt_ns() || (m->mnt_flags & MF_LOCKED)) err = -EINVAL;
  else err = do_umount(m, flags);
  dput(p.dentry);
  // The references are dropped separately, not with path_put, so that the expiry mark do_umount
  // may just have set survives for the next call.
  mnt_put_keep_expiry(m);
  return err;
}

extern "C" long sys_umount(u32 name) { return sys_umount2(name, 0); }

// Moves the current root mount onto put_old and puts new_root in its place. Both parent paths stay
// null until the mounts are detached, and every check jumps to out before that point.
extern "C" long sys_pivot_root(u32 new_root, u32 put_old) {
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  path newp, old, root;
  int err = user_path_at(AT_FDCWD, new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &newp);
  if (err) return err;
  err = user_path_at(AT_FDCWD, put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old);
  if (err) {
    path_put(&newp);
    return err;
  }
  fs_get_root(current->fs, &root);
  mountpoint *old_mp = mountpoint_lock(&old);
  if (IS_ERR(old_mp)) {
    err = (int)PTR_ERR(old_mp);
    path_put(&root);
    path_put(&old);
    path_put(&newp);
    return err;
  }
  mnt *new_mnt = newp.mnt, *root_mnt = root.mnt, *parent = root_mnt->mnt_parent;
  mnt_namespace *ns = current_mnt_ns();
  path new_parent = {nullptr, nullptr}, root_parent = {nullptr, nullptr};
  mountpoint *root_mp;
  err = -EINVAL;
  if (mnt_is_shared(old.mnt) || mnt_is_shared(new_mnt->mnt_parent) || mnt_is_shared(parent)) goto out;
  if (root_mnt->mnt_ns != ns || new_mnt->mnt_ns != ns || (new_mnt->mnt_flags & MF_LOCKED)) goto out;
  err = -ENOENT;
  if (d_unlinked(newp.dentry)) goto out;
  err = -EBUSY;
  // new_root and put_old must both lie on mounts other than the current root; a plain directory on
  // the root mount gives -EBUSY.
  if (new_mnt == root_mnt || old.mnt == root_mnt) goto out;
  err = -EINVAL;
  if (root.dentry != root_mnt->mnt_root || !mnt_has_parent(root_mnt)) goto out;
  if (newp.dentry != new_mnt->mnt_root || !mnt_has_parent(new_mnt)) goto out;
  // put_old must be at or below new_root, or the old root would end up outside the new tree.
  if (!path_reachable_from(old.mnt, old.dentry, &newp)) goto out;
  if (!path_reachable_from(new_mnt, newp.dentry, &root)) goto out;
  root_mp = root_mnt->mnt_mp;
  // Detaching root_mnt gives up its use of this mountpoint, so an extra count keeps it alive until
  // new_mnt is attached there.
  root_mp->m_count++;
  write_seqlock(&mount_seq_lock);
  mnt_detach(new_mnt, &new_parent);
  mnt_detach(root_mnt, &root_parent);
  // The lock belongs to the position in the tree, so it passes to the mount that takes that
  // position.
  if (root_mnt->mnt_flags & MF_LOCKED) {
    new_mnt->mnt_flags |= MF_LOCKED;
    root_mnt->mnt_flags &= ~MF_LOCKED;
  }
  mnt_attach(root_mnt, old.mnt, old_mp);
  mnt_attach(new_mnt, root_parent.mnt, root_mp);
  mnt_ns_touch(ns);
  list_del_init(&new_mnt->mnt_expire);
  mountpoint_put(root_mp);
  write_sequnlock(&mount_seq_lock);
  // Processes still using the old root are switched over while the mountpoint is locked, but after
  // mount_seq_lock is released.
  fs_replace_root_everywhere(&root, &newp);
  err = 0;
out:
  mountpoint_unlock(old_mp);
  if (!err) {
    path_put(&root_parent);
    path_put(&new_parent);
  }
  path_put(&root);
  path_put(&old);
  path_put(&newp);
  return err;
}
