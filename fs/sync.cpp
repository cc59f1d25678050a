// Writing cached data back on request: the whole system (sync and the
// emergency form), one file system (syncfs, and sync_filesystem for
// unmount and remount), one file (fsync, fdatasync) and a byte range of one
// file (sync_file_range). What is written, in which order and whether to
// wait is decided here; the writing is the write-back layer's, the page
// cache's and each file system's.
#include <veska/bdev.h>
#include <veska/bug.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/printk.h>
#include <veska/rwsem.h>
#include <veska/slab.h>
#include <veska/pagemap.h>
#include <veska/sync.h>
#include <veska/writeback.h>
#include <veska/workqueue.h>


namespace {

// These bits can be combined freely, and sys_sync_file_range acts on them in this order: 7 waits
// for writes already under way, starts new ones, then waits for those.
constexpr unsigned SYNC_FILE_RANGE_WAIT_BEFORE = 1, SYNC_FILE_RANGE_WRITE = 2, SYNC_FILE_RANGE_WAIT_AFTER = 4;
constexpr loff_t MAX_OFFSET = 0x7fffffffffffffffll;

void sync_inodes_one_sb(super_block *sb, void *) {
  if (!(sb->s_flags & MS_RDONLY)) sync_inodes_sb(sb);
}

void sync_fs_one_sb(super_block *sb, void *arg) {
  if (!(sb->s_flags & MS_RDONLY) && sb->s_op->sync_fs) (void)sb->s_op->sync_fs(sb, *(int *)arg);
}

void fdatawrite_one_bdev(address_space *mapping, void *) {
  (void)filemap_fdatawrite(mapping);
}

void fdatawait_one_bdev(address_space *mapping, void *) {
  (void)filemap_wait_all_pages(mapping);
}

long fsync_by_descriptor(unsigned int fd, int datasync) {
  file *f = fget(fd);
  if (!f) return -EBADF;
  long ret = vfs_fsync(f, datasync);
  fput(f);
  return ret;
}

void emergency_sync_work(work_item *work) {
  int nowait = 0;
  // The second pass picks up data dirtied while the first was running.
  for (int pass = 0; pass < 2; pass++) {
    supers_for_each(sync_inodes_one_sb, nullptr);
    supers_for_each(sync_fs_one_sb, &nowait);
    blockdev_for_each(fdatawrite_one_bdev, nullptr);
  }
  printk("Emergency Sync complete\n");
  // The item was allocated by emergency_sync_schedule and this handler is its last user, so it is
  // freed here.
  kfree(work);
}

}  // namespace

// The caller must hold s_umount, as sys_syncfs does with a read guard; without it there is a
// warning but the work still goes on. The first round starts writes and the second waits for them,
// so the separate stages can overlap. Results of sync_fs are dropped: the return value comes from
// blockdev_sync_mapping, and a negative one in the first round skips the second.
int sync_filesystem(super_block *sb) {
  WARN_ON(!rwsem_is_locked(&sb->s_umount));
  if (sb->s_flags & MS_RDONLY) return 0;
  int ret = 0;
  for (int wait = 0; wait <= 1; wait++) {
    if (!wait) {
      writeback_inodes_sb(sb, WB_REASON_SYNC);
    } else {
      sync_inodes_sb(sb);
    }
    if (sb->s_op->sync_fs) (void)sb->s_op->sync_fs(sb, wait);
    ret = blockdev_sync_mapping(sb, wait);
    if (ret < 0) return ret;
  }
  return ret;
}

int vfs_fsync_range(file *f, loff_t start, loff_t end, int datasync) {
  if (!f->f_op || !f->f_op->fsync) return -EINVAL;
  inode *ino = f->f_mapping ? f->f_mapping->host : file_inode(f);
  // A full fsync must also store timestamps that were only held in memory, so that state is turned
  // into ordinary dirtiness before the file system's fsync runs; fdatasync leaves it alone.
  if (!datasync && ino && (ino->i_state & ISTATE_DIRTY_TIME)) {
    ino->i_state &= ~ISTATE_DIRTY_TIME;
    __mark_inode_dirty(ino, (int)ISTATE_DIRTY_SYNC);
  }
  return f->f_op->fsync(f, start, end, datasync);
}

