// What the /proc files share among themselves.
#pragma once
#include <veska/proc_fs.h>

struct proc_entry_opener {
  file *f;
  list_head lh;
  int closing;
  completion *c;
};

proc_entry_opener *proc_opener_alloc();
void proc_opener_free(proc_entry_opener *op);
void proc_opener_add(proc_dir_entry *de, proc_entry_opener *op, file *f);
void proc_opener_release(proc_dir_entry *de, file *f);

extern const inode_operations proc_file_inode_ops;
extern const inode_operations proc_dir_inode_ops;
extern const file_operations proc_dir_file_ops;
extern const inode_operations proc_link_inode_ops;
extern const dentry_operations proc_pid_dentry_ops;

// The root directory and the pid namespace /proc shows.
extern const inode_operations proc_root_dir_inode_ops;
extern const file_operations proc_root_dir_file_ops;

// The super block operations' remount and options (root.cpp), the inode
// cache (inode.cpp), and the address space a task file reads (task_mmu.cpp).
int proc_remount_fs_op(super_block *sb, int *flags, char *data);
int proc_show_mount_options_op(seq_file *m, dentry *root);
void proc_inode_cache_init();
mm_struct *proc_task_mm_open(inode *ino, unsigned mode);

// Where the process directories start among the root's entries.
constexpr loff_t PROC_PIDS_POS = 256;
