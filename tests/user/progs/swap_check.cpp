// /init of the swap archive, booted on a board whose NOR flash has a "swap" partition the host prepared with a swap header:
// swapon and swapoff with their refusals, /proc/swaps and its poll, the
// totals of sysinfo and /proc/meminfo, and swapoff; swap files on a file
// system without a block map; pages of a tmpfs file and of a shared
// anonymous mapping pushed out to swap by memory pressure, read back, and
// brought back in by swapoff. On a board whose partition is "swapfill"
// instead: private pages that fill it, half unmapped and replaced by as
// many new ones, which must find the freed slots.
// Powers the board off when every check passed; otherwise exits with the
// number of the first failed check.
#include <vu/child.h>
#include <vu/errno.h>
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/mman.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

constexpr const char *DEV = "/dev/swap0";
constexpr const char *HEADING = "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n";

long swapon(const char *path, int flags) { return vu_syscall(NR_swapon, (long)path, flags); }
long swapoff(const char *path) { return vu_syscall(NR_swapoff, (long)path); }
struct pollfd_rec {
  int fd;
  short events, revents;
};
constexpr short POLLIN = 1, POLLPRI = 2, POLLERR = 8, POLLRDNORM = 0x40;

// The sysinfo record: the swap totals are words 5 and 6 (after uptime,
// three loads, total, free, shared and buffer RAM), in units of word 13.
struct sysinfo_rec {
  long uptime;
  unsigned long loads[3];
  unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
  unsigned short procs, pad;
  unsigned long totalhigh, freehigh;
  unsigned mem_unit;
  char rest[8];
};
static_assert(sizeof(sysinfo_rec) == 64);

// A row of /proc/meminfo in KiB, or -1.
long meminfo_kb(const char *row) {
  const char *t = read_text("/proc/meminfo");
  const char *at = t ? strstr(t, row) : nullptr;
  if (!at) return -1;
  at += strlen(row);
  while (*at == ' ') at++;
  long v = 0;
  for (; *at >= '0' && *at <= '9'; at++) v = v * 10 + (*at - '0');
  return v;
}

// The MTD index of the partition named `name`, from /proc/mtd.
int mtd_index(const char *name) {
  const char *t = read_text("/proc/mtd");
  if (!t) return -1;
  char quoted[40];
  snprintf(quoted, sizeof(quoted), "\"%s\"", name);
  const char *at = strstr(t, quoted);
  if (!at) return -1;
  while (at > t && at[-1] != '\n') at--;
  if (strncmp(at, "mtd", 3)) return -1;
  int idx = 0;
  for (at += 3; *at >= '0' && *at <= '9'; at++) idx = idx * 10 + (*at - '0');
  return idx;
}

void areas_and_refusals() {
  TAP_EQ(strcmp(read_text("/proc/swaps"), HEADING), 0, "/proc/swaps with no area is its heading");
  TAP_EQ(swapoff(DEV), -EINVAL, "swapoff of a device that is not swap");
  TAP_EQ(swapon(DEV, 0x80000), -EINVAL, "swapon with an unknown flag");
  TAP_EQ(swapon("/proc/meminfo", 0), -EINVAL, "swapon of a file that cannot be swap");
  long st = run_in_child([]() -> int {
    if (vu_syscall(NR_setuid, 1000)) return 10;
    if (swapon(DEV, 0) != -EPERM) return 11;
    if (swapoff(DEV) != -EPERM) return 12;
    return 0;
  });
  TAP_EQ(st, 0, "without CAP_SYS_ADMIN both calls are refused");

  long fd = sys_open("/proc/swaps", 0);
  pollfd_rec pf = {(int)fd, (short)(POLLIN | POLLPRI | POLLRDNORM), 0};
  TAP_EQ(vu_syscall(NR_poll, (long)&pf, 1, 0), 1, "poll of /proc/swaps");
  TAP_EQ(pf.revents, (short)(POLLIN | POLLRDNORM), "nothing changed since the open");
  TAP_EQ(swapon(DEV, 0), 0, "swapon of the swap partition");
  TAP_EQ(swapon(DEV, 0), -EBUSY, "a second swapon of it is busy");
  pf.revents = 0;
  (void)vu_syscall(NR_poll, (long)&pf, 1, 0);
  TAP_EQ(pf.revents, (short)(POLLIN | POLLRDNORM | POLLERR | POLLPRI), "poll tells of the change");
  pf.revents = 0;
  (void)vu_syscall(NR_poll, (long)&pf, 1, 0);
  TAP_EQ(pf.revents, (short)(POLLIN | POLLRDNORM), "once");
  sys_close((int)fd);

  long total = meminfo_kb("SwapTotal:");
  const char *t = read_text("/proc/swaps");
  char want[200];
  // The name padded with blanks to 40 columns.
  snprintf(want, sizeof(want), "%s%s%*s%s\t%ld\t%d\t%d\n", HEADING, DEV, (int)(40 - strlen(DEV)), " ", "partition",
           total, 0, -1);
  TAP_EQ(strcmp(t, want), 0, "/proc/swaps shows the area");
  if (strcmp(t, want)) tap_diag("  got \"%s\"", t);
  tap_ok(total > 0 && meminfo_kb("SwapFree:") == total, "meminfo: %ld kB of swap, all free", total);
  sysinfo_rec si;
  TAP_EQ(vu_syscall(NR_sysinfo, (long)&si), 0, "sysinfo");
  TAP_EQ((long)(si.totalswap * si.mem_unit / 1024), total, "sysinfo's swap total");
  TAP_EQ((long)(si.freeswap * si.mem_unit / 1024), total, "sysinfo's free swap");
}

