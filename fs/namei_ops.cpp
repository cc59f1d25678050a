// Directory-entry operations: create, mkdir, mknod, symlink, link, unlink,
// rmdir and rename, between the system calls (and kernel callers) and each
// file system's inode operations. The dentry cache changes only after the
// file system succeeded.
//
// Lock order of a rename: the super block's rename mutex (directories
// differ), the two directories ancestor first, then the non-directory
// inodes by address.
#include <veska/fs.h>
#include <veska/fsnotify.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/fs_struct.h>
#include <veska/stat.h>

// On by default: a caller may hard-link only files it owns or could
// open for reading and writing, never another user's set-id file;
// "protected_hardlinks" can turn it off.
int sysctl_protected_hardlinks = 1;

namespace {

// Applies the caller's umask only where the file system has no POSIX ACL support: 0666 with umask
// 022 becomes 0644. With SB_POSIXACL the mode passes through whole, because a default ACL on the
// parent directory may take the umask's place, and only the file system can see that.
umode_t strip_umask(const dentry *dir, umode_t mode) {
  if (!(dir->d_sb->s_flags & SB_POSIXACL)) mode &= (umode_t)~current_umask();
  return mode;
}

}  // namespace

int vfs_create(inode *dir, dentry *d, umode_t mode, bool want_excl) {
  int error = dentry_may_create(dir, d);
  if (error) return error;
  if (!dir->i_op->create) return -EACCES;
  // The caller's type bits are dropped and the regular type forced, so mknod with type 0 and mode
  // 0644 arrives at the file system as 0100644.
  mode &= S_IALLUGO;
  mode |= S_IFREG;
  error = dir->i_op->create(dir, d, mode, want_excl);
  if (!error) fsnotify_create(dir, d);
  return error;
}

int vfs_mkdir(inode *dir, dentry *d, umode_t mode) {
  int error = dentry_may_create(dir, d);
  if (error) return error;
  if (!dir->i_op->mkdir) return -EPERM;
  // Only the permission bits and the sticky bit survive: 01777 stays as it is, while 06755 becomes
  // 0755, so a set-id request is not passed down.
  mode &= (S_IRWXUGO | S_ISVTX);
  // A new subdirectory's ".." entry is one more link to the parent, so the parent's count is what
  // gets tested. A limit of zero means the file system sets none here.
  unsigned max_links = dir->i_sb->s_max_links;
  if (max_links && dir->i_nlink >= max_links) return -EMLINK;
  error = dir->i_op->mkdir(dir, d, mode);
  if (!error) fsnotify_mkdir(dir, d);
  return error;
}

int vfs_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev) {
  int error = dentry_may_create(dir, d);
  if (error) return error;
  // Only device nodes need the capability; FIFOs and sockets go on to the file system after the
  // ordinary directory permission check.
  if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD)) return -EPERM;
  if (!dir->i_op->mknod) return -EPERM;
  error = dir->i_op->mknod(dir, d, mode, dev);
  if (!error) fsnotify_create(dir, d);
  return error;
}

// The link text is handed down as given. Nothing here resolves it, so a symlink to a name that
// does not exist is created without error.
int vfs_symlink(inode *dir, dentry *d, const char *oldname) {
  int error = dentry_may_create(dir, d);
  if (error) return error;
  if (!dir->i_op->symlink) return -EPERM;
  error = dir->i_op->symlink(dir, d, oldname);
  if (!error) fsnotify_create(dir, d);
  return error;
}

// Makes a whiteout, a character device with number 0 that marks a name as deleted. It goes
// straight to the mknod operation, so the CAP_MKNOD test of vfs_mknod does not apply and no
// creation event is sent.
int vfs_whiteout(inode *dir, dentry *d) {
  int error = dentry_may_create(dir, d);
  if (error) return error;
  if (!dir->i_op->mknod) return -EPERM;
  return dir->i_op->mknod(dir, d, S_IFCHR, 0);
}

