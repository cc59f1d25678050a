// Reading a disk's partition table: the parsers in their order, the sector
// reads they make through the block device's page cache, and the one line
// of labels printed for what was found.
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/gfp.h>
#include <veska/mm.h>
#include <veska/page-flags.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/vmalloc.h>

#include "check.h"

namespace {

using parser_fn = int (*)(partition_scan_state *);
// Scans a disk for a partition table by running the parsers of this null-terminated array in order
// until one returns a positive result. They share one state: the slots are cleared before each
// parser, while the text line and the access-beyond-end flag carry over from one to the next.
// Sector reads pin a page-cache page, which the reader must hand back through sector_release once
// it has finished with the bytes.
constinit const parser_fn check_part[] = {efi_partition, msdos_partition, nullptr};

partition_scan_state *allocate_partitions(gendisk *hd) {
  auto *state = (partition_scan_state *)kzalloc(sizeof(partition_scan_state), GFP_KERNEL);
  if (!state) return nullptr;
  int nr = disk_max_parts(hd);
  state->slots = (partition_slot *)vzalloc((unsigned long)nr * sizeof(partition_slot));
  if (!state->slots) {
    kfree(state);
    return nullptr;
  }
  state->limit = nr;
  return state;
}

bool ends_in_digit(const char *s) {
  size_t n = strlen(s);
  return n && s[n - 1] >= '0' && s[n - 1] <= '9';
}

}  // namespace

// pp_buf is not freed here: partition_table_check releases that page itself.
void free_partitions(partition_scan_state *state) {
  vfree(state->slots);
  kfree(state);
}

u8 *read_dev_sector(block_device *bdev, sector_t n, sector_holder *p) {
  address_space *mapping = bdev->bd_inode->i_mapping;
  page *pg = read_cache_page_gfp(mapping, (unsigned long)(n >> (PAGE_SHIFT - 9)), mapping_gfp_mask(mapping));
  if (IS_ERR(pg)) {
    p->v = nullptr;
    return nullptr;
  }
  if (PageError(pg)) {
    put_page(pg);
    p->v = nullptr;
    return nullptr;
  }
  p->v = pg;
  // With 4 KiB pages, sector 13 is in page 1 (13 >> 3) at byte 2560 ((13 & 7) << 9).
  return (u8 *)page_address(pg) + ((n & ((1u << (PAGE_SHIFT - 9)) - 1)) << 9);
}

// A failed read leaves v null, so releasing its holder does nothing.
void sector_release(sector_holder p) {
  if (p.v) put_page(p.v);
}

u8 *scan_read_sector(partition_scan_state *state, sector_t n, sector_holder *p) {
  if (n >= get_capacity(state->bdev->bd_disk)) {
    state->access_beyond_eod = true;
    p->v = nullptr;
    return nullptr;
  }
  return read_dev_sector(state->bdev, n, p);
}

void scan_line_append(partition_scan_state *state, const char *fmt, ...) {
  size_t used = strlen(state->pp_buf);
  // Stops once only the terminator's byte is left; longer text is cut by vscnprintf.
  if (used + 1 >= PAGE_SIZE) return;
  va_list args;
  va_start(args, fmt);
  (void)vscnprintf(state->pp_buf + used, PAGE_SIZE - used, fmt, args);
  va_end(args);
}

void scan_put_slot(partition_scan_state *state, int n, sector_t from, sector_t size) {
  if (n < state->limit) {
    state->slots[n].from = from;
    state->slots[n].size = size;
    scan_line_append(state, " %s%d", state->name, n);
  }
}

unsigned scan_sector_factor(partition_scan_state *state) {
  request_queue *q = bdev_get_queue(state->bdev);
  // Blocks of 4096 bytes give 8; a missing queue or a zero size counts as 512-byte blocks.
  unsigned lbs = q ? q->limits.logical_block_size : 0;
  return lbs ? lbs / 512 : 1;
}

partition_scan_state *partition_table_check(gendisk *hd, block_device *bdev) {
  partition_scan_state *state = allocate_partitions(hd);
  if (!state) return nullptr;
  state->pp_buf = (char *)__get_free_page(GFP_KERNEL);
  if (!state->pp_buf) {
    free_partitions(state);
    return nullptr;
  }
  state->pp_buf[0] = 0;
  state->bdev = bdev;
  disk_part_name(hd, 0, state->name);
  scan_line_append(state, " %s:", state->name);
  // Must follow the append above, which prints the full name: md0 then gives " md0: p1 p2", while
  // sda gives " sda: sda1".
  if (ends_in_digit(state->name)) snprintf(state->name, sizeof state->name, "p");

  int err = 0;
  for (int i = 0; check_part[i]; i++) {
    memset(state->slots, 0, (size_t)state->limit * sizeof(partition_slot));
    int res = check_part[i](state);
    if (res > 0) {
      printk(KERN_INFO "%s", state->pp_buf);
      free_page((unsigned long)state->pp_buf);
      state->pp_buf = nullptr;
      return state;
    }
    // A read error does not end the scan, since a later parser may still recognise the disk.
    if (res < 0) err = res;
  }
  // Replaces a parser's own error, and turns a plain "not recognised" into an error too.
  if (state->access_beyond_eod) err = -ENOSPC;
  if (err) {
    scan_line_append(state, " unable to read partition table\n");
    printk(KERN_INFO "%s", state->pp_buf);
  }
  free_page((unsigned long)state->pp_buf);
  free_partitions(state);
  return err ? (partition_scan_state *)ERR_PTR(err) : nullptr;
}
