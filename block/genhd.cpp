// The disk registry: block majors, device-number regions, disks with their
// partition tables, the extended device numbers of major 259, names and the
// read-only state. Publishing a disk makes its device in class "block", its
// link in /sys/block and its queue's directory.
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/devnum_map.h>
#include <veska/elevator.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/idr.h>
#include <veska/init.h>
#include <veska/iocontext.h>
#include <veska/kobject.h>
#include <veska/mutex.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>
#include <veska/umh.h>

#include "blk.h"

// Resolves device numbers and names to disks, and carries a disk from allocation to release.
// Ordinary numbers go through the region map, major 259 through an idr of partitions, and names or
// partition ids through a walk of the block class. A driver takes a major, allocates a disk, fills
// it in and calls add_disk, which numbers it, publishes it and scans its partitions; del_gendisk
// undoes that, and disk_release frees the memory with the last device reference. Part 0 is
// embedded in the disk and shares its device, so partition code also works on whole disks. Readers
// use the partition table under RCU, and growing it replaces it whole.
kobject *block_depr;

namespace {

// One registered major, chained in its hash bucket. A name must fit in 15 characters plus the
// terminator, because unregister_blkdev compares this stored copy with the caller's full string.
struct blk_major_entry {
  blk_major_entry *next;
  int major;
  char name[16];
};

// Guards major_names, and is also handed to the region map as its lock.
constinit DEFINE_MUTEX(block_class_lock);
constinit blk_major_entry *major_names[BLKDEV_MAJOR_HASH_SIZE];
// Created by genhd_device_init, so regions can be added or looked up only after that call.
constinit devnum_map *bdev_map;
constinit DEFINE_MUTEX(ext_devt_mutex);
// Maps each minor of the extended major to its disk_partition, part 0 included; used under
// ext_devt_mutex.
constinit DEFINE_IDR(ext_devt_idr);

// Majors that differ by a multiple of the table size share a bucket, so a walker must still
// compare the number itself.
int major_to_index(unsigned major) { return (int)(major % BLKDEV_MAJOR_HASH_SIZE); }

// The region's data is the disk itself, so the number and the index pointer go unused. The
// reference comes separately, from exact_lock.
kobject *exact_match(dev_t, int *, void *data) { return &disk_to_dev((gendisk *)data)->kobj; }
int exact_lock(dev_t, void *data) { return get_disk((gendisk *)data) ? 0 : -1; }

// The map's default probe: a number no region holds may belong to a driver
// module not loaded yet. It finds no object itself; the lookup retries.
kobject *block_major_probe(dev_t devt, int *, void *) {
  // The exact alias is tried first, and only a positive result leads to the one with the major
  // alone: for 8:1 that is "block-major-8-1", then "block-major-8". A negative result ends the
  // attempt.
  if (__request_module(true, "block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
    (void)__request_module(true, "block-major-%d", MAJOR(devt));
  return nullptr;
}

// Runs when the last reference to the disk's device is dropped. The event state, table and queue
// are reached through the disk, so they must go before the disk itself; part 0 lies inside it and
// needs no free of its own.
void disk_release(device *dev) {
  gendisk *disk = dev_to_disk(dev);
  disk_part_table *ptbl = disk->part_tbl;
  disk_release_events(disk);
  kfree(disk->random);
  if (ptbl) kfree(ptbl);
  if (disk->queue) blk_put_queue(disk->queue);
  kfree(disk);
}

char *block_devnode(device *dev, u16 *mode, u32 *, u32 *) {
  gendisk *disk = dev_to_disk(dev);
  if (disk->devnode) return disk->devnode(disk, mode);
  return nullptr;
}

// --- disk attributes -----------------------------------------------------------

ssize_t disk_range_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", dev_to_disk(dev)->minors);
}
// The largest number of partitions including extended numbers, while "range" shows only the minors
// reserved under the disk's own major.
ssize_t disk_ext_range_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", disk_max_parts(dev_to_disk(dev)));
}
ssize_t disk_removable_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_REMOVABLE) ? 1 : 0);
}
ssize_t disk_ro_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", get_disk_ro(dev_to_disk(dev)) ? 1 : 0);
}
// The disk's device is also part 0's device, so dev_to_part gives part 0, whose length is the
// capacity in sectors.
ssize_t disk_size_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->nr_sects);
}
ssize_t disk_capability_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%x\n", dev_to_disk(dev)->flags);
}