// Adds a second name for an existing inode. The checks that need no lock come first; the link
// count is then tested and raised under the inode's own mutex, which vfs_unlink also takes, so the
// count cannot fall to zero between the test and the link.
int vfs_link(dentry *old, inode *dir, dentry *new_dentry, inode **delegated) {
  inode *ino = old->d_inode;
  if (!ino) return -ENOENT;
  int error = dentry_may_create(dir, new_dentry);
  if (error) return error;
  if (dir->i_sb != ino->i_sb) return -EXDEV;
  // A new name changes the inode's link count, which an append-only or immutable inode does not
  // permit.
  if (ino->i_flags & (S_APPEND | S_IMMUTABLE)) return -EPERM;
  if (!dir->i_op->link) return -EPERM;
  if (S_ISDIR(ino->i_mode)) return -EPERM;
  (void)delegated;  // leases come with the lock layer
  mutex_lock(&ino->i_mutex);
  // A count of zero means the last name is already gone and the inode must not come back to life.
  // ISTATE_LINKABLE exempts an inode that is nameless on purpose and may still be given its first
  // name.
  if (ino->i_nlink == 0 && !(ino->i_state & ISTATE_LINKABLE)) error = -ENOENT;
  else if (ino->i_sb->s_max_links && ino->i_nlink >= ino->i_sb->s_max_links) error = -EMLINK;
  else error = dir->i_op->link(old, dir, new_dentry);
  // The exemption works once: after the first successful link, the ordinary rule for a count of
  // zero applies again.
  if (!error && (ino->i_state & ISTATE_LINKABLE)) ino->i_state &= ~ISTATE_LINKABLE;
  mutex_unlock(&ino->i_mutex);
  if (!error) {
    fsnotify(ino, FSN_ATTRIB, ino, FSN_EVENT_INODE, nullptr, 0);
    fsnotify_create(dir, new_dentry);
  }
  return error;
}

// Removes a non-directory name. The file system acts first; only on success are mounts in other
// namespaces detached and the dentry deleted. The target inode must outlive the call, since it is
// unlocked and notified after the removal, which is why unlink_at takes its own reference.
int vfs_unlink(inode *dir, dentry *d, inode **delegated) {
  inode *target = d->d_inode;
  int error = dentry_may_delete(dir, d, false);
  if (error) return error;
  if (!dir->i_op->unlink) return -EPERM;
  (void)delegated;
  mutex_lock(&target->i_mutex);
  // Only a mount in the caller's own namespace makes the name busy. Mounts on it in other
  // namespaces do not block the removal and are detached below.
  if (mountpoint_is_local(d)) {
    error = -EBUSY;
  } else {
    error = dir->i_op->unlink(dir, d);
    if (!error) {
      // Set while the target's mutex is held. mountpoint_lock takes the same mutex and then tests
      // this flag, so a mount either came first and is detached on the next line, or is refused
      // with -ENOENT.
      d->d_flags |= DCACHE_CANT_MOUNT;
      if (d_mountpoint(d)) mountpoint_detach_all(d);
    }
  }
  mutex_unlock(&target->i_mutex);
  // With DCACHE_NFSFS_RENAMED the file was renamed aside rather than removed, because it is still
  // open; its dentry must stay, so neither the event nor d_delete follows.
  if (!error && !(d->d_flags & DCACHE_NFSFS_RENAMED)) {
    // The link count changed; the deletion events come from d_delete.
    fsnotify(target, FSN_ATTRIB, target, FSN_EVENT_INODE, nullptr, 0);
    d_delete(d);
  }
  return error;
}

int vfs_rmdir(inode *dir, dentry *d) {
  int error = dentry_may_delete(dir, d, true);
  if (error) return error;
  if (!dir->i_op->rmdir) return -EPERM;
  // Keeps the dentry alive while its cached children are pruned and the file system removes it.
  dget(d);
  inode *victim = d->d_inode;
  mutex_lock(&victim->i_mutex);
  error = -EBUSY;
  if (!mountpoint_is_local(d)) {
    // Drops unused cached entries below the directory, so that stale names do not hold on to
    // something about to vanish.
    shrink_dcache_parent(d);
    error = dir->i_op->rmdir(dir, d);
    if (!error) {
      // Marks the inode dead under its mutex, so anyone who waited for that mutex finds a removed
      // directory and does not create entries in it.
      victim->i_flags |= S_DEAD;
      d->d_flags |= DCACHE_CANT_MOUNT;
      if (d_mountpoint(d)) mountpoint_detach_all(d);
    }
  }
  mutex_unlock(&victim->i_mutex);
  // The extra reference is given back first, so that d_delete does not count it as another user of
  // the dentry.
  dput(d);
  if (!error) d_delete(d);
  return error;
}

