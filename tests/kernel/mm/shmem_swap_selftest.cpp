// tmpfs pages and swap on the RAM test disk: a page written out by reclaim
// leaves its swap entry in the file and its bytes in the slot, and comes
// back from the swap cache or from the disk; truncation frees the slots of
// swapped pages (bringing a partial one back to zero it); swapoff puts
// every swapped page back into its file; without swap write-out keeps the
// page.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/mmap.h>
#include <veska/gfp.h>
#include <veska/mutex.h>
#include <veska/open.h>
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
#include "../../mm/shmem_internal.h"
#include "mm_scope.h"
#include "swap_test.h"

namespace {

constexpr unsigned DISK_SECTORS = 2048;  // 256 slots

u8 pattern(unsigned long index, unsigned off) { return (u8)(0x30 + index * 7 + off % 251); }

void fill(address_space *m, unsigned long index) {
  page *p = shmem_read_mapping_page_gfp(m, index, GFP_KERNEL);
  if (IS_ERR(p)) return;
  u8 *k = (u8 *)page_address(p);
  for (unsigned i = 0; i < PAGE_SIZE; i++) k[i] = pattern(index, i);
  (void)set_page_dirty(p);
  put_page(p);
}

// Bytes [from, to) of the page hold the pattern, the rest up to `zero_to`
// zeros.
bool holds(const u8 *k, unsigned long index, unsigned to = PAGE_SIZE) {
  for (unsigned i = 0; i < PAGE_SIZE; i++)
    if (k[i] != (i < to ? pattern(index, i) : 0)) return false;
  return true;
}

// What reclaim does with a dirty tmpfs page: clear it for I/O and hand it
// to the file's write-out; then wait for the write to finish.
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

// The swap entry in the file's slot, or 0 when the slot holds a page or
// nothing.
swap_entry slot_swap(address_space *m, unsigned long index) {
  void *e = find_get_entry(m, index);
  if (!e) return 0;
  if (radix_tree_exceptional_entry(e)) return radix_to_swp_entry(e);
  put_page((page *)e);
  return 0;
}

u8 map_byte(swap_entry e) { return swap_areas[swp_type(e)]->swap_map[swp_offset(e)]; }

// Drops the swap-cache copy, so the next use reads the slot from disk.
void drop_cached(swap_entry e) {
  page *p = find_get_page(swap_address_space(e), e);
  if (!p) return;
  lock_page(p);
  wait_on_page_writeback(p);
  if (PageSwapCache(p)) swapcache_delete(p);
  unlock_page(p);
  put_page(p);
}

struct shmem_test_file {
  file *f;
  explicit shmem_test_file(unsigned pages) {
    f = shmem_file_setup("swaptest", (loff_t)pages * PAGE_SIZE, 0);
    if (IS_ERR(f)) f = nullptr;
  }
  ~shmem_test_file() {
    if (f) fput(f);
    task_works_run();
    fput_flush_delayed();
  }
  address_space *m() const { return f->f_mapping; }
  inode *ino() const { return f->f_mapping->host; }
  shmem_inode_info *info() const { return SHMEM_I(ino()); }
};

}  // namespace

