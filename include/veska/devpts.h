// The single devpts instance: indices and nodes of pseudo-terminal slaves.
#pragma once
#include <veska/idr.h>
#include <veska/types.h>

struct inode;
struct super_block;
struct file_system_type;
struct mnt;
struct tty;

constexpr u32 DEVPTS_SUPER_MAGIC = 0x1cd1;
// The most pseudo-terminals the one instance and the driver can number.
constexpr int NR_UNIX98_PTY_MAX = 1 << 20;

struct devpts_mount_opts {
  int setuid;
  int setgid;
  u32 uid;
  u32 gid;
  u16 mode;
  u16 ptmxmode;
  int newinstance;
  int max;
};

struct devpts_instance {
  ida allocated_ptys;
  devpts_mount_opts mount_opts;
  super_block *sb;
};

extern mnt *devpts_internal_mnt;
extern int devpts_pty_max, devpts_pty_reserve, devpts_pty_nr;
extern file_system_type devpts_fs_type;

[[nodiscard]] devpts_instance *devpts_sb_get();
void devpts_sb_put(devpts_instance *fsi);
[[nodiscard]] int devpts_index_alloc(devpts_instance *fsi);
void devpts_index_free(devpts_instance *fsi, int idx);
[[nodiscard]] inode *devpts_pty_node_create(devpts_instance *fsi, u32 device, int index, tty *priv);
[[nodiscard]] tty *devpts_node_tty(inode *pty_inode);
void devpts_pty_node_remove(inode *pty_inode);
// The remount step alone, for the mount options: 0 or -EINVAL.
[[nodiscard]] int devpts_sb_remount(super_block *sb, int *flags, char *data);
