// What the tmpfs page side and its file-system side share.
#pragma once
#include <veska/shmem_fs.h>
#include <veska/swapfile.h>
#include <veska/wait.h>

// Page-get modes: how far a lookup may go beyond the size and whether it
// creates pages.
struct pipe_info;

enum sgp_type { SGP_READ, SGP_CACHE, SGP_DIRTY, SGP_WRITE, SGP_FALLOC };

// Progress of a preallocation or hole punch, published in the inode's
// private pointer while it runs.
struct shmem_falloc {
  waitqueue_head *waitq;  // set only while a hole is punched
  unsigned long start, next;
  unsigned long nr_falloced;
  unsigned long nr_unswapped;
};

[[nodiscard]] int shmem_getpage(inode *ino, unsigned long index, page **pagep, sgp_type sgp, gfp_t gfp,
                                int *fault_type);
void shmem_recalc_inode(inode *ino);
void shmem_undo_range(inode *ino, loff_t lstart, loff_t lend, bool unfalloc);
int shmem_setattr(dentry *d, inode_attr_change *attr);
long shmem_fallocate(file *f, int mode, loff_t offset, loff_t len);
loff_t shmem_file_llseek(file *f, loff_t offset, int whence);
ssize_t shmem_file_read_iter(io_control_block *iocb, iov_iter *to);
ssize_t shmem_file_splice_read(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags);
int shmem_mmap(file *f, vm_area_struct *vma);
extern const address_space_operations shmem_aops;

// Page-cache slots of a file (mm/shmem_swap.cpp). A slot holds a page or
// the page's swap entry; these change one into the other in place, so the
// tree's nodes keep their counts and nothing is allocated.
[[nodiscard]] int shmem_add_to_page_cache(page *p, address_space *m, unsigned long index, void *expected);
[[nodiscard]] bool shmem_confirm_swap(address_space *m, unsigned long index, swap_entry swap);
[[nodiscard]] int shmem_free_swap(address_space *m, unsigned long index, void *radswap);
int shmem_writepage(page *p, writeback_request *wbc);
// A swap-cache page from a zone the file's allocation flags exclude is
// copied to an allowed one before it goes into the file.
[[nodiscard]] bool shmem_should_replace_page(page *p, gfp_t gfp);
[[nodiscard]] int shmem_replace_page(page **pagep, gfp_t gfp);
// Takes a file being evicted off the list of files with swapped pages.
void shmem_swaplist_del(shmem_inode_info *info);

static inline void shmem_file_accessed(file *f) {
  if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
}
