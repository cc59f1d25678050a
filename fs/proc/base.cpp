// The per-process directories /proc/<pid> and /proc/<pid>/task/<tid>: made
// on demand from the process table and two constant tables of entries. An
// inode holds the thread's pid record, never the task; every operation
// looks the task up anew and fails once it has been reaped.
#include "internal.h"

#include <veska/binfmts.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/libfs.h>
#include <veska/mmap.h>
#include <veska/mm_struct.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/pid.h>
#include <veska/ptrace.h>
#include <veska/rcupdate.h>
#include <veska/read_write.h>
#include <veska/readdir.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/uaccess.h>

#include "pid_files.h"

namespace {

constexpr int PROC_PID_MAX = 32768;
constexpr loff_t PROC_PIDS_END = PROC_PIDS_POS + 2 + PROC_PID_MAX;

using instantiate_fn = int (*)(inode *dir, dentry *d, task_struct *task, const void *arg);

}  // namespace

task_struct *proc_inode_task(const inode *ino) { return get_pid_task(PROC_I(ino)->pid, PIDTYPE_PID); }

namespace {

bool task_dumpable(task_struct *task) {
  mm_struct *mm = task->mm;
  return mm && mm_get_dumpable(mm) == 1;
}

}  // namespace

// Directories of mode 0555 and the files of a dumpable task belong to the
// task's effective user; everything else to root.
void proc_owner_apply(inode *ino, task_struct *task, u32 *uid, u32 *gid) {
  if ((ino->i_mode == (S_IFDIR | 0555)) || task_dumpable(task)) {
    const cred *c = task->real_cred;
    *uid = c->euid;
    *gid = c->egid;
  } else {
    *uid = 0;
    *gid = 0;
  }
}

bool proc_pid_visible(pid_ns_record *ns, task_struct *task, int minimum) {
  if (ns->hide_pid < minimum) return true;
  if (in_group_p(ns->pid_gid)) return true;
  return ptrace_access_allowed(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
}

inode *proc_pid_inode_make(super_block *sb, task_struct *task) {
  inode *ino = new_inode(sb);
  if (!ino) return nullptr;
  proc_inode_info *ei = PROC_I(ino);
  ino->i_ino = get_next_ino();
  ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
  ino->i_op = &proc_pid_default_inode_ops;
  ei->pid = get_task_pid(task, PIDTYPE_PID);
  if (!ei->pid) {
    iput(ino);
    return nullptr;
  }
  if (task_dumpable(task)) {
    ino->i_uid = task->real_cred->euid;
    ino->i_gid = task->real_cred->egid;
  }
  return ino;
}

// --- dentry rules ---------------------------------------------------------------

namespace {

// A task is freed only a grace period after it was reaped, so the checks
// below that do not sleep read it inside the read section instead of
// taking and dropping a reference.
int proc_pid_dentry_revalidate(dentry *d, unsigned int flags) {
  if (flags & LOOKUP_RCU) return -ECHILD;
  inode *ino = d_inode(d);
  rcu_read_guard g;
  task_struct *task = pid_task(PROC_I(ino)->pid, PIDTYPE_PID);
  if (!task) return 0;
  proc_owner_apply(ino, task, &ino->i_uid, &ino->i_gid);
  ino->i_mode &= ~(S_ISUID | S_ISGID);
  return 1;
}

}  // namespace

int proc_pid_dentry_delete(const dentry *d) {
  inode *ino = d_inode(d);
  return ino && !pid_task(PROC_I(ino)->pid, PIDTYPE_PID);
}

constinit const dentry_operations proc_pid_dentry_ops = {
    .d_revalidate = proc_pid_dentry_revalidate,
    .d_delete = proc_pid_dentry_delete,
};

int proc_pid_getattr(mnt *, dentry *d, inode_stat *stat) {
  inode *ino = d_inode(d);
  generic_fillattr(ino, stat);
  stat->uid = 0;
  stat->gid = 0;
  task_struct *task = proc_inode_task(ino);
  if (!task) return 0;
  int ret = 0;
  if (!proc_pid_visible(proc_sb_ns(ino->i_sb), task, 2)) ret = -ENOENT;
  else proc_owner_apply(ino, task, &stat->uid, &stat->gid);
  put_task_struct(task);
  return ret;
}

int proc_pid_setattr(dentry *d, inode_attr_change *attr) {
  if (attr->ia_valid & ATTR_MODE) return -EPERM;
  inode *ino = d_inode(d);
  int err = inode_change_ok(ino, attr);
  if (err) return err;
  setattr_copy(ino, attr);
  __mark_inode_dirty(ino, 7);
  return 0;
}

int proc_pid_dir_permission(inode *ino, int mask) {
  pid_ns_record *ns = proc_sb_ns(ino->i_sb);
  if (ns->hide_pid < 1) {
    // Every process is visible: only whether it still exists matters.
    rcu_read_guard g;
    if (!pid_task(PROC_I(ino)->pid, PIDTYPE_PID)) return -ESRCH;
  } else {
    task_struct *task = proc_inode_task(ino);
    if (!task) return -ESRCH;
    bool visible = proc_pid_visible(ns, task, 1);
    put_task_struct(task);
    if (!visible) return ns->hide_pid == 2 ? -ENOENT : -EPERM;
  }
  return generic_permission(ino, mask);
}

constinit const inode_operations proc_pid_default_inode_ops = {.setattr = proc_pid_setattr};

// --- single-record files ----------------------------------------------------------

namespace {

int proc_single_show(seq_file *m, void *) {
  inode *ino = (inode *)m->private_;
  task_struct *task = proc_inode_task(ino);
  if (!task) return -ESRCH;
  proc_inode_info *ei = PROC_I(ino);
  int ret = ei->op.proc_show(m, proc_sb_ns(ino->i_sb), ei->pid, task);
  put_task_struct(task);
  return ret;
}

int proc_single_show_open(inode *ino, file *f) { return single_open(f, proc_single_show, ino); }

}  // namespace

constinit const file_operations proc_single_show_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_single_show_open,
    .release = single_release,
};