// A swap file of `pages` pages on ramfs, its header written field by field
// in this processor's (big-endian) order.
bool make_swap_file(const char *path, unsigned pages, unsigned last_page, unsigned nr_bad) {
  static unsigned char buf[4096];
  memset(buf, 0, sizeof(buf));
  auto word = [](unsigned char *at, unsigned v) { memcpy(at, &v, 4); };
  word(buf + 1024, 1);
  word(buf + 1028, last_page);
  word(buf + 1032, nr_bad);
  for (unsigned i = 0; i < nr_bad; i++) word(buf + 1536 + 4 * i, 2 + i);
  memcpy(buf + 4086, "SWAPSPACE2", 10);
  long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = sys_write((int)fd, buf, sizeof(buf)) == (long)sizeof(buf);
  memset(buf, 0x5a, sizeof(buf));
  for (unsigned i = 1; i < pages; i++) ok &= sys_write((int)fd, buf, sizeof(buf)) == (long)sizeof(buf);
  sys_close((int)fd);
  return ok;
}

// Regular files: a file system without a block map leaves every page a
// hole; a file shorter than its header and one listing bad slots are
// refused before that.
void swap_files() {
  (void)sys_mkdir("/r", 0755);
  TAP_EQ(vu_syscall(NR_mount, (long)"ramfs", (long)"/r", (long)"ramfs", 0, 0), 0, "ramfs on /r");
  struct fcase {
    const char *what;
    unsigned pages, last_page, nr_bad;
  };
  static const fcase cases[] = {
      {"a swap file on ramfs has holes", 16, 15, 0},
      {"a file shorter than its header", 16, 40, 0},
      {"a swap file with bad slots", 16, 15, 2},
  };
  for (const fcase &c : cases) {
    tap_ok(make_swap_file("/r/swapfile", c.pages, c.last_page, c.nr_bad), "make /r/swapfile for: %s", c.what);
    TAP_EQ(swapon("/r/swapfile", 0), -EINVAL, "%s", c.what);
  }
}

// --- Shared memory under pressure -----------------------------------------

constexpr unsigned long FILE_PAGES = 96, SHARED_PAGES = 32;
constexpr unsigned FILE_SEED = 0x7e5f0000, SHARED_SEED = 0x5a4d0000;
constexpr unsigned long LOCK_CHUNK = 32 * PAGE_SIZE;
constexpr unsigned WORDS = PAGE_SIZE / 4;

long tmpfs_fd = -1;
unsigned *shared;

void fill_page(unsigned *w, unsigned long i, unsigned seed) {
  for (unsigned k = 0; k < WORDS; k++) w[k] = seed + (unsigned)i * WORDS + k;
}
bool page_ok(const unsigned *w, unsigned long i, unsigned seed) {
  for (unsigned k = 0; k < WORDS; k++)
    if (w[k] != seed + (unsigned)i * WORDS + k) return false;
  return true;
}

long pread(int fd, void *b, unsigned long n, long off) { return vu_syscall(NR_pread64, fd, (long)b, (long)n, 0, 0, off); }
long mmap_anon(unsigned long len, long flags) {
  return vu_syscall(NR_mmap2, 0, (long)len, PROT_READ | PROT_WRITE, flags | MAP_ANONYMOUS, -1, 0);
}

