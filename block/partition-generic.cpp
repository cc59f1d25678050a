// Partitions of a disk: creating and deleting them, and rebuilding them from
// the table on the medium. Every rescan deletes all partitions first, so the
// numbers always follow the table. A deleted partition stays readable by RCU
// readers and by I/O still holding its reference until both are done.
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/kobject.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "blk.h"
#include "partitions/check.h"

namespace {

// Reads as an empty file; its mere presence marks the partition as covering the whole disk.
ssize_t whole_disk_show(device *, device_attribute *, char *) { return 0; }
constinit device_attribute dev_attr_whole_disk = {{"whole_disk", 0444}, whole_disk_show, nullptr};

// Runs after the grace period that partition_ref_release starts. Dropping the device reference
// leads, once it is the last, to partition_release, which frees the memory.
void partition_free_rcu(deferred_callback *head) {
  disk_partition *part = container_of(head, disk_partition, rcu_head);
  part->start_sect = 0;
  part->nr_sects = 0;
  memset(&part->dkstats, 0, sizeof part->dkstats);
  put_device(part_to_dev(part));
}

// The larger of the physical block and the minimum I/O, in bytes.
u32 queue_granule(const request_queue *q) {
  u32 g = q->limits.physical_block_size;
  return q->limits.io_min > g ? q->limits.io_min : g;
}

// Bytes from the partition's start to the next aligned boundary. With a 4096-byte granule and no
// queue offset, sector 63 is 7 sectors (3584 bytes) into its granule and gives 512; sector 2048
// gives 0.
u64 part_alignment_offset(const request_queue *q, sector_t start) {
  u32 g = queue_granule(q);
  // Below 512, g / 512 would be 0 and the modulo would divide by zero.
  if (g < 512) return 0;
  u64 in_granule = (start % (g / 512)) * 512;
  return (g + q->limits.alignment_offset - in_granule) % g;
}

// The same distance for discards, worked out in sectors. With a granularity of 1 MiB (2048
// sectors) and no offset, a start at 63 gives 1985 sectors, or 1016320 bytes. The guard also keeps
// d from being 0.
u32 part_discard_alignment(const request_queue *q, sector_t start) {
  if (!q->limits.max_discard_sectors || q->limits.discard_granularity < 512) return 0;
  u64 d = q->limits.discard_granularity / 512, a = q->limits.discard_alignment / 512;
  return (u32)(((d + a - start % d) % d) * 512);
}

}  // namespace

// The record can't be freed straight away, since an RCU reader may have fetched it from the table
// just before it was removed.
void partition_ref_release(disk_partition *part) { call_rcu(&part->rcu_head, partition_free_rcu); }

// The last step of a partition's life, and the one place where a registered partition's number,
// metadata and record are released.
void partition_release(device *dev) {
  disk_partition *p = dev_to_part(dev);
  disk_free_devt(dev->devt);
  kfree(p->info);
  kfree(p);
}

