// ramfs file contents. The page cache is not part of this kernel yet, so a
// file's bytes live in whole zero-filled pages kept by page index in the
// inode's own mapping (its page tree and page count), with holes reading
// as zeros. The pages belong to the inode: truncation drops those beyond
// the new size, eviction drops all.
//
// Locking: writers and truncation hold the inode's i_mutex; readers do
// not need it on this one processor, since a page is only freed by
// truncation, which never runs between a reader's lookup and its copy
// (neither sleeps there).
#include <veska/err.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/libfs.h>
#include <veska/mm.h>
#include <veska/radix-tree.h>
#include <veska/ramfs.h>
#include <veska/read_write.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/uio.h>

namespace {

page *ramfs_page(address_space *m, unsigned long index) { return (page *)radix_tree_lookup(&m->page_tree, index); }

// The page at index, made when missing; null when memory ran out.
page *ramfs_page_get(address_space *m, unsigned long index) {
  page *p = ramfs_page(m, index);
  if (p) return p;
  p = alloc_page(GFP_KERNEL | __GFP_ZERO);
  if (!p) return nullptr;
  if (radix_tree_insert(&m->page_tree, index, p)) {
    __free_page(p);
    return nullptr;
  }
  m->nrpages++;
  return p;
}

// Drops the pages wholly beyond `size` and zeroes the tail of the last
// one, so that growing the file again reads zeros there.
void ramfs_truncate_pages(inode *ino, loff_t size) {
  address_space *m = &ino->i_data;
  unsigned long first = (unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
  for (;;) {
    void **slots[16];
    unsigned long indices[16];
    unsigned n = radix_tree_gang_lookup_slot(&m->page_tree, slots, indices, first, 16);
    if (!n) break;
    for (unsigned i = 0; i < n; i++) {
      page *p = (page *)radix_tree_delete(&m->page_tree, indices[i]);
      if (p) {
        __free_page(p);
        m->nrpages--;
      }
    }
  }
  if (size & (PAGE_SIZE - 1)) {
    page *p = ramfs_page(m, (unsigned long)(size >> PAGE_SHIFT));
    if (p) {
      size_t off = (size_t)(size & (PAGE_SIZE - 1));
      memset((char *)page_address(p) + off, 0, PAGE_SIZE - off);
    }
  }
}

ssize_t ramfs_file_read_iter(io_control_block *iocb, iov_iter *to) {
  file *f = iocb->ki_filp;
  inode *ino = file_inode(f);
  address_space *m = f->f_mapping;
  loff_t pos = iocb->ki_pos;
  ssize_t done = 0;
  while (iov_iter_count(to)) {
    loff_t size = i_size_read(ino);
    if (pos >= size) break;
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    size_t off = (size_t)(pos & (PAGE_SIZE - 1));
    size_t n = PAGE_SIZE - off;
    if ((loff_t)n > size - pos) n = (size_t)(size - pos);
    if (n > iov_iter_count(to)) n = iov_iter_count(to);
    page *p = ramfs_page(m, index);
    size_t copied = p ? copy_page_to_iter(p, off, n, to) : iov_iter_zero(n, to);
    done += (ssize_t)copied;
    pos += (loff_t)copied;
    if (copied < n) {
      if (!done) done = -EFAULT;
      break;
    }
  }
  iocb->ki_pos = pos;
  if (done >= 0 && !(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
  return done;
}

ssize_t ramfs_file_write_iter(io_control_block *iocb, iov_iter *from) {
  file *f = iocb->ki_filp;
  inode *ino = file_inode(f);
  address_space *m = f->f_mapping;
  mutex_guard g(&ino->i_mutex);
  if (iocb->ki_flags & IOCB_APPEND) iocb->ki_pos = i_size_read(ino);
  loff_t pos = iocb->ki_pos;
  size_t count = iov_iter_count(from);
  if (!count) return 0;
  if (pos >= ino->i_sb->s_maxbytes) return -EFBIG;
  if ((loff_t)count > ino->i_sb->s_maxbytes - pos) from->count = (size_t)(ino->i_sb->s_maxbytes - pos);
  ssize_t err = file_remove_privs(f);
  if (err) return err;
  err = file_update_time(f);
  if (err) return err;
  ssize_t done = 0;
  while (iov_iter_count(from)) {
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    size_t off = (size_t)(pos & (PAGE_SIZE - 1));
    size_t n = PAGE_SIZE - off;
    if (n > iov_iter_count(from)) n = iov_iter_count(from);
    page *p = ramfs_page_get(m, index);
    if (!p) {
      if (!done) done = -ENOMEM;
      break;
    }
    size_t copied = copy_page_from_iter(p, off, n, from);
    done += (ssize_t)copied;
    pos += (loff_t)copied;
    if (pos > i_size_read(ino)) i_size_write(ino, pos);
    if (copied < n) {
      if (!done) done = -EFAULT;
      break;
    }
  }
  iocb->ki_pos = pos;
  return done;
}

}  // namespace

int ramfs_setattr(dentry *d, inode_attr_change *attr) {
  inode *ino = d->d_inode;
  loff_t old = i_size_read(ino);
  int err = simple_setattr(d, attr);
  if (!err && (attr->ia_valid & ATTR_SIZE) && attr->ia_size < old) ramfs_truncate_pages(ino, attr->ia_size);
  return err;
}

constinit const file_operations ramfs_file_ops = {
    .llseek = generic_file_llseek,
    .read_iter = ramfs_file_read_iter,
    .write_iter = ramfs_file_write_iter,
    .fsync = noop_fsync,
};

void ramfs_file_data_free(inode *ino) {
  if (S_ISREG(ino->i_mode)) ramfs_truncate_pages(ino, 0);
}
