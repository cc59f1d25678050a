// /init of the cacheflush archive, for a board at its slowest clock: what
// one cacheflush costs over the ranges it accepts, nothing mapped, mapped
// but out of reach, mapped, among many mappings, past the caches' sizes,
// each within a bound; and SIGKILL sent to a task flushing the slowest of
// them for ever ends it within a bound.
#include <vu/child.h>
#include <vu/mman.h>
#include <vu/signal.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>
#include <vu/time.h>

namespace {

// At 40 MHz 100,000 instructions are 2.5 ms: a call within it cannot
// keep a fatal signal waiting.
constexpr unsigned MAX_CALL_INSNS = 100000;
// From the moment the kill is due to the task reaped, at 40 MHz: the
// killer's own wake-up, a call's end, the exit and the wait.
constexpr long MAX_KILL_US = 20000;

long cacheflush(unsigned long addr, unsigned long bytes) {
  return vu_syscall(NR_cacheflush, (long)addr, (long)bytes, 3);
}

struct range {
  const char *what;
  unsigned long addr, bytes;
};

// The most instructions one of three calls took (the counter moves once
// every second instruction), or 0 when a call failed.
unsigned call_insns(const range &r) {
  unsigned worst = 0;
  for (int i = 0; i < 3; i++) {
    unsigned c0 = cycles();
    long rc = cacheflush(r.addr, r.bytes);
    unsigned n = 2 * (cycles() - c0);
    if (rc) return 0;
    if (n > worst) worst = n;
  }
  return worst;
}

unsigned long map(unsigned long addr, unsigned long len, long prot, long flags, int fd = -1) {
  return (unsigned long)vu_syscall(NR_mmap2, (long)addr, (long)len, prot, flags, fd, 0);
}

// The slowest range measured so far.
range slowest = {"", 0, 0};
unsigned slowest_insns = 0;

void measure(const range *ranges, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const range &r = ranges[i];
    unsigned insns = call_insns(r);
    tap_ok(insns && insns <= MAX_CALL_INSNS, "cacheflush over %s: %u instructions", r.what, insns);
    if (insns > slowest_insns) {
      slowest_insns = insns;
      slowest = r;
    }
  }
}

void costs() {
  unsigned long anon = map(0, 0x10000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  unsigned long none = map(0, 0x10000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS);
  unsigned long touched = map(0, 0x10000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
  memset((void *)touched, 1, 0x10000);
  int fd = (int)sys_open("/short", O_RDWR | O_CREAT, 0600);
  sys_write(fd, "x", 1);
  unsigned long past_eof = map(0, 0x10000, PROT_READ, MAP_SHARED, fd);
  sys_close(fd);
  // A stack-like region that grows down, and the 64 KiB below it.
  unsigned long grows = map(0x50000000, 0x1000, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN | MAP_FIXED);
  const range ranges[] = {
      {"64 KiB at 0, nothing mapped", 0, 0xffff},
      {"64 KiB at 0x76309000", 0x76309000, 0xfffd},
      {"32 KiB - 1 at 0 (both caches by line)", 0, 0x7fff},
      {"64 KiB mapped, untouched", anon, 0x10000},
      {"64 KiB mapped PROT_NONE", none, 0x10000},
      {"64 KiB mapped and written", touched, 0x10000},
      {"64 KiB of a file's mapping past its end", past_eof, 0x10000},
      {"64 KiB below a grows-down region", grows - 0x10000, 0x10000},
      {"64 KiB + 1 at 0 (whole caches)", 0, 0x10001},
      {"2 GiB - 4 KiB at 0", 0, 0x7ffff000},
  };
  measure(ranges, sizeof ranges / sizeof ranges[0]);
  tap_ok(cacheflush(0x7fff0000, 0x20000) == -EFAULT && cacheflush(0xfffff000, 0x2000) == -EFAULT,
         "a range past the user half: EFAULT");
}

// Among 20,000 mappings every fault searches a deeper tree; in a child, so
// that the task killed below does not inherit them.
void among_many_mappings() {
  for (int i = 0; i < 20000; i++)
    map(0x60000000 + i * 0x2000, 0x1000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED);
  const range ranges[] = {
      {"64 KiB among 20,000 mappings' gaps", 0x60000000, 0x10000},
      {"64 KiB at 0 beside 20,000 mappings", 0, 0xffff},
  };
  measure(ranges, sizeof ranges / sizeof ranges[0]);
}

// A child flushing the slowest range for ever, killed 20 times at points
// spread over its calls; the longest time from the kill's due moment to
// the child reaped, in microseconds, or -1 when it died otherwise.
long kill_in_flush(const range &r) {
  volatile unsigned *calls = (volatile unsigned *)map(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
  long worst = 0;
  for (int i = 0; i < 20; i++) {
    *calls = 0;
    long pid = vu_syscall(NR_fork);
    if (pid == 0) {
      for (;;) {
        cacheflush(r.addr, r.bytes);
        *calls = *calls + 1;
      }
    }
    while (*calls < 2) sleep_ms(1);
    long ts[2] = {0, (long)(i * 7919 % 10000) * 1000};
    long long due = now_ns() + ts[1];
    vu_syscall(NR_nanosleep, (long)ts, 0);
    vu_syscall(NR_kill, pid, SIGKILL);
    long status = wait_status(pid);
    long us = (long)((now_ns() - due) >> 10);
    if ((status & 0x7f) != SIGKILL) return -1;
    if (us > worst) worst = us;
  }
  return worst;
}

}  // namespace

int main(int, char **, char **) {
  costs();
  tap_ok(checks_in_child(among_many_mappings) == 0, "the ranges among 20,000 mappings (above)");
  long us = kill_in_flush(slowest);
  tap_ok(us >= 0 && us <= MAX_KILL_US, "SIGKILL inside cacheflush over %s: gone within %ld us", slowest.what, us);
  return tap_finish();
}
