// Core dumps from the kernel's side: the core-name expansion with every
// specifier, growing past its first size and the pid suffix; the output
// primitives' limit, alignment and zero filling on an unseekable file; the
// note sizes and the dump filter's choices. The user programs of the
// core-dump archive crash for real.
#include <veska/coredump.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/mm_struct.h>
#include <veska/nsproxy.h>
#include <veska/pid.h>
#include <veska/pipe.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/selftest.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include "vfs_test.h"

namespace {

// Sets the pattern (and the thread's name) for one case, restoring both.
struct pattern_scope {
  char saved[CORENAME_MAX_SIZE];
  char comm[16];
  explicit pattern_scope(const char *pat, const char *name = nullptr) {
    memcpy(saved, core_pattern, sizeof saved);
    strscpy(core_pattern, pat, sizeof core_pattern);
    get_task_comm(comm, current);
    if (name) set_task_comm(current, name);
  }
  ~pattern_scope() {
    memcpy(core_pattern, saved, sizeof saved);
    set_task_comm(current, comm);
  }
};

// The expansion of pat for signal 6 and dumpable mode 1; kfree the result.
char *expand(const char *pat, int *ispipe, const char *name = nullptr) {
  pattern_scope s(pat, name);
  siginfo info{};
  info.si_signo = 6;
  core_params cprm{};
  cprm.siginfo = &info;
  cprm.mm_flags = 1;
  core_name cn{};
  *ispipe = format_corename(&cn, &cprm);
  if (*ispipe < 0) {
    kfree(cn.corename);
    return nullptr;
  }
  return cn.corename;
}

}  // namespace

SELFTEST(coredump, name_specifiers) {
  int tgid = task_tgid_vnr(current);
  unsigned long lim = current->signal->rlim[RLIMIT_CORE].rlim_cur;
  char want[256];
  struct {
    const char *pat, *fmt;
  } cases[] = {
      {"c-%%-%s-%d-%u-%g", "c-%-6-1-0-0"},
      {"%p.%P.%i", nullptr},  // filled below: the numbers
      {"x%", "x"},             // a trailing '%' ends the pattern
      {"a%qb%", "ab"},         // unknown specifiers produce nothing
  };
  for (auto &c : cases) {
    int pipe = -1;
    char *got = expand(c.pat, &pipe);
    if (c.fmt)
      strscpy(want, c.fmt, sizeof want);
    else
      snprintf(want, sizeof want, "%d.%d.%d", tgid, tgid, task_pid_vnr(current));
    EXPECT_STREQ(got, want);
    EXPECT_EQ(pipe, 0);
    kfree(got);
  }
  int pipe = -1;
  char *got = expand("%c", &pipe);
  snprintf(want, sizeof want, "%lu", lim);
  EXPECT_STREQ(got, want);
  kfree(got);
  // Escaped: '/' in the command name, the host name or the missing path.
  got = expand("%e|%E", &pipe, "a/b");
  EXPECT_STREQ(got, "a!b|a!b (path unknown)");
  kfree(got);
  got = expand("%h", &pipe);
  strscpy(want, utsname()->nodename, sizeof want);
  for (char *p = want; *p; p++)
    if (*p == '/') *p = '!';
  EXPECT_STREQ(got, want);
  kfree(got);
  // A command: the '|' is dropped and no pid suffix is added.
  int saved = core_uses_pid;
  core_uses_pid = 1;
  got = expand("|/bin/x %e", &pipe, "nm");
  EXPECT_EQ(pipe, 1);
  EXPECT_STREQ(got, "/bin/x nm");
  kfree(got);
  got = expand("core", &pipe);
  snprintf(want, sizeof want, "core.%d", tgid);
  EXPECT_STREQ(got, want);
  kfree(got);
  got = expand("core-%p", &pipe);
  snprintf(want, sizeof want, "core-%d", tgid);
  EXPECT_STREQ(got, want);
  kfree(got);
  core_uses_pid = saved;
}

SELFTEST(coredump, name_grows_past_its_first_size) {
  char pat[CORENAME_MAX_SIZE] = "";
  for (int i = 0; i < 60; i++) strcat(pat, "%e");
  int pipe = -1;
  char *got = expand(pat, &pipe, "abcdefghij");
  ASSERT_TRUE(got != nullptr);
  EXPECT_EQ(strlen(got), (size_t)600);
  EXPECT_EQ(memcmp(got + 590, "abcdefghij", 10), 0);
  kfree(got);
}

SELFTEST(coredump, output_limit_alignment_and_zero_fill) {
  kernel_buffers g;
  file *f[2];
  ASSERT_TRUE(pipe_files_create(f, 0) == 0);
  core_params cprm{};
  cprm.file = f[1];
  cprm.limit = 12;
  EXPECT_EQ(dump_emit(&cprm, "abcdefg", 7), 1);
  EXPECT_EQ(dump_emit(&cprm, "toolong", 6), 0);  // 13 > 12: nothing written
  EXPECT_EQ(cprm.written, 7);
  EXPECT_EQ(dump_align(&cprm, 3), 0);  // not a power of two
  EXPECT_EQ(dump_align(&cprm, 4), 1);  // a pipe cannot seek: one zero byte
  EXPECT_EQ(cprm.written, 8);
  EXPECT_EQ(dump_align(&cprm, 8), 1);
  EXPECT_EQ(cprm.written, 8);
  EXPECT_EQ(dump_skip(&cprm, 4), 1);
  EXPECT_EQ(dump_skip(&cprm, 1), 0);
  EXPECT_EQ(cprm.written, 12);
  char buf[16];
  loff_t pos = 0;
  EXPECT_EQ(vfs_read(f[0], buf, sizeof buf, &pos), 12);
  EXPECT_EQ(memcmp(buf, "abcdefg\0\0\0\0\0", 12), 0);
  // The comparison is unsigned and 64-bit: no wrap past the limit.
  cprm.limit = 0xfffffffful;
  cprm.written = 0xfffffff8ll;
  EXPECT_EQ(dump_emit(&cprm, buf, 16), 0);
  fput(f[0]);
  fput(f[1]);
  fput_flush_delayed();
}

