// /init of the system-call fuzzing archive. PID 1 sets up the file systems
// and devices, then runs several worker processes that each make a seeded,
// deterministic stream of random o32 system calls: any call number of the
// table (and a few outside it) with arguments mixed from 0, -1, small
// numbers, descriptors of every kind the worker opened, aligned and
// misaligned pointers into its own memory, an unmapped page, kernel
// addresses and huge lengths. Before each call a worker records it in
// memory it shares with PID 1, which meanwhile reads the kernel log for
// oopses, BUGs and warnings, reaps and restarts workers that died, and
// kills a worker that makes no progress, telling a call stuck in the
// kernel from one that merely sleeps. On a finding PID 1 prints every
// worker's last calls as replay lines ("fuzz: replay ...") and fails.
// Settings come from the kernel command line through the environment:
// fuzzseed=N, fuzzcalls=N (per worker), fuzzworkers=N.
// Only calls that would end the test itself are kept off: reboot, and
// signals, tracing and scheduling aimed at PID 1.
#include <vu/fuzz.h>
#include <vu/sched.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {

constexpr int MAX_WORKERS = 8, RING = 8, NARGS = 7;
constexpr unsigned long SCRATCH = 0x10000000, SCRATCH_SIZE = 0x10000, HOLE = 0x10100000;

// One recorded call: its number in the worker's stream, then the call.
struct call_record {
  unsigned n;
  long nr, a[NARGS];
};

// What a worker shares with PID 1, written before each call.
struct worker_state {
  volatile unsigned calls;  // calls made by this worker slot, over all generations
  volatile unsigned gen;    // how many times the slot was started
  volatile unsigned pos;    // next ring entry
  call_record ring[RING];
};

worker_state *shared;
unsigned seed, calls_per_worker = 3000, nworkers = 4;

// --- the worker ---------------------------------------------------------------

int fds[40];
int nfds;

void keep(long fd) {
  if (fd >= 0 && nfds < (int)(sizeof fds / sizeof fds[0])) fds[nfds++] = (int)fd;
}

const char *const paths[] = {"/tmp/a",
                             "/tmp/b",
                             "/r/x",
                             "/r",
                             "/tmp",
                             "/proc/self/status",
                             "/proc/self/maps",
                             "/sys/kernel/uevent_seqnum",
                             "/dev/null",
                             "/dev/pts/0",
                             ".",
                             "/"};
