// /init of the core-dump archive: children crash with a null-pointer write
// under different settings, and the parent checks which core files appear,
// their names and headers, the wait status, and the helper program started
// for a "|" pattern. One core is written to the console as hex lines
// between markers (all-zero lines left out) for the host's debugger.
#include <vu/file.h>
#include <vu/sched.h>
#include <vu/signal.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/thread.h>
#include <vu/time.h>

namespace {

struct record {
  int a[9];
  int field;  // at 0x24: the faulting address when the record is null
};
static_assert(__builtin_offsetof(record, field) == 0x24);

// Read at run time, so the compiler cannot see the null pointer.
record *volatile null_record = nullptr;

__attribute__((noinline)) void crash_in_named_function(int v) { null_record->field = v; }

long sys_mount(const char *dev, const char *dir, const char *type) {
  return vu_syscall(NR_mount, (long)dev, (long)dir, (long)type, 0, 0);
}
long sys_mkdir(const char *p, int mode) { return vu_syscall(NR_mkdir, (long)p, mode); }

void set_core_limit(unsigned long v) {
  unsigned long lim[2] = {v, 0x7fffffff};
  vu_syscall(NR_setrlimit, RLIMIT_CORE, (long)lim);
}

bool set_pattern(const char *p) { return write_file("/proc/sys/kernel/core_pattern", p) == (long)strlen(p); }

struct stat64_view {
  unsigned st_dev, pad0[3];
  unsigned long long st_ino;
  unsigned st_mode, st_nlink, st_uid, st_gid, st_rdev, pad1[3];
  long long st_size;
  unsigned rest[12];
};

// -1 when the file does not exist, else its size; mode and owner out.
long long file_size(const char *path, unsigned *mode = nullptr, unsigned *uid = nullptr) {
  stat64_view st;
  if (sys_lstat64(path, &st) < 0) return -1;
  if (mode) *mode = st.st_mode;
  if (uid) *uid = st.st_uid;
  return st.st_size;
}

enum crash_how { PLAIN, SETUID_FIRST, NAMED, MAPPED };

// Forks a child that crashes; its wait status. The child raises its core
// limit to `limit` first and, for NAMED, renames itself.
int crash_child(unsigned long limit, crash_how how, const char *name, long *pid_out) {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    set_core_limit(limit);
    if (how == NAMED) vu_syscall(NR_prctl, PR_SET_NAME, (long)name);
    if (how == SETUID_FIRST) vu_syscall(NR_setresuid, 1000, 1000, 1000);
    if (how == MAPPED) {
      // A file mapping, for the core's list of mapped files.
      long fd = sys_open("/bin/core_helper", O_RDONLY);
      vu_syscall(NR_mmap2, 0, 8192, 1 /* PROT_READ */, 2 /* MAP_PRIVATE */, fd, 0);
    }
    crash_in_named_function(7);
    vu_syscall(NR_exit, 99);
  }
  if (pid_out) *pid_out = pid;
  int status = -1;
  vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  return status;
}

bool read_header(const char *path, unsigned char *h, int n) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return false;
  long got = sys_read((int)fd, h, n);
  sys_close((int)fd);
  return got == n;
}

// The core as "CORE <offset> <hex>" lines of 64 bytes, zero lines left out.
void emit_core(const char *path) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return;
  static unsigned char chunk[4096];
  static char line[256];
  static const char hex[] = "0123456789abcdef";
  long off = 0;
  printf("COREDUMP-BEGIN %s\n", path);
  for (;;) {
    long n = sys_read((int)fd, chunk, sizeof chunk);
    if (n <= 0) break;
    for (long i = 0; i < n; i += 64) {
      long len = n - i < 64 ? n - i : 64;
      bool zero = true;
      for (long j = 0; j < len; j++) zero &= chunk[i + j] == 0;
      if (zero) continue;
      int p = snprintf(line, sizeof line, "CORE %lx ", off + i);
      for (long j = 0; j < len; j++) {
        line[p++] = hex[chunk[i + j] >> 4];
        line[p++] = hex[chunk[i + j] & 15];
      }
      line[p++] = '\n';
      sys_write(1, line, (size_t)p);
    }
    off += n;
  }
  printf("COREDUMP-END %ld\n", off);
  sys_close((int)fd);
}

