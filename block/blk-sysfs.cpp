// The "queue" directory of each registered disk: the queue's limits and
// flags as attributes, and the release of the queue record with the
// directory's last reference.
#include <veska/blk-mq.h>
#include <veska/blkdev.h>
#include <veska/bug.h>
#include <veska/elevator.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/iocontext.h>
#include <veska/kstrtox.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>

#include "blk.h"

namespace {

// sysfs hands back a plain attribute pointer, from which queue_attr_show and queue_attr_store
// reach the whole entry by container_of. A null store marks a read-only value, and a write to it
// gets -EIO.
struct queue_sysfs_entry {
  attribute attr;
  ssize_t (*show)(request_queue *q, char *page);
  ssize_t (*store)(request_queue *q, const char *page, size_t count);
};

ssize_t queue_var_show(unsigned long var, char *page) { return sprintf(page, "%lu\n", var); }

// Parses a decimal number for the store functions. On failure *var is left unset, so they test the
// result for a negative value before using the number.
ssize_t queue_var_store(unsigned long *var, const char *page, size_t count) {
  unsigned long v;
  // A trailing newline is what echo writes; anything else is refused.
  char buf[24];
  // Leaves room for the terminator. The largest 64-bit value has 20 digits, so it fits together
  // with its newline.
  size_t n = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
  memcpy(buf, page, n);
  buf[n] = '\0';
  if (kstrtoul(buf, 10, &v)) return -EINVAL;
  *var = v;
  // Reports the whole write as consumed, so that the writer does not send a remainder as a second
  // value.
  return (ssize_t)count;
}

void queue_flag_set_locked(request_queue *q, unsigned bit, bool on) {
  queue_lock_guard g(q);
  if (on) queue_flag_set(bit, q);
  else queue_flag_clear(bit, q);
}

ssize_t queue_requests_show(request_queue *q, char *page) { return queue_var_show(q->nr_requests, page); }
ssize_t queue_requests_store(request_queue *q, const char *page, size_t count) {
  if (!q->request_fn && !q->mq_ops) return -EINVAL;
  unsigned long nr;
  ssize_t ret = queue_var_store(&nr, page, count);
  if (ret < 0) return ret;
  // Small values are raised, not refused: writing 1 asks for 4, so the value read back can differ
  // from the one written.
  if (nr < 4) nr = 4;
  int err = q->mq_ops ? mq_update_nr_requests(q, (unsigned)nr) : blk_queue_set_nr_requests(q, nr);
  return err ? err : ret;
}

ssize_t queue_ra_show(request_queue *q, char *page) { return queue_var_show(q->backing_dev_info.ra_pages << 2, page); }
ssize_t queue_ra_store(request_queue *q, const char *page, size_t count) {
  unsigned long ra_kb;
  ssize_t ret = queue_var_store(&ra_kb, page, count);
  if (ret < 0) return ret;
  // The shift of 2 stands for pages of 4 KB and rounds down: 130 KB gives 32 pages, which read
  // back as 128.
  q->backing_dev_info.ra_pages = ra_kb >> 2;
  return ret;
}

// Limits are held in 512-byte sectors, so halving gives KB: 2048 sectors read as 1024.
ssize_t queue_max_hw_sectors_show(request_queue *q, char *page) {
  return queue_var_show(q->limits.max_hw_sectors >> 1, page);
}
ssize_t queue_max_sectors_show(request_queue *q, char *page) { return queue_var_show(q->limits.max_sectors >> 1, page); }
ssize_t queue_max_sectors_store(request_queue *q, const char *page, size_t count) {
  unsigned long max_sectors_kb, max_hw_sectors_kb = q->limits.max_hw_sectors >> 1;
  ssize_t ret = queue_var_store(&max_sectors_kb, page, count);
  if (ret < 0) return ret;
  unsigned long dev_kb = q->limits.max_dev_sectors >> 1;
  // The tighter limit counts, and a zero max_dev_sectors means that there is none from the device.
  // With max_hw_sectors 2048 and max_dev_sectors 1024, the ceiling falls from 1024 KB to 512 KB.
  if (dev_kb && dev_kb < max_hw_sectors_kb) max_hw_sectors_kb = dev_kb;
  // Values out of range are refused, not clamped; the floor is one page.
  if (max_sectors_kb > max_hw_sectors_kb || max_sectors_kb < (PAGE_SIZE >> 10)) return -EINVAL;
  queue_lock_guard g(q);
  q->limits.max_sectors = (u32)(max_sectors_kb << 1);
  return ret;
}

ssize_t queue_max_segments_show(request_queue *q, char *page) { return queue_var_show(q->limits.max_segments, page); }
ssize_t queue_max_integrity_segments_show(request_queue *q, char *page) {
  return queue_var_show(q->limits.max_integrity_segments, page);
}
ssize_t queue_max_segment_size_show(request_queue *q, char *page) {
  // Without clustering the page size is shown in place of the stored limit.
  return queue_var_show(q->limits.cluster ? q->limits.max_segment_size : PAGE_SIZE, page);
}
ssize_t queue_scheduler_show(request_queue *q, char *page) { return elevator_sysfs_show(q, page); }
ssize_t queue_scheduler_store(request_queue *q, const char *page, size_t count) {
  return elevator_sysfs_store(q, page, count);
}
ssize_t queue_logical_block_size_show(request_queue *q, char *page) {
  return queue_var_show(queue_logical_block_size(q), page);
}
ssize_t queue_physical_block_size_show(request_queue *q, char *page) {
  return queue_var_show(q->limits.physical_block_size, page);
}
ssize_t queue_io_min_show(request_queue *q, char *page) { return queue_var_show(q->limits.io_min, page); }
ssize_t queue_io_opt_show(request_queue *q, char *page) { return queue_var_show(q->limits.io_opt, page); }
ssize_t queue_discard_granularity_show(request_queue *q, char *page) {
  return queue_var_show(q->limits.discard_granularity, page);
}
ssize_t queue_discard_max_show(request_queue *q, char *page) {
  // The cast comes before the shift so that the byte count is worked out in 64 bits: 8388608
  // sectors are 4294967296 bytes, one more than the largest 32-bit value.
  return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_discard_sectors << 9);
}
ssize_t queue_discard_max_store(request_queue *q, const char *page, size_t count) {
  unsigned long max_discard;
  ssize_t ret = queue_var_store(&max_discard, page, count);
  if (ret < 0) return ret;
  if (q->limits.discard_granularity) {
    // The mask finds whole multiples when the granularity is a power of two. With 4096, a write of
    // 1048576 passes and one of 1000 is refused. With no granularity set, zero is the one value
    // accepted.
    if (max_discard & (q->limits.discard_granularity - 1)) return -EINVAL;
  } else if (max_discard) {
    return -EINVAL;
  }
  max_discard >>= 9;
  // The unit is now sectors, so 1048576 bytes became 2048. A value past the hardware limit is
  // lowered to it without an error.
  if (max_discard > q->limits.max_hw_discard_sectors) max_discard = q->limits.max_hw_discard_sectors;
  q->limits.max_discard_sectors = (u32)max_discard;
  return ret;
}
ssize_t queue_discard_max_hw_show(request_queue *q, char *page) {
  return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_hw_discard_sectors << 9);
}
ssize_t queue_discard_zeroes_data_show(request_queue *q, char *page) {
  // Prints 1 if the queue has the discard flag and the limit is exactly 1; another non-zero limit
  // reads as 0.
  return queue_var_show(blk_queue_flag(q, QUEUE_FLAG_DISCARD) && q->limits.discard_zeroes_data == 1, page);
}
ssize_t queue_write_same_max_show(request_queue *q, char *page) {
  return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_write_same_sectors << 9);
}
ssize_t queue_rotational_show(request_queue *q, char *page) {
  // The flag has the opposite sense to the attribute: a set QUEUE_FLAG_NONROT reads as 0, and
  // writing 0 sets it.
  return queue_var_show(!blk_queue_flag(q, QUEUE_FLAG_NONROT), page);
}
ssize_t queue_rotational_store(request_queue *q, const char *page, size_t count) {
  unsigned long val;
  ssize_t ret = queue_var_store(&val, page, count);
  if (ret < 0) return ret;
  queue_flag_set_locked(q, QUEUE_FLAG_NONROT, val == 0);
  return ret;
}
ssize_t queue_nomerges_show(request_queue *q, char *page) {
  // NOMERGES weighs 2 and NOXMERGES 1, matching the numbers that the store function takes.
  return queue_var_show((blk_queue_flag(q, QUEUE_FLAG_NOMERGES) << 1) | blk_queue_flag(q, QUEUE_FLAG_NOXMERGES),
                        page);
}
ssize_t queue_nomerges_store(request_queue *q, const char *page, size_t count) {
  unsigned long nm;
  ssize_t ret = queue_var_store(&nm, page, count);
  if (ret < 0) return ret;
  queue_lock_guard g(q);
  // Both flags are cleared first so that an earlier setting does not linger. Then 2 sets NOMERGES
  // and another non-zero number sets NOXMERGES, so writing 5 reads back as 1.
  queue_flag_clear(QUEUE_FLAG_NOMERGES, q);
  queue_flag_clear(QUEUE_FLAG_NOXMERGES, q);
  if (nm == 2) queue_flag_set(QUEUE_FLAG_NOMERGES, q);
  else if (nm) queue_flag_set(QUEUE_FLAG_NOXMERGES, q);
  return ret;
}
ssize_t queue_rq_affinity_show(request_queue *q, char *page) {
  // The second flag acts as a shift: QUEUE_FLAG_SAME_COMP alone gives 1, both give 2, and without
  // SAME_COMP the result is 0 whatever the other holds.
  return queue_var_show((unsigned long)blk_queue_flag(q, QUEUE_FLAG_SAME_COMP) << blk_queue_flag(q, 18), page);
}
// One processor: there is nothing to be affine to.
ssize_t queue_rq_affinity_store(request_queue *, const char *, size_t) { return -EINVAL; }
ssize_t queue_iostats_show(request_queue *q, char *page) { return queue_var_show(blk_queue_flag(q, QUEUE_FLAG_IO_STAT), page); }
ssize_t queue_iostats_store(request_queue *q, const char *page, size_t count) {
  unsigned long val;
  ssize_t ret = queue_var_store(&val, page, count);
  if (ret < 0) return ret;
  // Any non-zero number counts as on, so writing 7 reads back as 1.
  queue_flag_set_locked(q, QUEUE_FLAG_IO_STAT, val != 0);
  return ret;
}
ssize_t queue_random_show(request_queue *q, char *page) { return queue_var_show(blk_queue_flag(q, QUEUE_FLAG_ADD_RANDOM), page); }
ssize_t queue_random_store(request_queue *q, const char *page, size_t count) {
  unsigned long val;
  ssize_t ret = queue_var_store(&val, page, count);
  if (ret < 0) return ret;
  queue_flag_set_locked(q, QUEUE_FLAG_ADD_RANDOM, val != 0);
  return ret;
}
ssize_t queue_poll_show(request_queue *q, char *page) { return queue_var_show(blk_queue_flag(q, 22), page); }
// Polling needs multi-queue operations with a poll function.
ssize_t queue_poll_store(request_queue *q, const char *page, size_t count) {
  // Tested before the input is parsed, so on a queue that cannot poll even a 0 is refused.
  if (!q->mq_ops || !q->mq_ops->poll) return -EINVAL;
  unsigned long poll_on;
  ssize_t ret = queue_var_store(&poll_on, page, count);
  if (ret < 0) return ret;
  queue_flag_set_locked(q, 22, poll_on != 0);
  return ret;
}

