// sysfs attribute and binary-attribute files: the kernfs operations chosen
// per attribute, the page-bounded show and store paths, and the file
// creation and removal calls of kernel objects.
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/kernfs.h>
#include <veska/kobject.h>
#include <veska/printk.h>
#include <veska/seq_file.h>
#include <veska/string.h>
#include <veska/sysfs.h>
#include <mips/page.h>

namespace {
// Relies on the directory that holds the file carrying the object as its private data, as
// sysfs_kobject_dir_create and the named group directories arrange.
kobject *sysfs_file_kobj(kernfs_node *kn) { return (kobject *)kn->parent->priv; }

const sysfs_ops *sysfs_file_ops(kernfs_node *kn) {
  kobject *kobj = sysfs_file_kobj(kn);
  return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

// show gets a zeroed page of its own; anything it claims beyond one page
// less the terminator is not passed on.
int sysfs_attr_seq_show(seq_file *sf, void *) {
  kernfs_open_handle *of = (kernfs_open_handle *)sf->private_;
  kobject *kobj = sysfs_file_kobj(of->kn);
  const sysfs_ops *ops = sysfs_file_ops(of->kn);
  char *buf;
  size_t count = seq_reserve_tail(sf, &buf);
  // show is told no size and may fill a whole page, so it is not called when there is less room;
  // the commit of -1 reports the shortage instead.
  if (count < PAGE_SIZE) {
    seq_commit_tail(sf, -1);
    return 0;
  }
  memset(buf, 0, PAGE_SIZE);
  ssize_t n = ops->show(kobj, (attribute *)of->kn->priv, buf);
  if (n < 0) return (int)n;
  // With 4096-byte pages, a claim of 4096 or more becomes 4095.
  if (n >= (ssize_t)PAGE_SIZE) n = PAGE_SIZE - 1;
  seq_commit_tail(sf, (int)n);
  return 0;
}

// Runs show afresh on each read, then cuts the result to the requested window: of 10 bytes read at
// position 4, the last 6 are shifted to the front, and position 10 or later reads as end of file.
// show takes no length, so a buffer other than the handle's preallocated one is refused.
ssize_t sysfs_attr_read_prealloc(kernfs_open_handle *of, char *buf, size_t count, loff_t pos) {
  kobject *kobj = sysfs_file_kobj(of->kn);
  const sysfs_ops *ops = sysfs_file_ops(of->kn);
  if (WARN_ON_ONCE(buf != of->prealloc_buf)) return 0;
  ssize_t len = ops->show(kobj, (attribute *)of->kn->priv, buf);
  if (len < 0) return len;
  if (pos) {
    if (len <= pos) return 0;
    len -= pos;
    memmove(buf, buf + pos, (size_t)len);
  }
  return (size_t)len < count ? len : (ssize_t)count;
}

// The position means nothing to an attribute: every write is a whole value.
ssize_t sysfs_attr_write_op(kernfs_open_handle *of, char *buf, size_t count, loff_t) {
  // An empty write returns before store, so the callback is not handed a zero-length value.
  if (!count) return 0;
  kobject *kobj = sysfs_file_kobj(of->kn);
  const sysfs_ops *ops = sysfs_file_ops(of->kn);
  return ops->store(kobj, (attribute *)of->kn->priv, buf, count);
}

loff_t sysfs_bin_size(kernfs_open_handle *of) { return of->kn->attr.size; }

// A size of 0 means no known limit, and the request passes through unclipped. Otherwise it is cut
// at the end: size 256, position 250 and count 16 read 6 bytes.
ssize_t sysfs_bin_read_op(kernfs_open_handle *of, char *buf, size_t count, loff_t pos) {
  sysfs_bin_attr *battr = (sysfs_bin_attr *)of->kn->priv;
  kobject *kobj = sysfs_file_kobj(of->kn);
  loff_t size = sysfs_bin_size(of);
  if (!count) return 0;
  if (size) {
    if (pos >= size) return 0;
    if (pos + (loff_t)count > size) count = (size_t)(size - pos);
  }
  // The mmap table carries the read and write handlers whatever the attribute provides, so a
  // missing callback has to be caught here.
  if (!battr->read) return -EIO;
  return battr->read(of->file, kobj, battr, buf, pos, count);
}

ssize_t sysfs_bin_write_op(kernfs_open_handle *of, char *buf, size_t count, loff_t pos) {
  sysfs_bin_attr *battr = (sysfs_bin_attr *)of->kn->priv;
  kobject *kobj = sysfs_file_kobj(of->kn);
  loff_t size = sysfs_bin_size(of);
  // Unlike a read, a write at or beyond the size is an error, and this test precedes the
  // empty-count one, so even a zero-length write there gives -EFBIG.
  if (size) {
    if (pos >= size) return -EFBIG;
    if (pos + (loff_t)count > size) count = (size_t)(size - pos);
  }
  if (!count) return 0;
  if (!battr->write) return -EIO;
  return battr->write(of->file, kobj, battr, buf, pos, count);
}

int sysfs_bin_mmap_op(kernfs_open_handle *of, vm_area_struct *vma) {
  sysfs_bin_attr *battr = (sysfs_bin_attr *)of->kn->priv;
  // No null test is needed: sysfs_attr_file_add picks the table with this handler only when the
  // attribute has mmap.
  return battr->mmap(of->file, sysfs_file_kobj(of->kn), battr, vma);
}

constinit const kernfs_file_ops sysfs_file_kfops_empty = {};
constinit const kernfs_file_ops sysfs_file_kfops_ro = {.seq_show = sysfs_attr_seq_show};
constinit const kernfs_file_ops sysfs_file_kfops_wo = {.write = sysfs_attr_write_op};
constinit const kernfs_file_ops sysfs_file_kfops_rw = {.seq_show = sysfs_attr_seq_show,
                                                       .write = sysfs_attr_write_op};
constinit const kernfs_file_ops sysfs_prealloc_kfops_ro = {.read = sysfs_attr_read_prealloc, .prealloc = true};
constinit const kernfs_file_ops sysfs_prealloc_kfops_wo = {.prealloc = true, .write = sysfs_attr_write_op};
constinit const kernfs_file_ops sysfs_prealloc_kfops_rw = {
    .read = sysfs_attr_read_prealloc, .prealloc = true, .write = sysfs_attr_write_op};
constinit const kernfs_file_ops sysfs_bin_kfops_ro = {.read = sysfs_bin_read_op};
constinit const kernfs_file_ops sysfs_bin_kfops_wo = {.write = sysfs_bin_write_op};
constinit const kernfs_file_ops sysfs_bin_kfops_rw = {.read = sysfs_bin_read_op, .write = sysfs_bin_write_op};
constinit const kernfs_file_ops sysfs_bin_kfops_mmap = {
    .read = sysfs_bin_read_op, .write = sysfs_bin_write_op, .mmap = sysfs_bin_mmap_op};
}  // namespace

// Fills ops[0] with the ordinary table and ops[1] with the preallocating one, chosen by which
// callbacks the object's type has and not by an attribute's mode. On false the array is left unset
// and must not be read.
bool sysfs_attr_kfops(kernfs_node *parent, const kernfs_file_ops *ops[2]) {
  kobject *kobj = (kobject *)parent->priv;
  const sysfs_ops *sops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
  if (!sops) return false;
  if (sops->show && sops->store) {
    ops[0] = &sysfs_file_kfops_rw;
    ops[1] = &sysfs_prealloc_kfops_rw;
  } else if (sops->show) {
    ops[0] = &sysfs_file_kfops_ro;
    ops[1] = &sysfs_prealloc_kfops_ro;
  } else if (sops->store) {
    ops[0] = &sysfs_file_kfops_wo;
    ops[1] = &sysfs_prealloc_kfops_wo;
  } else {
    ops[0] = ops[1] = &sysfs_file_kfops_empty;
  }
  return true;
}

// A binary attribute arrives as a pointer to its embedded attribute and is cast back to the whole,
// here and in the handlers, so attr must stay the first member of sysfs_bin_attr. The node keeps
// this pointer, so the attribute must outlive the file.
int sysfs_attr_file_add(kernfs_node *parent, const attribute *attr, bool is_bin, u16 mode, const void *ns) {
  const kernfs_file_ops *ops;
  loff_t size;
  if (!is_bin) {
    const kernfs_file_ops *pair[2];
    if (WARN(!sysfs_attr_kfops(parent, pair), "missing sysfs attribute operations for kobject: %s\n",
             kobject_name((kobject *)parent->priv)))
      return -EINVAL;
    // The prealloc bit picks the table here and is then dropped by the 0777 mask on creation.
    ops = pair[(mode & SYSFS_PREALLOC) ? 1 : 0];
    size = PAGE_SIZE;
  } else {
    const sysfs_bin_attr *battr = (const sysfs_bin_attr *)attr;
    if (battr->mmap) ops = &sysfs_bin_kfops_mmap;
    else if (battr->read && battr->write) ops = &sysfs_bin_kfops_rw;
    else if (battr->read) ops = &sysfs_bin_kfops_ro;
    else if (battr->write) ops = &sysfs_bin_kfops_wo;
    else ops = &sysfs_file_kfops_empty;
    size = battr->size;
  }
  kernfs_node *kn = kernfs_file_create(parent, attr->name, mode & 0777, size, ops, (void *)attr, ns);
  if (IS_ERR(kn)) {
    if (PTR_ERR(kn) == -EEXIST) sysfs_dup_warn(parent, attr->name);
    return (int)PTR_ERR(kn);
  }
  return 0;
}

namespace {
int sysfs_attr_file_add_default(kernfs_node *parent, const attribute *attr, bool is_bin) {
  return sysfs_attr_file_add(parent, attr, is_bin, attr->mode, nullptr);
}
}  // namespace

int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns) {
  if (WARN_ON(!kobj || !kobj->sd || !attr)) return -EINVAL;
  return sysfs_attr_file_add(kobj->sd, attr, false, attr->mode, ns);
}

