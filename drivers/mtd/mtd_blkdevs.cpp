// The MTD block translation layer: a disk, a request queue and a worker
// per MTD device, and the translators that turn requests into sector
// operations. The request function only wakes the worker: the sector
// operations sleep on the flash.
#include <veska/bdev.h>
#include <veska/blktrans.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/module.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/sysfs.h>
#include <mips/cacheflush.h>

namespace {

// Translators register here and get a disk for each MTD device, through their add_mtd hook, both
// for devices already present and for later ones reported by the notifier. Requests travel from
// the disk's queue to a work item, which takes them one segment at a time and calls the
// translator's sector operations under the device lock. A reference count keeps a device alive
// while its disk is being used, so the flash can go away under an open disk: mtd then turns null
// and the block operations check for it. Where the locks nest, the order is mtd_table_mutex, the
// device lock, blktrans_ref_mutex.
constinit LIST_HEAD(blktrans_majors);
// Guards the reference counts and the step from a disk's private_data to its device, so a lookup
// cannot find a device whose last reference is just being dropped.
constinit DEFINE_MUTEX(blktrans_ref_mutex);

bool tr_module_get(mtd_blk_translator *tr) { return try_module_get(tr->owner); }
void tr_module_put(mtd_blk_translator *tr) {
  module_put(tr->owner);
}

// Runs with blktrans_ref_mutex held by the put that reached zero. Clearing private_data makes
// later lookups on the disk return null instead of freed memory.
void blktrans_dev_release(mtd_blk_device *dev) {
  dev->disk->private_data = nullptr;
  blk_cleanup_queue(dev->rq);
  put_disk(dev->disk);
  list_del(&dev->list);
  kfree(dev);
}

mtd_blk_device *blktrans_dev_get(gendisk *disk) {
  mutex_guard g(&blktrans_ref_mutex);
  auto *dev = (mtd_blk_device *)disk->private_data;
  if (!dev) return nullptr;
  dev->ref++;
  return dev;
}

// May free dev, so callers must have let go of dev->lock first and must not touch dev afterwards
// unless they hold another reference.
void blktrans_dev_put(mtd_blk_device *dev) {
  mutex_guard g(&blktrans_ref_mutex);
  if (--dev->ref == 0) blktrans_dev_release(dev);
}

int do_blktrans_request(mtd_blk_translator *tr, mtd_blk_device *dev, request *req) {
  // Positions come in 512-byte sectors and are converted to translator blocks: with 2048-byte
  // blocks (blkshift 11), sector 8 is byte 4096, which is block 2.
  unsigned long block = (unsigned long)(blk_rq_pos(req) << 9 >> tr->blkshift);
  unsigned long nsect = blk_rq_cur_bytes(req) >> tr->blkshift;
  if (req->cmd_type != REQ_TYPE_FS) return -EIO;
  // No null check is needed: the queue advertises flushes only when the translator has the hook.
  // The same goes for discard below.
  if (req->cmd_flags & REQ_FLUSH) return tr->flush(dev);
  if (blk_rq_pos(req) + blk_rq_cur_sectors(req) > get_capacity(req->rq_disk)) return -EIO;
  if (req->cmd_flags & REQ_DISCARD) return tr->discard(dev, block, (unsigned)nsect);
  bio_vec bv = bio_iter_piece(req->bio, req->bio->bi_iter);
  char *buf = (char *)page_address(bv.bv_page) + bv.bv_offset;
  if (rq_data_dir(req) == READ) {
    for (; nsect > 0; nsect--, block++, buf += tr->blksize)
      if (tr->readsect(dev, block, buf)) return -EIO;
    // The data was written through the kernel's mapping; on a CPU with cache aliases, user
    // mappings of the page would otherwise still see old contents. For writes the flush comes
    // first, so that the loop reads what user space stored.
    rq_flush_dcache_pages(req);
    return 0;
  }
  if (!tr->writesect) return -EIO;
  rq_flush_dcache_pages(req);
  for (; nsect > 0; nsect--, block++, buf += tr->blksize)
    if (tr->writesect(dev, block, buf)) return -EIO;
  return 0;
}

// Drains the queue and returns when it is empty. The queue lock is held for fetching and
// completing requests and dropped around the translator calls, which may sleep.
void mtd_blktrans_work(work_item *work) {
  mtd_blk_device *dev = container_of(work, mtd_blk_device, work);
  mtd_blk_translator *tr = dev->tr;
  request_queue *rq = dev->rq;
  request *req = nullptr;
  bool background_done = false;
  spin_lock_irq(rq->queue_lock);
  for (;;) {
    dev->bg_stop = false;
    if (!req && !(req = blk_fetch_request(rq))) {
      if (tr->background && !background_done) {
        spin_unlock_irq(rq->queue_lock);
        {
          noio_section noio;
          mutex_guard g(&dev->lock);
          tr->background(dev);
        }
        spin_lock_irq(rq->queue_lock);
        // A request that arrived meanwhile stops the background work.
        background_done = !dev->bg_stop;
        continue;
      }
      break;
    }
    spin_unlock_irq(rq->queue_lock);
    int res;
    {
      // The request may be a swap write made by reclaim: an allocation
      // here that wrote pages out again would wait on this worker.
      noio_section noio;
      mutex_guard g(&dev->lock);
      res = do_blktrans_request(tr, dev, req);
    }
    spin_lock_irq(rq->queue_lock);
    // True means the request has further segments: req is kept and the next pass handles the
    // following one. An error ends only the current segment.
    if (!__blk_end_request_cur(req, res)) req = nullptr;
    background_done = false;
  }
  spin_unlock_irq(rq->queue_lock);
}

void mtd_blktrans_request(request_queue *rq) {
  auto *dev = (mtd_blk_device *)rq->queuedata;
  // del_mtd_blktrans_dev clears queuedata, after which every request is failed on the spot.
  if (!dev) {
    request *req;
    while ((req = blk_fetch_request(rq))) __blk_end_request_all(req, -ENODEV);
  } else {
    queue_work(dev->wq, &dev->work);
  }
}

// The lookup's reference lasts for this call. The first open adds another for all openers
// together, and with it a module reference, the translator's open and a hold on the flash; later
// opens only raise the count.
int blktrans_open(block_device *bdev, fmode_t mode) {
  mtd_blk_device *dev = blktrans_dev_get(bdev->bd_disk);
  int ret = 0;
  if (!dev) return -ERESTARTSYS;
  mutex_lock(&mtd_table_mutex);
  mutex_lock(&dev->lock);
  if (dev->open) goto unlock;
  {
    mutex_guard g(&blktrans_ref_mutex);
    dev->ref++;  // the openers' reference
  }
  if (!tr_module_get(dev->tr)) {
    ret = -ENODEV;
    goto error_put;
  }
  if (!dev->mtd) goto unlock;
  if (dev->tr->open) {
    ret = dev->tr->open(dev);
    if (ret) goto error_put;
  }
  ret = __get_mtd_device(dev->mtd);
  if (ret) goto error_release;
  dev->file_mode = mode;
unlock:
  dev->open++;
  mutex_unlock(&dev->lock);
  mutex_unlock(&mtd_table_mutex);
  blktrans_dev_put(dev);
  return ret;
error_release:
  if (dev->tr->release) dev->tr->release(dev);
error_put:
  if (ret != -ENODEV) tr_module_put(dev->tr);
  mutex_unlock(&dev->lock);
  mutex_unlock(&mtd_table_mutex);
  // The first put returns the openers' reference, the second the lookup's. Both wait until the
  // locks are dropped, since the last one frees the structure holding dev->lock.
  blktrans_dev_put(dev);
  blktrans_dev_put(dev);
  return ret;
}

void blktrans_release(gendisk *disk, fmode_t) {
  mtd_blk_device *dev = blktrans_dev_get(disk);
  if (!dev) return;
  bool last;
  mutex_lock(&mtd_table_mutex);
  mutex_lock(&dev->lock);
  last = --dev->open == 0;
  if (last) {
    tr_module_put(dev->tr);
    // Null once the device was removed while open; the removal has then already called release and
    // let go of the flash.
    if (dev->mtd) {
      if (dev->tr->release) dev->tr->release(dev);
      __put_mtd_device(dev->mtd);
    }
  }
  mutex_unlock(&dev->lock);
  mutex_unlock(&mtd_table_mutex);
  // The openers' reference goes with the last of them.
  if (last) blktrans_dev_put(dev);
  blktrans_dev_put(dev);
}

// Fails with -ENXIO when the flash is gone. The one command handled runs the translator's flush,
// or succeeds at once if it has none; others get -ENOTTY.
int blktrans_ioctl(block_device *bdev, fmode_t, unsigned cmd, unsigned long) {
  mtd_blk_device *dev = blktrans_dev_get(bdev->bd_disk);
  int ret = -ENXIO;
  if (!dev) return ret;
  {
    mutex_guard g(&dev->lock);
    if (dev->mtd) {
      if (cmd == 0x20001261) ret = dev->tr->flush ? dev->tr->flush(dev) : 0;
      else ret = -ENOTTY;
    }
  }
  blktrans_dev_put(dev);
  return ret;
}

int blktrans_getgeo(block_device *bdev, hd_geometry *geo) {
  mtd_blk_device *dev = blktrans_dev_get(bdev->bd_disk);
  int ret = -ENXIO;
  if (!dev) return ret;
  {
    mutex_guard g(&dev->lock);
    if (dev->mtd) ret = dev->tr->getgeo ? dev->tr->getgeo(dev, geo) : -ENOTTY;
  }
  blktrans_dev_put(dev);
  return ret;
}

constinit const gendisk_ops mtd_block_ops = {
    .open = blktrans_open,
    .release = blktrans_release,
    .ioctl = blktrans_ioctl,
    .geometry = blktrans_getgeo,
    .owner = nullptr,
};

void blktrans_notify_remove(mtd_device *mtd) {
  mtd_blk_translator *tr;
  list_for_each_entry(tr, &blktrans_majors, list) {
    mtd_blk_device *dev, *next;
    // The safe walk is needed because remove_dev can unlink and free the entry it is given.
    list_for_each_entry_safe(dev, next, &tr->devs, list) if (dev->mtd == mtd) tr->remove_dev(dev);
  }
}

void blktrans_notify_add(mtd_device *mtd) {
  if (mtd->type == MTD_ABSENT) return;
  mtd_blk_translator *tr;
  list_for_each_entry(tr, &blktrans_majors, list) tr->add_mtd(tr, mtd);
}

constinit mtd_user_notifier blktrans_notifier = {.add = blktrans_notify_add, .remove = blktrans_notify_remove,
                                                 .list = {}};
constinit bool notifier_registered;

}  // namespace