// Makes each entry a constant-initialised object, ready before start-up code runs. In the uses
// below, mode 0444 goes with a null store.
#define QUEUE_ENTRY(var, nm, md, sh, st) \
  constinit queue_sysfs_entry var = {{nm, md}, sh, st}
QUEUE_ENTRY(queue_requests_entry, "nr_requests", 0644, queue_requests_show, queue_requests_store);
QUEUE_ENTRY(queue_ra_entry, "read_ahead_kb", 0644, queue_ra_show, queue_ra_store);
QUEUE_ENTRY(queue_max_hw_sectors_entry, "max_hw_sectors_kb", 0444, queue_max_hw_sectors_show, nullptr);
QUEUE_ENTRY(queue_max_sectors_entry, "max_sectors_kb", 0644, queue_max_sectors_show, queue_max_sectors_store);
QUEUE_ENTRY(queue_max_segments_entry, "max_segments", 0444, queue_max_segments_show, nullptr);
QUEUE_ENTRY(queue_max_integrity_segments_entry, "max_integrity_segments", 0444, queue_max_integrity_segments_show,
            nullptr);
QUEUE_ENTRY(queue_max_segment_size_entry, "max_segment_size", 0444, queue_max_segment_size_show, nullptr);
QUEUE_ENTRY(queue_iosched_entry, "scheduler", 0644, queue_scheduler_show, queue_scheduler_store);
// Shares its show function with logical_block_size, so the two names give one value.
QUEUE_ENTRY(queue_hw_sector_size_entry, "hw_sector_size", 0444, queue_logical_block_size_show, nullptr);
QUEUE_ENTRY(queue_logical_block_size_entry, "logical_block_size", 0444, queue_logical_block_size_show, nullptr);
QUEUE_ENTRY(queue_physical_block_size_entry, "physical_block_size", 0444, queue_physical_block_size_show, nullptr);
QUEUE_ENTRY(queue_io_min_entry, "minimum_io_size", 0444, queue_io_min_show, nullptr);
QUEUE_ENTRY(queue_io_opt_entry, "optimal_io_size", 0444, queue_io_opt_show, nullptr);
QUEUE_ENTRY(queue_discard_granularity_entry, "discard_granularity", 0444, queue_discard_granularity_show, nullptr);
QUEUE_ENTRY(queue_discard_max_entry, "discard_max_bytes", 0644, queue_discard_max_show, queue_discard_max_store);
QUEUE_ENTRY(queue_discard_max_hw_entry, "discard_max_hw_bytes", 0444, queue_discard_max_hw_show, nullptr);
QUEUE_ENTRY(queue_discard_zeroes_data_entry, "discard_zeroes_data", 0444, queue_discard_zeroes_data_show, nullptr);
QUEUE_ENTRY(queue_write_same_max_entry, "write_same_max_bytes", 0444, queue_write_same_max_show, nullptr);
QUEUE_ENTRY(queue_nonrot_entry, "rotational", 0644, queue_rotational_show, queue_rotational_store);
QUEUE_ENTRY(queue_nomerges_entry, "nomerges", 0644, queue_nomerges_show, queue_nomerges_store);
QUEUE_ENTRY(queue_rq_affinity_entry, "rq_affinity", 0644, queue_rq_affinity_show, queue_rq_affinity_store);
QUEUE_ENTRY(queue_iostats_entry, "iostats", 0644, queue_iostats_show, queue_iostats_store);
QUEUE_ENTRY(queue_random_entry, "add_random", 0644, queue_random_show, queue_random_store);
QUEUE_ENTRY(queue_poll_entry, "io_poll", 0644, queue_poll_show, queue_poll_store);
#undef QUEUE_ENTRY