// The array must end with a null pointer, and creation stops at the first error.
int sysfs_create_files(kobject *kobj, const attribute **attrs) {
  int err = 0;
  int i;
  for (i = 0; attrs[i] && !err; i++) err = sysfs_create_file(kobj, attrs[i]);
  if (err)
    while (--i >= 0) sysfs_remove_file(kobj, attrs[i]);
  return err;
}

int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group) {
  kernfs_node *parent;
  if (group) {
    parent = kernfs_find_and_get_ns(kobj->sd, group, nullptr);
  } else {
    parent = kobj->sd;
    // Taking a reference here matches the one the lookup returns, so a single kernfs_put serves
    // both branches.
    kernfs_get(parent);
  }
  if (!parent) return -ENOENT;
  int err = sysfs_attr_file_add_default(parent, attr, false);
  kernfs_put(parent);
  return err;
}

int sysfs_chmod_file(kobject *kobj, const attribute *attr, u16 mode) {
  kernfs_node *kn = kernfs_find_and_get_ns(kobj->sd, attr->name, nullptr);
  if (!kn) return -ENOENT;
  inode_attr_change newattrs = {};
  // Permission bits come from the caller and the file type from the node: 0600 on a node of mode
  // 0100644 gives 0100600.
  newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (kn->mode & S_IFMT));
  newattrs.ia_valid = ATTR_MODE;
  int rc = kernfs_node_setattr(kn, &newattrs);
  kernfs_put(kn);
  return rc;
}

