// Extended attributes: the twelve system calls, the name-space rules, the
// dispatch to the inode's attribute operations and through a file
// system's handler table, and the in-memory attribute lists.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/util.h>
#include <veska/vmalloc.h>
#include <veska/xattr.h>

namespace {

// Routes each attribute call from user space down to an inode or a handler. The path and
// descriptor calls resolve a dentry through path_call or fd_call, which hold write access to the
// mount around changes, then setxattr, getxattr, listxattr and removexattr move names and values
// between user and kernel memory. The vfs_ functions check access and call the inode's operation,
// with i_mutex held for changes. The generic_ functions can serve as such operations and pick a
// handler by name prefix. The xattr_list_ functions keep attributes in memory under the list's own
// spinlock.
bool has_prefix(const char *name, const char *prefix) { return !strncmp(name, prefix, strlen(prefix)); }

// Returns 0 or the errno for the caller. A refused read of a trusted or user attribute gives
// -ENODATA, as if it did not exist, while a refused write gives -EPERM.
int xattr_access_check(inode *ino, const char *name, int mask) {
  if (mask & MAY_WRITE) {
    if (ino->i_flags & (S_IMMUTABLE | S_APPEND)) return -EPERM;
  }
  // These two name spaces skip the inode's permission bits. Setting or removing them still passes
  // the cap_inode checks in the vfs_ functions.
  if (has_prefix(name, XATTR_SECURITY_PREFIX) || has_prefix(name, XATTR_SYSTEM_PREFIX)) return 0;
  if (has_prefix(name, XATTR_TRUSTED_PREFIX)) {
    if (!capable(CAP_SYS_ADMIN)) return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
    return 0;
  }
  if (has_prefix(name, XATTR_USER_PREFIX)) {
    if (!S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode)) return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
    // In a sticky directory, write permission alone is not enough to change user attributes; the
    // caller must own the inode or hold the capability.
    if (S_ISDIR(ino->i_mode) && (ino->i_mode & S_ISVTX) && (mask & MAY_WRITE) && !inode_owner_or_capable(ino))
      return -EPERM;
  }
  // Reached by user attributes that passed the tests above and by names with none of the four
  // prefixes.
  return inode_permission(ino, mask);
}

// The first handler whose prefix matches wins, so table order matters when one prefix begins
// another. On a match the caller's name pointer moves past the prefix: with prefix "user.",
// "user.mime" becomes "mime". Without a match the name is left alone.
const xattr_prefix_handler *handler_by_prefix(const xattr_prefix_handler *const *handlers, const char **name) {
  if (!*name || !handlers) return nullptr;
  for (; *handlers; handlers++) {
    const char *p = (*handlers)->prefix;
    size_t n = strlen(p);
    if (!strncmp(*name, p, n)) {
      *name += n;
      return *handlers;
    }
  }
  return nullptr;
}

const xattr_prefix_handler *const *sb_handlers(dentry *d) {
  return (const xattr_prefix_handler *const *)d->d_sb->s_xattr;
}

// --- the system-call layer ---------------------------------------------------

long name_from_user(u32 uname, char *kname) {
  // kname must hold XATTR_NAME_MAX + 1 bytes. A result equal to that full count means no
  // terminator fitted, so the name is too long; it is refused with -ERANGE, as an empty name is.
  long n = strncpy_from_user(kname, uname, XATTR_NAME_MAX + 1);
  if (n == 0 || n == XATTR_NAME_MAX + 1) return -ERANGE;
  return n < 0 ? n : 0;
}

// Falls back to vmalloc when kmalloc fails, which is why the first attempt suppresses its warning.
// The result may come from either allocator, so it must be released with kvfree.
void *value_buffer(size_t size, bool zero) {
  void *p = zero ? kzalloc(size, GFP_KERNEL | __GFP_NOWARN) : kmalloc(size, GFP_KERNEL | __GFP_NOWARN);
  if (!p) {
    p = vmalloc(size);
    if (p && zero) memset(p, 0, size);
  }
  return p;
}

