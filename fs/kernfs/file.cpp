// kernfs files and links: open handles, page-bounded reads and writes that
// reach the owner only while the node is active, change notification, and a
// link's target shown as a path relative to the link's directory.
//
// Lock order: a handle's mutex, then the node's active reference;
// kernfs_open_mutex, then kernfs_open_lock.
#include "kernfs-internal.h"

#include <veska/bug.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/fsnotify.h>
#include <veska/libfs.h>
#include <veska/mm_struct.h>
#include <veska/namei.h>
#include <veska/pagemap.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/workqueue.h>
#include <mips/page.h>

namespace {
DEFINE_SPINLOCK(kernfs_open_lock);
DEFINE_MUTEX(kernfs_open_mutex);

kernfs_open_handle *kernfs_of(file *f) { return (kernfs_open_handle *)((seq_file *)f->private_data)->private_; }

const kernfs_file_ops *kernfs_ops(kernfs_node *kn) { return kn->attr.ops; }

// ---------------------------------------------------------------------------
// The seq_file side, for files with a seq_show operation. The handle mutex
// is held from start to stop, so one whole pass runs as one owner call.

void kernfs_seq_end_active(seq_file *sf, void *v) {
  kernfs_open_handle *of = (kernfs_open_handle *)sf->private_;
  const kernfs_file_ops *ops = kernfs_ops(of->kn);
  if (ops->seq_stop) ops->seq_stop(sf, v);
  kernfs_active_put(of->kn);
}

void *kernfs_seq_begin(seq_file *sf, loff_t *ppos) {
  kernfs_open_handle *of = (kernfs_open_handle *)sf->private_;
  mutex_lock(&of->mutex);
  if (!kernfs_active_get(of->kn)) return ERR_PTR(-ENODEV);
  const kernfs_file_ops *ops = kernfs_ops(of->kn);
  if (ops->seq_start) {
    void *next = ops->seq_start(sf, ppos);
    if (next == (void *)ERR_PTR(-ENODEV)) kernfs_seq_end_active(sf, next);
    return next;
  }
  return *ppos ? nullptr : (void *)1;
}

void *kernfs_seq_advance(seq_file *sf, void *v, loff_t *ppos) {
  kernfs_open_handle *of = (kernfs_open_handle *)sf->private_;
  const kernfs_file_ops *ops = kernfs_ops(of->kn);
  if (ops->seq_next) {
    void *next = ops->seq_next(sf, v, ppos);
    if (next == (void *)ERR_PTR(-ENODEV)) kernfs_seq_end_active(sf, next);
    return next;
  }
  ++*ppos;
  return nullptr;
}

void kernfs_seq_end(seq_file *sf, void *v) {
  kernfs_open_handle *of = (kernfs_open_handle *)sf->private_;
  if (v != (void *)ERR_PTR(-ENODEV)) kernfs_seq_end_active(sf, v);
  mutex_unlock(&of->mutex);
}

int kernfs_seq_show_one(seq_file *sf, void *v) {
  kernfs_open_handle *of = (kernfs_open_handle *)sf->private_;
  of->event = __atomic_load_n(&of->kn->attr.open->event, __ATOMIC_RELAXED);
  return kernfs_ops(of->kn)->seq_show(sf, v);
}

constinit const seq_operations kernfs_seq_ops = {
    .start = kernfs_seq_begin,
    .stop = kernfs_seq_end,
    .next = kernfs_seq_advance,
    .show = kernfs_seq_show_one,
};

ssize_t kernfs_file_read_plain(kernfs_open_handle *of, char *ubuf, size_t count, loff_t *ppos) {
  size_t len = count < PAGE_SIZE ? count : PAGE_SIZE;
  char *buf = of->prealloc_buf;
  if (!buf) {
    buf = (char *)kmalloc(len ? len : 1, GFP_KERNEL);
    if (!buf) return -ENOMEM;
  }
  ssize_t len_read;
  {
    mutex_guard g(&of->mutex);
    if (!kernfs_active_get(of->kn)) {
      len_read = -ENODEV;
    } else {
      of->event = __atomic_load_n(&of->kn->attr.open->event, __ATOMIC_RELAXED);
      const kernfs_file_ops *ops = kernfs_ops(of->kn);
      len_read = ops->read ? ops->read(of, buf, len, *ppos) : -EINVAL;
      kernfs_active_put(of->kn);
      if (len_read > 0) {
        if (copy_to_user((u32)(uintptr_t)ubuf, buf, (u32)len_read)) len_read = -EFAULT;
        else *ppos += len_read;
      }
    }
  }
  if (buf != of->prealloc_buf) kfree(buf);
  return len_read;
}

ssize_t kernfs_file_read(file *f, char *ubuf, size_t count, loff_t *ppos) {
  kernfs_open_handle *of = kernfs_of(f);
  if (of->kn->flags & KERNFS_HAS_SEQ_SHOW) return seq_read(f, ubuf, count, ppos);
  return kernfs_file_read_plain(of, ubuf, count, ppos);
}

// Without an atomic write length a write is cut to one page: the owner sees
// at most a page and the caller the short count. The position is the
// owner's to use or ignore.
ssize_t kernfs_file_write(file *f, const char *ubuf, size_t count, loff_t *ppos) {
  kernfs_open_handle *of = kernfs_of(f);
  size_t len;
  if (of->atomic_write_len) {
    if (count > of->atomic_write_len) return -E2BIG;
    len = count;
  } else {
    len = count < PAGE_SIZE ? count : PAGE_SIZE;
  }
  char *buf = of->prealloc_buf;
  if (!buf) {
    buf = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!buf) return -ENOMEM;
  }
  ssize_t ret;
  {
    mutex_guard g(&of->mutex);
    if (!kernfs_active_get(of->kn)) {
      ret = -ENODEV;
    } else {
      if (copy_from_user(buf, (u32)(uintptr_t)ubuf, (u32)len)) {
        ret = -EFAULT;
      } else {
        buf[len] = '\0';
        const kernfs_file_ops *ops = kernfs_ops(of->kn);
        ret = ops->write ? ops->write(of, buf, len, *ppos) : -EINVAL;
        if (ret > 0) *ppos += ret;
      }
      kernfs_active_put(of->kn);
    }
  }
  if (buf != of->prealloc_buf) kfree(buf);
  return ret;
}

