// The second ramfs of the file-layer self-tests.
#include <veska/err.h>
#include "vfs_test.h"

// Mounts a second ramfs for a test and takes it down again, and supplies two sets of file
// operations that use_fixture_ops puts on an existing inode: a file kept in one growing kernel
// buffer, and a directory listed from its dentry's children. The constructor leaves m null and ok
// false on each failure path, so the destructor undoes only a mount that mount_add accepted.
mounted_ramfs::mounted_ramfs(const char *where) {
  file_system_type *type = get_fs_type("ramfs");
  if (!type) return;
  mnt *nm = vfs_kern_mount(type, 0, "ramfs", nullptr);
  fs_type_put(type);
  if (IS_ERR(nm)) return;
  path p;
  if (kern_path(where, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p)) {
    mntput(nm);
    return;
  }
  // On success the mount tree keeps the new mount's reference.
  int err = mount_add(nm, &p, 0);
  path_put(&p);
  if (err) {
    mntput(nm);
    return;
  }
  m = nm;
  ok = true;
}

mounted_ramfs::~mounted_ramfs() {
  if (!m) return;
  mount_tree_lock();
  mnt_umount_tree(m, UMT_SYNC);
  mount_tree_unlock();
}

// ---------------------------------------------------------------------------
// Fixtures.

#include <veska/file.h>
#include <veska/libfs.h>
#include <veska/readdir.h>
#include <veska/slab.h>

namespace {

struct memfile {
  char *data;
  size_t cap;
};

// Allocated zeroed on first use, so a new file starts with no buffer and cap 0; null when memory
// runs out.
memfile *memfile_of(inode *ino) {
  if (!ino->i_private) ino->i_private = kzalloc(sizeof(memfile), GFP_KERNEL);
  return (memfile *)ino->i_private;
}

ssize_t memfile_read(file *f, char *ubuf, size_t count, loff_t *pos) {
  inode *ino = f->f_inode;
  memfile *m = memfile_of(ino);
  if (!m) return -ENOMEM;
  if (*pos >= ino->i_size) return 0;
  size_t n = min(count, (size_t)(ino->i_size - *pos));
  size_t done = 0;
  while (done < n) {
    // Bytes never written (a hole, or beyond the buffer) read as zeros.
    loff_t at = *pos + (loff_t)done;
    size_t chunk;
    u32 left;
    // With i_size 100 and cap 64, a full read copies 64 bytes from the buffer and then clears 36
    // in the caller's.
    if ((size_t)at < m->cap) {
      chunk = min(n - done, m->cap - (size_t)at);
      left = copy_to_user((u32)(uintptr_t)ubuf + (u32)done, m->data + at, (u32)chunk);
    } else {
      chunk = n - done;
      left = clear_user((u32)(uintptr_t)ubuf + (u32)done, (u32)chunk);
    }
    done += chunk - left;
    // A fault part way ends the loop, and the bytes already copied are still reported.
    if (left) break;
  }
  if (!done) return -EFAULT;
  *pos += (loff_t)done;
  return (ssize_t)done;
}

ssize_t memfile_write(file *f, const char *ubuf, size_t count, loff_t *pos) {
  inode *ino = f->f_inode;
  memfile *m = memfile_of(ino);
  if (!m) return -ENOMEM;
  // Must come before `end` is computed, since the append position decides how far the buffer has
  // to reach.
  if (f->f_flags & O_APPEND) *pos = ino->i_size;
  size_t end = (size_t)*pos + count;
  if (end > m->cap) {
    size_t cap = max(end, (size_t)64);
    char *nd = (char *)krealloc(m->data, cap, GFP_KERNEL);
    if (!nd) return -ENOMEM;
    // Zeroing from the old cap makes skipped ranges read as zeros: 10 bytes at 0 give cap 64, then
    // 10 bytes at 100 give cap 110 with 64..109 cleared before the copy.
    memset(nd + m->cap, 0, cap - m->cap);
    m->data = nd;
    m->cap = cap;
  }
  u32 left = copy_from_user(m->data + *pos, (u32)(uintptr_t)ubuf, (u32)count);
  size_t done = count - left;
  if (!done && count) return -EFAULT;
  *pos += (loff_t)done;
  if (*pos > ino->i_size) ino->i_size = *pos;
  return (ssize_t)done;
}

// Positions 0 and 1 stand for the dot entries and 2 onwards for the live children. When dir_emit
// refuses an entry the position stays on it, so the next call offers it again.
int listdir_iterate(file *f, dir_iter_ctx *ctx) {
  dentry *d = f->f_path.dentry;
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, d->d_inode->i_ino, DT_DIR)) return 0;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit(ctx, "..", 2, d->d_parent->d_inode->i_ino, DT_DIR)) return 0;
    ctx->pos = 2;
  }
  loff_t i = 2;
  list_head *p;
  list_for_each(p, &d->d_subdirs) {
    dentry *child = list_entry(p, dentry, d_child);
    if (!child->d_inode || d_unhashed(child)) continue;
    // Resuming at position 4 skips the children numbered 2 and 3; from there i and ctx->pos
    // advance together.
    if (i++ < ctx->pos) continue;
    if (!dir_emit(ctx, (const char *)child->d_name.name, (int)child->d_name.len, child->d_inode->i_ino,
                  child->d_inode->i_mode >> 12))
      return 0;
    ctx->pos++;
  }
  return 0;
}

}  // namespace

constinit const file_operations memfile_fops = {
    .llseek = generic_file_llseek,
    .read = memfile_read,
    .write = memfile_write,
};

constinit const file_operations listdir_fops = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate = listdir_iterate,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
};

// The change is made in the inode, so it outlives the path reference dropped here and applies to
// every name of that inode.
long use_fixture_ops(const char *name, const file_operations *fops) {
  path p;
  int err = kern_path(name, 0, &p);
  if (err) return err;
  p.dentry->d_inode->i_fop = fops;
  path_put(&p);
  return 0;
}
