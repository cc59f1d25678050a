// Process identity, priorities, limits, usage, the system's names and the
// per-process controls.
#pragma once
#include <veska/types.h>

struct task_struct;

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2)  // inside the kernel only: self and children
#define RUSAGE_THREAD 1

// Resource usage in kernel units: times in ticks, the resident set in pages.
struct rusage_k {
  u64 utime, stime;
  unsigned long maxrss, minflt, majflt, inblock, oublock, nvcsw, nivcsw;
};
void rusage_collect(task_struct *p, int who, rusage_k *out);
// Writes the 72-byte user record; 0 or -EFAULT.
[[nodiscard]] int rusage_to_user(const rusage_k *r, u32 addr);

struct rlimit;
[[nodiscard]] int rlimit_change(task_struct *task, unsigned int resource, const rlimit *new_rlim, rlimit *old_rlim);

// The ids reported for ids that are not mapped (kernel.overflowuid/gid).
extern int overflowuid, overflowgid;
// The ids written in their place to file systems that store 16-bit ids
// (fs.overflowuid/gid).
extern int fs_overflowuid, fs_overflowgid;

extern "C" {
long sys_getpid();
long sys_gettid();
long sys_getppid();
long sys_getuid();
long sys_geteuid();
long sys_getgid();
long sys_getegid();
long sys_getresuid(u32 ruid, u32 euid, u32 suid);
long sys_getresgid(u32 rgid, u32 egid, u32 sgid);
long sys_setuid(u32 uid);
long sys_setgid(u32 gid);
long sys_setreuid(u32 ruid, u32 euid);
long sys_setregid(u32 rgid, u32 egid);
long sys_setresuid(u32 ruid, u32 euid, u32 suid);
long sys_setresgid(u32 rgid, u32 egid, u32 sgid);
long sys_setfsuid(u32 uid);
long sys_setfsgid(u32 gid);
long sys_setpgid(int pid, int pgid);
long sys_getpgid(int pid);
long sys_getpgrp();
long sys_getsid(int pid);
long sys_setsid();
long sys_getpriority(int which, int who);
long sys_setpriority(int which, int who, int niceval);
long sys_getrlimit(unsigned int resource, u32 rlim);
long sys_setrlimit(unsigned int resource, u32 rlim);
long sys_prlimit64(int pid, unsigned int resource, u32 new_rlim, u32 old_rlim);
long sys_getrusage(int who, u32 ru);
// Sets *is_value when the result is the clock-tick count, which may be any
// 32-bit value: the system-call exit passes it on as a success.
long sys_times(u32 tbuf, int *is_value);
long sys_umask(int mask);
long sys_olduname(u32 name);
long sys_uname(u32 name);
long sys_newuname(u32 name);
long sys_sethostname(u32 name, int len);
long sys_setdomainname(u32 name, int len);
long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
long sys_getcpu(u32 cpu, u32 node, u32 cache);
long sys_sysinfo(u32 info);
}