void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns) {
  (void)kernfs_remove_child(kobj->sd, attr->name, ns);
}

void sysfs_remove_files(kobject *kobj, const attribute **attrs) {
  for (int i = 0; attrs[i]; i++) sysfs_remove_file(kobj, attrs[i]);
}

// A group that is not there is ignored, where sysfs_add_file_to_group returns -ENOENT.
void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group) {
  kernfs_node *parent;
  if (group) {
    parent = kernfs_find_and_get_ns(kobj->sd, group, nullptr);
  } else {
    parent = kobj->sd;
    kernfs_get(parent);
  }
  if (parent) {
    (void)kernfs_remove_child(parent, attr->name, nullptr);
    kernfs_put(parent);
  }
}

bool sysfs_file_remove_self(kobject *kobj, const attribute *attr) {
  kernfs_node *kn = kernfs_find_and_get_ns(kobj->sd, attr->name, nullptr);
  if (WARN_ON_ONCE(!kn)) return false;
  // The reference from the lookup keeps the node valid through its own removal.
  bool ret = kernfs_node_remove_self(kn);
  kernfs_put(kn);
  return ret;
}

int sysfs_create_bin_file(kobject *kobj, const sysfs_bin_attr *attr) {
  if (WARN_ON(!kobj || !kobj->sd || !attr)) return -EINVAL;
  return sysfs_attr_file_add_default(kobj->sd, &attr->attr, true);
}

void sysfs_remove_bin_file(kobject *kobj, const sysfs_bin_attr *attr) {
  (void)kernfs_remove_child(kobj->sd, attr->attr.name, nullptr);
}

// Notifies the deepest node named: attr within dir, attr in the object's directory, dir itself, or
// the object's directory when both are null. If a lookup fails, nothing is notified.
void sysfs_notify(kobject *kobj, const char *dir, const char *attr) {
  kernfs_node *kn = kobj->sd;
  if (!kn) return;
  if (dir) {
    kn = kernfs_find_and_get_ns(kn, dir, nullptr);
  } else {
    kernfs_get(kn);
  }
  if (kn && attr) {
    kernfs_node *tmp = kernfs_find_and_get_ns(kn, attr, nullptr);
    // The directory is released only after the child lookup that needs it.
    kernfs_put(kn);
    kn = tmp;
  }
  if (kn) {
    kernfs_notify(kn);
    kernfs_put(kn);
  }
}
