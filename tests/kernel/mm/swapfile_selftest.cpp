// Swap files through a block map, on a small file system over the RAM test
// disk whose one file ("swapfile") has its blocks where the case puts them:
// a file with a hole is refused; a file in two runs of blocks becomes two
// extents, and the pages swapped to it land in the file's blocks on the
// disk and read back from there.
#include <veska/bdev.h>
#include <veska/buffer_head.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/libfs.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/page-flags.h>
#include <veska/pagemap.h>
#include <veska/radix-tree.h>
#include <veska/selftest.h>
#include <veska/shmem_fs.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/swap.h>
#include <veska/swapfile.h>
#include <veska/task_work.h>
#include <veska/writeback.h>
#include "swap_test.h"

namespace {

// The file's layout: its first half from device block FIRST_RUN on, its
// second half from SECOND_RUN on; HOLE (when set) is not mapped at all.
constexpr unsigned FILE_PAGES = 48, FIRST_RUN = 16, SECOND_RUN = 100;
constinit long hole_block = -1;

u64 file_block_to_device(sector_t b) { return b < FILE_PAGES / 2 ? FIRST_RUN + b : SECOND_RUN + (b - FILE_PAGES / 2); }

int blkmap_get_block(inode *ino, sector_t iblock, buffer_head *bh, int) {
  if (iblock >= FILE_PAGES || (long)iblock == hole_block) return 0;
  bh->b_bdev = (block_device *)ino->i_sb->s_bdev;
  bh->b_blocknr = file_block_to_device(iblock);
  set_buffer_mapped(bh);
  return 0;
}
int blkmap_readpage(file *, page *p) { return block_read_full_page(p, blkmap_get_block); }
unsigned long blkmap_bmap(address_space *m, unsigned long block) {
  return (unsigned long)generic_block_bmap(m, block, blkmap_get_block);
}
constinit const address_space_operations blkmap_aops = {
    .readpage = blkmap_readpage, .bmap = blkmap_bmap, .invalidatepage = block_invalidatepage};
constinit const file_operations blkmap_file_ops = {.llseek = generic_file_llseek, .read_iter = generic_file_read_iter};
constinit const super_operations blkmap_super_ops = {.drop_inode = generic_delete_inode, .statfs = simple_statfs};

int blkmap_fill_super(super_block *sb, void *, int) {
  if (!sb_set_blocksize(sb, PAGE_SIZE)) return -EINVAL;
  sb->s_op = &blkmap_super_ops;
  sb->s_time_gran = 1;
  inode *root = new_inode(sb);
  if (!root) return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  root->i_op = &simple_dir_inode_operations;
  root->i_fop = &simple_dir_operations;
  set_nlink(root, 2);
  sb->s_root = d_make_root(root);
  if (!sb->s_root) return -ENOMEM;
  inode *ino = new_inode(sb);
  if (!ino) return -ENOMEM;
  ino->i_ino = 2;
  ino->i_mode = S_IFREG | 0600;
  ino->i_size = (loff_t)FILE_PAGES * PAGE_SIZE;
  ino->i_blkbits = PAGE_SHIFT;
  ino->i_fop = &blkmap_file_ops;
  ino->i_data.a_ops = &blkmap_aops;
  mapping_set_gfp_mask(&ino->i_data, GFP_KERNEL);
  dentry *d = d_alloc_name(sb->s_root, "swapfile");
  if (!d) {
    iput(ino);
    return -ENOMEM;
  }
  // The file's dentry stays referenced until the super block goes.
  d_add(d, ino);
  sb->s_fs_info = d;
  return 0;
}

dentry *blkmap_mount(file_system_type *type, int flags, const char *dev, void *data) {
  return mount_bdev(type, flags, dev, data, blkmap_fill_super);
}

void blkmap_kill_sb(super_block *sb) {
  if (sb->s_fs_info) dput((dentry *)sb->s_fs_info);
  kill_block_super(sb);
}

file_system_type blkmap_fs_type = {
    .name = "swapfile-test",
    .fs_flags = FS_REQUIRES_DEV,
    .mount = blkmap_mount,
    .kill_sb = blkmap_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

// The file system mounted on "/t_swapfile" for the life of the object;
// the disk's first page (its swap header) copied into the file's first
// block.
struct blkmap_mount_point {
  mnt *m = nullptr;
  int err = 0;
  blkmap_mount_point(swap_test_disk &d) {
    for (unsigned s = 0; s < 8; s++) memcpy(test_disk_sector(d.td, FIRST_RUN * 8 + s, true), test_disk_sector(d.td, s, true), 512);
    (void)sys_mkdir(U("/t_swapfile"), 0755);
    mnt *nm = vfs_kern_mount(&blkmap_fs_type, 0, d.path, nullptr);
    if (IS_ERR(nm)) {
      err = (int)PTR_ERR(nm);
      return;
    }
    path p;
    err = kern_path("/t_swapfile", LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p);
    if (!err) {
      err = mount_add(nm, &p, 0);
      path_put(&p);
    }
    if (err) {
      mntput(nm);
      return;
    }
    m = nm;
  }
  ~blkmap_mount_point() {
    if (m) {
      mount_tree_lock();
      mnt_umount_tree(m, UMT_SYNC);
      mount_tree_unlock();
    }
    (void)sys_rmdir(U("/t_swapfile"));
  }
};

constexpr const char *SWAPFILE = "/t_swapfile/swapfile";

long swapfile_on() {
  kernel_buffers kb;
  return sys_swapon(U(SWAPFILE), 0);
}
long swapfile_off(swap_test_disk &d) {
  // The disk helper's swapoff lends the thread an address space.
  char saved[sizeof d.path];
  memcpy(saved, d.path, sizeof saved);
  strscpy(d.path, SWAPFILE, sizeof d.path);
  long r = d.swapoff();
  memcpy(d.path, saved, sizeof saved);
  return r;
}

swap_info *swapfile_area() {
  for (int t = 0; t < swap_area_count; t++) {
    swap_info *si = swap_areas[t];
    if ((si->flags & SWP_WRITEOK) && si->swap_file && !S_ISBLK(file_inode(si->swap_file)->i_mode)) return si;
  }
  return nullptr;
}

int count_extents(swap_info *si) {
  int n = 1;
  list_head *pos;
  list_for_each(pos, &si->first_swap_extent.list) n++;
  return n;
}

// Writes one tmpfs page out as reclaim would and waits for the write.
int write_out(address_space *m, unsigned long index) {
  page *p = find_lock_page(m, index);
  if (!p) return -ENOENT;
  (void)clear_page_dirty_for_io(p);
  writeback_request wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.nr_to_write = 1;
  wbc.for_reclaim = 1;
  int r = m->a_ops->writepage(p, &wbc);
  if (r == AOP_WRITEPAGE_ACTIVATE) unlock_page(p);
  wait_on_page_writeback(p);
  put_page(p);
  return r;
}

}  // namespace

SELFTEST(swap, swap_file_with_a_hole_is_refused) {
  kernel_buffers kb;
  swap_test_disk d(2048);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({.last_page = FILE_PAGES - 1});
  hole_block = 5;
  blkmap_mount_point mp(d);
  ASSERT_TRUE(mp.m);
  EXPECT_EQ(swapfile_on(), -EINVAL);
  EXPECT_TRUE(!swapfile_area());
  hole_block = -1;
}

SELFTEST(swap, swap_file_pages_go_to_its_blocks) {
  kernel_buffers kb;
  swap_test_disk d(2048);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({.last_page = FILE_PAGES - 1});
  hole_block = -1;
  blkmap_mount_point mp(d);
  ASSERT_TRUE(mp.m);
  ASSERT_TRUE(swapfile_on() == 0);
  swap_info *si = swapfile_area();
  ASSERT_TRUE(si);
  EXPECT_EQ(count_extents(si), 2);
  EXPECT_EQ(si->pages, FILE_PAGES - 1);
  EXPECT_TRUE(si->bdev && si->bdev->bd_disk == d.td->disk);

  // Enough tmpfs pages to reach the second run of blocks.
  constexpr unsigned long N = FILE_PAGES - 4;
  file *f = shmem_file_setup("swapfile-test", (loff_t)N * PAGE_SIZE, 0);
  ASSERT_TRUE(!IS_ERR(f));
  address_space *m = f->f_mapping;
  for (unsigned long i = 0; i < N; i++) {
    page *p = shmem_read_mapping_page_gfp(m, i, GFP_KERNEL);
    if (IS_ERR(p)) break;
    memset(page_address(p), (int)(0x40 + i), PAGE_SIZE);
    (void)set_page_dirty(p);
    put_page(p);
  }
  int on_disk = 0, second_run = 0;
  for (unsigned long i = 0; i < N; i++) {
    if (write_out(m, i)) continue;
    void *e = find_get_entry(m, i);
    if (!radix_tree_exceptional_entry(e)) {
      if (e) put_page((page *)e);
      continue;
    }
    swap_entry swap = radix_to_swp_entry(e);
    // The slot's page is the file's block of the same number.
    u64 block = file_block_to_device(swp_offset(swap));
    if (block >= SECOND_RUN) second_run++;
    const u8 *at = test_disk_sector(d.td, block * 8, false);
    if (at && at[0] == (u8)(0x40 + i) && test_disk_sector(d.td, block * 8 + 7, false)[511] == (u8)(0x40 + i))
      on_disk++;
    // Dropped from the swap cache: the read below comes from the disk.
    page *p = find_get_page(swap_address_space(swap), swap);
    if (p) {
      lock_page(p);
      if (PageSwapCache(p) && !PageWriteback(p)) swapcache_delete(p);
      unlock_page(p);
      put_page(p);
    }
  }
  EXPECT_EQ(on_disk, (int)N);
  EXPECT_TRUE(second_run > 0);
  int back = 0;
  for (unsigned long i = 0; i < N; i++) {
    page *p = shmem_read_mapping_page_gfp(m, i, GFP_KERNEL);
    if (IS_ERR(p)) continue;
    const u8 *k = (const u8 *)page_address(p);
    if (k[0] == (u8)(0x40 + i) && k[PAGE_SIZE - 1] == (u8)(0x40 + i)) back++;
    put_page(p);
  }
  EXPECT_EQ(back, (int)N);
  EXPECT_EQ(SHMEM_I(m->host)->swapped, 0u);
  EXPECT_EQ(si->inuse_pages, 0u);
  fput(f);
  task_works_run();
  fput_flush_delayed();
  EXPECT_EQ(swapfile_off(d), 0l);
}