// --- listing helper --------------------------------------------------------------

bool proc_emit_cached(file *f, dir_iter_ctx *ctx, const char *name, int len, instantiate_fn instantiate,
                      task_struct *task, const void *arg) {
  dentry *dir = f->f_path.dentry;
  hashed_name qname = HASHED_NAME_INIT(name, len);
  u64 ino = 1;
  unsigned type = DT_UNKNOWN;
  dentry *child = d_hash_and_lookup(dir, &qname);
  if (IS_ERR(child)) child = nullptr;
  if (!child) {
    qname.hash = full_name_hash(name, (unsigned)len);
    child = d_alloc(dir, &qname);
    if (child && instantiate(d_inode(dir), child, task, arg)) {
      dput(child);
      child = nullptr;
    }
  }
  if (child && d_inode(child)) {
    ino = d_inode(child)->i_ino;
    type = d_inode(child)->i_mode >> 12;
  }
  dput(child);
  return dir_emit(ctx, name, len, ino, type);
}

// "." and ".." at positions 0 and 1; false when the buffer is full.
bool proc_emit_dots(file *f, dir_iter_ctx *ctx) {
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, file_inode(f)->i_ino, DT_DIR)) return false;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit(ctx, "..", 2, d_inode(f->f_path.dentry->d_parent)->i_ino, DT_DIR)) return false;
    ctx->pos = 2;
  }
  return true;
}

void proc_dentry_attach(dentry *d, inode *ino) {
  d_set_d_op(d, &proc_pid_dentry_ops);
  d_add(d, ino);
}

int proc_revalidate_once(dentry *d) { return proc_pid_dentry_revalidate(d, 0) ? 0 : -ENOENT; }

namespace {

// --- table-driven entries ------------------------------------------------------------

int proc_pid_entry_instantiate(inode *dir, dentry *d, task_struct *task, const void *arg) {
  auto *p = (const proc_pid_entry *)arg;
  inode *ino = proc_pid_inode_make(dir->i_sb, task);
  if (!ino) return -ENOENT;
  ino->i_mode = p->mode;
  if (S_ISDIR(ino->i_mode)) set_nlink(ino, 2);
  if (p->iop) ino->i_op = p->iop;
  if (p->fop) ino->i_fop = p->fop;
  PROC_I(ino)->op = p->op;
  proc_dentry_attach(d, ino);
  return proc_revalidate_once(d);
}

}  // namespace

