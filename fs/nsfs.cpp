// The namespace file system: one inode per namespace, numbered with the
// namespace's number, reached through /proc/<pid>/ns links and held open
// by setns callers and bind mounts.
//
// A namespace keeps its current dentry in ns_common::stashed. Lookups take
// a reference on it while it is not dead; the loser of a race to stash a
// new one throws its own away and looks again, so one dentry per namespace
// is ever live. The dentry is killed as soon as it is unused, which clears
// the stash, and its inode's eviction drops the namespace reference.
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/libfs.h>
#include <veska/lockref.h>
#include <veska/mount.h>
#include <veska/nsfs.h>
#include <veska/nsproxy.h>
#include <veska/panic.h>
#include <veska/rcupdate.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/sprintf.h>
#include <veska/stat.h>
#include <veska/timekeeping.h>

mnt *nsfs_mnt;

constinit const file_operations ns_file_ops = {
    .llseek = no_llseek,
};

namespace {

char *nsfs_dentry_name(dentry *d, char *buffer, int buflen) {
  inode *ino = d_inode(d);
  auto *ops = (const ns_kind_ops *)d->d_fsdata;
  return dentry_name_format(d, buffer, buflen, "%s:[%lu]", ops->name, ino->i_ino);
}

void nsfs_dentry_prune(dentry *d) {
  if (!d_inode(d)) return;
  auto *ns = (ns_common *)d_inode(d)->i_private;
  __atomic_store_n(&ns->stashed, nullptr, __ATOMIC_RELEASE);
}

void nsfs_inode_evict(inode *ino) {
  auto *ns = (ns_common *)ino->i_private;
  clear_inode(ino);
  ns->ops->put(ns);
}

int nsfs_show_path(seq_file *m, dentry *d) {
  auto *ops = (const ns_kind_ops *)d->d_fsdata;
  seq_printf(m, "%s:[%lu]", ops->name, d_inode(d)->i_ino);
  return 0;
}

constinit const super_operations nsfs_super_ops = {
    .evict_inode = nsfs_inode_evict,
    .statfs = simple_statfs,
    .show_path = nsfs_show_path,
};

constinit const dentry_operations nsfs_dentry_ops = {
    .d_delete = always_delete_dentry,
    .d_prune = nsfs_dentry_prune,
    .d_dname = nsfs_dentry_name,
};

dentry *nsfs_mount(file_system_type *type, int, const char *, void *) {
  return mount_pseudo(type, "nsfs:", &nsfs_super_ops, &nsfs_dentry_ops, NSFS_MAGIC);
}

file_system_type nsfs_type = {
    .name = "nsfs",
    .fs_flags = 0,
    .mount = nsfs_mount,
    .kill_sb = kill_anon_super,
};

// The stashed dentry with a new reference, or null when there is none or
// it is on its way out.
dentry *nsfs_stash_get(ns_common *ns) {
  rcu_read_guard g;
  dentry *d = __atomic_load_n(&ns->stashed, __ATOMIC_ACQUIRE);
  if (d && lockref_get_not_dead(&d->d_lockref)) return d;
  return nullptr;
}

}  // namespace

int nsfs_path_get(path *out, task_struct *task, const ns_kind_ops *ops) {
  mnt *m = mntget(nsfs_mnt);
  for (;;) {
    ns_common *ns = ops->get(task);
    if (!ns) {
      mntput(m);
      return -ENOENT;
    }
    if (dentry *d = nsfs_stash_get(ns)) {
      // The inode already holds the namespace.
      ops->put(ns);
      out->mnt = m;
      out->dentry = d;
      return 0;
    }
    inode *ino = new_inode_unlisted(m->mnt_sb);
    if (!ino) {
      ops->put(ns);
      mntput(m);
      return -ENOMEM;
    }
    ino->i_ino = ns->inum;
    timespec64 now = current_kernel_time64();
    ino->i_mtime.tv_sec = (s32)now.tv_sec;
    ino->i_mtime.tv_nsec = now.tv_nsec;
    ino->i_atime = ino->i_ctime = ino->i_mtime;
    ino->i_flags |= S_IMMUTABLE;
    ino->i_mode = S_IFREG | 0444;
    ino->i_fop = &ns_file_ops;
    ino->i_private = ns;  // the inode owns the reference taken above
    hashed_name empty = {0, 0, (const unsigned char *)""};
    dentry *d = d_alloc_pseudo(m->mnt_sb, &empty);
    if (!d) {
      iput(ino);
      mntput(m);
      return -ENOMEM;
    }
    d_instantiate(d, ino);
    d->d_fsdata = (void *)ops;
    dentry *expected = nullptr;
    if (__atomic_compare_exchange_n(&ns->stashed, &expected, d, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      out->mnt = m;
      out->dentry = d;
      return 0;
    }
    // Someone stashed theirs first: ours goes, with its inode and reference.
    d_delete(d);
    dput(d);
  }
}

int nsfs_name_format(char *buf, size_t size, task_struct *task, const ns_kind_ops *ops) {
  ns_common *ns = ops->get(task);
  if (!ns) return -ENOENT;
  int res = snprintf(buf, size, "%s:[%u]", ops->name, ns->inum);
  ops->put(ns);
  return res;
}

file *ns_file_get(unsigned int fd) {
  file *f = fget(fd);
  if (!f) return (file *)ERR_PTR(-EBADF);
  if (f->f_op != &ns_file_ops) {
    fput(f);
    return (file *)ERR_PTR(-EINVAL);
  }
  return f;
}

ns_common *nsfs_dentry_ns(const dentry *d, const ns_kind_ops *ops) {
  if (!nsfs_mnt || d->d_sb != nsfs_mnt->mnt_sb || d->d_fsdata != ops || !d_inode(d)) return nullptr;
  return (ns_common *)d_inode(d)->i_private;
}

int __init nsfs_mount_init() {
  nsfs_mnt = kern_mount(&nsfs_type);
  if (IS_ERR(nsfs_mnt)) panic("can't set nsfs up\n");
  // Namespace files may be bind-mounted to keep their namespaces.
  nsfs_mnt->mnt_sb->s_flags &= ~SBF_NOUSER;
  return 0;
}
fs_initcall(nsfs_mount_init);
