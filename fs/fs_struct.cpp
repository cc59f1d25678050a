// Root and working directories: set with a reference on the new path
// taken first and the old one dropped after the sequence-counted swap, so
// a concurrent walker never sees a path without a reference.
#include <veska/fs_struct.h>
#include <veska/sched.h>
#include <veska/slab.h>

// Gives tasks a counted record of their root and working directory, which several tasks may share.
// Setters swap a path under the struct's lock while seq is odd; getters copy a path out and take
// its reference under the same lock. Copy, unshare and exit keep the users count, and the last
// user to leave frees the struct with its two path references. Code that follows or changes
// another task's fs pointer takes the task's alloc_lock first and the fs lock second.
fs_struct init_fs = {
    .users = 1,
    .seq = 0,
    .umask = 0022,
    .in_exec = 0,
    .lock = {},
    .root = {nullptr, nullptr},
    .pwd = {nullptr, nullptr},
};

namespace {

kmem_cache *fs_cachep;

void fs_write_begin(fs_struct *fs) {
  spin_lock(&fs->lock);
  // Odd while a write is in progress, for example 4, 5, then 6 at the end. The lock keeps other
  // writers out, so the plain read loses no increment.
  __atomic_store_n(&fs->seq, fs->seq + 1, __ATOMIC_RELEASE);
}

void fs_write_end(fs_struct *fs) {
  __atomic_store_n(&fs->seq, fs->seq + 1, __ATOMIC_RELEASE);
  spin_unlock(&fs->lock);
}

void fs_set(fs_struct *fs, path *slot, const path *p) {
  path_get(p);
  fs_write_begin(fs);
  path old = *slot;
  *slot = *p;
  fs_write_end(fs);
  // A slot that was never set, as in init_fs, holds no reference to drop.
  if (old.dentry) path_put(&old);
}

}  // namespace

void __init fs_struct_cache_init() {
  fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

int current_umask() { return current->fs->umask; }

void fs_set_root(fs_struct *fs, const path *p) { fs_set(fs, &fs->root, p); }
void fs_set_pwd(fs_struct *fs, const path *p) { fs_set(fs, &fs->pwd, p); }

void fs_get_root(fs_struct *fs, path *root) {
  spin_lock_guard g(&fs->lock);
  *root = fs->root;
  // Must happen before the lock goes: a setter could otherwise swap the slot and drop the last
  // reference to the path just copied.
  path_get(root);
}

void fs_get_pwd(fs_struct *fs, path *pwd) {
  spin_lock_guard g(&fs->lock);
  *pwd = fs->pwd;
  path_get(pwd);
}

fs_struct *fs_struct_copy(fs_struct *old) {
  fs_struct *fs = (fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
  if (!fs) return nullptr;
  fs->users = 1;
  fs->in_exec = 0;
  fs->seq = 0;
  spin_lock_init(&fs->lock);
  spin_lock_guard g(&old->lock);
  fs->umask = old->umask;
  fs->root = old->root;
  fs->pwd = old->pwd;
  // The copy owns references of its own; an empty slot is copied as it is.
  if (fs->root.dentry) path_get(&fs->root);
  if (fs->pwd.dentry) path_get(&fs->pwd);
  return fs;
}

void fs_struct_free(fs_struct *fs) {
  if (fs->root.dentry) path_put(&fs->root);
  if (fs->pwd.dentry) path_put(&fs->pwd);
  kmem_cache_free(fs_cachep, fs);
}

void task_fs_exit(task_struct *task) {
  fs_struct *fs = task->fs;
  if (!fs) return;
  bool last;
  {
    spin_lock_guard g(&task->alloc_lock);
    spin_lock_guard g2(&fs->lock);
    task->fs = nullptr;
    last = --fs->users == 0;
  }
  // Freed after both guards have ended, since fs->lock lies inside the struct.
  if (last) fs_struct_free(fs);
}

int unshare_fs_struct() {
  fs_struct *fs = current->fs;
  // Copied before anything is changed, so a failed allocation leaves the task on its old struct.
  fs_struct *new_fs = fs_struct_copy(fs);
  if (!new_fs) return -ENOMEM;
  bool last;
  {
    spin_lock_guard g(&current->alloc_lock);
    spin_lock_guard g2(&fs->lock);
    last = --fs->users == 0;
    current->fs = new_fs;
  }
  if (last) fs_struct_free(fs);
  return 0;
}

void fs_replace_root_everywhere(const path *old_root, const path *new_root) {
  int count = 0;
  auto replace_in = [&](task_struct *t) {
    spin_lock_guard tl(&t->alloc_lock);
    fs_struct *fs = t->fs;
    if (!fs) return;
    fs_write_begin(fs);
    if (path_equal(&fs->root, old_root)) {
      // One new reference for each slot replaced. A task with root and pwd both at the old root
      // adds 2 to count, and two old references are dropped after the walk.
      path_get(new_root);
      fs->root = *new_root;
      count++;
    }
    if (path_equal(&fs->pwd, old_root)) {
      path_get(new_root);
      fs->pwd = *new_root;
      count++;
    }
    fs_write_end(fs);
  };
  {
    rcu_read_guard rg;
    task_struct *p, *t;
    replace_in(&init_task);
    for_each_process(p) for_each_thread_of(p, t) replace_in(t);
  }
  // The old root stays referenced throughout the walk.
  while (count--) path_put(old_root);
}
