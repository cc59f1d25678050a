// Permission checks: the read-only and immutable rules, a file system's own
// permission operation when it has one, and the classic owner/group/other
// mode bits with capability overrides. No access-control lists and no
// security hooks are consulted.
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/mount.h>
#include <veska/namei.h>

// Super-block flag of a read-only instance.
#define SB_RDONLY 0x1u

bool capable_wrt_inode_uidgid(const inode *, int cap) { return capable(cap); }

int generic_permission(inode *ino, int mask) {
  unsigned mode = ino->i_mode;
  const cred *c = current_cred();
  if (c->fsuid == ino->i_uid) mode >>= 6;
  else if (in_group_p(ino->i_gid)) mode >>= 3;
  // The owner's (or group's) triple is final: others' bits never widen it.
  int want = mask & (MAY_READ | MAY_WRITE | MAY_EXEC);
  if ((want & ~(int)mode) == 0) return 0;

  if (S_ISDIR(ino->i_mode)) {
    if (capable_wrt_inode_uidgid(ino, CAP_DAC_OVERRIDE)) return 0;
    if (mask & MAY_WRITE) return -EACCES;
    if (capable_wrt_inode_uidgid(ino, CAP_DAC_READ_SEARCH)) return 0;
    return -EACCES;
  }
  // Overriding never makes a file without any execute bit executable.
  if (!(mask & MAY_EXEC) || (ino->i_mode & 0111))
    if (capable_wrt_inode_uidgid(ino, CAP_DAC_OVERRIDE)) return 0;
  if (want == MAY_READ && capable_wrt_inode_uidgid(ino, CAP_DAC_READ_SEARCH)) return 0;
  return -EACCES;
}

int __inode_permission(inode *ino, int mask) {
  if ((mask & MAY_WRITE) && (ino->i_flags & S_IMMUTABLE)) return -EACCES;
  if (!(ino->i_opflags & IOP_FASTPERM)) {
    if (ino->i_op->permission) return ino->i_op->permission(ino, mask);
    ino->i_opflags |= IOP_FASTPERM;
  }
  return generic_permission(ino, mask);
}

int inode_permission(inode *ino, int mask) {
  if ((mask & MAY_WRITE) && (ino->i_sb->s_flags & SB_RDONLY)) {
    // Devices, FIFOs and sockets stay writable: the driver decides.
    unsigned t = ino->i_mode & S_IFMT;
    if (t == S_IFREG || t == S_IFDIR || t == S_IFLNK) return -EROFS;
  }
  return __inode_permission(ino, mask);
}

bool __check_sticky(inode *dir, inode *victim) {
  u32 fsuid = current_cred()->fsuid;
  if (victim->i_uid == fsuid || dir->i_uid == fsuid) return false;
  return !capable_wrt_inode_uidgid(victim, CAP_FOWNER);
}

int dentry_may_delete(inode *dir, dentry *victim, bool isdir) {
  if (d_is_negative(victim)) return -ENOENT;
  inode *vi = d_inode(victim);
  BUG_ON(!vi || victim->d_parent->d_inode != dir);
  int err = inode_permission(dir, MAY_WRITE | MAY_EXEC);
  if (err) return err;
  if (dir->i_flags & S_APPEND) return -EPERM;
  if (check_sticky(dir, vi) || (vi->i_flags & (S_APPEND | S_IMMUTABLE | S_SWAPFILE)))
    return -EPERM;
  if (isdir) {
    if (!d_is_dir(victim)) return -ENOTDIR;
    if (IS_ROOT(victim)) return -EBUSY;
  } else if (d_is_dir(victim)) {
    return -EISDIR;
  }
  if (dir->i_flags & S_DEAD) return -ENOENT;
  if (victim->d_flags & DCACHE_NFSFS_RENAMED) return -EBUSY;
  return 0;
}

int dentry_may_create(inode *dir, dentry *child) {
  if (child->d_inode) return -EEXIST;
  if (dir->i_flags & S_DEAD) return -ENOENT;
  return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}
