// /proc/<pid>/ns: one link per namespace kind, whose target is the
// task's namespace file in nsfs. Reading or following a link needs the
// same right as reading the task's memory maps (a ptrace read check with
// file-system credentials), because the target pins the namespace.
#include "pid_files.h"

#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/nsfs.h>
#include <veska/ptrace.h>
#include <veska/readdir.h>
#include <veska/sched.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/libfs.h>

namespace {

// The kinds this system has as namespace records.
constinit const ns_kind_ops *const proc_ns_kinds[] = {&mnt_ns_type};
constexpr unsigned PROC_NS_KINDS = sizeof(proc_ns_kinds) / sizeof(proc_ns_kinds[0]);

// The link's task, when the caller may look at its namespaces; else null.
task_struct *proc_ns_link_task(dentry *d) {
  task_struct *task = proc_inode_task(d_inode(d));
  if (!task) return nullptr;
  if (!ptrace_access_allowed(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS)) {
    put_task_struct(task);
    return nullptr;
  }
  return task;
}

const char *proc_ns_link_follow(dentry *d, void **) {
  task_struct *task = proc_ns_link_task(d);
  if (!task) return (const char *)ERR_PTR(-EACCES);
  auto *ops = (const ns_kind_ops *)PROC_I(d_inode(d))->ns_ops;
  path p;
  int err = nsfs_path_get(&p, task, ops);
  put_task_struct(task);
  if (err) return (const char *)ERR_PTR(err);
  lookup_jump_to_path(&p);
  return nullptr;
}

int proc_ns_link_readlink(dentry *d, char *ubuf, int buflen) {
  task_struct *task = proc_ns_link_task(d);
  if (!task) return -EACCES;
  auto *ops = (const ns_kind_ops *)PROC_I(d_inode(d))->ns_ops;
  char name[50];
  int res = nsfs_name_format(name, sizeof name, task, ops);
  put_task_struct(task);
  if (res >= 0) res = readlink_copy(ubuf, buflen, name);
  return res;
}

constinit const inode_operations proc_ns_link_inode_ops = {
    .follow_link = proc_ns_link_follow,
    .readlink = proc_ns_link_readlink,
    .setattr = proc_pid_setattr,
};

int proc_ns_link_instantiate(inode *dir, dentry *d, task_struct *task, const void *arg) {
  inode *ino = proc_pid_inode_make(dir->i_sb, task);
  if (!ino) return -ENOENT;
  ino->i_mode = S_IFLNK | 0777;
  ino->i_op = &proc_ns_link_inode_ops;
  PROC_I(ino)->ns_ops = arg;
  proc_dentry_attach(d, ino);
  return proc_revalidate_once(d);
}

int proc_ns_dir_iterate(file *f, dir_iter_ctx *ctx) {
  task_struct *task = proc_inode_task(file_inode(f));
  if (!task) return -ENOENT;
  if (proc_emit_dots(f, ctx)) {
    for (unsigned i = (unsigned)(ctx->pos - 2); i < PROC_NS_KINDS; i++) {
      const ns_kind_ops *ops = proc_ns_kinds[i];
      if (!proc_emit_cached(f, ctx, ops->name, (int)strlen(ops->name), proc_ns_link_instantiate, task, ops)) break;
      ctx->pos++;
    }
  }
  put_task_struct(task);
  return 0;
}

dentry *proc_ns_dir_find(inode *dir, dentry *d, unsigned int) {
  task_struct *task = proc_inode_task(dir);
  if (!task) return ERR_PTR(-ENOENT);
  int err = -ENOENT;
  for (const ns_kind_ops *ops : proc_ns_kinds) {
    if (strlen(ops->name) != d->d_name.len || memcmp(ops->name, d->d_name.name, d->d_name.len)) continue;
    err = proc_ns_link_instantiate(dir, d, task, ops);
    break;
  }
  put_task_struct(task);
  return err ? (dentry *)ERR_PTR(err) : nullptr;
}

}  // namespace

constinit const inode_operations proc_ns_dir_inode_ops = {
    .lookup = proc_ns_dir_find,
    .setattr = proc_pid_setattr,
    .getattr = proc_pid_getattr,
};

constinit const file_operations proc_ns_dir_file_ops = {
    .read = generic_read_dir,
    .iterate = proc_ns_dir_iterate,
};