// Pages of the tmpfs file and of the shared mapping that differ from
// what was written.
unsigned long bad_shared_pages() {
  static unsigned buf[WORDS];
  unsigned long bad = 0;
  for (unsigned long i = 0; i < FILE_PAGES; i++)
    if (pread((int)tmpfs_fd, buf, PAGE_SIZE, (long)(i * PAGE_SIZE)) != (long)PAGE_SIZE || !page_ok(buf, i, FILE_SEED))
      bad++;
  for (unsigned long i = 0; i < SHARED_PAGES; i++)
    if (!page_ok(shared + i * WORDS, i, SHARED_SEED)) bad++;
  return bad;
}

// Locks anonymous memory a chunk at a time until most of the shared pages
// left memory for swap (Shmem falls by three quarters of them), then lets
// it all go. Whether that happened.
bool push_shared_out(long shmem_before) {
  // Never more than the board has: the loop stops as soon as the pages
  // went, long before nothing evictable is left.
  unsigned long most = (unsigned long)meminfo_kb("MemTotal:") * 1024;
  long a = mmap_anon(most, MAP_PRIVATE);
  if (a <= 0) return false;
  long want = shmem_before - (long)(FILE_PAGES + SHARED_PAGES) * 3;
  unsigned long locked = 0;
  while (meminfo_kb("Shmem:") > want && locked + LOCK_CHUNK <= most) {
    if (vu_syscall(NR_mlock, a + (long)locked, (long)LOCK_CHUNK)) break;
    locked += LOCK_CHUNK;
  }
  bool out = meminfo_kb("Shmem:") <= want;
  tap_diag("  %lu kB locked: Shmem %ld kB, was %ld; %ld kB free; %ld kB of swap in use", locked / 1024,
           meminfo_kb("Shmem:"), shmem_before, meminfo_kb("MemFree:"),
           meminfo_kb("SwapTotal:") - meminfo_kb("SwapFree:"));
  (void)vu_syscall(NR_munmap, a, (long)most);
  return out;
}

void shared_memory_pressure() {
  (void)sys_mkdir("/t", 0755);
  TAP_EQ(vu_syscall(NR_mount, (long)"tmpfs", (long)"/t", (long)"tmpfs", 0, 0), 0, "tmpfs on /t");
  tmpfs_fd = sys_open("/t/data", O_RDWR | O_CREAT, 0600);
  static unsigned buf[WORDS];
  bool written = tmpfs_fd >= 0;
  for (unsigned long i = 0; written && i < FILE_PAGES; i++) {
    fill_page(buf, i, FILE_SEED);
    written = sys_write((int)tmpfs_fd, buf, PAGE_SIZE) == (long)PAGE_SIZE;
  }
  tap_ok(written, "a tmpfs file of %lu pages", FILE_PAGES);
  long m = mmap_anon(SHARED_PAGES * PAGE_SIZE, MAP_SHARED);
  tap_ok(m > 0, "a shared anonymous mapping of %lu pages", SHARED_PAGES);
  if (!written || m <= 0) return;
  shared = (unsigned *)m;
  for (unsigned long i = 0; i < SHARED_PAGES; i++) fill_page(shared + i * WORDS, i, SHARED_SEED);

  long shmem_before = meminfo_kb("Shmem:");
  tap_ok(push_shared_out(shmem_before), "memory pressure pushed shared pages out to swap");
  long used = meminfo_kb("SwapTotal:") - meminfo_kb("SwapFree:");
  TAP_EQ(bad_shared_pages(), 0ul, "every tmpfs and shared page reads back after swapping");
  long used_after = meminfo_kb("SwapTotal:") - meminfo_kb("SwapFree:");
  tap_ok(used_after < used, "reading them back freed their slots: %ld kB in use, was %ld", used_after, used);
  // Out once more, for swapoff to bring back.
  tap_ok(push_shared_out(meminfo_kb("Shmem:")), "pushed out again");
}

// --- Free slots of partly used clusters ----------------------------------

// Private anonymous pages fill swap; every other one is unmapped, which
// leaves each 256-slot cluster of this non-rotational area partly used and
// none wholly free; as many pages again must then find the freed slots
// instead of calling the OOM killer. Runs in a child, which the OOM killer
// would end.
constexpr long LOW_KB = 512;  // fewer free slots than a cluster holds