int vfs_fsync(file *f, int datasync) { return vfs_fsync_range(f, 0, MAX_OFFSET, datasync); }

void emergency_sync_schedule() {
  // GFP_ATOMIC keeps the allocation from sleeping, so interrupt context is allowed. Without memory
  // the request is silently dropped.
  work_item *work = (work_item *)kmalloc(sizeof(*work), GFP_ATOMIC);
  if (!work) return;
  INIT_WORK(work, emergency_sync_work);
  queue_work_on(0, system_wq, work);
}

extern "C" long sys_sync() {
  wb_wake_all_flushers(0, WB_REASON_SYNC);
  // Inodes are written before sync_fs so that metadata changed by that writing is included, and
  // the block devices come last because both earlier steps can dirty their caches.
  supers_for_each(sync_inodes_one_sb, nullptr);
  int nowait = 0, wait = 1;
  supers_for_each(sync_fs_one_sb, &nowait);
  supers_for_each(sync_fs_one_sb, &wait);
  blockdev_for_each(fdatawrite_one_bdev, nullptr);
  blockdev_for_each(fdatawait_one_bdev, nullptr);
  laptop_mode_sync_done();
  return 0;
}

extern "C" long sys_syncfs(unsigned int fd) {
  file *f = fget(fd);
  if (!f) return -EBADF;
  super_block *sb = f->f_path.dentry->d_sb;
  long ret;
  {
    rwsem_read_guard g(&sb->s_umount);
    ret = sync_filesystem(sb);
  }
  fput(f);
  return ret;
}

extern "C" long sys_fsync(unsigned int fd) { return fsync_by_descriptor(fd, 0); }
extern "C" long sys_fdatasync(unsigned int fd) { return fsync_by_descriptor(fd, 1); }

// o32: the descriptor is followed by an unused word, so that the 64-bit
// offset and length start in even register pairs.
extern "C" long sys_sync_file_range(unsigned int fd, u32, u32 off_hi, u32 off_lo, u32 len_hi, u32 len_lo,
                                    unsigned int flags) {
  loff_t offset = (loff_t)(((u64)off_hi << 32) | off_lo);
  loff_t nbytes = (loff_t)(((u64)len_hi << 32) | len_lo);
  if (flags & ~(SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)) return -EINVAL;
  // Adding as unsigned avoids signed overflow; a sum that wraps or turns negative then fails the
  // next test.
  loff_t endbyte = (loff_t)((u64)offset + (u64)nbytes);
  if (offset < 0 || endbyte < 0 || endbyte < offset) return -EINVAL;
  constexpr loff_t LIMIT = 1ll << 44;
  if (offset >= LIMIT) return 0;
  // The end becomes inclusive: offset 4096 with length 8192 gives 12288, then 12287. Length 0
  // means through to the end of the file.
  if (endbyte >= LIMIT || nbytes == 0) endbyte = MAX_OFFSET;
  else endbyte--;
  file *f = fget(fd);
  if (!f) return -EBADF;
  long ret = 0;
  umode_t mode = file_inode(f)->i_mode;
  address_space *mapping = f->f_mapping;
  // The mask leaves out bit 0x2000, so a block device, 0x6000, becomes 0x4000 like a directory and
  // passes, while a character device, 0x2000, becomes 0 and gets -ESPIPE.
  if ((mode & 0xd000) != 0x8000 && (mode & 0xd000) != 0x4000) ret = -ESPIPE;
  else if (!mapping) ret = -EINVAL;
  if (!ret && (flags & SYNC_FILE_RANGE_WAIT_BEFORE))
    ret = filemap_fdatawait_range(mapping, offset, endbyte);
  if (ret >= 0 && (flags & SYNC_FILE_RANGE_WRITE))
    ret = filemap_fdatawrite_range_mode(mapping, offset, endbyte, WB_SYNC_NONE);
  if (ret >= 0 && (flags & SYNC_FILE_RANGE_WAIT_AFTER))
    ret = filemap_fdatawait_range(mapping, offset, endbyte);
  fput(f);
  return ret < 0 ? ret : 0;
}
