// The ioctls of every block-device file: sizes and limits from the disk, the
// partition and the queue, read-ahead, block size, discard and zero-out,
// partition editing and the re-read of the table; anything else goes to the
// driver.
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/blkpg.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/genhd.h>
#include <veska/hdreg.h>
#include <veska/mutex.h>
#include <veska/pr.h>
#include <veska/string.h>
#include <mips/uaccess.h>

namespace {

// Command numbers: direction in bits 29-31, size in 16-28, type, number.
constexpr unsigned BLKROSET = 0x2000125D, BLKROGET = 0x2000125E,
                   BLKGETSIZE = 0x20001260, BLKFLSBUF = 0x20001261, BLKRASET = 0x20001262,
                   BLKRAGET = 0x20001263, BLKFRASET = 0x20001264, BLKFRAGET = 0x20001265,
                   BLKSECTGET = 0x20001267, BLKSSZGET = 0x20001268,
                   BLKTRACESTART = 0x20001274, BLKTRACESTOP = 0x20001275, BLKTRACETEARDOWN = 0x20001276,
                   BLKTRACESETUP = 0xC0481273, BLKDISCARD = 0x20001277, BLKIOMIN = 0x20001278,
                   BLKIOOPT = 0x20001279, BLKALIGNOFF = 0x2000127A, BLKPBSZGET = 0x2000127B,
                   BLKDISCARDZEROES = 0x2000127C, BLKSECDISCARD = 0x2000127D, BLKROTATIONAL = 0x2000127E,
                   BLKZEROOUT = 0x2000127F, BLKBSZGET = 0x40041270, BLKBSZSET = 0x80041271,
                   BLKGETSIZE64 = 0x40041272, HDIO_GETGEO = 0x00000301, IOC_PR_REGISTER = 0x801870C8,
                   IOC_PR_RESERVE = 0x801070C9, IOC_PR_RELEASE = 0x801070CA, IOC_PR_PREEMPT = 0x801870CB,
                   IOC_PR_PREEMPT_ABORT = 0x801870CC, IOC_PR_CLEAR = 0x801070CD;

// The partition-edit request as a 32-bit program lays it out.
struct blkpg_ioctl_arg {
  // Every field is 32 bits wide, so the size is 16 on any build. The data field is a user address
  // carried as a plain number, which blk_partition_edit uses for its second copy.
  s32 op;
  s32 flags;
  s32 datalen;
  u32 data;
};
static_assert(sizeof(blkpg_ioctl_arg) == 16);

struct blkpg_partition {
  // Fields add up to 8 + 8 + 4 + 64 + 64 = 148 bytes. The explicit pad fills the last 4, so the
  // size is a multiple of 8 as the s64 members need, with no hidden tail.
  s64 start;
  s64 length;
  s32 pno;
  char devname[64];
  char volname[64];
  u32 pad;
};
static_assert(sizeof(blkpg_partition) == 152);

// Tells a driver's "not my command" from a real result, so that BLKROSET and BLKFLSBUF can fall
// back to generic handling. -EINVAL counts as well, so a driver that uses it to reject an argument
// also ends up on the generic path.
bool unrecognised(int ret) { return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD; }

int put_int(unsigned long arg, int v) { return put_user_u32((u32)v, (u32)arg); }
int put_uint(unsigned long arg, unsigned v) { return put_user_u32(v, (u32)arg); }
// __put_user_u16 is the variant without a range check, hence the explicit access_ok for the two
// bytes before it.
int put_ushort(unsigned long arg, unsigned short v) {
  if (!access_ok((u32)arg, 2)) return -EFAULT;
  return __put_user_u16(v, (u32)arg);
}
int put_u64(unsigned long arg, u64 v) { return copy_to_user((u32)arg, &v, 8) ? -EFAULT : 0; }

// Half-open ranges, so neighbours that only touch don't overlap: [0, 100) and [100, 200) give
// false. An empty range strictly inside the other does count: length 0 at 100 meets [50, 150), but
// at 50 it doesn't.
bool overlaps(sector_t a, sector_t alen, sector_t b, sector_t blen) { return a < b + blen && b < a + alen; }

// Whether [start, start + length) meets a partition other than skip.
bool range_busy(gendisk *disk, sector_t start, sector_t length, disk_partition *skip) {
  bool busy = false;
  disk_part_iter piter;
  // Zero-length partitions are walked too, because one lying inside the requested range must also
  // block it.
  disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
  while (disk_partition *part = disk_part_iter_next(&piter)) {
    // A resize passes the partition being resized here; without the exemption it would collide
    // with itself.
    if (part == skip) continue;
    if (overlaps(start, length, part->start_sect, part->nr_sects)) {
      busy = true;
      // Leaving by break rather than return lets disk_part_iter_exit run on this path as well.
      break;
    }
  }
  disk_part_iter_exit(&piter);
  return busy;
}

// Adds, deletes or resizes one partition for BLKPG. The request arrives in two copies, the outer
// argument and then the partition record it points to, so a bad pointer gives -EFAULT before the
// device, the number or the operation is looked at.
int blk_partition_edit(block_device *bdev, unsigned long arg) {
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  blkpg_ioctl_arg a;
  if (copy_from_user(&a, (u32)arg, sizeof a)) return -EFAULT;
  blkpg_partition p;
  if (copy_from_user(&p, a.data, sizeof p)) return -EFAULT;
  gendisk *disk = bdev->bd_disk;
  // Partition numbers index the whole disk's table, so the request must come through the
  // whole-disk device and not through one of its partitions.
  if (bdev != bdev->bd_contains) return -EINVAL;
  int partno = p.pno;
  if (partno <= 0) return -EINVAL;
  // User space gives bytes, while the table counts 512-byte sectors: a start of 1048576 becomes
  // sector 2048.
  sector_t start = (sector_t)(p.start >> 9), length = (sector_t)(p.length >> 9);
  switch (a.op) {
    case BLKPG_ADD_PARTITION: {
      // Held over both the overlap test and the insertion, so that another edit under the same
      // mutex can't take the range in between.
      mutex_guard g(&bdev->bd_mutex);
      if (range_busy(disk, start, length, nullptr)) return -EBUSY;
      disk_partition *part = partition_add(disk, partno, start, length, 0, nullptr);
      return IS_ERR(part) ? (int)PTR_ERR(part) : 0;
    }
    case BLKPG_DEL_PARTITION: {
      disk_partition *part = disk_get_part(disk, partno);
      if (!part) return -ENXIO;
      block_device *bdevp = bdget(part_devt(part));
      // The partition reference was needed only to read the device number; from here on the block
      // device stands for the partition.
      disk_put_part(part);
      if (!bdevp) return -ENOMEM;
      // Lock order is the partition's bd_mutex first, then the whole disk's. The resize case nests
      // them the same way, and any new path must too, or two edits could deadlock.
      mutex_lock(&bdevp->bd_mutex);
      // Tested under the partition's mutex, which stays held until partition_delete is done, so
      // the answer can't go stale for anyone who respects that lock.
      if (bdevp->bd_openers) {
        mutex_unlock(&bdevp->bd_mutex);
        bdput(bdevp);
        return -EBUSY;
      }
      (void)fsync_bdev(bdevp);
      // Cached blocks are dropped after the write-back and before the deletion; the reverse order
      // would leave the cache holding data for a partition that no longer exists.
      invalidate_bdev(bdevp);
      {
        mutex_guard g(&bdev->bd_mutex);
        partition_delete(disk, partno);
      }
      mutex_unlock(&bdevp->bd_mutex);
      bdput(bdevp);
      return 0;
    }
    case BLKPG_RESIZE_PARTITION: {
      // Unlike in the delete case, this reference is kept to the end, since the record itself is
      // compared and changed below.
      disk_partition *part = disk_get_part(disk, partno);
      if (!part) return -ENXIO;
      block_device *bdevp = bdget(part_devt(part));
      if (!bdevp) {
        disk_put_part(part);
        return -ENOMEM;
      }
      int ret = 0;
      mutex_lock(&bdevp->bd_mutex);
      {
        mutex_guard g(&bdev->bd_mutex);
        // Only the length may change, so the caller must repeat the current start. Growing a
        // partition at sector 2048 to 16384 sectors ends at 18432, and gives -EBUSY if the next
        // one starts at 10240.
        if (start != part->start_sect)
          ret = -EINVAL;
        else if (range_busy(disk, start, length, part))
          ret = -EBUSY;
        else {
          // The sector count in the table and the byte size in the inode describe the same
          // partition and are updated together under both mutexes; the ioctls below read the size
          // from the inode.
          part->nr_sects = length;
          i_size_write(bdevp->bd_inode, p.length);
        }
      }
      mutex_unlock(&bdevp->bd_mutex);
      bdput(bdevp);
      disk_put_part(part);
      return ret;
    }
    default:
      return -EINVAL;
  }
}

// Serves both BLKDISCARD and BLKSECDISCARD, which differ only in flags. The argument points to two
// u64 values, start and length in bytes: 4096 and 8192 become sector 8 and a count of 16.
int blk_discard_ioctl(block_device *bdev, fmode_t mode, unsigned long arg, unsigned long flags) {
  if (!(mode & FMODE_WRITE)) return -EBADF;
  u64 range[2];
  if (copy_from_user(range, (u32)arg, sizeof range)) return -EFAULT;
  u64 start = range[0], len = range[1];
  if ((start & 511) || (len & 511)) return -EINVAL;
  start >>= 9;
  len >>= 9;
  // Both values were shifted right by 9 and are below 2^55, so the sum can't wrap. Adding the raw
  // byte values instead could wrap and pass the limit.
  if (start + len > (u64)(i_size_read(bdev->bd_inode) >> 9)) return -EINVAL;
  return blkdev_issue_discard(bdev, start, len, GFP_KERNEL, flags);
}

// Takes the same byte pair under the same rules as blk_discard_ioctl: a writable open, 512-byte
// alignment, and an end within the device.
int blk_zeroout_ioctl(block_device *bdev, fmode_t mode, unsigned long arg) {
  if (!(mode & FMODE_WRITE)) return -EBADF;
  u64 range[2];
  if (copy_from_user(range, (u32)arg, sizeof range)) return -EFAULT;
  u64 start = range[0], len = range[1];
  if ((start & 511) || (len & 511)) return -EINVAL;
  start >>= 9;
  len >>= 9;
  if (start + len > (u64)(i_size_read(bdev->bd_inode) >> 9)) return -EINVAL;
  return blkdev_issue_zeroout(bdev, start, len, GFP_KERNEL, false);
}

// Persistent reservations go to the driver's table, in the layouts below
// (in this machine's byte order).
struct pr_registration {
  // Two keys and two 32-bit words make 24 bytes; pad keeps the size explicit. The assertion below
  // pins all four layouts, because the structures are copied whole from user space.
  u64 old_key;
  u64 new_key;
  u32 flags;
  u32 pad;
};
struct pr_reservation {
  u64 key;
  u32 type;
  u32 flags;
};
struct pr_preempt {
  u64 old_key;
  u64 new_key;
  u32 type;
  u32 flags;
};
struct pr_clear {
  u64 key;
  u32 flags;
  u32 pad;
};
static_assert(sizeof(pr_registration) == 24 && sizeof(pr_reservation) == 16 && sizeof(pr_preempt) == 24 &&
              sizeof(pr_clear) == 16);

// The pattern for all the reservation calls: privilege first, then whether the driver has the
// operation, then the copy and a flag check. Unknown flags are refused with -EOPNOTSUPP rather
// than ignored, so a caller learns that its request was not understood.
int blkdev_pr_register(block_device *bdev, unsigned long arg) {
  const pr_ops *ops = bdev->bd_disk->fops->reservation_ops;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!ops || !ops->pr_register) return -EOPNOTSUPP;
  pr_registration reg;
  if (copy_from_user(&reg, (u32)arg, sizeof reg)) return -EFAULT;
  if (reg.flags & ~PR_FL_IGNORE_KEY) return -EOPNOTSUPP;
  return ops->pr_register(bdev, reg.old_key, reg.new_key, reg.flags);
}

