// Writing cached data back: the sync family of system calls and the
// kernel's own entries into it.
#pragma once
#include <veska/types.h>

struct file;
struct super_block;

// Caller holds sb->s_umount.
int sync_filesystem(super_block *sb);
int vfs_fsync_range(file *f, loff_t start, loff_t end, int datasync);
int vfs_fsync(file *f, int datasync);
// Safe from any context: queues the work and returns.
void emergency_sync_schedule();

extern "C" {
long sys_sync();
long sys_syncfs(unsigned int fd);
long sys_fsync(unsigned int fd);
long sys_fdatasync(unsigned int fd);
long sys_sync_file_range(unsigned int fd, u32 pad, u32 off_hi, u32 off_lo, u32 len_hi, u32 len_lo, unsigned int flags);
}