bool dumped(int status) { return (status & 0x7f) == SIGSEGV && (status & 0x80); }

// A task sharing this address space running fn on its own stack: a thread
// (CLONE_THREAD) or a process of its own (CLONE_VM only).
char stacks[2][4096] __attribute__((aligned(8)));
long spawn(long flags, long (*fn)(long), char *stack) {
  return vu_clone_call(flags, fn, 0, stack + sizeof stacks[0] - 32);
}

long sleeper(long) {
  sleep_ms(20000);
  return 0;
}

// The types and first words of the notes of a core file.
int core_notes(const char *path, unsigned *types, unsigned *first_words, int max) {
  static unsigned char buf[8192];
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return -1;
  long n = sys_read((int)fd, buf, sizeof buf);
  sys_close((int)fd);
  auto word = [&](long at) -> unsigned {
    return at + 4 <= n ? (unsigned)buf[at] << 24 | buf[at + 1] << 16 | buf[at + 2] << 8 | buf[at + 3] : 0;
  };
  long phoff = (long)word(28);
  long off = (long)word(phoff + 4), end = off + (long)word(phoff + 16);  // the first header: PT_NOTE
  int count = 0;
  while (off < end && off + 12 <= n && count < max) {
    unsigned namesz = word(off), descsz = word(off + 4);
    types[count] = word(off + 8);
    long desc = off + 12 + ((namesz + 3) & ~3u);
    first_words[count++] = word(desc + 24);  // for a status note: the thread number
    off = desc + ((descsz + 3) & ~3u);
  }
  return count;
}

