// Changing attributes: the request's validation, its application through
// the file system's setattr (or the plain copy), and the time calls.
// Callers of notify_change hold the inode's mutex.
#include <veska/capability.h>
#include <veska/fsnotify.h>
#include <veska/signal.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/libfs.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/stat.h>
#include <veska/uaccess.h>

// The inode flag saying no set-id bits are known to be absent.
#define S_NOSEC 0x1000u


namespace {

// An attribute request travels as a set of valid bits with their values. notify_change refuses or
// rewrites it, fills in the times and hands it to the file system; inode_change_ok and
// setattr_copy are the permission check and the plain store for such handlers. The time system
// calls all convert their user data into a pair of timespecs and meet in utimes_set_common, which
// finds the inode by descriptor or path before utimes_apply builds the request.
timespec timespec_trunc(timespec t, u32 gran) {
  if (gran <= 1) return t;
  // Times are rounded down, never up: a granularity of 1000 turns 1234567 ns into 1234000, and one
  // of a full second drops the fraction.
  if (gran == 1000000000u) t.tv_nsec = 0;
  else t.tv_nsec -= t.tv_nsec % (long)gran;
  return t;
}

}  // namespace

// Growing is checked against the process limit and then the file system's maximum; only the
// process limit also sends SIGXFSZ. Shrinking, or keeping the size, is refused with -ETXTBSY on an
// active swap file.
int inode_newsize_ok(const inode *ino, loff_t offset) {
  if (ino->i_size < offset) {
    unsigned long limit = current->signal ? current->signal->rlim[RLIMIT_FSIZE].rlim_cur : RLIM_INFINITY;
    if (limit != RLIM_INFINITY && offset > (loff_t)limit) {
      send_sig(SIGXFSZ, current, 0);
      return -EFBIG;
    }
    if (offset > ino->i_sb->s_maxbytes) return -EFBIG;
  } else if (ino->i_flags & S_SWAPFILE) {
    return -ETXTBSY;
  }
  return 0;
}

// Returns 0 if the caller may make the change. The size check comes before ATTR_FORCE, so a forced
// request skips the ownership rules but not the size limits. The request itself can be altered
// here, since the set-group-id bit may be removed from its mode.
int inode_change_ok(const inode *ino, inode_attr_change *attr) {
  unsigned ia_valid = attr->ia_valid;
  if (ia_valid & ATTR_SIZE) {
    int error = inode_newsize_ok(ino, attr->ia_size);
    if (error) return error;
  }
  if (ia_valid & ATTR_FORCE) return 0;
  u32 fsuid = current_cred()->fsuid;
  if ((ia_valid & ATTR_UID) && (fsuid != ino->i_uid || attr->ia_uid != ino->i_uid) &&
      !capable_wrt_inode_uidgid(ino, CAP_CHOWN))
    return -EPERM;
  // An owner may give the file to a group they belong to, or leave its group as it is; anything
  // else needs CAP_CHOWN.
  if ((ia_valid & ATTR_GID) &&
      (fsuid != ino->i_uid || (!in_group_p(attr->ia_gid) && attr->ia_gid != ino->i_gid)) &&
      !capable_wrt_inode_uidgid(ino, CAP_CHOWN))
    return -EPERM;
  if (ia_valid & ATTR_MODE) {
    if (!inode_owner_or_capable(ino)) return -EPERM;
    // Membership is judged against the group the file will have after the change, not the one it
    // has now.
    u32 gid = (ia_valid & ATTR_GID) ? attr->ia_gid : ino->i_gid;
    if (!in_group_p(gid) && !capable_wrt_inode_uidgid(ino, CAP_FSETID)) attr->ia_mode &= (umode_t)~S_ISGID;
  }
  if ((ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) && !inode_owner_or_capable(ino))
    return -EPERM;
  return 0;
}