constexpr int NPATHS = sizeof paths / sizeof paths[0];
// Records a call may take, by their words: vectors whose segments are
// empty, unmapped or in the kernel, a short and a long time, a full
// signal set, an epoll event, and zeros.
const unsigned long records[][8] = {{SCRATCH, 0, HOLE, 16},
                                    {SCRATCH, 16, SCRATCH + 64, 0, HOLE, 4096},
                                    {0, 0, SCRATCH, 16},
                                    {SCRATCH, 16, 0x80000000, 16},
                                    {0, 1000},
                                    {0, 0, 0, 50000000},
                                    {~0ul, ~0ul, ~0ul, ~0ul},
                                    {0x19, 0, 0},
                                    {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr int NRECORDS = sizeof records / sizeof records[0];
unsigned long named_at[NPATHS + NRECORDS];  // where each path and record lies in the scratch area

// The scratch area, mapped afresh: random bytes with the paths and records
// in it. A call of the stream may have unmapped or protected it.
void scratch_reset(rng &r) {
  vu_syscall(NR_mmap2, (long)SCRATCH, (long)SCRATCH_SIZE, 3, 0x812 /* MAP_PRIVATE|MAP_FIXED|MAP_ANONYMOUS */,
             -1, 0);
  unsigned *w = (unsigned *)SCRATCH;
  for (unsigned i = 0; i < SCRATCH_SIZE / 8; i++) w[i] = r.next();  // the lower half
  unsigned long at = SCRATCH + SCRATCH_SIZE / 2;
  for (int i = 0; i < NPATHS; i++, at += 64) {
    named_at[i] = at;
    strcpy((char *)at, paths[i]);
  }
  for (int i = 0; i < NRECORDS; i++, at += 64) {
    named_at[NPATHS + i] = at;
    memcpy((void *)at, records[i], sizeof records[i]);
  }
}

// Descriptors of every kind the worker can open.
void open_descriptors() {
  constexpr unsigned long TIOCSPTLCK = 0x80045431, TIOCGPTN = 0x40045430;
  nfds = 0;
  keep(sys_open("/r/x", O_RDWR | O_CREAT | O_LARGEFILE, 0644));
  keep(sys_open("/tmp/a", O_RDWR | O_CREAT | O_LARGEFILE, 0644));
  keep(sys_open("/tmp", O_RDWR | O_TMPFILE, 0600));
  // Files already unlinked: their inodes go when the worker does, with
  // whatever its calls left in their page caches.
  static const char *const gone[] = {"/r/gone", "/tmp/gone"};
  for (const char *path : gone) {
    keep(sys_open(path, O_RDWR | O_CREAT | O_TRUNC | O_LARGEFILE, 0644));
    vu_syscall(NR_unlink, (long)path);
  }
  keep(vu_syscall(NR_memfd_create, (long)"fuzz", 0));
  int p[2];
  if (!vu_syscall(NR_pipe2, (long)p, 0x80 /* O_NONBLOCK */)) {
    keep(p[0]);
    keep(p[1]);
  }
  keep(vu_syscall(NR_eventfd2, 0, 0));
  long ep = vu_syscall(NR_epoll_create1, 0);
  keep(ep);
  if (ep >= 0 && nfds > 4) {
    unsigned ev[4] = {1, 0, 0, 0};
    vu_syscall(NR_epoll_ctl, ep, 1, fds[4], (long)ev);
  }
  long m = sys_open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (m >= 0) {
    keep(m);
    int unlock = 0;
    unsigned n = 0;
    if (!vu_syscall(NR_ioctl, m, (long)TIOCSPTLCK, (long)&unlock) &&
        !vu_syscall(NR_ioctl, m, (long)TIOCGPTN, (long)&n)) {
      char name[24];
      snprintf(name, sizeof name, "/dev/pts/%u", n);
      keep(sys_open(name, O_RDWR | O_NOCTTY | O_NONBLOCK));
    }
  }
  keep(sys_open("/proc/self/status", O_RDONLY));
  keep(sys_open("/proc/meminfo", O_RDONLY));
  keep(sys_open("/sys/kernel/uevent_seqnum", O_RDONLY));
  keep(sys_open("/proc", O_RDONLY | O_DIRECTORY));
  keep(sys_open("/dev/zero", O_RDWR));
  keep(sys_open("/dev/urandom", O_RDWR));
  keep(vu_syscall(NR_timerfd_create, 1, 0));
  unsigned mask[2] = {1u << (16 - 1), 0};  // SIGUSR1
  keep(vu_syscall(NR_signalfd4, -1, (long)mask, 8, 0));
  keep(vu_syscall(NR_inotify_init1, 0));
  int sv[2];
  if (!vu_syscall(NR_socketpair, 1 /* AF_UNIX */, 2 /* SOCK_STREAM */, 0, (long)sv)) {
    keep(sv[0]);
    keep(sv[1]);
  }
}

// One argument of a mix.
long argument(rng &r) {
  switch (r.below(12)) {
    case 0:
      return 0;
    case 1:
      return -1;
    case 2:
      return (long)r.below(64);
    case 3:
    case 4:
      return nfds ? fds[r.below((unsigned)nfds)] : 3;
    case 5:
      return (long)(SCRATCH + (r.below(SCRATCH_SIZE / 2) & ~7u));  // aligned, own memory
    case 6:
      return (long)(SCRATCH + r.below(SCRATCH_SIZE / 2) | 1);  // misaligned
    case 7:
      return (long)named_at[r.below(NPATHS + NRECORDS)];
    case 8:
      return (long)(HOLE + (r.below(4) << 12));  // unmapped
    case 9:
      return (long)(0x80000000u | (r.next() & 0x1ffffffcu));  // kernel
    case 10: {
      static const unsigned long huge[] = {0x7fffffff, 0xffffffff, 0x80000000,
                                           0x10000000, 0xfffff000, 0x4000};
      return (long)huge[r.below(6)];
    }
    default:
      return (long)r.next();
  }
}

// Calls made often, with the rest of the table spread evenly.
const long hot[] = {NR_read,
                    NR_write,
                    NR_readv,
                    NR_writev,
                    4200 /* pread64 */,
                    4201 /* pwrite64 */,
                    4330 /* preadv */,
                    4331 /* pwritev */,
                    NR_ioctl,
                    4055 /* fcntl */,
                    NR_lseek,
                    NR_mmap2,
                    NR_munmap,
                    4125 /* mprotect */,
                    4167 /* mremap */,
                    4188 /* poll */,
                    4249 /* epoll_ctl */,
                    4313 /* epoll_pwait */,
                    4304 /* splice */,
                    4306 /* tee */,
                    4207 /* sendfile */,
                    NR_ftruncate,
                    4320 /* fallocate */,
                    NR_getdents64,
                    NR_dup2,
                    4327 /* dup3 */,
                    NR_close,
                    4238 /* futex */};

// Keeps a call off what would end the test: reboot goes, and calls aimed
// at a process are turned from PID 1 to the worker itself. Fork-like calls
// become plain forks whose child exits at once.
// Offsets at the edges of a file, as (high, low) words.
const unsigned long edge_offsets[][2] = {{0, 0},          {0xfff, 0xfffff000},      {0x7fffffff, 0xfffff000},
                                         {0, 0x7ffff000}, {0xffffffff, 0xffffffff}, {1, 0}};

// The calls of the hot list mostly name one of the worker's descriptors,
// and the positioned ones sometimes an offset at an edge.
void shape(rng &r, long nr, long a[NARGS]) {
  if (nr == NR_munmap || nr == NR_mmap2 || nr == 4125 || nr == 4167 || nr == 4238) return;
  if (nfds && r.below(4)) a[0] = fds[r.below((unsigned)nfds)];
  if (r.below(3)) return;
  const unsigned long *e = edge_offsets[r.below(sizeof edge_offsets / sizeof edge_offsets[0])];
  if (nr == 4200 || nr == 4201) {  // pread64, pwrite64: the pair in the stack slots
    a[4] = (long)e[0];
    a[5] = (long)e[1];
  } else if (nr == 4330 || nr == 4331) {  // preadv, pwritev: low word, then high
    a[3] = (long)e[1];
    a[4] = (long)e[0];
  }
}

void tame(long &nr, long a[NARGS], long self) {
  if (nr == NR_syscall) {  // the indirect call: its first argument is the number
    nr = a[0];
    for (int i = 0; i < NARGS - 1; i++) a[i] = a[i + 1];
    a[NARGS - 1] = 0;
  }
  if (nr == NR_reboot || nr == NR_syscall) nr = NR_getpid;
  switch (nr) {
    case NR_kill:
    case NR_tkill:
    case NR_rt_sigqueueinfo:
    case NR_rt_tgsigqueueinfo:
    case NR_sched_setparam:
    case NR_sched_setscheduler:
    case NR_sched_setaffinity:
    case NR_prlimit64:
    case NR_process_vm_readv:
    case NR_process_vm_writev:
      if (a[0] == 1) a[0] = self;
      break;
    case NR_tgkill:
      if (a[0] == 1 || a[1] == 1) a[0] = a[1] = self;
      break;
    case NR_ptrace:
    case NR_setpriority:
    case NR_ioprio_set:
      if (a[1] == 1) a[1] = self;
      break;
    case NR_clone:
      a[0] = SIGCHLD;
      a[1] = 0;
      break;
  }
}

extern "C" void on_alarm(int) {}

[[noreturn]] void worker(unsigned slot) {
  worker_state *st = &shared[slot];
  unsigned gen = st->gen;
  rng r = {seed * 2654435761u + slot * 40503u + gen * 97u + 1};
  vu_syscall(NR_setsid);
  for (int fd = 0; fd < 64; fd++) sys_close(fd);
  for (int i = 0; i < 3; i++) sys_open("/dev/null", O_RDWR);
  scratch_reset(r);
  open_descriptors();
  // A periodic alarm interrupts calls that would sleep for good.
  struct {
    unsigned long flags;
    void (*handler)(int);
    unsigned long mask[4];
  } act = {0, on_alarm, {0, 0, 0, 0}};
  vu_syscall(NR_rt_sigaction, SIGALRM, (long)&act, 0, 16);
  long every[4] = {0, 50000, 0, 50000};
  vu_syscall(NR_setitimer, 0, (long)every, 0);
  long self = sys_getpid();
  while (st->calls < calls_per_worker) {
    long nr, a[NARGS];
    unsigned pick = r.below(100);
    for (long &x : a) x = argument(r);
    if (pick < 40) {
      nr = hot[r.below(sizeof hot / sizeof hot[0])];
      shape(r, nr, a);
    } else if (pick < 98) {
      nr = NR_syscall + 1 + (long)r.below(NR_syscalls - 1);
    } else {
      nr = (long)(r.below(2) ? NR_syscall + NR_syscalls + r.below(8) : 3990 + r.below(10));
    }
    tame(nr, a, self);
    unsigned n = st->calls;
    call_record &rec = st->ring[st->pos % RING];
    rec.n = n;
    rec.nr = nr;
    for (int i = 0; i < NARGS; i++) rec.a[i] = a[i];
    st->pos = st->pos + 1;
    long ret = vu_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    if ((nr == NR_fork || nr == NR_clone) && ret == 0) vu_syscall(NR_exit, 0);
    st->calls = n + 1;
    if ((n & 255) == 255) scratch_reset(r);
  }
  vu_syscall(NR_exit_group, 0);
  for (;;) {
  }
}

// --- PID 1 --------------------------------------------------------------------

long pids[MAX_WORKERS];
long last_calls[MAX_WORKERS], last_change[MAX_WORKERS];
bool failed;

void replay(unsigned slot) {
  const worker_state &st = shared[slot];
  unsigned pos = st.pos;
  for (unsigned k = pos > RING ? pos - RING : 0; k < pos; k++) {
    const call_record &c = st.ring[k % RING];
    printf("fuzz: replay seed=%u worker=%u gen=%u call=%u nr=%ld args=%lx,%lx,%lx,%lx,%lx,%lx,%lx\n", seed,
           slot, st.gen, c.n, c.nr, c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5], c.a[6]);
  }
}

void fail(const char *what, long slot) {
  printf("fuzz: FINDING: %s\n", what);
  failed = true;
  for (unsigned i = 0; i < nworkers; i++)
    if (slot < 0 || (unsigned)slot == i) replay(i);
}

long start_worker(unsigned slot) {
  long pid = vu_syscall(NR_fork);
  if (pid == 0) worker(slot);
  last_calls[slot] = shared[slot].calls;
  last_change[slot] = now_ms();
  return pid;
}

// The state letter and the user and system ticks of /proc/PID/stat.
bool task_times(long pid, char *state, unsigned long *user, unsigned long *sys) {
  char path[32], text[512];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return false;
  long n = sys_read((int)fd, text, sizeof text - 1);
  sys_close((int)fd);
  if (n <= 0) return false;
  text[n] = 0;
  const char *p = strrchr(text, ')');
  if (!p) return false;
  *state = p[2];
  // Fields 3.. follow the name: utime and stime are the 14th and 15th.
  int field = 3;
  unsigned long v[2] = {0, 0};
  for (p += 3; *p && field < 16; p++) {
    if (*p == ' ') {
      field++;
      continue;
    }
    if (field == 14 || field == 15) v[field - 14] = v[field - 14] * 10 + (unsigned long)(*p - '0');
  }
  *user = v[0];
  *sys = v[1];
  return true;
}

// Reads what the kernel logged since the last look; a line that reports a
// kernel fault is a finding.
void watch_log(int kmsg) {
  static const char *const bad[] = {
      "Oops",           "BUG",      "Kernel bug",          "Unable to handle kernel",
      "Kernel panic",   "WARNING:", "cannot be delivered", "general protection",
      "stack-protector"};
  char rec[1024];
  for (;;) {
    long n = sys_read(kmsg, rec, sizeof rec - 1);
    if (n <= 0) return;
    rec[n] = 0;
    const char *msg = strchr(rec, ';');
    msg = msg ? msg + 1 : rec;
    for (const char *b : bad)
      if (strstr(msg, b)) {
        char what[160];
        snprintf(what, sizeof what, "kernel log: %.120s", msg);
        char *nl = strchr(what, '\n');
        if (nl) *nl = 0;
        fail(what, -1);
        break;
      }
  }
}

void setup_system() {
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  vu_syscall(NR_mkdir, (long)"/sys", 0555);
  vu_syscall(NR_mkdir, (long)"/tmp", 01777);
  vu_syscall(NR_mkdir, (long)"/r", 0755);
  vu_syscall(NR_mkdir, (long)"/dev", 0755);
  vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  vu_syscall(NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
  vu_syscall(NR_mount, (long)"tmpfs", (long)"/tmp", (long)"tmpfs", 0, 0);
  static const struct {
    const char *path;
    unsigned major, minor;
  } nodes[] = {{"/dev/null", 1, 3},
               {"/dev/zero", 1, 5},
               {"/dev/urandom", 1, 9},
               {"/dev/kmsg", 1, 11},
               {"/dev/ptmx", 5, 2}};
  for (const auto &d : nodes)
    vu_syscall(NR_mknod, (long)d.path, 0x2000 | 0666, (long)((d.major << 8) | d.minor));
  vu_syscall(NR_mkdir, (long)"/dev/pts", 0755);
  vu_syscall(NR_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0);
  // Workers die of their own bad pointers all the time: no report of each.
  long fd = sys_open("/proc/sys/debug/exception-trace", O_WRONLY);
  if (fd >= 0) {
    sys_write((int)fd, "0", 1);
    sys_close((int)fd);
  }
}

}  // namespace

int main(int, char **, char **envp) {
  seed = env_number(envp, "fuzzseed", 1);
  calls_per_worker = env_number(envp, "fuzzcalls", calls_per_worker);
  nworkers = env_number(envp, "fuzzworkers", nworkers);
  if (nworkers < 1 || nworkers > MAX_WORKERS) nworkers = 4;
  setup_system();
  int kmsg = (int)sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  watch_log(kmsg);  // what start-up logged is not the fuzzer's
  failed = false;
  shared = (worker_state *)vu_syscall(NR_mmap2, 0, 4096, 3, 0x801 /* MAP_SHARED|MAP_ANONYMOUS */, -1, 0);
  memset(shared, 0, 4096);
  printf("fuzz: seed %u, %u workers, %u calls each\n", seed, nworkers, calls_per_worker);
  for (unsigned i = 0; i < nworkers; i++) pids[i] = start_worker(i);
  constexpr long STALL_MS = 3000;
  unsigned restarts = 0, killed = 0;
  for (;;) {
    watch_log(kmsg);
    int status;
    long pid;
    while ((pid = vu_syscall(NR_wait4, -1, (long)&status, WNOHANG, 0)) > 0) {
      // A worker that made PID 1 its tracer reports its stops here: it
      // goes, and is restarted once it is reaped.
      if ((status & 0xff) == 0x7f) {
        vu_syscall(NR_kill, pid, SIGKILL);
        continue;
      }
      for (unsigned i = 0; i < nworkers; i++) {
        if (pids[i] != pid) continue;
        pids[i] = 0;
        if (shared[i].calls < calls_per_worker) {
          // Killed or ended by its own calls: the slot goes on from the
          // next call, with a stream of its own.
          shared[i].gen = shared[i].gen + 1;
          shared[i].calls = shared[i].calls + 1;
          pids[i] = start_worker(i);
          restarts++;
        }
      }
    }
    bool running = false;
    long t = now_ms();
    for (unsigned i = 0; i < nworkers; i++) {
      if (!pids[i]) continue;
      running = true;
      if ((long)shared[i].calls != last_calls[i]) {
        last_calls[i] = shared[i].calls;
        last_change[i] = t;
        continue;
      }
      if (t - last_change[i] < STALL_MS) continue;
      // No progress: a task running in the kernel all along is stuck in
      // its call; one asleep or stopped is killed and started again.
      char state = '?';
      unsigned long u0 = 0, s0 = 0, u1 = 0, s1 = 0;
      task_times(pids[i], &state, &u0, &s0);
      sleep_ms(200);
      bool known = task_times(pids[i], &state, &u1, &s1);
      if (known && state == 'R' && s1 > s0 && s1 - s0 >= u1 - u0) {
        char what[96];
        snprintf(what, sizeof what, "worker %u (pid %ld) stuck in call %u", i, pids[i], shared[i].calls);
        fail(what, i);
      }
      vu_syscall(NR_kill, pids[i], SIGKILL);
      killed++;
      long until = now_ms() + 5000;
      while (vu_syscall(NR_wait4, pids[i], (long)&status, WNOHANG, 0) == 0 && now_ms() < until) sleep_ms(20);
      if (now_ms() >= until) {
        char what[96];
        snprintf(what, sizeof what, "worker %u (pid %ld) does not die after SIGKILL", i, pids[i]);
        fail(what, i);
        break;
      }
      pids[i] = 0;
      shared[i].gen = shared[i].gen + 1;
      shared[i].calls = shared[i].calls + 1;
      pids[i] = start_worker(i);
      restarts++;
    }
    if (!running || failed) break;
    sleep_ms(20);
  }
  unsigned total = 0;
  for (unsigned i = 0; i < nworkers; i++) total += shared[i].calls;
  printf("fuzz: seed %u: %u calls, %u restarts, %u killed\n", seed, total, restarts, killed);
  if (failed) {
    printf("fuzz: failed\n");
    return 1;
  }
  printf("fuzz: no finding\n");
  sys_reboot(0xfee1dead, 0x28121969, 0x4321fedc);
  return 0;
}