// Errors come back as ERR_PTR values, never as null. Nothing here locks between the test of the
// slot and its assignment, so callers must serialise, as the BLKPG code does with the disk's
// bd_mutex.
disk_partition *partition_add(gendisk *disk, int partno, sector_t start, sector_t len, int flags,
                              const partition_info *info) {
  int err = disk_expand_part_table(disk, partno);
  if (err) return (disk_partition *)ERR_PTR(err);
  // Read only after the expansion, so that partno is looked up in the table as that call left it.
  disk_part_table *ptbl = disk->part_tbl;
  if (ptbl->part[partno]) return (disk_partition *)ERR_PTR(-EBUSY);
  auto *p = (disk_partition *)kzalloc(sizeof(disk_partition), GFP_KERNEL);
  if (!p) return (disk_partition *)ERR_PTR(-EBUSY);

  request_queue *q = disk->queue;
  p->start_sect = start;
  p->nr_sects = len;
  p->alignment_offset = q ? part_alignment_offset(q, start) : 0;
  p->discard_alignment = q ? part_discard_alignment(q, start) : 0;
  p->partno = partno;
  p->policy = disk->part0.policy;
  // Copied because the caller's record may not last: a rescan passes a pointer into its scan state
  // and frees that state at the end.
  if (info) {
    p->info = (partition_info *)kmalloc(sizeof(partition_info), GFP_KERNEL);
    if (!p->info) {
      kfree(p);
      return (disk_partition *)ERR_PTR(-ENOMEM);
    }
    memcpy(p->info, info, sizeof(partition_info));
  }

  device *ddev = disk_to_dev(disk), *pdev = part_to_dev(p);
  char name[BDEVNAME_SIZE];
  size_t dn = strlen(dev_name(ddev));
  // A disk name ending in a digit gets a "p" before the number: sda and 1 give sda1, but mmcblk0
  // and 1 give mmcblk0p1, as mmcblk01 would be ambiguous.
  bool digit = dn && dev_name(ddev)[dn - 1] >= '0' && dev_name(ddev)[dn - 1] <= '9';
  snprintf(name, sizeof name, digit ? "%sp%d" : "%s%d", dev_name(ddev), partno);
  device_initialize(pdev);
  pdev->class_ = &block_class;
  pdev->type = &part_type;
  pdev->parent = ddev;
  (void)dev_set_name(pdev, "%s", name);

  dev_t devt;
  err = disk_alloc_devt(p, &devt);
  if (err) {
    kfree(p->info);
    kfree(p);
    return (disk_partition *)ERR_PTR(err);
  }
  pdev->devt = devt;

  // From here on the device's release frees number, metadata and record.
  dev_set_uevent_suppress(pdev, true);
  err = device_add(pdev);
  if (err) {
    put_device(pdev);
    return (disk_partition *)ERR_PTR(err);
  }
  p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
  if (!p->holder_dir) {
    device_del(pdev);
    put_device(pdev);
    return (disk_partition *)ERR_PTR(-ENOMEM);
  }
  dev_set_uevent_suppress(pdev, false);
  if (flags & ADDPART_FLAG_WHOLEDISK) {
    err = device_create_file(pdev, &dev_attr_whole_disk);
    if (err) {
      kobject_put(p->holder_dir);
      device_del(pdev);
      put_device(pdev);
      return (disk_partition *)ERR_PTR(err);
    }
  }
  // This is the table's own reference, which partition_delete drops.
  p->ref = 1;

  // Publishes the record to lock-free readers, so every field they use must be set before this
  // line.
  rcu_assign_pointer(ptbl->part[partno], p);
  // The add event was held back until now so that a listener reacting to it finds the partition in
  // the table. It is skipped while the disk's own events are suppressed.
  if (!ddev->kobj.uevent_suppress) (void)kobject_uevent(&pdev->kobj, KOBJ_ADD);
  return p;
}

void partition_delete(gendisk *disk, int partno) {
  disk_part_table *ptbl = disk->part_tbl;
  // A number past the table or an empty slot is quietly ignored.
  if (partno >= ptbl->len) return;
  disk_partition *part = ptbl->part[partno];
  if (!part) return;
  rcu_assign_pointer(ptbl->part[partno], nullptr);
  // The lookup cache may point to this same partition, so it is cleared along with the slot,
  // before the reference is dropped; otherwise a lookup could still hand out the deleted record.
  rcu_assign_pointer(ptbl->last_lookup, nullptr);
  kobject_put(part->holder_dir);
  part->holder_dir = nullptr;
  device_del(part_to_dev(part));
  // The table's reference: the last user's drop schedules the free.
  hd_ref_put(part);
}

// Refuses with -EBUSY while a partition is open or the device carries a mounted filesystem, before
// anything has been changed.
int disk_drop_partitions(gendisk *disk, block_device *bdev) {
  if (bdev->bd_part_count || bdev->bd_super) return -EBUSY;
  int res = invalidate_partition(disk, 0);
  if (res) return res;
  disk_part_iter piter;
  // Empty partitions are included, or they would survive the rescan and occupy their slots.
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
  while (disk_partition *part = disk_part_iter_next(&piter)) partition_delete(disk, part->partno);
  disk_part_iter_exit(&piter);
  return 0;
}