// A read records the event counter it saw; a notification since then shows
// as error and priority until the next read. A removed node shows the same,
// so a poller wakes and finds the file gone.
unsigned int kernfs_file_poll(file *f, poll_table *pt) {
  kernfs_open_handle *of = kernfs_of(f);
  kernfs_node *kn = of->kn;
  kernfs_open_list *on = kn->attr.open;
  constexpr unsigned quiet = POLLIN | POLLRDNORM | POLLOUT;
  if (!kernfs_active_get(kn)) return quiet | POLLERR | POLLPRI;
  poll_wait(f, &on->poll, pt);
  kernfs_active_put(kn);
  if (of->event != __atomic_load_n(&on->event, __ATOMIC_RELAXED)) return quiet | POLLERR | POLLPRI;
  return quiet;
}

// ---------------------------------------------------------------------------
// Mappings. The owner's mapping operations are kept in the handle and
// called through these only while the node is active; once it is removed,
// faults get a bus error and the owner is never called again.

kernfs_open_handle *kernfs_vma_handle(vm_area_struct *vma) { return kernfs_of(vma->vm_file); }

void kernfs_vma_open_op(vm_area_struct *vma) {
  kernfs_open_handle *of = kernfs_vma_handle(vma);
  if (!of->vm_ops || !kernfs_active_get(of->kn)) return;
  if (of->vm_ops->open) of->vm_ops->open(vma);
  kernfs_active_put(of->kn);
}

int kernfs_vma_fault_op(vm_area_struct *vma, vm_fault_request *req) {
  kernfs_open_handle *of = kernfs_vma_handle(vma);
  if (!of->vm_ops || !kernfs_active_get(of->kn)) return VM_FAULT_SIGBUS;
  int ret = of->vm_ops->fault ? of->vm_ops->fault(vma, req) : VM_FAULT_SIGBUS;
  kernfs_active_put(of->kn);
  return ret;
}

