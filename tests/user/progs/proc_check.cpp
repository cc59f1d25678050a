// /init of the proc archive: mounts /proc, /sys and debugfs and reads them
// as a program does: the process's own directory (stat, status, statm,
// maps, cmdline, the self links), the system files, /proc/sys with its
// range checks and modes, the root listing, mount options, the debugfs
// tree under /sys/kernel/debug and the clock-source files in /sys. Powers
// the board off when every check passed; otherwise exits with the number
// of the first failed check, which the kernel's panic line shows.
#include <vu/file.h>
#include <vu/mount.h>
#include <vu/sched.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/thread.h>

namespace {

// Returns the raw system call result, so the checks compare it directly with a negative errno such
// as -EINVAL. data is the file system's option string, or null for none.
long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const void *data) {
  return vu_syscall(NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)data);
}
long sys_mkdir(const char *p, int mode) { return vu_syscall(NR_mkdir, (long)p, mode); }

// Reads an optional minus and then decimal digits, stopping at the first other character. It skips
// no leading blanks, and text without a digit gives 0, so callers that care test the length or the
// text as well. end receives the stopping point, which lets a caller go on from there: "12.34"
// gives 12 with end at the '.'. The number must fit a long.
long parse_long(const char *s, const char **end = nullptr) {
  long v = 0;
  bool neg = *s == '-';
  if (neg) s++;
  while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
  if (end) *end = s;
  return neg ? -v : v;
}

// The n-th (1-based) space-separated field of a /proc/<pid>/stat line,
// counting the parenthesised name as one field.
const char *stat_field(const char *line, int n) {
  // The result points into the line and is not cut at the field's end; parse_long stops at the
  // following space by itself. Callers ask for field 1 or for fields from 3 on.
  const char *p = line;
  if (n == 1) return p;
  // The last ')' is the reliable end of the name, since a process name may itself hold spaces and
  // parentheses. Counting spaces from the start of the line would go wrong with such a name.
  p = strrchr(line, ')');
  if (!p) return nullptr;
  p++;  // now at " S ..."; field 3 follows
  // p stays on the space before the wanted field. For n = 3 the loop does not run and p + 1 is the
  // state letter; for n = 4 one step finds the space after that letter, and p + 1 is the parent's
  // pid. A line with too few fields gives null, which callers turn into -1 so that the comparison
  // fails.
  for (int f = 3; f < n; f++) {
    p = strchr(p + 1, ' ');
    if (!p) return nullptr;
  }
  return p + 1;
}

int count_char(const char *s, char c) {
  int n = 0;
  for (; *s; s++) n += *s == c;
  return n;
}

// Only its address matters: installing it makes a signal count as caught in /proc/self/stat.
// Nothing in this program raises the signals it is installed for.
void never_called(int) {}

// handler is SIG_IGN, SIG_DFL or a function's address. The flags and the mask stay zero. The last
// argument, 16, is the size of the signal set in bytes, which on MIPS covers 128 signals;
// rt_sigaction refuses another size.
void set_handler(int sig, unsigned long handler) {
  ksigaction sa = {};
  sa.handler = (void *)handler;
  vu_syscall(NR_rt_sigaction, sig, (long)&sa, 0, 16);
}

// Scratch space shared by nearly all checks. A read replaces the whole text, so pointers into it,
// such as those from stat_field or strstr, are good only until the next read_file into buf. The
// string searches rely on the text ending in a NUL.
char buf[16384];
// The second scratch buffer, for text that has to outlive a new read into buf, such as a setting's
// old value that is written back later. lists() fills it with directory records, so nothing kept
// here survives a call of lists().
char buf2[4096];
// Set once in main before the first check. A forked child still sees the parent's pid here, which
// is how the children below look at their parent's /proc directory while /proc/self would be their
// own.
long mypid;

// Both links depend on who reads them, so the expected texts are built from getpid and gettid. A
// failed readlink shows up as -1 or as n <= 0 and fails the comparison, never as a match with old
// text.
void self_links() {
  char link[32];
  // readlink does not end its text with a NUL, so one byte of the buffer is held back and the
  // terminator is set at link[n].
  long n = sys_readlink("/proc/self", link, sizeof(link) - 1);
  tap_ok(n > 0, "readlink /proc/self");
  if (n > 0) link[n] = 0;
  TAP_EQ(n > 0 ? parse_long(link) : -1, mypid, "/proc/self names the caller");
  n = sys_readlink("/proc/thread-self", link, sizeof(link) - 1);
  if (n > 0) link[n] = 0;
  char want[32];
  snprintf(want, sizeof(want), "%ld/task/%ld", mypid, vu_syscall(NR_gettid));
  tap_ok(n > 0 && strcmp(link, want) == 0, "/proc/thread-self is pid/task/tid");
}

// Expects to run while the process has one thread and still has the name init, so it comes before
// the checks that rename the process or start a second thread.
void own_process() {
  long n = read_file("/proc/self/stat", buf, sizeof(buf));
  tap_ok(n > 0 && buf[n - 1] == '\n', "/proc/self/stat reads one line");
  TAP_EQ(parse_long(buf), mypid, "stat field 1 is the pid");
  tap_ok(strstr(buf, " (init) R ") != nullptr, "stat shows the name and running state");
  const char *f = stat_field(buf, 4);
  TAP_EQ(f ? parse_long(f) : -1, sys_getppid(), "stat field 4 is the parent");
  // The count starts at 2 for the pid and the name, and after the closing parenthesis each space
  // opens one more field. The expected 52 fields therefore mean 50 spaces in the rest of the line.
  int fields = 2;
  for (const char *p = strrchr(buf, ')'); p && *p; p++) fields += *p == ' ';
  TAP_EQ(fields, 52, "stat has 52 fields");
  f = stat_field(buf, 26);
  long startcode = f ? parse_long(f) : -1;
  // The program is linked at 0x400000, and its code has to start within the first 4096 bytes from
  // there, that is below 0x401000.
  tap_ok(startcode >= 0x400000 && startcode < 0x401000, "stat startcode is in the program's first page");
  f = stat_field(buf, 20);
  TAP_EQ(f ? parse_long(f) : -1, 1, "stat counts one thread");

  // sigignore and sigcatch: signals 1 to 31 of the first word (32 left out).
  const int ignored[] = {SIGINT, SIGQUIT}, caught[] = {SIGUSR1, SIGXFSZ, SIGRTMIN};
  // The dispositions have to be in place before stat is read again, because the two masks are
  // taken from the handlers at the time of the read.
  for (int sig : ignored) set_handler(sig, SIG_IGN);
  for (int sig : caught) set_handler(sig, (unsigned long)&never_called);
  n = read_file("/proc/self/stat", buf, sizeof(buf));
  f = stat_field(buf, 33);
  // Signal s is bit s - 1. SIGINT is 2 and gives 2, SIGQUIT is 3 and gives 4, together 6.
  TAP_EQ(f ? parse_long(f) : -1, 6, "stat sigignore shows SIGINT and SIGQUIT");
  f = stat_field(buf, 34);
  // SIGXFSZ is 31 on MIPS, so its bit 30 is the highest one expected here. SIGRTMIN is caught as
  // well and must not appear, which shows that the mask ends before signal 32.
  TAP_EQ(f ? parse_long(f) : -1, (1l << (SIGUSR1 - 1)) | (1l << (SIGXFSZ - 1)), "stat sigcatch leaves out signal 32");
  // Back to the defaults, so that later checks and the children they fork do not inherit ignored
  // or caught signals.
  for (int sig : ignored) set_handler(sig, SIG_DFL);
  for (int sig : caught) set_handler(sig, SIG_DFL);

  n = read_file("/proc/self/status", buf, sizeof(buf));
  char want[48];
  // The newline before "Pid:" ties the match to the start of a line; without it the PPid and
  // TracerPid lines could match too. The newline at the end keeps pid 1 from matching 10 or 12.
  snprintf(want, sizeof(want), "\nPid:\t%ld\n", mypid);
  // 30 is the length of both lines together, 11 for the name and 19 for the state, so the newline
  // after "(running)" is compared as well.
  tap_ok(n > 0 && strncmp(buf, "Name:\tinit\nState:\tR (running)\n", 30) == 0, "status starts with name and state");
  tap_ok(strstr(buf, want) != nullptr, "status Pid line");
  tap_ok(strstr(buf, "\nUid:\t0\t0\t0\t0\n") != nullptr, "status Uid line");
  tap_ok(strstr(buf, "\nVmSize:\t") != nullptr && strstr(buf, "\nThreads:\t1\n") != nullptr,
        "status memory and thread lines");
  // The value has 38 bits set, capabilities 0 to 37. The usermodehelper rows further down show the
  // same set as two decimal words, 4294967295 and 63.
  tap_ok(strstr(buf, "\nCapEff:\t0000003fffffffff\n") != nullptr, "status shows root's capabilities");

  n = read_file("/proc/self/statm", buf, sizeof(buf));
  // Seven numbers are separated by six spaces. The first is the program's total size in pages and
  // cannot be 0 for a running program.
  tap_ok(n > 0 && count_char(buf, ' ') == 6 && parse_long(buf) > 0, "statm has seven numbers");

  n = read_file("/proc/self/maps", buf, sizeof(buf));
  tap_ok(n > 0 && strncmp(buf, "00400000-", 9) == 0, "maps starts at the program's text");
  const char *first_nl = strchr(buf, '\n');
  const char *text = strstr(buf, " r-xp 00000000 ");
  // The searched text is 15 characters long, so text + 15 is the device field. "00:00 0 " there
  // would mean a mapping without a file behind it. The comparison with first_nl makes sure that
  // the match is in the first line and not in a later executable mapping.
  tap_ok(first_nl && text && text < first_nl && strncmp(text + 15, "00:00 0 ", 8) != 0,
        "the text line is r-xp at offset 0 of a file");
  tap_ok(strstr(buf, "[stack]\n") != nullptr, "maps labels the stack");

  n = read_file("/proc/self/cmdline", buf, sizeof(buf));
  // Six bytes are "/init" and its NUL. Comparing all six checks the terminator too, and the exact
  // length shows that no second argument follows.
  tap_ok(n == 6 && memcmp(buf, "/init", 6) == 0, "cmdline is the NUL-terminated argv");

  char path[48];
  snprintf(path, sizeof(path), "/proc/%ld/task/%ld/stat", mypid, mypid);
  n = read_file(path, buf, sizeof(buf));
  tap_ok(n > 0 && parse_long(buf) == mypid, "the thread's own stat");
  TAP_EQ(read_file("/proc/1/nosuch", buf, sizeof(buf)), -ENOENT, "an unknown per-process name");
  TAP_EQ(read_file("/proc/99999/stat", buf, sizeof(buf)), -ENOENT, "a pid without a process");
  TAP_EQ(vu_syscall(NR_chmod, (long)"/proc/self/stat", 0600), -EPERM, "per-process files keep their mode");
}

// Declared ahead of its definition because the descriptor checks already need it. It overwrites
// buf2.
bool lists(const char *dir, const char *name);

long lseek(int fd, long off, int whence) { return vu_syscall(NR_lseek, fd, off, whence); }

// Read back through /proc/self/mem. volatile keeps the word in memory with its value, since the
// compiler sees no ordinary use that would need it there.
volatile unsigned probe_word = 0x5eed1234;