constinit device_attribute dev_attr_range = {{"range", 0444}, disk_range_show, nullptr};
constinit device_attribute dev_attr_ext_range = {{"ext_range", 0444}, disk_ext_range_show, nullptr};
constinit device_attribute dev_attr_removable = {{"removable", 0444}, disk_removable_show, nullptr};
constinit device_attribute dev_attr_ro = {{"ro", 0444}, disk_ro_show, nullptr};
constinit device_attribute dev_attr_size = {{"size", 0444}, disk_size_show, nullptr};
constinit device_attribute dev_attr_capability = {{"capability", 0444}, disk_capability_show, nullptr};
constinit device_attribute dev_attr_alignment_offset = {{"alignment_offset", 0444}, disk_alignment_offset_show,
                                                        nullptr};
constinit device_attribute dev_attr_discard_alignment = {{"discard_alignment", 0444}, disk_discard_alignment_show,
                                                         nullptr};
constinit device_attribute dev_attr_stat = {{"stat", 0444}, disk_stat_show, nullptr};
constinit device_attribute dev_attr_inflight = {{"inflight", 0444}, disk_inflight_show, nullptr};
// The list ends at the null pointer, so a new attribute must go before it.
constinit attribute *disk_attrs[] = {&dev_attr_range.attr,
                                     &dev_attr_ext_range.attr,
                                     &dev_attr_removable.attr,
                                     &dev_attr_ro.attr,
                                     &dev_attr_size.attr,
                                     &dev_attr_alignment_offset.attr,
                                     &dev_attr_discard_alignment.attr,
                                     &dev_attr_capability.attr,
                                     &dev_attr_stat.attr,
                                     &dev_attr_inflight.attr,
                                     nullptr};
constinit const attribute_group disk_attr_group = {.name = nullptr, .is_visible = nullptr,
                                                    .is_bin_visible = nullptr, .attrs = disk_attrs,
                                                    .bin_attrs = nullptr};
constinit const attribute_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

// Room for len pointers follows the header. Zeroed memory makes every slot and the cached lookup
// start out null, which readers take as "no partition".
disk_part_table *alloc_part_tbl(int len) {
  auto *t = (disk_part_table *)kzalloc(sizeof(disk_part_table) + (size_t)len * sizeof(disk_partition *), GFP_KERNEL);
  if (t) t->len = len;
  return t;
}

// Publishes the new table before retiring the old one. A reader may still be walking the old
// table, so it is freed only after a grace period.
void disk_replace_part_tbl(gendisk *disk, disk_part_table *new_tbl) {
  disk_part_table *old = disk->part_tbl;
  rcu_assign_pointer(disk->part_tbl, new_tbl);
  if (old) {
    old->last_lookup = nullptr;
    kfree_rcu(old, rcu_head);
  }
}

