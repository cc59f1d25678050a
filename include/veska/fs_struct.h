// A task's root and working directories and its file-creation mask,
// shared by threads created with CLONE_FS and copied by fork otherwise.
// Lock-free walkers read root and pwd under `seq` and retry when it moved.
#pragma once
#include <veska/fs.h>

struct fs_struct {
  int users;
  unsigned int seq;  // odd while root or pwd is being changed
  int umask;
  int in_exec;
  [[no_unique_address]] spinlock_t lock;
  path root;
  path pwd;
};

extern fs_struct init_fs;

void __init fs_struct_cache_init();
int current_umask();
void fs_set_root(fs_struct *fs, const path *p);
void fs_set_pwd(fs_struct *fs, const path *p);
[[nodiscard]] fs_struct *fs_struct_copy(fs_struct *old);
void fs_struct_free(fs_struct *fs);
void task_fs_exit(task_struct *task);
[[nodiscard]] int unshare_fs_struct();
void fs_replace_root_everywhere(const path *old_root, const path *new_root);

// Snapshots that hold their own references.
void fs_get_root(fs_struct *fs, path *root);
void fs_get_pwd(fs_struct *fs, path *pwd);