void check_file_cores() {
  char name[300];
  long pid;

  // No core with the default limit of 0.
  int st = crash_child(0, PLAIN, nullptr, &pid);
  TAP_EQ(st, SIGSEGV, "RLIMIT_CORE 0: killed by SIGSEGV without a core");
  TAP_EQ(file_size("/cores/cwd/core"), -1, "RLIMIT_CORE 0 leaves no core file");
  // Below the ELF minimum of one page.
  st = crash_child(100, PLAIN, nullptr, &pid);
  TAP_EQ(file_size("/cores/cwd/core"), -1, "RLIMIT_CORE below 4096 leaves no core file");

  // The default pattern "core" in the working directory, then with the pid.
  st = crash_child(0x7fffffff, PLAIN, nullptr, &pid);
  tap_ok(dumped(st), "the crash reports WCOREDUMP in the wait status (%x)", st);
  unsigned mode = 0, uid = 99;
  long long size = file_size("/cores/cwd/core", &mode, &uid);
  tap_ok(size > 4096 && (mode & 07777) == 0600 && uid == 0, "\"core\" in the working directory, mode 0600 (size %lld mode %o)",
         size, mode);
  unsigned char h[52];
  tap_ok(read_header("/cores/cwd/core", h, 52) && memcmp(h, "\177ELF\1\2\1", 7) == 0 && h[16] == 0 && h[17] == 4 &&
             h[18] == 0 && h[19] == 8,
         "the core is a 32-bit big-endian MIPS ELF core file");
  write_file("/proc/sys/kernel/core_uses_pid", "1");
  st = crash_child(0x7fffffff, PLAIN, nullptr, &pid);
  snprintf(name, sizeof name, "/cores/cwd/core.%ld", pid);
  tap_ok(dumped(st) && file_size(name) > 0, "core_uses_pid appends the process number (%s)", name);
  write_file("/proc/sys/kernel/core_uses_pid", "0");

  // The expansions: %p %s %% and the escaped %e; a trailing '%' and an
  // unknown one produce nothing.
  set_pattern("/cores/c-%p-%s-%%-%z-%e%");
  st = crash_child(0x7fffffff, NAMED, "sl/ash", &pid);
  snprintf(name, sizeof name, "/cores/c-%ld-11-%%--sl!ash", pid);
  tap_ok(dumped(st) && file_size(name) > 0, "%%p %%s %%%% %%e expand to %s", name);
  long t0[2], t1[2];
  vu_syscall(NR_clock_gettime, 0, (long)t0);
  set_pattern("/cores/t-%t");
  st = crash_child(0x7fffffff, PLAIN, nullptr, &pid);
  vu_syscall(NR_clock_gettime, 0, (long)t1);
  bool found = false;
  for (long s = t0[0]; s <= t1[0] && !found; s++) {
    snprintf(name, sizeof name, "/cores/t-%ld", s);
    found = file_size(name) > 0;
  }
  tap_ok(dumped(st) && found, "%%t expands to the time of the crash in seconds");

  // A name longer than the pattern's 128 bytes grows the buffer.
  char pat[160] = "/cores/";
  for (int i = 0; i < 50; i++) strcat(pat, "%e");
  set_pattern(pat);
  st = crash_child(0x7fffffff, NAMED, "abcd", &pid);
  strcpy(name, "/cores/");
  for (int i = 0; i < 50; i++) strcat(name, "abcd");
  tap_ok(dumped(st) && file_size(name) > 0, "an expansion beyond 128 bytes makes a 207-byte name");

  // An over-long pattern is cut to 127 characters.
  char longpat[201];
  memset(longpat, 'x', 200);
  longpat[0] = '/';
  longpat[200] = '\0';
  set_pattern(longpat);
  char back[300];
  long n = read_file("/proc/sys/kernel/core_pattern", back, sizeof back);
  TAP_EQ(n, 128, "an over-long pattern reads back as 127 characters and a newline");

  // A process that changed identity (suid_dumpable 0) is not dumpable.
  set_pattern("/cores/setuid-core");
  st = crash_child(0x7fffffff, SETUID_FIRST, nullptr, &pid);
  tap_ok((st & 0x7f) == SIGSEGV && !(st & 0x80) && file_size("/cores/setuid-core") == -1,
         "after a change of identity no core is written (%x)", st);

  // suid_dumpable 2: such a process dumps as root, only to absolute paths.
  write_file("/proc/sys/fs/suid_dumpable", "2");
  set_pattern("core");  // warned about: relative with suid_dumpable 2
  st = crash_child(0x7fffffff, SETUID_FIRST, nullptr, &pid);
  tap_ok((st & 0x7f) == SIGSEGV && !(st & 0x80), "suid_dumpable 2 refuses a relative core name (%x)", st);
  set_pattern("/cores/suid-core");
  st = crash_child(0x7fffffff, SETUID_FIRST, nullptr, &pid);
  uid = 99;
  tap_ok(dumped(st) && file_size("/cores/suid-core", nullptr, &uid) > 0 && uid == 0,
         "suid_dumpable 2 dumps to an absolute path, owned by root (uid %u)", uid);
  write_file("/proc/sys/fs/suid_dumpable", "0");

  // The core for the debugger.
  set_pattern("/cores/gdb-core");
  st = crash_child(0x7fffffff, MAPPED, nullptr, &pid);
  tap_ok(dumped(st) && file_size("/cores/gdb-core") > 0, "the core for the debugger is written");
  emit_core("/cores/gdb-core");
}

