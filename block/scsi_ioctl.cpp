// Raw commands through a block device's request queue: SG_IO and the older
// command forms, guarded by a filter of the operation codes an ordinary
// opener (or one with write access) may send.
#include <veska/bdev.h>
#include <veska/blkdev.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/gfp.h>
#include <veska/genhd.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uio.h>
#include <mips/uaccess.h>

// Lets user programs send raw SCSI commands to a disk and answers the small SG ioctls.
// scsi_cmd_blk_ioctl first decides whether the ioctl may be used on this block device, then
// scsi_cmd_ioctl dispatches it; SG_IO and CDROM_SEND_PACKET meet in sg_io_run, while the old
// send-command form has its own path. Both paths copy the command into the request and pass it to
// blk_verify_command before execution, which consults bitmaps built at init. This table gives a
// command's length by the top three bits of its operation code.
const unsigned char scsi_command_size_tbl[8] = {6, 10, 10, 12, 16, 12, 10, 10};

namespace {

// One bit per operation code: 8 words of 32 bits cover all 256 values.
struct scsi_cmd_filter {
  u32 read_ok[8];
  u32 write_ok[8];
};
// Empty until scsi_cmd_filter_init runs; until then blk_verify_command lets only CAP_SYS_RAWIO
// holders through.
scsi_cmd_filter blk_default_cmd_filter;

constexpr u8 READ_OK_CODES[] = {0x00, 0x03, 0x08, 0x12, 0x1A, 0x1B, 0x1C, 0x23, 0x25, 0x28, 0x2B, 0x2F, 0x37, 0x3C, 0x3E,
                                0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4A, 0x4B, 0x4D, 0x4E, 0x51, 0x52, 0x5A, 0x5C,
                                0x88, 0x8F, 0x9E, 0xA0, 0xA3, 0xA4, 0xA8, 0xAC, 0xAD, 0xB9, 0xBA, 0xBC, 0xBE};
// Consulted only for openers with write access, after the read list has not matched.
constexpr u8 WRITE_OK_CODES[] = {0x04, 0x0A, 0x15, 0x19, 0x1E, 0x2A, 0x2E, 0x35, 0x3F, 0x4C, 0x53, 0x54, 0x55, 0x58,
                                 0x5B, 0x5D, 0x8A, 0xA1, 0xA2, 0xA3, 0xA6, 0xA7, 0xAA, 0xAE, 0xB6, 0xBB, 0xBF, 0xEA};
static_assert(sizeof READ_OK_CODES == 43 && sizeof WRITE_OK_CODES == 28);

// Code 0x2A is word 1, bit 10.
bool filter_has(const u32 *map, u8 code) { return map[code >> 5] & (1u << (code & 31)); }

constexpr unsigned SG_IO = 0x2285, SG_GET_VERSION_NUM = 0x2282, SCSI_IOCTL_GET_IDLUN = 0x5382,
                   SCSI_IOCTL_GET_BUS_NUMBER = 0x5386, SG_SET_TIMEOUT = 0x2201, SG_GET_TIMEOUT = 0x2202,
                   SG_GET_RESERVED_SIZE = 0x2272, SG_SET_RESERVED_SIZE = 0x2275, SG_EMULATED_HOST = 0x2203,
                   CDROM_SEND_PACKET = 0x5393, SCSI_IOCTL_SEND_COMMAND = 0x0001, CDROMCLOSETRAY = 0x5319,
                   CDROMEJECT = 0x5309, SCSI_IOCTL_PROBE_HOST = 0x5385, SCSI_IOCTL_DOORLOCK = 0x5387,
                   SG_GET_SCSI_ID = 0x2276, SCSI_IOCTL_TEST_UNIT_READY = 0x5331;
constexpr int SG_DXFER_NONE = -1, SG_DXFER_TO_DEV = -2, SG_DXFER_FROM_DEV = -3, SG_DXFER_TO_FROM_DEV = -4,
              SG_DXFER_UNKNOWN = -5;
constexpr unsigned SG_FLAG_Q_AT_HEAD = 0x20;
constexpr unsigned long BLK_DEFAULT_SG_TIMEOUT = 60 * HZ, BLK_MIN_SG_TIMEOUT = 7 * HZ;

// The user-space layout with 32-bit pointers, checked below to be 64 bytes; fields cannot be moved
// or widened.
struct sg_io_hdr {
  s32 interface_id;
  s32 dxfer_direction;
  u8 cmd_len;
  u8 mx_sb_len;
  u16 iovec_count;
  u32 dxfer_len;
  u32 dxferp;
  u32 cmdp;
  u32 sbp;
  u32 timeout;
  u32 flags;
  s32 pack_id;
  u32 usr_ptr;
  u8 status;
  u8 masked_status;
  u8 msg_status;
  u8 sb_len_wr;
  u16 host_status;
  u16 driver_status;
  s32 resid;
  u32 duration;
  u32 info;
};
static_assert(sizeof(sg_io_hdr) == 64);

struct cdrom_generic_command {
  u8 cmd[12];
  u32 buffer;
  u32 buflen;
  s32 stat;
  u32 sense;
  u8 data_direction;
  u8 pad[3];
  s32 quiet;
  s32 timeout;
  u32 reserved;
};
static_assert(sizeof(cdrom_generic_command) == 44);

unsigned queue_max_bytes(const request_queue *q) {
  // The cap keeps the byte count within a signed int: 0x3FFFFF << 9 is 0x7FFFFE00, and one sector
  // more would set the top bit.
  unsigned sectors = q->limits.max_sectors < 0x3FFFFF ? q->limits.max_sectors : 0x3FFFFF;
  return sectors << 9;
}

int put_int(unsigned long arg, int v) { return put_user_u32((u32)v, (u32)arg); }

void blk_rq_set_timeout_ms(request_queue *q, request *rq, unsigned msecs) {
  // A zero result falls back to the queue's timeout, then to 60 seconds. The floor applies last,
  // so a request for 1000 ms still gets 7 seconds.
  rq->timeout = msecs_to_jiffies(msecs);
  if (!rq->timeout) rq->timeout = q->sg_timeout;
  if (!rq->timeout) rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
  if (rq->timeout < BLK_MIN_SG_TIMEOUT) rq->timeout = BLK_MIN_SG_TIMEOUT;
}

// hdr is a kernel copy whose pointers still refer to user memory. Status, residue and duration are
// written back into it, and copying it out is left to the caller. A negative return may come
// before or after the command has run.
int sg_io_run(request_queue *q, gendisk *disk, sg_io_hdr *hdr, fmode_t mode) {
  if (hdr->interface_id != 'S') return -EINVAL;
  if (hdr->dxfer_len > (q->limits.max_hw_sectors << 9)) return -EIO;
  int writing = 0;
  // Direction matters only when there is data; a zero length accepts even an unknown value.
  // SG_DXFER_TO_FROM_DEV is sent as a read.
  if (hdr->dxfer_len) {
    switch (hdr->dxfer_direction) {
      case SG_DXFER_TO_DEV:
        writing = 1;
        break;
      case SG_DXFER_TO_FROM_DEV:
      case SG_DXFER_FROM_DEV:
        break;
      default:
        return -EINVAL;
    }
  }
  request *rq = blk_get_request(q, writing ? WRITE : READ, GFP_KERNEL);
  if (IS_ERR(rq)) return (int)PTR_ERR(rq);
  blk_rq_set_block_pc(rq);
  int ret = 0;
  if (hdr->cmd_len > sizeof rq->__cmd) {
    rq->cmd = (u8 *)kzalloc(hdr->cmd_len, GFP_KERNEL);
    if (!rq->cmd) {
      rq->cmd = rq->__cmd;
      blk_put_request(rq);
      return -ENOMEM;
    }
  }
  u8 sense[SCSI_SENSE_BUFFERSIZE];
  bio *b = nullptr;
  unsigned long start_time;
  if (copy_from_user(rq->cmd, hdr->cmdp, hdr->cmd_len)) {
    ret = -EFAULT;
    goto out_free_cdb;
  }
  // Checks the kernel copy that will be sent, so later changes in user memory have no effect on
  // it.
  if (blk_verify_command(rq->cmd, mode & FMODE_WRITE)) {
    ret = -EPERM;
    goto out_free_cdb;
  }
  rq->cmd_len = hdr->cmd_len;
  blk_rq_set_timeout_ms(q, rq, hdr->timeout);
  if (hdr->iovec_count) {
    iovec *iov = nullptr;
    iov_iter i;
    ret = import_iovec(rq_data_dir(rq) ? WRITE : READ, hdr->dxferp, hdr->iovec_count, 0, &iov, &i);
    if (ret < 0) goto out_free_cdb;
    // dxfer_len caps the total of the vector: segments adding up to 8192 with a dxfer_len of 4096
    // move 4096 bytes.
    if (i.count > hdr->dxfer_len) i.count = hdr->dxfer_len;
    ret = blk_rq_map_user_iov(q, rq, nullptr, &i, GFP_KERNEL);
    kfree(iov);
  } else if (hdr->dxfer_len) {
    ret = blk_rq_map_user(q, rq, nullptr, hdr->dxferp, hdr->dxfer_len, GFP_KERNEL);
  }
  if (ret) goto out_free_cdb;
  // Kept because completion may advance rq->bio, and the unmapping needs the original head.
  b = rq->bio;
  memset(sense, 0, sizeof sense);
  // Points at this function's stack, so it has to be cleared before the request is put.
  rq->sense = sense;
  rq->sense_len = 0;
  rq->retries = 0;
  start_time = jiffies;
  (void)blk_execute_rq(q, disk, rq, hdr->flags & SG_FLAG_Q_AT_HEAD);
  hdr->duration = jiffies_to_msecs(jiffies - start_time);
  {
    // Four bytes, lowest first: status, message, host, driver. 0x08000002 gives status 2, masked
    // status 1, driver status 8 and info 1.
    u32 e = (u32)rq->errors;
    hdr->status = (u8)(e & 0xff);
    hdr->masked_status = (u8)((e & 0xff) >> 1);
    hdr->msg_status = (u8)((e >> 8) & 0xff);
    hdr->host_status = (u16)((e >> 16) & 0xff);
    hdr->driver_status = (u16)((e >> 24) & 0xff);
    hdr->info = (hdr->masked_status || hdr->host_status || hdr->driver_status) ? 1 : 0;
    hdr->resid = (s32)rq->resid_len;
    hdr->sb_len_wr = 0;
    if (rq->sense_len && hdr->sbp) {
      unsigned len = hdr->mx_sb_len < rq->sense_len ? hdr->mx_sb_len : rq->sense_len;
      if (!copy_to_user(hdr->sbp, rq->sense, len)) hdr->sb_len_wr = (u8)len;
      else ret = -EFAULT;
    }
  }
  rq->sense = nullptr;
  {
    // Runs even after a failed sense copy, so the user pages are let go; the earlier error is
    // kept.
    int r = blk_rq_unmap_user(b);
    if (!ret) ret = r;
  }
out_free_cdb:
  // Reached with or without a separate command buffer; cmd is pointed back at the inline array so
  // the request does not keep a freed pointer.
  if (rq->cmd != rq->__cmd) kfree(rq->cmd);
  rq->cmd = rq->__cmd;
  blk_put_request(rq);
  return ret;
}

// User layout: input length at 0, output length at 4, command at 8 and input data right behind it.
// Output data, or sense bytes after a bad status, are written back from offset 8.
int sg_scsi_ioctl(request_queue *q, gendisk *disk, fmode_t mode, u32 sic) {
  if (!sic) return -EINVAL;
  u32 in_len, out_len;
  if (get_user_u32(in_len, sic) || get_user_u32(out_len, sic + 4)) return -EFAULT;
  if (in_len > PAGE_SIZE || out_len > PAGE_SIZE) return -EINVAL;
  u8 opcode;
  if (copy_from_user(&opcode, sic + 8, 1)) return -EFAULT;
  // One buffer serves both directions, so it takes the larger length: 16 in and 96 out allocate 96
  // bytes.
  unsigned bytes = in_len > out_len ? in_len : out_len;
  char *buffer = nullptr;
  if (bytes) {
    // Zeroed, because out_len bytes are copied back even if the device delivers fewer.
    buffer = (char *)kzalloc(bytes, q->bounce_gfp | GFP_KERNEL);
    if (!buffer) return -ENOMEM;
  }
  request *rq = blk_get_request(q, in_len ? WRITE : READ, GFP_KERNEL);
  if (IS_ERR(rq)) {
    kfree(buffer);
    return (int)PTR_ERR(rq);
  }
  blk_rq_set_block_pc(rq);
  u8 sense[SCSI_SENSE_BUFFERSIZE];
  int err;
  // Opcode 0x12 is group 0 with 6 bytes, 0x28 group 1 with 10, 0xA8 group 5 with 12.
  unsigned cmdlen = scsi_command_size_tbl[(opcode >> 5) & 7];
  rq->cmd_len = (u16)cmdlen;
  if (copy_from_user(rq->cmd, sic + 8, cmdlen) || (in_len && copy_from_user(buffer, sic + 8 + cmdlen, in_len))) {
    err = -EFAULT;
    goto error;
  }
  err = blk_verify_command(rq->cmd, mode & FMODE_WRITE);
  if (err) goto error;
  rq->retries = 5;
  switch (opcode) {
    case 0x04:  // format unit
    case 0x1D:  // send diagnostic
      rq->timeout = 2 * 60 * 60 * HZ;
      rq->retries = 1;
      break;
    case 0xA5:  // move medium
    case 0xB8:  // read element status
      rq->timeout = 5 * 60 * HZ;
      break;
    case 0x37:  // read defect data
      rq->timeout = 60 * HZ;
      rq->retries = 1;
      break;
    default:
      rq->timeout = 60 * HZ;
      break;
  }
  if (bytes && blk_rq_map_kern(q, rq, buffer, bytes, GFP_KERNEL)) {
    err = 0x04000000;  // the driver-error byte
    goto error;
  }
  memset(sense, 0, sizeof sense);
  rq->sense = sense;
  rq->sense_len = 0;
  (void)blk_execute_rq(q, disk, rq, 0);
  // A non-zero status is returned as a positive number, unlike the negative errno values, and up
  // to 16 sense bytes go with it.
  err = rq->errors & 0xff;
  if (err) {
    if (rq->sense_len && rq->sense) {
      unsigned n = rq->sense_len < 16 ? rq->sense_len : 16;
      if (copy_to_user(sic + 8, rq->sense, n)) err = -EFAULT;
    }
  } else if (out_len && copy_to_user(sic + 8, buffer, out_len)) {
    err = -EFAULT;
  }
  rq->sense = nullptr;
error:
  kfree(buffer);
  blk_put_request(rq);
  return err;
}

// Byte 4 carries the action: the callers pass 0x03 to load the medium and 0x02 to eject it. No
// data is transferred, so no buffer is mapped.
int blk_send_start_stop(request_queue *q, gendisk *disk, u8 data) {
  request *rq = blk_get_request(q, WRITE, GFP_KERNEL);
  if (IS_ERR(rq)) return (int)PTR_ERR(rq);
  blk_rq_set_block_pc(rq);
  rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
  memset(rq->cmd, 0, 6);
  rq->cmd[0] = 0x1B;
  rq->cmd[4] = data;
  rq->cmd_len = 6;
  int err = blk_execute_rq(q, disk, rq, 0);
  blk_put_request(rq);
  return err;
}

int sg_packet_command(request_queue *q, gendisk *disk, fmode_t mode, unsigned long arg) {
  cdrom_generic_command cgc;
  if (copy_from_user(&cgc, (u32)arg, sizeof cgc)) return -EFAULT;
  unsigned long timeout = clock_t_to_jiffies((unsigned long)cgc.timeout);
  sg_io_hdr hdr;
  memset(&hdr, 0, sizeof hdr);
  hdr.interface_id = 'S';
  hdr.cmd_len = 12;
  hdr.dxfer_len = cgc.buflen;
  hdr.dxferp = cgc.buffer;
  switch (cgc.data_direction) {
    case 0:
      hdr.dxfer_direction = SG_DXFER_UNKNOWN;
      break;
    case 1:
      hdr.dxfer_direction = SG_DXFER_TO_DEV;
      break;
    case 2:
      hdr.dxfer_direction = SG_DXFER_FROM_DEV;
      break;
    case 3:
      hdr.dxfer_direction = SG_DXFER_NONE;
      break;
    default:
      return -EINVAL;
  }
  hdr.sbp = cgc.sense;
  if (hdr.sbp) hdr.mx_sb_len = 64;
  hdr.timeout = jiffies_to_msecs(timeout);
  // cmd is the first member of the user's structure, so the structure's address is also the
  // command's.
  hdr.cmdp = (u32)arg;
  int err = sg_io_run(q, disk, &hdr, mode);
  if (err == -EFAULT) return err;
  // A device status overrides a zero result; the structure is still copied back, with buflen now
  // holding the bytes not transferred.
  if (hdr.status) err = -EIO;
  cgc.stat = err;
  cgc.buflen = (u32)hdr.resid;
  if (copy_to_user((u32)arg, &cgc, sizeof cgc)) err = -EFAULT;
  return err;
}

}  // namespace