// Call with mtd_table_mutex held. A devnum of -1 asks for the lowest free number, anything else
// for exactly that one. On failure new_dev is off the list again and still belongs to the caller.
int add_mtd_blktrans_dev(mtd_blk_device *new_dev) {
  mtd_blk_translator *tr = new_dev->tr;
  int last_devnum = -1;
  BUG_ON(!mutex_is_locked(&mtd_table_mutex));
  {
    mutex_guard g(&blktrans_ref_mutex);
    mtd_blk_device *d;
    list_head *pos = &tr->devs;
    // The list is kept sorted by devnum, so the first gap is the lowest free number: with 0, 1 and
    // 3 present, -1 becomes 2 and goes in before 3.
    list_for_each_entry(d, &tr->devs, list) {
      if (new_dev->devnum == -1) {
        if (d->devnum != last_devnum + 1) {
          new_dev->devnum = last_devnum + 1;
          pos = &d->list;
          break;
        }
      } else if (d->devnum == new_dev->devnum) {
        return -EBUSY;
      } else if (d->devnum > new_dev->devnum) {
        pos = &d->list;
        break;
      }
      last_devnum = d->devnum;
    }
    if (new_dev->devnum == -1) new_dev->devnum = last_devnum + 1;
    // Minors have 20 bits, shared between disk and partition: 4 part_bits leave disk numbers up to
    // 65535. Partitioned disks also have at most two letters in their names, and 701 is the last
    // that fits, as "zz".
    if (new_dev->devnum > (int)((1u << 20) - 1) >> tr->part_bits ||
        (tr->part_bits && new_dev->devnum >= 27 * 26))
      return -EBUSY;
    list_add_tail(&new_dev->list, pos);
  }
  mutex_init(&new_dev->lock);
  new_dev->ref = 1;
  if (!tr->writesect) new_dev->readonly = 1;

  int ret = -ENOMEM;
  gendisk *gd = alloc_disk(1 << tr->part_bits);
  if (!gd) goto error1;
  new_dev->disk = gd;
  gd->private_data = new_dev;
  gd->major = tr->major;
  gd->first_minor = new_dev->devnum << tr->part_bits;
  gd->fops = &mtd_block_ops;
  if (tr->part_bits) {
    // Number 25 gives the letter z, 26 gives aa and 52 gives ba.
    if (new_dev->devnum < 26) snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%c", tr->name, 'a' + new_dev->devnum);
    else
      snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%c%c", tr->name, 'a' - 1 + new_dev->devnum / 26,
               'a' + new_dev->devnum % 26);
  } else {
    snprintf(gd->disk_name, sizeof(gd->disk_name), "%s%d", tr->name, new_dev->devnum);
  }
  // Capacity is in 512-byte sectors whatever the block size: 1000 blocks of 2048 bytes make 4000.
  // The widening keeps the product from overflowing 32 bits.
  set_capacity(gd, ((u64)new_dev->size * (unsigned)tr->blksize) >> 9);

  new_dev->rq = blk_init_queue(mtd_blktrans_request, &new_dev->queue_lock);
  if (!new_dev->rq) goto error3;
  if (tr->flush) blk_queue_flush(new_dev->rq, (unsigned)REQ_FLUSH);
  new_dev->rq->queuedata = new_dev;
  blk_queue_logical_block_size(new_dev->rq, (unsigned short)tr->blksize);
  queue_flag_set(QUEUE_FLAG_NONROT, new_dev->rq);
  queue_flag_clear(QUEUE_FLAG_ADD_RANDOM, new_dev->rq);
  if (tr->discard) {
    queue_flag_set(QUEUE_FLAG_DISCARD, new_dev->rq);
    blk_queue_max_discard_sectors(new_dev->rq, ~0u);
  }
  gd->queue = new_dev->rq;

  new_dev->wq = alloc_workqueue("%s%d", 0, 0, tr->name, new_dev->mtd->index);
  if (!new_dev->wq) goto error4;
  INIT_WORK(&new_dev->work, mtd_blktrans_work);
  gd->driverfs_dev = &new_dev->mtd->dev;
  if (new_dev->readonly) set_disk_ro(gd, 1);
  // The disk can be opened from here on, so the queue, workqueue and work item must be ready
  // before it.
  add_disk(gd);
  if (new_dev->disk_attributes) {
    if (sysfs_create_group(&disk_to_dev(gd)->kobj, new_dev->disk_attributes)) WARN_ON(1);
  }
  return 0;