SELFTEST(swap, tmpfs_page_out_and_back) {
  shmem_test_file t(2);
  if (!t.f) SELFTEST_SKIP("no memory for a tmpfs file");
  address_space *m = t.m();
  fill(m, 0);
  fill(m, 1);
  if (!swap_total_slots) {
    // No swap: the page stays, dirty again, and reclaim is told to keep it.
    EXPECT_EQ(write_out(m, 0), AOP_WRITEPAGE_ACTIVATE);
    page *p = find_get_page(m, 0);
    ASSERT_TRUE(p);
    EXPECT_TRUE(PageDirty(p));
    put_page(p);
  }
  swap_test_disk d(DISK_SECTORS);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE((d.swapon()) == (0l));
  swap_info *si = d.area();
  ASSERT_TRUE(si);

  ASSERT_TRUE((write_out(m, 1)) == (0));
  swap_entry e = slot_swap(m, 1);
  ASSERT_TRUE(e != 0);
  EXPECT_EQ(swp_type(e), (unsigned)si->type);
  EXPECT_EQ(map_byte(e) & ~SWAP_HAS_CACHE, SWAP_MAP_SHMEM);
  EXPECT_EQ(t.info()->swapped, 1u);
  EXPECT_EQ(t.info()->alloced, 2u);
  EXPECT_EQ(m->nrpages, 1ul);
  EXPECT_EQ(t.ino()->i_blocks, 16ull);
  // The slot's sectors hold the page.
  u8 *on_disk = test_disk_sector(d.td, swp_offset(e) * 8, false);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk[0], pattern(1, 0));
  EXPECT_EQ(test_disk_sector(d.td, swp_offset(e) * 8 + 7, false)[511], pattern(1, PAGE_SIZE - 1));
  EXPECT_EQ(si->inuse_pages, 1u);

  // Back from the swap cache first: no read.
  int before = d.td->nr_requests;
  page *p = shmem_read_mapping_page_gfp(m, 1, GFP_KERNEL);
  ASSERT_TRUE(!IS_ERR(p));
  EXPECT_EQ(d.td->nr_requests, before);
  EXPECT_TRUE(holds((u8 *)page_address(p), 1));
  EXPECT_TRUE(!PageSwapCache(p));
  EXPECT_TRUE(PageDirty(p));
  put_page(p);
  EXPECT_EQ(slot_swap(m, 1), 0ul);
  EXPECT_EQ(map_byte(e), 0);
  EXPECT_EQ(si->inuse_pages, 0u);
  EXPECT_EQ(t.info()->swapped, 0u);
  EXPECT_EQ(m->nrpages, 2ul);

  // Out again, the cached copy dropped: read from the slot on disk, and a
  // fault would count as major.
  ASSERT_TRUE((write_out(m, 1)) == (0));
  e = slot_swap(m, 1);
  ASSERT_TRUE(e != 0);
  drop_cached(e);
  EXPECT_EQ(map_byte(e), SWAP_MAP_SHMEM);
  before = d.td->nr_requests;
  int fault_type = 0;
  mutex_lock(&t.ino()->i_mutex);
  int err = shmem_getpage(t.ino(), 1, &p, SGP_CACHE, GFP_KERNEL, &fault_type);
  mutex_unlock(&t.ino()->i_mutex);
  ASSERT_TRUE((err) == (0));
  unlock_page(p);
  EXPECT_TRUE(d.td->nr_requests > before);
  EXPECT_EQ(fault_type, VM_FAULT_MAJOR);
  EXPECT_TRUE(holds((u8 *)page_address(p), 1));
  put_page(p);
  EXPECT_EQ(map_byte(e), 0);
  EXPECT_EQ(t.info()->swapped, 0u);

  // A file locked in memory keeps its pages.
  t.info()->flags |= SHMEM_LOCKED;
  EXPECT_EQ(write_out(m, 0), AOP_WRITEPAGE_ACTIVATE);
  t.info()->flags &= ~SHMEM_LOCKED;
  EXPECT_EQ(slot_swap(m, 0), 0ul);
}

