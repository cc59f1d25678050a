// The simple file-system library: in-memory directories in the dentry
// cache, table-filled and pseudo super blocks, pinned internal mounts and
// the small shared operations.
#include <veska/blkdev.h>
#include <veska/buffer_head.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/kstrtox.h>
#include <veska/libfs.h>
#include <veska/mm.h>
#include <veska/pagemap.h>
#include <veska/writeback.h>
#include <mips/cacheflush.h>
#include <veska/mount.h>
#include <veska/open.h>
#include <veska/read_write.h>
#include <veska/readdir.h>
#include <veska/stat.h>
#include <veska/namei.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/uaccess.h>

int always_delete_dentry(const dentry *) { return 1; }

constinit const dentry_operations simple_dentry_operations = {.d_delete = always_delete_dentry};

ssize_t generic_read_dir(file *, char *, size_t, loff_t *) { return -EISDIR; }

int simple_open(inode *ino, file *f) {
  if (ino->i_private) f->private_data = ino->i_private;
  return 0;
}

int noop_fsync(file *, loff_t, loff_t, int) { return 0; }

int __generic_file_fsync(file *f, loff_t start, loff_t end, int datasync) {
  inode *ino = f->f_mapping->host;
  int err = filemap_write_and_wait_range(ino->i_mapping, start, end);
  if (err) return err;
  mutex_guard g(&ino->i_mutex);
  int ret = sync_mapping_buffers(ino->i_mapping);
  // Timestamps alone are left for a data-only sync.
  if (!(ino->i_state & ISTATE_DIRTY_ALL)) return ret;
  if (datasync && !(ino->i_state & ISTATE_DIRTY_DATASYNC)) return ret;
  err = sync_inode_metadata(ino, 1);
  if (ret == 0) ret = err;
  return ret;
}

int generic_file_fsync(file *f, loff_t start, loff_t end, int datasync) {
  int err = __generic_file_fsync(f, start, end, datasync);
  if (err) return err;
  // Data the device only holds in its cache is not yet safe.
  auto *bdev = (block_device *)f->f_mapping->host->i_sb->s_bdev;
  if (!bdev) return -ENXIO;
  return blkdev_issue_flush(bdev, GFP_KERNEL, nullptr);
}
int simple_nosetlease(file *, long, file_lock **, void **) { return -EINVAL; }

const char *simple_follow_link(dentry *d, void **) { return d->d_inode->i_link; }
void kfree_put_link(inode *, void *cookie) { kfree(cookie); }
void free_page_put_link(inode *, void *cookie) { free_pages((unsigned long)cookie, 0); }

int simple_empty(dentry *d) {
  dentry *child;
  list_for_each_entry(child, &d->d_subdirs, d_child) {
    if (child->d_inode && !d_unhashed(child)) return 0;
  }
  return 1;
}

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks) {
  if (!num_blocks) return 0;
  if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT) return -EINVAL;
  u64 last_fs_block = num_blocks - 1;
  u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
  if (last_fs_block > (~0ull >> (blocksize_bits - 9)) || last_fs_page > 0xffffffffull) return -EFBIG;
  return 0;
}

// ---------------------------------------------------------------------------
// In-memory directories.

dentry *simple_lookup(inode *dir, dentry *d, unsigned int) {
  if (d->d_name.len > NAME_MAX) return (dentry *)ERR_PTR(-ENAMETOOLONG);
  if (!d->d_sb->s_d_op) d_set_d_op_inline(d, &simple_dentry_operations);
  d_add(d, nullptr);
  (void)dir;
  return nullptr;
}

int simple_link(dentry *old_dentry, inode *dir, dentry *d) {
  inode *ino = old_dentry->d_inode;
  ino->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(ino->i_sb);
  inc_nlink(ino);
  ihold(ino);
  dget(d);
  d_instantiate(d, ino);
  return 0;
}

int simple_unlink(inode *dir, dentry *d) {
  inode *ino = d->d_inode;
  ino->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(ino->i_sb);
  drop_nlink(ino);
  dput(d);
  return 0;
}