// Locks both parents of a rename and returns the "trap": the child of one directory that leads
// down to the other, or null if neither contains the other. With p1 = /a/b/c and p2 = /a, it locks
// /a, then /a/b/c, and returns /a/b. The caller must refuse to move or replace that dentry.
dentry *lock_rename(dentry *p1, dentry *p2) {
  if (p1 == p2) {
    mutex_lock(&p1->d_inode->i_mutex);
    return nullptr;
  }
  // Holds the directory tree still, so that the ancestor test remains true until both mutexes are
  // released. It also makes the order for two unrelated directories harmless, since only one such
  // pair is being locked at a time.
  mutex_lock(&p1->d_sb->s_vfs_rename_mutex);
  dentry *p = dentry_ancestor_child(p2, p1);
  if (p) {
    mutex_lock(&p2->d_inode->i_mutex);
    mutex_lock(&p1->d_inode->i_mutex);
    return p;
  }
  p = dentry_ancestor_child(p1, p2);
  mutex_lock(&p1->d_inode->i_mutex);
  mutex_lock(&p2->d_inode->i_mutex);
  return p;
}

// Must be given the same pair as lock_rename. The rename mutex goes last, as it protects the
// relation between the two directories.
void unlock_rename(dentry *p1, dentry *p2) {
  mutex_unlock(&p1->d_inode->i_mutex);
  if (p1 != p2) {
    mutex_unlock(&p2->d_inode->i_mutex);
    mutex_unlock(&p1->d_sb->s_vfs_rename_mutex);
  }
}

void dentry_unhash(dentry *d) {
  shrink_dcache_parent(d);
  // A count of one is the caller's own reference. If anyone else still uses the dentry, it stays
  // hashed.
  if (d_count(d) == 1) __d_drop(d);
}

namespace {

// Gives the inode that really backs a name on a layered file system, so that vfs_rename can tell
// when two different overlay inodes are one file. If the selection fails, the dentry's own inode
// is used.
inode *renamed_inode(dentry *d) {
  if (d->d_inode && (d->d_flags & DCACHE_OP_SELECT_INODE)) {
    inode *ino = d->d_op->d_select_inode(d, 0);
    if (!IS_ERR(ino)) return ino;
  }
  return d->d_inode;
}

}  // namespace

