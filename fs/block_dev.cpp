// Block-device objects in the internal "bdev" file system, their opening
// and exclusive claiming, the device files bound to them, the device page
// cache and its sizes, and freezing.
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/buffer_head.h>
#include <veska/bug.h>
#include <veska/dcache.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/genhd.h>
#include <veska/init.h>
#include <veska/libfs.h>
#include <veska/mount.h>
#include <veska/mpage.h>
#include <veska/namei.h>
#include <veska/pagemap.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/read_write.h>
#include <veska/slab.h>
#include <veska/splice.h>
#include <veska/string.h>
#include <veska/sync.h>
#include <veska/sysfs.h>
#include <veska/uio.h>
#include <veska/wait.h>
#include <veska/writeback.h>

// A block device lives as an inode of a private pseudo file system: bdget finds or creates it by
// device number, and the inode's page cache is the device's cache. blkdev_get stakes a claim for
// exclusive opens and hands over to blkdev_do_open; blkdev_put gives the claim up and hands over
// to blkdev_do_release. The first open of a partition also opens its whole disk, and the last
// close releases it. bd_mutex guards the open counts and the binding to the disk, and a
// partition's mutex is taken before that of its whole disk. blockdev_cache_init has to run before
// any lookup.
super_block *blockdev_superblock;