dentry *proc_pid_entry_lookup(inode *dir, dentry *d, const proc_pid_entry *table, unsigned count) {
  task_struct *task = proc_inode_task(dir);
  if (!task) return ERR_PTR(-ENOENT);
  int err = -ENOENT;
  for (unsigned i = 0; i < count; i++) {
    const proc_pid_entry *p = &table[i];
    if (p->len != d->d_name.len || memcmp(p->name, d->d_name.name, p->len)) continue;
    err = proc_pid_entry_instantiate(dir, d, task, p);
    break;
  }
  put_task_struct(task);
  return err ? (dentry *)ERR_PTR(err) : nullptr;
}

int proc_pid_entry_readdir(file *f, dir_iter_ctx *ctx, const proc_pid_entry *table, unsigned count) {
  task_struct *task = proc_inode_task(file_inode(f));
  if (!task) return -ENOENT;
  if (proc_emit_dots(f, ctx) && ctx->pos < (loff_t)count + 2) {
    for (const proc_pid_entry *p = table + (ctx->pos - 2); p < table + count; p++) {
      if (!proc_emit_cached(f, ctx, p->name, (int)p->len, proc_pid_entry_instantiate, task, p)) break;
      ctx->pos++;
    }
  }
  put_task_struct(task);
  return 0;
}

// --- the process and thread directories -----------------------------------------------

namespace {

int proc_tgid_dir_instantiate(inode *dir, dentry *d, task_struct *task, const void *);
int proc_tid_dir_instantiate(inode *dir, dentry *d, task_struct *task, const void *);

dentry *proc_task_dir_lookup(inode *dir, dentry *d, unsigned int);
int proc_task_dir_readdir(file *f, dir_iter_ctx *ctx);
int proc_task_dir_getattr(mnt *m, dentry *d, inode_stat *stat);

constinit const inode_operations proc_task_dir_inode_ops = {
    .lookup = proc_task_dir_lookup,
    .permission = proc_pid_dir_permission,
    .setattr = proc_pid_setattr,
    .getattr = proc_task_dir_getattr,
};
constinit const file_operations proc_task_dir_file_ops = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_task_dir_readdir,
};

#define PID_ROW(NAME, MODE, IOP, FOP, OP) {NAME, sizeof(NAME) - 1, MODE, IOP, FOP, OP}
#define DIR_ROW(NAME, MODE, IOP, FOP) PID_ROW(NAME, (S_IFDIR | (MODE)), IOP, FOP, {})
#define REG_ROW(NAME, MODE, FOP) PID_ROW(NAME, (S_IFREG | (MODE)), nullptr, FOP, {})
#define SHOW_ROW(NAME, MODE, SHOW) \
  PID_ROW(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_show_file_ops, {.proc_show = SHOW})

#define LINK_ROW(NAME, GET) \
  PID_ROW(NAME, (S_IFLNK | 0777), &proc_pid_link_inode_ops, nullptr, {.proc_get_link = GET})