// Changes the process's own name and its out-of-memory adjustment and puts both back before it
// ends. Later checks depend on that, above all on the name init.
void descriptors_and_files() {
  long fd = sys_open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  // Descriptors 0 to 2 are already taken by the console or the kernel log, so the first new one is
  // 3 or higher.
  tap_ok(fd >= 3, "open a file to look at");
  char name[32], link[64];
  snprintf(name, sizeof(name), "%ld", fd);
  tap_ok(lists("/proc/self/fd", "0") && lists("/proc/self/fd", name), "fd/ lists the open descriptors");
  snprintf(name, sizeof(name), "/proc/self/fd/%ld", fd);
  long n = sys_readlink(name, link, sizeof(link) - 1);
  if (n > 0) link[n] = 0;
  char want[48];
  // The file was opened through /proc/self, but the descriptor's link gives the path after that
  // link was resolved, with the pid in it.
  snprintf(want, sizeof(want), "/proc/%ld/stat", mypid);
  tap_ok(n > 0 && strcmp(link, want) == 0, "fd/N names the open file");
  unsigned st[26];
  // st is the MIPS stat64 record seen as 26 words. Word 6 is the mode: 0xA000 marks a symbolic
  // link, and 0500 gives its owner read and search permission because the descriptor was opened
  // for reading only.
  tap_ok(sys_lstat64(name, st) == 0 && st[6] == (0xA000 | 0500), "a read-only descriptor's link is lr-x------");
  snprintf(name, sizeof(name), "/proc/self/fdinfo/%ld", fd);
  n = read_file(name, buf, sizeof(buf));
  // 02000000 is O_CLOEXEC in octal, from the open above. The comparison stops after "mnt_id:" and
  // its tab, since the mount's number is not known beforehand.
  tap_ok(n > 0 && strncmp(buf, "pos:\t0\nflags:\t02000000\nmnt_id:\t", 31) == 0, "fdinfo shows position, flags and mount");
  // Only the plain decimal form of a descriptor is a name in this directory. Taking "007" for 7
  // would give one descriptor many names.
  TAP_EQ(sys_lstat64("/proc/self/fd/007", st), -ENOENT, "a descriptor name with a leading zero");
  TAP_EQ(sys_lstat64("/proc/self/fd/99", st), -ENOENT, "a descriptor that is not open");
  sys_close((int)fd);

  n = sys_readlink("/proc/self/cwd", link, sizeof(link) - 1);
  tap_ok(n == 1 && link[0] == '/', "cwd links to the working directory");
  n = sys_readlink("/proc/self/exe", link, sizeof(link) - 1);
  if (n > 0) link[n] = 0;
  tap_ok(n > 0 && strcmp(link, "/init") == 0, "exe links to the program");
  n = read_file("/proc/self/comm", buf, sizeof(buf));
  tap_ok(n == 5 && memcmp(buf, "init\n", 5) == 0, "comm");
  TAP_EQ(write_file("/proc/self/comm", "prober"), 6, "comm can be written by the process itself");
  n = read_file("/proc/self/status", buf, sizeof(buf));
  tap_ok(strncmp(buf, "Name:\tprober\n", 13) == 0, "the new name shows in status");
  // The old name has to return: the block_dump check later looks for "init(PID)" in the kernel
  // log.
  write_file("/proc/self/comm", "init");
  n = read_file("/proc/self/limits", buf, sizeof(buf));
  tap_ok(n > 0 && strncmp(buf, "Limit                     Soft Limit           Hard Limit           Units     \n", 79) == 0,
        "limits header");
  tap_ok(strstr(buf, "\nMax open files            1024                 ") != nullptr, "limits shows the open-file limit");
  n = read_file("/proc/self/personality", buf, sizeof(buf));
  tap_ok(n == 9 && memcmp(buf, "00000000\n", 9) == 0, "personality");
  n = read_file("/proc/self/coredump_filter", buf, sizeof(buf));
  tap_ok(n == 9 && buf[8] == '\n', "coredump_filter is eight hex digits");
  n = read_file("/proc/self/oom_score_adj", buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "0\n", 2) == 0, "oom_score_adj starts at 0");
  TAP_EQ(write_file("/proc/self/oom_score_adj", "500\n"), 4, "oom_score_adj write");
  n = read_file("/proc/self/oom_adj", buf, sizeof(buf));
  // The older scale ends at 17 where the newer one ends at 1000, so 500 * 17 / 1000 = 8.5, shown
  // as 8.
  tap_ok(n == 2 && memcmp(buf, "8\n", 2) == 0, "oom_adj shows the older scale");
  // The refused write leaves the adjustment at 500, and that value is still in force when
  // oom_score is read below.
  TAP_EQ(write_file("/proc/self/oom_score_adj", "2000"), -EINVAL, "oom_score_adj above 1000 is refused");
  // The saved auxiliary vector: pairs ending with a zero type, the page size among them.
  n = read_file("/proc/self/auxv", buf, sizeof(buf));
  // The vector is read as 32-bit words, a type and then its value. The loop steps by two and stops
  // before a type without a value; type 6 is the page size.
  const unsigned *av = (const unsigned *)buf;
  bool pagesz = false;
  for (long i = 0; i + 1 < n / 4; i += 2)
    if (av[i] == 6 && av[i + 1] == 4096) pagesz = true;
  // The length test comes first, so the index of the last pair, n / 4 - 2, is at least 2 when it
  // is used. That pair must have type 0, which ends the vector.
  tap_ok(n >= 16 && n % 8 == 0 && av[n / 4 - 2] == 0 && pagesz, "auxv holds the vector the program was given");
  // The first program is never chosen, whatever its adjustment.
  n = read_file("/proc/self/oom_score", buf, sizeof(buf));
  // Read while the adjustment is still 500, which would give another process a score above 0. That
  // is why the adjustment is reset only on the next line.
  tap_ok(n == 2 && memcmp(buf, "0\n", 2) == 0, "init's oom_score is 0");
  write_file("/proc/self/oom_score_adj", "0");
  fd = sys_open("/proc/self/mem", O_RDWR);
  tap_ok(fd >= 0, "open mem");
  unsigned word = 0;
  // The offset in mem is the virtual address itself. The seek has to return the same address, and
  // the four bytes read there must be the value of probe_word.
  tap_ok(lseek((int)fd, (long)&probe_word, 0) == (long)&probe_word && sys_read((int)fd, &word, 4) == 4 &&
            word == 0x5eed1234,
        "mem reads the process's own memory");
  sys_close((int)fd);
  n = read_file("/proc/self/environ", buf, sizeof(buf));
  // An empty environment is legal and reads as 0 bytes, so only an error counts as a failure.
  tap_ok(n >= 0, "environ reads");
}

void system_files(const char *cmdline) {
  long n = read_file("/proc/cmdline", buf, sizeof(buf));
  tap_ok(n > 0 && buf[n - 1] == '\n', "/proc/cmdline is one line");
  if (n > 0) buf[n - 1] = 0;
  tap_diag("cmdline: %s", buf);
  (void)cmdline;

  n = read_file("/proc/uptime", buf, sizeof(buf));
  const char *end;
  // For "12.34 ..." this gives 12 with end on the '.', and the next line reads 34 after it.
  // Without a '.' the hundredths become -1, which fails the check below.
  long s1 = parse_long(buf, &end);
  long h1 = *end == '.' ? parse_long(end + 1) : -1;
  long ts[2] = {0, 30 * 1000000};
  vu_syscall(NR_nanosleep, (long)ts, 0);
  read_file("/proc/uptime", buf, sizeof(buf));
  long s2 = parse_long(buf, &end);
  long h2 = *end == '.' ? parse_long(end + 1) : -1;
  // Compared in hundredths of a second: from 12.34, which is 1234, the second read must give at
  // least 1237. Both readings are cut to whole hundredths, and a sleep of at least three of them
  // still moves the cut value by three.
  tap_ok(h1 >= 0 && h2 >= 0 && s2 * 100 + h2 >= s1 * 100 + h1 + 3, "uptime advances across a 30 ms sleep");

  n = read_file("/proc/version", buf, sizeof(buf));
  tap_ok(n > 0 && strncmp(buf, "Veska version ", 14) == 0, "/proc/version");
  n = read_file("/proc/loadavg", buf, sizeof(buf));
  tap_ok(n > 0 && count_char(buf, ' ') == 4 && strchr(buf, '/'), "/proc/loadavg has five fields");
  n = read_file("/proc/meminfo", buf, sizeof(buf));
  tap_ok(n > 0 && strncmp(buf, "MemTotal:       ", 16) == 0, "meminfo starts with MemTotal");
  tap_ok(strstr(buf, "\nVmallocTotal:    1048372 kB\nVmallocUsed:           0 kB\nVmallocChunk:          0 kB\n"),
        "meminfo ends with the vmalloc lines");
  n = read_file("/proc/stat", buf, sizeof(buf));
  // The system has one processor, so there is the sum line and cpu0 but no cpu1. The newlines in
  // the search texts tie them to the start of a line.
  tap_ok(n > 0 && strncmp(buf, "cpu  ", 5) == 0 && strstr(buf, "\ncpu0 ") && !strstr(buf, "\ncpu1"),
        "/proc/stat has cpu and cpu0 only");
  const char *intr = strstr(buf, "\nintr ");
  const char *intr_end = intr ? strchr(intr + 1, '\n') : nullptr;
  int nums = 0;
  // On this line each number has one space before it, so the spaces between the line's start and
  // its newline are the count: the total and then 51 interrupt lines, 52 in all. A missing line
  // leaves intr null and the count at 0.
  for (const char *p = intr; p && p < intr_end; p++) nums += *p == ' ';
  TAP_EQ(nums, 1 + 51, "intr has the total and one count per line");
  const char *soft = strstr(buf, "\nsoftirq ");
  nums = 0;
  // p starts on the newline before the word, so the loop looks one character ahead; testing *p for
  // a newline would end it at once. The eleven numbers are the total and ten kinds of softirq.
  for (const char *p = soft; p && *p && p[1] && p[1] != '\n'; p++) nums += p[1] == ' ';
  TAP_EQ(nums, 11, "the softirq line has eleven numbers");
  n = read_file("/proc/softirqs", buf, sizeof(buf));
  // One heading line and ten kinds of softirq make eleven newlines, in step with the ten counts
  // after the total in /proc/stat.
  tap_ok(n > 0 && count_char(buf, '\n') == 11 && strstr(buf, "\n     HRTIMER: "), "/proc/softirqs");
  n = read_file("/proc/interrupts", buf, sizeof(buf));
  tap_ok(n > 0 && strncmp(buf, "           CPU0       \n", 23) == 0 && strstr(buf, "\nERR:"), "/proc/interrupts");
  tap_ok(strstr(buf, "  timer\n") != nullptr, "/proc/interrupts lists the timer");
  n = read_file("/proc/devices", buf, sizeof(buf));
  tap_ok(n > 0 && strncmp(buf, "Character devices:\n", 19) == 0 && strstr(buf, "\n\nBlock devices:\n"), "/proc/devices");
  tap_ok(strstr(buf, "\n  1 mem\n") || strstr(buf, "\n  5 /dev/tty\n"), "/proc/devices lists character majors");
  n = read_file("/proc/cpuinfo", buf, sizeof(buf));
  tap_ok(n > 0 && strncmp(buf, "system type\t\t: ", 15) == 0 && strstr(buf, "\nprocessor\t\t: 0\n") &&
            strstr(buf, "\ncpu model\t\t: MIPS 74Kc V"),
        "/proc/cpuinfo");
  // The SoC is the system type; the board's name follows as the machine.
  tap_ok(
      strncmp(
          buf,
          "system type\t\t: Atheros AR9344 rev 2\nmachine\t\t\t: Generic AR71XX/AR724X/AR913X based board\n",
          89) == 0,
      "/proc/cpuinfo: the SoC as system type, then the machine");
  n = read_file("/proc/vmstat", buf, sizeof(buf));
  tap_ok(n > 0 && count_char(buf, '\n') == 35 && strncmp(buf, "nr_free_pages ", 14) == 0 &&
            strstr(buf, "\nnr_dirty_threshold ") && strstr(buf, "\nnr_dirty_background_threshold "),
        "/proc/vmstat has the 33 counters and the two dirty thresholds");
  n = read_file("/proc/iomem", buf, sizeof(buf));
  // The range ends at 0x03ffffff, which is 64 MiB of memory from address 0.
  tap_ok(n > 0 && strstr(buf, "00000000-03ffffff : System RAM\n"), "/proc/iomem shows the RAM");
  n = read_file("/proc/ioports", buf, sizeof(buf));
  tap_ok(n >= 0, "/proc/ioports reads");
  // O_NONBLOCK matters here: a blocking read of an emptied /proc/kmsg would wait for the next
  // message and hang the run.
  long k = sys_open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
  tap_ok(k >= 0, "open /proc/kmsg");
  long got = 0;
  // Drains the old messages; the work is all in the loop's condition, and got keeps the last
  // result. The limit of 1000 reads ends the loop even if new messages keep arriving.
  for (int i = 0; i < 1000 && (got = sys_read((int)k, buf, sizeof(buf))) > 0; i++) {
  }
  TAP_EQ(got, -11, "an emptied /proc/kmsg gives EAGAIN without blocking");
  // The probe goes into the kernel log itself, wherever the report goes.
  long km = sys_open("/dev/kmsg", O_WRONLY);
  if (km >= 0) {
    (void)sys_write((int)km, "kmsg probe 7f3a\n", 16);
    sys_close((int)km);
  }
  // Reads one byte less than the buffer holds, because the terminator for the search is added by
  // hand on the next line.
  got = sys_read((int)k, buf, sizeof(buf) - 1);
  if (got > 0) buf[got] = 0;
  tap_ok(got > 0 && strstr(buf, "kmsg probe 7f3a") != nullptr, "a new message is read from /proc/kmsg");
  sys_close((int)k);
  n = read_file("/proc/filesystems", buf, sizeof(buf));
  tap_ok(n > 0 && strstr(buf, "nodev\tproc\n") && strstr(buf, "nodev\tsysfs\n"), "/proc/filesystems");
  char link[32];
  n = sys_readlink("/proc/mounts", link, sizeof(link) - 1);
  // The link's text is compared by length and bytes, since it carries no NUL.
  tap_ok(n == 11 && memcmp(link, "self/mounts", 11) == 0, "/proc/mounts is a link to self/mounts");
}

// Whether a directory's listing holds a name.
bool lists(const char *dir, const char *name) {
  long fd = sys_open(dir, O_RDONLY | O_DIRECTORY);
  // A directory that cannot be opened counts as not listing the name, so a check for absence also
  // passes in that case.
  if (fd < 0) return false;
  bool found = false;
  for (;;) {
    // One call returns as many whole records as fit in buf2, so a long directory takes several
    // rounds. 0 marks the end and a negative value an error, and both end the loop.
    long n = sys_getdents64((int)fd, buf2, sizeof(buf2));
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const char *rec = buf2 + off;
      // A record holds 8 bytes of inode number, 8 of offset, 2 of length at 16, one of type at 18
      // and the name from 19 on. The length is put together high byte first, as this big-endian
      // system stores it: bytes 0 and 32 give 32.
      unsigned short reclen = (unsigned short)(((unsigned char)rec[16] << 8) | (unsigned char)rec[17]);
      if (strcmp(rec + 19, name) == 0) found = true;
      off += reclen;
    }
  }
  sys_close((int)fd);
  return found;
}