// Makes the device visible in sysfs, scans the partitions and then announces everything to user
// space. Any failure before the scan ends the work early and is not reported to add_disk.
void register_disk(gendisk *disk) {
  device *ddev = disk_to_dev(disk);
  ddev->parent = disk->driverfs_dev;
  dev_set_name(ddev, "%s", disk->disk_name);
  // Holds back events during the scan, so that user space hears of the disk only when its
  // directories and partitions exist.
  dev_set_uevent_suppress(ddev, true);
  if (device_add(ddev)) return;
  if (sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj))) {
    device_del(ddev);
    return;
  }
  // Both directories are kept until del_gendisk drops their references.
  disk->part0.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
  disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);
  // Reading the partition table: the first open of an invalidated whole
  // disk rescans it. The partitions' events wait for the disk's.
  if (disk_part_scan_enabled(disk) && get_capacity(disk)) {
    // The open serves only for its side effect, the scan. A failed open is ignored: the disk is
    // still announced, just without partitions from this scan.
    if (block_device *bdev = bdget_disk(disk, 0)) {
      bdev->bd_invalidated = 1;
      if (!blkdev_get(bdev, FMODE_READ, nullptr)) blkdev_put(bdev, FMODE_READ);
    }
  }
  dev_set_uevent_suppress(ddev, false);
  kobject_uevent(&ddev->kobj, KOBJ_ADD);
  disk_part_iter piter;
  // With flags 0 the walk starts at index 1 and skips empty partitions, so the disk is not
  // announced twice.
  disk_part_iter_init(&piter, disk, 0);
  while (disk_partition *part = disk_part_iter_next(&piter)) kobject_uevent(&part_to_dev(part)->kobj, KOBJ_ADD);
  disk_part_iter_exit(&piter);
}

}  // namespace

class_ block_class = {.name = "block"};
// Separates whole disks from partitions within one class. Walks that filter on this type, such as
// blk_lookup_devt and the /proc files, never meet a partition device.
const device_type disk_type = {.name = "disk", .groups = disk_attr_groups, .uevent = nullptr,
                               .devnode = block_devnode, .release = disk_release, .pm = nullptr};
const device_type part_type = {.name = "partition", .groups = part_attr_groups, .uevent = nullptr,
                               .devnode = nullptr, .release = partition_release, .pm = nullptr};

// --- majors ----------------------------------------------------------------------

int register_blkdev(unsigned major, const char *name) {
  // Major 0 asks for a free number and returns it; any other major is claimed as given and returns
  // 0. A caller passing 0 must therefore take a positive result as success.
  mutex_guard g(&block_class_lock);
  if (major == 0) {
    int index;
    // Searches downwards for an empty bucket and uses its index as the major; with 255 buckets the
    // first candidate is 254. Index 0 is never handed out, since 0 means "choose one", so reaching
    // it means the table is full.
    for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
      if (!major_names[index]) break;
    if (index == 0) {
      printk("register_blkdev: failed to get major for %s\n", name);
      return -EBUSY;
    }
    major = (unsigned)index;
    // falls through to registration with the major found
    auto *p = (blk_major_entry *)kmalloc(sizeof(blk_major_entry), GFP_KERNEL);
    if (!p) return -ENOMEM;
    p->major = (int)major;
    strlcpy(p->name, name, sizeof(p->name));
    p->next = nullptr;
    // The bucket was found empty under the same lock, so there is no chain to preserve.
    major_names[index] = p;
    return (int)major;
  }
  auto *p = (blk_major_entry *)kmalloc(sizeof(blk_major_entry), GFP_KERNEL);
  if (!p) return -ENOMEM;
  p->major = (int)major;
  strlcpy(p->name, name, sizeof(p->name));
  p->next = nullptr;
  blk_major_entry **n;
  // Keeps the address of the link rather than of the entry, so appending needs no special case for
  // an empty bucket. The loop stops at a duplicate or at the null link ending the chain.
  for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next)
    if ((*n)->major == (int)major) break;
  // The entry was allocated before the search, so a duplicate has to give it back.
  if (*n) {
    printk("register_blkdev: cannot get major %d for %s\n", major, name);
    kfree(p);
    return -EBUSY;
  }
  *n = p;
  return 0;
}