int simple_rmdir(inode *dir, dentry *d) {
  if (!simple_empty(d)) return -ENOTEMPTY;
  drop_nlink(d->d_inode);
  (void)simple_unlink(dir, d);
  drop_nlink(dir);
  return 0;
}

int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry) {
  inode *ino = old_dentry->d_inode;
  bool they_are_dirs = d_is_dir(old_dentry);
  if (!simple_empty(new_dentry)) return -ENOTEMPTY;
  if (new_dentry->d_inode) {
    (void)simple_unlink(new_dir, new_dentry);
    if (they_are_dirs) {
      drop_nlink(new_dentry->d_inode);
      drop_nlink(old_dir);
    }
  } else if (they_are_dirs) {
    drop_nlink(old_dir);
    inc_nlink(new_dir);
  }
  old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = ino->i_ctime =
      current_fs_time(old_dir->i_sb);
  return 0;
}

// The cursor of an open directory: a "." child whose place in the list of
// children marks how far the reader has come.
int dcache_dir_open(inode *, file *f) {
  static const hashed_name cursor_name = {1, 0, (const unsigned char *)"."};
  f->private_data = d_alloc(f->f_path.dentry, &cursor_name);
  return f->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(inode *, file *f) {
  dput((dentry *)f->private_data);
  return 0;
}

loff_t dcache_dir_lseek(file *f, loff_t offset, int whence) {
  dentry *d = f->f_path.dentry;
  mutex_guard g(&d->d_inode->i_mutex);
  switch (whence) {
  case 1:
    offset += f->f_pos;
    [[fallthrough]];
  case 0:
    if (offset >= 0) break;
    [[fallthrough]];
  default:
    return -EINVAL;
  }
  if (offset != f->f_pos) {
    f->f_pos = offset;
    if (f->f_pos >= 2) {
      dentry *cursor = (dentry *)f->private_data;
      loff_t n = f->f_pos - 2;
      list_del(&cursor->d_child);
      list_head *p = d->d_subdirs.next;
      while (n && p != &d->d_subdirs) {
        dentry *next = list_entry(p, dentry, d_child);
        if (next->d_inode && !d_unhashed(next)) n--;
        p = p->next;
      }
      list_add_tail(&cursor->d_child, p);
    }
  }
  return offset;
}

int simple_statfs(dentry *d, fs_stats *buf) {
  buf->f_type = (u32)d->d_sb->s_magic;
  buf->f_bsize = PAGE_SIZE;
  buf->f_namelen = NAME_MAX;
  return 0;
}

int simple_getattr(mnt *, dentry *d, inode_stat *stat) {
  inode *ino = d->d_inode;
  generic_fillattr(ino, stat);
  stat->blocks = (u64)ino->i_mapping->nrpages << (PAGE_SHIFT - 9);
  return 0;
}

// Page-cache helpers of memory-only file systems: a page never read from
// anywhere is all zeros, and written pages are complete as soon as the copy
// ends.
int simple_readpage(file *, page *p) {
  clear_page(page_address(p));
  __flush_dcache_page(p);
  SetPageUptodate(p);
  unlock_page(p);
  return 0;
}

int simple_write_begin(file *, address_space *m, loff_t pos, unsigned len, unsigned flags, page **pagep, void **) {
  unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
  page *p = grab_cache_page_write_begin(m, index, flags);
  if (!p) return -ENOMEM;
  *pagep = p;
  if (!PageUptodate(p) && len != PAGE_SIZE) {
    unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
    char *k = (char *)page_address(p);
    memset(k, 0, from);
    memset(k + from + len, 0, PAGE_SIZE - from - len);
    __flush_dcache_page(p);
  }
  return 0;
}

int simple_write_end(file *, address_space *m, loff_t pos, unsigned len, unsigned copied, page *p, void *) {
  inode *ino = p->mapping ? p->mapping->host : m->host;
  loff_t last_pos = pos + copied;
  if (copied < len) {
    unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
    memset((char *)page_address(p) + from + copied, 0, len - copied);
    __flush_dcache_page(p);
  }
  SetPageUptodate(p);
  // The inode lock is held: nobody else changes the size under us.
  if (last_pos > ino->i_size) i_size_write(ino, last_pos);
  set_page_dirty(p);
  unlock_page(p);
  page_cache_release(p);
  return (int)copied;
}

int simple_setattr(dentry *d, inode_attr_change *attr) {
  inode *ino = d->d_inode;
  int error = inode_change_ok(ino, attr);
  if (error) return error;
  if (attr->ia_valid & ATTR_SIZE) truncate_setsize(ino, attr->ia_size);
  setattr_copy(ino, attr);
  mark_inode_dirty(ino);
  return 0;
}

namespace {

// The child after `from` in the list of children that is positive and
// hashed, or null.
dentry *next_positive(dentry *parent, list_head *from) {
  for (list_head *p = from->next; p != &parent->d_subdirs; p = p->next) {
    dentry *d = list_entry(p, dentry, d_child);
    if (d->d_inode && !d_unhashed(d)) return d;
  }
  return nullptr;
}

}  // namespace

int dcache_readdir(file *f, dir_iter_ctx *ctx) {
  dentry *d = f->f_path.dentry;
  dentry *cursor = (dentry *)f->private_data;
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, d->d_inode->i_ino, DT_DIR)) return 0;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit(ctx, "..", 2, d->d_parent->d_inode->i_ino, DT_DIR)) return 0;
    ctx->pos = 2;
  }
  if (ctx->pos == 2) list_move(&cursor->d_child, &d->d_subdirs);
  for (dentry *next = next_positive(d, &cursor->d_child); next; next = next_positive(d, &cursor->d_child)) {
    // The cursor keeps the place while the actor runs.
    if (!dir_emit(ctx, d_name_str(next), (int)next->d_name.len, next->d_inode->i_ino,
                  (next->d_inode->i_mode >> 12) & 15))
      return 0;
    list_move(&cursor->d_child, &next->d_child);
    ctx->pos++;
  }
  return 0;
}