void root_listing() {
  char name[16];
  snprintf(name, sizeof(name), "%ld", mypid);
  tap_ok(lists("/proc", "self") && lists("/proc", "thread-self"), "the root lists the self links");
  tap_ok(lists("/proc", name), "the root lists the process");
  tap_ok(lists("/proc", "uptime") && lists("/proc", "sys"), "the root lists the tree");
  tap_ok(lists("/proc/self", "maps") && lists("/proc/self", "task"), "the process directory lists its files");
  tap_ok(lists("/proc/sys/kernel", "hostname"), "/proc/sys/kernel lists its entries");
  unsigned st[26];
  // The slash at the end makes lstat follow the self link to the directory; without it the result
  // would describe the link itself.
  TAP_EQ(sys_lstat64("/proc/self/", st), 0, "stat of the process directory");
  // The file type sits in the mode's top four bits: 0x4000 >> 12 is 4, a directory.
  TAP_EQ(st[6] >> 12, 4, "the process directory is a directory");
}

// Nearly every setting changed here is put back, since later checks and the report itself run with
// the same kernel. The host name and the lowered thread limit stay as written.
void sysctl_files() {
  // SysRq: the enable mask and the trigger file; 'h' only prints help.
  long n = read_file("/proc/sys/kernel/sysrq", buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "1\n", 2) == 0, "kernel.sysrq starts at 1");
  TAP_EQ(write_file("/proc/sys/kernel/sysrq", "0"), 1, "kernel.sysrq write");
  n = read_file("/proc/sys/kernel/sysrq", buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "0\n", 2) == 0, "kernel.sysrq reads back");
  // The mask was set to 0 above, so this shows that the trigger file does not go by it. The mask
  // returns to 1 after the next check.
  TAP_EQ(write_file("/proc/sysrq-trigger", "h"), 1, "sysrq-trigger takes a key even when disabled");
  tap_ok(read_file("/proc/sysrq-trigger", buf, sizeof(buf)) < 0, "sysrq-trigger cannot be read");
  write_file("/proc/sys/kernel/sysrq", "1");
  n = read_file("/proc/misc", buf, sizeof(buf));
  tap_ok(n > 0 && strstr(buf, "130 watchdog\n") != nullptr, "/proc/misc lists the watchdog");
  n = read_file("/proc/sys/kernel/ostype", buf, sizeof(buf));
  tap_ok(n == 6 && memcmp(buf, "Veska\n", 6) == 0, "kernel.ostype");
  // All 11 bytes count as taken, the newline included, though the stored name ends before it, as
  // the comparison with uname below shows.
  TAP_EQ(write_file("/proc/sys/kernel/hostname", "probe-host\n"), 11, "a hostname write takes the whole text");
  char uts[390];
  vu_syscall(NR_uname, (long)uts);
  // uname's record has six fields of 65 bytes each, which gives the 390 bytes of uts. The host
  // name is the second one, so it starts at 65.
  tap_ok(strcmp(uts + 65, "probe-host") == 0, "the written hostname is what uname reports");
  n = read_file("/proc/sys/kernel/pid_max", buf, sizeof(buf));
  tap_ok(n == 6 && memcmp(buf, "32768\n", 6) == 0, "kernel.pid_max reads its default");
  TAP_EQ(write_file("/proc/sys/kernel/pid_max", "100"), -EINVAL, "a pid_max below the minimum is refused");
  TAP_EQ(write_file("/proc/sys/kernel/pid_max", "40000"), -EINVAL, "a pid_max above the maximum is refused");
  TAP_EQ(write_file("/proc/sys/kernel/pid_max", "banana"), -EINVAL, "text that is no number is refused");
  TAP_EQ(write_file("/proc/sys/kernel/pid_max", "4096\n"), 5, "a pid_max in range is taken");
  n = read_file("/proc/sys/kernel/pid_max", buf, sizeof(buf));
  tap_ok(n == 5 && memcmp(buf, "4096\n", 5) == 0, "the new pid_max reads back");
  TAP_EQ(write_file("/proc/sys/kernel/pid_max", "32768"), 5, "pid_max restored");
  TAP_EQ(sys_open("/proc/sys/kernel/ngroups_max", O_WRONLY), -EACCES, "even root cannot open a 0444 entry for writing");
  // Mode 1 asks for execute permission. Root passes most permission checks but gets this one only
  // if some execute bit is set, and a setting has none.
  TAP_EQ(vu_syscall(NR_access, (long)"/proc/sys/kernel/pid_max", 1), -EACCES, "no entry is executable");
  TAP_EQ(vu_syscall(NR_chmod, (long)"/proc/sys/kernel/pid_max", 0666), -EPERM, "sysctl modes cannot change");
  TAP_EQ(sys_open("/proc/sys/kernel/nosuch", O_RDONLY), -ENOENT, "a missing entry");
  TAP_EQ(write_file("/proc/sys/kernel/threads-max", "10"), -EINVAL, "threads-max below 20 is refused");
  n = read_file("/proc/sys/kernel/threads-max", buf, sizeof(buf));
  long threads = parse_long(buf);
  tap_ok(n > 1 && threads >= 20, "threads-max reads the thread limit");
  // One below the current limit is sure to differ from it and is small enough a step not to get in
  // the way of the later forks and the thread. It lies in buf2 because buf is needed for reading
  // it back.
  snprintf(buf2, sizeof(buf2), "%ld", threads - 1);
  TAP_EQ(write_file("/proc/sys/kernel/threads-max", buf2), (long)strlen(buf2), "threads-max can be lowered");
  n = read_file("/proc/sys/kernel/threads-max", buf, sizeof(buf));
  TAP_EQ(parse_long(buf), threads - 1, "the lowered limit reads back");
  n = read_file("/proc/sys/vm/min_free_kbytes", buf, sizeof(buf));
  tap_ok(n > 1 && parse_long(buf) >= 128, "vm.min_free_kbytes");
  TAP_EQ(write_file("/proc/sys/vm/percpu_pagelist_fraction", "4"), -EINVAL, "a pagelist fraction below 8 is refused");
  n = read_file("/proc/sys/vm/nr_pdflush_threads", buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "0\n", 2) == 0, "vm/nr_pdflush_threads reads 0");
  // Read a second time on purpose: the first read is the one that logs the removal notice, and the
  // second must give the same text without it.
  n = read_file("/proc/sys/vm/nr_pdflush_threads", buf, sizeof(buf));
  tap_ok(n == 2, "and again (the removal notice comes once)");
  TAP_EQ(write_file("/proc/sys/vm/nr_pdflush_threads", "1"), -EACCES, "vm/nr_pdflush_threads is read-only");
  n = read_file("/proc/sys/vm/percpu_pagelist_fraction", buf, sizeof(buf));
  tap_ok(n == 2 && buf[0] == '0', "the refused fraction left the old value");
  tap_ok(lists("/proc/sys", "debug") && lists("/proc/sys", "dev") && lists("/proc/sys", "vm"),
        "the base directories exist");
  // Mode 2 asks for write permission, and mode 5 below for read and search together.
  TAP_EQ(vu_syscall(NR_access, (long)"/proc/sys", 2), -EACCES, "/proc/sys is writable by nobody");
  TAP_EQ(vu_syscall(NR_access, (long)"/proc/sys", 5), 0, "/proc/sys is readable and searchable");

  // The process ctrl-alt-del signals: none at first, then any live one.
  n = read_file("/proc/sys/kernel/cad_pid", buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "0\n", 2) == 0, "kernel.cad_pid names no process at first");
  snprintf(buf2, sizeof(buf2), "%ld", mypid);
  TAP_EQ(write_file("/proc/sys/kernel/cad_pid", buf2), (long)strlen(buf2), "kernel.cad_pid takes a live process");
  n = read_file("/proc/sys/kernel/cad_pid", buf, sizeof(buf));
  TAP_EQ(parse_long(buf), mypid, "and reads it back");
  // 31999 lies within the range of pids but far above those this short run hands out, so the
  // refusal is about the missing process and not about the number.
  TAP_EQ(write_file("/proc/sys/kernel/cad_pid", "31999"), -ESRCH, "an unknown process is refused");
  n = read_file("/proc/sys/kernel/cad_pid", buf, sizeof(buf));
  TAP_EQ(parse_long(buf), mypid, "and the old one stays");
  n = read_file("/proc/sys/kernel/ctrl-alt-del", buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "1\n", 2) == 0, "kernel.ctrl-alt-del starts at 1");
  // Command 0, given with the two magic numbers that reboot demands, only changes how the kernel
  // treats ctrl-alt-del. It restarts nothing, so the call returns and the checks go on.
  TAP_EQ(sys_reboot(0xfee1dead, 0x28121969, 0), 0, "the reboot call switches ctrl-alt-del off");
  n = read_file("/proc/sys/kernel/ctrl-alt-del", buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "0\n", 2) == 0, "which kernel.ctrl-alt-del shows");
  TAP_EQ(write_file("/proc/sys/kernel/ctrl-alt-del", "1"), 1, "kernel.ctrl-alt-del switches it back on");
  // The four log levels; a shorter write sets the first ones only.
  n = read_file("/proc/sys/kernel/printk", buf, sizeof(buf));
  // Three tabs separate four numbers. The first, the console level, is not compared, as it may
  // differ from boot to boot; the others must be 4, 1 and 7.
  tap_ok(n > 0 && count_char(buf, '\t') == 3 && strstr(buf, "\t4\t1\t7\n") != nullptr, "kernel.printk's four levels");
  // Kept in buf2 because the next read replaces buf. The whole line is written back below, tabs
  // and newline included, which restores the console level.
  strcpy(buf2, buf);
  TAP_EQ(write_file("/proc/sys/kernel/printk", "5"), 1, "kernel.printk takes the console level alone");
  n = read_file("/proc/sys/kernel/printk", buf, sizeof(buf));
  tap_ok(n > 0 && strcmp(buf, "5\t4\t1\t7\n") == 0, "and the others stay");
  TAP_EQ(write_file("/proc/sys/kernel/printk", buf2), (long)strlen(buf2), "kernel.printk restored");
  n = read_file("/proc/sys/kernel/printk_ratelimit", buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "5\n", 2) == 0, "kernel.printk_ratelimit in seconds");
  n = read_file("/proc/sys/kernel/printk_ratelimit_burst", buf, sizeof(buf));
  tap_ok(n == 3 && memcmp(buf, "10\n", 3) == 0, "kernel.printk_ratelimit_burst");

  // The binary interface: every call fails, a name is reported once, and
  // the old length comes back untouched.
  struct {
    int *name;
    long nlen;
    void *oldval;
    unsigned long *oldlenp;
    void *newval;
    unsigned long newlen;
    unsigned long unused[4];
  } args = {};
  // The array has 11 numbers, the unnamed ones zero, because a check below passes a length of 11.
  // With that size the refusal can only come from the length and not from memory behind the array.
  int name[11] = {1, 55};
  unsigned long oldlen = 4;
  args.name = name;
  args.nlen = 2;
  args.oldval = buf;
  args.oldlenp = &oldlen;
  TAP_EQ(vu_syscall(NR_sysctl, (long)&args), -ENOSYS, "the sysctl call is gone");
  TAP_EQ((long)oldlen, 4, "its old length is written back unchanged");
  TAP_EQ(vu_syscall(NR_sysctl, (long)&args), -ENOSYS, "a second call with the same name");
  // oldval still points at buf here, so a place for the old value is given without a place for its
  // length. That combination has to fail by itself, ahead of the -ENOSYS of the calls above.
  args.oldlenp = nullptr;
  TAP_EQ(vu_syscall(NR_sysctl, (long)&args), -EFAULT, "an old value needs an old length");
  args.oldlenp = &oldlen;
  args.nlen = 11;
  TAP_EQ(vu_syscall(NR_sysctl, (long)&args), -ENOTDIR, "a name of more than ten numbers");
  args.nlen = -1;
  TAP_EQ(vu_syscall(NR_sysctl, (long)&args), -ENOTDIR, "a negative name length");
  args.nlen = 2;
  // Address 0x10 lies in the first page, which this program has not mapped. It serves as the bad
  // name here and as the bad argument record in the last check.
  args.name = (int *)0x10;
  TAP_EQ(vu_syscall(NR_sysctl, (long)&args), -EFAULT, "an unreadable name");
  TAP_EQ(vu_syscall(NR_sysctl, 0x10), -EFAULT, "an unreadable argument record");
}

// Whether text has the shape: '#' stands for a run of decimal digits,
// every other character for itself.
bool shaped(const char *text, const char *shape) {
  // Example: "#\t0\t#\n" fits "96\t0\t6553\n". The first '#' takes 96, the tab, 0 and tab match
  // themselves, the second '#' takes 6553, and the newline matches.
  for (; *shape; shape++) {
    // At least one digit is needed, so an empty field does not fit, and a minus sign never does.
    // The run takes as many digits as there are, hence a shape cannot have a digit directly after
    // '#'.
    if (*shape == '#') {
      if (*text < '0' || *text > '9') return false;
      while (*text >= '0' && *text <= '9') text++;
    } else if (*text++ != *shape) {
      return false;
    }
  }
  // The shape is used up, so the text must be too; anything after it is a mismatch. Text that ends
  // early already failed in the loop, where its NUL did not equal the shape's character.
  return !*text;
}

// The text stays in buf afterwards, and some callers go on to parse a number from it.
bool reads_as(const char *path, const char *shape) { return read_file(path, buf, sizeof(buf)) >= 0 && shaped(buf, shape); }

// /proc/meminfo's Cached line in kB.
long cached_kb() {
  if (read_file("/proc/meminfo", buf, sizeof(buf)) <= 0) return -1;
  // The newline in front keeps "SwapCached:" from matching. The search text is 8 characters long,
  // which is the step that follows; then the padding is skipped, as parse_long does not do it.
  const char *p = strstr(buf, "\nCached:");
  if (!p) return -1;
  p += 8;
  while (*p == ' ') p++;
  return parse_long(p);
}