int blkdev_pr_reserve(block_device *bdev, unsigned long arg) {
  const pr_ops *ops = bdev->bd_disk->fops->reservation_ops;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!ops || !ops->pr_reserve) return -EOPNOTSUPP;
  pr_reservation rsv;
  if (copy_from_user(&rsv, (u32)arg, sizeof rsv)) return -EFAULT;
  if (rsv.flags & ~PR_FL_IGNORE_KEY) return -EOPNOTSUPP;
  return ops->pr_reserve(bdev, rsv.key, (pr_type)rsv.type, rsv.flags);
}

int blkdev_pr_release(block_device *bdev, unsigned long arg) {
  const pr_ops *ops = bdev->bd_disk->fops->reservation_ops;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!ops || !ops->pr_release) return -EOPNOTSUPP;
  pr_reservation rsv;
  if (copy_from_user(&rsv, (u32)arg, sizeof rsv)) return -EFAULT;
  // Release accepts no flags at all, not even PR_FL_IGNORE_KEY, which register and reserve allow.
  if (rsv.flags) return -EOPNOTSUPP;
  return ops->pr_release(bdev, rsv.key, (pr_type)rsv.type);
}

// One body for two commands: abort is true for IOC_PR_PREEMPT_ABORT and is simply handed on to the
// driver.
int blkdev_pr_preempt(block_device *bdev, unsigned long arg, bool abort) {
  const pr_ops *ops = bdev->bd_disk->fops->reservation_ops;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!ops || !ops->pr_preempt) return -EOPNOTSUPP;
  pr_preempt p;
  if (copy_from_user(&p, (u32)arg, sizeof p)) return -EFAULT;
  if (p.flags) return -EOPNOTSUPP;
  return ops->pr_preempt(bdev, p.old_key, p.new_key, (pr_type)p.type, abort);
}

