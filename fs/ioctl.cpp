// The ioctl call: the commands every open file understands, then the
// file's own handler; and the extent-map framework file systems report
// their extents through.
#include <veska/fiemap.h>
#include <veska/capability.h>
#include <veska/compiler.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/mutex.h>
#include <veska/open.h>
#include <veska/sched.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <mips/ioctl.h>
#include <mips/uaccess.h>

// Write-back of a file's page cache comes with the page cache; until then
// a sync request has no dirty pages to write.
__weak int filemap_write_and_wait(address_space *mapping);

namespace {

// The largest count whose byte size still fits in 32 bits, so multiplying a count up to this limit
// by the extent size cannot wrap.
constexpr u32 FIEMAP_MAX_EXTENTS = 0xffffffffu / sizeof(fiemap_extent);

// The space-reservation record of FS_IOC_RESVSP.
struct space_resv {
  s16 l_type;
  s16 l_whence;
  u32 pad0;
  s64 l_start;
  s64 l_len;
  s32 l_sysid;
  u32 l_pid;
  s32 l_pad[4];
};
// The record is copied raw from user memory, so its layout is fixed: 2 + 2 + 4 bytes put l_start
// at 8, and 8 + 8 + 8 + 4 + 4 + 16 make 48.
static_assert(sizeof(space_resv) == 48);
static_assert(__builtin_offsetof(space_resv, l_start) == 8 && __builtin_offsetof(space_resv, l_len) == 16);

// On a fault *val is left unwritten, so a caller must test the result before reading it.
[[nodiscard]] int get_user_int(int *val, unsigned long arg) {
  u32 v;
  if (get_user_u32(v, (u32)arg)) return -EFAULT;
  *val = (int)v;
  return 0;
}

long ioctl_fionbio(file *f, unsigned long arg) {
  int on;
  if (get_user_int(&on, arg)) return -EFAULT;
  if (on)
    f->f_flags |= O_NONBLOCK;
  else
    f->f_flags &= ~O_NONBLOCK;
  return 0;
}

long ioctl_fioasync(unsigned int fd, file *f, unsigned long arg) {
  int on;
  if (get_user_int(&on, arg)) return -EFAULT;
  unsigned flag = on ? FASYNC : 0;
  // Only a change of state reaches the file: asking for the state it already has returns 0, even
  // where there is no fasync operation.
  if ((flag ^ f->f_flags) & FASYNC) {
    if (!f->f_op->fasync) return -ENOTTY;
    // The file's fasync operation joins or leaves its list and sets the
    // flag to match.
    long err = f->f_op->fasync((int)fd, f, on);
    return err > 0 ? 0 : err;
  }
  return 0;
}

long ioctl_fsfreeze(file *f) {
  super_block *sb = file_inode(f)->i_sb;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!sb->s_op->freeze_fs && !sb->s_op->freeze_super) return -EOPNOTSUPP;
  // A file system's own hook takes precedence; the generic freeze_super function below runs only
  // when that hook is absent.
  if (sb->s_op->freeze_super) return sb->s_op->freeze_super(sb);
  return freeze_super(sb);
}

long ioctl_fsthaw(file *f) {
  super_block *sb = file_inode(f)->i_sb;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (sb->s_op->thaw_super) return sb->s_op->thaw_super(sb);
  return thaw_super(sb);
}

long ioctl_fiemap(file *f, unsigned long arg) {
  inode *ino = file_inode(f);
  super_block *sb = ino->i_sb;
  if (!ino->i_op->fiemap) return -EOPNOTSUPP;
  fiemap req;
  u32 ureq = (u32)arg;
  if (copy_from_user(&req, ureq, sizeof req)) return -EFAULT;
  if (req.fm_extent_count > FIEMAP_MAX_EXTENTS) return -EINVAL;
  u64 maxbytes = (u64)sb->s_maxbytes;
  u64 len = req.fm_length;
  if (!len) return -EINVAL;
  if (req.fm_start > maxbytes) return -EFBIG;
  // Clips the range to the file system's limit without forming start + len, which could wrap. With
  // maxbytes 1000, start 900 and len 200, 1000 - 200 is below 900, so len becomes 100. Testing len
  // > maxbytes first keeps the subtraction from going below zero.
  if (len > maxbytes || maxbytes - len < req.fm_start) len = maxbytes - req.fm_start;
  fiemap_extent_info info = {
      .fi_flags = req.fm_flags,
      .fi_extents_mapped = 0,
      .fi_extents_max = req.fm_extent_count,
      .fi_extents_start = ureq + (u32)sizeof(fiemap),
  };
  if (info.fi_extents_max && !access_ok(info.fi_extents_start, info.fi_extents_max * (u32)sizeof(fiemap_extent)))
    return -EFAULT;
  if ((info.fi_flags & FIEMAP_FLAG_SYNC) && filemap_write_and_wait) (void)filemap_write_and_wait(ino->i_mapping);
  int error = ino->i_op->fiemap(ino, &info, req.fm_start, len);
  // The header goes back even when the handler failed, because after -EBADR fi_flags holds the
  // rejected flags the caller needs to see. A fault in this copy replaces the handler's result.
  req.fm_flags = info.fi_flags;
  req.fm_mapped_extents = info.fi_extents_mapped;
  if (copy_to_user(ureq, &req, sizeof req)) error = -EFAULT;
  return error;
}