constinit const inode_operations simple_dir_inode_operations = {.lookup = simple_lookup};

constinit const file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

constinit const inode_operations simple_symlink_inode_operations = {.follow_link = simple_follow_link,
                                                                  .readlink = generic_readlink};

constinit const super_operations simple_default_super_operations = {.statfs = simple_statfs};

// ---------------------------------------------------------------------------
// Permanently empty directories.

namespace {

loff_t empty_directory_llseek(file *f, loff_t offset, int whence) {
  // Only "." and ".." exist.
  return generic_file_llseek_size(f, offset, whence, 2, 2);
}

int empty_directory_iterate(file *f, dir_iter_ctx *ctx) {
  dentry *d = f->f_path.dentry;
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, d->d_inode->i_ino, DT_DIR)) return 0;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    if (!dir_emit(ctx, "..", 2, d->d_parent->d_inode->i_ino, DT_DIR)) return 0;
    ctx->pos = 2;
  }
  return 0;
}

dentry *empty_directory_lookup(inode *, dentry *, unsigned) { return (dentry *)ERR_PTR(-ENOENT); }
int empty_directory_setattr(dentry *, inode_attr_change *) { return -EPERM; }
int empty_directory_getattr(mnt *, dentry *d, inode_stat *stat) {
  generic_fillattr(d->d_inode, stat);
  return 0;
}
int empty_directory_setxattr(dentry *, const char *, const void *, size_t, int) { return -EOPNOTSUPP; }
ssize_t empty_directory_getxattr(dentry *, const char *, void *, size_t) { return -EOPNOTSUPP; }
ssize_t empty_directory_listxattr(dentry *, char *, size_t) { return -EOPNOTSUPP; }
int empty_directory_removexattr(dentry *, const char *) { return -EOPNOTSUPP; }

