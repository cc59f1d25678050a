// /proc/<pid>/map_files: one symbolic link per file-backed mapping, named
// "start-end" by the mapping's addresses in hexadecimal and leading to the
// mapped file. Listing and looking up need the right to read the task's
// memory; following a link opens the file without the file's own
// permission check, so it also needs CAP_SYS_ADMIN.
#include "pid_files.h"

#include <veska/capability.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/flex_array.h>
#include <veska/kstrtox.h>
#include <veska/libfs.h>
#include <veska/mmap.h>
#include <veska/mm_struct.h>
#include <veska/namei.h>
#include <veska/ptrace.h>
#include <veska/read_write.h>
#include <veska/readdir.h>
#include <veska/sched.h>
#include <veska/sprintf.h>
#include <veska/stat.h>
#include <veska/string.h>

namespace {

constexpr unsigned MAP_FILES_ACCESS = PTRACE_MODE_READ | PTRACE_MODE_FSCREDS;

// Both addresses of a "%lx-%lx" name; false when two are not there.
bool map_files_name_parse(const dentry *d, unsigned long *start, unsigned long *end) {
  char name[32];
  if (d->d_name.len >= sizeof name) return false;
  memcpy(name, d->d_name.name, d->d_name.len);
  name[d->d_name.len] = '\0';
  return sscanf(name, "%lx-%lx", start, end) == 2;
}

// The file-backed mapping spanning exactly [start, end), under the mapping
// lock held for reading.
vm_area_struct *map_files_exact_vma(mm_struct *mm, unsigned long start, unsigned long end) {
  vm_area_struct *vma = find_vma(mm, start);
  if (vma && vma->vm_start == start && vma->vm_end == end && vma->vm_file) return vma;
  return nullptr;
}

int proc_map_file_get_link(dentry *d, path *out) {
  task_struct *task = proc_inode_task(d_inode(d));
  if (!task) return -ENOENT;
  mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm) return -ENOENT;
  unsigned long start, end;
  int err = -EINVAL;
  if (map_files_name_parse(d, &start, &end)) {
    err = -ENOENT;
    down_read(&mm->mmap_sem);
    if (vm_area_struct *vma = map_files_exact_vma(mm, start, end)) {
      *out = vma->vm_file->f_path;
      path_get(out);
      err = 0;
    }
    up_read(&mm->mmap_sem);
  }
  mmput(mm);
  return err;
}

const char *proc_map_file_follow(dentry *d, void **cookie) {
  if (!capable(CAP_SYS_ADMIN)) return (const char *)ERR_PTR(-EPERM);
  return proc_pid_link_follow(d, cookie);
}

constinit const inode_operations proc_map_file_link_inode_ops = {
    .follow_link = proc_map_file_follow,
    .readlink = proc_pid_link_readlink,
    .setattr = proc_pid_setattr,
};

int proc_map_file_revalidate(dentry *d, unsigned int flags) {
  if (flags & LOOKUP_RCU) return -ECHILD;
  inode *ino = d_inode(d);
  task_struct *task = proc_inode_task(ino);
  if (!task) return 0;
  int valid = 0;
  mm_struct *mm = task_mm_access(task, MAP_FILES_ACCESS);
  if (!IS_ERR_OR_NULL(mm)) {
    unsigned long start, end;
    if (map_files_name_parse(d, &start, &end)) {
      down_read(&mm->mmap_sem);
      valid = map_files_exact_vma(mm, start, end) != nullptr;
      up_read(&mm->mmap_sem);
    }
    mmput(mm);
  }
  if (valid) proc_owner_apply(ino, task, &ino->i_uid, &ino->i_gid);
  put_task_struct(task);
  return valid;
}

constinit const dentry_operations proc_map_file_dentry_ops = {
    .d_revalidate = proc_map_file_revalidate,
    .d_delete = proc_pid_dentry_delete,
};