// The second number of fs/dentry-state.
long unused_dentries() {
  const char *tab;
  if (read_file("/proc/sys/fs/dentry-state", buf, sizeof(buf)) <= 0) return -1;
  // Only the stopping point of the first number matters. With "120\t80\t45..." tab ends on the
  // first tab, and the number after it, 80, is the result.
  parse_long(buf, &tab);
  return parse_long(tab + 1);
}

// Runs fn in a child that lacks the capability; fn's negative result comes
// back as the child's exit code, anything else as 0.
long in_child_without(int cap, long (*fn)()) {
  // The capability is given up in a child because the process could not take it back afterwards,
  // and the rest of the checks need all of them.
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    // The header names the third version of the capability interface and, with 0, the caller
    // itself. That version uses two records of three words: effective, permitted and inheritable
    // for capabilities 0 to 31, then the same for the higher ones.
    unsigned hdr[2] = {0x20080522, 0}, data[6];
    vu_syscall(NR_capget, (long)hdr, (long)data);
    // Words 0 and 1 are the effective and the permitted low words, so cap must be below 32.
    // Clearing the permitted bit as well keeps the child from raising the capability again.
    data[0] &= ~(1u << cap);
    data[1] &= ~(1u << cap);
    // 99 comes back as -99, which matches none of the results the callers expect, so a failed
    // setup is not taken for the refusal under test.
    if (vu_syscall(NR_capset, (long)hdr, (long)data)) vu_syscall(NR_exit, 99);
    long r = fn();
    // Leaves through the exit call, so the child never returns into the parent's checks. An exit
    // code has only 8 bits, which is enough for the errno values expected here.
    vu_syscall(NR_exit, r < 0 ? -r : 0);
  }
  int status = -1;
  vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  // The exit code is in bits 8 to 15 of the status. A child that got -EPERM exits with 1, the
  // status is 0x100, and the result is -1 again. If the wait itself fails, status stays -1 and the
  // result is -255.
  return -(long)((status >> 8) & 0xff);
}

long pipe_fds(int fds[2]) { return vu_syscall(NR_pipe2, (long)fds, 0); }
// Returns the size the kernel granted, or the negative error of either step. Both ends are closed
// before returning, so the pipe no longer counts against the user's page limits in the checks that
// follow.
long pipe_resized(long size) {
  int fds[2];
  if (long r = pipe_fds(fds); r < 0) return r;
  long r = vu_syscall(NR_fcntl, fds[0], 1031, size);  // F_SETPIPE_SZ
  sys_close(fds[0]);
  sys_close(fds[1]);
  return r;
}

