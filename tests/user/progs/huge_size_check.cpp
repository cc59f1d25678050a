// /init of the checks of sizes a program picks: calls that size kernel
// memory by the caller's count refuse a count too large for the board's
// memory with their error, and say nothing on the console about it (no
// allocation-failure report, no stack dump: the test reads the console).
#include <vu/sched.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

struct bpf_attr48 {
  unsigned w[12];
};
static_assert(sizeof(bpf_attr48) == 48);

constexpr unsigned BPF_MAP_HASH = 1, BPF_MAP_ARRAY = 2;

long map_create(unsigned type, unsigned key, unsigned value, unsigned entries) {
  bpf_attr48 a = {{type, key, value, entries}};
  long fd = vu_syscall(NR_bpf, 0, (long)&a, sizeof a);
  if (fd >= 0) sys_close((int)fd);
  return fd;
}

char image[64];

long init_module(unsigned long len) { return vu_syscall(NR_init_module, (long)image, (long)len, (long)""); }

// A sparse file of the given size, handed to finit_module.
long finit_module_of_size(unsigned long size) {
  long fd = sys_open("/huge.ko", O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return fd;
  long r = vu_syscall(NR_ftruncate, fd, (long)size);
  if (r == 0) r = vu_syscall(NR_finit_module, fd, (long)"", 0);
  sys_close((int)fd);
  vu_syscall(NR_unlink, (long)"/huge.ko");
  return r;
}

void sizes() {
  // No locked-memory limit, so the maps reach their allocation: the charge
  // against the limit would refuse them first, before any size is tried.
  unsigned long unlimited[2] = {~0ul, ~0ul};
  TAP_EQ(vu_syscall(NR_setrlimit, RLIMIT_MEMLOCK, (long)unlimited), 0, "locked memory unlimited");
  struct row {
    const char *what;
    long got, want;
  } rows[] = {
      {"init_module, length 0xffffffff", init_module(0xffffffffu), -ENOMEM},
      {"init_module, length 2 GiB", init_module(0x80000000u), -ENOMEM},
      {"init_module, length 64 MiB", init_module(64u << 20), -ENOMEM},
      {"finit_module, a file of 2 GiB - 1", finit_module_of_size(0x7fffffffu), -ENOMEM},
      {"bpf array map of 1 GiB", map_create(BPF_MAP_ARRAY, 4, 4096, 0x3ffff), -ENOMEM},
      {"bpf hash map of 2^24 entries (64 MiB of buckets)", map_create(BPF_MAP_HASH, 4, 4, 1u << 24), -ENOMEM},
  };
  for (const row &r : rows) TAP_EQ(r.got, r.want, "%s is refused", r.what);
  // Still usable afterwards: a small map is made.
  tap_ok(map_create(BPF_MAP_ARRAY, 4, 8, 16) >= 0, "a small map still comes");
}

}  // namespace

int main(int, char **, char **) {
  const tap_case cases[] = {{"sizes", sizes}};
  return tap_run_cases(cases);
}