// The rows of the per-process directories, in their fixed order.
constinit const proc_pid_entry proc_tgid_entries[] = {
    DIR_ROW("task", 0555, &proc_task_dir_inode_ops, &proc_task_dir_file_ops),
    DIR_ROW("fd", 0500, &proc_fd_dir_inode_ops, &proc_fd_dir_file_ops),
    DIR_ROW("map_files", 0500, &proc_map_files_dir_inode_ops, &proc_map_files_dir_file_ops),
    DIR_ROW("fdinfo", 0500, &proc_fdinfo_dir_inode_ops, &proc_fdinfo_dir_file_ops),
    DIR_ROW("ns", 0511, &proc_ns_dir_inode_ops, &proc_ns_dir_file_ops),
    DIR_ROW("net", 0555, &proc_net_dir_inode_ops, &proc_net_dir_file_ops),
    REG_ROW("environ", 0400, &proc_environ_file_ops),
    SHOW_ROW("auxv", 0400, proc_auxv_show),
    SHOW_ROW("status", 0444, proc_status_show),
    SHOW_ROW("personality", 0400, proc_personality_show),
    SHOW_ROW("limits", 0444, proc_limits_show),
    REG_ROW("comm", 0644, &proc_comm_file_ops),
    SHOW_ROW("syscall", 0400, proc_syscall_show),
    REG_ROW("cmdline", 0444, &proc_cmdline_file_ops),
    SHOW_ROW("stat", 0444, proc_process_stat_show),
    SHOW_ROW("statm", 0444, proc_statm_show),
    REG_ROW("maps", 0444, &proc_process_maps_file_ops),
    REG_ROW("mem", 0600, &proc_mem_file_ops),
    LINK_ROW("cwd", proc_cwd_get_link),
    LINK_ROW("root", proc_root_get_link),
    LINK_ROW("exe", proc_exe_get_link),
    REG_ROW("mounts", 0444, &proc_mounts_file_ops),
    REG_ROW("mountinfo", 0444, &proc_mountinfo_file_ops),
    REG_ROW("mountstats", 0400, &proc_mountstats_file_ops),
    SHOW_ROW("oom_score", 0444, proc_oom_score_show),
    REG_ROW("oom_adj", 0644, &proc_oom_adj_file_ops),
    REG_ROW("oom_score_adj", 0644, &proc_oom_score_adj_file_ops),
    REG_ROW("coredump_filter", 0644, &proc_dump_filter_file_ops),
};
constinit const proc_pid_entry proc_tid_entries[] = {
    DIR_ROW("fd", 0500, &proc_fd_dir_inode_ops, &proc_fd_dir_file_ops),
    DIR_ROW("fdinfo", 0500, &proc_fdinfo_dir_inode_ops, &proc_fdinfo_dir_file_ops),
    DIR_ROW("ns", 0511, &proc_ns_dir_inode_ops, &proc_ns_dir_file_ops),
    DIR_ROW("net", 0555, &proc_net_dir_inode_ops, &proc_net_dir_file_ops),
    REG_ROW("environ", 0400, &proc_environ_file_ops),
    SHOW_ROW("auxv", 0400, proc_auxv_show),
    SHOW_ROW("status", 0444, proc_status_show),
    SHOW_ROW("personality", 0400, proc_personality_show),
    SHOW_ROW("limits", 0444, proc_limits_show),
    REG_ROW("comm", 0644, &proc_comm_file_ops),
    SHOW_ROW("syscall", 0400, proc_syscall_show),
    REG_ROW("cmdline", 0444, &proc_cmdline_file_ops),
    SHOW_ROW("stat", 0444, proc_thread_stat_show),
    SHOW_ROW("statm", 0444, proc_statm_show),
    REG_ROW("maps", 0444, &proc_thread_maps_file_ops),
    REG_ROW("mem", 0600, &proc_mem_file_ops),
    LINK_ROW("cwd", proc_cwd_get_link),
    LINK_ROW("root", proc_root_get_link),
    LINK_ROW("exe", proc_exe_get_link),
    REG_ROW("mounts", 0444, &proc_mounts_file_ops),
    REG_ROW("mountinfo", 0444, &proc_mountinfo_file_ops),
    SHOW_ROW("oom_score", 0444, proc_oom_score_show),
    REG_ROW("oom_adj", 0644, &proc_oom_adj_file_ops),
    REG_ROW("oom_score_adj", 0644, &proc_oom_score_adj_file_ops),
};
constexpr unsigned TGID_COUNT = sizeof(proc_tgid_entries) / sizeof(proc_tgid_entries[0]);
constexpr unsigned TID_COUNT = sizeof(proc_tid_entries) / sizeof(proc_tid_entries[0]);

constexpr unsigned dir_rows(const proc_pid_entry *t, unsigned n) {
  unsigned c = 0;
  for (unsigned i = 0; i < n; i++) c += S_ISDIR(t[i].mode);
  return c;
}

dentry *proc_tgid_dir_lookup(inode *dir, dentry *d, unsigned int) {
  return proc_pid_entry_lookup(dir, d, proc_tgid_entries, TGID_COUNT);
}
int proc_tgid_dir_readdir(file *f, dir_iter_ctx *ctx) {
  return proc_pid_entry_readdir(f, ctx, proc_tgid_entries, TGID_COUNT);
}
dentry *proc_tid_dir_lookup(inode *dir, dentry *d, unsigned int) {
  return proc_pid_entry_lookup(dir, d, proc_tid_entries, TID_COUNT);
}
int proc_tid_dir_readdir(file *f, dir_iter_ctx *ctx) { return proc_pid_entry_readdir(f, ctx, proc_tid_entries, TID_COUNT); }

constinit const inode_operations proc_tgid_dir_inode_ops = {
    .lookup = proc_tgid_dir_lookup,
    .permission = proc_pid_dir_permission,
    .setattr = proc_pid_setattr,
    .getattr = proc_pid_getattr,
};
constinit const file_operations proc_tgid_dir_file_ops = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_tgid_dir_readdir,
};
constinit const inode_operations proc_tid_dir_inode_ops = {
    .lookup = proc_tid_dir_lookup,
    .setattr = proc_pid_setattr,
    .getattr = proc_pid_getattr,
};
constinit const file_operations proc_tid_dir_file_ops = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_tid_dir_readdir,
};