namespace {

// The device and its inode share one allocation, so BDEV_I gets from one to the other by address
// alone and the inode's reference count keeps both alive.
struct bdev_inode {
  block_device bdev;
  inode vfs_inode;
};

constinit kmem_cache *bdev_cachep;
constinit LIST_HEAD(all_block_devices);
constinit mnt *bd_mnt;
// The holder of a whole disk one of whose partitions is held.
constinit char bd_may_claim_marker[1];

bool sb_is_blkdev_sb(const super_block *sb) { return sb == blockdev_superblock; }
bool inode_unhashed(const inode *ino) { return hlist_unhashed(&ino->i_hash); }
bool IS_SYNC(const inode *ino) { return (ino->i_sb->s_flags & MS_SYNCHRONOUS) || (ino->i_flags & IFLAG_SYNC); }
constexpr gfp_t GFP_USER = gfp_direct_reclaim | gfp_kswapd_reclaim | gfp_io | gfp_fs | gfp_hardwall;

bdev_inode *BDEV_I(inode *ino) { return container_of(ino, bdev_inode, vfs_inode); }

inode *bdev_inode_alloc(super_block *) {
  auto *ei = (bdev_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);
  return ei ? &ei->vfs_inode : nullptr;
}

void bdev_i_callback(deferred_callback *head) {
  inode *ino = container_of(head, inode, i_rcu);
  kmem_cache_free(bdev_cachep, BDEV_I(ino));
}

void bdev_inode_free(inode *ino) { call_rcu(&ino->i_rcu, bdev_i_callback); }

// A slab constructor runs when the cache sets up an object, not on every allocation, so an object
// must be freed with its lists empty and its mutexes unlocked. bdget resets further fields for
// each new device.
void bdev_ctor(void *obj) {
  auto *ei = (bdev_inode *)obj;
  block_device *bdev = &ei->bdev;
  memset(bdev, 0, sizeof(*bdev));
  mutex_init(&bdev->bd_mutex);
  INIT_LIST_HEAD(&bdev->bd_inodes);
  INIT_LIST_HEAD(&bdev->bd_list);
  INIT_LIST_HEAD(&bdev->bd_holder_disks);
  inode_init_once(&ei->vfs_inode);
  mutex_init(&bdev->bd_fsfreeze_mutex);
}

void bd_forget_one(inode *ino) {
  list_del_init(&ino->i_devices);
  ino->i_bdev = nullptr;
  ino->i_mapping = &ino->i_data;
}

// Pages and buffers go before clear_inode, which expects an inode without pages. Device files
// still bound to this device are then detached, so that no i_bdev or i_mapping points into freed
// memory.
void bdev_inode_evict(inode *ino) {
  block_device *bdev = &BDEV_I(ino)->bdev;
  truncate_inode_pages_final(&ino->i_data);
  invalidate_inode_buffers(ino);
  clear_inode(ino);
  while (!list_empty(&bdev->bd_inodes)) bd_forget_one(list_first_entry(&bdev->bd_inodes, inode, i_devices));
  list_del_init(&bdev->bd_list);
}

// Returning 1 makes the last iput evict the inode at once instead of keeping it cached.
int bdev_drop_inode(inode *) { return 1; }

constinit const super_operations bdev_sops = {
    .alloc_inode = bdev_inode_alloc,
    .destroy_inode = bdev_inode_free,
    .drop_inode = bdev_drop_inode,
    .evict_inode = bdev_inode_evict,
    .statfs = simple_statfs,
};

dentry *bd_mount(file_system_type *type, int, const char *, void *) {
  return mount_pseudo(type, "bdev:", &bdev_sops, nullptr, 0x62646576);
}

file_system_type bd_type = {.name = "bdev", .fs_flags = 0, .mount = bd_mount, .kill_sb = kill_anon_super};

int bdev_test(inode *ino, void *data) { return BDEV_I(ino)->bdev.bd_dev == *(dev_t *)data; }
int bdev_set(inode *ino, void *data) {
  BDEV_I(ino)->bdev.bd_dev = *(dev_t *)data;
  return 0;
}


}  // namespace
int blkdev_map_block(inode *ino, sector_t iblock, buffer_head *bh, int create);
namespace {

int blkdev_writepage(page *p, writeback_request *wbc) { return block_write_full_page(p, blkdev_map_block, wbc); }
int blkdev_readpage(file *, page *p) { return block_read_full_page(p, blkdev_map_block); }
int blkdev_write_begin(file *, address_space *m, loff_t pos, unsigned len, unsigned flags, page **pagep, void **) {
  return block_write_begin(m, pos, len, flags, pagep, blkdev_map_block);
}
int blkdev_write_end(file *f, address_space *m, loff_t pos, unsigned len, unsigned copied, page *p, void *fsdata) {
  int ret = block_write_end(f, m, pos, len, copied, p, fsdata);
  // block_write_begin handed the page over locked and with a reference; both end here, however
  // much was copied.
  unlock_page(p);
  page_cache_release(p);
  return ret;
}
// A file system that registered itself in bd_super may have its own state tied to the buffers, so
// its hook, if it has one, decides in place of the generic code.
int blkdev_page_release(page *p, gfp_t gfp) {
  super_block *sb = BDEV_I(p->mapping->host)->bdev.bd_super;
  if (sb && sb->s_op->bdev_try_to_free_page) return sb->s_op->bdev_try_to_free_page(sb, p, gfp);
  return try_to_free_buffers(p);
}
ssize_t blkdev_direct_IO(io_control_block *, iov_iter *, loff_t) { return -EOPNOTSUPP; }
int blkdev_readpages(file *, address_space *m, list_head *pages, unsigned nr_pages) {
  return mpage_readpages(m, pages, nr_pages, blkdev_map_block);
}

constinit const address_space_operations def_blk_aops = {
    .writepage = blkdev_writepage,
    .readpage = blkdev_readpage,
    .writepages = generic_writepages,
    .set_page_dirty = __set_page_dirty_buffers,
    .readpages = blkdev_readpages,
    .write_begin = blkdev_write_begin,
    .write_end = blkdev_write_end,
    .invalidatepage = block_invalidatepage,
    .releasepage = blkdev_page_release,
    .direct_IO = blkdev_direct_IO,
    .is_partially_uptodate = block_is_partially_uptodate,
    .is_dirty_writeback = buffer_check_dirty_writeback,
};

void bd_set_blocksize_bits(block_device *bdev, unsigned size) {
  bdev->bd_block_size = size;
  bdev->bd_inode->i_blkbits = (unsigned)__builtin_ctz(size);
}

// --- opening ---------------------------------------------------------------------

int blkdev_do_open(block_device *bdev, fmode_t mode, bool for_part);
void blkdev_do_release(block_device *bdev, fmode_t mode, bool for_part);

// The same holder may claim again, any other is refused. For a partition, the whole disk must be
// unheld or carry just the marker, so two partitions can have different holders. The marker is not
// a caller's holder, so a disk is refused while one of its partitions is held, and its partitions
// are refused while the disk itself is held.
bool bdev_may_claim(block_device *bdev, block_device *whole, void *holder) {
  if (bdev->bd_holder == holder) return true;
  if (bdev->bd_holder) return false;
  if (bdev == whole) return true;
  if (whole->bd_holder == (void *)bd_may_claim_marker) return true;
  if (whole->bd_holder) return false;
  return true;
}

// For a whole disk both increments hit the same object, so one exclusive open counts as 2 there.
// The real holder is written last so that it replaces the marker; in the other order the disk
// would look as if only a partition were held.
void bd_finish_claiming(block_device *bdev, block_device *whole, void *holder) {
  BUG_ON(!bdev_may_claim(bdev, whole, holder));
  whole->bd_holders++;
  whole->bd_holder = (void *)bd_may_claim_marker;
  bdev->bd_holders++;
  bdev->bd_holder = holder;
}

// Ends the claim in progress, after a successful open as well as a failed one. holder must be the
// one that set bd_claiming.
void bd_abort_claiming(block_device *whole, void *holder) {
  BUG_ON(whole->bd_claiming != holder);
  whole->bd_claiming = nullptr;
  wake_up_bit(&whole->bd_claiming, 0);
}

// The first open binds the device to its disk and sets its size. Later opens of a whole disk call
// the driver again, while later opens of a partition are only counted. for_part marks the nested
// open of a whole disk for a partition. The first opener's disk reference stays with the device
// until the last release; later openers drop theirs at once.
int blkdev_do_open(block_device *bdev, fmode_t mode, bool for_part) {
  for (;;) {
    int partno;
    gendisk *disk = get_gendisk(bdev->bd_dev, &partno);
    int ret;
    if (!disk) return -ENXIO;
    disk_events_block(disk);
    mutex_lock(&bdev->bd_mutex);
    if (!bdev->bd_openers) {
      bdev->bd_disk = disk;
      bdev->bd_queue = disk->queue;
      bdev->bd_contains = bdev;
      bdev->bd_inode->i_flags = 0;
      if (!partno) {
        ret = -ENXIO;
        bdev->bd_part = disk_get_part(disk, partno);
        if (!bdev->bd_part) goto out_clear;
        ret = 0;
        if (disk->fops->open) {
          ret = disk->fops->open(bdev, mode);
          // The driver asks for a retry: the binding is undone down to the disk reference, and the
          // disk is looked up afresh, as the number may lead to another one by now.
          if (ret == -ERESTARTSYS) {
            disk_put_part(bdev->bd_part);
            bdev->bd_part = nullptr;
            bdev->bd_disk = nullptr;
            bdev->bd_queue = nullptr;
            mutex_unlock(&bdev->bd_mutex);
            disk_events_unblock(disk);
            put_disk(disk);
            continue;
          }
        }
        if (!ret) bd_set_size(bdev, (loff_t)get_capacity(disk) << 9);
        // bdev_flush_disk left this mark after a media or size change. -ENOMEDIUM is handled too,
        // so that the partitions of a medium that is gone are dropped even though the open fails.
        if (bdev->bd_invalidated) {
          if (!ret) (void)disk_rescan_partitions(disk, bdev);
          else if (ret == -ENOMEDIUM) (void)disk_invalidate_partitions(disk, bdev);
        }
        if (ret) goto out_clear;
      } else {
        block_device *whole = bdget_disk(disk, 0);
        ret = -ENOMEM;
        if (!whole) goto out_clear;
        BUG_ON(for_part);
        // The whole disk is opened once per partition, at the partition's first open, and not once
        // per opener. bd_contains still points at bdev until this succeeds, which keeps out_clear
        // from releasing a disk that was not opened.
        ret = blkdev_do_open(whole, mode, true);
        if (ret) goto out_clear;
        bdev->bd_contains = whole;
        bdev->bd_part = disk_get_part(disk, partno);
        // A disk that is not up, a partition that is no longer there or an empty one gives -ENXIO,
        // and out_clear then closes the whole disk again.
        if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !bdev->bd_part->nr_sects) {
          ret = -ENXIO;
          goto out_clear;
        }
        bd_set_size(bdev, (loff_t)bdev->bd_part->nr_sects << 9);
      }
    } else {
      if (bdev->bd_contains == bdev) {
        ret = 0;
        if (bdev->bd_disk->fops->open) ret = bdev->bd_disk->fops->open(bdev, mode);
        if (bdev->bd_invalidated) {
          if (!ret) (void)disk_rescan_partitions(bdev->bd_disk, bdev);
          else if (ret == -ENOMEDIUM) (void)disk_invalidate_partitions(bdev->bd_disk, bdev);
        }
        if (ret) {
          mutex_unlock(&bdev->bd_mutex);
          disk_events_unblock(disk);
          put_disk(disk);
          bdput(bdev);
          return ret;
        }
      }
      put_disk(disk);
    }
    bdev->bd_openers++;
    if (for_part) bdev->bd_part_count++;
    mutex_unlock(&bdev->bd_mutex);
    disk_events_unblock(disk);
    return 0;
  out_clear:
    // Puts the device back into its closed state, so that the next open finds bd_openers at 0 and
    // binds from scratch. This path also drops the caller's reference to bdev.
    disk_put_part(bdev->bd_part);
    bdev->bd_disk = nullptr;
    bdev->bd_part = nullptr;
    bdev->bd_queue = nullptr;
    if (bdev != bdev->bd_contains && bdev->bd_contains) blkdev_do_release(bdev->bd_contains, mode, true);
    bdev->bd_contains = nullptr;
    mutex_unlock(&bdev->bd_mutex);
    disk_events_unblock(disk);
    put_disk(disk);
    bdput(bdev);
    return ret;
  }
}

