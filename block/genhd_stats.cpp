// Text views of disks and partitions: /proc/partitions, /proc/diskstats, the
// statistics and alignment attributes in sysfs, and the listing of every disk
// printed when the root device cannot be opened. Sizes are 1 KiB blocks in the
// /proc files and the listing, 512-byte sectors in sysfs; times are in ms.
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/err.h>
#include <veska/fs.h>
#include <veska/genhd.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sprintf.h>

#include "blk.h"

namespace {

// A misaligned queue shows as -1, which no real offset can be mistaken for; without a queue the
// result is 0.
int queue_alignment_text(const request_queue *q) {
  if (!q) return 0;
  return q->limits.misaligned ? -1 : (int)q->limits.alignment_offset;
}
int queue_discard_alignment_text(const request_queue *q) {
  if (!q) return 0;
  return q->limits.discard_misaligned ? -1 : (int)q->limits.discard_alignment;
}

// The eleven counters of a "stat" file, brought up to the current tick first.
ssize_t part_stat_text(disk_partition *p, char *buf) {
  part_round_stats(0, p);
  const disk_io_stats &s = p->dkstats;
  return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", s.ios[0], s.merges[0],
                 (unsigned long long)s.sectors[0], jiffies_to_msecs(s.ticks[0]), s.ios[1], s.merges[1],
                 (unsigned long long)s.sectors[1], jiffies_to_msecs(s.ticks[1]), (unsigned)part_in_flight(p),
                 jiffies_to_msecs(s.io_ticks), jiffies_to_msecs(s.time_in_queue));
}

// Reads first, then writes: requests started but not yet completed. Unlike the "stat" text it
// needs no rounding first, as these are plain counts and not times.
ssize_t part_inflight_text(const disk_partition *p, char *buf) {
  return sprintf(buf, "%8u %8u\n", (unsigned)p->in_flight[0], (unsigned)p->in_flight[1]);
}

// --- partition attributes -----------------------------------------------------

ssize_t part_partition_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", dev_to_part(dev)->partno);
}
// First sector of the partition, counted from the start of the disk.
ssize_t part_start_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->start_sect);
}
ssize_t part_size_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->nr_sects);
}
// The policy may be any nonzero value, so it is reduced to 0 or 1.
ssize_t part_ro_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", dev_to_part(dev)->policy ? 1 : 0);
}
// Comes from the partition itself, whereas a whole disk's value is taken from its queue limits.
ssize_t part_alignment_offset_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->alignment_offset);
}
ssize_t part_discard_alignment_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%u\n", dev_to_part(dev)->discard_alignment);
}
ssize_t part_stat_show(device *dev, device_attribute *, char *buf) {
  return part_stat_text(dev_to_part(dev), buf);
}
ssize_t part_inflight_show(device *dev, device_attribute *, char *buf) {
  return part_inflight_text(dev_to_part(dev), buf);
}

constinit device_attribute dev_attr_partition = {{"partition", 0444}, part_partition_show, nullptr};
constinit device_attribute dev_attr_start = {{"start", 0444}, part_start_show, nullptr};
constinit device_attribute dev_attr_part_size = {{"size", 0444}, part_size_show, nullptr};
constinit device_attribute dev_attr_part_ro = {{"ro", 0444}, part_ro_show, nullptr};
constinit device_attribute dev_attr_part_alignment_offset = {
    {"alignment_offset", 0444}, part_alignment_offset_show, nullptr};
constinit device_attribute dev_attr_part_discard_alignment = {
    {"discard_alignment", 0444}, part_discard_alignment_show, nullptr};
constinit device_attribute dev_attr_part_stat = {{"stat", 0444}, part_stat_show, nullptr};
constinit device_attribute dev_attr_part_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};
// Ends at the null pointer. The list reaches partition devices through part_attr_groups, which
// part_type in block/genhd.cpp refers to.
constinit attribute *part_attrs[] = {&dev_attr_partition.attr,
                                     &dev_attr_start.attr,
                                     &dev_attr_part_size.attr,
                                     &dev_attr_part_ro.attr,
                                     &dev_attr_part_alignment_offset.attr,
                                     &dev_attr_part_discard_alignment.attr,
                                     &dev_attr_part_stat.attr,
                                     &dev_attr_part_inflight.attr,
                                     nullptr};
