// Calls and values for the block-device checks: I/O priorities and the
// calls the shared table does not list yet.
#pragma once
#include <vu/syscall.h>

enum : long { NR_setuid_call = 4023, NR_pread64_call = 4200 };

// I/O priority: class in bits 13-15, its level below.
enum : int { IOPRIO_WHO_PROCESS = 1, IOPRIO_WHO_PGRP = 2, IOPRIO_WHO_USER = 3 };
constexpr int ioprio_value(int cls, int data) { return (cls << 13) | data; }
enum : int { IOPRIO_CLASS_NONE = 0, IOPRIO_CLASS_RT = 1, IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_IDLE = 3 };

inline long sys_ioprio_set(int which, int who, int prio) { return vu_syscall(NR_ioprio_set, which, who, prio); }
inline long sys_ioprio_get(int which, int who) { return vu_syscall(NR_ioprio_get, which, who); }
inline long sys_setuid_call(unsigned uid) { return vu_syscall(NR_setuid_call, uid); }
inline long sys_fsync(int fd) { return vu_syscall(NR_fsync, fd); }
inline long sys_pread(int fd, void *buf, size_t n, long off) {
  return vu_syscall(NR_pread64_call, fd, (long)buf, (long)n, 0, 0, off);
}
inline long sys_pwrite(int fd, const void *buf, size_t n, long off) {
  return vu_syscall(NR_pwrite64, fd, (long)buf, (long)n, 0, 0, off);
}