SELFTEST(swap, tmpfs_truncation_frees_slots) {
  shmem_test_file t(3);
  if (!t.f) SELFTEST_SKIP("no memory for a tmpfs file");
  address_space *m = t.m();
  for (unsigned long i = 0; i < 3; i++) fill(m, i);
  swap_test_disk d(DISK_SECTORS);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE((d.swapon()) == (0l));
  swap_info *si = d.area();
  ASSERT_TRUE(si);
  ASSERT_TRUE((write_out(m, 1)) == (0));
  ASSERT_TRUE((write_out(m, 2)) == (0));
  swap_entry e1 = slot_swap(m, 1), e2 = slot_swap(m, 2);
  ASSERT_TRUE(e1 && e2);
  drop_cached(e1);
  EXPECT_EQ(si->inuse_pages, 2u);

  // To 5000 bytes: the last page's slot is freed, the second page comes
  // back from disk with bytes 904 on zeroed.
  inode *ino = t.ino();
  inode_attr_change a = {};
  a.ia_valid = ATTR_SIZE;
  a.ia_size = 5000;
  mutex_lock(&ino->i_mutex);
  EXPECT_EQ(notify_change(t.f->f_path.dentry, &a, nullptr), 0);
  mutex_unlock(&ino->i_mutex);
  EXPECT_EQ(slot_swap(m, 2), 0ul);
  EXPECT_EQ(find_get_entry(m, 2), (void *)nullptr);
  EXPECT_EQ(map_byte(e2), 0);
  EXPECT_EQ(map_byte(e1), 0);
  EXPECT_EQ(si->inuse_pages, 0u);
  EXPECT_EQ(t.info()->swapped, 0u);
  EXPECT_EQ(t.info()->alloced, 2u);
  EXPECT_EQ(ino->i_blocks, 16ull);
  page *p = find_get_page(m, 1);
  ASSERT_TRUE(p);
  EXPECT_TRUE(holds((u8 *)page_address(p), 1, 5000 - PAGE_SIZE));
  put_page(p);

  // Punching a hole over a swapped page frees its slot too.
  ASSERT_TRUE((write_out(m, 0)) == (0));
  swap_entry e0 = slot_swap(m, 0);
  ASSERT_TRUE(e0 != 0);
  EXPECT_EQ(shmem_fallocate(t.f, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, 0, PAGE_SIZE), 0l);
  EXPECT_EQ(find_get_entry(m, 0), (void *)nullptr);
  EXPECT_EQ(map_byte(e0), 0);
  EXPECT_EQ(t.info()->swapped, 0u);
  EXPECT_EQ(t.info()->alloced, 1u);

  // A swapped page of a file that goes away frees its slot.
  ASSERT_TRUE((write_out(m, 1)) == (0));
  EXPECT_EQ(si->inuse_pages, 1u);
  fput(t.f);
  t.f = nullptr;
  task_works_run();
  fput_flush_delayed();
  EXPECT_EQ(si->inuse_pages, 0u);
}

SELFTEST(swap, swapoff_brings_tmpfs_pages_back) {
  shmem_test_file t(4);
  if (!t.f) SELFTEST_SKIP("no memory for a tmpfs file");
  address_space *m = t.m();
  for (unsigned long i = 0; i < 4; i++) fill(m, i);
  swap_test_disk d(DISK_SECTORS);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE((d.swapon()) == (0l));
  // Three pages out: one still cached, two only on disk.
  for (unsigned long i = 1; i < 4; i++) ASSERT_TRUE((write_out(m, i)) == (0));
  drop_cached(slot_swap(m, 2));
  drop_cached(slot_swap(m, 3));
  EXPECT_EQ(t.info()->swapped, 3u);
  EXPECT_EQ(d.swapoff(), 0l);
  EXPECT_EQ(t.info()->swapped, 0u);
  EXPECT_EQ(m->nrpages, 4ul);
  for (unsigned long i = 0; i < 4; i++) {
    EXPECT_EQ(slot_swap(m, i), 0ul);
    page *p = find_get_page(m, i);
    ASSERT_TRUE(p);
    EXPECT_TRUE(holds((u8 *)page_address(p), i));
    EXPECT_TRUE(!PageSwapCache(p));
    put_page(p);
  }
  EXPECT_EQ(t.info()->alloced, 4u);
}

