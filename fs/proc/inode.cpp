// /proc inodes: their cache, the super-block operations, the inodes built
// from tree entries, and the guarded file operations through which every
// regular tree file is reached, so that an owner can remove its entry while
// files of it are open or callers are inside its operations.
#include "internal.h"

#include <veska/bug.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/libfs.h>
#include <veska/mm_struct.h>
#include <veska/pid.h>
#include <veska/poll.h>
#include <veska/rcupdate.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/sysctl.h>


#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "fs/proc/inode.cpp"

namespace {

kmem_cache *proc_inode_cachep;

void proc_inode_init_once(void *obj) {
  // Runs when the slab cache sets up an object, not at each allocation, so it prepares just the
  // parts that survive reuse.
  auto *ei = (proc_inode_info *)obj;
  inode_init_once(&ei->vfs_inode);
}

timespec proc_now(super_block *sb) { return current_fs_time(sb); }

inode *proc_inode_alloc(super_block *sb) {
  auto *ei = (proc_inode_info *)kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL);
  if (!ei) return nullptr;
  // A recycled object still carries values from its previous life. These must be reset, because
  // proc_inode_evict drops references according to what it finds here.
  ei->pid = nullptr;
  ei->fd = 0;
  ei->op.proc_get_link = nullptr;
  ei->pde = nullptr;
  ei->sysctl = nullptr;
  ei->sysctl_entry = nullptr;
  ei->ns_ops = nullptr;
  inode *ino = &ei->vfs_inode;
  ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
  return ino;
}

void proc_inode_free_rcu(deferred_callback *head) {
  inode *ino = container_of(head, inode, i_rcu);
  kmem_cache_free(proc_inode_cachep, PROC_I(ino));
}

// The memory is freed after an RCU grace period, since lockless path walks may still be looking at
// the inode.
void proc_inode_destroy(inode *ino) { call_rcu_sched(&ino->i_rcu, proc_inode_free_rcu); }

void proc_inode_evict(inode *ino) {
  clear_inode(ino);
  proc_inode_info *ei = PROC_I(ino);
  put_pid(ei->pid);
  ei->pid = nullptr;
  // Gives back the reference that proc_inode_get stored; for an entry already removed this may be
  // the last one and free it.
  if (ei->pde) proc_entry_put(ei->pde);
  ei->pde = nullptr;
  if (ei->sysctl) {
    sysctl_table_header *head = ei->sysctl;
    ei->sysctl = nullptr;
    ei->sysctl_entry = nullptr;
    sysctl_header_put(head);
  }
}

// --- guarded operations -----------------------------------------------------------

struct [[nodiscard]] pde_use {
  proc_dir_entry *de;
  bool ok;
  // Holds the entry in use for the length of a scope. Callers must test ok before touching
  // proc_fops, since after removal the owner's table may be gone; the destructor undoes only a
  // successful entry.
  explicit pde_use(proc_dir_entry *e) : de(e), ok(proc_entry_use(e)) {}
  ~pde_use() {
    if (ok) proc_entry_unuse(de);
  }
  pde_use(const pde_use &) = delete;
  pde_use &operator=(const pde_use &) = delete;
};

loff_t proc_guarded_llseek(file *f, loff_t offset, int whence) {
  pde_use u(PDE(file_inode(f)));
  if (!u.ok) return -EINVAL;
  auto fn = u.de->proc_fops->llseek;
  // An owner without llseek gets default_llseek, still inside the guarded section.
  return fn ? fn(f, offset, whence) : default_llseek(f, offset, whence);
}

ssize_t proc_guarded_read(file *f, char *ubuf, size_t count, loff_t *pos) {
  pde_use u(PDE(file_inode(f)));
  // A removed entry and an owner without the operation look the same to the caller. The order of
  // the tests matters: proc_fops is read only once the use is held.
  if (!u.ok || !u.de->proc_fops->read) return -EIO;
  return u.de->proc_fops->read(f, ubuf, count, pos);
}

ssize_t proc_guarded_write(file *f, const char *ubuf, size_t count, loff_t *pos) {
  pde_use u(PDE(file_inode(f)));
  if (!u.ok || !u.de->proc_fops->write) return -EIO;
  return u.de->proc_fops->write(f, ubuf, count, pos);
}

unsigned int proc_guarded_poll(file *f, poll_table *pt) {
  pde_use u(PDE(file_inode(f)));
  if (!u.ok || !u.de->proc_fops->poll) return DEFAULT_POLLMASK;
  return u.de->proc_fops->poll(f, pt);
}