// The null ends the list for the code that walks it. A new attribute needs an entry above, a
// pointer here and a new count in the check below.
constinit attribute *default_attrs[] = {
    &queue_requests_entry.attr,
    &queue_ra_entry.attr,
    &queue_max_hw_sectors_entry.attr,
    &queue_max_sectors_entry.attr,
    &queue_max_segments_entry.attr,
    &queue_max_integrity_segments_entry.attr,
    &queue_max_segment_size_entry.attr,
    &queue_iosched_entry.attr,
    &queue_hw_sector_size_entry.attr,
    &queue_logical_block_size_entry.attr,
    &queue_physical_block_size_entry.attr,
    &queue_io_min_entry.attr,
    &queue_io_opt_entry.attr,
    &queue_discard_granularity_entry.attr,
    &queue_discard_max_entry.attr,
    &queue_discard_max_hw_entry.attr,
    &queue_discard_zeroes_data_entry.attr,
    &queue_write_same_max_entry.attr,
    &queue_nonrot_entry.attr,
    &queue_nomerges_entry.attr,
    &queue_rq_affinity_entry.attr,
    &queue_iostats_entry.attr,
    &queue_random_entry.attr,
    &queue_poll_entry.attr,
    nullptr,
};
// 24 attributes and the closing null.
static_assert(sizeof(default_attrs) / sizeof(default_attrs[0]) == 25);