// Moves or exchanges two names. Both parents must already be locked by lock_rename and the trap
// cases refused. Permissions are checked first, then the inodes are locked, the file system is
// called, and only after its success do the flags, events and dentry cache follow.
int vfs_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, inode **delegated,
               unsigned flags) {
  bool is_dir = d_is_dir(old_dentry);
  inode *source = old_dentry->d_inode;
  inode *target = new_dentry->d_inode;
  bool new_is_dir = false;
  unsigned max_links = new_dir->i_sb->s_max_links;
  int error;
  (void)delegated;  // leases come with the lock layer

  // Two hard links to the same file: the rename succeeds and does nothing, so both names remain.
  if (renamed_inode(old_dentry) == renamed_inode(new_dentry)) return 0;
  error = dentry_may_delete(old_dir, old_dentry, is_dir);
  if (error) return error;
  if (!target) {
    error = dentry_may_create(new_dir, new_dentry);
  } else {
    new_is_dir = d_is_dir(new_dentry);
    // A plain rename needs a target of the source's kind, directory over directory or file over
    // file. An exchange may mix kinds, so there the target is checked as what it is itself.
    error = dentry_may_delete(new_dir, new_dentry, (flags & RENAME_EXCHANGE) ? new_is_dir : is_dir);
  }
  if (error) return error;
  if (!old_dir->i_op->rename && !old_dir->i_op->rename2) return -EPERM;
  // The older rename method has no flags argument; calling it would silently ignore a no-replace
  // or exchange request.
  if (flags && !old_dir->i_op->rename2) return -EINVAL;
  if (new_dir != old_dir) {
    // A directory moving elsewhere changes its ".." entry.
    if (is_dir) {
      error = inode_permission(source, MAY_WRITE);
      if (error) return error;
    }
    if ((flags & RENAME_EXCHANGE) && new_is_dir) {
      error = inode_permission(target, MAY_WRITE);
      if (error) return error;
    }
  }
  dget(new_dentry);
  // Two directories are never locked here by a plain rename: the source directory stays unlocked
  // and only the one being replaced is taken. In the other cases the helper sorts out which of the
  // two need locking.
  bool locked_two = !is_dir || (flags & RENAME_EXCHANGE);
  if (locked_two) lock_two_nondirectories(source, target);
  else if (target) mutex_lock(&target->i_mutex);

  error = -EBUSY;
  if (mountpoint_is_local(old_dentry) || mountpoint_is_local(new_dentry)) goto out;
  if (max_links && new_dir != old_dir) {
    error = -EMLINK;
    // A directory moving in adds a ".." link to the new parent, unless it replaces a directory
    // whose link goes away. With a limit of 100 and 100 links, moving a directory to a new name
    // fails, while replacing an empty one passes. The next test covers the reverse way of an
    // exchange.
    if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links) goto out;
    if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links) goto out;
  }
  if (is_dir && !(flags & RENAME_EXCHANGE) && target) shrink_dcache_parent(new_dentry);
  if (old_dir->i_op->rename2) {
    WARN_ON(old_dir->i_op->rename != nullptr);
    error = old_dir->i_op->rename2(old_dir, old_dentry, new_dir, new_dentry, flags);
  } else {
    error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
  }
  if (error) goto out;
  if (!(flags & RENAME_EXCHANGE) && target) {
    // The replaced inode is treated as in vfs_unlink and vfs_rmdir: no new mounts on it, and
    // foreign ones detached. An exchange skips this, as both objects live on.
    if (is_dir) target->i_flags |= S_DEAD;
    new_dentry->d_flags |= DCACHE_CANT_MOUNT;
    if (d_mountpoint(new_dentry)) mountpoint_detach_all(new_dentry);
  }
  // Both names are still the dentries' own here, before they are moved.
  if (!(flags & RENAME_EXCHANGE)) {
    fsnotify_move(old_dir, new_dir, old_dentry->d_name.name, new_dentry->d_name.name, is_dir, target, source);
    // A replaced directory is gone for good; a replaced file is gone only when no other hard link
    // remains.
    if (target && (is_dir || !target->i_nlink)) fsnotify_inoderemove(target);
  } else {
    fsnotify_move(old_dir, new_dir, old_dentry->d_name.name, new_dentry->d_name.name, is_dir, nullptr, source);
    fsnotify_move(new_dir, old_dir, new_dentry->d_name.name, old_dentry->d_name.name, new_is_dir, nullptr, target);
  }
  // Some file systems move the dentries inside their own rename operation; moving them again would
  // undo or corrupt that.
  if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
    if (!(flags & RENAME_EXCHANGE)) d_move(old_dentry, new_dentry);
    else dentry_exchange(old_dentry, new_dentry);
  }
out:
  if (locked_two) unlock_two_nondirectories(source, target);
  else if (target) mutex_unlock(&target->i_mutex);
  dput(new_dentry);
  return error;
}

// ---------------------------------------------------------------------------
// System calls.

