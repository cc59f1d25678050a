// The file-system calls the initramfs unpacker makes, each the system call
// of the same name run on kernel memory (the init thread's address limit
// lets the calls take kernel pointers). Results are those of the calls: 0,
// a descriptor or a count, or a negated error number. Kept apart from the
// archive parser so that the parser builds on its own.
#pragma once
#include <veska/types.h>

namespace initramfs_vfs {

// The file type bits (S_IFMT) of what is at the path, not following a
// final symbolic link; a negated error number when nothing is there.
long lstat_type(const char *path);
long unlink(const char *path);
long rmdir(const char *path);
// Opens the path write-only, creating it with `mode`; truncated unless
// `keep` (the file was just made as a second name of an earlier one).
long open_for_write(const char *path, unsigned mode, bool keep);
long write(int fd, const char *buf, size_t count);
long close(int fd);
long fchown(int fd, u32 uid, u32 gid);
long fchmod(int fd, unsigned mode);
long ftruncate(int fd, unsigned long length);
long mkdir(const char *path, unsigned mode);
long chown(const char *path, u32 uid, u32 gid);
long lchown(const char *path, u32 uid, u32 gid);
long chmod(const char *path, unsigned mode);
// `dev` in the external 32-bit form.
long mknod(const char *path, unsigned mode, u32 dev);
long symlink(const char *target, const char *path);
long link(const char *old_path, const char *new_path);
// Access and modification time := mtime (nanoseconds 0), on the path
// itself when it is a symbolic link.
long set_times(const char *path, s64 mtime);

}  // namespace initramfs_vfs