constinit const inode_operations empty_directory_inode_operations = {
    .lookup = empty_directory_lookup,
    .permission = generic_permission,
    .setattr = empty_directory_setattr,
    .getattr = empty_directory_getattr,
    .setxattr = empty_directory_setxattr,
    .getxattr = empty_directory_getxattr,
    .listxattr = empty_directory_listxattr,
    .removexattr = empty_directory_removexattr,
};

constinit const file_operations empty_directory_operations = {
    .llseek = empty_directory_llseek,
    .read = generic_read_dir,
    .iterate = empty_directory_iterate,
    .fsync = noop_fsync,
};

}  // namespace

void inode_make_empty_dir(inode *ino) {
  set_nlink(ino, 2);
  ino->i_mode = S_IFDIR | 0555;
  ino->i_uid = 0;
  ino->i_gid = 0;
  ino->i_rdev = 0;
  ino->i_size = 0;
  ino->i_blkbits = PAGE_SHIFT;
  ino->i_blocks = 0;
  ino->i_op = &empty_directory_inode_operations;
  ino->i_fop = &empty_directory_operations;
}

bool inode_is_empty_dir(const inode *ino) {
  return ino->i_op == &empty_directory_inode_operations && ino->i_fop == &empty_directory_operations;
}

// ---------------------------------------------------------------------------
// Super blocks from a table, pseudo mounts, pinned mounts.

int simple_fill_super(super_block *s, unsigned long magic, const simple_tree_entry *files) {
  s->s_blocksize = PAGE_SIZE;
  s->s_blocksize_bits = PAGE_SHIFT;
  s->s_magic = magic;
  s->s_op = &simple_default_super_operations;
  s->s_time_gran = 1;

  inode *ino = new_inode(s);
  if (!ino) return -ENOMEM;
  ino->i_ino = 1;
  ino->i_mode = S_IFDIR | 0755;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(s);
  ino->i_op = &simple_dir_inode_operations;
  ino->i_fop = &simple_dir_operations;
  set_nlink(ino, 2);
  dentry *root = d_make_root(ino);
  if (!root) return -ENOMEM;
  for (int i = 0; !(files->name && !files->name[0]); i++, files++) {
    if (!files->name) continue;
    if (i == 1)
      printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", "simple_fill_super",
             s->s_type->name);
    dentry *d = d_alloc_name(root, files->name);
    if (!d) goto out;
    ino = new_inode(s);
    if (!ino) {
      dput(d);
      goto out;
    }
    ino->i_mode = S_IFREG | (umode_t)files->mode;
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(s);
    ino->i_fop = files->ops;
    ino->i_ino = (unsigned long)i;
    d_add(d, ino);
  }
  s->s_root = root;
  return 0;
out:
  d_genocide(root);
  shrink_dcache_parent(root);
  dput(root);
  return -ENOMEM;
}

dentry *mount_pseudo(file_system_type *type, const char *name, const super_operations *ops,
                     const dentry_operations *dops, unsigned long magic) {
  super_block *s = sget(type, nullptr, set_anon_super, (int)SBF_NOUSER, nullptr);
  if (IS_ERR(s)) return (dentry *)s;
  s->s_maxbytes = 0x7ffffffffffLL;
  s->s_blocksize = PAGE_SIZE;
  s->s_blocksize_bits = PAGE_SHIFT;
  s->s_magic = magic;
  s->s_op = ops ? ops : &simple_default_super_operations;
  s->s_time_gran = 1;
  inode *root = new_inode(s);
  if (!root) goto fail;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
  root->i_atime = root->i_mtime = root->i_ctime = current_fs_time(s);
  {
    hashed_name d_name = {(u32)strlen(name), 0, (const unsigned char *)name};
    dentry *d = dentry_alloc_raw(s, &d_name);
    if (!d) {
      iput(root);
      goto fail;
    }
    d_instantiate(d, root);
    s->s_root = d;
  }
  s->s_d_op = dops;
  s->s_flags |= SBF_ACTIVE;
  return dget(s->s_root);
fail:
  deactivate_locked_super(s);
  return (dentry *)ERR_PTR(-ENOMEM);
}