// Stores only the fields marked valid, without any permission check of its own. The group is
// written before the mode, so the set-group-id test below sees the new group. ATTR_SIZE is not
// acted on here.
void setattr_copy(inode *ino, const inode_attr_change *attr) {
  unsigned ia_valid = attr->ia_valid;
  u32 gran = ino->i_sb->s_time_gran;
  if (ia_valid & ATTR_UID) ino->i_uid = attr->ia_uid;
  if (ia_valid & ATTR_GID) ino->i_gid = attr->ia_gid;
  if (ia_valid & ATTR_ATIME) ino->i_atime = timespec_trunc(attr->ia_atime, gran);
  if (ia_valid & ATTR_MTIME) ino->i_mtime = timespec_trunc(attr->ia_mtime, gran);
  if (ia_valid & ATTR_CTIME) ino->i_ctime = timespec_trunc(attr->ia_ctime, gran);
  if (ia_valid & ATTR_MODE) {
    umode_t mode = attr->ia_mode;
    if (!in_group_p(ino->i_gid) && !capable_wrt_inode_uidgid(ino, CAP_FSETID)) mode &= (umode_t)~S_ISGID;
    ino->i_mode = mode;
  }
}

int notify_change(dentry *d, inode_attr_change *attr, inode **delegated) {
  inode *ino = d->d_inode;
  umode_t mode = ino->i_mode;
  unsigned ia_valid = attr->ia_valid;
  WARN_ON_ONCE(!mutex_is_locked(&ino->i_mutex));
  if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET))
    if (ino->i_flags & (S_APPEND | S_IMMUTABLE)) return -EPERM;
  // ATTR_TOUCH means "set to the current time", which write permission allows even to someone who
  // is not the owner. Append-only files accept it; immutable ones do not.
  if (ia_valid & ATTR_TOUCH) {
    if (ino->i_flags & S_IMMUTABLE) return -EPERM;
    if (!inode_owner_or_capable(ino)) {
      int error = inode_permission(ino, MAY_WRITE);
      if (error) return error;
    }
  }
  // A mode that brings in set-user-id, or set-group-id together with group execute, ends the
  // cached knowledge that the inode carries no such bits.
  if ((ia_valid & ATTR_MODE) &&
      ((attr->ia_mode & S_ISUID) || ((attr->ia_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))))
    ino->i_flags &= ~S_NOSEC;

  timespec now = current_fs_time(ino->i_sb);
  attr->ia_ctime = now;
  if (!(ia_valid & ATTR_ATIME_SET)) attr->ia_atime = now;
  if (!(ia_valid & ATTR_MTIME_SET)) attr->ia_mtime = now;
  if (ia_valid & ATTR_KILL_PRIV) {
    attr->ia_valid &= ~ATTR_KILL_PRIV;
    ia_valid &= ~ATTR_KILL_PRIV;
    // A changed program keeps no privilege its old contents were given.
    if (cap_inode_has_file_caps(d)) {
      int error = cap_inode_remove_file_caps(d);
      if (error) return error;
    }
  }
  // The kill bits derive a new mode from the current one, so a request that also supplied a mode
  // would be ambiguous.
  BUG_ON((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE));
  if ((ia_valid & ATTR_KILL_SUID) && (mode & S_ISUID)) {
    ia_valid = attr->ia_valid |= ATTR_MODE;
    attr->ia_mode = (umode_t)(mode & ~S_ISUID);
  }
  // The test uses the inode's old mode but the result builds on the step above: with both kill
  // bits, 06755 becomes 02755 and then 0755. Set-group-id without group execute is left alone.
  if ((ia_valid & ATTR_KILL_SGID) && (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
    if (!(ia_valid & ATTR_MODE)) {
      ia_valid = attr->ia_valid |= ATTR_MODE;
      attr->ia_mode = mode;
    }
    attr->ia_mode &= (umode_t)~S_ISGID;
  }
  // A request made only of kill bits that matched nothing ends here. ATTR_KILL_SUID on mode 0755
  // thus succeeds without touching even the change time.
  if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID))) return 0;
  // Delegations come with the lease layer; no inode holds one before it.
  (void)delegated;
  int error = ino->i_op->setattr ? ino->i_op->setattr(d, attr) : simple_setattr(d, attr);
  if (!error) fsnotify_change(d, ia_valid);
  return error;
}

// ---------------------------------------------------------------------------
// The time calls.