void bdev_write_inode(block_device *bdev) {
  inode *ino = bdev->bd_inode;
  // Loops because the inode can be dirtied again while it is being written. A failed write ends
  // the loop, which could otherwise spin for good on a broken device.
  while (ino->i_state & ISTATE_DIRTY) {
    int ret = write_inode_now(ino, true);
    if (ret) {
      static DEFINE_DEFAULT_RATELIMIT_WINDOW(rs);
      char name[32];
      if (__ratelimit(&rs))
        printk(KERN_WARNING "VFS: Dirty inode writeback failed for block device %s (err=%d).\n",
               bdevname(bdev, name), ret);
      break;
    }
  }
}

void blkdev_do_release(block_device *bdev, fmode_t mode, bool for_part) {
  block_device *victim = nullptr;
  mutex_lock(&bdev->bd_mutex);
  if (for_part) bdev->bd_part_count--;
  // The last close writes the dirty pages before kill_bdev throws the cache away, and does so
  // while bd_disk is still bound, as the writes need the disk.
  if (!--bdev->bd_openers) {
    WARN_ON_ONCE(bdev->bd_holders);
    (void)sync_blockdev(bdev);
    kill_bdev(bdev);
    bdev_write_inode(bdev);
  }
  gendisk *disk = bdev->bd_disk;
  // The driver's release runs on each close of a whole disk, to match the open call made for each
  // opener, and not just on the last one.
  if (bdev->bd_contains == bdev && disk->fops->release) disk->fops->release(disk, mode);
  if (!bdev->bd_openers) {
    disk_put_part(bdev->bd_part);
    bdev->bd_part = nullptr;
    bdev->bd_disk = nullptr;
    if (bdev != bdev->bd_contains) victim = bdev->bd_contains;
    bdev->bd_contains = nullptr;
    put_disk(disk);
  }
  mutex_unlock(&bdev->bd_mutex);
  bdput(bdev);
  // Released only after bd_mutex is dropped. The pointer was saved beforehand because bd_contains
  // is cleared and bdput may free bdev.
  if (victim) blkdev_do_release(victim, mode, true);
}

// --- device files ----------------------------------------------------------------

block_device *bdev_for_file(file *f) { return I_BDEV(f->f_mapping->host); }

int blkdev_file_open(inode *ino, file *f) {
  f->f_flags |= O_LARGEFILE;
  if (f->f_flags & O_NONBLOCK) f->f_mode |= FMODE_NDELAY;
  if (f->f_flags & O_EXCL) f->f_mode |= FMODE_EXCL;
  if ((f->f_flags & O_ACCMODE) == 3) f->f_mode |= FMODE_WRITE_IOCTL;
  block_device *bdev = bdev_acquire_for_inode(ino);
  if (!bdev) return -ENOMEM;
  // Device files with the same number thus share one page cache, whichever node they were opened
  // through. The file itself is passed as the holder, so two O_EXCL opens of one device conflict
  // even within one process.
  f->f_mapping = bdev->bd_inode->i_mapping;
  return blkdev_get(bdev, f->f_mode, f);
}