int proc_pid_dir_instantiate(inode *dir, dentry *d, task_struct *task, const inode_operations *iops,
                             const file_operations *fops, unsigned nlink) {
  inode *ino = proc_pid_inode_make(dir->i_sb, task);
  if (!ino) return -ENOENT;
  ino->i_mode = S_IFDIR | 0555;
  ino->i_op = iops;
  ino->i_fop = fops;
  ino->i_flags |= S_IMMUTABLE;
  set_nlink(ino, nlink);
  proc_dentry_attach(d, ino);
  return proc_revalidate_once(d);
}

int proc_tgid_dir_instantiate(inode *dir, dentry *d, task_struct *task, const void *) {
  return proc_pid_dir_instantiate(dir, d, task, &proc_tgid_dir_inode_ops, &proc_tgid_dir_file_ops,
                                  2 + dir_rows(proc_tgid_entries, TGID_COUNT));
}

int proc_tid_dir_instantiate(inode *dir, dentry *d, task_struct *task, const void *) {
  return proc_pid_dir_instantiate(dir, d, task, &proc_tid_dir_inode_ops, &proc_tid_dir_file_ops,
                                  2 + dir_rows(proc_tid_entries, TID_COUNT));
}

task_struct *task_in_ns(unsigned nr, pid_ns_record *ns) {
  if (nr == ~0u || nr > 0x7fffffffu) return nullptr;
  rcu_read_guard g;
  task_struct *task = task_find_by_pid_ns((int)nr, ns);
  if (task) get_task_struct(task);
  return task;
}

}  // namespace

dentry *proc_pids_lookup(inode *dir, dentry *d, unsigned int) {
  unsigned nr = proc_name_to_number((const char *)d->d_name.name, d->d_name.len);
  task_struct *task = task_in_ns(nr, proc_sb_ns(dir->i_sb));
  if (!task) return ERR_PTR(-ENOENT);
  int err = proc_tgid_dir_instantiate(dir, d, task, nullptr);
  put_task_struct(task);
  return err ? (dentry *)ERR_PTR(err) : nullptr;
}

namespace {

// The next thread-group leader with a number at or above nr.
task_struct *proc_tgid_iter_next(pid_ns_record *ns, int *nr, task_struct *prev) {
  if (prev) put_task_struct(prev);
  rcu_read_guard g;
  for (;;) {
    struct pid *pid = pid_find_next_ge(*nr, ns);
    if (!pid) return nullptr;
    *nr = pid_nr_ns(pid, ns);
    task_struct *task = pid_task(pid, PIDTYPE_PID);
    if (task && thread_group_leader(task)) {
      get_task_struct(task);
      return task;
    }
    (*nr)++;
  }
}

}  // namespace

int proc_pids_readdir(file *f, dir_iter_ctx *ctx) {
  if (ctx->pos >= PROC_PIDS_END) return 0;
  pid_ns_record *ns = proc_sb_ns(file_inode(f)->i_sb);
  if (ctx->pos == PROC_PIDS_POS) {
    if (!dir_emit(ctx, "self", 4, d_inode(ns->proc_self)->i_ino, DT_LNK)) return 0;
    ctx->pos++;
  }
  if (ctx->pos == PROC_PIDS_POS + 1) {
    if (!dir_emit(ctx, "thread-self", 11, d_inode(ns->proc_thread_self)->i_ino, DT_LNK)) return 0;
    ctx->pos++;
  }
  int nr = (int)(ctx->pos - PROC_PIDS_POS - 2);
  for (task_struct *task = proc_tgid_iter_next(ns, &nr, nullptr); task;
       nr++, task = proc_tgid_iter_next(ns, &nr, task)) {
    if (!proc_pid_visible(ns, task, 2)) continue;
    ctx->pos = nr + PROC_PIDS_POS + 2;
    char name[12];
    int len = snprintf(name, sizeof(name), "%d", nr);
    if (!proc_emit_cached(f, ctx, name, len, proc_tgid_dir_instantiate, task, nullptr)) {
      put_task_struct(task);
      return 0;
    }
  }
  ctx->pos = PROC_PIDS_END;
  return 0;
}

