// A swap area on the RAM test disk for the self-tests: the disk, its device
// node, the header written straight into its sectors, and swapon and
// swapoff by the node's name.
#pragma once
#include <veska/blkdev.h>
#include <veska/kdev_t.h>
#include <veska/mmap.h>
#include <veska/namei_ops.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/swapfile.h>
#include "blk_test_disk.h"
#include "mm_scope.h"
#include "vfs_test.h"

struct swap_header_fields {
  u32 version = 1;
  u32 last_page = 0;  // 0: the disk's last page
  int nr_bad = 0;
  const u32 *bad = nullptr;
  bool other_order = false;
  bool signature = true;
};

// A test disk with a device node, a swap header and, once on, an area.
struct swap_test_disk {
  test_disk *td = nullptr;
  char path[32];
  bool node = false;
  bool on = false;

  explicit swap_test_disk(unsigned sectors, bool ssd = false, bool discard = false, bool sparse = false) {
    test_disk_config cfg;
    cfg.sectors = sectors;
    cfg.sparse = sparse;
    td = test_disk_create(cfg);
    if (!td) return;
    if (ssd) queue_flag_set(QUEUE_FLAG_NONROT, td->q);
    if (discard) {
      queue_flag_set(QUEUE_FLAG_DISCARD, td->q);
      blk_queue_max_discard_sectors(td->q, 1u << 16);
      td->q->limits.discard_granularity = PAGE_SIZE;
    }
    static int n;
    snprintf(path, sizeof path, "/swaptest%d", n++);
    dev_t dev = disk_devt(td->disk);
    kernel_buffers kb;
    node = sys_mknod(U(path), S_IFBLK | 0600, new_encode_dev(dev)) == 0;
  }
  ~swap_test_disk() {
    kernel_buffers kb;
    if (on) (void)swapoff();
    if (node) (void)sys_unlink(U(path));
    if (td) test_disk_destroy(td);
  }
  bool ok() const { return td && node; }

  void header(const swap_header_fields &h) {
    u8 *hdr = (u8 *)kzalloc(PAGE_SIZE, gfp_kernel);
    if (!hdr) return;
    u32 last = h.last_page ? h.last_page : td->sectors / 8 - 1;
    auto put = [&](unsigned off, u32 v) { *(u32 *)(hdr + off) = h.other_order ? __builtin_bswap32(v) : v; };
    put(1024, h.version);
    put(1028, last);
    put(1032, (u32)h.nr_bad);
    for (int i = 0; i < h.nr_bad; i++) put(1536 + 4 * i, h.bad[i]);
    if (h.signature) memcpy(hdr + 4086, "SWAPSPACE2", 10);
    for (unsigned s = 0; s < 8; s++) {
      u8 *d = test_disk_sector(td, s, true);
      if (d) memcpy(d, hdr + s * 512, 512);
    }
    kfree(hdr);
  }
  long swapon(int flags = 0) {
    kernel_buffers kb;
    long r = sys_swapon(U(path), flags);
    if (!r) on = true;
    return r;
  }
  long swapoff() {
    kernel_buffers kb;
    // swapoff asks the caller's address space to take the area's pages
    // back: this kernel thread borrows an empty one for it. The scope
    // switches the processor to it, so that a sleep inside swapoff comes
    // back to the space the task names, and off it again before it is
    // freed: left live, the TLB refill would go on walking a freed
    // directory.
    mm_struct *mm = current->mm ? nullptr : mm_create();
    long r;
    if (mm) {
      {
        mm_scope s(mm);
        r = sys_swapoff(U(path));
      }
      mmput(mm);
    } else {
      r = sys_swapoff(U(path));
    }
    if (!r) on = false;
    return r;
  }
  swap_info *area() const {
    for (int t = 0; t < swap_area_count; t++) {
      swap_info *si = swap_areas[t];
      if ((si->flags & SWP_WRITEOK) && si->bdev && si->bdev->bd_disk == td->disk) return si;
    }
    return nullptr;
  }
};