int kernfs_vma_mkwrite_op(vm_area_struct *vma, vm_fault_request *req) {
  kernfs_open_handle *of = kernfs_vma_handle(vma);
  if (!of->vm_ops || !kernfs_active_get(of->kn)) return VM_FAULT_SIGBUS;
  int ret;
  if (of->vm_ops->page_mkwrite) {
    ret = of->vm_ops->page_mkwrite(vma, req);
  } else {
    (void)file_update_time(vma->vm_file);
    ret = 0;
  }
  kernfs_active_put(of->kn);
  return ret;
}

int kernfs_vma_access_op(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write) {
  kernfs_open_handle *of = kernfs_vma_handle(vma);
  if (!of->vm_ops || !kernfs_active_get(of->kn)) return -EINVAL;
  int ret = of->vm_ops->access ? of->vm_ops->access(vma, addr, buf, len, write) : -EINVAL;
  kernfs_active_put(of->kn);
  return ret;
}

constinit const vm_ops kernfs_vm_ops = {
    .open = kernfs_vma_open_op,
    .fault = kernfs_vma_fault_op,
    .page_mkwrite = kernfs_vma_mkwrite_op,
    .access = kernfs_vma_access_op,
};

int kernfs_file_mmap(file *f, vm_area_struct *vma) {
  kernfs_open_handle *of = kernfs_of(f);
  if (!(of->kn->flags & KERNFS_HAS_MMAP)) return -ENODEV;
  mutex_guard g(&of->mutex);
  if (!kernfs_active_get(of->kn)) return -ENODEV;
  int rc = kernfs_ops(of->kn)->mmap(of, vma);
  // An owner that put another file in the mapping answers for it itself.
  if (!rc && vma->vm_file == f) {
    // One handle, one set of mapping operations; and a close operation
    // could not be called once the node is gone.
    if ((of->mmapped && of->vm_ops != vma->vm_ops) || (vma->vm_ops && vma->vm_ops->close)) {
      rc = -EINVAL;
    } else {
      of->mmapped = true;
      of->vm_ops = vma->vm_ops;
      vma->vm_ops = &kernfs_vm_ops;
    }
  }
  kernfs_active_put(of->kn);
  return rc;
}

void kernfs_open_list_put(kernfs_node *kn, kernfs_open_handle *of) {
  kernfs_open_list *to_free = nullptr;
  {
    mutex_guard g(&kernfs_open_mutex);
    spin_lock_irqsave_guard l(&kernfs_open_lock);
    kernfs_open_list *on = kn->attr.open;
    if (of) list_del(&of->list);
    if (--on->refcnt == 0) {
      kn->attr.open = nullptr;
      to_free = on;
    }
  }
  kfree(to_free);
}

int kernfs_open_list_get(kernfs_node *kn, kernfs_open_handle *of) {
  kernfs_open_list *new_on = nullptr;
  for (;;) {
    {
      mutex_guard g(&kernfs_open_mutex);
      spin_lock_irqsave_guard l(&kernfs_open_lock);
      if (!kn->attr.open && new_on) {
        kn->attr.open = new_on;
        new_on = nullptr;
      }
      kernfs_open_list *on = kn->attr.open;
      if (on) {
        on->refcnt++;
        list_add_tail(&of->list, &on->files);
      }
      if (on) break;
    }
    new_on = (kernfs_open_list *)kzalloc(sizeof(*new_on), GFP_KERNEL);
    if (!new_on) return -ENOMEM;
    new_on->event = 1;
    __init_waitqueue_head(&new_on->poll, "&new_on->poll", nullptr);
    INIT_LIST_HEAD(&new_on->files);
  }
  kfree(new_on);
  return 0;
}