constinit const attribute_group part_attr_group = {.name = nullptr,
                                                   .is_visible = nullptr,
                                                   .is_bin_visible = nullptr,
                                                   .attrs = part_attrs,
                                                   .bin_attrs = nullptr};

// --- the disk walk of both /proc files -----------------------------------------

void *disk_seq_start(seq_file *seqf, loff_t *pos) {
  // On failure private_ keeps the null left by the last stop, so disk_seq_stop has nothing to
  // free.
  auto *iter = (class_dev_iter *)kmalloc(sizeof(class_dev_iter), GFP_KERNEL);
  if (!iter) return ERR_PTR(-ENOMEM);
  seqf->private_ = iter;
  class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
  device *dev;
  loff_t skip = *pos;
  // Steps *pos + 1 times: position 0 returns the first disk, position 2 the third. Running out of
  // disks returns null, which ends the file.
  do {
    dev = class_dev_iter_next(iter);
    if (!dev) return nullptr;
  } while (skip--);
  return dev_to_disk(dev);
}

void *disk_seq_next(seq_file *seqf, void *, loff_t *pos) {
  // The position moves on even when no disk is left, so a later start from there also finds the
  // end.
  ++*pos;
  device *dev = class_dev_iter_next((class_dev_iter *)seqf->private_);
  return dev ? dev_to_disk(dev) : nullptr;
}

void disk_seq_stop(seq_file *seqf, void *) {
  auto *iter = (class_dev_iter *)seqf->private_;
  // Runs after a failed start too, hence the test. Clearing the pointer afterwards keeps the next
  // stop from freeing the same iterator twice.
  if (iter) {
    class_dev_iter_exit(iter);
    kfree(iter);
    seqf->private_ = nullptr;
  }
}

// --- /proc/partitions ------------------------------------------------------------

void *show_partition_start(seq_file *seqf, loff_t *pos) {
  // The heading is printed only at position 0 and only if there is a disk, so a read that resumes
  // later does not repeat it and an empty list gives an empty file.
  void *p = disk_seq_start(seqf, pos);
  if (!IS_ERR_OR_NULL(p) && *pos == 0) seq_puts(seqf, "major minor  #blocks  name\n\n");
  return p;
}

int show_partition(seq_file *seqf, void *v) {
  auto *sgp = (gendisk *)v;
  char buf[BDEVNAME_SIZE];
  // Leaves out disks without capacity, removable ones that cannot have partitions, and those whose
  // driver asked to be hidden.
  if (!get_capacity(sgp) || (!disk_max_parts(sgp) && (sgp->flags & GENHD_FL_REMOVABLE)) ||
      (sgp->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
    return 0;
  disk_part_iter piter;
  // Part 0 comes first, so the whole disk heads its partitions; empty partitions are skipped.
  disk_part_iter_init(&piter, sgp, DISK_PITER_INCL_PART0);
  // Halving turns 512-byte sectors into 1 KiB blocks and rounds down: 2049 sectors show as 1024.
  while (disk_partition *part = disk_part_iter_next(&piter))
    seq_printf(seqf, "%4d  %7d %10llu %s\n", MAJOR(part_devt(part)), MINOR(part_devt(part)),
               (unsigned long long)(part->nr_sects >> 1), disk_part_name(sgp, part->partno, buf));
  disk_part_iter_exit(&piter);
  return 0;
}

constinit const seq_operations partitions_op = {
    .start = show_partition_start, .stop = disk_seq_stop, .next = disk_seq_next, .show = show_partition};

// --- /proc/diskstats --------------------------------------------------------------

int diskstats_show(seq_file *seqf, void *v) {
  auto *gp = (gendisk *)v;
  char buf[BDEVNAME_SIZE];
  disk_part_iter piter;
  // Unlike /proc/partitions, a disk without capacity still gets its line here, because the flag
  // lets an empty part 0 through. Empty partitions are skipped all the same.
  disk_part_iter_init(&piter, gp, DISK_PITER_INCL_EMPTY_PART0);
  while (disk_partition *hd = disk_part_iter_next(&piter)) {
    // Brings the time counters up to now; they would otherwise lag behind while requests are
    // outstanding.
    part_round_stats(0, hd);
    const disk_io_stats &s = hd->dkstats;
    // The field order and single spaces are parsed by user-space tools, so a change here breaks
    // them. After the numbers and name come four read fields, four write fields, the requests in
    // flight and two times.
    seq_printf(seqf, "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u\n", MAJOR(part_devt(hd)),
               MINOR(part_devt(hd)), disk_part_name(gp, hd->partno, buf), s.ios[0], s.merges[0], s.sectors[0],
               jiffies_to_msecs(s.ticks[0]), s.ios[1], s.merges[1], s.sectors[1],
               jiffies_to_msecs(s.ticks[1]), (unsigned)part_in_flight(hd), jiffies_to_msecs(s.io_ticks),
               jiffies_to_msecs(s.time_in_queue));
  }
  disk_part_iter_exit(&piter);
  return 0;
}

constinit const seq_operations diskstats_op = {
    .start = disk_seq_start, .stop = disk_seq_stop, .next = disk_seq_next, .show = diskstats_show};

int partitions_open(inode *, file *f) { return seq_open(f, &partitions_op); }
int diskstats_open(inode *, file *f) { return seq_open(f, &diskstats_op); }

constinit const file_operations proc_partitions_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = partitions_open, .release = seq_release};
constinit const file_operations proc_diskstats_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = diskstats_open, .release = seq_release};

}  // namespace