long setxattr(dentry *d, u32 uname, u32 uvalue, size_t size, int flags) {
  if (flags & ~(XATTR_CREATE | XATTR_REPLACE)) return -EINVAL;
  char kname[XATTR_NAME_MAX + 1];
  long error = name_from_user(uname, kname);
  if (error) return error;
  void *kvalue = nullptr;
  if (size) {
    if (size > XATTR_SIZE_MAX) return -E2BIG;
    kvalue = value_buffer(size, false);
    if (!kvalue) return -ENOMEM;
    if (copy_from_user(kvalue, uvalue, (u32)size)) {
      kvfree(kvalue);
      return -EFAULT;
    }
  }
  error = vfs_setxattr(d, kname, kvalue, size, flags);
  kvfree(kvalue);
  return error;
}

long getxattr(dentry *d, u32 uname, u32 uvalue, size_t size) {
  char kname[XATTR_NAME_MAX + 1];
  long error = name_from_user(uname, kname);
  if (error) return error;
  void *kvalue = nullptr;
  if (size) {
    // An oversized read buffer is clamped, whereas setxattr refuses an oversized value.
    if (size > XATTR_SIZE_MAX) size = XATTR_SIZE_MAX;
    // Zeroed so that bytes an operation counts but does not write cannot carry old kernel memory
    // to the user.
    kvalue = value_buffer(size, true);
    if (!kvalue) return -ENOMEM;
  }
  error = vfs_getxattr(d, kname, kvalue, size);
  // With size 0 nothing is copied and the call returns just the length. -ERANGE at the clamped
  // maximum becomes -E2BIG, because no larger buffer could help the caller.
  if (error > 0 && size && copy_to_user(uvalue, kvalue, (u32)error)) error = -EFAULT;
  else if (error == -ERANGE && size >= XATTR_SIZE_MAX) error = -E2BIG;
  kvfree(kvalue);
  return error;
}

long listxattr(dentry *d, u32 ulist, size_t size) {
  char *klist = nullptr;
  if (size) {
    if (size > XATTR_LIST_MAX) size = XATTR_LIST_MAX;
    klist = (char *)value_buffer(size, false);
    if (!klist) return -ENOMEM;
  }
  long error = vfs_listxattr(d, klist, size);
  if (error > 0 && size && copy_to_user(ulist, klist, (u32)error)) error = -EFAULT;
  else if (error == -ERANGE && size >= XATTR_LIST_MAX) error = -E2BIG;
  kvfree(klist);
  return error;
}

long removexattr(dentry *d, u32 uname) {
  char kname[XATTR_NAME_MAX + 1];
  long error = name_from_user(uname, kname);
  if (error) return error;
  return vfs_removexattr(d, kname);
}

// A path call, repeated once with revalidation after -ESTALE.
template <typename Op>
long path_call(u32 upath, unsigned lookup, bool writes, Op op) {
  // Doubles as the retry marker: once it is LOOKUP_REVAL, a second -ESTALE is returned. The retry
  // repeats the lookup and the whole of op, so name and value are copied from the user again. An
  // error from the lookup itself returns at once.
  unsigned reval = 0;
  for (;;) {
    path p;
    long error = user_path_at(AT_FDCWD, upath, lookup | reval, &p);
    if (error) return error;
    if (writes) error = mnt_want_write(p.mnt);
    if (!error) {
      error = op(p.dentry);
      // Dropped before path_put, while the path still holds its reference to the mount.
      if (writes) mnt_drop_write(p.mnt);
    }
    path_put(&p);
    if (error != -ESTALE || reval) return error;
    reval = LOOKUP_REVAL;
  }
}

