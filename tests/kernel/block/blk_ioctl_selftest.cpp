// The block-device ioctls on the RAM test disk, called as a device file's
// ioctl would with kernel buffers: a table of queries and their errors,
// read-ahead and block size, discard and zero-out with their batches, and
// partition editing with its overlap rules.
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/genhd.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "blk_test_disk.h"

namespace {

constexpr unsigned BLKROSET = 0x2000125D, BLKROGET = 0x2000125E, BLKRRPART = 0x2000125F,
                   BLKGETSIZE = 0x20001260, BLKFLSBUF = 0x20001261, BLKRASET = 0x20001262,
                   BLKRAGET = 0x20001263, BLKSECTGET = 0x20001267, BLKSSZGET = 0x20001268, BLKPG = 0x20001269,
                   BLKDISCARD = 0x20001277, BLKALIGNOFF = 0x2000127A, BLKPBSZGET = 0x2000127B,
                   BLKDISCARDZEROES = 0x2000127C, BLKSECDISCARD = 0x2000127D, BLKROTATIONAL = 0x2000127E,
                   BLKZEROOUT = 0x2000127F, BLKBSZGET = 0x40041270, BLKBSZSET = 0x80041271,
                   BLKGETSIZE64 = 0x40041272, HDIO_GETGEO = 0x00000301, IOC_PR_REGISTER = 0x801870C8,
                   IOC_PR_CLEAR = 0x801070CD;
constexpr fmode_t RW = FMODE_READ | FMODE_WRITE;

unsigned long A(const void *p) { return (unsigned long)(uintptr_t)p; }

struct blkpg_partition {
  s64 start;
  s64 length;
  s32 pno;
  char devname[64];
  char volname[64];
  u32 pad;
};
struct blkpg_ioctl_arg {
  s32 op, flags, datalen;
  u32 data;
};

int blkpg(block_device *bdev, int op, int pno, u64 start_sector, u64 sectors) {
  static blkpg_partition p;
  static blkpg_ioctl_arg a;
  memset(&p, 0, sizeof p);
  p.start = (s64)(start_sector << 9);
  p.length = (s64)(sectors << 9);
  p.pno = pno;
  a = {op, 0, (s32)sizeof p, (u32)(uintptr_t)&p};
  return blkdev_ioctl(bdev, RW, BLKPG, A(&a));
}

}  // namespace

