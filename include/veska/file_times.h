// The access and modification time updates of the read and write paths,
// with their common case inline in the callers: times already equal to the
// clock's coarse time, which nothing needs to write.
#pragma once
#include <veska/dcache.h>
#include <veska/fs.h>
#include <veska/timekeeping.h>

// The coarse wall time cut to the super block's granularity.
static __always_inline timespec fs_time_now(const super_block *sb) {
  timespec64 now = current_kernel_time64_inline();
  timespec t = {(s32)now.tv_sec, now.tv_nsec};
  u32 gran = sb->s_time_gran;
  if (gran > 1) t.tv_nsec = gran == 1000000000u ? 0 : t.tv_nsec - t.tv_nsec % (s32)gran;
  return t;
}

// The rest of each update, for a time that differs from now: the access
// time's flag and relative-atime rules and its write; the modification and
// change times' write.
void touch_atime_rules(const path *p, inode *ino, timespec now);
int file_update_time_write(file *f, inode *ino, timespec now);

// Every rule of the access-time update ends in its equal-time test, so an
// access time already equal to now is decided before any of them: most
// reads come within the same clock tick as the one before.
static __always_inline void touch_atime_inline(const path *p) {
  inode *ino = p->dentry->d_inode;
  timespec now = fs_time_now(ino->i_sb);
  if (ino->i_atime.tv_sec != now.tv_sec || ino->i_atime.tv_nsec != now.tv_nsec)
    touch_atime_rules(p, ino, now);
}

static __always_inline int file_update_time_inline(file *f) {
  inode *ino = file_inode(f);
  if (ino->i_flags & IFLAG_NOCMTIME) return 0;
  super_block *sb = ino->i_sb;
  timespec now = fs_time_now(sb);
  if (ino->i_mtime.tv_sec == now.tv_sec && ino->i_mtime.tv_nsec == now.tv_nsec &&
      ino->i_ctime.tv_sec == now.tv_sec && ino->i_ctime.tv_nsec == now.tv_nsec &&
      !(sb->s_flags & MS_I_VERSION))
    return 0;
  return file_update_time_write(f, ino, now);
}