int blkdev_file_release(inode *, file *f) {
  blkdev_put(bdev_for_file(f), f->f_mode);
  return 0;
}

loff_t blkdev_file_llseek(file *f, loff_t offset, int whence) {
  inode *bd_inode = bdev_for_file(f)->bd_inode;
  mutex_guard g(&bd_inode->i_mutex);
  return fixed_size_llseek(f, offset, whence, i_size_read(bd_inode));
}

ssize_t blkdev_read_iter(io_control_block *iocb, iov_iter *to) {
  file *f = iocb->ki_filp;
  inode *bd_inode = bdev_for_file(f)->bd_inode;
  loff_t size = i_size_read(bd_inode);
  loff_t pos = iocb->ki_pos;
  if (pos >= size) return 0;
  size -= pos;
  // A read across the end is cut short: on a device of 10240 bytes, 4096 bytes at 8192 become
  // 2048.
  if ((loff_t)to->count > size) to->count = (size_t)size;
  return generic_file_read_iter(iocb, to);
}

ssize_t blkdev_write_iter(io_control_block *iocb, iov_iter *from) {
  file *f = iocb->ki_filp;
  block_device *bdev = bdev_for_file(f);
  inode *bd_inode = bdev->bd_inode;
  loff_t size = i_size_read(bd_inode);
  if (bdev_read_only(bdev)) return -EPERM;
  if (!iov_iter_count(from)) return 0;
  // A device cannot grow as a file does, so a write that starts at the end fails and one that
  // crosses it is cut short.
  if (iocb->ki_pos >= size) return -ENOSPC;
  if ((loff_t)from->count > size - iocb->ki_pos) from->count = (size_t)(size - iocb->ki_pos);
  ssize_t ret;
  {
    blk_plug_guard plug;
    ret = generic_perform_write(f, from, iocb->ki_pos);
    if (ret > 0) iocb->ki_pos += ret;
  }
  if (ret > 0 && ((f->f_flags & O_DSYNC) || IS_SYNC(bd_inode))) {
    // ki_pos has already moved on: 4096 bytes written at 8192 leave it at 12288, so the range is
    // 8192 to 12287. The last argument asks for a data-only sync unless __O_SYNC is set. A sync
    // error replaces the byte count.
    int err = vfs_fsync_range(f, iocb->ki_pos - ret, iocb->ki_pos - 1, (f->f_flags & __O_SYNC) ? 0 : 1);
    if (err < 0) ret = err;
  }
  return ret;
}


}  // namespace

// The mode passed on has no-delay exactly when the file is non-blocking.
// A block ioctl issued by the kernel itself: the argument is a kernel
// address, so the user-access limit is lifted for the call.
int ioctl_by_bdev(block_device *bdev, unsigned cmd, unsigned long arg) {
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  return blkdev_ioctl(bdev, 0, cmd, arg);
}

long blkdev_file_ioctl(file *f, unsigned cmd, unsigned long arg) {
  fmode_t mode = f->f_mode;
  // O_NONBLOCK can be changed by fcntl after the open, while f_mode keeps what was set at open
  // time, so the bit is worked out anew for each call.
  if (f->f_flags & O_NONBLOCK) mode |= FMODE_NDELAY;
  else mode &= ~FMODE_NDELAY;
  return blkdev_ioctl(bdev_for_file(f), mode, cmd, arg);
}

int blkdev_fsync(file *f, loff_t start, loff_t end, int) {
  block_device *bdev = bdev_for_file(f);
  int error = filemap_write_and_wait_range(f->f_mapping, start, end);
  if (error) return error;
  // Writing the pages only hands them to the device; the flush empties its own write cache. A
  // device without such a command answers -EOPNOTSUPP, which is not passed on as a failure.
  error = blkdev_issue_flush(bdev, GFP_KERNEL, nullptr);
  if (error == -EOPNOTSUPP) error = 0;
  return error;
}