int blkdev_pr_clear(block_device *bdev, unsigned long arg) {
  const pr_ops *ops = bdev->bd_disk->fops->reservation_ops;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  pr_clear c;
  if (copy_from_user(&c, (u32)arg, sizeof c)) return -EFAULT;
  if (!ops || !ops->pr_clear) return -EOPNOTSUPP;
  if (c.flags) return -EOPNOTSUPP;
  return ops->pr_clear(bdev, c.key);
}

}  // namespace

// A driver without an ioctl hook yields -ENOTTY, which unrecognised() accepts, so callers treat
// "no hook" and "unknown command" alike.
int __blkdev_driver_ioctl(block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg) {
  gendisk *disk = bdev->bd_disk;
  if (disk->fops->ioctl) return disk->fops->ioctl(bdev, mode, cmd, arg);
  return -ENOTTY;
}

// The caller must already hold bdev->bd_mutex; blkdev_reread_part is the wrapper that takes it.
// Partitions and disks with scanning disabled get -EINVAL before privilege is considered.
int __blkdev_reread_part(block_device *bdev) {
  gendisk *disk = bdev->bd_disk;
  if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_contains) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EACCES;
  return disk_rescan_partitions(disk, bdev);
}

int blkdev_reread_part(block_device *bdev) {
  mutex_guard g(&bdev->bd_mutex);
  return __blkdev_reread_part(bdev);
}