int kernfs_file_open(inode *ino, file *f) {
  kernfs_node *kn = (kernfs_node *)ino->i_private;
  kernfs_tree_root *root = kernfs_root_of(kn);
  if (!kernfs_active_get(kn)) return -ENODEV;
  const kernfs_file_ops *ops = kernfs_ops(kn);
  int err = -EACCES;
  kernfs_open_handle *of = nullptr;
  bool has_read = ops->seq_show || ops->read || ops->mmap;
  bool has_write = ops->write || ops->mmap;
  if (root->flags & KERNFS_TREE_EXTRA_OPEN_PERM_CHECK) {
    if ((f->f_mode & FMODE_WRITE) && (!(ino->i_mode & 0222) || !has_write)) goto err_out;
    if ((f->f_mode & FMODE_READ) && (!(ino->i_mode & 0444) || !has_read)) goto err_out;
  }
  err = -ENOMEM;
  of = (kernfs_open_handle *)kzalloc(sizeof(*of), GFP_KERNEL);
  if (!of) goto err_out;
  __mutex_init(&of->mutex, "&of->mutex", nullptr);
  of->kn = kn;
  of->file = f;
  of->atomic_write_len = ops->atomic_write_len;
  INIT_LIST_HEAD(&of->list);
  if (ops->prealloc) {
    err = -EINVAL;
    if (ops->seq_show) goto err_out;
    err = -ENOMEM;
    size_t len = (of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE) + 1;
    of->prealloc_buf = (char *)kmalloc(len, GFP_KERNEL);
    if (!of->prealloc_buf) goto err_out;
  }
  err = seq_open(f, ops->seq_show ? &kernfs_seq_ops : nullptr);
  if (err) goto err_out;
  ((seq_file *)f->private_data)->private_ = of;
  if (f->f_mode & FMODE_WRITE) f->f_mode |= FMODE_PWRITE;
  err = kernfs_open_list_get(kn, of);
  if (err) {
    seq_release(ino, f);
    goto err_out;
  }
  kernfs_active_put(kn);
  return 0;
err_out:
  if (of) kfree(of->prealloc_buf);
  kfree(of);
  kernfs_active_put(kn);
  return err;
}

int kernfs_file_release(inode *ino, file *f) {
  kernfs_node *kn = (kernfs_node *)ino->i_private;
  kernfs_open_handle *of = kernfs_of(f);
  kernfs_open_list_put(kn, of);
  seq_release(ino, f);
  kfree(of->prealloc_buf);
  kfree(of);
  return 0;
}

// ---------------------------------------------------------------------------
// Notification. The list is threaded through the nodes; its end is the head
// itself, so a null next field means "not queued".

DEFINE_SPINLOCK(kernfs_notify_lock);
kernfs_node *const kernfs_notify_end = (kernfs_node *)&kernfs_notify_lock;
kernfs_node *kernfs_notify_list = kernfs_notify_end;

// File-change watchers of every mount of the tree: a modify event on the
// node's inode, and one naming it on its directory's.
void kernfs_notify_watchers(kernfs_node *kn) {
  mutex_guard g(&kernfs_tree_mutex);
  kernfs_tree_root *root = kernfs_root_of(kn);
  kernfs_sb_info *info;
  list_for_each_entry(info, &root->supers, node) {
    inode *ino = ilookup(info->sb, kn->ino);
    if (!ino) continue;
    kernfs_node *parent = kernfs_parent_get(kn);
    if (parent) {
      inode *p_ino = ilookup(info->sb, parent->ino);
      if (p_ino) {
        fsnotify(p_ino, FSN_MODIFY | FSN_EVENT_ON_CHILD, ino, FSN_EVENT_INODE, (const unsigned char *)kn->name, 0);
        iput(p_ino);
      }
      kernfs_put(parent);
    }
    fsnotify(ino, FSN_MODIFY, ino, FSN_EVENT_INODE, nullptr, 0);
    iput(ino);
  }
}