const file_operations def_blk_fops = {
    .llseek = blkdev_file_llseek,
    .read_iter = blkdev_read_iter,
    .write_iter = blkdev_write_iter,
    .unlocked_ioctl = blkdev_file_ioctl,
    .mmap = generic_file_mmap,
    .open = blkdev_file_open,
    .release = blkdev_file_release,
    .fsync = blkdev_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

// --- objects ---------------------------------------------------------------------

block_device *I_BDEV(inode *ino) { return &BDEV_I(ino)->bdev; }

// Device block n is file block n of the device cache.
int blkdev_map_block(inode *ino, sector_t iblock, buffer_head *bh, int) {
  bh->b_bdev = I_BDEV(ino);
  bh->b_blocknr = iblock;
  set_buffer_mapped(bh);
  return 0;
}

backing_dev *bdev_inode_backing_dev(const inode *ino) {
  request_queue *q = BDEV_I(const_cast<inode *>(ino))->bdev.bd_queue;
  return q ? &q->backing_dev_info : &noop_backing_dev_info;
}

// Returns the device with a reference that bdput drops, or null on failure; it does not open the
// device or check that a disk exists. The hash is just major plus minor, so 8:1 and 7:2 both give
// 9, and bdev_test compares the full number. A new inode comes back locked and is set up before
// unlock_new_inode lets others use it.
block_device *bdget(dev_t dev) {
  inode *ino = iget5_locked(blockdev_superblock, MAJOR(dev) + MINOR(dev), bdev_test, bdev_set, &dev);
  if (!ino) return nullptr;
  block_device *bdev = &BDEV_I(ino)->bdev;
  if (ino->i_state & ISTATE_NEW) {
    bdev->bd_contains = nullptr;
    bdev->bd_super = nullptr;
    bdev->bd_inode = ino;
    bdev->bd_block_size = 1u << ino->i_blkbits;
    bdev->bd_part_count = 0;
    bdev->bd_invalidated = 0;
    ino->i_mode = S_IFBLK;
    ino->i_rdev = dev;
    ino->i_bdev = bdev;
    ino->i_data.a_ops = &def_blk_aops;
    mapping_set_gfp_mask(&ino->i_data, GFP_USER);
    list_add(&bdev->bd_list, &all_block_devices);
    unlock_new_inode(ino);
  }
  return bdev;
}

block_device *bdgrab(block_device *bdev) {
  ihold(bdev->bd_inode);
  return bdev;
}

void bdput(block_device *bdev) { iput(bdev->bd_inode); }

long blockdev_total_pages() {
  long ret = 0;
  block_device *bdev;
  list_for_each_entry(bdev, &all_block_devices, bd_list) ret += (long)bdev->bd_inode->i_mapping->nrpages;
  return ret;
}

block_device *bdev_acquire_for_inode(inode *ino) {
  block_device *bdev = (block_device *)ino->i_bdev;
  if (bdev && !inode_unhashed(bdev->bd_inode)) {
    bdgrab(bdev);
    return bdev;
  }
  bdev = bdget(ino->i_rdev);
  // The reference from bdget goes to the caller. The second one belongs to i_bdev and is dropped
  // by inode_block_device_detach, so later calls through the same inode can skip bdget.
  if (bdev && !ino->i_bdev) {
    bdgrab(bdev);
    ino->i_bdev = bdev;
    ino->i_mapping = bdev->bd_inode->i_mapping;
    list_add(&ino->i_devices, &bdev->bd_inodes);
  }
  return bdev;
}

void inode_block_device_detach(inode *ino) {
  block_device *bdev = nullptr;
  // bdget points an inode of the bdev file system at its own device without taking a reference, so
  // a bdput for such an inode would drop one too many.
  if (!sb_is_blkdev_sb(ino->i_sb)) {
    bdev = (block_device *)ino->i_bdev;
    if (bdev) bd_forget_one(ino);
  }
  if (bdev) bdput(bdev);
}

// Returns a referenced device or an ERR_PTR, not null. The node must be a block device on a mount
// that allows device nodes.
block_device *lookup_bdev(const char *pathname) {
  if (!pathname || !*pathname) return (block_device *)ERR_PTR(-EINVAL);
  path p;
  int error = kern_path(pathname, LOOKUP_FOLLOW, &p);
  if (error) return (block_device *)ERR_PTR(error);
  inode *ino = d_inode(p.dentry);
  block_device *bdev;
  if (!S_ISBLK(ino->i_mode)) bdev = (block_device *)ERR_PTR(-ENOTBLK);
  else if (p.mnt->mnt_flags & MF_NODEV) bdev = (block_device *)ERR_PTR(-EACCES);
  else {
    bdev = bdev_acquire_for_inode(ino);
    if (!bdev) bdev = (block_device *)ERR_PTR(-ENOMEM);
  }
  path_put(&p);
  return bdev;
}

void blockdev_for_each(void (*fn)(address_space *mapping, void *arg), void *arg) {
  block_device *bdev, *next;
  list_for_each_entry_safe(bdev, next, &all_block_devices, bd_list) {
    inode *ino = bdev->bd_inode;
    if ((ino->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_NEW)) || !ino->i_mapping->nrpages) continue;
    ihold(ino);
    mutex_lock(&bdev->bd_mutex);
    // Checked under bd_mutex, so the device cannot be closed while fn runs. For the same reason fn
    // must not open or close the device it is working on.
    if (bdev->bd_openers) fn(ino->i_mapping, arg);
    mutex_unlock(&bdev->bd_mutex);
    iput(ino);
  }
}

int blockdev_sync_mapping(super_block *sb, int wait) {
  auto *bdev = (block_device *)sb->s_bdev;
  if (!bdev) return 0;
  if (!wait) return filemap_flush(bdev->bd_inode->i_mapping);
  return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}

// --- opening and closing -----------------------------------------------------------

int blkdev_get(block_device *bdev, fmode_t mode, void *holder) {
  WARN_ON_ONCE((mode & FMODE_EXCL) && !holder);
  if ((mode & FMODE_EXCL) && holder) {
    int partno;
    gendisk *disk = get_gendisk(bdev->bd_dev, &partno);
    block_device *whole;
    if (!disk) {
      bdput(bdev);
      return -ENXIO;
    }
    whole = partno ? bdget_disk(disk, 0) : bdgrab(bdev);
    put_disk(disk);
    if (!whole) {
      bdput(bdev);
      return -ENOMEM;
    }
    for (;;) {
      if (!bdev_may_claim(bdev, whole, holder)) {
        bdput(whole);
        bdput(bdev);
        return -EBUSY;
      }
      if (!whole->bd_claiming) break;
      (void)wait_on_bit((unsigned long *)&whole->bd_claiming, 0, TASK_UNINTERRUPTIBLE);
    }
    whole->bd_claiming = holder;
    bdgrab(bdev);  // the open consumes one reference on failure
    int res = blkdev_do_open(bdev, mode, false);
    mutex_lock(&bdev->bd_mutex);
    if (!res) bd_finish_claiming(bdev, whole, holder);
    bd_abort_claiming(whole, holder);
    // An exclusive writer of a disk that asks for it stops the media polling.
    if (!res && (mode & FMODE_WRITE) && !bdev->bd_write_holder &&
        (bdev->bd_disk->flags & GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE)) {
      bdev->bd_write_holder = true;
      disk_events_block(bdev->bd_disk);
    }
    mutex_unlock(&bdev->bd_mutex);
    bdput(whole);
    bdput(bdev);
    return res;
  }
  return blkdev_do_open(bdev, mode, false);
}