// Run as the module loader (argv "-q -- NAME"): records the capability
// limits it was started with and the module it was asked for.
int report_helper_caps(char **argv) {
  if (read_file("/proc/self/status", buf, sizeof(buf)) <= 0) return 1;
  // The two lines are found by name, so their order in status does not matter. The return values 1
  // to 3 tell the failing step apart.
  const char *bnd = strstr(buf, "CapBnd:\t"), *inh = strstr(buf, "CapInh:\t");
  if (!bnd || !inh) return 2;
  // 24 characters are the label with its tab, 8, and the mask's 16 hex digits, so each piece ends
  // before its newline. The result is one line: inheritable set, bounding set, module name.
  snprintf(buf2, sizeof(buf2), "%.24s %.24s %s\n", inh, bnd, argv[3] ? argv[3] : "");
  // Turns every newline but the last into a space, so that the parent can compare the file as a
  // single line.
  for (char *c = buf2; *c; c++)
    if (*c == '\n' && c[1]) *c = ' ';
  // The loader is a separate process started by the kernel, so a file in the root directory
  // carries its findings back to the checks, which read and then remove it.
  long fd = sys_open("/umh-caps", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 3;
  sys_write((int)fd, buf2, strlen(buf2));
  sys_close((int)fd);
  return 0;
}

// The rows of the settings that other parts of the kernel read: their
// defaults and modes, the values they refuse, the handlers that keep two
// forms of one limit exclusive, and the settings acting where they apply.
void sysctl_rows() {
  struct row {
    // shape is in the notation of shaped(), with '#' where the value depends on the machine or on
    // the run so far.
    const char *path, *shape;
    unsigned mode;
  };
  // The table is read before anything here changes a setting, so each row describes the state
  // after boot. The two usermodehelper masks are shown as low and high word in decimal: 4294967295
  // is 32 set bits and 63 is six more, capabilities 0 to 37.
  static const row rows[] = {
      {"/proc/sys/kernel/real-root-dev", "#\n", 0644},
      {"/proc/sys/kernel/modules_disabled", "0\n", 0644},
      {"/proc/sys/kernel/unprivileged_bpf_disabled", "0\n", 0644},
      {"/proc/sys/kernel/usermodehelper/bset", "4294967295\t63\n", 0600},
      {"/proc/sys/kernel/usermodehelper/inheritable", "4294967295\t63\n", 0600},
      {"/proc/sys/vm/panic_on_oom", "0\n", 0644},
      {"/proc/sys/vm/oom_kill_allocating_task", "0\n", 0644},
      {"/proc/sys/vm/oom_dump_tasks", "1\n", 0644},
      {"/proc/sys/vm/page-cluster", "#\n", 0644},
      {"/proc/sys/vm/dirty_background_ratio", "10\n", 0644},
      {"/proc/sys/vm/dirty_background_bytes", "0\n", 0644},
      {"/proc/sys/vm/dirty_ratio", "20\n", 0644},
      {"/proc/sys/vm/dirty_bytes", "0\n", 0644},
      {"/proc/sys/vm/dirty_writeback_centisecs", "500\n", 0644},
      {"/proc/sys/vm/dirty_expire_centisecs", "3000\n", 0644},
      {"/proc/sys/vm/dirtytime_expire_seconds", "43200\n", 0644},
      {"/proc/sys/vm/swappiness", "60\n", 0644},
      {"/proc/sys/vm/drop_caches", "0\n", 0644},
      {"/proc/sys/vm/laptop_mode", "0\n", 0644},
      {"/proc/sys/vm/block_dump", "0\n", 0644},
      {"/proc/sys/vm/vfs_cache_pressure", "100\n", 0644},
      {"/proc/sys/fs/inode-nr", "#\t#\n", 0444},
      {"/proc/sys/fs/inode-state", "#\t#\t0\t0\t0\t0\t0\n", 0444},
      {"/proc/sys/fs/file-nr", "#\t0\t#\n", 0444},
      {"/proc/sys/fs/dentry-state", "#\t#\t45\t0\t0\t0\n", 0444},
      {"/proc/sys/fs/overflowuid", "65534\n", 0644},
      {"/proc/sys/fs/overflowgid", "65534\n", 0644},
      {"/proc/sys/fs/epoll/max_user_watches", "#\n", 0644},
      {"/proc/sys/fs/pipe-max-size", "1048576\n", 0644},
      {"/proc/sys/fs/pipe-user-pages-hard", "0\n", 0644},
      {"/proc/sys/fs/pipe-user-pages-soft", "16384\n", 0644},
  };
  // Holds each check's description, which is passed on through "%s" so that nothing in a path or
  // value is taken for a format.
  char what[160];
  for (const row &r : rows) {
    long n = read_file(r.path, buf, sizeof(buf));
    snprintf(what, sizeof(what), "%s reads as its default", r.path);
    tap_ok(n > 0 && shaped(buf, r.shape), "%s", what);
    if (n > 0 && !shaped(buf, r.shape)) tap_diag("  got %s", buf);
    unsigned st[26];
    snprintf(what, sizeof(what), "%s has mode %o", r.path, r.mode);
    // 0x8000 marks a regular file in the mode word, and the row gives the permission bits.
    // Comparing the whole word checks the type and the mode together.
    tap_ok(sys_lstat64(r.path, st) == 0 && st[6] == (0x8000 | r.mode), "%s", what);
    // Root passes ordinary permission checks, so the refused open shows that these settings apply
    // their mode to root as well.
    if (r.mode == 0444) {
      snprintf(what, sizeof(what), "%s cannot be opened for writing", r.path);
      TAP_EQ(sys_open(r.path, O_WRONLY), -EACCES, "%s", what);
    }
  }
  // The line is "open, tab, 0, tab, maximum", and the last tab leads to the maximum. The next line
  // takes the open count from the same text, so both must be done before file-max replaces buf.
  long files = read_file("/proc/sys/fs/file-nr", buf, sizeof(buf)) > 0 ? parse_long(strrchr(buf, '\t') + 1) : -1;
  long nfiles = parse_long(buf);
  tap_ok(read_file("/proc/sys/fs/file-max", buf, sizeof(buf)) > 0 && parse_long(buf) == files && nfiles > 0,
        "file-nr counts open files and ends with file-max");
  const char *end;
  tap_ok(read_file("/proc/sys/fs/inode-nr", buf, sizeof(buf)) > 0 && parse_long(buf, &end) >= parse_long(end + 1) &&
            parse_long(buf) > 0,
        "inode-nr: inodes, then the unused ones among them");
  tap_ok(reads_as("/proc/sys/fs/epoll/max_user_watches", "#\n") && parse_long(buf) > 0,
        "epoll/max_user_watches is sized from memory");

  // Refused values leave the setting as it was.
  struct refusal {
    const char *path, *text;
  };
  // Most texts lie just outside a range: 101 for a percentage, 65536 for a 16-bit id, 4095 for a
  // pipe smaller than a page. The two one-way switches get their turn here while they are still 0,
  // before the next table sets them.
  static const refusal refused[] = {
      {"/proc/sys/kernel/modules_disabled", "0"},
      {"/proc/sys/kernel/modules_disabled", "2"},
      {"/proc/sys/kernel/unprivileged_bpf_disabled", "0"},
      {"/proc/sys/vm/panic_on_oom", "3"},
      {"/proc/sys/vm/swappiness", "101"},
      {"/proc/sys/vm/swappiness", "-1"},
      {"/proc/sys/vm/dirty_ratio", "101"},
      {"/proc/sys/vm/dirty_background_ratio", "-1"},
      {"/proc/sys/vm/drop_caches", "0"},
      {"/proc/sys/vm/drop_caches", "5"},
      {"/proc/sys/vm/page-cluster", "-1"},
      {"/proc/sys/vm/vfs_cache_pressure", "-1"},
      {"/proc/sys/vm/dirty_expire_centisecs", "-1"},
      {"/proc/sys/vm/dirtytime_expire_seconds", "-1"},
      {"/proc/sys/vm/dirty_writeback_centisecs", "soon"},
      {"/proc/sys/vm/block_dump", "-1"},
      {"/proc/sys/fs/overflowuid", "65536"},
      {"/proc/sys/fs/overflowgid", "-1"},
      {"/proc/sys/fs/pipe-max-size", "4095"},
      {"/proc/sys/fs/pipe-max-size", "2000000000"},
      {"/proc/sys/vm/overcommit_memory", "3"},
      {"/proc/sys/vm/overcommit_memory", "-1"},
  };
  for (const refusal &r : refused) {
    // The old text goes to buf2 and the text after the refused write to buf, so the comparison
    // works whatever the value was before.
    read_file(r.path, buf2, sizeof(buf2));
    snprintf(what, sizeof(what), "%s refuses %s", r.path, r.text);
    TAP_EQ(write_file(r.path, r.text), -EINVAL, "%s", what);
    snprintf(what, sizeof(what), "%s is unchanged after refusing %s", r.path, r.text);
    tap_ok(read_file(r.path, buf, sizeof(buf)) > 0 && strcmp(buf, buf2) == 0, "%s", what);
  }

  // Accepted values as they read back; the one-way switches stay set.
  struct accepted {
    // shown is the text expected on reading, which may differ from what was written. restore is
    // the value to put back, or null where the setting stays as it is.
    const char *path, *text, *shown, *restore;
  };
  // The first two rows cannot be undone, so the module request further down is made with
  // modules_disabled at 1. A pipe size of 5000 is more than one page of 4096 and is rounded up to
  // the next power of two, 8192.
  static const accepted taken[] = {
      {"/proc/sys/kernel/modules_disabled", "1", "1\n", nullptr},
      {"/proc/sys/kernel/unprivileged_bpf_disabled", "1", "1\n", nullptr},
      {"/proc/sys/vm/laptop_mode", "5", "5\n", "0"},
      {"/proc/sys/vm/swappiness", "0", "0\n", "60"},
      {"/proc/sys/vm/vfs_cache_pressure", "200", "200\n", "100"},
      {"/proc/sys/fs/overflowuid", "65535", "65535\n", "65534"},
      {"/proc/sys/fs/pipe-max-size", "5000", "8192\n", "1048576"},
  };
  for (const accepted &a : taken) {
    snprintf(what, sizeof(what), "%s takes %s and shows %s", a.path, a.text, a.shown);
    // Two conditions in one check: the write must report all its bytes as taken, and the setting
    // must read back as the expected text.
    tap_ok(write_file(a.path, a.text) == (long)strlen(a.text) && reads_as(a.path, a.shown), "%s", what);
    if (a.restore) write_file(a.path, a.restore);
  }
  // The same write was refused while the value was 0. Now the setting is 1, and the read shows
  // that the refusal did not clear it.
  tap_ok(write_file("/proc/sys/kernel/modules_disabled", "0") == -EINVAL &&
            reads_as("/proc/sys/kernel/modules_disabled", "1\n"),
        "modules_disabled cannot be cleared once set");

  // A ratio and its byte form: setting one clears the other.
  tap_ok(write_file("/proc/sys/vm/dirty_bytes", "1048576") == 7 && reads_as("/proc/sys/vm/dirty_ratio", "0\n") &&
            reads_as("/proc/sys/vm/dirty_bytes", "1048576\n"),
        "dirty_bytes clears dirty_ratio");
  // The write reports its 4 bytes as taken, yet the value does not change: two pages are 8192
  // bytes and 4096 is below that. The return value alone would not show this, so the setting is
  // read as well.
  tap_ok(write_file("/proc/sys/vm/dirty_bytes", "4096") == 4 && reads_as("/proc/sys/vm/dirty_bytes", "1048576\n"),
        "dirty_bytes below two pages is skipped and keeps the old limit");
  tap_ok(write_file("/proc/sys/vm/dirty_ratio", "30") == 2 && reads_as("/proc/sys/vm/dirty_bytes", "0\n") &&
            reads_as("/proc/sys/vm/dirty_ratio", "30\n"),
        "dirty_ratio clears dirty_bytes");
  tap_ok(write_file("/proc/sys/vm/dirty_background_bytes", "65536") == 5 &&
            reads_as("/proc/sys/vm/dirty_background_ratio", "0\n"),
        "dirty_background_bytes clears dirty_background_ratio");
  tap_ok(write_file("/proc/sys/vm/dirty_background_ratio", "10") == 2 &&
            reads_as("/proc/sys/vm/dirty_background_bytes", "0\n"),
        "dirty_background_ratio clears dirty_background_bytes");
  // The background ratio is back at 10 after the check above, and this puts the other one back at
  // its default of 20.
  write_file("/proc/sys/vm/dirty_ratio", "20");

  // drop_caches: clean file pages (the zero pages a read of a hole caches)
  // leave the cache; the report stops after a write with bit 2.
  sys_mkdir("/dc", 0755);
  TAP_EQ(sys_mount("none", "/dc", "ramfs", 0, nullptr), 0, "mount a ramfs for drop_caches");
  long fd = sys_open("/dc/hole", O_RDWR | O_CREAT, 0644);
  tap_ok(fd >= 0 && vu_syscall(NR_ftruncate, fd, 1 << 20) == 0, "a 1 MiB file of one hole");
  long before = cached_kb();
  // 256 reads of 4096 bytes cover the 1 MiB file exactly once, and each brings one page of it into
  // the cache. What is read is not used.
  for (int i = 0; fd >= 0 && i < 256; i++) sys_read((int)fd, buf2, sizeof(buf2));
  long filled = cached_kb();
  TAP_EQ(write_file("/proc/sys/vm/drop_caches", "1"), 1, "drop_caches takes 1");
  long dropped = cached_kb();
  // The whole file is 1024 kB. Asking for a change of 1000 kB leaves 24 kB for other files whose
  // pages come or go between the readings.
  tap_ok(filled >= before + 1000 && dropped <= filled - 1000, "dropping the page cache empties the hole's pages");
  tap_diag("  Cached %ld kB, %ld kB after reading, %ld kB after dropping", before, filled, dropped);
  // The /proc lookups so far left unused dentries; 2 shrinks the slab
  // caches, and most of them go.
  long unused = unused_dentries();
  TAP_EQ(write_file("/proc/sys/vm/drop_caches", "2"), 1, "drop_caches takes 2");
  long left = unused_dentries();
  // At least 20 unused entries must exist first, or the comparison would say little. From 20, at
  // most 5 may be left.
  tap_ok(unused >= 20 && left >= 0 && left <= unused / 4, "dropping the slab caches frees unused dentries");
  tap_diag("  unused dentries: %ld, %ld after dropping", unused, left);
  // The order matters in two ways: 4 goes first, so its bit already stops the report for the write
  // after it, and 3 goes last, as the value expected on reading.
  tap_ok(write_file("/proc/sys/vm/drop_caches", "4") == 1 && write_file("/proc/sys/vm/drop_caches", "3") == 1 &&
            reads_as("/proc/sys/vm/drop_caches", "3\n"),
        "drop_caches takes 4 and 3 and shows the last");
  if (fd >= 0) sys_close((int)fd);

  // block_dump logs the inodes that become dirty.
  long k = sys_open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
  // Empties the kernel log so that what is read afterwards comes from this step. The descriptor
  // does not block, so the loop ends once no message is left.
  while (k >= 0 && sys_read((int)k, buf, sizeof(buf)) > 0) {
  }
  // The file is made before block_dump is switched on, so that its creation is not logged; the
  // chmod below is then the change that makes its inode dirty.
  fd = sys_open("/dc/traced", O_RDWR | O_CREAT, 0644);
  sys_close((int)fd);
  write_file("/proc/sys/vm/block_dump", "1");
  vu_syscall(NR_chmod, (long)"/dc/traced", 0600);
  // Switched off again before the log is read, so that reading and reporting add no lines of their
  // own.
  write_file("/proc/sys/vm/block_dump", "0");
  size_t logged = 0;
  // The log may arrive in several pieces, which are joined in buf at offset logged. The size
  // passed shrinks with each one and always leaves a byte for the terminator.
  for (long got; k >= 0 && (got = sys_read((int)k, buf + logged, sizeof(buf) - 1 - logged)) > 0;) logged += (size_t)got;
  buf[logged] = 0;
  if (k >= 0) sys_close((int)k);
  // The kernel logs the process's name and pid. The name is init because the descriptor checks put
  // it back after changing it.
  snprintf(what, sizeof(what), "init(%ld): dirtied inode ", mypid);
  const char *line = strstr(buf, what);
  tap_ok(line && strstr(line, " (traced) on "), "block_dump names the dirtied inode");
  if (line) tap_diag("  %.80s", line);
  vu_syscall(NR_unlink, (long)"/dc/traced");
  vu_syscall(NR_unlink, (long)"/dc/hole");

  // The capability limits of kernel-started programs: writes need both
  // CAP_SETPCAP and CAP_SYS_MODULE and can only take bits away.
  TAP_EQ(in_child_without(8, [] { return write_file("/proc/sys/kernel/usermodehelper/bset", "0 0"); }), -EPERM,
           "bset refuses a writer without CAP_SETPCAP");
  // A lambda without captures converts to the plain function pointer that in_child_without takes.
  // "0 0" would clear every bit if it were accepted, and since bits cannot come back, the loader
  // check below would then see it.
  TAP_EQ(in_child_without(16, [] { return write_file("/proc/sys/kernel/usermodehelper/inheritable", "0 0"); }), -EPERM,
           "inheritable refuses a writer without CAP_SYS_MODULE");
  // 31 as the high word keeps capabilities 32 to 36 and drops 37. Writing 63 afterwards is
  // accepted but combined with what is left: 63 & 31 = 31.
  tap_ok(write_file("/proc/sys/kernel/usermodehelper/bset", "4294967295 31") == 13 &&
            write_file("/proc/sys/kernel/usermodehelper/bset", "4294967295 63") == 13 &&
            reads_as("/proc/sys/kernel/usermodehelper/bset", "4294967295\t31\n"),
        "bset keeps only the bits of every write");
  // 4294967039 is 0xfffffeff, all bits but bit 8. A single number sets the low word, and the high
  // word keeps its 63.
  tap_ok(write_file("/proc/sys/kernel/usermodehelper/inheritable", "4294967039") == 10 &&
            reads_as("/proc/sys/kernel/usermodehelper/inheritable", "4294967039\t63\n"),
        "inheritable takes its low word alone");
  // A module request starts this program as the loader; it sees the limit.
  write_file("/proc/sys/kernel/modprobe", "/init");
  // 0x2000 makes it a character device, and 240 << 8 is major 240 with minor 0. That gives the
  // name the loader is asked for, char-major-240-0.
  vu_syscall(NR_mknod, (long)"/dev/nomodule", 0x2000 | 0600, 240 << 8);
  // The open fails because no driver appears, but on the way the kernel starts this program as the
  // loader. The report file is read right after this, so the check relies on the open returning
  // only when the loader has finished.
  TAP_EQ(sys_open("/dev/nomodule", O_RDONLY), -ENXIO, "a device without driver asks for a module");
  write_file("/proc/sys/kernel/modprobe", "/sbin/modprobe");
  // The bounding set, 0x1fffffffff, is the low word in full and 31 as the high word, exactly what
  // the bset writes above left.
  tap_ok(read_file("/umh-caps", buf, sizeof(buf)) > 0 &&
            strcmp(buf, "CapInh:\t0000000000000000 CapBnd:\t0000001fffffffff char-major-240-0\n") == 0,
        "the loader runs within the bounding limit");
  tap_diag("  loader saw: %s", buf);
  vu_syscall(NR_unlink, (long)"/dev/nomodule");
  vu_syscall(NR_unlink, (long)"/umh-caps");

  // Pipe limits: pipe-max-size binds callers without CAP_SYS_RESOURCE;
  // a user over the soft limit gets one-slot pipes, over the hard one none.
  write_file("/proc/sys/fs/pipe-max-size", "8192");
  TAP_EQ(in_child_without(24, [] { return pipe_resized(16384); }), -EPERM,
           "F_SETPIPE_SZ above pipe-max-size needs CAP_SYS_RESOURCE");
  // in_child_without hands back 0 for a positive result, so the granted size has to be compared
  // inside the child. Another size is turned into an error, which then shows in the parent.
  TAP_EQ(in_child_without(24, [] { return pipe_resized(8192) == 8192 ? 0L : -EIO; }), 0,
           "F_SETPIPE_SZ up to pipe-max-size is granted");
  TAP_EQ(pipe_resized(16384), 16384, "CAP_SYS_RESOURCE passes pipe-max-size");
  write_file("/proc/sys/fs/pipe-max-size", "1048576");
  int held[2], fds[2];
  // 1032 asks for the pipe's size: 16 pages of 4096 bytes are 65536. This pipe stays open through
  // the next checks, because its 16 pages are what the limits are measured against.
  tap_ok(pipe_fds(held) == 0 && vu_syscall(NR_fcntl, held[0], 1032) == 65536, "a pipe holds 16 pages");
  // The held pipe already uses 16 pages, which is the soft limit set here, so the next pipe gets a
  // single page of 4096 bytes.
  write_file("/proc/sys/fs/pipe-user-pages-soft", "16");
  tap_ok(pipe_fds(fds) == 0 && vu_syscall(NR_fcntl, fds[0], 1032) == 4096,
        "at pipe-user-pages-soft a pipe gets one page");
  write_file("/proc/sys/fs/pipe-user-pages-soft", "16384");
  // The held pipe's 16 pages and the small pipe's one make 17, so this limit is already reached.
  // The soft limit is back at its default, which leaves the hard one as the only cause of the
  // refusal.
  write_file("/proc/sys/fs/pipe-user-pages-hard", "17");
  int more[2];
  TAP_EQ(pipe_fds(more), -ENFILE, "at pipe-user-pages-hard no pipe is made");
  write_file("/proc/sys/fs/pipe-user-pages-hard", "0");
  // Only these four descriptors were opened; the refused pipe has none to close.
  int opened[] = {held[0], held[1], fds[0], fds[1]};
  for (int fd : opened) sys_close(fd);

  // epoll/max_user_watches: a user at the limit adds no more watches.
  long ep = vu_syscall(NR_epoll_create1, 0);
  read_file("/proc/sys/fs/epoll/max_user_watches", buf2, sizeof(buf2));
  write_file("/proc/sys/fs/epoll/max_user_watches", "0");
  // The event record has four words on MIPS: the event mask, a padding word and 64 bits of user
  // data. Mask 1 asks for readable input. Operation 1 below adds descriptor 0 to the set.
  unsigned ev[4] = {1, 0, 0, 0};
  TAP_EQ(vu_syscall(NR_epoll_ctl, ep, 1, 0, (long)ev), -ENOSPC, "no watch beyond epoll/max_user_watches");
  // buf2 holds the limit's text from before it was set to 0. Adding the same descriptor again must
  // now work, which shows that the limit alone stood in the way.
  write_file("/proc/sys/fs/epoll/max_user_watches", buf2);
  TAP_EQ(vu_syscall(NR_epoll_ctl, ep, 1, 0, (long)ev), 0, "the restored limit admits the watch");
  sys_close((int)ep);
}

// fs/nr_open keeps to its range, and at its top a descriptor far past the
// table grows it without the size arithmetic wrapping: the call fails
// cleanly instead.
void nr_open_range() {
  const char *path = "/proc/sys/fs/nr_open";
  // ret is what the write returns, either the error or the number of bytes. The refused values
  // come first and expect the default to be untouched; the last row leaves the limit at its top.
  // The lowest value is 32, and the highest, 1073741792, is 2^30 - 32, so the second row is one
  // too many.
  static const struct {
    const char *text;
    long ret;
    const char *after;
  } rows[] = {{"31", -EINVAL, "1048576\n"},
              {"1073741793", -EINVAL, "1048576\n"},
              {"2147483647", -EINVAL, "1048576\n"},
              {"32", 2, "32\n"},
              {"1073741792", 10, "1073741792\n"}};
  char what[96];
  for (const auto &r : rows) {
    // The expected text ends in a newline, which the precision of strlen - 1 cuts off in the
    // description.
    snprintf(what, sizeof what, "nr_open %s: %ld, then it reads %.*s", r.text, r.ret,
             (int)strlen(r.after) - 1, r.after);
    long got = write_file(path, r.text);
    tap_ok(got == r.ret && read_file(path, buf, sizeof buf) > 0 && strcmp(buf, r.after) == 0, "%s", what);
    if (got != r.ret) tap_diag("  the write returned %ld", got);
  }
  // A limit is two words, the soft and the hard one. The old pair is kept because a huge limit
  // should not stay in force for the later checks.
  unsigned long old[2], top[2] = {1073741792, 1073741792};
  vu_syscall(NR_getrlimit, RLIMIT_NOFILE, (long)old);
  // The hard limit for open files may not exceed nr_open, so this works only after the table's
  // last row has raised nr_open to the same number.
  TAP_EQ(vu_syscall(NR_setrlimit, RLIMIT_NOFILE, (long)top), 0, "RLIMIT_NOFILE up to nr_open");
  // The target is below the new limit, so the call gets past the limit check and on to growing the
  // descriptor table. It would need a table for about a thousand million entries.
  long r = vu_syscall(NR_dup2, 1, 1073741000);
  tap_ok(r == -12 || r == -24, "dup2 to a descriptor near the top fails with ENOMEM or EMFILE");
  if (r != -12 && r != -24) tap_diag("  got %ld", r);
  vu_syscall(NR_setrlimit, RLIMIT_NOFILE, (long)old);
  write_file(path, "1048576");
}

// The text of the /proc mount's options in /proc/mounts.
const char *proc_mount_options() {
  // A static buffer of its own, so buf and buf2 stay untouched. The returned pointer leads into it
  // and is good until the next call.
  static char text[2048];
  if (read_file("/proc/mounts", text, sizeof text) <= 0) return "";
  // From a line such as "proc /proc proc rw,hidepid=1 0 0" the text between the third and fourth
  // space remains. An unreadable file or a missing mount gives an empty string, in which no option
  // is found.
  char *line = strstr(text, "proc /proc proc ");
  if (!line) return "";
  line += strlen("proc /proc proc ");
  char *end = strchr(line, ' ');
  if (end) *end = 0;
  return line;
}

// A rejected proc mount or remount changes nothing: the options are taken
// whole or not at all.
void proc_options_whole() {
  // Starts from a value other than the default, so that a refused "hidepid=0" that was applied
  // after all would show.
  TAP_EQ(sys_mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=1"), 0, "remount /proc with hidepid=1");
  static const char *const bad[] = {"hidepid=0,typo", "gid=9,hidepid=5", "gid=9,hidepid=x"};
  char what[96];
  // Each text begins with a valid option and ends with a bad one, the case in which options taken
  // one by one would leave a trace. The new mount is tried as well because proc mounts share one
  // super block, so it could alter the options of /proc.
  for (const char *opts : bad) {
    snprintf(what, sizeof what, "a proc mount with \"%s\" is refused", opts);
    TAP_EQ(sys_mount("proc", "/mnt", "proc", 0, opts), -EINVAL, "%s", what);
    snprintf(what, sizeof what, "a remount with \"%s\" is refused", opts);
    TAP_EQ(sys_mount("proc", "/proc", "proc", MS_REMOUNT, opts), -EINVAL, "%s", what);
    const char *now = proc_mount_options();
    snprintf(what, sizeof what, "after \"%s\" the options are still hidepid=1 alone", opts);
    tap_ok(strstr(now, "hidepid=1") && !strstr(now, "gid="), "%s", what);
    if (!strstr(now, "hidepid=1") || strstr(now, "gid=")) tap_diag("  options: %s", now);
  }
  TAP_EQ(sys_mount("proc", "/proc", "proc", MS_REMOUNT, "hidepid=0"), 0, "remount /proc with hidepid=0");
}

// The refused calls come first, while nothing is mounted on /mnt. The last mount succeeds and
// stays there.
void mounts() {
  TAP_EQ(sys_mount("proc", "/mnt", "proc", 0, "hidepid=3"), -EINVAL, "hidepid above 2 is refused");
  TAP_EQ(sys_mount("proc", "/mnt", "proc", 0, "bogus"), -EINVAL, "an unknown proc option is refused");
  TAP_EQ(sys_mount("none", "/mnt", "nosuchfs", 0, nullptr), -19, "an unknown type is -ENODEV");
  TAP_EQ(sys_mount("proc", "/nosuchdir", "proc", 0, nullptr), -ENOENT, "a missing directory");
  TAP_EQ(sys_mount("proc", "/mnt", "proc", 0, nullptr), 0, "a second proc mount");
  unsigned a[26], b[26];
  // Word 0 of the record is the device and word 5 the low half of the inode number. If both agree,
  // the two paths lead to the same file of the same file system.
  tap_ok(sys_lstat64("/mnt/uptime", a) == 0 && sys_lstat64("/proc/uptime", b) == 0 && a[0] == b[0] && a[5] == b[5],
        "both mounts share one super block");
}

// The misc minor of a device named in /proc/misc, or -1.
long misc_minor(const char *name) {
  static char text[1024];
  if (read_file("/proc/misc", text, sizeof(text)) <= 0) return -1;
  size_t len = strlen(name);
  // Goes line by line; a last piece without a newline is not looked at.
  for (char *line = text; *line;) {
    char *end = strchr(line, '\n');
    if (!end) break;
    const char *rest, *p = line;
    while (*p == ' ') p++;
    long minor = parse_long(p, &rest);
    // The length has to match as well as the bytes, so a name that only begins the same is passed
    // over. For "130 watchdog" rest is on the space, end - rest - 1 is 8, and the result is 130.
    if (*rest == ' ' && (size_t)(end - rest - 1) == len && !memcmp(rest + 1, name, len)) return minor;
    line = end + 1;
  }
  return -1;
}

// Each class's debugfs file lists its requests and sums them up; a user
// program holds a request through the class's misc device.
void pm_qos_debugfs() {
  // Needs debugfs mounted, so debugfs_and_sysfs calls it after that mount. The file is first read
  // while no request exists, which is the state it must return to at the end.
  const char *file = "/sys/kernel/debug/pm_qos/cpu_dma_latency";
  long n = read_file(file, buf, sizeof(buf));
  tap_ok(n == 7 && memcmp(buf, "Empty!\n", 7) == 0, "pm_qos/cpu_dma_latency without requests");
  tap_ok(lists("/sys/kernel/debug/pm_qos", "memory_bandwidth") && lists("/sys/kernel/debug/pm_qos", "network_latency") &&
            lists("/sys/kernel/debug/pm_qos", "network_throughput"),
        "one pm_qos file per class");
  unsigned st[26];
  tap_ok(sys_lstat64(file, st) == 0 && (st[6] & 07777) == 0444, "the pm_qos files are read-only");
  long minor = misc_minor("cpu_dma_latency");
  tap_ok(minor >= 0, "/proc/misc names the cpu_dma_latency device");
  // 020600 is a character device for its owner alone. Misc devices share major 10 and differ in
  // the minor, which is why the minor is looked up in /proc/misc first.
  TAP_EQ(vu_syscall(NR_mknod, (long)"/dev/cpu_dma_latency", 020600, (10 << 8) | minor), 0, "its device node");
  // Each open places a request of its own, so two opens give the two lines expected below.
  long a = sys_open("/dev/cpu_dma_latency", O_RDWR), b = sys_open("/dev/cpu_dma_latency", O_RDWR);
  tap_ok(a >= 0 && b >= 0, "open the device twice");
  int v = 100;
  // The value is passed as the four bytes of an int in the machine's own order, not as text.
  TAP_EQ(sys_write((int)a, &v, 4), 4, "request 100 through the first");
  n = read_file(file, buf, sizeof(buf));
  // The second request was never written to and has the default value, so it counts in the total
  // but not as active. For a class of type Minimum the lowest request decides, here 100.
  const char *want = "1: 100: Active\n2: 2000000000: Default\nType=Minimum, Value=100, Requests: active=1 / total=2\n";
  tap_ok(n == (long)strlen(want) && memcmp(buf, want, (size_t)n) == 0, "the file lists both requests in value order");
  if (n > 0 && memcmp(buf, want, (size_t)n)) tap_diag("  got %s", buf);
  sys_close((int)a);
  sys_close((int)b);
  n = read_file(file, buf, sizeof(buf));
  tap_ok(n == 7 && memcmp(buf, "Empty!\n", 7) == 0, "closing the devices removes the requests");
  n = read_file("/sys/kernel/debug/pm_qos/memory_bandwidth", buf, sizeof(buf));
  tap_ok(n == 7 && memcmp(buf, "Empty!\n", 7) == 0, "pm_qos/memory_bandwidth");
  vu_syscall(NR_unlink, (long)"/dev/cpu_dma_latency");
}

// The processor files of /sys/devices/system/cpu and cpu0's topology, and
// the image's notes in /sys/kernel (its build-id note).
void system_cpu_and_notes() {
  static const struct {
    const char *path, *text;
  } files[] = {
      {"/sys/devices/system/cpu/online", "0\n"},
      {"/sys/devices/system/cpu/possible", "0\n"},
      {"/sys/devices/system/cpu/present", "0\n"},
      {"/sys/devices/system/cpu/kernel_max", "0\n"},
      {"/sys/devices/system/cpu/offline", "\n"},
      {"/sys/devices/system/cpu/isolated", "\n"},
      {"/sys/devices/system/cpu/cpu0/topology/physical_package_id", "-1\n"},
      {"/sys/devices/system/cpu/cpu0/topology/core_id", "0\n"},
      {"/sys/devices/system/cpu/cpu0/topology/thread_siblings", "1\n"},
      {"/sys/devices/system/cpu/cpu0/topology/thread_siblings_list", "0\n"},
      {"/sys/devices/system/cpu/cpu0/topology/core_siblings", "1\n"},
      {"/sys/devices/system/cpu/cpu0/topology/core_siblings_list", "0\n"},
  };
  for (const auto &f : files) {
    long n = read_file(f.path, buf, sizeof(buf));
    char what[96];
    // Skips the leading "/sys/" to keep the description short.
    snprintf(what, sizeof what, "%s", f.path + 5);
    tap_ok(n >= 0 && strcmp(buf, f.text) == 0, "%s", what);
  }
  unsigned st[26] = {};
  // Words 14 and 15 are the high and low halves of the 64-bit size, in this order because the
  // system is big-endian.
  tap_ok(sys_lstat64("/sys/kernel/notes", st) == 0 && st[6] == (0x8000 | 0444) && st[14] == 0 && st[15] == 36,
        "/sys/kernel/notes is a 36-byte file, mode 0444");
  long n = read_file("/sys/kernel/notes", buf, sizeof(buf));
  // Copied out, since buf is a plain character array and need not be aligned for words.
  unsigned w[3];
  memcpy(w, buf, sizeof w);
  // An ELF note starts with the size of its name, the size of its contents and its type; type 3
  // under the name "GNU" is a build id. The sizes add up to the file: 12 for the header, 4 for the
  // name with its NUL and 20 for the id make 36.
  tap_ok(n == 36 && w[0] == 4 && w[1] == 20 && w[2] == 3 && !memcmp(buf + 12, "GNU", 4),
        "/sys/kernel/notes holds the build-id note");
}

// Mounts sysfs and then debugfs inside it. Both stay mounted, and system_cpu_and_notes relies on
// the first, so it has to run after this.
void debugfs_and_sysfs() {
  unsigned st[26];
  TAP_EQ(sys_mount("sysfs", "/sys", "sysfs", 0, nullptr), 0, "mount sysfs on /sys");
  // The console that prints: the serial port behind /dev/console.
  long an = read_file("/sys/class/tty/console/active", buf, sizeof(buf));
  tap_ok((an == 6 && memcmp(buf, "ttyS0\n", 6) == 0) || (an == 8 && memcmp(buf, "ttyATH0\n", 8) == 0),
        "/sys/class/tty/console/active names the serial console");
  // A platform device's bus files.
  const char *pdev = "/sys/bus/platform/devices/serial8250.0/";
  char ppath[96];
  snprintf(ppath, sizeof ppath, "%smodalias", pdev);
  an = read_file(ppath, buf, sizeof(buf));
  tap_ok(an == 20 && memcmp(buf, "platform:serial8250\n", 20) == 0, "a platform device's modalias");
  snprintf(ppath, sizeof ppath, "%sdriver_override", pdev);
  tap_ok(read_file(ppath, buf, sizeof(buf)) == 1 && buf[0] == '\n', "driver_override starts empty");
  TAP_EQ(write_file(ppath, "nobody\n"), 7, "a driver_override write");
  tap_ok(read_file(ppath, buf, sizeof(buf)) == 7 && memcmp(buf, "nobody\n", 7) == 0, "driver_override reads it back");
  // A lone newline stands for no name, which removes the override and puts the device back as it
  // was.
  TAP_EQ(write_file(ppath, "\n"), 1, "an empty driver_override write");
  tap_ok(read_file(ppath, buf, sizeof(buf)) == 1 && buf[0] == '\n', "clears it");
  // The firmware class's loading timeout.
  const char *fwt = "/sys/class/firmware/timeout";
  tap_ok(read_file(fwt, buf, sizeof(buf)) == 3 && memcmp(buf, "60\n", 3) == 0, "the firmware timeout is 60 s");
  tap_ok(write_file(fwt, "-3") == 2 && read_file(fwt, buf, sizeof(buf)) == 2 && memcmp(buf, "0\n", 2) == 0,
        "a negative firmware timeout is stored as 0");
  tap_ok(write_file(fwt, "60") == 2 && read_file(fwt, buf, sizeof(buf)) == 3, "and 60 again");
  tap_ok(lists("/sys/kernel", "debug"), "/sys/kernel has the debug mount point");
  tap_ok(lists("/sys/kernel", "mm") && lists("/sys/kernel", "slab"), "/sys/kernel has mm and slab");
  long n = read_file("/sys/kernel/uevent_helper", buf, sizeof(buf));
  tap_ok(n == 14 && memcmp(buf, "/sbin/hotplug\n", 14) == 0, "/sys/kernel/uevent_helper");
  n = read_file("/sys/kernel/fscaps", buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "1\n", 2) == 0, "/sys/kernel/fscaps");
  // The option is an octal mode for the top directory. It differs from the one that is used
  // without it, so the later check of 0755 shows that the option was applied.
  TAP_EQ(sys_mount("debugfs", "/sys/kernel/debug", "debugfs", 0, "mode=755"), 0, "mount debugfs");
  n = read_file("/sys/kernel/debug/fault_around_bytes", buf, sizeof(buf));
  tap_ok(n == 6 && memcmp(buf, "65536\n", 6) == 0, "debugfs fault_around_bytes reads its default");
  TAP_EQ(write_file("/sys/kernel/debug/fault_around_bytes", "12345"), 5, "a fault_around_bytes write");
  n = read_file("/sys/kernel/debug/fault_around_bytes", buf, sizeof(buf));
  // 12345 lies between 8192 and 16384, so 8192 is what remains. The write still reports all 5
  // bytes as taken.
  tap_ok(n == 5 && memcmp(buf, "8192\n", 5) == 0, "the written value is rounded down to a power of two");
  TAP_EQ(write_file("/sys/kernel/debug/fault_around_bytes", "99999999"), -EINVAL, "too large a value is refused");
  write_file("/sys/kernel/debug/fault_around_bytes", "65536");
  tap_ok(!lists("/sys/kernel/debug", "crashlog"), "a cold boot has no crashlog file");
  static const char sleep_heading[] = "      time (secs)        count\n------------------------------\n";
  n = read_file("/sys/kernel/debug/sleep_time", buf, sizeof(buf));
  tap_ok(n == sizeof sleep_heading - 1 && memcmp(buf, sleep_heading, n) == 0,
        "debugfs sleep_time holds only its heading before any suspend");
  tap_ok(sys_lstat64("/sys/kernel/debug/sleep_time", st) == 0 && (st[6] & 07777) == 0444, "sleep_time is 0444");
  n = read_file("/sys/kernel/debug/mips/unaligned_action", buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "0\n", 2) == 0, "debugfs mips/unaligned_action");
  n = read_file("/sys/kernel/debug/mips/unaligned_instructions", buf, sizeof(buf));
  tap_ok(n >= 2 && buf[n - 1] == '\n', "debugfs mips/unaligned_instructions");
  TAP_EQ(write_file("/sys/kernel/debug/mips/unaligned_instructions", "5"), -EACCES, "the emulation count is read-only");
  // 07777 removes the file type, so only the permission bits are compared with the mode given at
  // the mount.
  tap_ok(sys_lstat64("/sys/kernel/debug", st) == 0 && (st[6] & 07777) == 0755, "the mode option applies to the root");
  pm_qos_debugfs();

  n = read_file("/sys/module/spurious/parameters/noirqdebug", buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "N\n", 2) == 0, "a built-in parameter under /sys/module");
  TAP_EQ(write_file("/sys/module/printk/parameters/always_kmsg_dump", "Y"), 1, "a parameter write");
  n = read_file("/sys/module/printk/parameters/always_kmsg_dump", buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "Y\n", 2) == 0, "the written parameter reads back");
  write_file("/sys/module/printk/parameters/always_kmsg_dump", "N");
  tap_ok(lists("/sys/module/kernel/parameters", "panic"), "bare parameter names belong to \"kernel\"");
  TAP_EQ(write_file("/sys/module/workqueue/parameters/power_efficient", "Y"), -EACCES, "a 0444 parameter is read-only");
  const char *slab = "/sys/kernel/slab/proc_inode_cache/";
  char path[96];
  // Returns the shared path buffer, so the result is good until the next call. Each use passes it
  // straight to one read or write.
  auto slab_file = [&](const char *f) {
    snprintf(path, sizeof(path), "%s%s", slab, f);
    return path;
  };
  n = read_file(slab_file("object_size"), buf, sizeof(buf));
  tap_ok(n > 1 && parse_long(buf) > 0, "slab object_size");
  n = read_file(slab_file("objects"), buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "0\n", 2) == 0, "slab objects reads 0");
  n = read_file(slab_file("slabs_cpu_partial"), buf, sizeof(buf));
  tap_ok(n == 5 && memcmp(buf, "0(0)\n", 5) == 0, "slab slabs_cpu_partial");
  n = read_file(slab_file("reclaim_account"), buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "1\n", 2) == 0, "the proc inode cache is reclaim-accounted");
  // A value out of range is accepted and moved to the nearest bound, unlike order and cpu_partial
  // below, where the write fails. Hence the return value is the length and only the read shows the
  // 5.
  TAP_EQ(write_file(slab_file("min_partial"), "3"), 1, "min_partial write");
  n = read_file(slab_file("min_partial"), buf, sizeof(buf));
  tap_ok(n == 2 && memcmp(buf, "5\n", 2) == 0, "min_partial is clamped up to 5");
  TAP_EQ(write_file(slab_file("min_partial"), "20"), 2, "a large min_partial write");
  n = read_file(slab_file("min_partial"), buf, sizeof(buf));
  tap_ok(n == 3 && memcmp(buf, "10\n", 3) == 0, "min_partial is clamped down to 10");
  TAP_EQ(write_file(slab_file("order"), "9"), -EINVAL, "an order above the maximum is refused");
  TAP_EQ(write_file(slab_file("cpu_partial"), "1"), -EINVAL, "only 0 is a cpu_partial value");
  TAP_EQ(write_file(slab_file("shrink"), "1"), 1, "shrink");
  TAP_EQ(write_file(slab_file("shrink"), "x"), -EINVAL, "shrink wants 1");
  n = sys_readlink("/sys/kernel/slab/kmalloc-128", buf, 64);
  // buf still holds older text and readlink adds no NUL, so the end has to be marked before the
  // search.
  if (n > 0) buf[n] = 0;
  tap_ok(n > 0 && strstr(buf, ":t-0000128") != nullptr, "a mergeable cache's name links to its identifier");
  tap_diag("kmalloc-128 -> %s", n > 0 ? buf : "?");
  // Every identifier is ':', 'd' for DMA, 'a' for reclaim-accounted, 't',
  // '-' and the object stride in at least seven digits.
  {
    static char ents[4096];
    long fd = sys_open("/sys/kernel/slab", O_RDONLY | O_DIRECTORY);
    int ids = 0, good = 0;
    // If the directory cannot be opened the loop does not run, ids stays 0, and the check after it
    // fails.
    for (long m; fd >= 0 && (m = sys_getdents64((int)fd, ents, sizeof(ents))) > 0;) {
      for (long off = 0; off < m;) {
        const char *rec = ents + off;
        // The step to the next record is taken before the name is looked at, so that the continue
        // below cannot stay on the same record.
        off += (unsigned short)(((unsigned char)rec[16] << 8) | (unsigned char)rec[17]);
        const char *id = rec + 19;
        if (id[0] != ':') continue;
        ids++;
        // Example ":at-0000576": there is no 'd', the 'a' sets acct and moves q by one, and q is
        // then at "t-". The stride is 576. Adding a bool moves the pointer only where the letter
        // is present.
        const char *q = id + 1;
        const bool dma = *q == 'd';
        q += dma;
        const bool acct = *q == 'a';
        q += acct;
        bool ok = q[0] == 't' && q[1] == '-';
        const char *end;
        const long stride = parse_long(q + 2, &end);
        // Nothing may follow the digits, and there must be seven or more of them; smaller numbers
        // are filled up with zeros.
        ok = ok && !*end && end - (q + 2) >= 7;
        char f[128], val[32];
        snprintf(f, sizeof(f), "/sys/kernel/slab/%s/slab_size", id);
        long k = read_file(f, val, sizeof(val) - 1);
        // The name is checked against the cache's own files: the stride must equal slab_size, and
        // the 'a' must agree with reclaim_account.
        ok = ok && k > 1 && parse_long(val) == stride;
        snprintf(f, sizeof(f), "/sys/kernel/slab/%s/reclaim_account", id);
        k = read_file(f, val, sizeof(val));
        ok = ok && k == 2 && val[0] == (acct ? '1' : '0');
        if (ok) good++;
        else tap_diag("identifier %s", id);
      }
    }
    if (fd >= 0) sys_close((int)fd);
    tap_ok(ids > 0 && good == ids, "every mergeable cache's identifier gives its flags and stride");
  }

  n = read_file("/sys/devices/system/clocksource/clocksource0/current_clocksource", buf, sizeof(buf));
  tap_ok(n > 1 && buf[n - 1] == '\n', "current_clocksource names one source");
  // The newline is cut off so that the bare name can be searched for in the list, where names are
  // separated by spaces. The list goes to buf2 because buf holds the name.
  if (n > 1) buf[n - 1] = 0;
  tap_diag("clocksource: %s", buf);
  long m = read_file("/sys/devices/system/clocksource/clocksource0/available_clocksource", buf2, sizeof(buf2));
  tap_ok(m > 0 && strstr(buf2, buf) != nullptr, "the current source is among the available ones");
  n = read_file("/sys/devices/system/clockevents/clockevent0/current_device", buf, sizeof(buf));
  tap_ok(n > 1 && buf[n - 1] == '\n', "clockevent0 names its device");
}