// The descriptor counterpart of path_call. The file reference keeps the dentry in place while op
// runs, and there is no lookup to repeat, so -ESTALE goes straight to the caller.
template <typename Op>
long fd_call(unsigned int fd, bool writes, Op op) {
  file *f = fget(fd);
  if (!f) return -EBADF;
  long error = writes ? mnt_want_write_file(f) : 0;
  if (!error) {
    error = op(f->f_path.dentry);
    if (writes) mnt_drop_write_file(f);
  }
  fput(f);
  return error;
}

}  // namespace

// --- kernel operations ----------------------------------------------------------

int vfs_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags) {
  // The access check runs before i_mutex is taken; the capability check and the operation itself
  // run under it, so changes to one inode's attributes are serialised.
  inode *ino = d->d_inode;
  int error = xattr_access_check(ino, name, MAY_WRITE);
  if (error) return error;
  mutex_lock(&ino->i_mutex);
  error = cap_inode_setxattr_check(d, name, value, size, flags);
  if (!error) {
    // The flag is cleared before the operation runs, so it stays cleared even if the operation
    // fails.
    if (has_prefix(name, XATTR_SECURITY_PREFIX)) ino->i_flags &= ~0x1000u;
    error = ino->i_op->setxattr ? ino->i_op->setxattr(d, name, value, size, flags) : -EOPNOTSUPP;
  }
  mutex_unlock(&ino->i_mutex);
  return error;
}

ssize_t vfs_getxattr(dentry *d, const char *name, void *value, size_t size) {
  inode *ino = d->d_inode;
  int error = xattr_access_check(ino, name, MAY_READ);
  if (error) return error;
  if (!ino->i_op->getxattr) return -EOPNOTSUPP;
  return ino->i_op->getxattr(d, name, value, size);
}

ssize_t vfs_listxattr(dentry *d, char *list, size_t size) {
  inode *ino = d->d_inode;
  // An inode without the operation reports an empty list, not an error.
  return ino->i_op->listxattr ? ino->i_op->listxattr(d, list, size) : 0;
}

int vfs_removexattr(dentry *d, const char *name) {
  inode *ino = d->d_inode;
  // Tested before access, so a missing operation gives -EOPNOTSUPP even to a caller who would be
  // refused; vfs_setxattr tests in the opposite order.
  if (!ino->i_op->removexattr) return -EOPNOTSUPP;
  int error = xattr_access_check(ino, name, MAY_WRITE);
  if (error) return error;
  mutex_lock(&ino->i_mutex);
  error = cap_inode_removexattr_check(d, name);
  if (!error) error = ino->i_op->removexattr(d, name);
  mutex_unlock(&ino->i_mutex);
  return error;
}

ssize_t generic_getxattr(dentry *d, const char *name, void *buffer, size_t size) {
  // The handler receives the name without its prefix and can recover the whole with
  // xattr_full_name.
  const xattr_prefix_handler *h = handler_by_prefix(sb_handlers(d), &name);
  if (!h) return -EOPNOTSUPP;
  return h->get(h, d, name, buffer, size);
}

int generic_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags) {
  const xattr_prefix_handler *h = handler_by_prefix(sb_handlers(d), &name);
  if (!h) return -EOPNOTSUPP;
  if (!size) value = "";  // an empty value, not a removal
  return h->set(h, d, name, value, size, flags);
}

ssize_t generic_listxattr(dentry *d, char *buffer, size_t size) {
  const xattr_prefix_handler *const *handlers = sb_handlers(d);
  if (!handlers) return 0;
  size_t total = 0;
  for (const xattr_prefix_handler *const *h = handlers; *h; h++) {
    if (!(*h)->list) continue;
    // A null buffer only sums the lengths, so a caller can learn the size it needs.
    if (!buffer) {
      total += (*h)->list(*h, d, nullptr, 0, nullptr, 0);
      continue;
    }
    size_t n = (*h)->list(*h, d, buffer, size, nullptr, 0);
    // size is the room still left. With 20 bytes and handlers that return 8 and 9, the buffer
    // advances by 17, 3 bytes remain and the total is 17; a further 4 would give -ERANGE.
    if (n > size) return -ERANGE;
    buffer += n;
    size -= n;
    total += n;
  }
  return (ssize_t)total;
}