namespace {

// Decides whether the caller may add a name to a file it reached by path. Owners and capable
// callers pass at once; others must meet the conditions below.
bool may_linkat(const path *link) {
  if (!sysctl_protected_hardlinks) return true;
  inode *ino = link->dentry->d_inode;
  if (inode_owner_or_capable(ino)) return true;
  // A safe source: a regular file without set-id bits that the caller can
  // read and write.
  if (!S_ISREG(ino->i_mode) || (ino->i_mode & S_ISUID)) return false;
  // Set-group-ID counts only together with group execute: 02755 is refused, while 02644 passes
  // this test, as that combination does not run with the group's rights.
  if ((ino->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) return false;
  return inode_permission(ino, MAY_READ | MAY_WRITE) == 0;
}

// Rejects impossible types before any path lookup. The lookup and creation sit in one closure, so
// that a stale handle on a network file system can repeat the whole sequence with stricter lookup
// flags.
long mknodat_common(int dfd, u32 filename, umode_t mode, unsigned dev) {
  switch (mode & S_IFMT) {
  case 0:
  case S_IFREG:
  case S_IFCHR:
  case S_IFBLK:
  case S_IFIFO:
  case S_IFSOCK: break;
  case S_IFDIR: return -EPERM;
  default: return -EINVAL;
  }
  return retry_estale(0, [&](unsigned lookup_flags) -> long {
    path p;
    dentry *d = user_path_create(dfd, filename, &p, lookup_flags);
    if (IS_ERR(d)) return PTR_ERR(d);
    umode_t m = strip_umask(p.dentry, mode);
    inode *dir = p.dentry->d_inode;
    long error;
    switch (mode & S_IFMT) {
    case 0:
    case S_IFREG: error = vfs_create(dir, d, m, true); break;
    case S_IFCHR:
    case S_IFBLK: error = vfs_mknod(dir, d, m, new_decode_dev(dev)); break;
    default: error = vfs_mknod(dir, d, m, 0); break;
    }
    done_path_create(&p, d);
    return error;
  });
}

long rmdir_at(int dfd, u32 upath) {
  return retry_estale(0, [&](unsigned lookup_flags) -> long {
    path p;
    hashed_name last;
    int type;
    pathname *name = pathname_lookup_parent(dfd, pathname_get_user(upath), lookup_flags, &p, &last, &type);
    if (IS_ERR(name)) return PTR_ERR(name);
    long error;
    switch (type) {
    // The last component decides the error: "a/.." names a directory that holds at least "a",
    // "a/." is not a name that can be removed, and "/" is in use.
    case LAST_DOTDOT: error = -ENOTEMPTY; goto exit1;
    case LAST_DOT: error = -EINVAL; goto exit1;
    case LAST_ROOT: error = -EBUSY; goto exit1;
    }
    // Write access comes before the directory mutex, because it may wait for a frozen file system
    // to thaw and must not block others on the directory meanwhile.
    error = mnt_want_write(p.mnt);
    if (error) goto exit1;
    {
      inode *dir = p.dentry->d_inode;
      mutex_lock(&dir->i_mutex);
      dentry *d = lookup_hashed_child(&last, p.dentry, lookup_flags);
      error = PTR_ERR(d);
      if (!IS_ERR(d)) {
        error = d_is_negative(d) ? -ENOENT : vfs_rmdir(dir, d);
        dput(d);
      }
      mutex_unlock(&dir->i_mutex);
    }
    mnt_drop_write(p.mnt);
  exit1:
    path_put(&p);
    pathname_put(name);
    return error;
  });
}

long unlink_at(int dfd, u32 upath) {
  return retry_estale(0, [&](unsigned lookup_flags) -> long {
    path p;
    hashed_name last;
    int type;
    pathname *name = pathname_lookup_parent(dfd, pathname_get_user(upath), lookup_flags, &p, &last, &type);
    if (IS_ERR(name)) return PTR_ERR(name);
    long error = -EISDIR;
    if (type != LAST_NORM) goto exit1;
    error = mnt_want_write(p.mnt);
    if (error) goto exit1;
    {
      inode *dir = p.dentry->d_inode;
      inode *victim = nullptr;
      mutex_lock(&dir->i_mutex);
      dentry *d = lookup_hashed_child(&last, p.dentry, lookup_flags);
      error = PTR_ERR(d);
      if (!IS_ERR(d)) {
        // A character after the last component is a trailing slash: for "d/f/", last.len is 1 and
        // last.name[1] is '/'. The name then asks for a directory, so a missing one gives -ENOENT,
        // a directory -EISDIR and a file -ENOTDIR.
        if (last.name[last.len] || d_is_negative(d))
          error = d_is_negative(d) ? -ENOENT : d_is_dir(d) ? -EISDIR : -ENOTDIR;
        else {
          victim = d->d_inode;
          // Without this reference vfs_unlink could drop the inode's last one, and the release
          // would run under the directory mutex.
          ihold(victim);
          error = vfs_unlink(dir, d, nullptr);
        }
        dput(d);
      }
      mutex_unlock(&dir->i_mutex);
      // The final release may write to disk: not under the directory's mutex.
      if (victim) iput(victim);
    }
    mnt_drop_write(p.mnt);
  exit1:
    path_put(&p);
    pathname_put(name);
    return error;
  });
}

}  // namespace

long sys_mknodat(int dfd, u32 filename, int mode, unsigned dev) {
  return mknodat_common(dfd, filename, (umode_t)mode, dev);
}
long sys_mknod(u32 filename, int mode, unsigned dev) { return mknodat_common(AT_FDCWD, filename, (umode_t)mode, dev); }

long sys_mkdirat(int dfd, u32 pathname, int mode) {
  // LOOKUP_DIRECTORY lets the new name end in a slash, as in "mkdir d/".
  return retry_estale(LOOKUP_DIRECTORY, [&](unsigned lookup_flags) -> long {
    path p;
    dentry *d = user_path_create(dfd, pathname, &p, lookup_flags);
    if (IS_ERR(d)) return PTR_ERR(d);
    long error = vfs_mkdir(p.dentry->d_inode, d, strip_umask(p.dentry, (umode_t)mode));
    done_path_create(&p, d);
    return error;
  });
}
long sys_mkdir(u32 pathname, int mode) { return sys_mkdirat(AT_FDCWD, pathname, mode & 0xffff); }

long sys_rmdir(u32 pathname) { return rmdir_at(AT_FDCWD, pathname); }
long sys_unlink(u32 pathname) { return unlink_at(AT_FDCWD, pathname); }
long sys_unlinkat(int dfd, u32 pathname, int flag) {
  if (flag & ~AT_REMOVEDIR) return -EINVAL;
  return (flag & AT_REMOVEDIR) ? rmdir_at(dfd, pathname) : unlink_at(dfd, pathname);
}

long sys_symlinkat(u32 oldname, int newdfd, u32 newname) {
  // The link text is copied from user space once, outside the retry, so that every attempt stores
  // the same string.
  pathname *from = pathname_get_user(oldname);
  if (IS_ERR(from)) return PTR_ERR(from);
  long error = retry_estale(0, [&](unsigned lookup_flags) -> long {
    path p;
    dentry *d = user_path_create(newdfd, newname, &p, lookup_flags);
    if (IS_ERR(d)) return PTR_ERR(d);
    long err = vfs_symlink(p.dentry->d_inode, d, from->name);
    done_path_create(&p, d);
    return err;
  });
  pathname_put(from);
  return error;
}
long sys_symlink(u32 oldname, u32 newname) { return sys_symlinkat(oldname, AT_FDCWD, newname); }

long sys_linkat(int olddfd, u32 oldname, int newdfd, u32 newname, int flags) {
  if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) return -EINVAL;
  unsigned how = 0;
  if (flags & AT_EMPTY_PATH) {
    // An empty path links whatever the descriptor refers to, without walking any directory to it,
    // hence the capability.
    if (!capable(CAP_DAC_READ_SEARCH)) return -ENOENT;
    how = LOOKUP_EMPTY;
  }
  if (flags & AT_SYMLINK_FOLLOW) how |= LOOKUP_FOLLOW;
  return retry_estale(how, [&](unsigned f) -> long {
    path old_path, new_path;
    long error = user_path_at(olddfd, oldname, f, &old_path);
    if (error) return error;
    // Only the revalidation flag is passed on; following links and empty paths concern the old
    // name alone.
    dentry *nd = user_path_create(newdfd, newname, &new_path, f & LOOKUP_REVAL);
    error = PTR_ERR(nd);
    if (!IS_ERR(nd)) {
      // Mounts are compared, not super blocks, so linking between two mounts of one file system
      // fails here, before the looser test in vfs_link.
      if (old_path.mnt != new_path.mnt) error = -EXDEV;
      else if (!may_linkat(&old_path)) error = -EPERM;
      else error = vfs_link(old_path.dentry, new_path.dentry->d_inode, nd, nullptr);
      done_path_create(&new_path, nd);
    }
    path_put(&old_path);
    return error;
  });
}
long sys_link(u32 oldname, u32 newname) { return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0); }

