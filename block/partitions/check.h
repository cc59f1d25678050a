// The state of one partition-table scan and the helpers the table parsers
// read the disk through. A parser fills slots and appends its labels to the
// scan's line; the scan turns the filled slots into partitions.
#pragma once
#include <veska/genhd.h>
#include <veska/types.h>

struct block_device;
struct page;

constexpr int ADDPART_FLAG_RAID = 0x1, ADDPART_FLAG_WHOLEDISK = 0x2;

struct partition_slot {
  u64 from;
  u64 size;  // 0: empty slot
  int flags;
  bool has_info;
  partition_info info;
};

struct partition_scan_state {
  block_device *bdev;
  char name[32];
  partition_slot *slots;
  int next;
  int limit;
  bool access_beyond_eod;
  char *pp_buf;  // one page: the line printed at the end
};

// The holder of a sector read: the cache page it lives in.
struct sector_holder {
  page *v;
};

// The 512 bytes of a sector through the block device's page cache, or null.
u8 *read_dev_sector(block_device *bdev, sector_t n, sector_holder *p);
void sector_release(sector_holder p);
// As read_dev_sector, but a sector at or beyond the disk's end only sets the
// scan's access-beyond-end flag.
u8 *scan_read_sector(partition_scan_state *state, sector_t n, sector_holder *p);
// Fills slot n (below the limit only) and appends " <name><n>" to the line.
void scan_put_slot(partition_scan_state *state, int n, sector_t from, sector_t size);
// Appends to the scan's line.
__printf(2, 3) void scan_line_append(partition_scan_state *state, const char *fmt, ...);
// The factor from the disk's logical blocks to 512-byte sectors.
unsigned scan_sector_factor(partition_scan_state *state);

// The parsers, in the order the scan tries them: 1 recognised, 0 not this
// kind, negative on a read error.
int efi_partition(partition_scan_state *state);
int msdos_partition(partition_scan_state *state);

// Set by the "gpt" boot option.
extern bool force_gpt;

// The scan itself: the filled state, null when no table was recognised, or
// an error pointer.
partition_scan_state *partition_table_check(gendisk *hd, block_device *bdev);
void free_partitions(partition_scan_state *state);