// Number and name must both match the registration. On a mismatch nothing is unlinked, the call
// only warns, and p stays null, which kfree ignores.
void unregister_blkdev(unsigned major, const char *name) {
  mutex_guard g(&block_class_lock);
  blk_major_entry **n, *p = nullptr;
  for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next)
    if ((*n)->major == (int)major) break;
  if (!*n || strcmp((*n)->name, name)) {
    WARN_ON(1);
  } else {
    p = *n;
    *n = p->next;
  }
  kfree(p);
}

// The offset is a bucket index, not a major: one call prints every major in that bucket, and an
// offset past the table prints nothing.
void blkdev_major_show(seq_file *m, int offset) {
  if (offset >= BLKDEV_MAJOR_HASH_SIZE) return;
  mutex_guard g(&block_class_lock);
  for (blk_major_entry *dp = major_names[offset]; dp; dp = dp->next) seq_printf(m, "%3d %s\n", dp->major, dp->name);
}

// --- regions and lookup ----------------------------------------------------------

void blk_register_region(dev_t devt, unsigned long range, module *owner, kobject *(*probe)(dev_t, int *, void *),
                         int (*lock)(dev_t, void *), void *data) {
  (void)devnum_map_add(bdev_map, devt, range, owner, probe, lock, data);
}

void blk_unregister_region(dev_t devt, unsigned long range) { devnum_map_remove(bdev_map, devt, range); }

// Takes a device reference, which put_disk drops. A disk without fops is refused, so it cannot be
// reached through its region or by an extended number.
kobject *get_disk(gendisk *disk) {
  if (!disk->fops) return nullptr;
  device *d = get_device(disk_to_dev(disk));
  return d ? &d->kobj : nullptr;
}

void put_disk(gendisk *disk) {
  if (disk) put_device(disk_to_dev(disk));
}

// Returns the disk with a reference the caller must drop through put_disk, or null. For an
// extended number that is not found, partno is left unwritten.
gendisk *get_gendisk(dev_t devt, int *partno) {
  gendisk *disk = nullptr;
  if (MAJOR(devt) != (unsigned)BLOCK_EXT_MAJOR) {
    kobject *kobj = devnum_map_lookup(bdev_map, devt, partno);
    if (kobj) disk = dev_to_disk(kobj_to_dev(kobj));
  } else {
    // Held across both the lookup and get_disk, so disk_free_devt cannot take the entry out of the
    // idr between the two.
    mutex_guard g(&ext_devt_mutex);
    auto *part = (disk_partition *)idr_find(&ext_devt_idr, (int)MINOR(devt));
    if (part && get_disk(part_to_disk(part))) {
      *partno = part->partno;
      disk = part_to_disk(part);
    }
  }
  return disk;
}

// Returns 0 when no disk has the name or the partition does not exist. It takes no lasting
// reference, so the disk may be gone by the time the number is used.
dev_t blk_lookup_devt(const char *name, int partno) {
  dev_t devt = 0;
  class_dev_iter iter;
  class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
  while (device *dev = class_dev_iter_next(&iter)) {
    gendisk *disk = dev_to_disk(dev);
    if (strcmp(dev_name(dev), name)) continue;
    // Within the reserved minors the number is computed without checking that the partition
    // exists: major 8, first minor 16 and partno 3 give 8:19, even before a scan has found
    // partition 3.
    if (partno < disk->minors) {
      devt = MKDEV((unsigned)disk->major, (unsigned)(disk->first_minor + partno));
      break;
    }
    disk_partition *part = disk_get_part(disk, partno);
    if (part) {
      devt = part_devt(part);
      disk_put_part(part);
      break;
    }
  }
  class_dev_iter_exit(&iter);
  return devt;
}

namespace {

// Search key for root_match_partuuid; len may be shorter than a whole id, which makes it a prefix
// match.
struct uuid_key {
  const char *uuid;
  size_t len;
};

// A partition whose table gave it an id beginning with the key's
// characters, case ignored; partitions without that record never match.
int root_match_partuuid(device *dev, const void *data) {
  auto *key = (const uuid_key *)data;
  partition_info *info = dev_to_part(dev)->info;
  return info && strncasecmp(key->uuid, info->uuid, key->len) == 0;
}

}  // namespace