// Steps back over the prefix, so name must be the pointer handler_by_prefix advanced within the
// full string, not a copy of the suffix.
const char *xattr_full_name(const xattr_prefix_handler *h, const char *name) { return name - strlen(h->prefix); }

ssize_t xattr_getsecurity(inode *, const char *, void *, size_t) { return -EOPNOTSUPP; }

// --- in-memory lists ----------------------------------------------------------------

void xattr_list_init(xattr_list *xl) {
  INIT_LIST_HEAD(&xl->head);
  spin_lock_init(&xl->lock);
}

// Takes no lock, so nothing else may be using the list. The head is left empty.
void xattr_list_free(xattr_list *xl) {
  while (!list_empty(&xl->head)) {
    xattr_list_entry *e = list_first_entry(&xl->head, xattr_list_entry, list);
    list_del(&e->list);
    kfree(e->name);
    kvfree(e);
  }
}

int xattr_list_get(xattr_list *xl, const char *name, void *buffer, size_t size) {
  // Held across the copy, because an update frees an entry once it has unlinked it.
  spin_lock_guard g(&xl->lock);
  xattr_list_entry *e;
  list_for_each_entry(e, &xl->head, list) {
    if (strcmp(name, e->name)) continue;
    if (buffer) {
      if (size < e->size) return -ERANGE;
      memcpy(buffer, e->value, e->size);
    }
    return (int)e->size;
  }
  return -ENODATA;
}

namespace {

// Adds, replaces or, with a null value, removes an entry. A null value must come with
// XATTR_REPLACE, since the insert branch relies on fresh. Allocation may sleep, so it is done
// before the spinlock is taken, and freeing waits until it is released.
int xattr_list_update(xattr_list *xl, const char *name, const void *value, size_t size, int flags) {
  xattr_list_entry *fresh = nullptr;
  if (value) {
    // Keeps the sum below from wrapping. With a 32-bit size_t and a 20-byte header, a size of
    // 0xFFFFFFF0 would wrap to a 4-byte allocation.
    if (size > ~(size_t)0 - sizeof(xattr_list_entry)) return -ENOMEM;
    fresh = (xattr_list_entry *)value_buffer(sizeof(*fresh) + size, false);
    if (!fresh) return -ENOMEM;
    fresh->name = kstrdup(name, GFP_KERNEL);
    if (!fresh->name) {
      kvfree(fresh);
      return -ENOMEM;
    }
    fresh->size = size;
    memcpy(fresh->value, value, size);
  }
  xattr_list_entry *old = nullptr;
  int error = 0;
  {
    spin_lock_guard g(&xl->lock);
    xattr_list_entry *e;
    list_for_each_entry(e, &xl->head, list) {
      if (!strcmp(name, e->name)) {
        old = e;
        break;
      }
    }
    if (old) {
      if (flags & XATTR_CREATE) {
        error = -EEXIST;
        // The existing entry stays on the list, so it must not reach the freeing loop; only fresh
        // is discarded.
        old = nullptr;
      } else if (fresh) {
        // The new entry takes the old one's position, and clearing fresh hands its ownership to
        // the list.
        list_replace(&old->list, &fresh->list);
        fresh = nullptr;
      } else {
        list_del(&old->list);
      }
    } else if (flags & XATTR_REPLACE) {
      error = -ENODATA;
    } else {
      list_add(&fresh->list, &xl->head);
      fresh = nullptr;
    }
  }
  // Whatever is still set here is off the list: an entry replaced or removed, or a new one that
  // was refused.
  xattr_list_entry *unused[] = {old, fresh};
  for (xattr_list_entry *e : unused) {
    if (!e) continue;
    kfree(e->name);
    kvfree(e);
  }
  return error;
}

}  // namespace

