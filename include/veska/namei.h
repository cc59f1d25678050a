// Path names and the path walk: copying names in, splitting them into
// components, resolving each through the dentry cache, crossing mounts,
// following symbolic links (at most 40 per walk, nested walks included),
// and the permission checks every step makes.
//
//   path p;
//   int err = kern_path("/dev/console", LOOKUP_FOLLOW, &p);
//   if (err) return err;
//   ... use p.dentry ...
//   path_put(&p);
//
// Every lookup returns a referenced path; the caller drops it.
#pragma once
#include <veska/dcache.h>
#include <veska/fs.h>

// Permission masks of inode_permission. Only the low three take part in the
// mode-bit comparison.
#define MAY_EXEC 0x01
#define MAY_WRITE 0x02
#define MAY_READ 0x04
#define MAY_APPEND 0x08
#define MAY_ACCESS 0x10
#define MAY_OPEN 0x20
#define MAY_CHDIR 0x40
#define MAY_NOT_BLOCK 0x80

// inode::i_opflags: the inode has no permission operation (learned once).
#define IOP_FASTPERM 0x1
#define IOP_LOOKUP 0x2
#define IOP_NOFOLLOW 0x4

// Inode flag of a removed directory.
#define S_DEAD 0x10u

// Capabilities the checks use.
#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_SYS_CHROOT 18
#define CAP_SYS_TTY_CONFIG 26
#define CAP_MKNOD 27

[[nodiscard]] int inode_permission(inode *ino, int mask);
[[nodiscard]] int __inode_permission(inode *ino, int mask);
[[nodiscard]] int generic_permission(inode *ino, int mask);
bool __check_sticky(inode *dir, inode *victim);
static inline bool check_sticky(inode *dir, inode *victim) {
  return (dir->i_mode & S_ISVTX) && __check_sticky(dir, victim);
}
[[nodiscard]] int dentry_may_delete(inode *dir, dentry *victim, bool isdir);
[[nodiscard]] int dentry_may_create(inode *dir, dentry *child);
// The capability over an inode: held, and the inode's owner and group are
// mapped in the caller's user namespace (always, with one namespace).
bool capable_wrt_inode_uidgid(const inode *ino, int cap);