int blk_verify_command(const unsigned char *cmd, fmode_t has_write_perm) {
  if (capable(CAP_SYS_RAWIO)) return 0;
  if (filter_has(blk_default_cmd_filter.read_ok, cmd[0])) return 0;
  if (has_write_perm && filter_has(blk_default_cmd_filter.write_ok, cmd[0])) return 0;
  return -EPERM;
}

int scsi_verify_blk_ioctl(block_device *bd, unsigned cmd) {
  // A whole disk contains itself; a partition's bd_contains is the disk, so a partition goes on to
  // the list below.
  if (bd && bd == bd->bd_contains) return 0;
  switch (cmd) {
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_PROBE_HOST:
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case SCSI_IOCTL_DOORLOCK:
    case SG_GET_VERSION_NUM:
    case SG_SET_TIMEOUT:
    case SG_GET_TIMEOUT:
    case SG_EMULATED_HOST:
    case SG_GET_RESERVED_SIZE:
    case SG_GET_SCSI_ID:
      return 0;
    case SCSI_IOCTL_TEST_UNIT_READY:
      // Refused on a partition even for CAP_SYS_RAWIO, as the capability is checked further down.
      return -ENOIOCTLCMD;
    default:
      break;
  }
  if (capable(CAP_SYS_RAWIO)) return 0;
  static DEFINE_RATELIMIT_WINDOW(rs, 5 * HZ, 10);
  if (__ratelimit(&rs)) {
    char comm[16];
    printk(KERN_WARNING "%s: sending ioctl %x to a partition!\n", get_task_comm(comm, current), cmd);
  }
  return -ENOIOCTLCMD;
}

