// The character devices of major 90: /dev/mtdN (minor 2N) reads and writes
// the raw flash as a fixed-size file, /dev/mtdNro (2N + 1) only reads it;
// erasing and every flash-specific service are ioctls.
#include <veska/blkpg.h>
#include <veska/byteorder.h>
#include <veska/cdev.h>
#include <veska/cred.h>
#include <veska/capability.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/kdev_t.h>
#include <veska/mtd.h>
#include <veska/mutex.h>
#include <veska/read_write.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/wait.h>

#include <mips/uaccess.h>

#include "mtdcore.h"

namespace {

// One lock for open and every ioctl of all MTD character devices.
constinit DEFINE_MUTEX(mtd_mutex);

// File modes.
constexpr int MTD_FILE_MODE_NORMAL = 0, MTD_FILE_MODE_OTP_FACTORY = 1, MTD_FILE_MODE_OTP_USER = 2,
              MTD_FILE_MODE_RAW = 3;

struct mtdchar_file {
  mtd_device *mtd;
  int mode;
};

// --- the ioctl records --------------------------------------------------------

struct mtd_info_user {
  u8 type;
  u8 pad[3];
  u32 flags;
  u32 size;
  u32 erasesize;
  u32 writesize;
  u32 oobsize;
  u32 padding[2];
};
// The layout is part of the user interface, and its size is encoded in the command number:
// MEMGETINFO is 0x40204d01, whose 0x0020 is these 32 bytes. A changed field would break existing
// callers, so the assertions pin each record.
static_assert(sizeof(mtd_info_user) == 32);
struct erase_info_user {
  u32 start;
  u32 length;
};
static_assert(sizeof(erase_info_user) == 8);
struct erase_info_user64 {
  u64 start;
  u64 length;
};
static_assert(sizeof(erase_info_user64) == 16);
struct mtd_oob_buf {
  u32 start;
  // Both input and output: the OOB calls overwrite it with the number of bytes moved. It lies at
  // offset 4, which is why the ioctl code passes arg + 4.
  u32 length;
  u32 ptr;
};
static_assert(sizeof(mtd_oob_buf) == 12);
struct mtd_oob_buf64 {
  u64 start;
  u32 pad;
  // Here the length lies at offset 12 (8 for start, 4 for pad), so the 64-bit commands pass arg +
  // 12 for the count that goes back.
  u32 length;
  u64 usr_ptr;
};
static_assert(sizeof(mtd_oob_buf64) == 24);
struct region_info_user {
  u32 offset;
  u32 erasesize;
  u32 numblocks;
  // The one field the caller fills in; the other three are the answer for that region.
  u32 regionindex;
};
static_assert(sizeof(region_info_user) == 16);
struct nand_oobinfo {
  u32 useecc;
  u32 eccbytes;
  u32 oobfree[8][2];
  u32 eccpos[32];
};
static_assert(sizeof(nand_oobinfo) == 200);
struct nand_ecclayout_user {
  u32 eccbytes;
  u32 eccpos[64];
  u32 oobavail;
  mtd_oob_free oobfree[8];
};
static_assert(sizeof(nand_ecclayout_user) == 328);
struct mtd_write_req {
  u64 start;
  u64 len;
  u64 ooblen;
  u64 usr_data;
  u64 usr_oob;
  u8 mode;
  u8 padding[7];
};
static_assert(sizeof(mtd_write_req) == 48);
struct blkpg_ioctl_arg {
  int op;
  int flags;
  int datalen;
  // User address of a blkpg_partition, fetched by a second copy.
  u32 data;
};
static_assert(sizeof(blkpg_ioctl_arg) == 16);
struct blkpg_partition {
  s64 start;
  s64 length;
  int pno;
  char devname[64];
  char volname[64];
};
// The fields end at 8 + 8 + 4 + 64 + 64 = 148; the s64 members align the record to 8, which rounds
// it up to 152.
static_assert(sizeof(blkpg_partition) == 152);
static_assert(__builtin_offsetof(blkpg_partition, devname) == 20);

// Commands, in this processor's encoding.
constexpr unsigned MEMGETINFO = 0x40204d01, MEMERASE = 0x80084d02, MEMWRITEOOB = 0xc00c4d03,
                   MEMREADOOB = 0xc00c4d04, MEMLOCK = 0x80084d05, MEMUNLOCK = 0x80084d06,
                   MEMGETREGIONCOUNT = 0x40044d07, MEMGETREGIONINFO = 0xc0104d08, MEMGETOOBSEL = 0x40c84d0a,
                   MEMGETBADBLOCK = 0x80084d0b, MEMSETBADBLOCK = 0x80084d0c, OTPSELECT = 0x40044d0d,
                   OTPGETREGIONCOUNT = 0x80044d0e, OTPGETREGIONINFO = 0x800c4d0f, OTPLOCK = 0x400c4d10,
                   ECCGETLAYOUT = 0x41484d11, ECCGETSTATS = 0x40104d12, MTDFILEMODE = 0x20004d13,
                   MEMERASE64 = 0x80104d14, MEMWRITEOOB64 = 0xc0184d15, MEMREADOOB64 = 0xc0184d16,
                   MEMISLOCKED = 0x40084d17, MEMWRITE = 0xc0304d18;

inline u32 uaddr(const void *p) { return (u32)(uintptr_t)p; }

// Splits the minor into device and access: minor 5 is device 5 >> 1 = 2 with the low bit set,
// hence read-only. On success the reference from get_mtd_device stays with the file until
// mtdchar_close; on the failures after it, the reference is dropped here.
int mtdchar_open(inode *ino, file *f) {
  unsigned minor = MINOR(ino->i_rdev);
  int devnum = (int)(minor >> 1);
  if ((f->f_mode & FMODE_WRITE) && (minor & 1)) return -EACCES;
  mutex_guard g(&mtd_mutex);
  mtd_device *mtd = get_mtd_device(nullptr, devnum);
  if (IS_ERR(mtd)) return (int)PTR_ERR(mtd);
  int ret = 0;
  if (mtd->type == MTD_ABSENT) {
    ret = -ENODEV;
  } else if ((f->f_mode & FMODE_WRITE) && !(mtd->flags & MTD_FLAG_WRITEABLE)) {
    ret = -EACCES;
  } else {
    // Zeroed memory also sets the mode, since MTD_FILE_MODE_NORMAL is 0.
    auto *mfi = static_cast<mtdchar_file *>(kzalloc(sizeof(mtdchar_file), GFP_KERNEL));
    if (!mfi) {
      ret = -ENOMEM;
    } else {
      mfi->mtd = mtd;
      f->private_data = mfi;
      return 0;
    }
  }
  // Reached by the failing branches alone; the success path has returned and keeps its reference.
  put_mtd_device(mtd);
  return ret;
}

// Undoes mtdchar_open. The sync has to come before the reference is dropped, and mfi is freed last
// because it holds the device pointer that both calls use.
int mtdchar_close(inode *, file *f) {
  auto *mfi = static_cast<mtdchar_file *>(f->private_data);
  if (f->f_mode & FMODE_WRITE) mtd_sync(mfi->mtd);
  put_mtd_device(mfi->mtd);
  kfree(mfi);
  return 0;
}

// The device size is the fixed end of the file, so SEEK_END counts from there.
loff_t mtdchar_lseek(file *f, loff_t offset, int whence) {
  auto *mfi = static_cast<mtdchar_file *>(f->private_data);
  return fixed_size_llseek(f, offset, whence, (loff_t)mfi->mtd->size);
}

// Copies through a kernel buffer in chunks, from the area that the file's mode selects. The
// request is first cut to the end of the device: with size 0x1000, position 0xf00 and count 0x200,
// 0x100 bytes are read. At or past the end the result is 0, the usual end of file.
ssize_t mtdchar_read(file *f, char *ubuf, size_t count, loff_t *ppos) {
  auto *mfi = static_cast<mtdchar_file *>(f->private_data);
  mtd_device *mtd = mfi->mtd;
  if ((u64)*ppos >= mtd->size) return 0;
  if ((u64)*ppos + count > mtd->size) count = (size_t)(mtd->size - (u64)*ppos);
  if (!count) return 0;
  size_t size = count;
  // size goes in as the wanted length and comes back as the length obtained, which may be smaller;
  // the loop then needs several rounds. A 10000-byte read with a 4096-byte buffer takes chunks of
  // 4096, 4096 and 1808.
  u8 *kbuf = static_cast<u8 *>(mtd_kmalloc_up_to(mtd, &size));
  if (!kbuf) return -ENOMEM;
  size_t total = 0;
  while (count) {
    size_t len = count < size ? count : size;
    size_t retlen = 0;
    int ret;
    switch (mfi->mode) {
      case MTD_FILE_MODE_OTP_FACTORY: ret = mtd_read_fact_prot_reg(mtd, *ppos, len, &retlen, kbuf); break;
      case MTD_FILE_MODE_OTP_USER: ret = mtd_read_user_prot_reg(mtd, *ppos, len, &retlen, kbuf); break;
      case MTD_FILE_MODE_RAW: {
        // Raw mode goes through the OOB request because that is where the operation mode can be
        // given; oobbuf stays null, so just the data is asked for.
        mtd_oob_request ops = {};
        ops.mode = MTD_OPS_RAW;
        ops.datbuf = kbuf;
        ops.len = (u32)len;
        ret = mtd_read_oob(mtd, *ppos, &ops);
        retlen = ops.retlen;
        break;
      }
      default: ret = mtd_read(mtd, *ppos, len, &retlen, kbuf);
    }
    // The data comes even with ECC trouble: the caller sees what is there.
    if (!ret || mtd_is_bitflip(ret) || mtd_is_eccerr(ret)) {
      *ppos += (loff_t)retlen;
      if (copy_to_user(uaddr(ubuf), kbuf, (u32)retlen)) {
        kfree(kbuf);
        return -EFAULT;
      }
      total += retlen;
      count -= retlen;
      ubuf += retlen;
      // A driver that reports success with no bytes would otherwise keep the loop going for ever
      // with the same count. Clearing count ends the read with what has been gathered.
      if (retlen == 0) count = 0;
    } else {
      kfree(kbuf);
      return ret;
    }
  }
  kfree(kbuf);
  return (ssize_t)total;
}

// The counterpart of mtdchar_read, with the same chunking and the same cut at the device end. A
// start at or past the end is an error here, -ENOSPC, where a read returns 0.
ssize_t mtdchar_write(file *f, const char *ubuf, size_t count, loff_t *ppos) {
  auto *mfi = static_cast<mtdchar_file *>(f->private_data);
  mtd_device *mtd = mfi->mtd;
  if ((u64)*ppos >= mtd->size) return -ENOSPC;
  if ((u64)*ppos + count > mtd->size) count = (size_t)(mtd->size - (u64)*ppos);
  if (!count) return 0;
  size_t size = count;
  u8 *kbuf = static_cast<u8 *>(mtd_kmalloc_up_to(mtd, &size));
  if (!kbuf) return -ENOMEM;
  size_t total = 0;
  while (count) {
    size_t len = count < size ? count : size;
    if (copy_from_user(kbuf, uaddr(ubuf), (u32)len)) {
      kfree(kbuf);
      return -EFAULT;
    }
    size_t retlen = 0;
    int ret;
    switch (mfi->mode) {
      // The factory area can be selected for reading, but writes to it are refused in this driver.
      case MTD_FILE_MODE_OTP_FACTORY: ret = -EROFS; break;
      case MTD_FILE_MODE_OTP_USER:
        ret = mtd_write_user_prot_reg(mtd, *ppos, len, &retlen, kbuf);
        break;
      case MTD_FILE_MODE_RAW: {
        // This branch calls the driver's hook directly, so it tests for the hook and for the
        // writeable flag itself before the call.
        if (!mtd->write_oob) {
          ret = -EOPNOTSUPP;
        } else if (!(mtd->flags & MTD_FLAG_WRITEABLE)) {
          ret = -EROFS;
        } else {
          mtd_oob_request ops = {};
          ops.mode = MTD_OPS_RAW;
          ops.datbuf = kbuf;
          ops.len = (u32)len;
          ret = mtd->write_oob(mtd, *ppos, &ops);
          retlen = ops.retlen;
        }
        break;
      }
      default: ret = mtd_write(mtd, *ppos, len, &retlen, kbuf);
    }
    // A full area after some bytes ends the write with what was written.
    if (ret == -ENOSPC && total) break;
    if (ret) {
      kfree(kbuf);
      return ret;
    }
    *ppos += (loff_t)retlen;
    total += retlen;
    count -= retlen;
    ubuf += retlen;
    // Success without progress ends the write, as in the read loop.
    if (retlen == 0) break;
  }
  kfree(kbuf);
  return (ssize_t)total;
}

// The wait queue lives on the stack of mtdchar_erase; its address travels through the request's
// priv field as an integer, and the callback casts it back.
struct erase_wq {
  waitqueue_head wq;
};
void mtdchar_erase_callback(mtd_erase_request *req) { wake_up(&reinterpret_cast<erase_wq *>(req->priv)->wq); }

// Makes the callback-based mtd_erase synchronous: it fills in a request, starts it and sleeps
// until the state is done or failed. A failed state becomes -EIO.
int mtdchar_erase(mtd_device *mtd, u64 start, u64 length) {
  auto *erase = static_cast<mtd_erase_request *>(kzalloc(sizeof(mtd_erase_request), GFP_KERNEL));
  if (!erase) return -ENOMEM;
  erase_wq w;
  init_waitqueue_head(&w.wq);
  erase->mtd = mtd;
  erase->addr = start;
  erase->len = length;
  erase->callback = mtdchar_erase_callback;
  erase->priv = reinterpret_cast<unsigned long>(&w);
  int ret = mtd_erase(mtd, erase);
  if (!ret) {
    // The wait tests the state, not the wakeup itself, so an erase that finished before this point
    // does not block. It is entered just when mtd_erase accepted the request; after a refusal
    // nobody would wake it.
    wait_event(w.wq, erase->state == MTD_ERASE_DONE || erase->state == MTD_ERASE_FAILED);
    if (erase->state == MTD_ERASE_FAILED) ret = -EIO;
  }
  kfree(erase);
  return ret;
}

// Switches the file to a one-time-programmable area if the device has one. Both callers set the
// mode to normal beforehand, so a failure here leaves the file in normal mode, and the normal case
// has nothing to store.
int otp_select_filemode(mtdchar_file *mfi, int mode) {
  mtd_device *mtd = mfi->mtd;
  size_t retlen;
  switch (mode) {
    case MTD_FILE_MODE_OTP_FACTORY:
      // A zero-length read serves as a probe: -EOPNOTSUPP alone means the area does not exist. Any
      // other result, even another error for the odd offset, lets the mode be selected.
      if (mtd_read_fact_prot_reg(mtd, -1, 0, &retlen, nullptr) == -EOPNOTSUPP) return -EOPNOTSUPP;
      mfi->mode = MTD_FILE_MODE_OTP_FACTORY;
      return 0;
    case MTD_FILE_MODE_OTP_USER:
      if (mtd_read_user_prot_reg(mtd, -1, 0, &retlen, nullptr) == -EOPNOTSUPP) return -EOPNOTSUPP;
      mfi->mode = MTD_FILE_MODE_OTP_USER;
      return 0;
    case MTD_FILE_MODE_NORMAL: return 0;
    default: return -EINVAL;
  }
}

// Writes OOB bytes from user address ptr and stores the count written at retp, the length field of
// the caller's record. The start address carries both page and OOB offset: with writesize 2048 and
// oobsize 64, start 2064 means the page at 2048 and OOB offset 16, so up to 48 bytes may follow.
int mtdchar_writeoob(file *f, mtd_device *mtd, u64 start, u32 length, u32 ptr, u32 retp) {
  auto *mfi = static_cast<mtdchar_file *>(f->private_data);
  if (length > 4096) return -EINVAL;
  if (!mtd->write_oob) return -EOPNOTSUPP;
  u32 ooboffs = (u32)(start % mtd->writesize);
  if (ooboffs && length > mtd->oobsize - ooboffs) return -EINVAL;
  if (!access_ok(ptr, length)) return -EFAULT;
  // A zero length still gets a one-byte buffer, so oobbuf is not null when the request reaches the
  // driver.
  u8 *buf = static_cast<u8 *>(kmalloc(length ? length : 1, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  if (copy_from_user(buf, ptr, length)) {
    kfree(buf);
    return -EFAULT;
  }
  mtd_oob_request ops = {};
  ops.ooblen = length;
  ops.ooboffs = ooboffs;
  ops.oobbuf = buf;
  // Outside raw mode the bytes go to the OOB positions as given, not to the free-byte areas of the
  // ECC layout.
  ops.mode = mfi->mode == MTD_FILE_MODE_RAW ? MTD_OPS_RAW : MTD_OPS_PLACE_OOB;
  int ret;
  if (!(mtd->flags & MTD_FLAG_WRITEABLE)) ret = -EROFS;
  else ret = mtd->write_oob(mtd, (loff_t)(start - start % mtd->writesize), &ops);
  // The count is stored whether or not the write succeeded. ops starts zeroed, so a read-only
  // device reports 0 bytes together with -EROFS.
  if (put_user_u32(ops.oobretlen, retp)) ret = -EFAULT;
  kfree(buf);
  return ret;
}

// Mirrors mtdchar_writeoob, with the same split of start into page and OOB offset and the same
// 4096-byte limit.
int mtdchar_readoob(file *f, mtd_device *mtd, u64 start, u32 length, u32 ptr, u32 retp) {
  auto *mfi = static_cast<mtdchar_file *>(f->private_data);
  if (length > 4096) return -EINVAL;
  if (!access_ok(ptr, length)) return -EFAULT;
  u32 ooboffs = (u32)(start % mtd->writesize);
  if (ooboffs && length > mtd->oobsize - ooboffs) return -EINVAL;
  u8 *buf = static_cast<u8 *>(kmalloc(length ? length : 1, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  mtd_oob_request ops = {};
  ops.ooblen = length;
  ops.ooboffs = ooboffs;
  ops.oobbuf = buf;
  ops.mode = mfi->mode == MTD_FILE_MODE_RAW ? MTD_OPS_RAW : MTD_OPS_PLACE_OOB;
  int ret = mtd_read_oob(mtd, (loff_t)(start - start % mtd->writesize), &ops);
  // Only the bytes the driver says it delivered are copied out; the buffer comes from kmalloc and
  // its remainder holds whatever was there before. The count goes first, and a fault in either
  // copy replaces the driver's result with -EFAULT.
  if (put_user_u32(ops.oobretlen, retp)) ret = -EFAULT;
  else if (ops.oobretlen && copy_to_user(ptr, buf, ops.oobretlen)) ret = -EFAULT;
  kfree(buf);
  // The OOB bytes came, whatever the ECC said.
  if (mtd_is_bitflip(ret) || mtd_is_eccerr(ret)) ret = 0;
  return ret;
}

// Writes data and OOB bytes in a single driver call, so a page and its OOB can be programmed
// together. Either part may be absent.
int mtdchar_write_ioctl(mtd_device *mtd, const mtd_write_req *req) {
  u32 usr_data = (u32)req->usr_data, usr_oob = (u32)req->usr_oob;
  if (!access_ok(usr_data, (u32)req->len) || !access_ok(usr_oob, (u32)req->ooblen)) return -EFAULT;
  if (!mtd->write_oob) return -EOPNOTSUPP;
  mtd_oob_request ops = {};
  ops.mode = req->mode;
  ops.len = (u32)req->len;
  ops.ooblen = (u32)req->ooblen;
  ops.ooboffs = 0;
  // A length of 0 leaves datbuf null, which marks the part as absent; the kfree calls below accept
  // null, so both buffers can be released without a test.
  if (ops.len) {
    ops.datbuf = static_cast<u8 *>(kmalloc(ops.len, GFP_KERNEL));
    if (!ops.datbuf) return -ENOMEM;
    if (copy_from_user(ops.datbuf, usr_data, ops.len)) {
      kfree(ops.datbuf);
      return -EFAULT;
    }
  }
  if (ops.ooblen) {
    ops.oobbuf = static_cast<u8 *>(kmalloc(ops.ooblen, GFP_KERNEL));
    if (!ops.oobbuf) {
      kfree(ops.datbuf);
      return -ENOMEM;
    }
    if (copy_from_user(ops.oobbuf, usr_oob, ops.ooblen)) {
      kfree(ops.datbuf);
      kfree(ops.oobbuf);
      return -EFAULT;
    }
  }
  int ret = (mtd->flags & MTD_FLAG_WRITEABLE) ? mtd->write_oob(mtd, (loff_t)req->start, &ops) : -EROFS;
  kfree(ops.datbuf);
  kfree(ops.oobbuf);
  return ret;
}

// Adds or deletes a partition. The request comes in two steps, the outer record and then the
// partition it points to, with the CAP_SYS_ADMIN test between them.
int mtdchar_blkpg_ioctl(mtd_device *mtd, u32 arg) {
  blkpg_ioctl_arg a;
  if (copy_from_user(&a, arg, sizeof a)) return -EFAULT;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  blkpg_partition p;
  if (copy_from_user(&p, a.data, sizeof p)) return -EFAULT;
  switch (a.op) {
    case BLKPG_ADD_PARTITION:
      // Partitions are cut from whole chips only.
      if (mtd_is_partition(mtd)) return -EINVAL;
      // The name comes from user memory and may fill all 64 bytes; the terminator must be there
      // before it is used as a string.
      p.devname[63] = 0;
      return mtd_add_partition(mtd, p.devname, p.start, p.length);
    case BLKPG_DEL_PARTITION:
      if (p.pno < 0) return -EINVAL;
      return mtd_del_partition(mtd, p.pno);
    default: return -EINVAL;
  }
}

// The ECC layout in the user's compact form.
int shrink_ecclayout(const mtd_ecc_layout *from, nand_ecclayout_user *to) {
  // The target comes from kmalloc, so clearing it keeps old kernel memory out of the copy to the
  // user and leaves unused slots at zero.
  memset(to, 0, sizeof *to);
  // The user's record has 64 position slots; a layout with 104 ECC bytes is reported as 64, with
  // the first 64 positions.
  to->eccbytes = from->eccbytes < 64 ? from->eccbytes : 64;
  for (u32 i = 0; i < to->eccbytes; i++) to->eccpos[i] = from->eccpos[i];
  for (int i = 0; i < 8; i++) {
    // An entry with offset and length both 0 ends the list. oobavail is therefore the sum of the
    // entries copied, not the driver's own figure.
    if (from->oobfree[i].length == 0 && from->oobfree[i].offset == 0) break;
    to->oobavail += from->oobfree[i].length;
    to->oobfree[i] = from->oobfree[i];
  }
  return 0;
}

// Runs with mtd_mutex held by mtdchar_unlocked_ioctl. It works in three steps: check the argument
// area, check that commands that change the flash come from a writable file, then dispatch.
long mtdchar_ioctl_locked(file *f, unsigned cmd, unsigned long arg_) {
  auto *mfi = static_cast<mtdchar_file *>(f->private_data);
  mtd_device *mtd = mfi->mtd;
  u32 arg = (u32)arg_;
  // A command with a direction needs its whole argument area.
  unsigned dir = cmd >> 29, size = (cmd >> 16) & 0x1fff;
  // The top three bits of a command give the direction (1 none, 2 read, 4 write) and the next 13
  // the size. MEMWRITE, 0xc0304d18, gives direction 6 and size 0x30 = 48; MTDFILEMODE gives
  // direction 1 and skips the test, as its argument is a plain value.
  if ((dir & 6) && !access_ok(arg, size)) return -EFAULT;
  bool writable = f->f_mode & FMODE_WRITE;
  switch (cmd) {
    case MEMERASE:
    case MEMERASE64:
    case MEMWRITEOOB:
    case MEMWRITEOOB64:
    case MEMWRITE:
    case MEMLOCK:
    case MEMUNLOCK:
    case MEMSETBADBLOCK:
      if (!writable) return -EPERM;
      break;
    default: break;
  }
  switch (cmd) {
    case MEMGETREGIONCOUNT:
      return put_user_u32((u32)mtd->numeraseregions, arg) ? -EFAULT : 0;
    case MEMGETREGIONINFO: {
      region_info_user ur;
      if (copy_from_user(&ur, arg, sizeof ur)) return -EFAULT;
      // Unsigned comparison, so a device without regions rejects every index, and a huge index
      // cannot pass as a negative one.
      if (ur.regionindex >= (u32)mtd->numeraseregions) return -EINVAL;
      const mtd_erase_region *r = &mtd->eraseregions[ur.regionindex];
      ur.offset = (u32)r->offset;
      ur.erasesize = r->erasesize;
      ur.numblocks = r->numblocks;
      return copy_to_user(arg, &ur, sizeof ur) ? -EFAULT : 0;
    }
    case MEMGETINFO: {
      // Starts zeroed because pad and padding are copied out too and would otherwise carry stack
      // contents.
      mtd_info_user info = {};
      info.type = mtd->type;
      info.flags = mtd->flags;
      info.size = (u32)mtd->size;
      info.erasesize = mtd->erasesize;
      info.writesize = mtd->writesize;
      info.oobsize = mtd->oobsize;
      return copy_to_user(arg, &info, sizeof info) ? -EFAULT : 0;
    }
    case MEMERASE:
    case MEMERASE64: {
      // Both forms end in the same 64-bit pair, so mtdchar_erase needs no knowledge of which
      // command was used.
      u64 start, length;
      if (cmd == MEMERASE64) {
        erase_info_user64 e;
        if (copy_from_user(&e, arg, sizeof e)) return -EFAULT;
        start = e.start;
        length = e.length;
      } else {
        erase_info_user e;
        if (copy_from_user(&e, arg, sizeof e)) return -EFAULT;
        start = e.start;
        length = e.length;
      }
      return mtdchar_erase(mtd, start, length);
    }
    case MEMWRITEOOB: {
      mtd_oob_buf b;
      if (copy_from_user(&b, arg, sizeof b)) return -EFAULT;
      return mtdchar_writeoob(f, mtd, b.start, b.length, b.ptr, arg + 4);
    }
    case MEMREADOOB: {
      mtd_oob_buf b;
      if (copy_from_user(&b, arg, sizeof b)) return -EFAULT;
      return mtdchar_readoob(f, mtd, b.start, b.length, b.ptr, arg + 4);
    }
    case MEMWRITEOOB64: {
      mtd_oob_buf64 b;
      if (copy_from_user(&b, arg, sizeof b)) return -EFAULT;
      return mtdchar_writeoob(f, mtd, b.start, b.length, (u32)b.usr_ptr, arg + 12);
    }
    case MEMREADOOB64: {
      mtd_oob_buf64 b;
      if (copy_from_user(&b, arg, sizeof b)) return -EFAULT;
      return mtdchar_readoob(f, mtd, b.start, b.length, (u32)b.usr_ptr, arg + 12);
    }
    case MEMWRITE: {
      mtd_write_req req;
      if (copy_from_user(&req, arg, sizeof req)) return -EFAULT;
      return mtdchar_write_ioctl(mtd, &req);
    }
    case MEMLOCK:
    case MEMUNLOCK:
    case MEMISLOCKED: {
      erase_info_user e;
      if (copy_from_user(&e, arg, sizeof e)) return -EFAULT;
      if (cmd == MEMLOCK) return mtd_lock(mtd, e.start, e.length);
      if (cmd == MEMUNLOCK) return mtd_unlock(mtd, e.start, e.length);
      return mtd_is_locked(mtd, e.start, e.length);
    }
    case MEMGETOOBSEL: {
      if (!mtd->ecclayout) return -EOPNOTSUPP;
      // This older record has 32 position slots. A larger layout is refused, whereas ECCGETLAYOUT
      // shortens it to fit.
      if (mtd->ecclayout->eccbytes > 32) return -EINVAL;
      nand_oobinfo oi = {};
      oi.useecc = 2;
      oi.eccbytes = mtd->ecclayout->eccbytes;
      for (int i = 0; i < 8; i++) {
        oi.oobfree[i][0] = mtd->ecclayout->oobfree[i].offset;
        oi.oobfree[i][1] = mtd->ecclayout->oobfree[i].length;
      }
      for (int i = 0; i < 32; i++) oi.eccpos[i] = mtd->ecclayout->eccpos[i];
      return copy_to_user(arg, &oi, sizeof oi) ? -EFAULT : 0;
    }
    case MEMGETBADBLOCK:
    case MEMSETBADBLOCK: {
      u64 offs;
      if (copy_from_user(&offs, arg, sizeof offs)) return -EFAULT;
      // The result goes straight back as the ioctl value: for the query a positive number means a
      // bad block, and negative numbers are errors.
      return cmd == MEMGETBADBLOCK ? mtd_block_isbad(mtd, (loff_t)offs) : mtd_block_markbad(mtd, (loff_t)offs);
    }
    case OTPSELECT: {
      u32 mode;
      if (copy_from_user(&mode, arg, sizeof mode)) return -EFAULT;
      mfi->mode = MTD_FILE_MODE_NORMAL;
      return otp_select_filemode(mfi, (int)mode);
    }
    case OTPGETREGIONCOUNT:
    case OTPGETREGIONINFO: {
      // One buffer serves both commands, since the count is also derived from the filled table:
      // retlen divided by the record size. Normal and raw mode have no such table and give
      // -EINVAL.
      auto *buf = static_cast<mtd_otp_info *>(kmalloc(4096, GFP_KERNEL));
      if (!buf) return -ENOMEM;
      size_t retlen = 0;
      int ret;
      switch (mfi->mode) {
        case MTD_FILE_MODE_OTP_FACTORY: ret = mtd_get_fact_prot_info(mtd, 4096, &retlen, buf); break;
        case MTD_FILE_MODE_OTP_USER: ret = mtd_get_user_prot_info(mtd, 4096, &retlen, buf); break;
        default: ret = -EINVAL; break;
      }
      if (!ret) {
        if (cmd == OTPGETREGIONCOUNT) {
          ret = put_user_u32((u32)(retlen / sizeof(mtd_otp_info)), arg) ? -EFAULT : 0;
        } else if (copy_to_user(arg, buf, (u32)retlen)) {
          ret = -EFAULT;
        }
      }
      kfree(buf);
      return ret;
    }
    case OTPLOCK: {
      mtd_otp_info oinfo;
      // Locking applies to the user area, so the file must have been switched to it first.
      if (mfi->mode != MTD_FILE_MODE_OTP_USER) return -EINVAL;
      if (copy_from_user(&oinfo, arg, sizeof oinfo)) return -EFAULT;
      return mtd_lock_user_prot_reg(mtd, oinfo.start, oinfo.length);
    }
    case ECCGETLAYOUT: {
      if (!mtd->ecclayout) return -EOPNOTSUPP;
      auto *usr = static_cast<nand_ecclayout_user *>(kmalloc(sizeof(nand_ecclayout_user), GFP_KERNEL));
      if (!usr) return -ENOMEM;
      shrink_ecclayout(mtd->ecclayout, usr);
      int ret = copy_to_user(arg, usr, sizeof *usr) ? -EFAULT : 0;
      kfree(usr);
      return ret;
    }
    case ECCGETSTATS: {
      mtd_ecc_stats st = mtd->ecc_stats;
      return copy_to_user(arg, &st, sizeof st) ? -EFAULT : 0;
    }
    case MTDFILEMODE: {
      // The mode falls back to normal before the argument is examined, so a rejected value leaves
      // the file in normal mode.
      mfi->mode = MTD_FILE_MODE_NORMAL;
      switch (arg) {
        case MTD_FILE_MODE_OTP_FACTORY:
        case MTD_FILE_MODE_OTP_USER: {
          int ret = otp_select_filemode(mfi, (int)arg);
          // Each path through this command rewinds the file, failures included, because the old
          // position belonged to the area selected before.
          f->f_pos = 0;
          return ret;
        }
        case MTD_FILE_MODE_RAW:
          if (!mtd_has_oob(mtd)) return -EOPNOTSUPP;
          mfi->mode = MTD_FILE_MODE_RAW;
          break;
        case MTD_FILE_MODE_NORMAL: break;
        default: f->f_pos = 0; return -EINVAL;
      }
      f->f_pos = 0;
      return 0;
    }
    case BLKPG: return mtdchar_blkpg_ioctl(mtd, arg);
    case BLKRRPART: return 0;
    default: return -ENOTTY;
  }
}

long mtdchar_unlocked_ioctl(file *f, unsigned cmd, unsigned long arg) {
  mutex_guard g(&mtd_mutex);
  return mtdchar_ioctl_locked(f, cmd, arg);
}

// Mapping the flash through these devices is refused outright.
int mtdchar_mmap(file *, vm_area_struct *) { return -ENODEV; }

constinit const file_operations mtd_fops = {
    .owner = nullptr,
    .llseek = mtdchar_lseek,
    .read = mtdchar_read,
    .write = mtdchar_write,
    .unlocked_ioctl = mtdchar_unlocked_ioctl,
    .mmap = mtdchar_mmap,
    .open = mtdchar_open,
    .release = mtdchar_close,
};

}  // namespace

// Claims 1 << 20 minors from 0 on; at two minors per device, that covers 1 << 19 MTD devices.
int mtdchar_init() {
  int ret = __register_chrdev(MTD_CHAR_MAJOR, 0, 1U << 20, "mtd", &mtd_fops);
  if (ret < 0) {
    pr_err("Can't allocate major number %d for MTD\n", MTD_CHAR_MAJOR);
    return ret;
  }
  return 0;
}
