// /proc/<pid>/fd and /proc/<pid>/fdinfo: one link or one text file per
// open descriptor of the task's table, built on demand. A descriptor closed
// after lookup makes its dentry stale at the next revalidation.
#include "pid_files.h"

#include <veska/filelock.h>
#include <veska/binfmts.h>
#include <veska/cred.h>
#include <veska/libfs.h>
#include <veska/pid.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/mm_struct.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/read_write.h>
#include <veska/readdir.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/seq_file.h>
#include <veska/spinlock.h>
#include <veska/sprintf.h>
#include <veska/stat.h>

namespace {

constexpr unsigned O_CLOEXEC_FLAG = 0x80000;

// The open file of a descriptor with a reference, or null.
file *task_fd_file(task_struct *task, unsigned fd, unsigned *flags_out) {
  files_table *files = task_files_get(task);
  if (!files) return nullptr;
  file *f = nullptr;
  {
    spin_lock_guard g(&files->file_lock);
    fd_array *fdt = files->fdt;
    if (fd < fdt->max_fds && (f = fdt->fd[fd]) != nullptr) {
      get_file(f);
      if (flags_out) {
        *flags_out = f->f_flags;
        if (test_bit(fd, fdt->close_on_exec)) *flags_out |= O_CLOEXEC_FLAG;
      }
    }
  }
  files_table_put(files);
  return f;
}

bool task_dumpable(task_struct *task) { return task->mm && mm_get_dumpable(task->mm) == 1; }

int proc_fd_dentry_revalidate(dentry *d, unsigned int flags) {
  if (flags & LOOKUP_RCU) return -ECHILD;
  inode *ino = d_inode(d);
  task_struct *task = proc_inode_task(ino);
  if (!task) return 0;
  file *f = task_fd_file(task, PROC_I(ino)->fd, nullptr);
  if (!f) {
    put_task_struct(task);
    return 0;
  }
  if (task_dumpable(task)) {
    ino->i_uid = task->real_cred->euid;
    ino->i_gid = task->real_cred->egid;
  } else {
    ino->i_uid = ino->i_gid = 0;
  }
  if (S_ISLNK(ino->i_mode)) {
    umode_t mode = S_IFLNK;
    if (f->f_mode & FMODE_READ) mode |= 0500;
    if (f->f_mode & FMODE_WRITE) mode |= 0300;
    ino->i_mode = mode;
  }
  fput(f);
  put_task_struct(task);
  return 1;
}

int proc_pid_dentry_delete_fd(const dentry *d) {
  inode *ino = d_inode(d);
  return ino && !pid_task(PROC_I(ino)->pid, PIDTYPE_PID);
}

constinit const dentry_operations proc_fd_dentry_ops = {
    .d_revalidate = proc_fd_dentry_revalidate,
    .d_delete = proc_pid_dentry_delete_fd,
};

int proc_fd_get_link(dentry *d, path *out) {
  inode *ino = d_inode(d);
  task_struct *task = proc_inode_task(ino);
  if (!task) return -ENOENT;
  file *f = task_fd_file(task, PROC_I(ino)->fd, nullptr);
  put_task_struct(task);
  if (!f) return -ENOENT;
  *out = f->f_path;
  path_get(out);
  fput(f);
  return 0;
}

int proc_fdinfo_show(seq_file *m, void *) {
  inode *ino = (inode *)m->private_;
  task_struct *task = proc_inode_task(ino);
  if (!task) return -ENOENT;
  unsigned flags = 0;
  file *f = task_fd_file(task, PROC_I(ino)->fd, &flags);
  files_table *files = task->files;  // compared only, as the locks' owner
  put_task_struct(task);
  if (!f) return -ENOENT;
  seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", (long long)f->f_pos, flags,
             f->f_path.mnt->mnt_id);
  fd_locks_show(m, f, files);
  if (!seq_overflowed(m) && f->f_op && f->f_op->show_fdinfo) f->f_op->show_fdinfo(m, f);
  fput(f);
  return 0;
}

int proc_fdinfo_open(inode *ino, file *f) { return single_open(f, proc_fdinfo_show, ino); }

constinit const file_operations proc_fdinfo_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_fdinfo_open,
    .release = single_release,
};