int scsi_cmd_ioctl(request_queue *q, gendisk *disk, fmode_t mode, unsigned cmd, unsigned long arg) {
  if (!q) return -ENXIO;
  switch (cmd) {
    case SG_GET_VERSION_NUM:
      return put_int(arg, 30527);
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
      return put_int(arg, 0);
    case SG_SET_TIMEOUT: {
      u32 ticks;
      if (get_user_u32(ticks, (u32)arg)) return -EFAULT;
      // Taken in clock ticks and stored in jiffies; SG_GET_TIMEOUT converts back and answers
      // through the return value, not through arg.
      q->sg_timeout = (unsigned)clock_t_to_jiffies(ticks);
      return 0;
    }
    case SG_GET_TIMEOUT:
      return (int)jiffies_to_clock_t(q->sg_timeout);
    case SG_GET_RESERVED_SIZE: {
      unsigned max = queue_max_bytes(q);
      // Clamped again on reading, since the queue's limit may have shrunk after the size was
      // stored.
      return put_int(arg, (int)(q->sg_reserved_size < max ? q->sg_reserved_size : max));
    }
    case SG_SET_RESERVED_SIZE: {
      u32 size;
      if (get_user_u32(size, (u32)arg)) return -EFAULT;
      if ((int)size < 0) return -EINVAL;
      unsigned max = queue_max_bytes(q);
      q->sg_reserved_size = size < max ? size : max;
      return 0;
    }
    case SG_EMULATED_HOST:
      return put_int(arg, 1);
    case SG_IO: {
      sg_io_hdr hdr;
      if (copy_from_user(&hdr, (u32)arg, sizeof hdr)) return -EFAULT;
      int err = sg_io_run(q, disk, &hdr, mode);
      if (err == -EFAULT) return err;
      if (copy_to_user((u32)arg, &hdr, sizeof hdr)) return -EFAULT;
      return err;
    }
    case CDROM_SEND_PACKET:
      return sg_packet_command(q, disk, mode, arg);
    case SCSI_IOCTL_SEND_COMMAND: {
      char comm[16];
      printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
             get_task_comm(comm, current));
      if (!arg) return -EINVAL;
      return sg_scsi_ioctl(q, disk, mode, (u32)arg);
    }
    case CDROMCLOSETRAY:
      return blk_send_start_stop(q, disk, 0x03);
    case CDROMEJECT:
      return blk_send_start_stop(q, disk, 0x02);
    default:
      return -ENOTTY;
  }
}

int scsi_cmd_blk_ioctl(block_device *bd, fmode_t mode, unsigned cmd, unsigned long arg) {
  // Must come first: scsi_cmd_ioctl itself does not tell a partition from a whole disk.
  int ret = scsi_verify_blk_ioctl(bd, cmd);
  if (ret < 0) return ret;
  return scsi_cmd_ioctl(bd->bd_disk->queue, bd->bd_disk, mode, cmd, arg);
}

int __init scsi_cmd_filter_init() {
  for (u8 c : READ_OK_CODES) blk_default_cmd_filter.read_ok[c >> 5] |= 1u << (c & 31);
  for (u8 c : WRITE_OK_CODES) blk_default_cmd_filter.write_ok[c >> 5] |= 1u << (c & 31);
  return 0;
}
core_initcall(scsi_cmd_filter_init);