// The link's mode tells how the mapped file was opened: owner read for
// reading, owner write for writing.
int proc_map_file_instantiate(inode *dir, dentry *d, task_struct *task, const void *arg) {
  unsigned fmode = (unsigned)(uintptr_t)arg;
  inode *ino = proc_pid_inode_make(dir->i_sb, task);
  if (!ino) return -ENOENT;
  PROC_I(ino)->op.proc_get_link = proc_map_file_get_link;
  ino->i_op = &proc_map_file_link_inode_ops;
  ino->i_size = 64;
  ino->i_mode = S_IFLNK;
  if (fmode & FMODE_READ) ino->i_mode |= 0400;
  if (fmode & FMODE_WRITE) ino->i_mode |= 0200;
  d_set_d_op(d, &proc_map_file_dentry_ops);
  d_add(d, ino);
  return 0;
}

dentry *proc_map_files_dir_lookup(inode *dir, dentry *d, unsigned int) {
  task_struct *task = proc_inode_task(dir);
  if (!task) return ERR_PTR(-ENOENT);
  int err = -EACCES;
  if (ptrace_access_allowed(task, MAP_FILES_ACCESS)) {
    err = -ENOENT;
    unsigned long start, end;
    mm_struct *mm = map_files_name_parse(d, &start, &end) ? get_task_mm(task) : nullptr;
    if (mm) {
      down_read(&mm->mmap_sem);
      if (vm_area_struct *vma = map_files_exact_vma(mm, start, end))
        err = proc_map_file_instantiate(dir, d, task, (const void *)(uintptr_t)vma->vm_file->f_mode);
      up_read(&mm->mmap_sem);
      mmput(mm);
    }
  }
  put_task_struct(task);
  return err ? (dentry *)ERR_PTR(err) : nullptr;
}

// What a listing needs of one mapping, copied out so that the names can be
// emitted (and their dentries made) after the mapping lock is released.
struct map_files_record {
  unsigned fmode;
  unsigned len;
  char name[20];  // "%lx-%lx": at most 17 characters here
};

// Positions 2, 3, ... stand for the first, second, ... file-backed mapping
// in address order.
int proc_map_files_dir_readdir(file *f, dir_iter_ctx *ctx) {
  task_struct *task = proc_inode_task(file_inode(f));
  if (!task) return -ENOENT;
  int ret = -EACCES;
  if (!ptrace_access_allowed(task, MAP_FILES_ACCESS)) goto out;
  ret = 0;
  if (!proc_emit_dots(f, ctx)) goto out;
  if (mm_struct *mm = get_task_mm(task)) {
    flex_array *fa = nullptr;
    unsigned nr = 0;
    {
      down_read(&mm->mmap_sem);
      unsigned skip = (unsigned)(ctx->pos - 2), seen = 0;
      for (vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
        if (vma->vm_file && seen++ >= skip) nr++;
      if (nr) {
        fa = flex_array_alloc(sizeof(map_files_record), nr, GFP_KERNEL);
        if (!fa || flex_array_prealloc(fa, 0, nr, GFP_KERNEL)) {
          ret = -ENOMEM;
          if (fa) flex_array_free(fa);
          fa = nullptr;
          nr = 0;
        }
      }
      seen = 0;
      unsigned i = 0;
      for (vm_area_struct *vma = mm->mmap; vma && i < nr; vma = vma->vm_next) {
        if (!vma->vm_file || seen++ < skip) continue;
        map_files_record r;
        r.fmode = vma->vm_file->f_mode;
        r.len = (unsigned)snprintf(r.name, sizeof r.name, "%lx-%lx", vma->vm_start, vma->vm_end);
        if (flex_array_put(fa, i++, &r, GFP_KERNEL)) break;  // cannot fail: every part exists
      }
      up_read(&mm->mmap_sem);
    }
    mmput(mm);
    for (unsigned i = 0; i < nr; i++) {
      auto *r = (map_files_record *)flex_array_get(fa, i);
      if (!proc_emit_cached(f, ctx, r->name, (int)r->len, proc_map_file_instantiate, task,
                            (const void *)(uintptr_t)r->fmode))
        break;
      ctx->pos++;
    }
    if (fa) flex_array_free(fa);
  }
out:
  put_task_struct(task);
  return ret;
}

}  // namespace

constinit const inode_operations proc_map_files_dir_inode_ops = {
    .lookup = proc_map_files_dir_lookup,
    .permission = proc_fd_dir_permission,
    .setattr = proc_pid_setattr,
};
constinit const file_operations proc_map_files_dir_file_ops = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_map_files_dir_readdir,
};