int proc_fd_instantiate(inode *dir, dentry *d, task_struct *task, const void *arg, bool link) {
  inode *ino = proc_pid_inode_make(dir->i_sb, task);
  if (!ino) return -ENOENT;
  PROC_I(ino)->fd = (unsigned)(uintptr_t)arg;
  if (link) {
    ino->i_mode = S_IFLNK;
    ino->i_op = &proc_pid_link_inode_ops;
    ino->i_size = 64;
    PROC_I(ino)->op.proc_get_link = proc_fd_get_link;
  } else {
    ino->i_mode = S_IFREG | 0400;
    ino->i_fop = &proc_fdinfo_file_ops;
  }
  d_set_d_op(d, &proc_fd_dentry_ops);
  d_add(d, ino);
  return proc_fd_dentry_revalidate(d, 0) ? 0 : -ENOENT;
}

int proc_fd_link_instantiate(inode *dir, dentry *d, task_struct *task, const void *arg) {
  return proc_fd_instantiate(dir, d, task, arg, true);
}
int proc_fdinfo_file_instantiate(inode *dir, dentry *d, task_struct *task, const void *arg) {
  return proc_fd_instantiate(dir, d, task, arg, false);
}

using instantiate_fn = int (*)(inode *dir, dentry *d, task_struct *task, const void *arg);

dentry *proc_fd_dir_lookup_common(inode *dir, dentry *d, instantiate_fn instantiate) {
  task_struct *task = proc_inode_task(dir);
  if (!task) return ERR_PTR(-ENOENT);
  unsigned fd = proc_name_to_number((const char *)d->d_name.name, d->d_name.len);
  int err = fd == ~0u ? -ENOENT : instantiate(dir, d, task, (const void *)(uintptr_t)fd);
  put_task_struct(task);
  return err ? (dentry *)ERR_PTR(err) : nullptr;
}

int proc_fd_dir_readdir_common(file *f, dir_iter_ctx *ctx, instantiate_fn instantiate) {
  task_struct *task = proc_inode_task(file_inode(f));
  if (!task) return -ENOENT;
  if (!proc_emit_dots(f, ctx)) goto out;
  if (files_table *files = task_files_get(task)) {
    for (unsigned fd = (unsigned)(ctx->pos - 2);; fd++, ctx->pos++) {
      bool open;
      {
        spin_lock_guard g(&files->file_lock);
        fd_array *fdt = files->fdt;
        if (fd >= fdt->max_fds) break;
        open = fdt->fd[fd] != nullptr;
      }
      if (!open) continue;
      char name[13];
      int len = snprintf(name, sizeof name, "%d", fd);
      if (!proc_emit_cached(f, ctx, name, len, instantiate, task, (const void *)(uintptr_t)fd)) break;
    }
    files_table_put(files);
  }
out:
  put_task_struct(task);
  return 0;
}

dentry *proc_fd_dir_lookup(inode *dir, dentry *d, unsigned int) {
  return proc_fd_dir_lookup_common(dir, d, proc_fd_link_instantiate);
}
dentry *proc_fdinfo_dir_lookup(inode *dir, dentry *d, unsigned int) {
  return proc_fd_dir_lookup_common(dir, d, proc_fdinfo_file_instantiate);
}
int proc_fd_dir_readdir(file *f, dir_iter_ctx *ctx) { return proc_fd_dir_readdir_common(f, ctx, proc_fd_link_instantiate); }
int proc_fdinfo_dir_readdir(file *f, dir_iter_ctx *ctx) {
  return proc_fd_dir_readdir_common(f, ctx, proc_fdinfo_file_instantiate);
}

}  // namespace

// A process may always use its own fd/, even after its credentials changed.
int proc_fd_dir_permission(inode *ino, int mask) {
  int rv = generic_permission(ino, mask);
  if (!rv) return 0;
  task_struct *task = proc_inode_task(ino);
  if (task) {
    if (task->signal == current->signal) rv = 0;
    put_task_struct(task);
  }
  return rv;
}

constinit const inode_operations proc_fd_dir_inode_ops = {
    .lookup = proc_fd_dir_lookup,
    .permission = proc_fd_dir_permission,
    .setattr = proc_pid_setattr,
};
constinit const file_operations proc_fd_dir_file_ops = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_fd_dir_readdir,
};
constinit const inode_operations proc_fdinfo_dir_inode_ops = {
    .lookup = proc_fdinfo_dir_lookup,
    .setattr = proc_pid_setattr,
};
constinit const file_operations proc_fdinfo_dir_file_ops = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_fdinfo_dir_readdir,
};