SELFTEST(blk_ioctl, queries_and_their_errors) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev != nullptr);
  static u64 v64;
  static u32 v;
  static u16 v16;
  struct {
    unsigned cmd;
    int ret;
    u32 value;  // what the 32-bit answer reads, when ret is 0
  } const cases[] = {
      {BLKROGET, 0, 0},         {BLKGETSIZE, 0, 2048},    {BLKSSZGET, 0, 512},       {BLKPBSZGET, 0, 512},
      {BLKALIGNOFF, 0, 0},      {BLKBSZGET, 0, 4096},     {HDIO_GETGEO, -ENOTTY, 0}, {0x20001274, -ENOTTY, 0},
      {0x20001275, -ENOTTY, 0}, {0x20001276, -ENOTTY, 0}, {0xC0481273, -ENOTTY, 0},  {0x1234, -ENOTTY, 0},
  };
  for (const auto &c : cases) {
    v = 0xdeadbeef;
    EXPECT_EQ(blkdev_ioctl(bdev, RW, c.cmd, A(&v)), c.ret);
    if (!c.ret) EXPECT_EQ(v, c.value);
  }
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKROTATIONAL, A(&v16)), 0);
  EXPECT_EQ(v16, 1u);
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKSECTGET, A(&v16)), 0);
  EXPECT_EQ(v16, td->q->limits.max_sectors > 0xffff ? 0xffffu : td->q->limits.max_sectors);
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKDISCARDZEROES, A(&v)), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(blkdev_ioctl(bdev, RW, HDIO_GETGEO, 0), -EINVAL);

  // Misaligned limits: -1.
  td->q->limits.misaligned = 1;
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKALIGNOFF, A(&v)), 0);
  EXPECT_EQ((int)v, -1);
  td->q->limits.misaligned = 0;

  // Read-only: set, read back, cleared again.
  v = 1;
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKROSET, A(&v)), 0);
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKROGET, A(&v)), 0);
  EXPECT_EQ(v, 1u);
  v = 0;
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKROSET, A(&v)), 0);

  // 2 TiB: the 32-bit sector count cannot say it, the 64-bit byte count can.
  loff_t size = i_size_read(bdev->bd_inode);
  i_size_write(bdev->bd_inode, (loff_t)2 << 40);
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKGETSIZE, A(&v)), -EFBIG);
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKGETSIZE64, A(&v64)), 0);
  EXPECT_EQ(v64, (u64)2 << 40);
  i_size_write(bdev->bd_inode, size);

  // Read-ahead in sectors: 256 is 32 pages.
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKRASET, 256), 0);
  EXPECT_EQ(td->q->backing_dev_info.ra_pages, 32ul);
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKRAGET, A(&v)), 0);
  EXPECT_EQ(v, 256u);
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKRAGET, 0), -EINVAL);

  // Block size, set for the call through an exclusive open.
  v = 1024;
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKBSZSET, A(&v)), 0);
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKBSZGET, A(&v)), 0);
  EXPECT_EQ(v, 1024u);
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKBSZSET, 0), -EINVAL);
  v = 4096;
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKBSZSET, A(&v)), 0);

  // Buffers flushed without a driver operation; reservations unsupported.
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKFLSBUF, 0), 0);
  static u8 pr[24];
  EXPECT_EQ(blkdev_ioctl(bdev, RW, IOC_PR_REGISTER, A(pr)), -EOPNOTSUPP);
  EXPECT_EQ(blkdev_ioctl(bdev, RW, IOC_PR_CLEAR, A(pr)), -EOPNOTSUPP);
  // A one-minor disk is never scanned.
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKRRPART, 0), -EINVAL);
  blkdev_put(bdev, RW);
  test_disk_destroy(td);
}

SELFTEST(blk_ioctl, discard_and_zero_out) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev != nullptr);
  static u64 range[2];
  struct {
    fmode_t mode;
    u64 start, len;
    int ret;
  } const cases[] = {
      {FMODE_READ, 0, 4096, -EBADF},   {RW, 100, 4096, -EINVAL},   {RW, 0, 1000, -EINVAL},
      {RW, 2047 * 512, 1024, -EINVAL}, {RW, 0, 4096, -EOPNOTSUPP},
  };
  for (const auto &c : cases) {
    range[0] = c.start;
    range[1] = c.len;
    EXPECT_EQ(blkdev_ioctl(bdev, c.mode, BLKDISCARD, A(range)), c.ret);
  }
  range[0] = 0;
  range[1] = 4096;
  EXPECT_EQ(blkdev_ioctl(bdev, FMODE_READ, BLKZEROOUT, A(range)), -EBADF);
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKSECDISCARD, A(range)), -EOPNOTSUPP);

  // Zero-out of 1000 sectors without discard or write-same: plain writes of
  // the zero page, 8 sectors per entry.
  memset(td->data, 0xa5, 2048u << 9);
  td->nr_events = 0;
  range[0] = 8 << 9;
  range[1] = 1000 << 9;
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKZEROOUT, A(range)), 0);
  bool zero = true;
  for (u32 i = 8 << 9; i < 1008u << 9; i++) zero &= td->data[i] == 0;
  EXPECT_TRUE(zero);
  EXPECT_EQ(td->data[(8 << 9) - 1], 0xa5);
  EXPECT_EQ(td->data[1008u << 9], 0xa5);
  unsigned bytes = 0;
  for (int i = 0; i < td->nr_events; i++) bytes += td->events[i].bytes;
  EXPECT_EQ(bytes, 1000u << 9);

  // With discard: 20,000,000 sectors go out as three bios in one plug.
  queue_flag_set(QUEUE_FLAG_DISCARD, td->q);
  blk_queue_max_discard_sectors(td->q, 8388607);
  set_capacity(td->disk, 20000000);
  i_size_write(bdev->bd_inode, (loff_t)20000000 << 9);
  td->nr_events = 0;
  EXPECT_EQ(blkdev_issue_discard(bdev, 0, 20000000, GFP_KERNEL, 0), 0);
  EXPECT_EQ(td->nr_events, 3);
  if (td->nr_events == 3) {
    EXPECT_EQ(td->events[0].bytes, 8388607u << 9);
    EXPECT_EQ(td->events[1].bytes, 8388607u << 9);
    EXPECT_EQ(td->events[2].sector, 2 * 8388607ull);
  }
  set_capacity(td->disk, 2048);
  i_size_write(bdev->bd_inode, (loff_t)2048 << 9);
  // Discarded sectors reading back as zeros serve a zero-out.
  td->q->limits.discard_zeroes_data = 1;
  memset(td->data, 0xa5, 2048u << 9);
  td->nr_events = 0;
  EXPECT_EQ(blkdev_issue_zeroout(bdev, 16, 16, GFP_KERNEL, true), 0);
  EXPECT_EQ(td->nr_events, 1);
  EXPECT_TRUE(td->nr_events >= 1 && (td->events[0].flags & REQ_DISCARD));
  EXPECT_EQ(td->data[16 << 9], 0);
  static u32 zeroes;
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKDISCARDZEROES, A(&zeroes)), 0);
  EXPECT_EQ(zeroes, 1u);
  blkdev_put(bdev, RW);
  test_disk_destroy(td);
}