namespace {
[[maybe_unused]] spinlock_t simple_pin_lock;
}

int simple_pin_fs(file_system_type *type, mnt **mount, int *count) {
  mnt *m = nullptr;
  spin_lock(&simple_pin_lock);
  if (!*mount) {
    spin_unlock(&simple_pin_lock);
    m = vfs_kern_mount(type, (int)SBF_KERNEL_MOUNT, type->name, nullptr);
    if (IS_ERR(m)) return (int)PTR_ERR(m);
    spin_lock(&simple_pin_lock);
    if (!*mount) *mount = m;
  }
  mntget(*mount);
  ++*count;
  spin_unlock(&simple_pin_lock);
  mntput(m);
  return 0;
}

void simple_release_fs(mnt **mount, int *count) {
  mnt *m;
  {
    spin_lock_guard g(&simple_pin_lock);
    m = *mount;
    if (!--*count) *mount = nullptr;
  }
  mntput(m);
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available) {
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  if ((u64)pos >= available) return 0;
  if (count > available - (size_t)pos) count = available - (size_t)pos;
  memcpy(to, (const char *)from + pos, count);
  *ppos = pos + (loff_t)count;
  return (ssize_t)count;
}

ssize_t simple_read_from_buffer(char *to, size_t count, loff_t *ppos, const void *from, size_t available) {
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  if ((u64)pos >= available || !count) return 0;
  if (count > available - (size_t)pos) count = available - (size_t)pos;
  size_t left = copy_to_user((u32)(uintptr_t)to, (const char *)from + pos, (u32)count);
  if (left == count) return -EFAULT;
  count -= left;
  *ppos = pos + (loff_t)count;
  return (ssize_t)count;
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const char *from, size_t count) {
  loff_t pos = *ppos;
  if (pos < 0) return -EINVAL;
  if ((u64)pos >= available || !count) return 0;
  if (count > available - (size_t)pos) count = available - (size_t)pos;
  // A range that fails the access check is zero-filled by the copy.
  size_t res = copy_from_user((char *)to + pos, (u32)(uintptr_t)from, (u32)count);
  if (res == count) return -EFAULT;
  count -= res;
  *ppos = pos + (loff_t)count;
  return (ssize_t)count;
}

// ---------------------------------------------------------------------------
// Transaction files.

namespace {
[[maybe_unused]] spinlock_t simple_transaction_lock;
}

char *simple_transaction_get(file *f, const char *ubuf, size_t size) {
  if (size > SIMPLE_TRANSACTION_LIMIT - 1) return (char *)ERR_PTR(-EFBIG);
  simple_transaction_page *ar = (simple_transaction_page *)get_zeroed_page(GFP_KERNEL);
  if (!ar) return (char *)ERR_PTR(-ENOMEM);
  {
    spin_lock_guard g(&simple_transaction_lock);
    // One write per open file.
    if (f->private_data) {
      free_pages((unsigned long)ar, 0);
      return (char *)ERR_PTR(-EBUSY);
    }
    f->private_data = ar;
  }
  if (copy_from_user(ar->data, (u32)(uintptr_t)ubuf, (u32)size)) return (char *)ERR_PTR(-EFAULT);
  return ar->data;
}

void simple_transaction_set(file *f, size_t n) {
  simple_transaction_page *ar = (simple_transaction_page *)f->private_data;
  BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
  // The answer is in place before its length can be seen.
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  ar->size = (u32)n;
}