// --- the "task" directory ---------------------------------------------------------

namespace {

dentry *proc_task_dir_lookup(inode *dir, dentry *d, unsigned int) {
  task_struct *leader = proc_inode_task(dir);
  if (!leader) return ERR_PTR(-ENOENT);
  unsigned nr = proc_name_to_number((const char *)d->d_name.name, d->d_name.len);
  task_struct *task = task_in_ns(nr, proc_sb_ns(dir->i_sb));
  int err = -ENOENT;
  if (task && task->signal == leader->signal) err = proc_tid_dir_instantiate(dir, d, task, nullptr);
  if (task) put_task_struct(task);
  put_task_struct(leader);
  return err ? (dentry *)ERR_PTR(err) : nullptr;
}

int proc_task_dir_getattr(mnt *, dentry *d, inode_stat *stat) {
  inode *ino = d_inode(d);
  generic_fillattr(ino, stat);
  task_struct *task = proc_inode_task(ino);
  if (task) {
    stat->nlink += (unsigned)task->signal->nr_threads;
    put_task_struct(task);
  }
  return 0;
}

int proc_task_dir_readdir(file *f, dir_iter_ctx *ctx) {
  inode *ino = file_inode(f);
  task_struct *leader = proc_inode_task(ino);
  if (!leader) return -ENOENT;
  if (!proc_emit_dots(f, ctx)) {
    put_task_struct(leader);
    return 0;
  }
  pid_ns_record *ns = proc_sb_ns(ino->i_sb);
  int tid = (int)f->f_version;
  f->f_version = 0;
  loff_t index = ctx->pos - 2;
  task_struct *task = nullptr;
  {
    rcu_read_guard g;
    if (index <= 0x7fffffff) {
      if (tid && index) {
        task_struct *t = task_find_by_pid_ns(tid, ns);
        if (t && t->signal == leader->signal) task = t;
      }
      if (!task && index < leader->signal->nr_threads) {
        task = leader;
        for (loff_t i = 0; i < index; i++) task = next_thread(task);
      }
    }
    if (task) get_task_struct(task);
  }
  while (task) {
    char name[12];
    int nr = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
    int len = snprintf(name, sizeof(name), "%d", nr);
    if (!proc_emit_cached(f, ctx, name, len, proc_tid_dir_instantiate, task, nullptr)) {
      f->f_version = (u64)nr;
      put_task_struct(task);
      break;
    }
    ctx->pos++;
    task_struct *next = nullptr;
    {
      rcu_read_guard g;
      if (pid_alive(task)) {
        task_struct *n = next_thread(task);
        if (n != leader->group_leader) {
          next = n;
          get_task_struct(next);
        }
      }
    }
    put_task_struct(task);
    task = next;
  }
  put_task_struct(leader);
  return 0;
}

}  // namespace

// --- flushing at exit -------------------------------------------------------------

namespace {
void proc_flush_name(dentry *dir, const char *name, bool keep) {
  hashed_name q = HASHED_NAME_INIT(name, strlen(name));
  dentry *d = d_hash_and_lookup(dir, &q);
  if (IS_ERR_OR_NULL(d)) return;
  if (!keep) d_invalidate(d);
  dput(d);
}
}  // namespace

void proc_task_dentries_flush(task_struct *task) {
  struct pid *pid = task_pid(task);
  if (!pid) return;
  for (unsigned i = 0; i <= pid->level; i++) {
    upid *u = &pid->numbers[i];
    mnt *m = u->ns->proc_mnt;
    if (!m) continue;
    char buf[13];
    snprintf(buf, sizeof(buf), "%d", u->nr);
    proc_flush_name(m->mnt_root, buf, false);
    if (thread_group_leader(task)) continue;
    snprintf(buf, sizeof(buf), "%d", task_tgid_nr_ns(task, u->ns));
    hashed_name q = HASHED_NAME_INIT(buf, strlen(buf));
    dentry *leader = d_hash_and_lookup(m->mnt_root, &q);
    if (IS_ERR_OR_NULL(leader)) continue;
    hashed_name qt = HASHED_NAME_INIT("task", 4);
    dentry *dir = d_hash_and_lookup(leader, &qt);
    if (!IS_ERR_OR_NULL(dir)) {
      snprintf(buf, sizeof(buf), "%d", u->nr);
      proc_flush_name(dir, buf, false);
      dput(dir);
    }
    dput(leader);
  }
}
