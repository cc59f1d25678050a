// Raw o32 system calls for the test programs: call number in v0, up to
// four arguments in a0-a3 and three more on the stack, the result in v0 with
// a3 set on failure. vu_syscall returns the result, or the negated error
// number, so callers test for < 0 as inside the kernel. The call numbers,
// error numbers and file flags come with it.
#pragma once
#include <vu/errno.h>
#include <vu/fs.h>
#include <vu/nr.h>
#include <vu/types.h>

extern "C" long vu_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0,
                           long g = 0);

inline long sys_write(int fd, const void *buf, size_t n) {
  return vu_syscall(NR_write, fd, (long)buf, (long)n);
}
inline long sys_read(int fd, void *buf, size_t n) { return vu_syscall(NR_read, fd, (long)buf, (long)n); }
inline long sys_open(const char *path, int flags, int mode = 0) {
  return vu_syscall(NR_open, (long)path, flags, mode);
}
inline long sys_close(int fd) { return vu_syscall(NR_close, fd); }
inline long sys_getpid() { return vu_syscall(NR_getpid); }
inline long sys_getppid() { return vu_syscall(NR_getppid); }
inline long sys_execve(const char *path, char *const argv[], char *const envp[]) {
  return vu_syscall(NR_execve, (long)path, (long)argv, (long)envp);
}
inline long sys_readlink(const char *path, char *buf, size_t n) {
  return vu_syscall(NR_readlink, (long)path, (long)buf, (long)n);
}
inline long sys_lstat64(const char *path, void *st) { return vu_syscall(NR_lstat64, (long)path, (long)st); }
inline long sys_fstat64(int fd, void *st) { return vu_syscall(NR_fstat64, fd, (long)st); }
inline long sys_getdents64(int fd, void *buf, size_t n) {
  return vu_syscall(NR_getdents64, fd, (long)buf, (long)n);
}
inline long sys_reboot(unsigned magic, unsigned magic2, unsigned cmd) {
  return vu_syscall(NR_reboot, (long)magic, (long)magic2, (long)cmd);
}
// Powers the board off; returns only when the caller may not.
inline long sys_power_off() { return sys_reboot(0xfee1dead, 0x28121969, 0x4321fedc); }
