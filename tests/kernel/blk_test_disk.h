// A RAM-backed request-function disk for the block-layer self-tests: its
// logical block size, limits, flush and FUA support, entropy flag and an
// erroring sector are set per test; it records what its driver saw.
#pragma once
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/genhd.h>
#include <veska/radix-tree.h>

struct test_disk_config {
  unsigned sectors = 2048;
  unsigned short logical_block_size = 512;
  unsigned flush = 0;  // REQ_FLUSH / REQ_FUA bits the device declares
  bool add_random = false;
  int minors = 1;
  bool hold = false;  // leave requests queued until test_disk_run
  const char *name = nullptr;  // default "blktest<n>"
  // Sectors filled before the disk is added: a big-endian count, then per
  // sector its number and 512 bytes.
  const u8 *fixture = nullptr;
  // Requests touching this sector fail with fail_error from the start.
  sector_t fail_sector = 0;
  int fail_error = 0;
  // The driver's operations (none by default) and its media events.
  const gendisk_ops *ops = nullptr;
  unsigned events = 0, async_events = 0;
  // Memory only for the pages of sectors written (reads elsewhere give
  // zeros), so a disk can be far larger than the board's memory.
  bool sparse = false;
};

struct test_disk_event {
  sector_t sector;
  unsigned bytes;
  u64 flags;
};

struct test_disk {
  gendisk *disk;
  request_queue *q;
  spinlock_t lock;
  u8 *data;  // none for a sparse disk
  radix_tree sparse_pages;  // page index -> page, a sparse disk's written data
  list_head sparse_list;    // the same pages, for freeing them
  unsigned sectors;
  bool hold;
  // A request touching this sector fails whole with fail_error.
  sector_t fail_sector;
  int fail_error;
  int nr_requests, nr_flushes, nr_fua;
  test_disk_event events[64];
  int nr_events;
  // Pass-through commands: the last one's bytes, timeout and data length;
  // every command completes with pc_errors, and an inquiry (0x12) reads
  // back a pattern.
  u8 pc_cmd[16];
  unsigned pc_timeout, pc_bytes;
  int nr_pc;
  int pc_errors;
};

test_disk *test_disk_create(const test_disk_config &cfg);
void test_disk_destroy(test_disk *td);
// Serves every queued request (for disks made with hold).
void test_disk_run(test_disk *td);
// The bytes of one sector; for a sparse disk, with create, its page is
// made (zeroed) when missing, else none is returned for an unwritten one.
u8 *test_disk_sector(test_disk *td, sector_t sector, bool create);
// The whole-disk device, opened for reading and writing.
block_device *test_disk_open(test_disk *td);
// Synchronous sector I/O through submit_bio_wait, one page at most.
int test_disk_rw(test_disk *td, block_device *bdev, int rw, sector_t sector, page *p, unsigned bytes,
                 unsigned flags = 0);