// A second thread on a stack of its own mapping: its task directory's maps
// labels that mapping "[stack]" and not the main one; the process's maps
// labels only the main stack.
volatile int thread_up, thread_release;
void parked_thread() {
  // Tells the main thread that this one is running on its own stack. It then sleeps a millisecond
  // at a time until it is released; both flags are volatile so that each round reads them from
  // memory.
  thread_up = 1;
  long ts[2] = {0, 1000000};
  while (!thread_release) vu_syscall(NR_nanosleep, (long)ts, 0);
}

// The line of maps that starts at addr, cut at its newline, or null.
const char *maps_line(char *text, unsigned long addr) {
  // Addresses in maps have at least eight hex digits, so the start is padded the same way; with
  // the '-' that makes the nine characters compared.
  char start[16];
  snprintf(start, sizeof(start), "%08lx-", addr);
  for (char *line = text; line && *line;) {
    char *nl = strchr(line, '\n');
    // Cuts the caller's text as it goes, so after a call a search over the whole buffer ends at
    // the first line. Whatever needs the full text has to come before this.
    if (nl) *nl = 0;
    if (strncmp(line, start, 9) == 0) return line;
    line = nl ? nl + 1 : nullptr;
  }
  return nullptr;
}

bool ends_with(const char *s, const char *tail) {
  size_t n = strlen(s), t = strlen(tail);
  return n >= t && strcmp(s + n - t, tail) == 0;
}