int xattr_list_set(xattr_list *xl, const char *name, const void *value, size_t size, int flags) {
  // A null value means removal to xattr_list_update, so an empty one needs a non-null pointer.
  // Passing both XATTR_CREATE and XATTR_REPLACE fails either way, with -EEXIST or -ENODATA.
  if (!size) value = "";
  return xattr_list_update(xl, name, value, size, flags);
}

int xattr_list_remove(xattr_list *xl, const char *name) {
  // XATTR_REPLACE makes removal of an absent name return -ENODATA.
  return xattr_list_update(xl, name, nullptr, 0, XATTR_REPLACE);
}

ssize_t xattr_list_names(xattr_list *xl, char *buffer, size_t size) {
  bool trusted = capable(CAP_SYS_ADMIN);
  size_t used = 0;
  spin_lock_guard g(&xl->lock);
  xattr_list_entry *e;
  list_for_each_entry(e, &xl->head, list) {
    // Without the capability, trusted names are left out of both the output and the count.
    if (!trusted && has_prefix(e->name, XATTR_TRUSTED_PREFIX)) continue;
    size_t len = strlen(e->name) + 1;
    if (buffer) {
      // Each name counts its terminator. "user.a" and "user.bc" need 7 + 8 = 15 bytes; a 10-byte
      // buffer takes the first, then fails with -ERANGE.
      if (used + len > size) return -ERANGE;
      memcpy(buffer + used, e->name, len);
    }
    used += len;
  }
  return (ssize_t)used;
}

// --- system calls ------------------------------------------------------------------------

extern "C" long sys_setxattr(u32 path, u32 name, u32 value, u32 size, int flags) {
  return path_call(path, LOOKUP_FOLLOW, true, [&](dentry *d) { return setxattr(d, name, value, size, flags); });
}
extern "C" long sys_lsetxattr(u32 path, u32 name, u32 value, u32 size, int flags) {
  // Lookup flags of 0 leave a final symbolic link unfollowed, so the call acts on the link itself.
  return path_call(path, 0, true, [&](dentry *d) { return setxattr(d, name, value, size, flags); });
}
extern "C" long sys_fsetxattr(unsigned int fd, u32 name, u32 value, u32 size, int flags) {
  return fd_call(fd, true, [&](dentry *d) { return setxattr(d, name, value, size, flags); });
}
extern "C" long sys_getxattr(u32 path, u32 name, u32 value, u32 size) {
  // Reads pass false and ask for no write access, so they also work on a read-only mount.
  return path_call(path, LOOKUP_FOLLOW, false, [&](dentry *d) { return getxattr(d, name, value, size); });
}
extern "C" long sys_lgetxattr(u32 path, u32 name, u32 value, u32 size) {
  return path_call(path, 0, false, [&](dentry *d) { return getxattr(d, name, value, size); });
}
extern "C" long sys_fgetxattr(unsigned int fd, u32 name, u32 value, u32 size) {
  return fd_call(fd, false, [&](dentry *d) { return getxattr(d, name, value, size); });
}
extern "C" long sys_listxattr(u32 path, u32 list, u32 size) {
  return path_call(path, LOOKUP_FOLLOW, false, [&](dentry *d) { return listxattr(d, list, size); });
}
extern "C" long sys_llistxattr(u32 path, u32 list, u32 size) {
  return path_call(path, 0, false, [&](dentry *d) { return listxattr(d, list, size); });
}
extern "C" long sys_flistxattr(unsigned int fd, u32 list, u32 size) {
  return fd_call(fd, false, [&](dentry *d) { return listxattr(d, list, size); });
}
extern "C" long sys_removexattr(u32 path, u32 name) {
  return path_call(path, LOOKUP_FOLLOW, true, [&](dentry *d) { return removexattr(d, name); });
}
extern "C" long sys_lremovexattr(u32 path, u32 name) {
  return path_call(path, 0, true, [&](dentry *d) { return removexattr(d, name); });
}
extern "C" long sys_fremovexattr(unsigned int fd, u32 name) {
  return fd_call(fd, true, [&](dentry *d) { return removexattr(d, name); });
}
