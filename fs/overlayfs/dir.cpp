// Changing overlay directories. Everything happens in the upper layer; a
// name that hides lower content is prepared under a temporary name in the
// work directory and moved into place by one rename or exchange, so the
// upper layer never shows a half-made state.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/xattr.h>
#include "overlayfs.h"

namespace ovl {

// Removes a leftover, using rmdir or unlink by its type. The extra reference keeps the dentry
// alive through the removal, and failure is only logged because callers already have a result to
// return. The caller must hold the lock on wdir.
void ovl_cleanup(inode *wdir, dentry *wdentry) {
  dget(wdentry);
  int err = d_is_dir(wdentry) ? vfs_rmdir(wdir, wdentry) : vfs_unlink(wdir, wdentry, nullptr);
  dput(wdentry);
  if (err) pr_err("overlayfs: cleanup of '%s' failed (%i)\n", (const char *)wdentry->d_name.name, err);
}

int ovl_lock_work_and_upper(dentry *workdir, dentry *upperdir) {
  // Work and upper directories never overlap once mounted; a rename lock
  // that finds them nested means the upper layer was rearranged under us.
  if (workdir == upperdir || lock_rename(workdir, upperdir) != nullptr) {
    // When both are the same directory the test above stops before lock_rename, so there is
    // nothing to unlock.
    if (workdir != upperdir) unlock_rename(workdir, upperdir);
    pr_err("overlayfs: failed to lock workdir+upperdir\n");
    return -EIO;
  }
  return 0;
}

// Returns a referenced negative dentry for an unused name in workdir, or an error pointer. The
// caller must hold the workdir lock, so that the name stays free until something is created there.
dentry *ovl_temp_lookup(dentry *workdir) {
  static u32 temp_id;
  char name[20];
  // The atomic increment gives concurrent callers different numbers; no other data depends on it,
  // so relaxed order is enough. The longest name is '#', eight hex digits and the terminator, 10
  // bytes of the 20.
  u32 id = __atomic_add_fetch(&temp_id, 1, __ATOMIC_RELAXED);
  snprintf(name, sizeof name, "#%x", id);
  dentry *temp = lookup_one_len(name, workdir, (int)strlen(name));
  if (!IS_ERR(temp) && temp->d_inode) {
    pr_err("overlayfs: workdir/%s already exists\n", name);
    dput(temp);
    temp = (dentry *)ERR_PTR(-EIO);
  }
  return temp;
}

// Creates one object of the type in attr->mode, or a hard link if hardlink is set, in which case
// attr and link are not read. The caller holds the lock on dir.
int ovl_create_in_dir(inode *dir, dentry *newdentry, const inode_stat *attr, const char *link, dentry *hardlink) {
  // The name was expected to be free; an inode here means the directory was changed behind the
  // overlay.
  if (newdentry->d_inode) return -ESTALE;
  int err;
  if (hardlink) {
    err = vfs_link(hardlink, dir, newdentry, nullptr);
  } else {
    switch (attr->mode & S_IFMT) {
      case S_IFREG:
        err = vfs_create(dir, newdentry, attr->mode, true);
        break;
      case S_IFDIR:
        err = vfs_mkdir(dir, newdentry, attr->mode);
        break;
      case S_IFCHR:
      case S_IFBLK:
      case S_IFIFO:
      case S_IFSOCK:
        err = vfs_mknod(dir, newdentry, attr->mode, attr->rdev);
        break;
      case S_IFLNK:
        err = vfs_symlink(dir, newdentry, link);
        break;
      default:
        err = -EPERM;
    }
  }
  // Callers use newdentry->d_inode straight after success, so a creation that leaves the dentry
  // negative is turned into an error.
  if (!err && WARN_ON(!newdentry->d_inode)) err = -ENOENT;
  return err;
}

int ovl_mark_opaque(dentry *upper) {
  return vfs_setxattr(upper, OVL_XATTR_OPAQUE, "y", 1, 0);
}

void ovl_unmark_opaque(dentry *upper) {
  int err = vfs_removexattr(upper, OVL_XATTR_OPAQUE);
  if (err) pr_warn("overlayfs: failed to remove opaque from '%s' (%i)\n", (const char *)upper->d_name.name, err);
}

int ovl_dir_attrs(mnt *, dentry *d, inode_stat *stat) {
  path realpath;
  unsigned kind = ovl_real_path(d, &realpath);
  int err = vfs_getattr(&realpath, stat);
  if (err) return err;
  // The file is shown under the overlay's own device and inode number, so its identity does not
  // follow whichever layer provides the attributes.
  stat->dev = d->d_sb->s_dev;
  stat->ino = d->d_inode->i_ino;
  // Subdirectories of a merged directory cannot be counted cheaply.
  if (kind & OVL_PATH_MERGE) stat->nlink = 1;
  return 0;
}

namespace {

// Ties a new upper object to the overlay dentry. The reference on newdentry passes to d, so
// callers must not drop it afterwards.
void ovl_instantiate(dentry *d, inode *ino, dentry *newdentry) {
  ovl_dentry_update(d, newdentry);
  ovl_copy_attrs(ino, newdentry->d_inode);
  d_instantiate(d, ino);
}

// The simple case, with nothing to hide below the name: the object is made directly in the upper
// directory, with the caller's own credentials.
int ovl_create_upper(dentry *d, inode *ino, const inode_stat *attr, const char *link, dentry *hardlink) {
  dentry *upperdir = ovl_upper_dentry(d->d_parent);
  inode *udir = upperdir->d_inode;
  mutex_lock(&udir->i_mutex);
  dentry *newdentry = lookup_one_len((const char *)d->d_name.name, upperdir, (int)d->d_name.len);
  int err = (int)PTR_ERR(newdentry);
  if (IS_ERR(newdentry)) goto out_unlock;
  err = ovl_create_in_dir(udir, newdentry, attr, link, hardlink);
  if (err) {
    dput(newdentry);
    goto out_unlock;
  }
  // The parent's version is raised while the directory is still locked, marking that its contents
  // have changed.
  ovl_dentry_version_inc(d->d_parent);
  ovl_instantiate(d, ino, newdentry);
out_unlock:
  mutex_unlock(&udir->i_mutex);
  return err;
}

// Replaces a whiteout (or a hidden lower name) with the new object.
int ovl_create_over_whiteout(dentry *d, inode *ino, const inode_stat *attr, const char *link, dentry *hardlink,
                             const cred *caller) {
  dentry *workdir = ovl_workdir(d);
  dentry *upperdir = ovl_upper_dentry(d->d_parent);
  if (WARN_ON(!workdir)) return -EROFS;
  inode *wdir = workdir->d_inode, *udir = upperdir->d_inode;
  int err = ovl_lock_work_and_upper(workdir, upperdir);
  if (err) return err;
  dentry *newdentry = ovl_temp_lookup(workdir);
  err = (int)PTR_ERR(newdentry);
  if (IS_ERR(newdentry)) goto out_unlock;
  {
    dentry *upper = lookup_one_len((const char *)d->d_name.name, upperdir, (int)d->d_name.len);
    err = (int)PTR_ERR(upper);
    if (IS_ERR(upper)) goto out_dput;
    err = ovl_create_in_dir(wdir, newdentry, attr, link, hardlink);
    if (err) goto out_dput2;
    if (!hardlink) {
      // Built with the mounter's rights, the object still belongs to the
      // caller.
      inode_attr_change ch = {};
      ch.ia_valid = ATTR_UID | ATTR_GID;
      ch.ia_uid = caller->fsuid;
      ch.ia_gid = caller->fsgid;
      mutex_lock(&newdentry->d_inode->i_mutex);
      err = notify_change(newdentry, &ch, nullptr);
      mutex_unlock(&newdentry->d_inode->i_mutex);
    }
    if (err) {
      ovl_cleanup(wdir, newdentry);
      goto out_dput2;
    }
    if (S_ISDIR(attr->mode)) {
      // The opaque mark is set before the move, so lower content never shows through the new
      // directory. A rename cannot put a directory over a non-directory, so the two are exchanged
      // and the whiteout, now in the work directory, is removed.
      err = ovl_mark_opaque(newdentry);
      if (!err) err = vfs_rename(wdir, newdentry, udir, upper, nullptr, RENAME_EXCHANGE);
      if (!err) ovl_cleanup(wdir, upper);
    } else {
      // A non-directory can simply replace the whiteout, which disappears in the same step.
      err = vfs_rename(wdir, newdentry, udir, upper, nullptr, 0);
    }
    if (err) {
      ovl_cleanup(wdir, newdentry);
      goto out_dput2;
    }
    ovl_dentry_version_inc(d->d_parent);
    ovl_instantiate(d, ino, newdentry);
    // ovl_instantiate has passed the reference on to d; out_dput must not drop it.
    newdentry = nullptr;
  out_dput2:
    dput(upper);
  }
out_dput:
  dput(newdentry);
out_unlock:
  unlock_rename(workdir, upperdir);
  return err;
}

// Allocates the overlay inode first, so running out of memory fails before the parent is copied
// up. On success d owns the inode; on failure it is released here.
int ovl_create_or_link(dentry *d, umode_t mode, dev_t rdev, const char *link, dentry *hardlink) {
  inode *ino = ovl_inode_new(d->d_sb, mode, OVL_E(d));
  if (!ino) return -ENOMEM;
  int err = ovl_copy_up_name(d->d_parent);
  if (err) goto out_iput;
  {
    inode_stat attr = {};
    attr.mode = mode;
    attr.rdev = rdev;
    // Opaque here means that the name covers something lower, so the new object has to replace the
    // whiteout atomically. Only that path needs the mounter's credentials, and the caller's are
    // saved first because they supply the owner.
    if (!ovl_dentry_is_opaque(d)) {
      err = ovl_create_upper(d, ino, &attr, link, hardlink);
    } else {
      const cred *caller = current_cred();
      const cred *old = ovl_override_creds(d->d_sb);
      err = ovl_create_over_whiteout(d, ino, &attr, link, hardlink, caller);
      revert_creds(old);
    }
  }
  if (!err) return 0;
out_iput:
  iput(ino);
  return err;
}

int ovl_create_object(dentry *d, umode_t mode, dev_t rdev, const char *link) {
  int err = ovl_want_write(d);
  if (err) return err;
  err = ovl_create_or_link(d, mode, rdev, link, nullptr);
  ovl_drop_write(d);
  return err;
}

// Replaces the upper copy of a merged directory, known empty through the
// overlay, with an empty opaque directory; the old one and its whiteouts
// go.
dentry *ovl_clear_empty_dir(dentry *d, list_head *list) {
  dentry *workdir = ovl_workdir(d);
  dentry *upperdir = ovl_upper_dentry(d->d_parent);
  dentry *upper = ovl_upper_dentry(d);
  if (WARN_ON(!workdir)) return (dentry *)ERR_PTR(-EROFS);
  inode *wdir = workdir->d_inode, *udir = upperdir->d_inode;
  int err = ovl_lock_work_and_upper(workdir, upperdir);
  if (err) return (dentry *)ERR_PTR(err);
  dentry *opaquedir = nullptr;
  inode_stat stat;
  path upperpath;
  ovl_upper_path(d, &upperpath);
  err = vfs_getattr(&upperpath, &stat);
  if (err) goto out_unlock;
  err = -ESTALE;
  // The upper directory may have been moved or replaced before the locks were taken; -ESTALE stops
  // the exchange from hitting the wrong name.
  if (!S_ISDIR(stat.mode) || upper->d_parent != upperdir) goto out_unlock;
  opaquedir = ovl_temp_lookup(workdir);
  err = (int)PTR_ERR(opaquedir);
  if (IS_ERR(opaquedir)) {
    opaquedir = nullptr;
    goto out_unlock;
  }
  err = ovl_create_in_dir(wdir, opaquedir, &stat, nullptr, nullptr);
  if (err) goto out_dput;
  err = ovl_copy_xattrs(upper, opaquedir);
  if (!err) err = ovl_mark_opaque(opaquedir);
  if (!err) {
    mutex_lock(&opaquedir->d_inode->i_mutex);
    err = ovl_apply_attrs(opaquedir, &stat);
    mutex_unlock(&opaquedir->d_inode->i_mutex);
  }
  // The exchange keeps a directory under the name at all times. The old one lands in the work
  // directory, where its whiteouts are removed first, since rmdir needs it empty.
  if (!err) err = vfs_rename(wdir, opaquedir, udir, upper, nullptr, RENAME_EXCHANGE);
  if (err) goto out_cleanup;
  ovl_whiteouts_remove(upper, list);
  ovl_cleanup(wdir, upper);
  unlock_rename(workdir, upperdir);
  // The old directory's dentry in the overlay is gone with it.
  d_drop(d);
  // The caller receives the reference to the new directory and must drop it.
  return opaquedir;

out_cleanup:
  ovl_cleanup(wdir, opaquedir);
out_dput:
  dput(opaquedir);
  opaquedir = nullptr;
out_unlock:
  unlock_rename(workdir, upperdir);
  return (dentry *)ERR_PTR(err);
}

// Returns an error pointer if the directory is not empty, null if it has no upper copy and needs
// no clearing, or else the opaque replacement from ovl_clear_empty_dir. The entry list is freed in
// each case.
dentry *ovl_check_empty_and_clear(dentry *d) {
  LIST_HEAD(list);
  dentry *ret = nullptr;
  int err = ovl_dir_check_empty(d, &list);
  if (err) {
    ret = (dentry *)ERR_PTR(err);
  } else if (ovl_upper_dentry(d)) {
    // A merged directory's upper copy still holds its whiteouts.
    ret = ovl_clear_empty_dir(d, &list);
  }
  ovl_cache_free(&list);
  return ret;
}

// Removes a name that has lower content and leaves a whiteout in its place, so the lower object
// does not reappear. The caller has copied up the parent and switched to the mounter's
// credentials.
int ovl_remove_and_whiteout(dentry *d, bool is_dir) {
  dentry *workdir = ovl_workdir(d);
  dentry *upperdir = ovl_upper_dentry(d->d_parent);
  dentry *opaquedir = nullptr;
  if (WARN_ON(!workdir)) return -EROFS;
  inode *wdir = workdir->d_inode, *udir = upperdir->d_inode;
  if (is_dir) {
    // Done before the locks below because ovl_clear_empty_dir takes the same pair itself.
    opaquedir = ovl_check_empty_and_clear(d);
    if (IS_ERR(opaquedir)) return (int)PTR_ERR(opaquedir);
  }
  int err = ovl_lock_work_and_upper(workdir, upperdir);
  if (err) goto out_dput;
  {
    dentry *whiteout = nullptr;
    dentry *upper = lookup_one_len((const char *)d->d_name.name, upperdir, (int)d->d_name.len);
    err = (int)PTR_ERR(upper);
    if (IS_ERR(upper)) goto out_unlock;
    err = -ESTALE;
    // What now sits under the name must be what the overlay knows: the fresh opaque directory if
    // one was made, or else d's recorded upper dentry. With neither, the object is lower only and
    // there is nothing to compare.
    if ((opaquedir && upper != opaquedir) || (!opaquedir && ovl_upper_dentry(d) && upper != ovl_upper_dentry(d)))
      goto out_dput_upper;
    whiteout = ovl_temp_lookup(workdir);
    err = (int)PTR_ERR(whiteout);
    if (IS_ERR(whiteout)) {
      whiteout = nullptr;
      goto out_dput_upper;
    }
    err = vfs_whiteout(wdir, whiteout);
    if (err) goto out_dput_upper;
    if (d_is_dir(upper)) {
      // A whiteout is not a directory and cannot be renamed over one, so they trade places and the
      // directory is then removed from the work directory.
      err = vfs_rename(wdir, whiteout, udir, upper, nullptr, RENAME_EXCHANGE);
      if (!err) ovl_cleanup(wdir, upper);
    } else {
      err = vfs_rename(wdir, whiteout, udir, upper, nullptr, 0);
    }
    if (err) ovl_cleanup(wdir, whiteout);
    else
      ovl_dentry_version_inc(d->d_parent);
  out_dput_upper:
    dput(whiteout);
    dput(upper);
  }
out_unlock:
  unlock_rename(workdir, upperdir);
  // Reached on failure too once the locks were obtained, so the next access looks the name up
  // afresh.
  d_drop(d);
out_dput:
  dput(opaquedir);
  return err;
}

// Removes an object with nothing beneath it, so no whiteout is needed. The name is looked up again
// under the lock and compared with d's record before anything is deleted.
int ovl_remove_upper(dentry *d, bool is_dir) {
  dentry *upperdir = ovl_upper_dentry(d->d_parent);
  inode *dir = upperdir->d_inode;
  mutex_lock(&dir->i_mutex);
  dentry *upper = lookup_one_len((const char *)d->d_name.name, upperdir, (int)d->d_name.len);
  int err = (int)PTR_ERR(upper);
  if (!IS_ERR(upper)) {
    err = -ESTALE;
    if (upper == ovl_upper_dentry(d)) {
      err = is_dir ? vfs_rmdir(dir, upper) : vfs_unlink(dir, upper, nullptr);
      if (!err) ovl_dentry_version_inc(d->d_parent);
    }
    dput(upper);
  }
  mutex_unlock(&dir->i_mutex);
  // The overlay dentry keeps its layer record; a later lookup must make a
  // fresh one.
  if (!err) d_drop(d);
  return err;
}

// Applies the sticky-bit rule to the real inodes of parent and child, whichever layers they are
// in.
bool ovl_check_sticky(dentry *d) {
  inode *dir = ovl_real_dentry(d->d_parent)->d_inode;
  inode *ino = ovl_real_dentry(d)->d_inode;
  return check_sticky(dir, ino);
}

int ovl_remove(dentry *d, bool is_dir) {
  if (ovl_check_sticky(d)) return -EPERM;
  int err = ovl_want_write(d);
  if (err) return err;
  // Only the parent has to be in the upper layer: the name is deleted or whited out there, so
  // copying the object itself would be wasted work.
  err = ovl_copy_up_name(d->d_parent);
  if (!err) {
    unsigned kind = ovl_layer_kind_of(d);
    if (ovl_kind_upper_only(kind)) {
      err = ovl_remove_upper(d, is_dir);
    } else {
      const cred *old = ovl_override_creds(d->d_sb);
      err = ovl_remove_and_whiteout(d, is_dir);
      revert_creds(old);
    }
  }
  ovl_drop_write(d);
  return err;
}

}  // namespace

int ovl_create(inode *, dentry *d, umode_t mode, bool) {
  return ovl_create_object(d, (umode_t)((mode & 07777) | S_IFREG), 0, nullptr);
}
int ovl_mkdir(inode *, dentry *d, umode_t mode) {
  return ovl_create_object(d, (umode_t)((mode & 07777) | S_IFDIR), 0, nullptr);
}
// The mode is the type alone, since permission bits on a symbolic link are not used.
int ovl_symlink(inode *, dentry *d, const char *target) { return ovl_create_object(d, S_IFLNK, 0, target); }
int ovl_mknod(inode *, dentry *d, umode_t mode, dev_t rdev) {
  // A 0/0 character device would read as a whiteout.
  if (S_ISCHR(mode) && rdev == 0) return -EPERM;
  return ovl_create_object(d, mode, rdev, nullptr);
}

int ovl_link(dentry *old, inode *, dentry *newd) {
  int err = ovl_want_write(old);
  if (err) return err;
  // A hard link cannot span two file systems, so the source is copied up first and the new name
  // links to its upper copy.
  err = ovl_copy_up_name(old);
  if (!err) err = ovl_create_or_link(newd, old->d_inode->i_mode, 0, nullptr, ovl_upper_dentry(old));
  ovl_drop_write(old);
  return err;
}

int ovl_unlink(inode *, dentry *d) { return ovl_remove(d, false); }
int ovl_rmdir(inode *, dentry *d) { return ovl_remove(d, true); }

// Sorts out which layers each side has, copies up what is needed, then does one rename in the
// upper layer with flags chosen so that lower content stays hidden at both names.
int ovl_rename(inode *olddir, dentry *old, inode *newdir, dentry *newd, unsigned flags) {
  if (flags & ~(RENAME_EXCHANGE | RENAME_NOREPLACE)) return -EINVAL;
  flags &= ~RENAME_NOREPLACE;
  bool overwrite = !(flags & RENAME_EXCHANGE);
  bool is_dir = d_is_dir(old);
  bool new_is_dir = false;
  bool cleanup_whiteout = false;
  dentry *opaquedir = nullptr;
  const cred *old_cred = nullptr;
  unsigned old_kind, new_kind;
  int err;

  if (ovl_check_sticky(old)) return -EPERM;
  old_kind = ovl_layer_kind_of(old);
  // Moving a directory that has lower content would mean copying its whole tree. -EXDEV makes
  // tools such as mv fall back to copying it themselves.
  if (is_dir && ovl_kind_merge_or_lower(old_kind)) return -EXDEV;

  if (newd->d_inode) {
    if (ovl_check_sticky(newd)) return -EPERM;
    if (d_is_dir(newd)) new_is_dir = true;
    new_kind = ovl_layer_kind_of(newd);
    if (!overwrite && new_is_dir && ovl_kind_merge_or_lower(new_kind)) return -EXDEV;
    if (!(old_kind & OVL_PATH_UPPER) && !(new_kind & OVL_PATH_UPPER)) {
      // Both names are already links to one inode, and a rename between such links is defined to
      // do nothing.
      if (ovl_lower_dentry(old)->d_inode == ovl_lower_dentry(newd)->d_inode) return 0;
    }
    if ((old_kind & OVL_PATH_UPPER) && (new_kind & OVL_PATH_UPPER)) {
      if (ovl_upper_dentry(old)->d_inode == ovl_upper_dentry(newd)->d_inode) return 0;
    }
  } else {
    // A missing target gets a kind as well: plain upper if a whiteout covers lower content, pure
    // upper if the name is free. This makes new_opaque below true just for the whiteout case.
    new_kind = ovl_dentry_is_opaque(newd) ? OVL_PATH_UPPER : OVL_PATH_UPPER | OVL_PATH_PURE;
  }

  err = ovl_want_write(old);
  if (err) return err;
  err = ovl_copy_up_name(old);
  if (err) goto out_drop_write;
  err = ovl_copy_up_name(newd->d_parent);
  if (err) goto out_drop_write;
  // In an exchange the target moves too, so it needs an upper copy. An overwritten target does
  // not.
  if (!overwrite) {
    err = ovl_copy_up_name(newd);
    if (err) goto out_drop_write;
  }

  {
    // True when the name has lower content that must stay hidden once its present object has moved
    // away.
    bool old_opaque = !ovl_kind_upper_only(old_kind);
    bool new_opaque = !ovl_kind_upper_only(new_kind);
    bool new_create = false;
    if (old_opaque || new_opaque) old_cred = ovl_override_creds(old->d_sb);

    if (overwrite && new_is_dir && ovl_kind_merge_or_lower(new_kind)) {
      opaquedir = ovl_check_empty_and_clear(newd);
      err = (int)PTR_ERR(opaquedir);
      if (IS_ERR(opaquedir)) {
        opaquedir = nullptr;
        goto out_revert_creds;
      }
    }

    if (overwrite) {
      if (old_opaque) {
        if (newd->d_inode || !new_opaque) {
          // The source name needs a whiteout after the move. If the target is itself a bare
          // whiteout, the exchange below reuses it by swapping it into the source's place.
          flags |= RENAME_WHITEOUT;
        } else {
          flags |= RENAME_EXCHANGE;
        }
      } else if (is_dir && !newd->d_inode && new_opaque) {
        // Nothing lies under the source name, but a directory cannot be renamed over the target's
        // whiteout. They are swapped, and the whiteout that lands at the old name is deleted after
        // the rename.
        flags |= RENAME_EXCHANGE;
        cleanup_whiteout = true;
      }
    }

    dentry *old_upperdir = ovl_upper_dentry(old->d_parent);
    dentry *new_upperdir = ovl_upper_dentry(newd->d_parent);
    dentry *trap = lock_rename(new_upperdir, old_upperdir);
    dentry *olddentry = lookup_one_len((const char *)old->d_name.name, old_upperdir, (int)old->d_name.len);
    dentry *newdentry = nullptr;
    err = (int)PTR_ERR(olddentry);
    if (IS_ERR(olddentry)) {
      olddentry = nullptr;
      goto out_unlock;
    }
    err = -ESTALE;
    // The dentries recorded before locking may be stale, so both names are looked up again and
    // must still match.
    if (olddentry != ovl_upper_dentry(old)) goto out_dput_old;
    newdentry = lookup_one_len((const char *)newd->d_name.name, new_upperdir, (int)newd->d_name.len);
    err = (int)PTR_ERR(newdentry);
    if (IS_ERR(newdentry)) {
      newdentry = nullptr;
      goto out_dput_old;
    }
    err = -ESTALE;
    if (ovl_upper_dentry(newd)) {
      if (opaquedir) {
        if (newdentry != opaquedir) goto out_dput;
      } else if (newdentry != ovl_upper_dentry(newd)) {
        goto out_dput;
      }
    } else {
      new_create = true;
      // Without an upper copy of the target, the name must be free in the upper directory or hold
      // the whiteout that was expected there.
      if (newdentry->d_inode && !(new_opaque && ovl_is_whiteout(newdentry))) goto out_dput;
    }
    // lock_rename returns the child through which one parent contains the other. Moving that child
    // would put a directory inside itself.
    if (olddentry == trap || newdentry == trap) goto out_dput;

    if (is_dir && !old_opaque && new_opaque) {
      // Set before the rename, so the directory never shows up merged with the lower content at
      // its new name. If the rename fails, the mark is taken off again.
      err = ovl_mark_opaque(olddentry);
      if (err) goto out_dput;
    }
    if (!overwrite && new_is_dir && old_opaque && !new_opaque) {
      err = ovl_mark_opaque(newdentry);
      if (err) goto out_dput;
    }

    // If neither name has lower content, no whiteout may have been asked for; this case also runs
    // with the caller's own credentials.
    BUG_ON(!old_opaque && !new_opaque && (flags & ~RENAME_EXCHANGE));
    err = vfs_rename(old_upperdir->d_inode, olddentry, new_upperdir->d_inode, newdentry, nullptr, flags);
    if (err) {
      if (is_dir && !old_opaque && new_opaque) ovl_unmark_opaque(olddentry);
      if (!overwrite && new_is_dir && old_opaque && !new_opaque) ovl_unmark_opaque(newdentry);
      goto out_dput;
    }

    // The mark is no longer needed where nothing lies below, and it is removed only after the
    // move, when the old name no longer depends on it.
    if (is_dir && old_opaque && !new_opaque) ovl_unmark_opaque(olddentry);
    if (!overwrite && new_is_dir && !old_opaque && new_opaque) ovl_unmark_opaque(newdentry);
    if (old_opaque != new_opaque) {
      // Whether lower content is hidden belongs to the name, not to the object, so each dentry
      // takes over the state of the place it moved to.
      ovl_dentry_set_opaque(old, new_opaque);
      if (!overwrite) ovl_dentry_set_opaque(newd, old_opaque);
    }
    if (cleanup_whiteout) ovl_cleanup(old_upperdir->d_inode, newdentry);
    ovl_dentry_version_inc(old->d_parent);
    ovl_dentry_version_inc(newd->d_parent);
    (void)new_create;

  out_dput:
    dput(newdentry);
  out_dput_old:
    dput(olddentry);
  out_unlock:
    unlock_rename(new_upperdir, old_upperdir);
  }
out_revert_creds:
  if (old_cred) revert_creds(old_cred);
out_drop_write:
  ovl_drop_write(old);
  dput(opaquedir);
  return err;
}

}  // namespace ovl
