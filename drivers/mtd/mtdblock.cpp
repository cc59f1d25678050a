// mtdblock: every MTD device as the disk mtdblockN (block major 31), with
// 512-byte sectors and a one-erase-block write cache that turns sector
// writes into one read-erase-write cycle per erase block.
#include <veska/blktrans.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>
#include <veska/wait.h>

namespace {

mtdblock_device *MTDBLK(mtd_blk_device *dev) { return container_of(dev, mtdblock_device, mbd); }

void erase_callback(mtd_erase_request *done) {
  auto *wait_q = (waitqueue_head *)done->priv;
  wake_up(wait_q);
}

int erase_write(mtd_device *mtd, unsigned long pos, unsigned len, const u8 *buf) {
  waitqueue_head wait_q;
  init_waitqueue_head(&wait_q);
  mtd_erase_request erase = {};
  erase.mtd = mtd;
  erase.callback = erase_callback;
  erase.addr = pos;
  erase.len = len;
  erase.priv = (unsigned long)&wait_q;
  wait_queue_entry wait;
  init_waitqueue_func_entry(&wait, autoremove_wake_function);
  wait.sleeper = current;
  prepare_to_wait(&wait_q, &wait, TASK_INTERRUPTIBLE);
  int ret = mtd_erase(mtd, &erase);
  if (ret) {
    finish_wait(&wait_q, &wait);
    printk(KERN_WARNING "mtdblock: erase of region [0x%lx, 0x%x] on \"%s\" failed\n", pos, len, mtd->name);
    return ret;
  }
  // Woken by the callback (at once when it already ran); the erase's own
  // state is not looked at.
  schedule();
  finish_wait(&wait_q, &wait);
  size_t retlen;
  ret = mtd_write(mtd, (loff_t)pos, len, &retlen, buf);
  if (ret) return ret;
  if (retlen != len) return -EIO;
  return 0;
}

int write_cached_data(mtdblock_device *mtdblk) {
  mtd_device *mtd = mtdblk->mbd.mtd;
  if (mtdblk->cache_state != STATE_DIRTY) return 0;
  int ret = erase_write(mtd, mtdblk->cache_offset, mtdblk->cache_size, mtdblk->cache_data);
  if (ret) return ret;
  // Empty, not clean: a block read from flash may differ from what a
  // failed program left, so it is read again on the next partial write.
  mtdblk->cache_state = STATE_EMPTY;
  return 0;
}

int do_cached_write(mtdblock_device *mtdblk, unsigned long pos, int len, const u8 *buf) {
  mtd_device *mtd = mtdblk->mbd.mtd;
  unsigned sect_size = mtdblk->cache_size;
  size_t retlen;
  if (!sect_size) {
    int ret = mtd_write(mtd, (loff_t)pos, (size_t)len, &retlen, buf);
    return ret ? ret : (retlen != (size_t)len ? -EIO : 0);
  }
  while (len > 0) {
    unsigned long sect_start = (pos / sect_size) * sect_size;
    unsigned offset = (unsigned)(pos - sect_start);
    unsigned size = sect_size - offset;
    if ((int)size > len) size = (unsigned)len;
    if (size == sect_size) {
      // A whole erase block goes straight to the flash.
      int ret = erase_write(mtd, pos, size, buf);
      if (ret) return ret;
    } else {
      if (mtdblk->cache_state == STATE_DIRTY && mtdblk->cache_offset != sect_start) {
        int ret = write_cached_data(mtdblk);
        if (ret) return ret;
      }
      if (mtdblk->cache_state == STATE_EMPTY || mtdblk->cache_offset != sect_start) {
        mtdblk->cache_state = STATE_EMPTY;
        int ret = mtd_read(mtd, (loff_t)sect_start, sect_size, &retlen, mtdblk->cache_data);
        if (ret) return ret;
        if (retlen != sect_size) return -EIO;
        mtdblk->cache_offset = sect_start;
        mtdblk->cache_state = STATE_CLEAN;
      }
      memcpy(mtdblk->cache_data + offset, buf, size);
      mtdblk->cache_state = STATE_DIRTY;
    }
    buf += size;
    pos += size;
    len -= (int)size;
  }
  return 0;
}

int do_cached_read(mtdblock_device *mtdblk, unsigned long pos, int len, u8 *buf) {
  mtd_device *mtd = mtdblk->mbd.mtd;
  unsigned sect_size = mtdblk->cache_size;
  size_t retlen;
  if (!sect_size) {
    int ret = mtd_read(mtd, (loff_t)pos, (size_t)len, &retlen, buf);
    return ret ? ret : (retlen != (size_t)len ? -EIO : 0);
  }
  while (len > 0) {
    unsigned long sect_start = (pos / sect_size) * sect_size;
    unsigned offset = (unsigned)(pos - sect_start);
    unsigned size = sect_size - offset;
    if ((int)size > len) size = (unsigned)len;
    if (mtdblk->cache_state != STATE_EMPTY && mtdblk->cache_offset == sect_start) {
      memcpy(buf, mtdblk->cache_data + offset, size);
    } else {
      int ret = mtd_read(mtd, (loff_t)pos, size, &retlen, buf);
      if (ret) return ret;
      if (retlen != size) return -EIO;
    }
    buf += size;
    pos += size;
    len -= (int)size;
  }
  return 0;
}

int mtdblock_readsect(mtd_blk_device *dev, unsigned long block, char *buf) {
  return do_cached_read(MTDBLK(dev), block << 9, 512, (u8 *)buf) ? 1 : 0;
}

int mtdblock_writesect(mtd_blk_device *dev, unsigned long block, char *buf) {
  mtdblock_device *mtdblk = MTDBLK(dev);
  if (!mtdblk->cache_data && mtdblk->cache_size) {
    // The first write to a swap area comes from reclaim, with free memory
    // at its floor and every page it could free waiting behind this very
    // write: the buffer may come out of the reserves, which exist for the
    // work that frees memory.
    mtdblk->cache_data = (u8 *)__vmalloc(mtdblk->mbd.mtd->erasesize, gfp_kernel | gfp_highmem | gfp_memalloc,
                                         vm_kernel_prot());
    if (!mtdblk->cache_data) return -EINTR;
  }
  return do_cached_write(mtdblk, block << 9, 512, (const u8 *)buf);
}

int mtdblock_open(mtd_blk_device *mbd) {
  mtdblock_device *mtdblk = MTDBLK(mbd);
  if (mtdblk->count) {
    mtdblk->count++;
    return 0;
  }
  mtdblk->count = 1;
  mutex_init(&mtdblk->cache_mutex);
  mtdblk->cache_state = STATE_EMPTY;
  if (!(mbd->mtd->flags & MTD_FLAG_NO_ERASE) && mbd->mtd->erasesize) {
    mtdblk->cache_size = mbd->mtd->erasesize;
    mtdblk->cache_data = nullptr;
  }
  return 0;
}

void mtdblock_release(mtd_blk_device *mbd) {
  mtdblock_device *mtdblk = MTDBLK(mbd);
  {
    mutex_guard g(&mtdblk->cache_mutex);
    (void)write_cached_data(mtdblk);
  }
  if (!--mtdblk->count) {
    // Only what was opened for writing can have left data behind.
    if (mbd->file_mode & FMODE_WRITE) mtd_sync(mbd->mtd);
    vfree(mtdblk->cache_data);
    mtdblk->cache_data = nullptr;
  }
}

int mtdblock_flush(mtd_blk_device *dev) {
  mtdblock_device *mtdblk = MTDBLK(dev);
  {
    mutex_guard g(&mtdblk->cache_mutex);
    (void)write_cached_data(mtdblk);
  }
  mtd_sync(dev->mtd);
  return 0;
}

void mtdblock_add_mtd(mtd_blk_translator *tr, mtd_device *mtd) {
  auto *dev = (mtdblock_device *)kzalloc(sizeof(mtdblock_device), GFP_KERNEL);
  if (!dev) return;
  dev->mbd.mtd = mtd;
  dev->mbd.devnum = mtd->index;
  dev->mbd.size = (unsigned long)(mtd->size >> 9);
  dev->mbd.tr = tr;
  if (!(mtd->flags & MTD_FLAG_WRITEABLE)) dev->mbd.readonly = 1;
  if (add_mtd_blktrans_dev(&dev->mbd)) kfree(dev);
}

void mtdblock_remove_dev(mtd_blk_device *dev) { (void)del_mtd_blktrans_dev(dev); }

constinit mtd_blk_translator mtdblock_tr = {
    .name = "mtdblock",
    .major = 31,
    .part_bits = 0,
    .blksize = 512,
    .blkshift = 0,
    .readsect = mtdblock_readsect,
    .writesect = mtdblock_writesect,
    .discard = nullptr,
    .background = nullptr,
    .getgeo = nullptr,
    .flush = mtdblock_flush,
    .open = mtdblock_open,
    .release = mtdblock_release,
    .add_mtd = mtdblock_add_mtd,
    .remove_dev = mtdblock_remove_dev,
    .devs = {},
    .list = {},
    .owner = nullptr,
};

}  // namespace

// After the partition parsers, before the chip drivers.
int __init init_mtdblock() { return register_mtd_blktrans(&mtdblock_tr); }
rootfs_initcall(init_mtdblock);