ssize_t queue_attr_show(kobject *kobj, attribute *attr, char *page) {
  auto *entry = container_of(attr, queue_sysfs_entry, attr);
  request_queue *q = container_of(kobj, request_queue, kobj);
  if (!entry->show) return -EIO;
  // Taken before the dying test and held through the show function, so that attribute calls on one
  // queue do not overlap and a store is not seen half done.
  mutex_guard g(&q->sysfs_lock);
  if (blk_queue_dying(q)) return -ENOENT;
  return entry->show(q, page);
}

ssize_t queue_attr_store(kobject *kobj, attribute *attr, const char *page, size_t length) {
  auto *entry = container_of(attr, queue_sysfs_entry, attr);
  request_queue *q = container_of(kobj, request_queue, kobj);
  if (!entry->store) return -EIO;
  mutex_guard g(&q->sysfs_lock);
  if (blk_queue_dying(q)) return -ENOENT;
  return entry->store(q, page, length);
}


// Runs when the last reference to the kobject is dropped. The record is released last because the
// steps before it still reach through q.
void queue_release(kobject *kobj) {
  request_queue *q = container_of(kobj, request_queue, kobj);
  if (q->elevator) {
    {
      // The inner block ends the lock before elevator_exit, and the icq entries are cleared while
      // the elevator still exists.
      queue_lock_guard g(q);
      icq_clear_queue(q);
    }
    elevator_exit(q->elevator);
  }
  blk_release_queue_record(q);
}

