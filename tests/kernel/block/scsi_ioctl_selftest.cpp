// Raw commands through the RAM test disk's queue: SG_IO's checks, timeouts
// and data, the command filter by opener, the older command block, the
// queue's settings, and what a partition's file may pass on.
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/jiffies.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "blk_test_disk.h"
#include "log_search.h"

namespace {

// Takes one capability from the running task for the lifetime of the object, by overriding its
// credentials with a changed copy.
struct without_cap {
  const cred *old = nullptr;
  cred *c;
  explicit without_cap(int cap) {
    c = prepare_creds();
    // old stays null when no copy could be made; the capability is then kept and the destructor
    // does nothing.
    if (!c) return;
    cap_lower(c->cap_effective, cap);
    old = override_creds(c);
  }
  ~without_cap() {
    if (!old) return;
    // The task has to stop using c before the reference to it is dropped.
    revert_creds(old);
    put_cred(c);
  }
};

// The header as a 32-bit caller lays it out: the data, command, sense and user pointers are u32
// fields, and the members add up to 64 bytes without padding.
struct sg_io_hdr {
  s32 interface_id, dxfer_direction;
  u8 cmd_len, mx_sb_len;
  u16 iovec_count;
  u32 dxfer_len, dxferp, cmdp, sbp, timeout, flags;
  s32 pack_id;
  u32 usr_ptr;
  u8 status, masked_status, msg_status, sb_len_wr;
  u16 host_status, driver_status;
  s32 resid;
  u32 duration, info;
};
static_assert(sizeof(sg_io_hdr) == 64);

// Keeps only the low 32 bits of an address, to fit the header's pointer fields and the ioctl
// argument. The objects passed here are static, not on the stack.
u32 A(const void *p) { return (u32)(uintptr_t)p; }
constexpr unsigned SG_IO = 0x2285;
constexpr fmode_t RW = FMODE_READ | FMODE_WRITE;

}  // namespace

SELFTEST(scsi_ioctl, sg_io) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  request_queue *q = td->q;
  gendisk *disk = td->disk;
  static sg_io_hdr h;
  static u8 cdb[6];
  static u8 data[64];
  memset(&h, 0, sizeof h);
  h.interface_id = 'Q';
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, RW, SG_IO, A(&h)), -EINVAL);
  // The wrong interface id is refused before a command reaches the queue.
  EXPECT_EQ(td->nr_pc, 0);

  // An inquiry with a 1 ms timeout runs with 7 s and reads its data.
  memset(cdb, 0, sizeof cdb);
  cdb[0] = 0x12;
  // Byte 4 of an inquiry is its allocation length, here the same 64 bytes as dxfer_len.
  cdb[4] = sizeof data;
  h.interface_id = 'S';
  h.dxfer_direction = -3;
  h.cmd_len = 6;
  h.cmdp = A(cdb);
  h.dxfer_len = sizeof data;
  h.dxferp = A(data);
  h.timeout = 1;
  memset(data, 0, sizeof data);
  // An inquiry needs no write access, so a read-only opener may send it.
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, FMODE_READ, SG_IO, A(&h)), 0);
  EXPECT_EQ(td->nr_pc, 1);
  EXPECT_EQ(td->pc_timeout, 7u * HZ);
  EXPECT_EQ(td->pc_bytes, (unsigned)sizeof data);
  EXPECT_EQ(data[0], 0x40);
  // The test disk fills byte i with 0x40 + i, so the first and last bytes show that all 64
  // arrived.
  EXPECT_EQ(data[63], 0x40 + 63);
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.info, 0u);
  // A direction other than the three with data is refused.
  h.dxfer_direction = -1;
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, FMODE_READ, SG_IO, A(&h)), -EINVAL);
  // Status bytes from the request's error word.
  h.dxfer_direction = -3;
  td->pc_errors = 0x00020002;
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, FMODE_READ, SG_IO, A(&h)), 0);
  // From 0x00020002, the low byte gives status 2 and bits 16 to 23 give host status 2. The masked
  // status is the status shifted right by one, 1. The ioctl itself still returns 0; info reports
  // the trouble.
  EXPECT_EQ(h.status, 2);
  EXPECT_EQ(h.masked_status, 1);
  EXPECT_EQ(h.host_status, 2);
  EXPECT_EQ(h.info, 1u);
  td->pc_errors = 0;
  test_disk_destroy(td);
}

SELFTEST(scsi_ioctl, filter_by_opener) {
  static const u8 inquiry[] = {0x12}, write10[] = {0x2A}, rezero[] = {0x01};
  EXPECT_EQ(blk_verify_command(rezero, 0), 0);  // with the raw-I/O capability
  // Has to follow the check above, which needs the capability; it lasts to the end of the test.
  without_cap w(CAP_SYS_RAWIO);
  EXPECT_EQ(blk_verify_command(inquiry, 0), 0);
  EXPECT_EQ(blk_verify_command(write10, 0), -EPERM);
  EXPECT_EQ(blk_verify_command(write10, FMODE_WRITE), 0);
  // Write access admits write10 but not this command, which only the capability lets through.
  EXPECT_EQ(blk_verify_command(rezero, FMODE_WRITE), -EPERM);
}

