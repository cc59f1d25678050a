// Overlay inodes: thin records carrying the real inode's mode and owner,
// routing every operation to the real inode of the name's topmost layer.
// Attribute changes and opens for writing copy the name up first.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/libfs.h>
#include <veska/namei.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/xattr.h>
#include "overlayfs.h"

namespace ovl {

void ovl_copy_attrs(inode *to, const inode *from) {
  to->i_uid = from->i_uid;
  to->i_gid = from->i_gid;
  to->i_mode = from->i_mode;
}

int ovl_inode_setattr(dentry *d, inode_attr_change *attr) {
  int err = inode_change_ok(d->d_inode, attr);
  if (err) return err;
  err = ovl_want_write(d);
  if (err) return err;
  err = ovl_copy_up_name(d);
  if (!err) {
    dentry *upper = ovl_upper_dentry(d);
    if (attr->ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) attr->ia_valid &= ~ATTR_MODE;
    mutex_lock(&upper->d_inode->i_mutex);
    err = notify_change(upper, attr, nullptr);
    if (!err) ovl_copy_attrs(d->d_inode, upper->d_inode);
    mutex_unlock(&upper->d_inode->i_mutex);
  }
  ovl_drop_write(d);
  return err;
}

namespace {

int ovl_inode_getattr(mnt *, dentry *d, inode_stat *stat) {
  path realpath;
  ovl_real_path(d, &realpath);
  return vfs_getattr(&realpath, stat);
}

int ovl_inode_permission(inode *ino, int mask) {
  ovl_dentry_info *oe;
  dentry *alias = nullptr;
  if (S_ISDIR(ino->i_mode)) {
    oe = static_cast<ovl_dentry_info *>(ino->i_private);
  } else if (mask & MAY_NOT_BLOCK) {
    return -ECHILD;
  } else {
    alias = d_find_alias(ino);
    if (WARN_ON(!alias)) return -ENOENT;
    oe = OVL_E(alias);
  }
  dentry *upper = __atomic_load_n(&oe->upper, __ATOMIC_ACQUIRE);
  bool is_upper = upper != nullptr;
  dentry *realdentry = upper ? upper : (oe->numlower ? oe->lower[0].dentry : nullptr);
  inode *realinode = realdentry ? realdentry->d_inode : nullptr;
  int err;
  if (!realinode) {
    WARN_ON(!(mask & MAY_NOT_BLOCK));
    err = -ENOENT;
    goto out;
  }
  if (mask & MAY_WRITE) {
    umode_t mode = realinode->i_mode;
    // Writes to a lower inode go to the upper layer later: only an upper
    // layer that became read-only refuses them.
    err = -EROFS;
    if (is_upper && !IS_RDONLY(ino) && IS_RDONLY(realinode) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
      goto out;
  }
  err = __inode_permission(realinode, mask);
out:
  dput(alias);
  return err;
}

struct ovl_link_data {
  dentry *realdentry;
  void *cookie;
};

const char *ovl_link_follow(dentry *d, void **cookie) {
  dentry *realdentry = ovl_real_dentry(d);
  inode *realinode = realdentry->d_inode;
  if (WARN_ON(!realinode->i_op->follow_link)) return (const char *)ERR_PTR(-EPERM);
  ovl_link_data *data = nullptr;
  if (realinode->i_op->put_link) {
    data = static_cast<ovl_link_data *>(kmalloc(sizeof(ovl_link_data), GFP_KERNEL));
    if (!data) return (const char *)ERR_PTR(-ENOMEM);
    data->realdentry = realdentry;
  }
  void *realcookie = nullptr;
  const char *ret = realinode->i_op->follow_link(realdentry, &realcookie);
  if (IS_ERR_OR_NULL(ret)) {
    kfree(data);
    return ret;
  }
  if (data) data->cookie = realcookie;
  *cookie = data;
  return ret;
}

void ovl_link_put(inode *, void *c) {
  ovl_link_data *data = static_cast<ovl_link_data *>(c);
  if (!data) return;
  inode *realinode = data->realdentry->d_inode;
  realinode->i_op->put_link(realinode, data->cookie);
  kfree(data);
}

int ovl_link_read(dentry *d, char *buf, int bufsiz) {
  path realpath;
  ovl_real_path(d, &realpath);
  inode *realinode = realpath.dentry->d_inode;
  if (!realinode->i_op->readlink) return -EINVAL;
  touch_atime(&realpath);
  return realinode->i_op->readlink(realpath.dentry, buf, bufsiz);
}

bool ovl_is_private_xattr(const char *name) { return !strncmp(name, OVL_XATTR_PREFIX, OVL_XATTR_PREFIX_LEN); }

// Private names are hidden on directories that are upper but not pure:
// merged ones and those that replaced a lower one.
bool ovl_need_xattr_filter(dentry *d, unsigned kind) {
  return (kind & (OVL_PATH_UPPER | OVL_PATH_PURE)) == OVL_PATH_UPPER && S_ISDIR(d->d_inode->i_mode);
}

int ovl_xattr_set(dentry *d, const char *name, const void *value, size_t size, int flags) {
  int err = ovl_want_write(d);
  if (err) return err;
  err = -EPERM;
  if (!ovl_is_private_xattr(name)) {
    err = ovl_copy_up_name(d);
    if (!err) err = vfs_setxattr(ovl_upper_dentry(d), name, value, size, flags);
  }
  ovl_drop_write(d);
  return err;
}

ssize_t ovl_xattr_get(dentry *d, const char *name, void *value, size_t size) {
  path realpath;
  unsigned kind = ovl_real_path(d, &realpath);
  if (ovl_need_xattr_filter(d, kind) && ovl_is_private_xattr(name)) return -ENODATA;
  return vfs_getxattr(realpath.dentry, name, value, size);
}

ssize_t ovl_xattr_list(dentry *d, char *list, size_t size) {
  path realpath;
  unsigned kind = ovl_real_path(d, &realpath);
  ssize_t res = vfs_listxattr(realpath.dentry, list, size);
  if (res <= 0 || size == 0 || !ovl_need_xattr_filter(d, kind)) return res;
  for (size_t off = 0; off < (size_t)res;) {
    char *s = list + off;
    size_t slen = strnlen(s, (size_t)res - off) + 1;
    if (WARN_ON(off + slen > (size_t)res)) return -EIO;
    if (ovl_is_private_xattr(s)) {
      res -= (ssize_t)slen;
      memmove(s, s + slen, (size_t)res - off);
    } else {
      off += slen;
    }
  }
  return res;
}

int ovl_xattr_remove(dentry *d, const char *name) {
  path realpath;
  unsigned kind = ovl_real_path(d, &realpath);
  int err = ovl_want_write(d);
  if (err) return err;
  err = -ENODATA;
  if (ovl_need_xattr_filter(d, kind) && ovl_is_private_xattr(name)) goto out;
  if (!(kind & OVL_PATH_UPPER)) {
    ssize_t r = vfs_getxattr(realpath.dentry, name, nullptr, 0);
    if (r < 0) {
      err = (int)r;
      goto out;
    }
    err = ovl_copy_up_name(d);
    if (err) goto out;
  }
  err = vfs_removexattr(ovl_upper_dentry(d), name);
out:
  ovl_drop_write(d);
  return err;
}

bool ovl_open_needs_copy_up(unsigned kind, umode_t mode, unsigned flags) {
  if (kind & OVL_PATH_UPPER) return false;
  if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) return false;
  return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
}

constinit const inode_operations ovl_file_inode_operations = {
    .permission = ovl_inode_permission,
    .setattr = ovl_inode_setattr,
    .getattr = ovl_inode_getattr,
    .setxattr = ovl_xattr_set,
    .getxattr = ovl_xattr_get,
    .listxattr = ovl_xattr_list,
    .removexattr = ovl_xattr_remove,
};

constinit const inode_operations ovl_symlink_inode_operations = {
    .follow_link = ovl_link_follow,
    .readlink = ovl_link_read,
    .put_link = ovl_link_put,
    .setattr = ovl_inode_setattr,
    .getattr = ovl_inode_getattr,
    .setxattr = ovl_xattr_set,
    .getxattr = ovl_xattr_get,
    .listxattr = ovl_xattr_list,
    .removexattr = ovl_xattr_remove,
};

}  // namespace

constinit const inode_operations ovl_dir_inode_operations = {
    .lookup = ovl_dir_lookup,
    .permission = ovl_inode_permission,
    .create = ovl_create,
    .link = ovl_link,
    .unlink = ovl_unlink,
    .symlink = ovl_symlink,
    .mkdir = ovl_mkdir,
    .rmdir = ovl_rmdir,
    .mknod = ovl_mknod,
    .rename2 = ovl_rename,
    .setattr = ovl_inode_setattr,
    .getattr = ovl_dir_attrs,
    .setxattr = ovl_xattr_set,
    .getxattr = ovl_xattr_get,
    .listxattr = ovl_xattr_list,
    .removexattr = ovl_xattr_remove,
};

inode *ovl_select_inode(dentry *d, unsigned flags) {
  if (d_is_dir(d)) return d->d_inode;
  path realpath;
  unsigned kind = ovl_real_path(d, &realpath);
  if (ovl_open_needs_copy_up(kind, realpath.dentry->d_inode->i_mode, flags)) {
    int err = ovl_want_write(d);
    if (err) return (inode *)ERR_PTR(err);
    if (flags & O_TRUNC) {
      // Only the parents and an empty file: the data would be cut anyway.
      err = ovl_copy_up_name(d->d_parent);
      if (!err) {
        inode_stat stat;
        err = vfs_getattr(&realpath, &stat);
        if (!err) {
          stat.size = 0;
          err = ovl_copy_up_entry(d->d_parent, d, &realpath, &stat);
        }
      }
    } else {
      err = ovl_copy_up_name(d);
    }
    ovl_drop_write(d);
    if (err) return (inode *)ERR_PTR(err);
    ovl_upper_path(d, &realpath);
  }
  dentry *real = realpath.dentry;
  if (real->d_flags & DCACHE_OP_SELECT_INODE) return real->d_op->d_select_inode(real, flags);
  return real->d_inode;
}

inode *ovl_inode_new(super_block *sb, umode_t mode, ovl_dentry_info *oe) {
  inode *ino = new_inode(sb);
  if (!ino) return nullptr;
  ino->i_ino = get_next_ino();
  ino->i_mode = mode;
  ino->i_flags |= IFLAG_NOATIME | IFLAG_NOCMTIME;
  switch (mode & S_IFMT) {
    case S_IFDIR:
      ino->i_private = oe;
      ino->i_op = &ovl_dir_inode_operations;
      ino->i_fop = &ovl_dir_operations;
      break;
    case S_IFLNK:
      ino->i_op = &ovl_symlink_inode_operations;
      break;
    case S_IFREG:
    case S_IFSOCK:
    case S_IFBLK:
    case S_IFCHR:
    case S_IFIFO:
      ino->i_op = &ovl_file_inode_operations;
      break;
    default:
      printk(KERN_WARNING "illegal file type: %i\n", mode & S_IFMT);
      WARN_ON(1);
      iput(ino);
      return nullptr;
  }
  return ino;
}

}  // namespace ovl
