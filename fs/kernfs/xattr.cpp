// Extended attributes of kernfs nodes: only the "trusted." name space,
// kept in the node's attribute record.
#include "kernfs-internal.h"

#include <veska/err.h>
#include <veska/string.h>
#include <veska/xattr.h>

namespace {

xattr_list *node_xattrs(dentry *d) {
  kernfs_node_attrs *a = kernfs_node_attrs_get(kernfs_dentry_node(d));
  return a ? &a->xattrs : nullptr;
}

bool has_prefix(const char *name, const char *prefix) { return !strncmp(name, prefix, strlen(prefix)); }

}  // namespace

int kernfs_iop_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags) {
  xattr_list *xl = node_xattrs(d);
  if (!xl) return -ENOMEM;
  if (has_prefix(name, XATTR_SECURITY_PREFIX)) return -EOPNOTSUPP;
  if (!has_prefix(name, XATTR_TRUSTED_PREFIX)) return -EINVAL;
  return xattr_list_set(xl, name, value, size, flags);
}

ssize_t kernfs_iop_getxattr(dentry *d, const char *name, void *value, size_t size) {
  xattr_list *xl = node_xattrs(d);
  if (!xl) return -ENOMEM;
  return xattr_list_get(xl, name, value, size);
}

ssize_t kernfs_iop_listxattr(dentry *d, char *list, size_t size) {
  xattr_list *xl = node_xattrs(d);
  if (!xl) return -ENOMEM;
  return xattr_list_names(xl, list, size);
}

int kernfs_iop_removexattr(dentry *d, const char *name) {
  xattr_list *xl = node_xattrs(d);
  if (!xl) return -ENOMEM;
  return xattr_list_remove(xl, name);
}