block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder) {
  block_device *bdev = bdget(dev);
  if (!bdev) return (block_device *)ERR_PTR(-ENOMEM);
  int err = blkdev_get(bdev, mode, holder);
  return err ? (block_device *)ERR_PTR(err) : bdev;
}

block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder) {
  block_device *bdev = lookup_bdev(path);
  if (IS_ERR(bdev)) return bdev;
  int err = blkdev_get(bdev, mode, holder);
  if (err) return (block_device *)ERR_PTR(err);
  // The read-only state is looked at only after the open, so a device opened for writing that
  // turns out read-only has to be closed again, with the same mode, to balance the counts.
  if ((mode & FMODE_WRITE) && bdev_read_only(bdev)) {
    blkdev_put(bdev, mode);
    return (block_device *)ERR_PTR(-EACCES);
  }
  return bdev;
}

void blkdev_put(block_device *bdev, fmode_t mode) {
  mutex_lock(&bdev->bd_mutex);
  if (mode & FMODE_EXCL) {
    bool bdev_free = !--bdev->bd_holders;
    bool whole_free = !--bdev->bd_contains->bd_holders;
    WARN_ON_ONCE(bdev->bd_holders < 0);
    WARN_ON_ONCE(bdev->bd_contains->bd_holders < 0);
    if (bdev_free) bdev->bd_holder = nullptr;
    if (whole_free) bdev->bd_contains->bd_holder = nullptr;
    if (bdev_free && bdev->bd_write_holder) {
      disk_events_unblock(bdev->bd_disk);
      bdev->bd_write_holder = false;
    }
  }
  // Done before blkdev_do_release, which clears bd_disk on the last close. That function takes
  // bd_mutex itself, so the mutex is dropped in between.
  disk_events_flush(bdev->bd_disk, DISK_EVENT_MEDIA_CHANGE);
  mutex_unlock(&bdev->bd_mutex);
  blkdev_do_release(bdev, mode, false);
}

// --- sizes and caches --------------------------------------------------------------

unsigned bdev_logical_block_size(block_device *bdev) { return queue_logical_block_size(bdev_get_queue(bdev)); }

// The size must be a power of two from 512 to PAGE_SIZE and not below the device's logical block
// size; 3000 fails, as 3000 & 2999 is not 0. Dirty pages are written at the old size first, then
// the cache is dropped because its buffers were cut to that size.
int set_blocksize(block_device *bdev, int size) {
  if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1))) return -EINVAL;
  if ((unsigned)size < bdev_logical_block_size(bdev)) return -EINVAL;
  if (bdev->bd_block_size != (unsigned)size) {
    (void)sync_blockdev(bdev);
    bd_set_blocksize_bits(bdev, (unsigned)size);
    kill_bdev(bdev);
  }
  return 0;
}

// The result is the size on success and 0 on failure, the reverse of set_blocksize. On failure the
// super block keeps its old values.
int sb_set_blocksize(super_block *sb, int size) {
  if (set_blocksize((block_device *)sb->s_bdev, size)) return 0;
  sb->s_blocksize = (unsigned long)size;
  sb->s_blocksize_bits = (unsigned char)__builtin_ctz((unsigned)size);
  return size;
}

int sb_min_blocksize(super_block *sb, int size) {
  int minsize = (int)bdev_logical_block_size((block_device *)sb->s_bdev);
  if (size < minsize) size = minsize;
  return sb_set_blocksize(sb, size);
}

void bd_set_size(block_device *bdev, loff_t size) {
  unsigned bsize = bdev_logical_block_size(bdev);
  {
    mutex_guard g(&bdev->bd_inode->i_mutex);
    i_size_write(bdev->bd_inode, size);
  }
  // Finds the largest block size up to a page that divides the device size. For 10240 bytes and
  // 512-byte logical blocks, the bits 512 and 1024 are clear and 2048 is set, so the loop stops at
  // 2048, which fits 5 times.
  while (bsize < PAGE_SIZE) {
    if (size & bsize) break;
    bsize <<= 1;
  }
  bd_set_blocksize_bits(bdev, bsize);
}

// Throws away dirty pages too, without writing them, so a caller that needs the data syncs first.
// The buffer LRUs are emptied beforehand because their references would keep buffers from being
// freed.
void kill_bdev(block_device *bdev) {
  address_space *m = bdev->bd_inode->i_mapping;
  if (m->nrpages == 0 && m->nrshadows == 0) return;
  invalidate_bh_lrus();
  truncate_inode_pages(m, 0);
}

// Gentler than kill_bdev: pages that are dirty or in use stay, so no unwritten data is lost.
void invalidate_bdev(block_device *bdev) {
  address_space *m = bdev->bd_inode->i_mapping;
  if (m->nrpages == 0) return;
  invalidate_bh_lrus();
  (void)invalidate_mapping_pages(m, 0, ~0ul);
}

int sync_blockdev(block_device *bdev) {
  if (!bdev) return 0;
  return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}

int fsync_bdev(block_device *bdev) {
  super_block *sb = bdev->bd_super;
  if (sb) {
    down_read(&sb->s_umount);
    int res = sync_filesystem(sb);
    up_read(&sb->s_umount);
    return res;
  }
  return sync_blockdev(bdev);
}