long ioctl_fibmap(file *f, unsigned long arg) {
  address_space *mapping = f->f_mapping;
  if (!mapping->a_ops || !mapping->a_ops->bmap) return -EINVAL;
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  int block;
  // The user's int serves both ways: it supplies the file block and then receives the result.
  if (get_user_int(&block, arg)) return -EFAULT;
  u32 res = (u32)mapping->a_ops->bmap(mapping, (unsigned long)block);
  return put_user_u32(res, (u32)arg) ? -EFAULT : 0;
}

}  // namespace

int ioctl_space_reserve(file *f, unsigned long arg) {
  space_resv sr;
  if (copy_from_user(&sr, (u32)arg, sizeof sr)) return -EFAULT;
  // Turns l_start into an absolute offset: with whence 2, a file size of 4096 and l_start -96, the
  // reservation starts at 4000.
  switch (sr.l_whence) {
    case 0:
      break;
    case 1:
      sr.l_start += f->f_pos;
      break;
    case 2:
      sr.l_start += i_size_read(file_inode(f));
      break;
    default:
      return -EINVAL;
  }
  return (int)vfs_fallocate(f, 1 /* keep size */, sr.l_start, sr.l_len);
}

// Commands are tried in three stages: those common to all files, those for regular files, then the
// file's own handler. A handler therefore never sees a command of the first stage, but on other
// file types it does receive those of the second, such as FIONREAD.
long vfs_ioctl_dispatch(file *f, unsigned int fd, unsigned int cmd, unsigned long arg) {
  inode *ino = file_inode(f);
  switch (cmd) {
    case FIOCLEX:
      fd_set_close_on_exec(fd, 1);
      return 0;
    case FIONCLEX:
      fd_set_close_on_exec(fd, 0);
      return 0;
    case FIONBIO:
      return ioctl_fionbio(f, arg);
    case FIOASYNC:
      return ioctl_fioasync(fd, f, arg);
    case FIOQSIZE:
      if (S_ISDIR(ino->i_mode) || S_ISREG(ino->i_mode) || S_ISLNK(ino->i_mode)) {
        u64 bytes = (u64)inode_get_bytes(ino);
        return copy_to_user((u32)arg, &bytes, sizeof bytes) ? -EFAULT : 0;
      }
      return -ENOTTY;
    case FIFREEZE:
      return ioctl_fsfreeze(f);
    case FITHAW:
      return ioctl_fsthaw(f);
    case FS_IOC_FIEMAP:
      return ioctl_fiemap(f, arg);
    case FIGETBSZ:
      return put_user_u32((u32)ino->i_sb->s_blocksize, (u32)arg) ? -EFAULT : 0;
    default:
      break;
  }
  if (S_ISREG(ino->i_mode)) {
    switch (cmd) {
      case FIBMAP:
        return ioctl_fibmap(f, arg);
      case FIONREAD:
        return put_user_u32((u32)(i_size_read(ino) - f->f_pos), (u32)arg) ? -EFAULT : 0;
      case FS_IOC_RESVSP:
      case FS_IOC_RESVSP64:
        return ioctl_space_reserve(f, arg);
      default:
        break;
    }
  }
  if (!f->f_op->unlocked_ioctl) return -ENOTTY;
  long err = f->f_op->unlocked_ioctl(f, cmd, arg);
  // -ENOIOCTLCMD is the handler's internal way of saying the command is unknown to it; user space
  // gets -ENOTTY instead.
  return err == -ENOIOCTLCMD ? -ENOTTY : err;
}