dev_t blk_lookup_partuuid(const char *uuid, size_t len, bool has_offset, int offset) {
  uuid_key key{uuid, len};
  device *dev = class_find_device(&block_class, nullptr, &key, root_match_partuuid);
  if (!dev) return 0;
  dev_t res = dev->devt;
  // The offset counts from the matched partition on the same disk: a match on partition 1 with
  // offset 2 gives partition 3. A target that is negative or absent gives 0.
  if (has_offset) {
    disk_partition *found = dev_to_part(dev);
    disk_partition *part = disk_get_part(part_to_disk(found), found->partno + offset);
    res = part ? part_devt(part) : 0;
    if (part) disk_put_part(part);
  }
  // Drops the reference class_find_device took; it is held until here because the partition and
  // its disk are reached through dev.
  put_device(dev);
  return res;
}

// The partition reference is needed only while its number is read; the caller owns the
// block_device and releases it with bdput.
block_device *bdget_disk(gendisk *disk, int partno) {
  disk_partition *part = disk_get_part(disk, partno);
  if (!part) return nullptr;
  block_device *bdev = bdget(part_devt(part));
  disk_put_part(part);
  return bdev;
}

// --- device numbers --------------------------------------------------------------

int disk_alloc_devt(disk_partition *part, dev_t *devt) {
  gendisk *disk = part_to_disk(part);
  // With 16 reserved minors starting at 0, partition 5 becomes minor 5, while partition 16 needs
  // an extended number. A disk with no reserved minors gets extended numbers even for part 0.
  if (part->partno < disk->minors) {
    *devt = MKDEV((unsigned)disk->major, (unsigned)(disk->first_minor + part->partno));
    return 0;
  }
  idr_preload(GFP_KERNEL);
  int idx;
  {
    mutex_guard g(&ext_devt_mutex);
    idx = idr_alloc(&ext_devt_idr, part, 0, 0x100000, GFP_NOWAIT);
  }
  idr_preload_end();
  // A full range is reported as -EBUSY, the code register_blkdev also uses for having no number
  // left; other errors pass through.
  if (idx < 0) return idx == -ENOSPC ? -EBUSY : idx;
  *devt = MKDEV((unsigned)BLOCK_EXT_MAJOR, (unsigned)idx);
  return 0;
}

// Only extended numbers are held in the idr. Those under a disk's own major were computed, so
// there is nothing to give back.
void disk_free_devt(dev_t devt) {
  if (devt == 0) return;
  if (MAJOR(devt) == (unsigned)BLOCK_EXT_MAJOR) {
    mutex_guard g(&ext_devt_mutex);
    idr_remove(&ext_devt_idr, (int)MINOR(devt));
  }
}

// --- partitions ------------------------------------------------------------------