int __invalidate_device(block_device *bdev, bool kill_dirty) {
  super_block *sb = bdev->bd_super;
  int res = 0;
  if (sb) {
    shrink_dcache_sb(sb);
    res = super_inodes_invalidate(sb, kill_dirty);
  }
  invalidate_bdev(bdev);
  return res;
}

// --- capacity changes ----------------------------------------------------------------

namespace {
void bdev_flush_disk(block_device *bdev, bool kill_dirty) {
  if (__invalidate_device(bdev, kill_dirty)) {
    char name[BDEVNAME_SIZE] = "";
    if (bdev->bd_disk) disk_part_name(bdev->bd_disk, 0, name);
    printk(KERN_WARNING "VFS: busy inodes on changed media or resized disk %s\n", name);
  }
  if (!bdev->bd_disk) return;
  // Leaves the rescan of the partitions to blkdev_do_open, which looks at this mark when the whole
  // disk is opened.
  if (disk_part_scan_enabled(bdev->bd_disk)) bdev->bd_invalidated = 1;
}
}  // namespace

void check_disk_size_change(gendisk *disk, block_device *bdev) {
  loff_t disk_size = (loff_t)get_capacity(disk) << 9;
  loff_t bdev_size = i_size_read(bdev->bd_inode);
  if (disk_size != bdev_size) {
    printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", disk->disk_name, (long long)bdev_size,
           (long long)disk_size);
    i_size_write(bdev->bd_inode, disk_size);
    bdev_flush_disk(bdev, false);
  }
}