ssize_t simple_transaction_read(file *f, char *ubuf, size_t size, loff_t *pos) {
  simple_transaction_page *ar = (simple_transaction_page *)f->private_data;
  if (!ar) return 0;
  return simple_read_from_buffer(ubuf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(inode *, file *f) {
  free_pages((unsigned long)f->private_data, 0);
  return 0;
}

// ---------------------------------------------------------------------------
// Single-value attribute files.

int simple_attr_open(inode *ino, file *f, int (*get)(void *, u64 *), int (*set)(void *, u64), const char *fmt) {
  simple_attr *attr = (simple_attr *)kmalloc(sizeof(*attr), GFP_KERNEL);
  if (!attr) return -ENOMEM;
  attr->get = get;
  attr->set = set;
  attr->data = ino->i_private;
  attr->fmt = fmt;
  attr->get_buf[0] = 0;
  __mutex_init(&attr->mutex, "&attr->mutex", nullptr);
  f->private_data = attr;
  return nonseekable_open(ino, f);
}

int simple_attr_release(inode *, file *f) {
  kfree(f->private_data);
  return 0;
}

ssize_t simple_attr_read(file *f, char *ubuf, size_t len, loff_t *ppos) {
  simple_attr *attr = (simple_attr *)f->private_data;
  if (!attr->get) return -EACCES;
  int ret = mutex_lock_interruptible(&attr->mutex);
  if (ret) return ret;
  size_t size;
  if (*ppos) {
    // A later read of the same pass serves the text already formatted.
    size = strlen(attr->get_buf);
  } else {
    u64 val;
    ret = attr->get(attr->data, &val);
    if (ret) {
      mutex_unlock(&attr->mutex);
      return ret;
    }
    size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
  }
  ssize_t r = simple_read_from_buffer(ubuf, len, ppos, attr->get_buf, size);
  mutex_unlock(&attr->mutex);
  return r;
}

ssize_t simple_attr_write(file *f, const char *ubuf, size_t len, loff_t *) {
  simple_attr *attr = (simple_attr *)f->private_data;
  if (!attr->set) return -EACCES;
  int ret = mutex_lock_interruptible(&attr->mutex);
  if (ret) return ret;
  ssize_t r = -EFAULT;
  size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
  if (!copy_from_user(attr->set_buf, (u32)(uintptr_t)ubuf, (u32)size)) {
    attr->set_buf[size] = '\0';
    u64 val = (u64)simple_strtoll(attr->set_buf, nullptr, 0);
    ret = attr->set(attr->data, val);
    r = ret ? ret : (ssize_t)len;  // the whole input counts as consumed
  }
  mutex_unlock(&attr->mutex);
  return r;
}

// ---------------------------------------------------------------------------
// Anonymous inodes.

namespace {
int anon_inode_set_page_dirty(page *) { return 0; }
}  // namespace

constinit const address_space_operations anon_inode_address_space_operations = {
    .set_page_dirty = anon_inode_set_page_dirty};

inode *alloc_anon_inode(super_block *s) {
  inode *ino = new_inode_unlisted(s);
  if (!ino) return (inode *)ERR_PTR(-ENOMEM);
  ino->i_ino = get_next_ino();
  ino->i_mapping->a_ops = &anon_inode_address_space_operations;
  // Dirty from the start, so that marking it dirty never queues it for
  // write-back.
  ino->i_state = ISTATE_DIRTY;
  ino->i_mode = S_IRUSR | S_IWUSR;
  ino->i_uid = current_fsuid_val();
  ino->i_gid = current_cred()->fsgid;
  ino->i_flags |= S_PRIVATE;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(s);
  return ino;
}

// ---------------------------------------------------------------------------
// File handles.

dentry *generic_fh_to_dentry(super_block *sb, const u32 *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen)) {
  if (fh_len < 2) return nullptr;
  inode *ino = nullptr;
  if (fh_type == 1 || fh_type == 2) ino = get_inode(sb, fid[0], fid[1]);
  return d_obtain_alias(ino);
}

dentry *generic_fh_to_parent(super_block *sb, const u32 *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen)) {
  if (fh_len <= 2) return nullptr;
  inode *ino = nullptr;
  if (fh_type == 2) ino = get_inode(sb, fid[2], fh_len > 3 ? fid[3] : 0);
  return d_obtain_alias(ino);
}