constinit const sysfs_ops queue_sysfs_ops = {.show = queue_attr_show, .store = queue_attr_store};

}  // namespace

kobj_type blk_queue_ktype = {.release = queue_release, .sysfs_ops = &queue_sysfs_ops, .default_attrs = default_attrs,
                             .child_ns_type = nullptr, .namespace_ = nullptr};

int queue_sysfs_register(gendisk *disk) {
  if (WARN_ON(!disk)) return -ENXIO;
  request_queue *q = disk->queue;
  if (WARN_ON(!q)) return -ENXIO;
  // Ends the bypass at the first registration. A queue that is registered again has the flag set
  // already, so the bypass is not ended twice.
  if (!blk_queue_flag(q, QUEUE_FLAG_INIT_DONE)) {
    queue_flag_set(QUEUE_FLAG_INIT_DONE, q);
    blk_queue_bypass_end(q);
  }
  device *dev = disk_to_dev(disk);
  // The reference on the disk's device is kept while the directory exists; the failure paths below
  // and queue_sysfs_unregister give it back.
  int ret = kobject_add(&q->kobj, kobject_get(&dev->kobj), "%s", "queue");
  if (ret < 0) {
    kobject_put(&dev->kobj);
    return ret;
  }
  q->disk = disk;
  // Sent before the parts below are registered, so a failure there must send KOBJ_REMOVE to match.
  kobject_uevent(&q->kobj, KOBJ_ADD);
  if (q->mq_ops) {
    ret = blk_mq_register_disk(disk);
    if (ret) {
      kobject_uevent(&q->kobj, KOBJ_REMOVE);
      kobject_del(&q->kobj);
      kobject_put(&dev->kobj);
    }
    return ret;
  }
  if (!q->request_fn) return 0;
  ret = elv_register_queue(q);
  if (ret) {
    kobject_uevent(&q->kobj, KOBJ_REMOVE);
    kobject_del(&q->kobj);
    kobject_put(&dev->kobj);
    return ret;
  }
  return 0;
}

void queue_sysfs_unregister(gendisk *disk) {
  request_queue *q = disk ? disk->queue : nullptr;
  if (WARN_ON(!q)) return;
  // The multi-queue and elevator parts go first, as they were registered after the queue's own
  // kobject.
  if (q->mq_ops) mq_unregister_disk(disk);
  if (q->request_fn) elv_unregister_queue(q);
  kobject_uevent(&q->kobj, KOBJ_REMOVE);
  kobject_del(&q->kobj);
  // Matches the kobject_get in queue_sysfs_register, and comes last so that the parent is held
  // until the queue's directory is gone.
  kobject_put(&disk_to_dev(disk)->kobj);
}