error4:
  blk_cleanup_queue(new_dev->rq);
error3:
  put_disk(new_dev->disk);
error1:
  {
    mutex_guard g(&blktrans_ref_mutex);
    list_del(&new_dev->list);
  }
  return ret;
}

// Call with mtd_table_mutex held. If the disk is still open, the structure stays on the list, with
// its number taken, until the last close drops the openers' reference.
int del_mtd_blktrans_dev(mtd_blk_device *old) {
  BUG_ON(!mutex_is_locked(&mtd_table_mutex));
  if (old->disk_attributes) sysfs_remove_group(&disk_to_dev(old->disk)->kobj, old->disk_attributes);
  del_gendisk(old->disk);
  // Waits for the worker to finish, so that no sector operation is running when the flash is
  // released below.
  destroy_workqueue(old->wq);
  {
    spin_lock_irqsave_guard g(&old->queue_lock);
    old->rq->queuedata = nullptr;
    // Runs the request function once more, which now finds no queuedata and fails whatever is
    // still queued with -ENODEV.
    blk_start_queue(old->rq);
  }
  {
    mutex_guard g(&old->lock);
    // Does the last closer's work early, because the flash cannot wait for it; the null mtd set
    // below tells blktrans_release not to repeat it.
    if (old->open) {
      if (old->tr->release) old->tr->release(old);
      __put_mtd_device(old->mtd);
    }
    old->mtd = nullptr;
  }
  blktrans_dev_put(old);
  return 0;
}

