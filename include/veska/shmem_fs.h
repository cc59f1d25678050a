// tmpfs: files whose data lives only in their page cache. User mounts
// carry block and inode limits; one internal instance, never visible in
// the name space, backs memfd files, shared anonymous mappings and System V
// segments.
#pragma once
#include <veska/fs.h>
#include <veska/list.h>
#include <veska/types.h>
#include <veska/xattr.h>

struct vm_area_struct;
struct vm_ops;
struct uid_record;

constexpr u32 TMPFS_MAGIC = 0x01021994;

// Seal bits of a file (fcntl F_ADD_SEALS / F_GET_SEALS).
constexpr u32 F_SEAL_SEAL = 1, F_SEAL_SHRINK = 2, F_SEAL_GROW = 4, F_SEAL_WRITE = 8;
constexpr unsigned F_ADD_SEALS = 1033, F_GET_SEALS = 1034;
constexpr unsigned MFD_CLOEXEC = 1, MFD_ALLOW_SEALING = 2;

// An inode of the internal mount that belongs to the kernel (System V
// segments).

// Per-file flags: pages accounted one by one, or locked in memory.
constexpr u32 SHMEM_NORESERVE = 0x200000, SHMEM_LOCKED = 0x2000;

struct shmem_inode_info {
  u32 seals;
  u32 flags;
  u32 alloced;  // pages allocated to the file
  u32 swapped;  // of those, pages on swap
  list_head swaplist;
  xattr_list xattrs;  // "security." and "trusted." names
  inode vfs_inode;
};

struct shmem_sb_info {
  u32 max_blocks;  // 0: unlimited
  u64 used_blocks;
  u32 max_inodes;  // 0: unlimited
  u32 free_inodes;
  u32 uid, gid;
  umode_t mode;
  void *mpol;  // never set: there are no memory policies
};

static inline shmem_inode_info *SHMEM_I(inode *ino) { return container_of(ino, shmem_inode_info, vfs_inode); }
static inline shmem_sb_info *SHMEM_SB(super_block *sb) { return (shmem_sb_info *)sb->s_fs_info; }

// Whether the address space is a tmpfs file's.
[[nodiscard]] bool shmem_mapping(const address_space *m);

// Unlinked files of the internal mount, or an error pointer. The kernel
// variant marks the inode private (System V segments).
[[nodiscard]] file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
[[nodiscard]] file *shmem_create_kernel_file(const char *name, loff_t size, unsigned long flags);
// Gives a shared anonymous mapping a new unnamed file to live in.
[[nodiscard]] int shmem_zero_map_setup(vm_area_struct *vma);

[[nodiscard]] page *shmem_read_mapping_page_gfp(address_space *m, unsigned long index, gfp_t gfp);
void shmem_truncate_range(inode *ino, loff_t start, loff_t end);
[[nodiscard]] int shmem_set_locked(file *f, bool lock, uid_record *user);
void shmem_mapping_unlock_pages(address_space *m);
// swapoff: the file that holds swap entry `swap` takes the locked
// swap-cache page `p` back into its slot. Unlocks and releases the page;
// 0, or -ENOMEM when the slot could not take it.
int shmem_unuse(unsigned long swap, page *p);

[[nodiscard]] long shmem_add_seals(file *f, u32 seals);
[[nodiscard]] long shmem_get_seals(file *f);
[[nodiscard]] long shmem_seal_fcntl(file *f, unsigned cmd, unsigned long arg);

extern const vm_ops shmem_vm_ops;
extern file_system_type shmem_fs_type;
// The internal instance, or the error its mount gave.
extern mnt *shm_mnt;

int shmem_fs_init();
// Fills a new tmpfs super block (mount options in data).
[[nodiscard]] int shmem_fill_super(super_block *sb, void *data, int silent);
extern "C" long sys_memfd_create(u32 uname, unsigned flags);