bool hd_ref_get(disk_partition *part) {
  // Takes a reference only while the count is above zero, so a partition already being released
  // cannot be revived. A failed exchange reloads v, and the loop tests the new value again.
  long v = __atomic_load_n(&part->ref, __ATOMIC_RELAXED);
  while (v > 0)
    if (__atomic_compare_exchange_n(&part->ref, &v, v + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return true;
  return false;
}

// Part 0 is excluded from the release because it is embedded in the disk and goes with it.
void hd_ref_put(disk_partition *part) {
  if (__atomic_sub_fetch(&part->ref, 1, __ATOMIC_ACQ_REL) == 0 && part->partno) partition_ref_release(part);
}

// Returns the partition with a device reference, to be dropped by disk_put_part. A negative
// number, one past the table and an empty slot all give null.
disk_partition *disk_get_part(gendisk *disk, int partno) {
  if (partno < 0) return nullptr;
  rcu_read_guard g;
  disk_part_table *ptbl = rcu_dereference(disk->part_tbl);
  if (partno >= ptbl->len) return nullptr;
  disk_partition *part = rcu_dereference(ptbl->part[partno]);
  // Must happen inside the read section, which keeps the partition from being freed between the
  // load and the reference.
  if (part) get_device(part_to_dev(part));
  return part;
}

void disk_put_part(disk_partition *part) {
  if (part) put_device(part_to_dev(part));
}

// Sets only the starting index and takes no reference; each step reads the table afresh. Forward
// walks start at 1 unless a flag asks for part 0, reverse walks at the last slot.
void disk_part_iter_init(disk_part_iter *piter, gendisk *disk, unsigned flags) {
  rcu_read_guard g;
  disk_part_table *ptbl = rcu_dereference(disk->part_tbl);
  piter->disk = disk;
  piter->part = nullptr;
  if (flags & DISK_PITER_REVERSE) piter->idx = ptbl->len - 1;
  else if (flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0)) piter->idx = 0;
  else piter->idx = 1;
  piter->flags = flags;
}

// Returns the next partition with a reference that lasts until the next step or
// disk_part_iter_exit. A caller that keeps the partition longer needs a reference of its own.
disk_partition *disk_part_iter_next(disk_part_iter *piter) {
  disk_put_part(piter->part);
  piter->part = nullptr;
  rcu_read_guard g;
  disk_part_table *ptbl = rcu_dereference(piter->disk->part_tbl);
  int inc, end;
  if (piter->flags & DISK_PITER_REVERSE) {
    inc = -1;
    // The end is exclusive: with four slots a reverse walk gives 3, 2, 1, and also 0 only when
    // part 0 is asked for.
    end = (piter->flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0)) ? -1 : 0;
  } else {
    inc = 1;
    end = ptbl->len;
  }
  for (; piter->idx != end; piter->idx += inc) {
    disk_partition *part = rcu_dereference(ptbl->part[piter->idx]);
    if (!part) continue;
    // An empty partition is skipped unless all empty ones are wanted, or it is part 0 and the flag
    // for an empty part 0 is set.
    if (!part->nr_sects && !(piter->flags & DISK_PITER_INCL_EMPTY) &&
        !(piter->flags & DISK_PITER_INCL_EMPTY_PART0 && piter->idx == 0))
      continue;
    get_device(part_to_dev(part));
    piter->part = part;
    // Moves on before leaving the loop, since break skips the loop's own step; otherwise the next
    // call would return the same partition.
    piter->idx += inc;
    break;
  }
  return piter->part;
}

void disk_part_iter_exit(disk_part_iter *piter) {
  disk_put_part(piter->part);
  piter->part = nullptr;
}

// The caller must be in an RCU read section and gets no reference. A partition from 2048 with 1000
// sectors covers 2048 to 3047; a sector in no partition falls to part 0.
disk_partition *disk_map_sector_rcu(gendisk *disk, sector_t sector) {
  disk_part_table *ptbl = rcu_dereference(disk->part_tbl);
  auto in = [&](disk_partition *p) { return p && sector >= p->start_sect && sector < p->start_sect + p->nr_sects; };
  // Tries the last hit first, as successive requests often fall in the same partition. It is only
  // a hint, checked against the range each time.
  disk_partition *part = rcu_dereference(ptbl->last_lookup);
  if (in(part)) return part;
  for (int i = 1; i < ptbl->len; i++) {
    part = rcu_dereference(ptbl->part[i]);
    if (in(part)) {
      rcu_assign_pointer(ptbl->last_lookup, part);
      return part;
    }
  }
  return &disk->part0;
}

