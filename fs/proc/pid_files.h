// The rows of the per-process directories and the files they name.
#pragma once
#include "internal.h"

// One row of a per-process directory. A table of rows is handed to the lookup and listing
// functions below together with its row count, so it needs no end row.
struct proc_pid_entry {
  const char *name;
  unsigned len;
  umode_t mode;
  const inode_operations *iop;
  const file_operations *fop;
  // Has exactly the type of the inode's own op member, so a row can carry a link getter such as
  // proc_cwd_get_link, which the link operations later call as op.proc_get_link.
  decltype(proc_inode_info::op) op;
};

using proc_show_fn = int (*)(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task);

extern const inode_operations proc_pid_default_inode_ops;
extern const file_operations proc_single_show_file_ops;
extern const file_operations proc_cmdline_file_ops;
extern const file_operations proc_process_maps_file_ops;
extern const file_operations proc_thread_maps_file_ops;

int proc_status_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task);
int proc_process_stat_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task);
int proc_thread_stat_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task);
int proc_statm_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task);
// The extra whole argument keeps this one from matching proc_show_fn, so it cannot be used
// directly where that type is expected.
int proc_task_stat_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task, int whole);

bool proc_pid_visible(pid_ns_record *ns, task_struct *task, int minimum);
int proc_pid_getattr(mnt *m, dentry *d, inode_stat *stat);
int proc_pid_setattr(dentry *d, inode_attr_change *attr);
int proc_pid_dir_permission(inode *ino, int mask);
dentry *proc_pid_entry_lookup(inode *dir, dentry *d, const proc_pid_entry *table, unsigned count);
int proc_pid_entry_readdir(file *f, dir_iter_ctx *ctx, const proc_pid_entry *table, unsigned count);
// False tells the caller to stop listing. The namespace directory then leaves ctx->pos where it
// is, so the next call starts again at the refused name.
bool proc_emit_cached(file *f, dir_iter_ctx *ctx, const char *name, int len,
                      int (*instantiate)(inode *dir, dentry *d, task_struct *task, const void *arg),
                      task_struct *task, const void *arg);

// Listing and attaching helpers of the per-process directories.
void proc_dentry_attach(dentry *d, inode *ino);
// proc_ns_link_instantiate returns this value as its own result, and the lookup above it turns
// anything but 0 into an error pointer.
int proc_revalidate_once(dentry *d);

void seq_print_signal_set(seq_file *m, const char *caption, const sigset_t *set);
void seq_print_cap_set(seq_file *m, const char *caption, u64 set);

extern const inode_operations proc_pid_link_inode_ops;
extern const file_operations proc_environ_file_ops;
extern const file_operations proc_mem_file_ops;
extern const file_operations proc_comm_file_ops;
extern const file_operations proc_oom_adj_file_ops;
extern const file_operations proc_oom_score_adj_file_ops;
extern const file_operations proc_dump_filter_file_ops;
extern const inode_operations proc_fd_dir_inode_ops;
extern const file_operations proc_fd_dir_file_ops;
extern const inode_operations proc_fdinfo_dir_inode_ops;
extern const inode_operations proc_ns_dir_inode_ops;
extern const file_operations proc_ns_dir_file_ops;
extern const inode_operations proc_net_dir_inode_ops;
extern const file_operations proc_net_dir_file_ops;
extern const file_operations proc_fdinfo_dir_file_ops;
int proc_limits_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task);
int proc_personality_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task);
int proc_auxv_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task);
int proc_oom_score_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task);
int proc_syscall_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task);
// On 0 the getter has stored a path with a reference that the caller must pass on or put. On an
// error *out holds nothing to release.
int proc_cwd_get_link(dentry *d, path *out);
int proc_root_get_link(dentry *d, path *out);
int proc_exe_get_link(dentry *d, path *out);
int proc_fd_dir_permission(inode *ino, int mask);
extern const inode_operations proc_map_files_dir_inode_ops;
extern const file_operations proc_map_files_dir_file_ops;
const char *proc_pid_link_follow(dentry *d, void **cookie);
int proc_pid_link_readlink(dentry *d, char *ubuf, int buflen);
int proc_pid_dentry_delete(const dentry *d);
// Covers positions 0 and 1. A listing may number its own entries from ctx->pos - 2, but only after
// this has returned true.
bool proc_emit_dots(file *f, dir_iter_ctx *ctx);
void proc_owner_apply(inode *ino, task_struct *task, u32 *uid, u32 *gid);