long proc_guarded_ioctl(file *f, unsigned int cmd, unsigned long arg) {
  pde_use u(PDE(file_inode(f)));
  if (!u.ok || !u.de->proc_fops->unlocked_ioctl) return -ENOTTY;
  return u.de->proc_fops->unlocked_ioctl(f, cmd, arg);
}

int proc_guarded_mmap(file *f, vm_area_struct *vma) {
  pde_use u(PDE(file_inode(f)));
  if (!u.ok || !u.de->proc_fops->mmap) return -EIO;
  return u.de->proc_fops->mmap(f, vma);
}

unsigned long proc_guarded_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                             unsigned long flags) {
  pde_use u(PDE(file_inode(f)));
  if (!u.ok) return (unsigned long)-EIO;
  if (u.de->proc_fops->get_unmapped_area) return u.de->proc_fops->get_unmapped_area(f, addr, len, pgoff, flags);
  // With no operation of the owner's, the process's own address chooser decides, and failing that
  // the requested address is returned unchanged.
  if (current->mm && current->mm->get_unmapped_area) return current->mm->get_unmapped_area(f, addr, len, pgoff, flags);
  return addr;
}

int proc_guarded_open(inode *ino, file *f) {
  proc_dir_entry *de = PDE(ino);
  // Allocated before the owner's open runs, so that running out of memory cannot leave a
  // successful open without a record for its release.
  proc_entry_opener *op = proc_opener_alloc();
  if (!op) return -ENOMEM;
  if (!proc_entry_use(de)) {
    proc_opener_free(op);
    return -ENOENT;
  }
  int rv = 0;
  if (de->proc_fops->open) rv = de->proc_fops->open(ino, f);
  if (rv) {
    proc_opener_free(op);
  } else if (de->proc_fops->release) {
    proc_opener_add(de, op, f);
  } else {
    proc_opener_free(op);
  }
  proc_entry_unuse(de);
  return rv;
}

int proc_guarded_release(inode *ino, file *f) {
  // Goes through the opener list instead of calling the owner directly, because a removal may have
  // released the file already or be doing so now.
  proc_opener_release(PDE(ino), f);
  return 0;
}

}  // namespace

constinit const super_operations proc_super_ops = {
    .alloc_inode = proc_inode_alloc,
    .destroy_inode = proc_inode_destroy,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_inode_evict,
    .statfs = simple_statfs,
    .remount_fs = proc_remount_fs_op,
    .show_options = proc_show_mount_options_op,
};

constinit const file_operations proc_guarded_file_ops = {
    .llseek = proc_guarded_llseek,
    .read = proc_guarded_read,
    .write = proc_guarded_write,
    .poll = proc_guarded_poll,
    .unlocked_ioctl = proc_guarded_ioctl,
    .mmap = proc_guarded_mmap,
    .open = proc_guarded_open,
    .release = proc_guarded_release,
    .get_unmapped_area = proc_guarded_get_unmapped_area,
};

void proc_inode_cache_init() {
  proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode_info), 0,
                                        SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, proc_inode_init_once);
}

// Consumes the caller's reference to the entry in either outcome: it is dropped when no inode can
// be made, and otherwise kept in the inode until proc_inode_evict.
inode *proc_inode_get(super_block *sb, proc_dir_entry *de) {
  inode *ino = new_inode_unlisted(sb);
  if (!ino) {
    proc_entry_put(de);
    return nullptr;
  }
  ino->i_ino = de->low_ino;
  ino->i_mtime = ino->i_atime = ino->i_ctime = proc_now(sb);
  PROC_I(ino)->pde = de;
  // A permanently empty directory has no operations to install, so it returns before the code that
  // expects them.
  if (S_ISDIR(de->mode) && !de->proc_iops) {
    inode_make_empty_dir(ino);
    return ino;
  }
  if (de->mode) {
    // Must precede the choice of i_fop below, which tests i_mode.
    ino->i_mode = de->mode;
    ino->i_uid = de->uid;
    ino->i_gid = de->gid;
  }
  if (de->size) ino->i_size = de->size;
  if (de->nlink) set_nlink(ino, de->nlink);
  WARN_ON(!de->proc_iops);
  ino->i_op = de->proc_iops;
  // Regular files get the guarded table, which reaches the owner's operations through the entry.
  // Directories use their own table directly, as it does not belong to a removable owner.
  if (de->proc_fops) ino->i_fop = S_ISREG(ino->i_mode) ? &proc_guarded_file_ops : de->proc_fops;
  return ino;
}