void fill_free_refill() {
  const unsigned long most = (unsigned long)(meminfo_kb("MemTotal:") + meminfo_kb("SwapTotal:")) / 4;
  long a = mmap_anon(most * PAGE_SIZE, MAP_PRIVATE | MAP_NORESERVE);
  if (!tap_ok(a > 0, "a private mapping of %lu pages", most)) return;
  char *base = (char *)a;
  unsigned long n = 0;
  // Looked at page by page near the end: one reclaim pass takes dozens of
  // slots at once.
  for (long f; n < most && (f = meminfo_kb("SwapFree:")) > LOW_KB;)
    for (unsigned k = 0, step = f > 4 * LOW_KB ? 16 : 1; k < step && n < most; k++, n++)
      *(unsigned long *)(base + n * PAGE_SIZE) = n;
  long full = meminfo_kb("SwapFree:");
  if (!tap_ok(full <= LOW_KB, "%lu pages filled swap: %ld kB free", n, full)) return;

  for (unsigned long i = 0; i < n; i += 2) (void)vu_syscall(NR_munmap, a + (long)(i * PAGE_SIZE), (long)PAGE_SIZE);
  long half = meminfo_kb("SwapFree:");
  tap_ok(half > meminfo_kb("SwapTotal:") / 3, "every other page unmapped: %ld kB of swap free", half);

  // What free memory holds plus half the freed slots: the other half is
  // the margin for the reserves free memory counts and the kernel's own
  // pages, and at least a quarter of the freed slots must be taken,
  // whatever the kernel's size leaves free (the child is OOM-killed when
  // they cannot be found).
  const unsigned long want = (unsigned long)(meminfo_kb("MemFree:") + half / 2) / 4;
  long b = mmap_anon(want * PAGE_SIZE, MAP_PRIVATE | MAP_NORESERVE);
  if (!tap_ok(b > 0, "a second mapping of %lu pages", want)) return;
  for (unsigned long i = 0; i < want; i++) *(unsigned long *)((char *)b + i * PAGE_SIZE) = ~i;
  long end = meminfo_kb("SwapFree:");
  tap_ok(end < half - half / 4, "%lu new pages took the freed slots: %ld kB of swap free, was %ld", want, end, half);
  unsigned long bad = 0;
  for (unsigned long i = 1; i < n; i += 2) bad += *(unsigned long *)(base + i * PAGE_SIZE) != i;
  TAP_EQ(bad, 0ul, "every page kept reads back");
}

void partly_used_clusters(const char *dev) {
  TAP_EQ(swapon(dev, 0), 0, "swapon %s", dev);
  long st = checks_in_child(fill_free_refill);
  tap_ok(st == 0, "swap of partly used clusters took the new pages (child status %ld)", st);
  TAP_EQ(swapoff(dev), 0, "swapoff %s", dev);
}

void swapoff_checks() {
  long shmem_before = meminfo_kb("Shmem:");
  TAP_EQ(swapoff(DEV), 0, "swapoff");
  if (shared) {
    tap_ok(meminfo_kb("Shmem:") > shmem_before, "swapoff brought shared pages back: Shmem %ld kB, was %ld",
           meminfo_kb("Shmem:"), shmem_before);
    TAP_EQ(bad_shared_pages(), 0ul, "every tmpfs and shared page is intact after swapoff");
  }
  TAP_EQ(strcmp(read_text("/proc/swaps"), HEADING), 0, "/proc/swaps is its heading again");
  TAP_EQ(meminfo_kb("SwapTotal:"), 0l, "no swap left in meminfo");
  TAP_EQ(swapoff(DEV), -EINVAL, "a second swapoff is refused");
}

}  // namespace

int main(int, char **, char **) {
  (void)sys_mkdir("/proc", 0555);
  vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  (void)sys_mkdir("/dev", 0755);
  // A small "swapfill" partition instead: only the case that fills it,
  // which is cheap to fill.
  if (int fill = mtd_index("swapfill"); fill >= 0) {
    TAP_EQ(sys_mknod(DEV, S_IFBLK | 0600, (31u << 8) | (unsigned)fill), 0, "mknod %s of mtd%d", DEV, fill);
    partly_used_clusters(DEV);
    return tap_finish();
  }
  int idx = mtd_index("swap");
  tap_ok(idx >= 0, "a \"swap\" partition: mtd%d", idx);
  if (idx < 0) return tap_finish();
  TAP_EQ(sys_mknod(DEV, S_IFBLK | 0600, (31u << 8) | (unsigned)idx), 0, "mknod %s", DEV);
  swap_files();
  areas_and_refusals();
  shared_memory_pressure();
  swapoff_checks();
  return tap_finish();
}