long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg) {
  fd_handle h = __fdget(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  long err = vfs_ioctl_dispatch(f, fd, cmd, arg);
  fd_handle_put(h);
  return err;
}

// ---------------------------------------------------------------------------
// Extent maps.

int fiemap_check_flags(fiemap_extent_info *info, u32 fs_flags) {
  // A flag passes only if both the common set and the file system accept it. The leftover bits
  // replace fi_flags, which ioctl_fiemap copies back to the user.
  u32 incompat = info->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
  if (incompat) {
    info->fi_flags = incompat;
    return -EBADR;
  }
  return 0;
}

// Returns 0 to go on, 1 to stop and a negative error on a fault. With a maximum of zero nothing is
// copied and extents are only counted, so a caller can learn how large an array to supply.
int fiemap_fill_next_extent(fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags) {
  if (!info->fi_extents_max) {
    info->fi_extents_mapped++;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
  }
  if (info->fi_extents_mapped >= info->fi_extents_max) return 1;
  if (flags & FIEMAP_EXTENT_DELALLOC) flags |= FIEMAP_EXTENT_UNKNOWN;
  if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED) flags |= FIEMAP_EXTENT_ENCODED;
  if (flags & (FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL)) flags |= FIEMAP_EXTENT_NOT_ALIGNED;
  fiemap_extent extent;
  // Clears the fields not set below, so no stale stack bytes reach user space.
  memset(&extent, 0, sizeof extent);
  extent.fe_logical = logical;
  extent.fe_physical = phys;
  extent.fe_length = len;
  extent.fe_flags = flags;
  u32 dest = info->fi_extents_start + info->fi_extents_mapped * (u32)sizeof(fiemap_extent);
  if (copy_to_user(dest, &extent, sizeof extent)) return -EFAULT;
  info->fi_extents_mapped++;
  // Reports a full array at once: with room for two, the second extent already returns 1.
  if (info->fi_extents_mapped == info->fi_extents_max) return 1;
  return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

// Takes no lock itself. The walk holds each mapped run back in logical, phys and size until the
// next lookup, since only then is it known whether that extent is the last.
int __generic_block_fiemap(inode *ino, fiemap_extent_info *info, loff_t start, loff_t len,
                           fiemap_get_block_t get_block) {
  int ret = fiemap_check_flags(info, FIEMAP_FLAG_SYNC);
  if (ret) return ret;
  unsigned bits = ino->i_blkbits;
  loff_t isize = i_size_read(ino);
  bool whole_file = false;
  if (len >= isize) {
    whole_file = true;
    len = isize;
  }
  // At least one block is examined, so an empty file, whose len was just cut to 0, still gives a
  // last block no lower than the first.
  if (len < ((loff_t)1 << bits)) len = (loff_t)1 << bits;
  u64 start_blk = (u64)start >> bits;
  u64 last_blk = (u64)(start + len - 1) >> bits;
  u64 logical = 0, phys = 0, size = 0;
  u32 flags = FIEMAP_EXTENT_MERGED;
  bool past_eof = false;
  for (;;) {
    fiemap_block_run run = {};
    // Goes in as the length wanted; for a mapped run it is read back below as the length found.
    run.b_size = (size_t)len;
    ret = get_block(ino, start_blk, &run, 0);
    if (ret) break;
    if (!run.mapped) {
      start_blk++;
      if (((loff_t)start_blk << bits) >= isize) past_eof = true;
      // A 4096-byte file of 1024-byte blocks mapped in one run sets past_eof on the first pass;
      // the lookup of block 4 then finds a hole, and the held extent goes out marked last.
      if (past_eof && size) {
        ret = fiemap_fill_next_extent(info, logical, phys, size, FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST);
      } else if (size) {
        ret = fiemap_fill_next_extent(info, logical, phys, size, flags);
        // The extent has been written, so clearing size keeps the next hole from writing it again.
        size = 0;
      }
      if (start_blk > last_blk || past_eof || ret) break;
    } else {
      // The requested range ended but the file goes on, so the held extent is written without the
      // last mark. A whole-file request continues instead, to reach mapped blocks beyond the end
      // of file.
      if (start_blk > last_blk && !whole_file) {
        ret = fiemap_fill_next_extent(info, logical, phys, size, flags);
        break;
      }
      if (size) {
        ret = fiemap_fill_next_extent(info, logical, phys, size, flags);
        if (ret) break;
      }
      logical = start_blk << bits;
      phys = run.b_blocknr << bits;
      size = run.b_size;
      flags = FIEMAP_EXTENT_MERGED;
      start_blk += (u64)(size >> bits);
      if (logical + size >= (u64)isize) past_eof = true;
    }
    cond_resched();
    // Holes advance a single block per pass, so a large sparse file can loop for long; a killed
    // task must be able to leave.
    if (fatal_signal_pending(current)) {
      ret = -EINTR;
      break;
    }
  }
  // A 1 from fiemap_fill_next_extent only means stop, which is success for the caller.
  return ret == 1 ? 0 : ret;
}

int generic_block_fiemap(inode *ino, fiemap_extent_info *info, u64 start, u64 len, fiemap_get_block_t get_block) {
  mutex_guard g(&ino->i_mutex);
  return __generic_block_fiemap(ino, info, (loff_t)start, (loff_t)len, get_block);
}
