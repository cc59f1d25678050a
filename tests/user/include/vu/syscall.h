// Raw o32 system calls for the test programs: call number in v0, up to
// four arguments in a0-a3 and three more on the stack, the result in v0 with
// a3 set on failure. vu_syscall returns the result, or the negated error
// number, so callers test for < 0 as inside the kernel.
#pragma once
#include <vu/types.h>

extern "C" long vu_syscall(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0,
                           long g = 0);

// Call numbers: 4000 + the slot of the o32 table.
enum : long {
  NR_exit = 4001,
  NR_fork = 4002,
  NR_read = 4003,
  NR_write = 4004,
  NR_open = 4005,
  NR_close = 4006,
  NR_waitpid = 4007,
  NR_link = 4009,
  NR_unlink = 4010,
  NR_execve = 4011,
  NR_chdir = 4012,
  NR_mknod = 4014,
  NR_chmod = 4015,
  NR_lchown = 4016,
  NR_lseek = 4019,
  NR_getpid = 4020,
  NR_mount = 4021,
  NR_setuid = 4023,
  NR_getuid = 4024,
  NR_access = 4033,
  NR_kill = 4037,
  NR_rename = 4038,
  NR_mkdir = 4039,
  NR_rmdir = 4040,
  NR_dup = 4041,
  NR_brk = 4045,
  NR_getgid = 4047,
  NR_ioctl = 4054,
  NR_umount2 = 4052,
  NR_setpgid = 4057,
  NR_umask = 4060,
  NR_dup2 = 4063,
  NR_getppid = 4064,
  NR_setsid = 4066,
  NR_symlink = 4083,
  NR_readlink = 4085,
  NR_reboot = 4088,
  NR_munmap = 4091,
  NR_truncate = 4092,
  NR_ftruncate = 4093,
  NR_fchmod = 4094,
  NR_fchown = 4095,
  NR_wait4 = 4114,
  NR_statfs = 4099,
  NR_fsync = 4118,
  NR_uname = 4122,
  NR_fchdir = 4133,
  NR_getdents = 4141,
  NR_readv = 4145,
  NR_writev = 4146,
  NR_nanosleep = 4166,
  NR_pwrite64 = 4201,
  NR_mmap2 = 4210,
  NR_stat64 = 4213,
  NR_lstat64 = 4214,
  NR_fstat64 = 4215,
  NR_getdents64 = 4219,
  NR_gettid = 4222,
  NR_setxattr = 4224,
  NR_lsetxattr = 4225,
  NR_getxattr = 4227,
  NR_lgetxattr = 4228,
  NR_listxattr = 4230,
  NR_llistxattr = 4231,
  NR_removexattr = 4233,
  NR_exit_group = 4246,
  NR_clock_gettime = 4263,
  NR_openat = 4288,
  NR_mkdirat = 4289,
  NR_mknodat = 4290,
  NR_fchownat = 4291,
  NR_unlinkat = 4294,
  NR_symlinkat = 4297,
  NR_readlinkat = 4298,
  NR_fchmodat = 4299,
  NR_faccessat = 4300,
  NR_ioprio_set = 4314,
  NR_ioprio_get = 4315,
  NR_utimensat = 4316,
  NR_renameat2 = 4351,
};

// Open flags and modes as this kernel's o32 interface has them.
enum : int {
  O_RDONLY = 0x0,
  O_WRONLY = 0x1,
  O_RDWR = 0x2,
  O_APPEND = 0x8,
  O_NONBLOCK = 0x80,
  O_CREAT = 0x100,
  O_TRUNC = 0x200,
  O_EXCL = 0x400,
  O_NOCTTY = 0x800,
  O_DIRECTORY = 0x10000,
  O_NOFOLLOW = 0x20000,
  O_CLOEXEC = 0x80000,
};
constexpr int AT_FDCWD = -100;
constexpr int AT_SYMLINK_NOFOLLOW = 0x100;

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