int blkdev_ioctl(block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg) {
  request_queue *q = bdev_get_queue(bdev);
  int ret;
  switch (cmd) {
    case BLKROSET: {
      // The driver gets the command first. Only when it doesn't recognise it does the generic
      // read-only flag get set, and the privilege check below belongs to that fallback.
      ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
      if (!unrecognised(ret)) return ret;
      if (!capable(CAP_SYS_ADMIN)) return -EACCES;
      u32 n;
      if (get_user_u32(n, (u32)arg)) return -EFAULT;
      set_device_ro(bdev, (int)n);
      return 0;
    }
    case BLKROGET:
      return put_int(arg, bdev_read_only(bdev) != 0);
    case BLKRRPART:
      return blkdev_reread_part(bdev);
    case BLKGETSIZE: {
      u64 size = (u64)i_size_read(bdev->bd_inode) >> 9;
      // The result is a 32-bit sector count, so a device of 2^32 sectors (2 TiB) or more gets
      // -EFBIG instead of a truncated size; BLKGETSIZE64 reports bytes in 64 bits.
      if (size >> 32) return -EFBIG;
      return put_uint(arg, (unsigned)size);
    }
    case BLKFLSBUF:
      // Here privilege comes before the driver's turn, unlike BLKROSET. The generic fallback
      // writes dirty data back before it drops the cache.
      if (!capable(CAP_SYS_ADMIN)) return -EACCES;
      ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
      if (!unrecognised(ret)) return ret;
      (void)fsync_bdev(bdev);
      invalidate_bdev(bdev);
      return 0;
    case BLKRASET:
    case BLKFRASET:
      if (!capable(CAP_SYS_ADMIN)) return -EACCES;
      // The argument is the value itself, in 512-byte sectors, not a pointer. With 4096-byte
      // pages, 256 sectors become 32 pages; 7 sectors round down to 0 and turn read-ahead off.
      q->backing_dev_info.ra_pages = (unsigned long)(((u32)arg * 512u) / PAGE_SIZE);
      return 0;
    case BLKRAGET:
    case BLKFRAGET:
      if (!arg) return -EINVAL;
      // The inverse conversion: 32 pages of 4096 bytes read back as 256 sectors.
      return put_uint(arg, (u32)q->backing_dev_info.ra_pages * (u32)(PAGE_SIZE / 512));
    case BLKSECTGET: {
      u32 max = q->limits.max_sectors;
      // The result is only 16 bits wide, so larger limits saturate: 70000 reads as 65535, where a
      // plain cast would give 4464.
      return put_ushort(arg, (unsigned short)(max > 0xffff ? 0xffff : max));
    }
    case BLKSSZGET:
      return put_int(arg, q->limits.logical_block_size ? q->limits.logical_block_size : 512);
    case BLKPG:
      return blk_partition_edit(bdev, arg);
    case BLKTRACESTART:
    case BLKTRACESTOP:
    case BLKTRACETEARDOWN:
    case BLKTRACESETUP:
      // Answered here, so trace commands don't reach the driver through the default case.
      return -ENOTTY;
    case BLKDISCARD:
      return blk_discard_ioctl(bdev, mode, arg, 0);
    case BLKSECDISCARD:
      return blk_discard_ioctl(bdev, mode, arg, BLKDEV_DISCARD_SECURE);
    case BLKZEROOUT:
      return blk_zeroout_ioctl(bdev, mode, arg);
    case BLKIOMIN:
      return put_uint(arg, q->limits.io_min);
    case BLKIOOPT:
      return put_uint(arg, q->limits.io_opt);
    case BLKALIGNOFF: {
      int off;
      // -1 reports that the stacked limits can't be aligned at all. Otherwise a partition reports
      // the offset partition_add worked out from its start, and the whole disk reports the
      // queue's.
      if (q->limits.misaligned)
        off = -1;
      else if (bdev != bdev->bd_contains)
        off = (int)bdev->bd_part->alignment_offset;
      else
        off = (int)q->limits.alignment_offset;
      return put_int(arg, off);
    }
    case BLKPBSZGET:
      return put_uint(arg, q->limits.physical_block_size);
    case BLKDISCARDZEROES:
      return put_uint(arg,
                      blk_queue_flag(q, QUEUE_FLAG_DISCARD) && q->limits.discard_zeroes_data == 1 ? 1 : 0);
    case BLKROTATIONAL:
      return put_ushort(arg, blk_queue_flag(q, QUEUE_FLAG_NONROT) ? 0 : 1);
    case BLKBSZGET:
      return put_int(arg, (int)bdev->bd_block_size);
    case BLKBSZSET: {
      if (!capable(CAP_SYS_ADMIN)) return -EACCES;
      if (!arg) return -EINVAL;
      u32 n;
      if (get_user_u32(n, (u32)arg)) return -EFAULT;
      // Never assigned: only its address matters, as a holder identity unique to this call.
      int holder;
      // Changing the block size needs an exclusive claim. A caller that opened without one gets a
      // temporary claim for the duration, and -EBUSY if that fails; the matching blkdev_put below
      // must use the same mode.
      if (!(mode & FMODE_EXCL)) {
        (void)bdgrab(bdev);
        if (blkdev_get(bdev, mode | FMODE_EXCL, &holder) < 0) return -EBUSY;
      }
      ret = set_blocksize(bdev, (int)n);
      if (!(mode & FMODE_EXCL)) blkdev_put(bdev, mode | FMODE_EXCL);
      return ret;
    }
    case BLKGETSIZE64:
      return put_u64(arg, (u64)i_size_read(bdev->bd_inode));
    case HDIO_GETGEO: {
      gendisk *disk = bdev->bd_disk;
      if (!arg) return -EINVAL;
      if (!disk->fops->geometry) return -ENOTTY;
      hd_geometry geo;
      // The whole structure goes to user space, so padding and any field the driver leaves alone
      // must not carry old stack bytes.
      memset(&geo, 0, sizeof geo);
      // Set before the driver is called, so the hook receives it already filled in.
      geo.start = (unsigned long)bdev->bd_part->start_sect;
      ret = disk->fops->geometry(bdev, &geo);
      if (ret) return ret;
      return copy_to_user((u32)arg, &geo, sizeof geo) ? -EFAULT : 0;
    }
    case IOC_PR_REGISTER:
      return blkdev_pr_register(bdev, arg);
    case IOC_PR_RESERVE:
      return blkdev_pr_reserve(bdev, arg);
    case IOC_PR_RELEASE:
      return blkdev_pr_release(bdev, arg);
    case IOC_PR_PREEMPT:
      return blkdev_pr_preempt(bdev, arg, false);
    case IOC_PR_PREEMPT_ABORT:
      return blkdev_pr_preempt(bdev, arg, true);
    case IOC_PR_CLEAR:
      return blkdev_pr_clear(bdev, arg);
    default:
      return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
  }
}
