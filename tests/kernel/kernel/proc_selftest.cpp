// Process identity, credentials and capabilities, process groups and
// sessions, priorities, limits, usage, names and prctl, called from user
// mode with their error cases.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/nsproxy.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/timekeeping.h>
#include <veska/sched/rq.h>

#include "thread_helpers.h"
#include "um_syscall.h"

namespace {

enum : u32 {
  NR_times = 4043,
  NR_getpid = 4020,
  NR_setuid = 4023,
  NR_getuid = 4024,
  NR_getgid = 4047,
  NR_geteuid = 4049,
  NR_setpgid = 4057,
  NR_olduname = 4059,
  NR_getppid = 4064,
  NR_getpgrp = 4065,
  NR_setsid = 4066,
  NR_setreuid = 4070,
  NR_sethostname = 4074,
  NR_setrlimit = 4075,
  NR_getrlimit = 4076,
  NR_getrusage = 4077,
  NR_getpriority = 4096,
  NR_setpriority = 4097,
  NR_uname = 4109,
  NR_sysinfo = 4116,
  NR_setdomainname = 4121,
  NR_newuname = 4122,
  NR_getpgid = 4132,
  NR_setfsuid = 4138,
  NR_getsid = 4151,
  NR_setresuid = 4185,
  NR_getresuid = 4186,
  NR_prctl = 4192,
  NR_capget = 4204,
  NR_capset = 4205,
  NR_gettid = 4222,
  NR_getcpu = 4312,
  NR_prlimit64 = 4338,
};

constexpr u32 BUF = UM_DATA;
constexpr u32 BAD = UM_BAD;
constexpr u32 KERNEL_ADDR = 0x80001000;

u32 buf_word(unsigned i) { return *um_word(BUF + 4 * i); }

// Gives the running task back the credentials it had when the guard was
// made, whatever the case did to them.
struct [[nodiscard]] cred_restore_guard {
  const cred *saved;
  unsigned task_flags;
  cred_restore_guard() : saved(get_cred(current_cred())), task_flags(current->task_flags) {}
  ~cred_restore_guard() {
    cred *c = prepare_creds();
    cred tmp = *saved;
    tmp.usage = 1;
    tmp.user = get_uid(saved->user);
    tmp.group_info = get_group_info(saved->group_info);
    uid_record_put(c->user);
    put_group_info(c->group_info);
    *c = tmp;
    (void)commit_creds(c);
    put_cred(saved);
    current->task_flags = task_flags;
  }
  cred_restore_guard(const cred_restore_guard &) = delete;
  cred_restore_guard &operator=(const cred_restore_guard &) = delete;
};

// capget version 3 of the caller into BUF+8: effective, permitted,
// inheritable of words 0 and 1.
struct caps {
  u32 eff, perm, inh, eff1, perm1, inh1;
};
caps um_capget() {
  *um_word(BUF) = 0x20080522;
  *um_word(BUF + 4) = 0;
  caps c{};
  if (um_syscall(NR_capget, BUF, BUF + 8) != 0) return {~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  // um_syscall reruns from a fresh page: read back what the call wrote.
  c.eff = buf_word(2);
  c.perm = buf_word(3);
  c.inh = buf_word(4);
  c.eff1 = buf_word(5);
  c.perm1 = buf_word(6);
  c.inh1 = buf_word(7);
  return c;
}

}  // namespace

SELFTEST(proc, create_files_as_an_inode_owner) {
  cred *c = prepare_creds();
  ASSERT_TRUE(c != nullptr);
  inode ino = {};
  ino.i_uid = 1234;
  ino.i_gid = 567;
  EXPECT_EQ(set_create_files_as(c, &ino), 0);
  EXPECT_EQ(c->fsuid, 1234u);
  EXPECT_EQ(c->fsgid, 567u);
  // An owner that is not a valid id is refused and changes nothing.
  const u32 unset = (u32)-1;
  ino.i_uid = unset;
  EXPECT_EQ(set_create_files_as(c, &ino), -EINVAL);
  ino.i_uid = 1;
  ino.i_gid = unset;
  EXPECT_EQ(set_create_files_as(c, &ino), -EINVAL);
  EXPECT_EQ(c->fsuid, 1234u);
  EXPECT_EQ(c->fsgid, 567u);
  abort_creds(c);
}

SELFTEST(proc, identity_of_the_caller) {
  EXPECT_EQ(um_syscall(NR_getpid), (long)current->tgid);
  EXPECT_EQ(um_syscall(NR_gettid), (long)current->pid);
  EXPECT_EQ(um_syscall(NR_getppid), (long)current->real_parent->tgid);
  EXPECT_EQ(um_syscall(NR_getuid), 0L);
  EXPECT_EQ(um_syscall(NR_geteuid), 0L);
  EXPECT_EQ(um_syscall(NR_getgid), 0L);
  memset(um_bytes(BUF), 0xff, 12);
  EXPECT_EQ(um_syscall(NR_getresuid, BUF, BUF + 4, BUF + 8), 0L);
  EXPECT_EQ(buf_word(0), 0u);
  EXPECT_EQ(buf_word(2), 0u);
  const um_case errors[] = {
      {"getresuid bad pointer", NR_getresuid, {BUF, BAD, BUF}, -EFAULT},
      {"getresuid kernel pointer", NR_getresuid, {KERNEL_ADDR, BUF, BUF}, -EFAULT},
      {"setuid(-1)", NR_setuid, {0xffffffffu}, -EINVAL},
      {"getcpu", NR_getcpu, {BUF, BUF + 4, 0}, 0},
      {"getcpu bad pointer", NR_getcpu, {BAD, 0, 0}, -EFAULT},
  };
  UM_CHECK_CASES(errors);
}

// A process that gives up its root ids loses root's capabilities and cannot
// take root back; with keep-capabilities it keeps the permitted set only.
SELFTEST(proc, dropping_root_is_for_good) {
  cred_restore_guard restore;
  caps before = um_capget();
  EXPECT_EQ(before.eff, 0xffffffffu);
  EXPECT_EQ(before.perm1, 0x3fu);

  EXPECT_EQ(um_syscall(NR_setuid, 1000), 0L);
  EXPECT_EQ(um_syscall(NR_getuid), 1000L);
  EXPECT_EQ(um_syscall(NR_geteuid), 1000L);
  caps after = um_capget();
  EXPECT_EQ(after.eff, 0u);
  EXPECT_EQ(after.perm, 0u);
  EXPECT_EQ(after.perm1, 0u);
  const um_case no_way_back[] = {
      {"setuid(0)", NR_setuid, {0}, -EPERM},
      {"setresuid(0,0,0)", NR_setresuid, {0, 0, 0}, -EPERM},
      {"setreuid(0,0)", NR_setreuid, {0, 0}, -EPERM},
      {"sethostname", NR_sethostname, {BUF, 4}, -EPERM},
      {"setuid to itself", NR_setuid, {1000}, 0},
  };
  UM_CHECK_CASES(no_way_back);
  // capset cannot grow what was dropped.
  *um_word(BUF) = 0x20080522;
  *um_word(BUF + 4) = 0;
  for (unsigned i = 2; i < 8; i++) *um_word(BUF + 4 * i) = 0;
  *um_word(BUF + 12) = 1;  // permitted: CAP_CHOWN
  EXPECT_EQ(um_syscall(NR_capset, BUF, BUF + 8), (long)-EPERM);
}

SELFTEST(proc, keep_capabilities_across_setuid) {
  cred_restore_guard restore;
  EXPECT_EQ(um_syscall(NR_prctl, 8, 1), 0L);  // SET_KEEPCAPS
  EXPECT_EQ(um_syscall(NR_prctl, 7), 1L);
  EXPECT_EQ(um_syscall(NR_prctl, 8, 2), (long)-EINVAL);
  EXPECT_EQ(um_syscall(NR_setuid, 1000), 0L);
  caps c = um_capget();
  EXPECT_EQ(c.perm, 0xffffffffu);
  EXPECT_EQ(c.eff, 0u);
}

SELFTEST(proc, fsuid_moves_the_file_capabilities) {
  cred_restore_guard restore;
  EXPECT_EQ(um_syscall(NR_setfsuid, 1000), 0L);
  caps c = um_capget();
  EXPECT_EQ(c.eff, 0xffffffffu & ~0x0800021fu);
  EXPECT_EQ(c.eff1, 0x3fu & ~1u);
  EXPECT_EQ(um_syscall(NR_setfsuid, 0xffffffffu), 1000L);  // only reports
  EXPECT_EQ(um_syscall(NR_setfsuid, 0), 1000L);
  c = um_capget();
  EXPECT_EQ(c.eff, 0xffffffffu);
  EXPECT_EQ(c.eff1, 0x3fu);
}

SELFTEST(proc, setreuid_and_saved_ids) {
  cred_restore_guard restore;
  EXPECT_EQ(um_syscall(NR_setresuid, 1000, 1001, 1002), 0L);
  // Unprivileged now: the real uid as new effective uid leaves the saved one.
  EXPECT_EQ(um_syscall(NR_setreuid, 0xffffffffu, 1000), 0L);
  EXPECT_EQ(um_syscall(NR_getresuid, BUF, BUF + 4, BUF + 8), 0L);
  EXPECT_EQ(buf_word(0), 1000u);
  EXPECT_EQ(buf_word(1), 1000u);
  EXPECT_EQ(buf_word(2), 1002u);
  // setuid to the saved uid changes only the effective id.
  EXPECT_EQ(um_syscall(NR_setuid, 1002), 0L);
  EXPECT_EQ(um_syscall(NR_getresuid, BUF, BUF + 4, BUF + 8), 0L);
  EXPECT_EQ(buf_word(0), 1000u);
  EXPECT_EQ(buf_word(1), 1002u);
  EXPECT_EQ(um_syscall(NR_setuid, 77), (long)-EPERM);
}

SELFTEST(proc, capget_versions) {
  *um_word(BUF) = 0;
  EXPECT_EQ(um_syscall(NR_capget, BUF, 0), 0L);
  *um_word(BUF) = 0;
  EXPECT_EQ(um_syscall(NR_capget, BUF, BUF + 8), (long)-EINVAL);
  *um_word(BUF) = 0x19980330;
  *um_word(BUF + 4) = 0;
  EXPECT_EQ(um_syscall(NR_capget, BUF, BUF + 8), 0L);
  *um_word(BUF) = 0x20080522;
  *um_word(BUF + 4) = 0xffffffffu;
  EXPECT_EQ(um_syscall(NR_capget, BUF, BUF + 8), (long)-EINVAL);
  *um_word(BUF + 4) = 30000;
  EXPECT_EQ(um_syscall(NR_capget, BUF, BUF + 8), (long)-ESRCH);
  EXPECT_EQ(um_syscall(NR_capget, BAD, BUF + 8), (long)-EFAULT);
  // capset of another process.
  *um_word(BUF + 4) = 2;
  EXPECT_EQ(um_syscall(NR_capset, BUF, BUF + 8), (long)-EPERM);
}

SELFTEST(proc, ambient_and_bounding_sets) {
  cred_restore_guard restore;
  const um_case cases[] = {
      {"ambient raise without inheritable", NR_prctl, {47, 2, 0}, -EPERM},
      {"ambient bad cap", NR_prctl, {47, 1, 38}, -EINVAL},
      {"ambient is-set", NR_prctl, {47, 1, 0}, 0},
      {"ambient clear-all with args", NR_prctl, {47, 4, 1}, -EINVAL},
      {"bounding read", NR_prctl, {23, 21}, 1},
      {"bounding read bad cap", NR_prctl, {23, 38}, -EINVAL},
      {"bounding drop", NR_prctl, {24, 21}, 0},
      {"bounding read dropped", NR_prctl, {23, 21}, 0},
      {"securebits above 7", NR_prctl, {28, 0x100}, -EPERM},
      {"securebits set keep-caps lock", NR_prctl, {28, 0x30}, 0},
      {"securebits clear a lock", NR_prctl, {28, 0x10}, -EPERM},
      {"keep-caps locked", NR_prctl, {8, 0}, -EPERM},
      {"get securebits", NR_prctl, {27}, 0x30},
  };
  UM_CHECK_CASES(cases);
}

namespace {

struct session_child {
  completion started, go, checked;
  bool start_session;
  long setsid1, setsid2, getsid, getpgid, setpgid_leader;
};
session_child sc;

int session_child_main(void *) {
  complete(&sc.started);
  wait_for_completion(&sc.go);
  // The user-mode runner serves the parent; the child calls in directly.
  if (sc.start_session) {
    sc.setsid1 = sys_setsid();
    sc.setsid2 = sys_setsid();
    sc.getsid = sys_getsid(0);
    sc.getpgid = sys_getpgid(0);
    sc.setpgid_leader = sys_setpgid(0, 0);
  }
  complete(&sc.checked);
  do_exit(0);
}

long session_child_start(bool start_session) {
  init_completion(&sc.started);
  init_completion(&sc.go);
  init_completion(&sc.checked);
  sc.start_session = start_session;
  long pid = kernel_thread_start(session_child_main, nullptr, SIGCHLD);
  if (pid > 0) wait_for_completion(&sc.started);
  return pid;
}

void session_child_finish(long pid) {
  complete(&sc.go);
  wait_for_completion(&sc.checked);
  (void)kernel_wait4((int)pid, 0, 0, 0);
}

}  // namespace

SELFTEST(proc, process_groups) {
  long pid = session_child_start(false);
  ASSERT_TRUE(pid > 0);
  long my_pgrp = um_syscall(NR_getpgrp);
  // A child that has not executed anything, in our session, may move.
  EXPECT_EQ(um_syscall(NR_getpgid, (u32)pid), my_pgrp);
  EXPECT_EQ(um_syscall(NR_setpgid, (u32)pid, 0), 0L);
  EXPECT_EQ(um_syscall(NR_getpgid, (u32)pid), pid);
  EXPECT_EQ(um_syscall(NR_setpgid, (u32)pid, (u32)pid), 0L);
  const um_case cases[] = {
      {"setpgid negative group", NR_setpgid, {0, 0xffffffffu}, -EINVAL},
      {"setpgid unknown", NR_setpgid, {30000, 0}, -ESRCH},
      {"setpgid to a missing group", NR_setpgid, {(u32)pid, 30001}, -EPERM},
      {"getpgid unknown", NR_getpgid, {30000}, -ESRCH},
      {"getsid unknown", NR_getsid, {30000}, -ESRCH},
      {"setpgid of pid 2, not ours", NR_setpgid, {2, 0}, -ESRCH},
  };
  UM_CHECK_CASES(cases);
  session_child_finish(pid);
}

SELFTEST(proc, sessions) {
  long pid = session_child_start(true);
  ASSERT_TRUE(pid > 0);
  session_child_finish(pid);
  EXPECT_EQ(sc.setsid1, pid);
  EXPECT_EQ(sc.setsid2, (long)-EPERM);
  EXPECT_EQ(sc.getsid, pid);
  EXPECT_EQ(sc.getpgid, pid);
  EXPECT_EQ(sc.setpgid_leader, (long)-EPERM);
}

SELFTEST(proc, priorities) {
  long before = um_syscall(NR_getpriority, 0, 0);
  EXPECT_EQ(before, 20L - task_nice(current));
  EXPECT_EQ(um_syscall(NR_setpriority, 0, 0, 25), 0L);
  EXPECT_EQ(task_nice(current), 19);
  EXPECT_EQ(um_syscall(NR_getpriority, 0, 0), 1L);
  EXPECT_EQ(um_syscall(NR_setpriority, 0, (u32)current->pid, 5), 0L);
  EXPECT_EQ(task_nice(current), 5);
  {
    cred_restore_guard restore;
    rlimit old = current->signal->rlim[RLIMIT_NICE];
    current->signal->rlim[RLIMIT_NICE] = {0, 0};
    EXPECT_EQ(um_syscall(NR_setuid, 1000), 0L);
    EXPECT_EQ(um_syscall(NR_setpriority, 0, 0, 0), (long)-EACCES);
    EXPECT_EQ(um_syscall(NR_setpriority, 0, 0, 10), 0L);  // raising is always allowed
    current->signal->rlim[RLIMIT_NICE] = old;
  }
  const um_case cases[] = {
      {"setpriority which 3", NR_setpriority, {3, 0, 0}, -EINVAL},
      {"getpriority which 3", NR_getpriority, {3, 0}, -EINVAL},
      {"setpriority unknown pid", NR_setpriority, {0, 30000, 0}, -ESRCH},
      {"getpriority unknown user", NR_getpriority, {2, 4242}, -ESRCH},
      {"setpriority unknown group", NR_setpriority, {1, 30000, 0}, -ESRCH},
  };
  UM_CHECK_CASES(cases);
  set_user_nice(current, 20 - before);
}

SELFTEST(proc, resource_limits) {
  rlimit saved[RLIM_NLIMITS];
  memcpy(saved, current->signal->rlim, sizeof saved);
  EXPECT_EQ(um_syscall(NR_getrlimit, RLIMIT_NOFILE, BUF), 0L);
  *um_word(BUF) = 0;
  *um_word(BUF + 4) = 0x1000;
  EXPECT_EQ(um_syscall(NR_setrlimit, RLIMIT_CPU, BUF), 0L);
  // 0 would mean "never set", so it is stored as 1 s. The self-test thread
  // may have used a second of processor time by now: then the next tick
  // sends SIGXCPU and raises the soft limit by a second, at any moment.
  unsigned long cpu_cur = current->signal->rlim[RLIMIT_CPU].rlim_cur;
  EXPECT_TRUE(cpu_cur == 1 || cpu_cur == 2);
  // prlimit64: 0x80000000 stays, 2^32 - 1 and above is infinity.
  u32 *w = um_word(BUF);
  w[0] = 0, w[1] = 0x80000000u, w[2] = 0, w[3] = 0x90000000u;
  EXPECT_EQ(um_syscall(NR_prlimit64, 0, RLIMIT_STACK, BUF, BUF + 16), 0L);
  EXPECT_EQ(current->signal->rlim[RLIMIT_STACK].rlim_cur, 0x80000000UL);
  EXPECT_EQ(current->signal->rlim[RLIMIT_STACK].rlim_max, 0x90000000UL);
  w = um_word(BUF);
  w[0] = 0, w[1] = 0x1000, w[2] = 1, w[3] = 0;
  EXPECT_EQ(um_syscall(NR_prlimit64, 0, RLIMIT_DATA, BUF, 0), 0L);
  EXPECT_EQ(current->signal->rlim[RLIMIT_DATA].rlim_max, RLIM_INFINITY);
  EXPECT_EQ(um_syscall(NR_prlimit64, 0, RLIMIT_DATA, 0, BUF + 16), 0L);
  EXPECT_EQ(buf_word(4), 0u);
  EXPECT_EQ(buf_word(5), 0x1000u);
  EXPECT_EQ(buf_word(6), 0xffffffffu);
  EXPECT_EQ(buf_word(7), 0xffffffffu);
  {
    cred_restore_guard restore;
    *um_word(BUF) = 10;
    *um_word(BUF + 4) = 20;
    EXPECT_EQ(um_syscall(NR_setrlimit, RLIMIT_CORE, BUF), 0L);
    EXPECT_EQ(um_syscall(NR_setuid, 1000), 0L);
    *um_word(BUF + 4) = 21;
    EXPECT_EQ(um_syscall(NR_setrlimit, RLIMIT_CORE, BUF), (long)-EPERM);  // raising the maximum
    *um_word(BUF + 4) = 15;
    EXPECT_EQ(um_syscall(NR_setrlimit, RLIMIT_CORE, BUF), 0L);
  }
  *um_word(BUF) = 2;
  *um_word(BUF + 4) = 1;
  *um_word(BUF + 8) = 1;
  *um_word(BUF + 12) = 0x7fffffff;
  const um_case cases[] = {
      {"getrlimit 16", NR_getrlimit, {16, BUF}, -EINVAL},
      {"getrlimit bad pointer", NR_getrlimit, {RLIMIT_NOFILE, BAD}, -EFAULT},
      {"setrlimit cur above max", NR_setrlimit, {RLIMIT_CORE, BUF}, -EINVAL},
      {"setrlimit bad pointer", NR_setrlimit, {RLIMIT_CORE, BAD}, -EFAULT},
      {"nofile above nr_open", NR_setrlimit, {RLIMIT_NOFILE, BUF + 8}, -EPERM},
      {"prlimit64 unknown pid", NR_prlimit64, {30000, RLIMIT_CORE, 0, BUF}, -ESRCH},
      {"prlimit64 bad old", NR_prlimit64, {0, RLIMIT_CORE, 0, BAD}, -EFAULT},
  };
  UM_CHECK_CASES(cases);
  memcpy(current->signal->rlim, saved, sizeof saved);
}

SELFTEST(proc, usage_and_times) {
  EXPECT_EQ(um_syscall(NR_getrusage, 0, BUF), 0L);
  EXPECT_TRUE(buf_word(1) < 1000000u && buf_word(3) < 1000000u);
  EXPECT_EQ(um_syscall(NR_getrusage, 0xffffffffu, BUF), 0L);
  EXPECT_EQ(um_syscall(NR_getrusage, 1, BUF), 0L);
  EXPECT_EQ(um_syscall(NR_getrusage, 2, BUF), (long)-EINVAL);
  EXPECT_EQ(um_syscall(NR_getrusage, 0, BAD), (long)-EFAULT);
  // The result is the tick count of the moment of the call: between the
  // counts read before and after it, however long the call took.
  u32 before = (u32)get_jiffies_64();
  long t = um_syscall(NR_times, BUF);
  EXPECT_TRUE((u32)t - before <= (u32)get_jiffies_64() - before);
  EXPECT_EQ(um_syscall(NR_times, BAD), (long)-EFAULT);
  before = (u32)get_jiffies_64();
  t = um_syscall(NR_times, 0);
  EXPECT_TRUE((u32)t - before <= (u32)get_jiffies_64() - before);
}

SELFTEST(proc, names) {
  EXPECT_EQ(um_syscall(NR_newuname, BUF), 0L);
  EXPECT_STREQ((const char *)um_bytes(BUF), "Veska");
  EXPECT_STREQ((const char *)um_bytes(BUF + 65), "(none)");
  EXPECT_STREQ((const char *)um_bytes(BUF + 4 * 65), "mips");
  EXPECT_STREQ((const char *)um_bytes(BUF + 5 * 65), "(none)");
  EXPECT_STREQ((const char *)um_bytes(BUF + 2 * 65), init_uts_ns.name.release);
  EXPECT_EQ(um_syscall(NR_olduname, BUF), 0L);
  EXPECT_STREQ((const char *)um_bytes(BUF + 9 * 4), "mips");

  char saved_node[UTS_FIELD_LEN], saved_domain[UTS_FIELD_LEN];
  memcpy(saved_node, init_uts_ns.name.nodename, UTS_FIELD_LEN);
  memcpy(saved_domain, init_uts_ns.name.domainname, UTS_FIELD_LEN);
  memcpy(um_bytes(BUF), "router", 6);
  EXPECT_EQ(um_syscall(NR_sethostname, BUF, 6), 0L);
  EXPECT_STREQ(init_uts_ns.name.nodename, "router");
  EXPECT_EQ(um_syscall(NR_setdomainname, BUF, 3), 0L);
  EXPECT_STREQ(init_uts_ns.name.domainname, "rou");
  EXPECT_EQ(um_syscall(NR_sethostname, BUF, 0), 0L);
  EXPECT_STREQ(init_uts_ns.name.nodename, "");
  // The 2.6 personality.
  unsigned pers = current->personality;
  current->personality |= 0x20000;
  EXPECT_EQ(um_syscall(NR_uname, BUF), 0L);
  EXPECT_EQ(memcmp(um_bytes(BUF + 2 * 65), "2.6.64", 6), 0);
  current->personality = pers;
  const um_case cases[] = {
      {"sethostname 65", NR_sethostname, {BUF, 65}, -EINVAL},
      {"sethostname bad", NR_sethostname, {BAD, 4}, -EFAULT},
      {"setdomainname negative", NR_setdomainname, {BUF, 0xffffffffu}, -EINVAL},
      {"uname null", NR_uname, {0}, -EFAULT},
      {"newuname bad", NR_newuname, {BAD - 100}, -EFAULT},
      {"olduname kernel", NR_olduname, {KERNEL_ADDR}, -EFAULT},
  };
  UM_CHECK_CASES(cases);
  memcpy(init_uts_ns.name.nodename, saved_node, UTS_FIELD_LEN);
  memcpy(init_uts_ns.name.domainname, saved_domain, UTS_FIELD_LEN);
}

SELFTEST(proc, prctl_options) {
  char saved[TASK_COMM_LEN];
  get_task_comm(saved, current);
  memcpy(um_bytes(BUF), "a-twenty-char-name!!", 21);
  EXPECT_EQ(um_syscall(NR_prctl, 15, BUF), 0L);  // SET_NAME
  EXPECT_STREQ(current->comm, "a-twenty-char-n");
  EXPECT_EQ(um_syscall(NR_prctl, 16, BUF + 64), 0L);  // GET_NAME
  EXPECT_STREQ((const char *)um_bytes(BUF + 64), "a-twenty-char-n");
  set_task_comm(current, saved);
  int pdeath = current->pdeath_signal;
  EXPECT_EQ(um_syscall(NR_prctl, 1, 17), 0L);
  EXPECT_EQ(um_syscall(NR_prctl, 2, BUF), 0L);
  EXPECT_EQ(buf_word(0), 17u);
  current->pdeath_signal = pdeath;
  u64 slack = current->timer_slack_ns;
  EXPECT_EQ(um_syscall(NR_prctl, 29, 1234), 0L);
  EXPECT_EQ(um_syscall(NR_prctl, 30), 1234L);
  EXPECT_EQ(um_syscall(NR_prctl, 29, 0), 0L);
  EXPECT_EQ((u64)um_syscall(NR_prctl, 30), current->default_timer_slack_ns);
  current->timer_slack_ns = slack;
  unsigned flags = current->task_flags;
  const um_case cases[] = {
      {"pdeathsig 129", NR_prctl, {1, 129}, -EINVAL},
      {"get pdeathsig bad", NR_prctl, {2, BAD}, -EFAULT},
      {"set name bad", NR_prctl, {15, BAD}, -EFAULT},
      {"get timing", NR_prctl, {13}, 0},
      {"set timing 1", NR_prctl, {14, 1}, -EINVAL},
      {"mce kill early", NR_prctl, {33, 1, 1, 0}, 0},
      {"mce kill get", NR_prctl, {34, 0, 0, 0}, 1},
      {"mce kill default", NR_prctl, {33, 1, 2, 0}, 0},
      {"mce kill get default", NR_prctl, {34, 0, 0, 0}, 2},
      {"mce kill bad", NR_prctl, {33, 1, 3, 0}, -EINVAL},
      {"no new privs bad", NR_prctl, {38, 2}, -EINVAL},
      {"get no new privs", NR_prctl, {39}, 0},
      {"unknown option", NR_prctl, {1000}, -EINVAL},
  };
  UM_CHECK_CASES(cases);
  current->task_flags = flags;
}

SELFTEST(proc, umask_keeps_the_permission_bits) {
  long old = um_syscall(4060, 0xfff);
  EXPECT_EQ(um_syscall(4060, 022), 0777L);
  EXPECT_EQ(um_syscall(4060, (u32)old), 022L);
}

SELFTEST(proc, sysinfo_reports_uptime_and_memory) {
  EXPECT_EQ(um_syscall(NR_sysinfo, BUF), 0L);
  timespec64 up = ns_to_timespec64((s64)ktime_get_boottime());
  EXPECT_TRUE(buf_word(0) >= (u32)up.tv_sec && buf_word(0) <= (u32)up.tv_sec + 1);
  sysinfo_mem mem;
  si_meminfo(&mem);
  EXPECT_EQ(buf_word(13), 1u);  // bytes
  EXPECT_EQ(buf_word(4), (u32)(mem.totalram * mem.mem_unit));
  EXPECT_TRUE(buf_word(5) <= buf_word(4) && buf_word(5) > 0);
  EXPECT_EQ(buf_word(10) >> 16, (u32)nr_threads);
  EXPECT_EQ(um_syscall(NR_sysinfo, BAD - 32), (long)-EFAULT);
}

namespace {
// getppid from user mode and back: a loop of calls against the same loop
// with a no-op in their place, timed with the cycle counter (one count per
// two instructions).
UM_PROGRAM(getppid_bench,
           "li $16, 1000\n rdhwr $17, $2\n"
           "1: li $2, 4064\n syscall\n addiu $16, $16, -1\n bnez $16, 1b\n nop\n"
           "rdhwr $18, $2\n li $16, 1000\n rdhwr $19, $2\n"
           "2: li $2, 4064\n nop\n addiu $16, $16, -1\n bnez $16, 2b\n nop\n"
           "rdhwr $20, $2\n" UM_EXIT);
}  // namespace

SELFTEST(proc, getppid_roundtrip_bench) {
  um_result r = um_run(UM_CODE(getppid_bench));
  ASSERT_EXITED(r);
  EXPECT_EQ(r.regs.regs[2], 4064u);  // the no-op loop's last value
  u32 calls = r.regs.regs[18] - r.regs.regs[17];
  u32 nops = r.regs.regs[20] - r.regs.regs[19];
  EXPECT_TRUE(calls > nops);
  u32 per_call = ((calls - nops) * 2 + 500) / 1000 + 1;
  printk("syscall_getppid_roundtrip %u instructions\n", per_call);
  EXPECT_TRUE(per_call < 400);
}