SELFTEST(coredump, note_sizes) {
  memelfnote n[] = {{"CORE", 1, 256, nullptr}, {"VESKA", 0x400, 5, nullptr}, {"AB", 6, 0, nullptr}};
  EXPECT_EQ(elf_note_size(&n[0]), 12 + 8 + 256);
  EXPECT_EQ(elf_note_size(&n[1]), 12 + 8 + 8);
  EXPECT_EQ(elf_note_size(&n[2]), 12 + 4);
}

namespace {

const char *special_name(vm_area_struct *) { return "[special]"; }
constinit const vm_ops named_ops = {.name = special_name};

}  // namespace

SELFTEST(coredump, filter_choices) {
  constexpr unsigned long deflt = 0x8c;  // filter bits 0, 1 and 5
  anon_vma *some = (anon_vma *)&deflt;   // only tested for presence
  struct {
    unsigned long flags;
    bool anon, named;
    unsigned long filter, want;
  } cases[] = {
      {VM_READ | VM_WRITE, true, false, deflt, 0x3000},  // private with anonymous pages
      {VM_READ | VM_WRITE, false, false, deflt, 0},      // never touched, no file
      {VM_READ | VM_WRITE, true, false, 0, 0},           // filter bit 0 off
      {VM_READ | VM_DONTDUMP, true, false, deflt, 0},
      {VM_READ | VM_IO, true, false, deflt, 0},
      {VM_READ | VM_DONTDUMP, false, true, 0, 0x3000},  // a special name wins
      {VM_READ | VM_SHARED, false, false, deflt, 0x3000},  // shared anonymous: bit 1
      {VM_READ | VM_SHARED, false, false, 0x4, 0},
      {VM_READ | VM_HUGETLB, true, false, deflt, 0x3000},  // private huge pages: bit 5
      {VM_READ | VM_HUGETLB | VM_SHARED, true, false, deflt, 0},
      {VM_READ | VM_HUGETLB | VM_SHARED, true, false, 0x100, 0x3000},
  };
  for (auto &c : cases) {
    vm_area_struct m{};
    m.vm_start = 0x10000;
    m.vm_end = 0x13000;
    m.vm_flags = c.flags;
    m.anon_vma = c.anon ? some : nullptr;
    m.vm_ops = c.named ? &named_ops : nullptr;
    EXPECT_EQ(vma_dump_size(&m, c.filter | 1), c.want);
  }
}

SELFTEST(coredump, signal_helpers) {
  // The self-tests may run as the unkillable init, which drops signals
  // with default handlers: a handler the thread never runs keeps them
  // queued. Ignoring one again drops what is queued.
  constexpr u32 never_run = 0x00400000;
  kernel_sigaction(SIGUSR1, never_run);
  EXPECT_EQ(send_sig(SIGUSR1, current, 1), 0);
  EXPECT_TRUE(sigismember(&current->pending.signal, SIGUSR1));
  kernel_sigaction(SIGUSR1, SIG_IGN);
  EXPECT_FALSE(sigismember(&current->pending.signal, SIGUSR1));

  // Queued timer signals go, other entries of the same number stay.
  kernel_sigaction(40, never_run);
  kernel_sigaction(41, never_run);
  siginfo timer{}, queued{};
  timer.si_signo = 40;
  timer.si_code = (int)(__SI_TIMER | (SI_TIMER & 0xffff));
  queued.si_signo = 41;
  queued.si_code = SI_QUEUE;
  EXPECT_EQ(send_sig_info(40, &timer, current), 0);
  EXPECT_EQ(send_sig_info(41, &timer, current), 0);
  EXPECT_EQ(send_sig_info(41, &queued, current), 0);
  signals_flush_current();
  EXPECT_FALSE(sigismember(&current->pending.signal, 40));
  EXPECT_TRUE(sigismember(&current->pending.signal, 41));

  // Saved credentials: a stranger's user signal is refused, the kernel's
  // passes, signal 0 only checks, and numbers above 128 are invalid.
  cred *c = prepare_creds();
  ASSERT_TRUE(c != nullptr);
  c->uid = c->euid = 4321;
  struct pid *me = task_pid(current);
  EXPECT_EQ(kill_pid_info_as_cred(41, SEND_SIG_NOINFO, me, c), -EPERM);
  EXPECT_EQ(kill_pid_info_as_cred(0, SEND_SIG_NOINFO, me, c), -EPERM);
  EXPECT_EQ(kill_pid_info_as_cred(129, SEND_SIG_PRIV, me, c), -EINVAL);
  c->uid = 0;
  EXPECT_EQ(kill_pid_info_as_cred(0, SEND_SIG_NOINFO, me, c), 0);
  c->uid = 4321;
  EXPECT_EQ(kill_pid_info_as_cred(40, SEND_SIG_PRIV, me, c), 0);
  EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, 40));
  abort_creds(c);
  flush_signals(current);
  static const int used[] = {SIGUSR1, 40, 41};
  for (int sig : used) kernel_sigaction(sig, SIG_DFL);
}