void kernfs_notify_work_fn(work_item *) {
  for (;;) {
    kernfs_node *kn;
    {
      spin_lock_irqsave_guard g(&kernfs_notify_lock);
      kn = kernfs_notify_list;
      if (kn == kernfs_notify_end) return;
      kernfs_notify_list = kn->attr.notify_next;
      kn->attr.notify_next = nullptr;
    }
    {
      spin_lock_irqsave_guard g(&kernfs_open_lock);
      kernfs_open_list *on = kn->attr.open;
      if (on) {
        __atomic_fetch_add(&on->event, 1, __ATOMIC_RELAXED);
        wake_up_interruptible(&on->poll);
      }
    }
    kernfs_notify_watchers(kn);
    kernfs_put(kn);
  }
}

DECLARE_WORK(kernfs_notify_work, kernfs_notify_work_fn);
}  // namespace

void kernfs_notify(kernfs_node *kn) {
  if (WARN_ON(kernfs_type(kn) != KERNFS_FILE)) return;
  spin_lock_irqsave_guard g(&kernfs_notify_lock);
  if (kn->attr.notify_next) return;
  kernfs_get(kn);
  kn->attr.notify_next = kernfs_notify_list;
  kernfs_notify_list = kn;
  schedule_work(&kernfs_notify_work);
}

// At removal: every user mapping of the node's open files goes, private
// copies included, so no later access reaches the owner's pages.
void kernfs_node_unmap(kernfs_node *kn) {
  if (!(kn->flags & KERNFS_HAS_MMAP)) return;
  kernfs_open_list *on;
  {
    spin_lock_irqsave_guard l(&kernfs_open_lock);
    on = kn->attr.open;
    if (!on) return;
    on->refcnt++;
  }
  {
    mutex_guard g(&kernfs_open_mutex);
    kernfs_open_handle *of;
    list_for_each_entry(of, &on->files, list) unmap_mapping_range(file_inode(of->file)->i_mapping, 0, 0, 1);
  }
  kernfs_open_list_put(kn, nullptr);
}

constinit const file_operations kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read = kernfs_file_read,
    .write = kernfs_file_write,
    .poll = kernfs_file_poll,
    .mmap = kernfs_file_mmap,
    .open = kernfs_file_open,
    .release = kernfs_file_release,
};

// ---------------------------------------------------------------------------
// Link targets.

namespace {
int kernfs_link_target_path(kernfs_node *parent, kernfs_node *target, char *path) {
  kernfs_node *root_kn = kernfs_root_of(parent)->kn;
  char *s = path;
  kernfs_node *base = parent;
  while (base != root_kn) {
    kernfs_node *kn = target->parent;
    while (kn && kn != root_kn && kn != base) kn = kn->parent;
    if (kn == base) break;
    if ((size_t)(s - path) + 3 >= PAGE_SIZE) return -ENAMETOOLONG;
    memcpy(s, "../", 3);
    s += 3;
    base = base->parent;
  }
  size_t len = 0;
  for (kernfs_node *kn = target; kn && kn != base && kn != root_kn; kn = kn->parent) len += strlen(kn->name) + 1;
  if (len < 2) return -EINVAL;
  len--;
  if ((size_t)(s - path) + len + 1 > PAGE_SIZE) return -ENAMETOOLONG;
  char *end = s + len;
  *end = '\0';
  for (kernfs_node *kn = target; kn && kn != base && kn != root_kn; kn = kn->parent) {
    size_t slen = strlen(kn->name);
    end -= slen;
    memcpy(end, kn->name, slen);
    if (end > s) *--end = '/';
  }
  return 0;
}

const char *kernfs_link_follow(dentry *d, void **cookie) {
  char *page = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
  if (!page) return ERR_PTR(-ENOMEM);
  kernfs_node *kn = (kernfs_node *)d->d_fsdata;
  int err;
  {
    mutex_guard g(&kernfs_tree_mutex);
    err = kernfs_link_target_path(kn->parent, kn->symlink.target_kn, page);
  }
  if (err) {
    kfree(page);
    return ERR_PTR(err);
  }
  *cookie = page;
  return page;
}
}  // namespace

constinit const inode_operations kernfs_link_iops = {
    .follow_link = kernfs_link_follow,
    .permission = kernfs_inode_permission,
    .readlink = generic_readlink,
    .put_link = kfree_put_link,
    .setattr = kernfs_inode_setattr,
    .getattr = kernfs_inode_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};