int check_disk_change(block_device *bdev) {
  gendisk *disk = bdev->bd_disk;
  unsigned events = disk_events_clear(disk, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
  if (!(events & DISK_EVENT_MEDIA_CHANGE)) return 0;
  // The medium that the dirty inodes belonged to is gone, so they are dropped as well.
  // check_disk_size_change passes false, since after a resize their data still has a place to go.
  bdev_flush_disk(bdev, true);
  if (disk->fops->revalidate) (void)disk->fops->revalidate(disk);
  return 1;
}

int revalidate_disk(gendisk *disk) {
  int ret = 0;
  if (disk->fops->revalidate) ret = disk->fops->revalidate(disk);
  block_device *bdev = bdget_disk(disk, 0);
  if (!bdev) return ret;
  mutex_lock(&bdev->bd_mutex);
  check_disk_size_change(disk, bdev);
  // The size check above may set this mark through bdev_flush_disk. Clearing it afterwards means a
  // resize found here does not cause a rescan at the next open; with the two swapped it would.
  bdev->bd_invalidated = 0;
  mutex_unlock(&bdev->bd_mutex);
  bdput(bdev);
  return ret;
}

// --- direct page I/O ----------------------------------------------------------------

int bdev_read_page(block_device *bdev, sector_t sector, page *p) {
  const gendisk_ops *ops = bdev->bd_disk->fops;
  if (!ops->page_rw) return -EOPNOTSUPP;
  int result = blk_queue_enter_usage(bdev->bd_queue, GFP_KERNEL);
  if (result) return result;
  // The caller counts sectors from the start of the partition, the driver from the start of the
  // disk: sector 10 of a partition that begins at 2048 is 2058.
  result = ops->page_rw(bdev, sector + get_start_sect(bdev), p, READ);
  blk_queue_exit_usage(bdev->bd_queue);
  return result;
}

int bdev_write_page(block_device *bdev, sector_t sector, page *p, writeback_request *wbc) {
  const gendisk_ops *ops = bdev->bd_disk->fops;
  if (!ops->page_rw) return -EOPNOTSUPP;
  int result = blk_queue_enter_usage(bdev->bd_queue, GFP_KERNEL);
  if (result) return result;
  int rw = wbc->sync_mode == WB_SYNC_ALL ? (int)WRITE_SYNC : WRITE;
  // Set before the driver gets the page, since the write may complete before page_rw returns. On
  // success the page is unlocked here; on failure writeback ends but the page stays locked, so the
  // caller can still write it another way.
  set_page_writeback(p);
  result = ops->page_rw(bdev, sector + get_start_sect(bdev), p, rw);
  if (result) end_page_writeback(p);
  else unlock_page(p);
  blk_queue_exit_usage(bdev->bd_queue);
  return result;
}

long bdev_direct_access(block_device *bdev, sector_t sector, void **addr, unsigned long *pfn, long size) {
  if (size < 0) return size;
  const gendisk_ops *ops = bdev->bd_disk->fops;
  if (!ops->dax_access) return -EOPNOTSUPP;
  // The range is checked while sector still counts from the start of the partition. The alignment
  // test further down uses the position on the disk: with 4 KiB pages, sector 0 of a partition
  // starting at 63 fails, as 63 % 8 = 7.
  if ((sector + (sector_t)((size + 511) / 512)) > bdev->bd_part->nr_sects) return -ERANGE;
  sector += get_start_sect(bdev);
  // Direct access works in whole pages.
  if (sector % (PAGE_SIZE / 512)) return -EINVAL;
  long avail = ops->dax_access(bdev, sector, addr, pfn, size);
  if (!avail) return -ERANGE;
  // The driver may reach less than was asked for. A negative error is smaller than size and so
  // passes through unchanged.
  return avail < size ? avail : size;
}

// --- holders of a disk -------------------------------------------------------------

namespace {

// A disk built on this device (a stacked or mapped disk), linked both ways
// in sysfs for as many times as it was linked.
struct bd_holder_disk {
  list_head list;
  gendisk *disk;
  int refcnt;
};

bd_holder_disk *bd_find_holder_disk(block_device *bdev, gendisk *disk) {
  bd_holder_disk *holder;
  list_for_each_entry(holder, &bdev->bd_holder_disks, list)
    if (holder->disk == disk) return holder;
  return nullptr;
}

kobject *part_kobj(block_device *bdev) { return &part_to_dev(bdev->bd_part)->kobj; }

}  // namespace

int bd_link_disk_holder(block_device *bdev, gendisk *disk) {
  mutex_guard g(&bdev->bd_mutex);
  WARN_ON_ONCE(!bdev->bd_holder);
  // Both directories go with a disk's removal: nothing to link into.
  if (WARN_ON(!disk->slave_dir || !bdev->bd_part->holder_dir)) return 0;
  bd_holder_disk *holder = bd_find_holder_disk(bdev, disk);
  // Linking the same pair again only counts. The sysfs links exist once, and bd_unlink_disk_holder
  // removes them when the count falls to 0.
  if (holder) {
    holder->refcnt++;
    return 0;
  }
  holder = (bd_holder_disk *)kzalloc(sizeof(*holder), GFP_KERNEL);
  if (!holder) return -ENOMEM;
  INIT_LIST_HEAD(&holder->list);
  holder->disk = disk;
  holder->refcnt = 1;
  kobject *disk_kobj = &disk_to_dev(disk)->kobj;
  int ret = sysfs_create_link(disk->slave_dir, part_kobj(bdev), kobject_name(part_kobj(bdev)));
  if (ret) {
    kfree(holder);
    return ret;
  }
  ret = sysfs_create_link(bdev->bd_part->holder_dir, disk_kobj, kobject_name(disk_kobj));
  if (ret) {
    // The two links stand or fall together, so the first one goes when the second cannot be made.
    sysfs_remove_link(disk->slave_dir, kobject_name(part_kobj(bdev)));
    kfree(holder);
    return ret;
  }
  // The link in the holders directory needs it to outlive the partition's
  // own removal until the holder unlinks.
  kobject_get(bdev->bd_part->holder_dir);
  list_add(&holder->list, &bdev->bd_holder_disks);
  return 0;
}

void bd_unlink_disk_holder(block_device *bdev, gendisk *disk) {
  mutex_guard g(&bdev->bd_mutex);
  bd_holder_disk *holder = bd_find_holder_disk(bdev, disk);
  if (WARN_ON_ONCE(holder == nullptr)) return;
  if (--holder->refcnt) return;
  sysfs_remove_link(disk->slave_dir, kobject_name(part_kobj(bdev)));
  sysfs_remove_link(bdev->bd_part->holder_dir, kobject_name(&disk_to_dev(disk)->kobj));
  kobject_put(bdev->bd_part->holder_dir);
  list_del_init(&holder->list);
  kfree(holder);
}

// --- freezing ----------------------------------------------------------------------

super_block *freeze_bdev(block_device *bdev) {
  mutex_guard g(&bdev->bd_fsfreeze_mutex);
  if (++bdev->bd_fsfreeze_count > 1) {
    super_block *sb = get_super(bdev);
    if (sb) drop_super(sb);
    return sb;
  }
  // The active reference keeps the super block from being unmounted while
  // it freezes.
  super_block *sb = super_get_active_by_bdev(bdev);
  if (!sb) {
    (void)sync_blockdev(bdev);
    return nullptr;
  }
  int error = sb->s_op->freeze_super ? sb->s_op->freeze_super(sb) : freeze_super(sb);
  deactivate_super(sb);
  if (error) {
    bdev->bd_fsfreeze_count--;
    return (super_block *)ERR_PTR(error);
  }
  (void)sync_blockdev(bdev);
  return sb;
}

// With a count of 2, the first call only decrements and the second thaws. A failed thaw restores
// the count so that it can be tried again. A null sb, as freeze_bdev returns for an unmounted
// device, just lowers the count.
int thaw_bdev(block_device *bdev, super_block *sb) {
  mutex_guard g(&bdev->bd_fsfreeze_mutex);
  if (!bdev->bd_fsfreeze_count) return -EINVAL;
  if (--bdev->bd_fsfreeze_count > 0 || !sb) return 0;
  int error = sb->s_op->thaw_super ? sb->s_op->thaw_super(sb) : thaw_super(sb);
  if (error) bdev->bd_fsfreeze_count++;
  return error;
}

namespace {
// Undoes nested freezes one by one: with a count of 2, two calls return 0 and print, and the third
// returns -EINVAL and ends the loop.
void emergency_thaw_super(super_block *sb, void *) {
  auto *bdev = (block_device *)sb->s_bdev;
  char b[32];
  while (bdev && !thaw_bdev(bdev, sb)) printk(KERN_WARNING "Emergency Thaw on %s\n", bdevname(bdev, b));
}

void emergency_thaw_all_work(work_item *work) {
  supers_for_each(emergency_thaw_super, nullptr);
  kfree(work);
  printk(KERN_WARNING "Emergency Thaw complete\n");
}
}  // namespace

// Thawing takes mutexes and may sleep, so it is left to a work queue, and the allocation is atomic
// so that the caller need not be able to sleep. The work item frees itself when done; without
// memory the request is dropped.
void emergency_thaw_all_schedule() {
  auto *work = (work_item *)kmalloc(sizeof(work_item), GFP_ATOMIC);
  if (!work) return;
  INIT_WORK(work, emergency_thaw_all_work);
  queue_work(system_wq, work);
}

// --- start-up ----------------------------------------------------------------------

void __init blockdev_cache_init() {
  bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode), 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, bdev_ctor);
  if (register_filesystem(&bd_type)) panic("Cannot register bdev pseudo-fs");
  bd_mnt = kern_mount(&bd_type);
  if (IS_ERR(bd_mnt)) panic("Cannot create bdev pseudo-fs");
  blockdev_superblock = bd_mnt->mnt_sb;
}