void thread_maps() {
  constexpr unsigned long LEN = 4 * 4096;
  // mmap2 returns an address or a negative errno. The next line therefore accepts only a positive
  // number at a page boundary, and without such a mapping the rest is left out.
  long stk = vu_syscall(NR_mmap2, 0, (long)LEN, 3, 0x802, -1, 0);  // read/write, private anonymous
  tap_ok(stk > 0 && (stk & 0xfff) == 0, "a mapping for the thread's stack");
  if (stk <= 0 || (stk & 0xfff)) return;
  // Stacks grow downwards, so the thread starts near the mapping's upper end. The 32 bytes above
  // the start leave room for the argument slots which the MIPS calling convention lets a function
  // write above its stack pointer.
  long tid = vu_spawn_thread(parked_thread, (char *)stk + LEN - 32);
  tap_ok(tid > 0, "a second thread");
  if (tid <= 0) return;
  long ts[2] = {0, 1000000};
  while (!thread_up) vu_syscall(NR_nanosleep, (long)ts, 0);
  char path[48];
  snprintf(path, sizeof(path), "/proc/self/task/%ld/maps", tid);
  long n = read_file(path, buf, sizeof(buf));
  int stacks = 0;
  // After a find p moves on by one, so the next search does not meet the same label again. The
  // count comes before maps_line, which cuts the text.
  for (const char *p = buf; n > 0 && (p = strstr(p, "[stack]")) != nullptr; p++) stacks++;
  TAP_EQ(stacks, 1, "the thread's maps labels one stack");
  const char *line = maps_line(buf, (unsigned long)stk);
  tap_ok(line && ends_with(line, " [stack]"), "and that is the thread's own");
  n = read_file("/proc/self/maps", buf, sizeof(buf));
  // Requires that the line was found as well; otherwise a missing mapping would pass for one
  // without a label.
  line = maps_line(buf, (unsigned long)stk);
  tap_ok(n > 0 && line && !strstr(line, "[stack]"), "the process's maps leaves the thread's stack unlabelled");
  snprintf(path, sizeof(path), "/proc/self/task/%ld/maps", mypid);
  n = read_file(path, buf2, sizeof(buf2));
  tap_ok(n > 0 && strstr(buf2, "[stack]\n") != nullptr, "the main thread's maps labels the main stack");
  thread_release = 1;
  // Waits until the thread's stat can no longer be read, that is until its task entry is gone, so
  // the later checks and forks again run in a process with one thread.
  snprintf(path, sizeof(path), "/proc/self/task/%ld/stat", tid);
  while (read_file(path, buf2, sizeof(buf2)) > 0) vu_syscall(NR_nanosleep, (long)ts, 0);
}

