// Disks, their partitions and the block major numbers. A driver reserves a
// major with register_blkdev, allocates a disk with alloc_disk, fills it in
// and publishes it with add_disk; block-device files find the disk behind a
// device number with get_gendisk.
#pragma once
#include <veska/blkdev.h>
#include <veska/device.h>
#include <veska/idr.h>
#include <veska/kdev_t.h>
#include <veska/rcupdate.h>

struct block_device;
struct disk_part_table;
struct module;
struct seq_file;
struct timer_entropy_state;
struct hd_geometry;
struct pr_ops;

constexpr int BLOCK_EXT_MAJOR = 259;
constexpr int DISK_MAX_PARTS = 256;
constexpr int DISK_NAME_LEN = 32;
constexpr int BLKDEV_MAJOR_HASH_SIZE = 255;

// Disk flags.
constexpr int GENHD_FL_REMOVABLE = 0x001, GENHD_FL_UP = 0x010, GENHD_FL_SUPPRESS_PARTITION_INFO = 0x020,
              GENHD_FL_EXT_DEVT = 0x040, GENHD_FL_NATIVE_CAPACITY = 0x080, GENHD_FL_NO_PART_SCAN = 0x200;

struct disk_io_stats {
  unsigned long sectors[2];
  unsigned long ios[2];
  unsigned long merges[2];
  unsigned long ticks[2];
  unsigned long io_ticks;
  unsigned long time_in_queue;
};

struct partition_info {
  char uuid[37];
  char volname[64];
};

struct disk_partition {
  sector_t start_sect;
  sector_t nr_sects;
  u64 alignment_offset;
  u32 discard_alignment;
  device __dev;
  kobject *holder_dir;
  int policy;
  int partno;
  partition_info *info;
  unsigned long stamp;
  int in_flight[2];
  disk_io_stats dkstats;
  long ref;  // atomic; the partition is freed when it drops to zero
  deferred_callback rcu_head;
};

struct disk_part_table {
  deferred_callback rcu_head;
  int len;
  disk_partition *last_lookup;
  disk_partition *part[];
};