SELFTEST(scsi_ioctl, settings_and_the_older_block) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  request_queue *q = td->q;
  gendisk *disk = td->disk;
  static u32 v;
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, RW, 0x2282, A(&v)), 0);
  EXPECT_EQ(v, 30527u);
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, RW, 0x2203, A(&v)), 0);
  EXPECT_EQ(v, 1u);
  v = 250;  // clock ticks
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, RW, 0x2201, A(&v)), 0);
  // The timeout comes back as the return value, not through the argument.
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, RW, 0x2202, 0), 250);
  v = (u32)-1;
  // The size is taken as signed, so this is -1.
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, RW, 0x2275, A(&v)), -EINVAL);
  v = 1u << 30;
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, RW, 0x2275, A(&v)), 0);
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, RW, 0x2272, A(&v)), 0);
  // The accepted 1 GiB is read back capped to the queue's limit in bytes. The bound of 0x3FFFFF
  // sectors keeps the result within a signed int: shifted by 9 it is 0x7FFFFE00.
  EXPECT_EQ(v, (q->limits.max_sectors < 0x3FFFFF ? q->limits.max_sectors : 0x3FFFFFu) << 9);
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, RW, 0x7777, 0), -ENOTTY);
  EXPECT_EQ(scsi_cmd_ioctl(nullptr, disk, RW, 0x2282, A(&v)), -ENXIO);

  // The older block: 4097 bytes of input is too much; an inquiry's output
  // is written over the command area.
  static u32 block[2 + 1024];
  block[0] = 4097;
  block[1] = 0;
  u64 seq = log_seq_now();
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, RW, 0x0001, A(block)), -EINVAL);
  // The notice is logged even though the call was refused.
  EXPECT_EQ(logged_since(seq, "is using a deprecated SCSI ioctl, please convert it to SG_IO"), 1);
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, RW, 0x0001, 0), -EINVAL);
  block[0] = 0;
  block[1] = 16;
  u8 *cmd = (u8 *)&block[2];
  memset(cmd, 0, 16);
  cmd[0] = 0x12;
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, RW, 0x0001, A(block)), 0);
  EXPECT_EQ(td->pc_bytes, 16u);
  // The opcode 0x12 stood here before the call; the returned data has replaced it.
  EXPECT_EQ(cmd[0], 0x40);
  EXPECT_EQ(cmd[15], 0x40 + 15);
  // Eject: a start/stop command.
  EXPECT_EQ(scsi_cmd_ioctl(q, disk, RW, 0x5309, 0), 0);
  EXPECT_EQ(td->pc_cmd[0], 0x1B);
  // Byte 4 has the load/eject bit set and the start bit clear, which means eject.
  EXPECT_EQ(td->pc_cmd[4], 0x02);
  test_disk_destroy(td);
}

SELFTEST(scsi_ioctl, what_a_partition_passes_on) {
  test_disk_config cfg;
  cfg.minors = 4;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  // Partition 1 is added by hand, 64 sectors from sector 64, as the disk has no table.
  disk_partition *p = partition_add(td->disk, 1, 64, 64, 0, nullptr);
  ASSERT_TRUE(!IS_ERR(p));
  block_device *part = bdget_disk(td->disk, 1);
  ASSERT_TRUE(part != nullptr);
  ASSERT_TRUE(blkdev_get(part, FMODE_READ, nullptr) == 0);
  block_device *whole = part->bd_contains;
  // The whole disk passes even a command number that means nothing.
  EXPECT_EQ(scsi_verify_blk_ioctl(whole, 0x1234), 0);
  EXPECT_EQ(scsi_verify_blk_ioctl(part, 0x2282), 0);
  u64 seq = log_seq_now();
  // Refused although the task still has the raw-I/O capability, and without a message.
  EXPECT_EQ(scsi_verify_blk_ioctl(part, 0x5331), -ENOIOCTLCMD);
  EXPECT_EQ(logged_since(seq, "to a partition!"), 0);
  EXPECT_EQ(scsi_verify_blk_ioctl(part, 0x2285), 0);  // with the raw-I/O capability
  {
    // The inner block gives the capability back before the partition is closed.
    without_cap w(CAP_SYS_RAWIO);
    EXPECT_EQ(scsi_verify_blk_ioctl(part, 0x2285), -ENOIOCTLCMD);
  }
  // Counted from before both 0x2285 calls, so the two together log one message.
  EXPECT_EQ(logged_since(seq, "sending ioctl 2285 to a partition!"), 1);
  blkdev_put(part, FMODE_READ);
  test_disk_destroy(td);
}