// Resolves both parents, takes write access, locks the parents and looks up both last components,
// then leaves the work to vfs_rename. Flag conflicts are refused before any lookup: an exchange
// needs both names, so it cannot go with no-replace or whiteout.
long sys_renameat2(int olddfd, u32 oldname, int newdfd, u32 newname, unsigned flags) {
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
  if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE)) return -EINVAL;
  if ((flags & RENAME_WHITEOUT) && !capable(CAP_MKNOD)) return -EPERM;
  unsigned target_flags = (flags & RENAME_EXCHANGE) ? 0 : LOOKUP_RENAME_TARGET;
  return retry_estale(0, [&](unsigned lookup_flags) -> long {
    path old_path, new_path;
    hashed_name old_last, new_last;
    int old_type, new_type;
    long error;
    pathname *to = nullptr;
    pathname *from =
        pathname_lookup_parent(olddfd, pathname_get_user(oldname), lookup_flags, &old_path, &old_last, &old_type);
    if (IS_ERR(from)) return PTR_ERR(from);
    to = pathname_lookup_parent(newdfd, pathname_get_user(newname), lookup_flags, &new_path, &new_last, &new_type);
    if (IS_ERR(to)) {
      error = PTR_ERR(to);
      goto exit1;
    }
    error = -EXDEV;
    if (old_path.mnt != new_path.mnt) goto exit2;
    error = -EBUSY;
    if (old_type != LAST_NORM) goto exit2;
    if (new_type != LAST_NORM) {
      error = (flags & RENAME_NOREPLACE) ? -EEXIST : -EBUSY;
      goto exit2;
    }
    error = mnt_want_write(old_path.mnt);
    if (error) goto exit2;
    {
      // For a rename of /a to /a/b/c the new parent is /a/b and the old one is /, so the trap is
      // /a, the source itself, and the move is refused below. Otherwise the directory would end up
      // inside itself.
      dentry *trap = lock_rename(new_path.dentry, old_path.dentry);
      dentry *old_dentry = lookup_hashed_child(&old_last, old_path.dentry, lookup_flags);
      dentry *new_dentry = nullptr;
      error = PTR_ERR(old_dentry);
      if (IS_ERR(old_dentry)) goto exit3;
      error = -ENOENT;
      if (d_is_negative(old_dentry)) goto exit4;
      new_dentry = lookup_hashed_child(&new_last, new_path.dentry, lookup_flags | target_flags);
      error = PTR_ERR(new_dentry);
      if (IS_ERR(new_dentry)) {
        new_dentry = nullptr;
        goto exit4;
      }
      error = -EEXIST;
      if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry)) goto exit5;
      if (flags & RENAME_EXCHANGE) {
        error = -ENOENT;
        if (d_is_negative(new_dentry)) goto exit5;
        if (!d_is_dir(new_dentry)) {
          error = -ENOTDIR;
          if (new_last.name[new_last.len]) goto exit5;
        }
      }
      if (!d_is_dir(old_dentry)) {
        error = -ENOTDIR;
        // Only a directory may be written with a trailing slash. The new name is exempt in an
        // exchange, because its own kind was tested above.
        if (old_last.name[old_last.len]) goto exit5;
        if (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len]) goto exit5;
      }
      // The source may not be an ancestor of the new parent.
      error = -EINVAL;
      if (old_dentry == trap) goto exit5;
      // The target may not be an ancestor of the old parent.
      error = (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
      if (new_dentry == trap) goto exit5;
      error = vfs_rename(old_path.dentry->d_inode, old_dentry, new_path.dentry->d_inode, new_dentry, nullptr,
                         flags);
    // The labels release in reverse order of acquiring, each one falling through to the next. A
    // jump must go to the label that matches what is already held.
    exit5:
      dput(new_dentry);
    exit4:
      dput(old_dentry);
    exit3:
      unlock_rename(new_path.dentry, old_path.dentry);
      mnt_drop_write(old_path.mnt);
    }
  exit2:
    path_put(&new_path);
    pathname_put(to);
  exit1:
    path_put(&old_path);
    pathname_put(from);
    return error;
  });
}

long sys_renameat(int olddfd, u32 oldname, int newdfd, u32 newname) {
  return sys_renameat2(olddfd, oldname, newdfd, newname, 0);
}
long sys_rename(u32 oldname, u32 newname) { return sys_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0); }