struct gendisk_ops {
  int (*open)(block_device *bdev, fmode_t mode);
  void (*release)(gendisk *disk, fmode_t mode);
  int (*page_rw)(block_device *bdev, sector_t sector, page *pg, int rw);
  int (*ioctl)(block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
  int (*ioctl32)(block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
  long (*dax_access)(block_device *bdev, sector_t sector, void **kaddr, unsigned long *pfn, long size);
  unsigned int (*poll_events)(gendisk *disk, unsigned int clearing);
  int (*media_change_test)(gendisk *disk);
  void (*capacity_unlock)(gendisk *disk);
  int (*revalidate)(gendisk *disk);
  int (*geometry)(block_device *bdev, hd_geometry *geo);
  void (*swap_free_hint)(block_device *bdev, unsigned long offset);
  module *owner;
  const pr_ops *reservation_ops;
};
static_assert(sizeof(gendisk_ops) == 14 * sizeof(void *));

struct gendisk {
  int major;
  int first_minor;
  int minors;
  char disk_name[DISK_NAME_LEN];
  char *(*devnode)(gendisk *gd, u16 *mode);
  unsigned int events;
  unsigned int async_events;
  disk_part_table *part_tbl;
  disk_partition part0;
  const gendisk_ops *fops;
  request_queue *queue;
  void *private_data;
  int flags;
  device *driverfs_dev;
  kobject *slave_dir;
  timer_entropy_state *random;
  void *ev;
  int node_id;
};

static inline device *disk_to_dev(gendisk *disk) { return &disk->part0.__dev; }
static inline device *part_to_dev(disk_partition *part) { return &part->__dev; }
static inline disk_partition *dev_to_part(device *dev) { return container_of(dev, disk_partition, __dev); }
static inline gendisk *dev_to_disk(device *dev) { return container_of(dev_to_part(dev), gendisk, part0); }
static inline gendisk *part_to_disk(disk_partition *part) {
  if (!part) return nullptr;
  if (part->partno) return dev_to_disk(part_to_dev(part)->parent);
  return container_of(part, gendisk, part0);
}
static inline dev_t disk_devt(gendisk *disk) { return disk_to_dev(disk)->devt; }
static inline dev_t part_devt(disk_partition *part) { return part_to_dev(part)->devt; }
static inline sector_t get_capacity(const gendisk *disk) { return disk->part0.nr_sects; }
static inline void set_capacity(gendisk *disk, sector_t size) { disk->part0.nr_sects = size; }
static inline int disk_max_parts(const gendisk *disk) {
  return (disk->flags & GENHD_FL_EXT_DEVT) ? DISK_MAX_PARTS : disk->minors;
}
static inline bool disk_part_scan_enabled(const gendisk *disk) {
  return disk_max_parts(disk) > 1 && !(disk->flags & GENHD_FL_NO_PART_SCAN);
}
static inline int get_disk_ro(const gendisk *disk) { return disk->part0.policy; }

extern class_ block_class;
extern const device_type disk_type;
extern const device_type part_type;

// Majors.
[[nodiscard]] int register_blkdev(unsigned major, const char *name);
void unregister_blkdev(unsigned major, const char *name);
void blkdev_major_show(seq_file *m, int offset);

// Device-number regions and lookup.
void blk_register_region(dev_t devt, unsigned long range, module *owner,
                         kobject *(*probe)(dev_t, int *, void *), int (*lock)(dev_t, void *), void *data);
void blk_unregister_region(dev_t devt, unsigned long range);
gendisk *get_gendisk(dev_t dev, int *partno);
kobject *get_disk(gendisk *disk);
void put_disk(gendisk *disk);
dev_t blk_lookup_devt(const char *name, int partno);
// The partition whose unique id begins with the `len` characters of `uuid`
// (case ignored), or with an offset the partition `offset` numbers further
// on the same disk; 0 when there is none.
dev_t blk_lookup_partuuid(const char *uuid, size_t len, bool has_offset, int offset);
block_device *bdget_disk(gendisk *disk, int partno);

// Life cycle.
[[nodiscard]] gendisk *alloc_disk(int minors);
[[nodiscard]] gendisk *alloc_disk_node(int minors, int node_id);
void add_disk(gendisk *disk);
void del_gendisk(gendisk *disk);
int invalidate_partition(gendisk *disk, int partno);

// Partition table.
disk_partition *disk_get_part(gendisk *disk, int partno);
void disk_put_part(disk_partition *part);
disk_partition *disk_map_sector_rcu(gendisk *disk, sector_t sector);
[[nodiscard]] int disk_expand_part_table(gendisk *disk, int partno);
[[nodiscard]] int disk_alloc_devt(disk_partition *part, dev_t *devt);
void disk_free_devt(dev_t devt);
bool hd_ref_get(disk_partition *part);
void hd_ref_put(disk_partition *part);

struct disk_part_iter {
  gendisk *disk;
  disk_partition *part;
  int idx;
  unsigned int flags;
};
constexpr unsigned DISK_PITER_REVERSE = 0x1, DISK_PITER_INCL_EMPTY = 0x2, DISK_PITER_INCL_PART0 = 0x4,
                   DISK_PITER_INCL_EMPTY_PART0 = 0x8;
void disk_part_iter_init(disk_part_iter *piter, gendisk *disk, unsigned flags);
disk_partition *disk_part_iter_next(disk_part_iter *piter);
void disk_part_iter_exit(disk_part_iter *piter);

// Read-only state.
void set_disk_ro(gendisk *disk, int flag);
void set_device_ro(block_device *bdev, int flag);
int bdev_read_only(block_device *bdev);

// Names.
char *disk_part_name(gendisk *hd, int partno, char *buf);
const char *bdevname(block_device *bdev, char *buf);
char *__bdevname(dev_t dev, char *buf);

// Partitions. The scan and the editing calls run under the whole disk's
// bd_mutex. partition_add returns the partition or an error pointer.
disk_partition *partition_add(gendisk *disk, int partno, sector_t start, sector_t len, int flags,
                              const partition_info *info);
void partition_delete(gendisk *disk, int partno);
void partition_ref_release(disk_partition *part);
void partition_release(device *dev);
[[nodiscard]] int disk_drop_partitions(gendisk *disk, block_device *bdev);
int disk_rescan_partitions(gendisk *disk, block_device *bdev);
int disk_invalidate_partitions(gendisk *disk, block_device *bdev);
bool disk_try_native_capacity(gendisk *disk);
// "gpt": a GUID table without its protective MBR, and its alternate header
// looked for at the last block.
int force_gpt_option(char *value);

// Media events of disks whose driver has poll_events.
constexpr unsigned DISK_EVENT_MEDIA_CHANGE = 0x1, DISK_EVENT_EJECT_REQUEST = 0x2;
constexpr int GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE = 0x100;
void disk_events_block(gendisk *disk);
void disk_events_unblock(gendisk *disk);
void disk_events_flush(gendisk *disk, unsigned mask);
unsigned disk_events_clear(gendisk *disk, unsigned mask);
// The disk life cycle's steps: made blocked, published and unblocked,
// blocked and withdrawn, freed with the disk.
void disk_alloc_events(gendisk *disk);
void disk_add_events(gendisk *disk);
void disk_del_events(gendisk *disk);
void disk_release_events(gendisk *disk);

// Every disk and nonempty partition with its size, printed when the root
// device cannot be opened.
void print_all_block_partitions();

// Part statistics.
static inline void part_inc_in_flight(disk_partition *part, int rw) {
  __atomic_fetch_add(&part->in_flight[rw], 1, __ATOMIC_RELAXED);
  if (part->partno) __atomic_fetch_add(&part_to_disk(part)->part0.in_flight[rw], 1, __ATOMIC_RELAXED);
}
static inline void part_dec_in_flight(disk_partition *part, int rw) {
  __atomic_fetch_sub(&part->in_flight[rw], 1, __ATOMIC_RELAXED);
  if (part->partno) __atomic_fetch_sub(&part_to_disk(part)->part0.in_flight[rw], 1, __ATOMIC_RELAXED);
}
static inline int part_in_flight(const disk_partition *part) { return part->in_flight[0] + part->in_flight[1]; }

// Disk entropy (the random-number driver's side).
void random_disk_state_alloc(gendisk *disk);
void add_disk_randomness(gendisk *disk);

// The whole-disk and partitions' sysfs "block" directory.
extern kobject *block_depr;
