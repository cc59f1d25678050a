// /proc: the tree of fixed entries that components register, and the
// services its file system offers them.
//
//   proc_dir_entry *d = proc_mkdir("driver/foo", nullptr);
//   proc_create_data("stats", 0, d, &foo_stats_ops, foo);
//   ...
//   remove_proc_subtree("driver/foo", nullptr);
//
// Removal waits until no caller is inside the entry's operations and calls
// the owner's release for files still open; after it the owner's data may go.
#pragma once
#include <veska/completion.h>
#include <veska/fs.h>
#include <veska/list.h>
#include <veska/rbtree.h>
#include <veska/spinlock.h>
#include <veska/types.h>

struct proc_entry_opener;
struct pid;
struct pid_ns_record;
struct sysctl_table;
struct sysctl_table_header;
struct seq_file;
struct task_struct;

struct proc_dir_entry {
  u32 low_ino;
  umode_t mode;
  u32 nlink;
  u32 uid;
  u32 gid;
  loff_t size;
  const inode_operations *proc_iops;
  const file_operations *proc_fops;
  proc_dir_entry *parent;
  rb_root subdir;
  rb_node subdir_node;
  void *data;
  int count;        // atomic; the tree holds one
  int in_use;       // atomic; negative once removal started
  completion *pde_unload_completion;
  list_head pde_openers;  // of proc_entry_opener, under pde_unload_lock
  spinlock_t pde_unload_lock;
  u8 namelen;
  const char *name;  // inline after the record; the root's is static
};

// The record behind every /proc inode.
struct proc_inode_info {
  struct pid *pid;
  unsigned int fd;
  union {
    int (*proc_get_link)(dentry *d, path *out);
    int (*proc_show)(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task);
  } op;
  proc_dir_entry *pde;
  sysctl_table_header *sysctl;
  sysctl_table *sysctl_entry;
  const void *ns_ops;
  inode vfs_inode;
};

static inline proc_inode_info *PROC_I(const inode *ino) {
  return container_of(const_cast<inode *>(ino), proc_inode_info, vfs_inode);
}
static inline proc_dir_entry *PDE(const inode *ino) { return PROC_I(ino)->pde; }

extern proc_dir_entry proc_root_entry;

// Creation: names may hold '/'-separated components below the parent (the
// root when null); every component but the last must exist.
proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                 const file_operations *fops, void *data);
static inline proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent,
                                          const file_operations *fops) {
  return proc_create_data(name, mode, parent, fops, nullptr);
}
proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data);
proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent);
proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *target);
proc_dir_entry *proc_mount_point_create(const char *name);

void remove_proc_entry(const char *name, proc_dir_entry *parent);
int remove_proc_subtree(const char *name, proc_dir_entry *parent);
void proc_remove(proc_dir_entry *entry);

void proc_set_size(proc_dir_entry *entry, loff_t size);
void proc_set_user(proc_dir_entry *entry, u32 uid, u32 gid);
void *PDE_DATA(const inode *ino);
void *proc_get_parent_data(const inode *ino);

// Counts used by the file system.
void proc_entry_get(proc_dir_entry *de);
void proc_entry_put(proc_dir_entry *de);
[[nodiscard]] bool proc_entry_use(proc_dir_entry *de);
void proc_entry_unuse(proc_dir_entry *de);
void proc_entry_drain(proc_dir_entry *de);
void proc_opener_close(proc_dir_entry *de, proc_entry_opener *op);

[[nodiscard]] int proc_inode_number_alloc(u32 *out);
void proc_inode_number_free(u32 number);
// The process-number rule: a decimal number without leading zeros, or ~0u.
unsigned proc_name_to_number(const char *name, unsigned len);

dentry *proc_dir_lookup(inode *dir, dentry *d, unsigned int flags);
dentry *proc_entry_lookup(proc_dir_entry *de, inode *dir, dentry *d);
int proc_dir_readdir(file *f, dir_iter_ctx *ctx);
int proc_entry_readdir(proc_dir_entry *de, file *f, dir_iter_ctx *ctx);

// The file system.
void proc_root_setup();
[[nodiscard]] int proc_pid_ns_mount(pid_ns_record *ns);
inode *proc_inode_get(super_block *sb, proc_dir_entry *de);
extern const super_operations proc_super_ops;
extern const file_operations proc_guarded_file_ops;

// Per-process directories.
dentry *proc_pids_lookup(inode *dir, dentry *d, unsigned int flags);
int proc_pids_readdir(file *f, dir_iter_ctx *ctx);
void proc_task_dentries_flush(task_struct *task);
inode *proc_pid_inode_make(super_block *sb, task_struct *task);
task_struct *proc_inode_task(const inode *ino);
pid_ns_record *proc_sb_ns(const super_block *sb);

// The system files and the pieces that fill /proc at start-up.
int proc_system_files_setup();
void proc_tty_setup();
// Told of each terminal driver that registers or unregisters.
struct tty_driver;
void proc_tty_driver_add(tty_driver *driver);
void proc_tty_driver_remove(tty_driver *driver);
void proc_sys_setup(proc_dir_entry *sys);
