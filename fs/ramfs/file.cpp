// ramfs file contents live in the page cache and nowhere else: pages are
// made by the first write (or read as zeros), are never written back, and
// leave only through truncation or eviction. The mapping is marked
// unevictable at inode creation so reclaim never drops them.
#include <veska/splice.h>
#include <veska/fs.h>
#include <veska/libfs.h>
#include <veska/pagemap.h>
#include <veska/ramfs.h>
#include <veska/read_write.h>
#include <veska/writeback.h>

namespace {

// Dirty without write-back accounting: there is nowhere to write them.
int ramfs_set_page_dirty(page *p) { return set_page_dirty_flag_only(p); }

}  // namespace

constinit const address_space_operations ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = ramfs_set_page_dirty,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

constinit const file_operations ramfs_file_ops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};