// Ensures a slot for partno: partno 4 needs five slots, because slot 0 is the whole disk. The
// table never shrinks here, and a large enough one is left as it is.
int disk_expand_part_table(gendisk *disk, int partno) {
  disk_part_table *old = disk->part_tbl;
  int target = partno + 1;
  if (target < 0) return -EINVAL;
  // alloc_disk_node gets here before it sets minors, so the limit does not apply to the first
  // table.
  if (disk->minors && target > disk_max_parts(disk)) return -EINVAL;
  if (old && target <= old->len) return 0;
  disk_part_table *n = alloc_part_tbl(target);
  if (!n) return -ENOMEM;
  if (old)
    for (int i = 0; i < old->len; i++) n->part[i] = old->part[i];
  disk_replace_part_tbl(disk, n);
  return 0;
}

// A missing partition counts as success. Dirty data is written out before the cached state is
// dropped; the result of that write is not reported.
int invalidate_partition(gendisk *disk, int partno) {
  block_device *bdev = bdget_disk(disk, partno);
  if (!bdev) return 0;
  (void)fsync_bdev(bdev);
  int res = __invalidate_device(bdev, true);
  bdput(bdev);
  return res;
}

// --- life cycle ------------------------------------------------------------------

gendisk *alloc_disk(int minors) { return alloc_disk_node(minors, -1); }

gendisk *alloc_disk_node(int minors, int node_id) {
  auto *disk = (gendisk *)kzalloc(sizeof(gendisk), GFP_KERNEL);
  if (!disk) return nullptr;
  disk->node_id = node_id;
  if (disk_expand_part_table(disk, 0)) {
    kfree(disk);
    return nullptr;
  }
  disk->part_tbl->part[0] = &disk->part0;
  // The reference part 0 starts with; hd_ref_get fails on a count of zero.
  disk->part0.ref = 1;
  disk->minors = minors;
  random_disk_state_alloc(disk);
  disk_to_dev(disk)->class_ = &block_class;
  disk_to_dev(disk)->type = &disk_type;
  device_initialize(disk_to_dev(disk));
  return disk;
}

// The order matters: number, event state and region come before register_disk, whose scan opens
// the disk, and polling starts last. Errors are not returned, only warned about.
void add_disk(gendisk *disk) {
  WARN_ON(disk->minors && !(disk->major || disk->first_minor));
  WARN_ON(!disk->minors && !(disk->flags & GENHD_FL_EXT_DEVT));
  disk->flags |= GENHD_FL_UP;
  dev_t devt;
  int retval = disk_alloc_devt(&disk->part0, &devt);
  if (retval) {
    WARN_ON(1);
    return;
  }
  disk_to_dev(disk)->devt = devt;
  // Written back because a disk without reserved minors has just received an extended number.
  disk->major = (int)MAJOR(devt);
  disk->first_minor = (int)MINOR(devt);
  // The state is created blocked, so no poll runs before disk_add_events at the end.
  disk_alloc_events(disk);
  backing_dev *bdi = &disk->queue->backing_dev_info;
  (void)bdi_register_owner(bdi, disk_to_dev(disk));
  blk_register_region(disk_devt(disk), (unsigned long)disk->minors, nullptr, exact_match, exact_lock, disk);
  register_disk(disk);
  if (queue_sysfs_register(disk)) {
  }
  // The queue's reference, dropped by the disk's release.
  WARN_ON_ONCE(!blk_get_queue(disk->queue));
  if (bdi->dev) {
    if (sysfs_create_link(&disk_to_dev(disk)->kobj, &bdi->dev->kobj, "bdi")) WARN_ON(1);
  }
  disk_add_events(disk);
}

