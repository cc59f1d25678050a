// Copy-up: before a lower name changes, it is recreated in the upper
// layer, parents first. Each copy is assembled under a temporary name in
// the work directory and moved over the name by one rename, so a crash or
// an error never leaves a partial copy under the name.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/gfp.h>
#include <veska/mm.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/open.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/splice.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/sync.h>
#include <veska/uaccess.h>
#include <veska/xattr.h>
#include "overlayfs.h"

namespace ovl {

// Also bounds how much is copied between two checks for a fatal signal in ovl_copy_up_contents.
constexpr size_t OVL_COPY_UP_CHUNK_SIZE = 1 << 20;

namespace {

// The overlay's own attributes describe a file's role in its present layer; copied along, they
// would give the new copy a state it does not have.
bool ovl_is_private_xattr(const char *name) { return !strncmp(name, OVL_XATTR_PREFIX, OVL_XATTR_PREFIX_LEN); }

int ovl_copy_up_contents(const path *old, const path *newp, loff_t len) {
  if (len == 0) return 0;
  file *old_file = ovl_open_real(old, O_RDONLY | O_LARGEFILE);
  if (IS_ERR(old_file)) return (int)PTR_ERR(old_file);
  file *new_file = ovl_open_real(newp, O_WRONLY | O_LARGEFILE);
  if (IS_ERR(new_file)) {
    fput(old_file);
    return (int)PTR_ERR(new_file);
  }
  loff_t old_pos = 0, new_pos = 0;
  int error = 0;
  while (len) {
    size_t this_len = OVL_COPY_UP_CHUNK_SIZE;
    // A file of 2.5 MiB is requested as 1 MiB, 1 MiB and 0.5 MiB. The splice may move less than
    // asked, so len falls by the bytes actually moved.
    if ((loff_t)this_len > len) this_len = (size_t)len;
    if (fatal_signal_pending(current)) {
      error = -EINTR;
      break;
    }
    long bytes = do_splice_direct(old_file, &old_pos, new_file, &new_pos, this_len, 0);
    if (bytes <= 0) {
      error = (int)bytes;
      break;
    }
    WARN_ON(old_pos != new_pos);
    len -= bytes;
  }
  // The data must be on disk before ovl_copy_up_entry renames the copy into place; otherwise a
  // crash could leave the name on a file with missing contents.
  if (!error) error = vfs_fsync(new_file, 0);
  fput(new_file);
  fput(old_file);
  return error;
}

// The _SET bits make notify_change use the given times instead of the current one. The caller
// holds the inode's mutex.
int ovl_restore_times(dentry *upper, const inode_stat *stat) {
  inode_attr_change attr = {};
  attr.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET;
  attr.ia_atime = stat->atime;
  attr.ia_mtime = stat->mtime;
  return notify_change(upper, &attr, nullptr);
}

// Reads a symbolic link's target into a page through a kernel buffer.
char *ovl_read_link(dentry *lower, int *errp) {
  inode *ino = lower->d_inode;
  if (!ino->i_op->readlink) {
    *errp = -EINVAL;
    return nullptr;
  }
  char *link = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
  if (!link) {
    *errp = -ENOMEM;
    return nullptr;
  }
  int res;
  {
    // readlink writes to what it takes for a user pointer, so the address limit is raised to admit
    // the kernel buffer. The inner block restores it straight after the call.
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    // One byte is held back for the terminator, which is added below because readlink does not
    // write one.
    res = ino->i_op->readlink(lower, link, (int)PAGE_SIZE - 1);
  }
  if (res < 0) {
    kfree(link);
    *errp = res;
    return nullptr;
  }
  link[res] = '\0';
  return link;
}

}  // namespace

// The caller holds the mutex of upper's inode. A symbolic link skips the mode step, and a failure
// to set the times is ignored since the copy is usable without them.
int ovl_apply_attrs(dentry *upper, const inode_stat *stat) {
  int err = 0;
  if (!S_ISLNK(stat->mode)) {
    inode_attr_change attr = {};
    attr.ia_valid = ATTR_MODE;
    attr.ia_mode = stat->mode;
    err = notify_change(upper, &attr, nullptr);
  }
  if (!err) {
    inode_attr_change attr = {};
    attr.ia_valid = ATTR_UID | ATTR_GID;
    attr.ia_uid = stat->uid;
    attr.ia_gid = stat->gid;
    err = notify_change(upper, &attr, nullptr);
  }
  if (!err) (void)ovl_restore_times(upper, stat);
  return err;
}

int ovl_copy_xattrs(dentry *old, dentry *newd) {
  if (!old->d_inode->i_op->getxattr || !newd->d_inode->i_op->getxattr) return 0;
  // The first call only measures the list and the second fills it. A file system without attribute
  // support counts as having nothing to copy.
  ssize_t list_size = vfs_listxattr(old, nullptr, 0);
  if (list_size <= 0) return list_size == -EOPNOTSUPP ? 0 : (int)list_size;
  char *buf = static_cast<char *>(kzalloc((size_t)list_size, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  char *value = nullptr;
  // A starting size that grows on demand. A 100-byte value makes the first read fail with -ERANGE,
  // the size query returns 100, the buffer grows to 100 and the read is repeated; later names
  // reuse the larger buffer.
  size_t value_size = 20;
  int error = 0;
  list_size = vfs_listxattr(old, buf, (size_t)list_size);
  if (list_size <= 0) {
    error = (int)list_size;
    goto out;
  }
  value = static_cast<char *>(kmalloc(value_size, GFP_KERNEL));
  if (!value) {
    error = -ENOMEM;
    goto out;
  }
  for (char *name = buf; list_size; name += strlen(name) + 1) {
    size_t slen = strnlen(name, (size_t)list_size) + 1;
    // A last name without a terminator would make slen exceed what remains, and the walk would run
    // off the buffer.
    if (WARN_ON(slen > (size_t)list_size)) {
      error = -EIO;
      break;
    }
    list_size -= (ssize_t)slen;
    if (ovl_is_private_xattr(name)) continue;
    ssize_t size;
    for (;;) {
      size = vfs_getxattr(old, name, value, value_size);
      if (size == -ERANGE) size = vfs_getxattr(old, name, nullptr, 0);
      if (size < 0) {
        error = (int)size;
        goto out;
      }
      if ((size_t)size <= value_size) break;
      char *nv = static_cast<char *>(krealloc(value, (size_t)size, GFP_KERNEL));
      if (!nv) {
        error = -ENOMEM;
        goto out;
      }
      value = nv;
      value_size = (size_t)size;
    }
    error = vfs_setxattr(newd, name, value, (size_t)size, 0);
    if (error) break;
  }
out:
  kfree(value);
  kfree(buf);
  return error;
}

// Copies one name whose parent is already in the upper layer. A result of 0 also covers the case
// where another task finished the copy first.
int ovl_copy_up_entry(dentry *parent, dentry *d, const path *lowerpath, inode_stat *stat) {
  dentry *workdir = ovl_workdir(d);
  if (WARN_ON(!workdir)) return -EROFS;
  inode *wdir = workdir->d_inode;
  dentry *upperdir = ovl_upper_dentry(parent);
  inode *udir = upperdir->d_inode;
  path parentpath;
  ovl_upper_path(parent, &parentpath);
  inode_stat pstat;
  // Taken before the rename alters the parent's times, so that they can be put back at the end.
  int err = vfs_getattr(&parentpath, &pstat);
  if (err) return err;

  char *link = nullptr;
  if (S_ISLNK(stat->mode)) {
    link = ovl_read_link(lowerpath->dentry, &err);
    if (!link) return err;
  }

  const cred *old_cred = ovl_override_creds(d->d_sb);
  err = ovl_lock_work_and_upper(workdir, upperdir);
  if (err) goto out_revert;
  // Another task may have copied it while this one waited for the locks.
  if (ovl_upper_dentry(d)) {
    err = 0;
    goto out_unlock;
  }
  {
    dentry *temp = ovl_temp_lookup(workdir);
    err = (int)PTR_ERR(temp);
    if (IS_ERR(temp)) goto out_unlock;
    dentry *upper = lookup_one_len((const char *)d->d_name.name, upperdir, (int)d->d_name.len);
    err = (int)PTR_ERR(upper);
    if (IS_ERR(upper)) {
      dput(temp);
      goto out_unlock;
    }
    inode_stat tattr = {};
    // Only the type is passed at creation. Permission bits and owner arrive later through
    // ovl_apply_attrs, when contents and attributes are already in place.
    tattr.mode = (umode_t)(stat->mode & S_IFMT);
    tattr.rdev = stat->rdev;
    err = ovl_create_in_dir(wdir, temp, &tattr, link, nullptr);
    if (err) goto out_dput;
    if (S_ISREG(stat->mode)) {
      path upperpath = {parentpath.mnt, temp};
      err = ovl_copy_up_contents(lowerpath, &upperpath, stat->size);
    }
    if (!err) err = ovl_copy_xattrs(lowerpath->dentry, temp);
    if (!err) {
      mutex_lock(&temp->d_inode->i_mutex);
      err = ovl_apply_attrs(temp, stat);
      mutex_unlock(&temp->d_inode->i_mutex);
    }
    if (!err) err = vfs_rename(wdir, temp, udir, upper, nullptr, 0);
    if (err) {
      ovl_cleanup(wdir, temp);
      goto out_dput;
    }
    ovl_dentry_update(d, temp);
    // ovl_dentry_update has taken over the reference, so clearing temp turns the dput below into a
    // no-op.
    temp = nullptr;
    // An upper non-directory hides whatever lies below it, whereas a copied directory must go on
    // merging with its lower one.
    if (!S_ISDIR(stat->mode)) ovl_dentry_set_opaque(d, true);
  out_dput:
    dput(upper);
    dput(temp);
  }
  if (!err) {
    // The copy must not look like a change of the parent (whose lock the
    // rename lock holds).
    (void)ovl_restore_times(upperdir, &pstat);
  }
out_unlock:
  unlock_rename(workdir, upperdir);
out_revert:
  revert_creds(old_cred);
  kfree(link);
  return err;
}

// Each pass copies one level and starts again from d. If a/b/c is wholly lower and the parent of a
// is upper, the passes copy a, then b, then c, and a fourth finds c upper and stops.
int ovl_copy_up_name(dentry *d) {
  int err = 0;
  while (!err) {
    if (ovl_layer_kind_of(d) & OVL_PATH_UPPER) break;
    // The topmost ancestor whose parent is already upper goes first.
    dentry *next = dget(d), *parent;
    for (;;) {
      parent = dget(next->d_parent);
      if (ovl_upper_dentry(parent)) break;
      dput(next);
      next = parent;
    }
    path lowerpath;
    ovl_lower_path(next, &lowerpath);
    inode_stat stat;
    err = vfs_getattr(&lowerpath, &stat);
    if (!err) err = ovl_copy_up_entry(parent, next, &lowerpath, &stat);
    dput(parent);
    dput(next);
  }
  return err;
}

}  // namespace ovl