// Succeeds at most once per disk, because the flag it sets makes the next call return false. That
// is what keeps the rescan loop from running forever. Both messages finish a line the caller has
// begun.
bool disk_try_native_capacity(gendisk *disk) {
  if (disk->fops->capacity_unlock && !(disk->flags & GENHD_FL_NATIVE_CAPACITY)) {
    printk(KERN_CONT "enabling native capacity\n");
    disk->fops->capacity_unlock(disk);
    disk->flags |= GENHD_FL_NATIVE_CAPACITY;
    return true;
  }
  printk(KERN_CONT "truncated\n");
  return false;
}

// Callers hold bdev->bd_mutex, as blkdev_reread_part does. Each jump back to rescan follows a
// successful capacity unlock and starts from nothing, with a fresh read of the table.
int disk_rescan_partitions(gendisk *disk, block_device *bdev) {
  partition_scan_state *state = nullptr;
rescan:
  // Set only after a jump back; an ERR_PTR owns nothing and must not be freed.
  if (state && !IS_ERR(state)) {
    free_partitions(state);
    state = nullptr;
  }
  int res = disk_drop_partitions(disk, bdev);
  if (res) return res;
  // The driver refreshes its idea of the medium first, so that the size check and the table scan
  // work with the current capacity.
  if (disk->fops->revalidate) (void)disk->fops->revalidate(disk);
  check_disk_size_change(disk, bdev);
  bdev->bd_invalidated = 0;
  // With no capacity there is nothing to read, and a disk without partitions is a valid result.
  // The same goes for a null state below.
  if (!get_capacity(disk)) return 0;
  state = partition_table_check(disk, bdev);
  if (!state) return 0;
  if (IS_ERR(state)) {
    if (PTR_ERR(state) == -ENOSPC) {
      printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
      if (disk_try_native_capacity(disk)) goto rescan;
    }
    return -EIO;
  }
  // Not fatal: if the capacity can't be raised, the partitions that were found are still added,
  // subject to the checks below.
  if (state->access_beyond_eod) {
    printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
    if (disk_try_native_capacity(disk)) goto rescan;
  }
  (void)kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);

  int highest = 0;
  // Finds the highest slot in use, so the table can be grown once instead of step by step. The
  // result of that growth can be ignored, since partition_add expands the table itself and reports
  // failure.
  for (int p = state->limit - 1; p > 0; p--)
    if (state->slots[p].size) {
      highest = p;
      break;
    }
  (void)disk_expand_part_table(disk, highest);

  for (int p = 1; p < state->limit; p++) {
    partition_slot &s = state->slots[p];
    sector_t size = s.size, from = s.from;
    if (!size) continue;
    if (from >= get_capacity(disk)) {
      printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p, (unsigned long long)from);
      // Partitions already added in this pass are no obstacle, as the rescan begins by dropping
      // them all.
      if (disk_try_native_capacity(disk)) goto rescan;
      continue;
    }
    if (from + size > get_capacity(disk)) {
      printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
             (unsigned long long)size);
      if (disk_try_native_capacity(disk)) goto rescan;
      // Cut to fit: with a capacity of 1000, a partition at 900 of size 200 is added with size
      // 100. One starting at 1000 was skipped above.
      size = get_capacity(disk) - from;
    }
    disk_partition *part = partition_add(disk, p, from, size, s.flags, s.has_info ? &s.info : nullptr);
    // One failure is logged and the rest are still tried, so the call returns 0 even if some
    // partitions are absent.
    if (IS_ERR(part)) {
      printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
      continue;
    }
  }
  free_partitions(state);
  return 0;
}

int disk_invalidate_partitions(gendisk *disk, block_device *bdev) {
  if (!bdev->bd_invalidated) return 0;
  int res = disk_drop_partitions(disk, bdev);
  // If the drop fails, bd_invalidated stays set and a later call tries again.
  if (res) return res;
  // The capacity goes to zero only after the partitions are gone, and the size check then carries
  // the new size over to the block device.
  set_capacity(disk, 0);
  check_disk_size_change(disk, bdev);
  bdev->bd_invalidated = 0;
  (void)kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
  return 0;
}