// A file mapping shows in map_files as a link named by its addresses; the
// link can be read by whoever may read the memory, but opening the file
// through it needs CAP_SYS_ADMIN.
void map_files() {
  long fd = sys_open("/mapped", O_CREAT | O_RDWR, 0600);
  tap_ok(fd >= 0, "a file to map");
  if (fd < 0) return;
  memset(buf2, 'm', sizeof(buf2));
  // The file is filled with 'm', which is what the read through the link looks for further down.
  TAP_EQ(sys_write((int)fd, buf2, sizeof(buf2)), (long)sizeof(buf2), "one page written");
  long at = vu_syscall(NR_mmap2, 0, 4096, 1, 1, fd, 0);  // read-only, shared
  // The mapping keeps the file in use by itself, so the link has to work without an open
  // descriptor.
  sys_close((int)fd);
  tap_ok(at > 0 && (at & 0xfff) == 0, "the file is mapped");
  if (at <= 0 || (at & 0xfff)) return;
  char name[24], path[64], link[64];
  // Names in map_files have no leading zeros, unlike the addresses in maps.
  snprintf(name, sizeof(name), "%lx-%lx", at, at + 4096);
  tap_ok(lists("/proc/self/map_files", name), "map_files lists the mapping by its addresses");
  snprintf(path, sizeof(path), "/proc/self/map_files/%s", name);
  long n = sys_readlink(path, link, sizeof(link) - 1);
  if (n > 0) link[n] = 0;
  tap_ok(n > 0 && strcmp(link, "/mapped") == 0, "the link names the mapped file");
  unsigned st[26];
  // The link's permissions follow how the file was opened, not how it is mapped: the descriptor
  // was read-write, so the link is too, though the mapping allows only reading.
  tap_ok(sys_lstat64(path, st) == 0 && st[6] == (0xA000 | 0600), "a link of a read-write file is lrw-------");
  TAP_EQ(sys_lstat64("/proc/self/map_files/1000-2000", st), -ENOENT, "addresses of no mapping");
  TAP_EQ(sys_lstat64("/proc/self/map_files/banana", st), -ENOENT, "a name that is no address pair");
  // The start is right and the end one page too far. The link text is no longer needed, so its
  // buffer holds the path here.
  snprintf(link, sizeof(link), "/proc/self/map_files/%lx-%lx", at, at + 8192);
  TAP_EQ(sys_lstat64(link, st), -ENOENT, "the end must match too");
  fd = sys_open(path, O_RDONLY);
  tap_ok(fd >= 0 && sys_read((int)fd, buf, 4) == 4 && memcmp(buf, "mmmm", 4) == 0,
        "the administrator opens the file through the link");
  if (fd >= 0) sys_close((int)fd);
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    // Without CAP_SYS_ADMIN (21) the link still reads but no longer opens.
    unsigned hdr[2] = {0x20080522, 0}, data[6];
    vu_syscall(NR_capget, (long)hdr, (long)data);
    data[0] &= ~(1u << 21);
    data[1] &= ~(1u << 21);
    // The child's exit code names the step that failed: 3 for the setup, 4 for reading the link, 5
    // for an open that did not give -EPERM. The parent wants a status of 0, and exit code 5 would
    // show as 1280.
    if (vu_syscall(NR_capset, (long)hdr, (long)data)) vu_syscall(NR_exit, 3);
    if (sys_readlink(path, link, sizeof(link) - 1) <= 0) vu_syscall(NR_exit, 4);
    vu_syscall(NR_exit, sys_open(path, O_RDONLY) == -EPERM ? 0 : 5);
  }
  int status = -1;
  vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  TAP_EQ(status, 0, "without CAP_SYS_ADMIN the link cannot be followed");
  pid = vu_syscall(NR_fork);
  if (pid == 0) {
    // Another user may not look at this process's mappings at all.
    if (vu_syscall(NR_setuid, 65534)) vu_syscall(NR_exit, 3);
    // Uses the parent's pid, since self would be the child. The child changed its user in its own
    // process only, so the parent is still root.
    snprintf(link, sizeof(link), "/proc/%ld/map_files/%s", mypid, name);
    if (sys_lstat64(link, st) != -EACCES) vu_syscall(NR_exit, 4);
    snprintf(link, sizeof(link), "/proc/%ld/map_files", mypid);
    vu_syscall(NR_exit, sys_open(link, O_RDONLY) == -EACCES ? 0 : 5);
  }
  status = -1;
  vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  TAP_EQ(status, 0, "another user cannot list or look up map_files");
  vu_syscall(NR_munmap, at, 4096);
  tap_ok(!lists("/proc/self/map_files", name), "an unmapped range leaves map_files");
  vu_syscall(NR_unlink, (long)"/mapped");
}

// Another process's address-space files: root reads them, with the file
// system's identity deciding as for every such file, and an unrelated user
// is refused.
void other_address_spaces() {
  // A child is forked for each file because giving up root cannot be undone: it first reads as
  // root, then becomes another user and tries the same path again.
  static const char *const files[] = {"auxv", "environ", "maps"};
  for (const char *f : files) {
    long pid = vu_syscall(NR_fork);
    if (pid == 0) {
      char path[64];
      snprintf(path, sizeof(path), "/proc/%ld/%s", mypid, f);
      long n = read_file(path, buf, sizeof(buf));
      // An empty environment is legal, so 0 bytes pass for environ alone; for auxv and maps they
      // count as a failure.
      if (n < 0 || (n == 0 && strcmp(f, "environ"))) vu_syscall(NR_exit, 3);
      if (vu_syscall(NR_setuid, 65534)) vu_syscall(NR_exit, 4);
      vu_syscall(NR_exit, read_file(path, buf, sizeof(buf)) == -EACCES ? 0 : 5);
    }
    int status = -1;
    vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
    TAP_EQ(status, 0, "/proc/PID/%s of another process: root reads it, another user gets -EACCES", f);
  }
}

// Where a maps line's name starts (after the five fields and the padding),
// or -1 for a line without a name.
long maps_name_column(const char *line, const char *end) {
  // Skips the address range, the permissions, the offset, the device and the inode with the blanks
  // after each. If only blanks follow the inode, p reaches end and the result is -1. The bound
  // keeps the scan within the line.
  const char *p = line;
  for (int field = 0; field < 5; field++) {
    while (p < end && *p != ' ') p++;
    while (p < end && *p == ' ') p++;
  }
  return p < end ? p - line : -1;
}

// Names of mappings: the program's file for its own segments, "/memfd:NAME
// (deleted)" and "/SYSV%08x (deleted)" for unnamed shared memory, each at
// column 49 on every line, also past the first buffer of output; the
// program's memory counters in status.
void mapping_names() {
  long n = read_file("/proc/self/maps", buf, sizeof(buf));
  const char *nl = strchr(buf, '\n');
  // The line is 49 characters up to the name and 5 for "/init", 54 in all, so nothing follows the
  // name.
  tap_ok(n > 0 && nl && maps_name_column(buf, nl) == 49 && nl - buf == 54 && !strncmp(buf + 49, "/init", 5),
        "the text line names the program's file at column 49");
  n = read_file("/proc/self/status", buf, sizeof(buf));
  const char *exe = strstr(buf, "\nVmExe:\t"), *lib = strstr(buf, "\nVmLib:\t");
  // The search text is 8 characters from its newline to its tab, and after that the padding is
  // skipped. A missing line gives -1, which fails the check for either value.
  auto kb = [](const char *p) {
    if (!p) return -1l;
    for (p += 8; *p == ' ';) p++;
    return parse_long(p);
  };
  long exe_kb = kb(exe), lib_kb = kb(lib);
  tap_ok(exe_kb > 0 && lib_kb == 0, "status: the program's text in VmExe, no library text in VmLib");
  if (exe_kb <= 0 || lib_kb) tap_diag("  VmExe %ld kB, VmLib %ld kB", exe_kb, lib_kb);
  // A program whose read-only segment comes before its text: its code span
  // is larger than its executable mappings, and VmLib still reads 0.
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    // argv + 1 points at the closing null, so the same array also serves as an empty environment.
    char *const argv[] = {(char *)"lld_layout", nullptr};
    sys_execve("/bin/lld_layout", argv, argv + 1);
    // Reached only if the program could not be started, since a successful execve does not return.
    // Otherwise the status is the started program's own exit code, and 0 is expected.
    vu_syscall(NR_exit, 4);
  }
  int status = -1;
  vu_syscall(NR_wait4, pid, (long)&status, 0, 0);
  TAP_EQ(status, 0, "status: VmLib 0 for a program with read-only data before its text");

  long fd = vu_syscall(NR_memfd_create, (long)"maps", 0);
  vu_syscall(NR_ftruncate, fd, 4096);
  char path[48], link[64];
  snprintf(path, sizeof path, "/proc/self/fd/%ld", fd);
  n = vu_syscall(NR_readlink, (long)path, (long)link, sizeof link - 1);
  // If the readlink failed this makes an empty string, which cannot match the expected name.
  link[n > 0 ? n : 0] = 0;
  tap_ok(!strcmp(link, "/memfd:maps (deleted)"), "a memfd's descriptor names it /memfd:NAME (deleted)");
  // A memfd line takes 49 characters, 21 for the name and a newline, 71 in all. 80 of them are
  // 5680 bytes, more than one 4096-byte page of output, which the check of n below makes sure of.
  constexpr int MAPS = 80;
  static long at[MAPS];
  // All map the file's first page. Neighbouring mappings therefore do not continue each other in
  // the file and are not merged, and each keeps a line of its own.
  for (long &a : at) a = vu_syscall(NR_mmap2, 0, 4096, 1, 1 /* MAP_SHARED */, fd, 0);
  long id = vu_syscall(NR_ipc, 23 /* SHMGET */, 0x5eed0031, 4096, 01000 | 0600, 0);
  unsigned long shm_at = 0;
  // Through this combined call, attaching returns only 0 or an error; the address is stored in
  // shm_at, which the detach below needs.
  long attached = vu_syscall(NR_ipc, 21 /* SHMAT */, id, 0, (long)&shm_at, 0);
  n = read_file("/proc/self/maps", buf, sizeof(buf));
  int memfds = 0, sysv = 0, misplaced = 0;
  for (const char *line = buf; *line;) {
    const char *end = strchr(line, '\n');
    if (!end) break;
    long col = maps_name_column(line, end);
    // A line without a name gives -1 and is no fault; only a name that starts elsewhere counts.
    if (col >= 0 && col != 49) misplaced++;
    // The line's length is part of the test, so the name must end directly after "(deleted)". The
    // System V name on the next line is two characters longer.
    memfds += col == 49 && end - line == 49 + 21 && !strncmp(line + 49, "/memfd:maps (deleted)", 21);
    sysv += col == 49 && end - line == 49 + 23 && !strncmp(line + 49, "/SYSV5eed0031 (deleted)", 23);
    line = end + 1;
  }
  tap_ok(n > 4096 && misplaced == 0, "every name of a long maps file starts at column 49");
  if (misplaced) tap_diag("  %d of the names elsewhere in %ld bytes", misplaced, n);
  tap_ok(memfds == MAPS && sysv == 1 && attached == 0, "memfd and System V mappings are named with (deleted)");
  for (long a : at) vu_syscall(NR_munmap, a, 4096);
  // The segment outlives its mappings and has to be removed by its id; it is detached first, so
  // the removal takes effect at once.
  vu_syscall(NR_ipc, 22 /* SHMDT */, 0, 0, 0, (long)shm_at);
  vu_syscall(NR_ipc, 24 /* SHMCTL */, id, 0 /* IPC_RMID */, 0, 0);
  sys_close((int)fd);
}
}  // namespace

int main(int argc, char **argv, char **) {
  // sysctl_rows makes /init the module loader, so the kernel starts this program a second time for
  // a module. That run must only report its capabilities and end, before it mounts anything or
  // starts the checks again.
  if (argc > 3 && strcmp(argv[1], "-q") == 0) return report_helper_caps(argv);
  // Without a console the report goes to the kernel log through /dev/kmsg,
  // held as descriptors 0-2; with one, to the console.
  report_to_kmsg();
  mypid = sys_getpid();
  // The results are not looked at, as the directories may be there already. A missing one shows up
  // when the mount on it fails.
  sys_mkdir("/proc", 0555);
  sys_mkdir("/sys", 0555);
  sys_mkdir("/mnt", 0755);
  TAP_EQ(sys_mount("proc", "/proc", "proc", 0, nullptr), 0, "mount proc on /proc");
  tap_diag("self links");
  self_links();
  tap_diag("own process");
  own_process();
  tap_diag("descriptors and files");
  descriptors_and_files();
  tap_diag("system files");
  system_files(nullptr);
  tap_diag("listings");
  root_listing();
  tap_diag("sysctl");
  sysctl_files();
  tap_diag("sysctl rows");
  sysctl_rows();
  // Runs after sysctl_rows, and puts both nr_open and the process's own limit back, so the
  // descriptors opened by later groups meet the usual limits.
  tap_diag("nr_open");
  nr_open_range();
  tap_diag("proc options");
  proc_options_whole();
  tap_diag("mounts");
  mounts();
  tap_diag("debugfs and sysfs");
  debugfs_and_sysfs();
  // Reads below /sys, which the call before it mounted.
  system_cpu_and_notes();
  tap_diag("map_files");
  map_files();
  tap_diag("threads");
  thread_maps();
  tap_diag("other address spaces");
  other_address_spaces();
  tap_diag("mapping names");
  mapping_names();
  return tap_finish();
}