SELFTEST(blk_ioctl, partition_editing) {
  test_disk_config cfg;
  cfg.minors = 16;
  cfg.sectors = 4096;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev != nullptr);
  EXPECT_EQ(blkpg(bdev, 1, 1, 2048, 1024), 0);
  // Touching the first's first sector is busy; ending where it begins is not.
  EXPECT_EQ(blkpg(bdev, 1, 2, 1024, 1025), -EBUSY);
  EXPECT_EQ(blkpg(bdev, 1, 2, 1024, 1024), 0);
  EXPECT_EQ(blkpg(bdev, 1, 2, 3072, 100), -EBUSY);  // slot taken
  EXPECT_EQ(blkpg(bdev, 1, 0, 3072, 100), -EINVAL);
  EXPECT_EQ(blkpg(bdev, 4, 3, 3072, 100), -EINVAL);
  // Resizing keeps the start and stays clear of the others.
  EXPECT_EQ(blkpg(bdev, 3, 1, 2000, 1024), -EINVAL);
  EXPECT_EQ(blkpg(bdev, 3, 2, 1024, 1100), -EBUSY);
  EXPECT_EQ(blkpg(bdev, 3, 1, 2048, 2048), 0);
  disk_partition *p = disk_get_part(td->disk, 1);
  ASSERT_TRUE(p != nullptr);
  EXPECT_EQ(p->nr_sects, 2048ull);
  disk_put_part(p);
  EXPECT_EQ(blkpg(bdev, 3, 5, 0, 10), -ENXIO);

  // An open partition is neither deleted nor re-read under; a partition's
  // own file cannot re-read.
  block_device *part = bdget_disk(td->disk, 2);
  ASSERT_TRUE(part != nullptr);
  ASSERT_TRUE(blkdev_get(part, FMODE_READ, nullptr) == 0);
  EXPECT_EQ(blkpg(bdev, 2, 2, 0, 0), -EBUSY);
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKRRPART, 0), -EBUSY);
  EXPECT_EQ(blkdev_ioctl(part, FMODE_READ, BLKRRPART, 0), -EINVAL);
  blkdev_put(part, FMODE_READ);
  EXPECT_EQ(blkpg(bdev, 2, 2, 0, 0), 0);
  EXPECT_EQ(blkpg(bdev, 2, 2, 0, 0), -ENXIO);
  // The disk holds no table: a re-read leaves nothing.
  EXPECT_EQ(blkdev_ioctl(bdev, RW, BLKRRPART, 0), 0);
  EXPECT_TRUE(disk_get_part(td->disk, 1) == nullptr);
  blkdev_put(bdev, RW);
  test_disk_destroy(td);
}