void check_thread_cores() {
  set_pattern("/cores/threads-core");
  long t0[2], t1[2];
  vu_syscall(NR_clock_gettime, 1, (long)t0);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    set_core_limit(0x7fffffff);
    spawn(CLONE_VM | CLONE_SIGHAND | CLONE_THREAD, sleeper, stacks[0]);
    spawn(CLONE_VM | SIGCHLD, sleeper, stacks[1]);
    sleep_ms(50);
    crash_in_named_function(3);
  }
  int st = -1;
  vu_syscall(NR_wait4, pid, (long)&st, 0, 0);
  vu_syscall(NR_clock_gettime, 1, (long)t1);
  tap_ok(dumped(st) && t1[0] - t0[0] < 10, "a crash with a sleeping thread and a sharer dumps at once (%x)", st);
  unsigned types[16], words[16];
  int n = core_notes("/cores/threads-core", types, words, 16);
  int status_notes = 0;
  for (int i = 0; i < n; i++) status_notes += types[i] == 1;
  TAP_EQ(status_notes, 3, "the core has a status note for each stopped task");
  // Status, process, signal, auxiliary vector, mapped files (the program's
  // own segments), floating point; then the next task's status.
  if (!tap_ok(n >= 8 && types[0] == 1 && (long)words[0] == pid && types[1] == 3 && types[4] == 0x46494c45 &&
                  types[5] == 2 && types[6] == 1 && (long)words[6] != pid && types[7] == 2,
              "the dumping thread's notes come first, then the others'"))
    for (int i = 0; i < n; i++) tap_diag("  note %d: type %x word %u", i, types[i], words[i]);
  // The sharer was a child of the dead process: it is init's to reap now.
  for (int i = 0; i < 20 && vu_syscall(NR_wait4, -1, 0, 1, 0) >= 0; i++) {
  }
}

void check_pipe_cores() {
  long pid;
  set_pattern("|/bin/core_helper %e pid=%p  sig=%s");
  int st = crash_child(0x7fffffff, NAMED, "two  spaces x", &pid);
  tap_ok(dumped(st), "a pipe dump counts as dumped (%x)", st);
  char got[512];
  long n = -1;
  for (int i = 0; i < 100 && n < 0; i++) {
    n = read_file("/cores/helper.out", got, sizeof got);
    if (n < 0) sleep_ms(50);
  }
  char want[256];
  snprintf(want, sizeof want, "argc=4\n/bin/core_helper\ntwo  spaces x\npid=%ld\nsig=11\nelf=1\n", pid);
  tap_ok(n > 0 && strncmp(got, want, strlen(want)) == 0, "the helper got the expanded arguments and the core");
  if (n > 0) tap_diag("helper: %s", got);
  tap_ok(n > 0 && strstr(got, "bytes=") && !strstr(got, "bytes=0\n"), "the helper read the dump on its input");

  // With core_pipe_limit the dumper waits until the helper has closed its
  // input; this helper writes its record before it exits, so the record is
  // there as soon as the crashed child has been waited for.
  vu_syscall(NR_unlink, (long)"/cores/helper.out");
  write_file("/proc/sys/kernel/core_pipe_limit", "1");
  st = crash_child(0x7fffffff, PLAIN, nullptr, &pid);
  tap_ok(dumped(st) && file_size("/cores/helper.out") > 0, "with core_pipe_limit the dump waits for the helper");
  write_file("/proc/sys/kernel/core_pipe_limit", "0");

  // RLIMIT_CORE 1 aborts a pipe dump: the helper would crash again.
  vu_syscall(NR_unlink, (long)"/cores/helper.out");
  st = crash_child(1, PLAIN, nullptr, &pid);
  sleep_ms(200);
  tap_ok(!(st & 0x80) && file_size("/cores/helper.out") == -1, "RLIMIT_CORE 1 starts no helper (%x)", st);
}

}  // namespace

int main(int, char **, char **) {
  sys_mkdir("/proc", 0555);
  if (sys_mount("proc", "/proc", "proc") < 0) tap_diag("cannot mount /proc");
  sys_mkdir("/cores", 0777);
  sys_mkdir("/cores/cwd", 0777);
  vu_syscall(NR_chmod, (long)"/cores", 0777);
  vu_syscall(NR_chdir, (long)"/cores/cwd");
  check_file_cores();
  check_thread_cores();
  check_pipe_cores();
  int failed = tap_done();
  if (!failed) vu_syscall(NR_reboot, 0xfee1dead, 672274793, 0x4321fedc, 0);
  return 1;
}