// Takes the disk down while the caller still holds a reference; the memory stays until
// disk_release. Polling stops first, so no check calls the driver during the rest.
void del_gendisk(gendisk *disk) {
  disk_del_events(disk);
  disk_part_iter piter;
  // Runs from the highest partition down and includes empty ones, so none is left behind. Part 0
  // is not visited and is invalidated after the loop.
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY | DISK_PITER_REVERSE);
  while (disk_partition *part = disk_part_iter_next(&piter)) {
    (void)invalidate_partition(disk, part->partno);
    partition_delete(disk, part->partno);
  }
  disk_part_iter_exit(&piter);
  (void)invalidate_partition(disk, 0);
  // A capacity of 0 takes the disk out of /proc/partitions and the boot listing.
  set_capacity(disk, 0);
  disk->flags &= ~GENHD_FL_UP;
  sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
  queue_sysfs_unregister(disk);
  blk_unregister_region(disk_devt(disk), (unsigned long)disk->minors);
  kobject_put(disk->part0.holder_dir);
  kobject_put(disk->slave_dir);
  disk->part0.holder_dir = nullptr;
  disk->slave_dir = nullptr;
  sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
  device_del(disk_to_dev(disk));
  bdi_deregister(&disk->queue->backing_dev_info);
  // Comes last, so that an extended number is not handed to another disk while this one's device
  // is still registered.
  disk_free_devt(disk_to_dev(disk)->devt);
}

// --- read-only state -------------------------------------------------------------

void set_disk_ro(gendisk *disk, int flag) {
  // The event is sent only when the whole disk's state changes, but the partitions are set every
  // time, since set_device_ro may have changed one on its own.
  if (disk->part0.policy != flag) {
    char event[] = "DISK_RO=1";
    char *envp[] = {event, nullptr};
    // Index 8 is the digit after "DISK_RO=", which turns the string into "DISK_RO=0".
    if (!flag) event[8] = '0';
    (void)kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
    disk->part0.policy = flag;
  }
  disk_part_iter it;
  disk_part_iter_init(&it, disk, DISK_PITER_INCL_EMPTY);
  while (disk_partition *part = disk_part_iter_next(&it)) part->policy = flag;
  disk_part_iter_exit(&it);
}

void set_device_ro(block_device *bdev, int flag) { bdev->bd_part->policy = flag; }

int bdev_read_only(block_device *bdev) { return bdev && bdev->bd_part ? bdev->bd_part->policy : 0; }

// --- names -----------------------------------------------------------------------

char *disk_part_name(gendisk *hd, int partno, char *buf) {
  if (!partno) {
    snprintf(buf, DISK_NAME_LEN, "%s", hd->disk_name);
  } else {
    size_t n = strlen(hd->disk_name);
    bool digit = n && hd->disk_name[n - 1] >= '0' && hd->disk_name[n - 1] <= '9';
    // A name ending in a digit gets a "p" to keep the numbers apart: "sda" and 1 give "sda1",
    // "loop0" and 2 give "loop0p2". The buffer must hold DISK_NAME_LEN bytes.
    snprintf(buf, DISK_NAME_LEN, digit ? "%sp%d" : "%s%d", hd->disk_name, partno);
  }
  return buf;
}

const char *bdevname(block_device *bdev, char *buf) {
  // Without an attached disk only the number is known; a null device prints as number 0.
  if (!bdev || !bdev->bd_disk) return __bdevname(bdev ? bdev->bd_dev : 0, buf);
  return disk_part_name(bdev->bd_disk, bdev->bd_part ? bdev->bd_part->partno : 0, buf);
}

char *__bdevname(dev_t dev, char *buf) {
  snprintf(buf, DISK_NAME_LEN, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
  return buf;
}

// --- start-up --------------------------------------------------------------------

int __init genhd_device_init() {
  block_class.dev_kobj = sysfs_dev_block_kobj;
  // A failure here or at the extended major halts the boot, because no disk can be published
  // without them.
  if (class_register(&block_class)) panic("block class registration failed\n");
  bdev_map = devnum_map_create(block_major_probe, &block_class_lock);
  blk_core_init();
  blk_ioc_init_cache();
  if (register_blkdev((unsigned)BLOCK_EXT_MAJOR, "blkext")) panic("blkext major registration failed\n");
  // The directory that holds the links register_disk makes for each disk.
  block_depr = kobject_create_and_add("block", nullptr);
  return 0;
}
subsys_initcall(genhd_device_init);