constinit const attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

// The function is defined here but listed in disk_attrs of block/genhd.cpp, as are the three that
// follow.
ssize_t disk_alignment_offset_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", queue_alignment_text(dev_to_disk(dev)->queue));
}
ssize_t disk_discard_alignment_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", queue_discard_alignment_text(dev_to_disk(dev)->queue));
}
// dev_to_part on a disk's device gives part 0, so these are the counters of the whole disk.
ssize_t disk_stat_show(device *dev, device_attribute *, char *buf) {
  return part_stat_text(dev_to_part(dev), buf);
}
ssize_t disk_inflight_show(device *dev, device_attribute *, char *buf) {
  return part_inflight_text(dev_to_part(dev), buf);
}

// Writes nine characters and a terminator, so buf needs 10 bytes. Device 8:1 becomes "0801" padded
// with five spaces, and 259:3 becomes "103:00003"; the equal width keeps the listing in columns.
char *blk_devt_text(dev_t devt, char *buf) {
  if (MAJOR(devt) <= 0xff && MINOR(devt) <= 0xff) {
    char tmp[10];
    snprintf(tmp, sizeof(tmp), "%02x%02x", MAJOR(devt), MINOR(devt));
    snprintf(buf, 10, "%-9s", tmp);
  } else {
    snprintf(buf, 10, "%03x:%05x", MAJOR(devt), MINOR(devt));
  }
  return buf;
}

// Prints one line for each disk with capacity and an indented one for each of its partitions.
// Removable disks without partitions are included here, though /proc/partitions leaves them out.
void print_all_block_partitions() {
  class_dev_iter iter;
  class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
  while (device *dev = class_dev_iter_next(&iter)) {
    gendisk *disk = dev_to_disk(dev);
    if (get_capacity(disk) == 0 || (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO)) continue;
    disk_part_iter piter;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
    while (disk_partition *part = disk_part_iter_next(&piter)) {
      bool is_part0 = part == &disk->part0;
      char name_buf[BDEVNAME_SIZE];
      char devt_buf[10];
      // Has no newline: the KERN_CONT calls below finish the line, so each path must end in one of
      // them.
      printk(KERN_DEFAULT "%s%s %10llu %s %s", is_part0 ? "" : "  ", blk_devt_text(part_devt(part), devt_buf),
             (unsigned long long)(part->nr_sects >> 1), disk_part_name(disk, part->partno, name_buf),
             part->info ? part->info->uuid : "");
      if (is_part0) {
        // The driver belongs to the parent device, which register_disk took from driverfs_dev; a
        // disk without a parent or bound driver shows "(driver?)".
        device *parent = dev->parent;
        if (parent && parent->driver)
          printk(KERN_CONT " driver: %s\n", parent->driver->name);
        else
          printk(KERN_CONT " (driver?)\n");
      } else {
        printk(KERN_CONT "\n");
      }
    }
    disk_part_iter_exit(&piter);
  }
  class_dev_iter_exit(&iter);
}

int __init genhd_proc_init() {
  proc_create("diskstats", 0, nullptr, &proc_diskstats_operations);
  proc_create("partitions", 0, nullptr, &proc_partitions_operations);
  return 0;
}
// Device initcalls run after subsystem ones, so the block class these files walk is already
// registered.
device_initcall(genhd_proc_init);