SELFTEST(swap, tmpfs_page_from_a_disallowed_zone_is_copied) {
  zone *movable = &contig_page_data.node_zones[ZONE_MOVABLE];
  if (!movable->present_pages) SELFTEST_SKIP("no movable zone: needs movablecore= or kernelcore=");
  shmem_test_file t(2);
  if (!t.f) SELFTEST_SKIP("no memory for a tmpfs file");
  address_space *m = t.m();
  fill(m, 0);
  fill(m, 1);
  swap_test_disk d(DISK_SECTORS);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE(d.swapon() == 0);
  gfp_t saved = mapping_gfp_mask(m);
  // The file may use only the normal zone from now on; its slots are read
  // into the movable one, as a reader with wider flags would.
  mapping_set_gfp_mask(m, GFP_KERNEL);
  page *cached[2] = {};
  for (unsigned long i = 0; i < 2; i++) {
    ASSERT_TRUE(write_out(m, i) == 0);
    swap_entry e = slot_swap(m, i);
    ASSERT_TRUE(e != 0);
    drop_cached(e);
    cached[i] = swapcache_read_async(e, GFP_HIGHUSER_MOVABLE, nullptr, 0);
    ASSERT_TRUE(cached[i]);
    wait_on_page_locked(cached[i]);
  }
  if (page_zonenum(cached[0]) != ZONE_MOVABLE || page_zonenum(cached[1]) != ZONE_MOVABLE) {
    put_page(cached[0]);
    put_page(cached[1]);
    mapping_set_gfp_mask(m, saved);
    SELFTEST_SKIP("the movable zone had no free page");
  }
  // A read takes a copy from the normal zone; so does swapoff.
  page *p = shmem_read_mapping_page_gfp(m, 0, GFP_KERNEL);
  ASSERT_TRUE(!IS_ERR(p));
  EXPECT_TRUE(p != cached[0]);
  EXPECT_EQ(page_zonenum(p), (int)ZONE_NORMAL);
  EXPECT_TRUE(holds((u8 *)page_address(p), 0));
  EXPECT_TRUE(!PageSwapCache(cached[0]));
  put_page(p);
  EXPECT_EQ(d.swapoff(), 0l);
  p = find_get_page(m, 1);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p != cached[1]);
  EXPECT_EQ(page_zonenum(p), (int)ZONE_NORMAL);
  EXPECT_TRUE(holds((u8 *)page_address(p), 1));
  put_page(p);
  EXPECT_EQ(t.info()->swapped, 0u);
  put_page(cached[0]);
  put_page(cached[1]);
  mapping_set_gfp_mask(m, saved);
}

SELFTEST(swap, mincore_of_swapped_tmpfs_pages) {
  shmem_test_file t(2);
  if (!t.f) SELFTEST_SKIP("no memory for a tmpfs file");
  address_space *m = t.m();
  fill(m, 0);
  fill(m, 1);
  swap_test_disk d(DISK_SECTORS);
  if (!d.ok()) SELFTEST_SKIP("no memory for a test disk");
  d.header({});
  ASSERT_TRUE(d.swapon() == 0);
  mm_struct *mm = mm_create();
  ASSERT_TRUE(mm);
  {
    mm_scope s(mm);
    kernel_buffers kb;
    constexpr unsigned long AT = 0x10000000;
    ASSERT_TRUE(vm_mmap(t.f, AT, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, 0) == AT);
    u8 vec[2] = {9, 9};
    // Nothing mapped yet: the file's cache answers.
    EXPECT_EQ(sys_mincore(AT, 2 * PAGE_SIZE, U(vec)), 0l);
    EXPECT_TRUE(vec[0] == 1 && vec[1] == 1);
    // Written out, the second page is still in the swap cache; dropped
    // from it, it is out of memory.
    ASSERT_TRUE(write_out(m, 1) == 0);
    EXPECT_EQ(sys_mincore(AT, 2 * PAGE_SIZE, U(vec)), 0l);
    EXPECT_TRUE(vec[0] == 1 && vec[1] == 1);
    drop_cached(slot_swap(m, 1));
    EXPECT_EQ(sys_mincore(AT, 2 * PAGE_SIZE, U(vec)), 0l);
    EXPECT_TRUE(vec[0] == 1 && vec[1] == 0);
  }
  mmput(mm);
}
