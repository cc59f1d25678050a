// Block-device objects: one per device number anybody opened or looked up,
// allocated together with its inode in the internal "bdev" file system. The
// inode's mapping is the device's page cache.
//
// Locking: bd_mutex serialises open, close and size changes; a partition's
// open takes its whole disk's bd_mutex inside its own. bd_fsfreeze_mutex
// serialises freeze and thaw.
#pragma once
#include <veska/fs.h>
#include <veska/genhd.h>
#include <veska/list.h>
#include <veska/mutex.h>

struct block_device {
  dev_t bd_dev;
  int bd_openers;
  inode *bd_inode;
  super_block *bd_super;
  mutex bd_mutex;
  list_head bd_inodes;
  void *bd_claiming;
  void *bd_holder;
  int bd_holders;
  bool bd_write_holder;
  list_head bd_holder_disks;
  block_device *bd_contains;
  unsigned bd_block_size;
  disk_partition *bd_part;
  unsigned bd_part_count;
  int bd_invalidated;
  gendisk *bd_disk;
  request_queue *bd_queue;
  list_head bd_list;
  unsigned long bd_private;
  int bd_fsfreeze_count;
  mutex bd_fsfreeze_mutex;
};

// Open-mode bits beyond the file's read and write.
constexpr fmode_t FMODE_NDELAY = 0x40u, FMODE_EXCL = 0x80u, FMODE_WRITE_IOCTL = 0x100u;

extern super_block *blockdev_superblock;
void blockdev_cache_init();
extern const file_operations def_blk_fops;

block_device *I_BDEV(inode *ino);
struct buffer_head;
// The device cache's block mapping: file block n is device block n.
int blkdev_map_block(inode *ino, sector_t iblock, buffer_head *bh, int create);
[[nodiscard]] block_device *bdget(dev_t dev);
block_device *bdgrab(block_device *bdev);
void bdput(block_device *bdev);
[[nodiscard]] block_device *lookup_bdev(const char *path);
[[nodiscard]] block_device *bdev_acquire_for_inode(inode *ino);
void inode_block_device_detach(inode *ino);
long blockdev_total_pages();

[[nodiscard]] int blkdev_get(block_device *bdev, fmode_t mode, void *holder);
[[nodiscard]] block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder);
[[nodiscard]] block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder);
void blkdev_put(block_device *bdev, fmode_t mode);

[[nodiscard]] int set_blocksize(block_device *bdev, int size);
int sb_set_blocksize(super_block *sb, int size);
int sb_min_blocksize(super_block *sb, int size);
void bd_set_size(block_device *bdev, loff_t size);
void kill_bdev(block_device *bdev);
void invalidate_bdev(block_device *bdev);
int sync_blockdev(block_device *bdev);
int fsync_bdev(block_device *bdev);
int __invalidate_device(block_device *bdev, bool kill_dirty);
int bdev_read_page(block_device *bdev, sector_t sector, page *pg);
struct writeback_request;
int bdev_write_page(block_device *bdev, sector_t sector, page *pg, writeback_request *wbc);

super_block *freeze_bdev(block_device *bdev);
// Links a disk built on a held device to it: DISK/slaves/PART and
// PART/holders/DISK in sysfs, counted per link.
[[nodiscard]] int bd_link_disk_holder(block_device *bdev, gendisk *disk);
void bd_unlink_disk_holder(block_device *bdev, gendisk *disk);
// A block ioctl from kernel code, with a kernel-space argument.
int ioctl_by_bdev(block_device *bdev, unsigned cmd, unsigned long arg);
// Memory address and frame of a page-aligned range of a device that can be
// reached directly; the bytes available from there, or an error.
long bdev_direct_access(block_device *bdev, sector_t sector, void **addr, unsigned long *pfn, long size);
[[nodiscard]] int thaw_bdev(block_device *bdev, super_block *sb);
void emergency_thaw_all_schedule();

int blkdev_fsync(file *f, loff_t start, loff_t end, int datasync);
void check_disk_size_change(gendisk *disk, block_device *bdev);
// Consumes the disk's media events: 1 (after flushing the device and
// revalidating the disk) when the medium changed.
int check_disk_change(block_device *bdev);
int revalidate_disk(gendisk *disk);
constexpr int BDEVNAME_SIZE = 32;

static inline request_queue *bdev_get_queue(block_device *bdev) {
  return bdev && bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
}
static inline loff_t bdev_size_bytes(block_device *bdev) { return bdev->bd_inode ? bdev->bd_inode->i_size : 0; }
static inline disk_partition *bdev_part(block_device *bdev) { return bdev->bd_part; }
static inline block_device *bdev_whole(block_device *bdev) { return bdev->bd_contains ? bdev->bd_contains : bdev; }
static inline sector_t get_start_sect(block_device *bdev) { return bdev->bd_part ? bdev->bd_part->start_sect : 0; }

// Calls fn on the page cache of every open block device that has pages.
void blockdev_for_each(void (*fn)(address_space *mapping, void *arg), void *arg);
// Writes the page cache of the super block's device (and waits with wait).
int blockdev_sync_mapping(super_block *sb, int wait);