namespace {

bool nsec_valid(long nsec) {
  if (nsec == UTIME_OMIT || nsec == UTIME_NOW) return true;
  return nsec >= 0 && nsec <= 999999999;
}

// A null `times` means both now. Write access to the mount is held around the whole change and
// dropped on success and failure alike.
int utimes_apply(const path *p, timespec *times) {
  int error = mnt_want_write(p->mnt);
  if (error) return error;
  // Two "now" markers equal a null pointer, so they also get the looser ATTR_TOUCH rule instead of
  // the owner-only one.
  if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW) times = nullptr;
  inode_attr_change newattrs = {};
  newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
  if (times) {
    if (times[0].tv_nsec == UTIME_OMIT) {
      newattrs.ia_valid &= ~ATTR_ATIME;
    } else if (times[0].tv_nsec != UTIME_NOW) {
      newattrs.ia_atime = times[0];
      newattrs.ia_valid |= ATTR_ATIME_SET;
    }
    if (times[1].tv_nsec == UTIME_OMIT) {
      newattrs.ia_valid &= ~ATTR_MTIME;
    } else if (times[1].tv_nsec != UTIME_NOW) {
      newattrs.ia_mtime = times[1];
      newattrs.ia_valid |= ATTR_MTIME_SET;
    }
    // Set even for one "now" and one "omit", where neither _SET bit is present, so that
    // inode_change_ok still asks for ownership.
    newattrs.ia_valid |= ATTR_TIMES_SET;
  } else {
    newattrs.ia_valid |= ATTR_TOUCH;
  }
  inode *ino = p->dentry->d_inode;
  for (;;) {
    inode *delegated = nullptr;
    mutex_lock(&ino->i_mutex);
    error = notify_change(p->dentry, &newattrs, &delegated);
    mutex_unlock(&ino->i_mutex);
    if (!delegated) break;
    iput(delegated);
  }
  mnt_drop_write(p->mnt);
  return error;
}

}  // namespace

// With no filename and a real descriptor the times go to the open file itself, and
// AT_SYMLINK_NOFOLLOW is refused because no path is walked. In all other cases the path is looked
// up relative to dfd.
long utimes_set_common(int dfd, u32 filename, timespec *times, int flags) {
  if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))) return -EINVAL;
  if (flags & ~AT_SYMLINK_NOFOLLOW) return -EINVAL;
  if (!filename && dfd != AT_FDCWD) {
    if (flags & AT_SYMLINK_NOFOLLOW) return -EINVAL;
    fd_handle h = __fdget((unsigned)dfd);
    file *f = fd_handle_file(h);
    if (!f) return -EBADF;
    int error = utimes_apply(&f->f_path, times);
    fd_handle_put(h);
    return error;
  }
  unsigned lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
  return with_user_path(dfd, filename, lookup_flags, [&](const path *p) -> long { return utimes_apply(p, times); });
}

long sys_utime(u32 filename, u32 times) {
  timespec tv[2];
  if (times) {
    u32 t[2];
    if (copy_from_user(t, times, sizeof t)) return -EFAULT;
    tv[0] = {(long)t[0], 0};
    tv[1] = {(long)t[1], 0};
  }
  return utimes_set_common(AT_FDCWD, filename, times ? tv : nullptr, 0);
}

long sys_futimesat(int dfd, u32 filename, u32 utimes) {
  timespec tv[2];
  if (utimes) {
    s32 t[4];
    if (copy_from_user(t, utimes, sizeof t)) return -EFAULT;
    // Microseconds here: the now and omit markers are not available.
    if (t[1] >= 1000000 || t[1] < 0 || t[3] >= 1000000 || t[3] < 0) return -EINVAL;
    // The range check above keeps the product at 999999000 or less: 250000 microseconds become
    // 250000000 ns.
    tv[0] = {(long)t[0], (long)t[1] * 1000};
    tv[1] = {(long)t[2], (long)t[3] * 1000};
  }
  return utimes_set_common(dfd, filename, utimes ? tv : nullptr, 0);
}

long sys_utimes(u32 filename, u32 utimes) { return sys_futimesat(AT_FDCWD, filename, utimes); }

long sys_utimensat(int dfd, u32 filename, u32 utimes, int flags) {
  timespec tstimes[2];
  if (utimes) {
    s32 t[4];
    if (copy_from_user(t, utimes, sizeof t)) return -EFAULT;
    tstimes[0] = {(long)t[0], (long)t[1]};
    tstimes[1] = {(long)t[2], (long)t[3]};
    // Nothing to change: done, whatever the path names.
    if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT) return 0;
  }
  return utimes_set_common(dfd, filename, utimes ? tstimes : nullptr, flags);
}