bool mtd_blktrans_cease_background(mtd_blk_device *dev) { return dev->bg_stop; }

int register_mtd_blktrans(mtd_blk_translator *tr) {
  // Done once, for the first translator, and before mtd_table_mutex is taken, as register_mtd_user
  // takes that mutex itself. No translator is listed yet, so devices already present are added by
  // the loop at the end.
  if (!notifier_registered) {
    notifier_registered = true;
    register_mtd_user(&blktrans_notifier);
  }
  mutex_guard g(&mtd_table_mutex);
  int ret = register_blkdev((unsigned)tr->major, tr->name);
  if (ret < 0) {
    printk(KERN_WARNING "Unable to register %s block device on major %d: %d\n", tr->name, tr->major, ret);
    return ret;
  }
  // A major of 0 asks for a free one, which register_blkdev returns; for a fixed major it returns
  // 0 and the number stays.
  if (ret) tr->major = ret;
  // blksize must be a power of two: 512 gives a shift of 9.
  tr->blkshift = __builtin_ctz((unsigned)tr->blksize);
  INIT_LIST_HEAD(&tr->devs);
  list_add(&tr->list, &blktrans_majors);
  mtd_device *mtd;
  mtd_for_each_device(mtd) if (mtd->type != MTD_ABSENT) tr->add_mtd(tr, mtd);
  return 0;
}

int deregister_mtd_blktrans(mtd_blk_translator *tr) {
  mutex_guard g(&mtd_table_mutex);
  // Unlinked first, so the notifier no longer offers this translator new devices.
  list_del(&tr->list);
  mtd_blk_device *dev, *next;
  list_for_each_entry_safe(dev, next, &tr->devs, list) tr->remove_dev(dev);
  unregister_blkdev((unsigned)tr->major, tr->name);
  // A disk still open would have stayed on the list, and its structure points to tr, so the
  // translator must not go away before it.
  BUG_ON(!list_empty(&tr->devs));
  return 0;
}
