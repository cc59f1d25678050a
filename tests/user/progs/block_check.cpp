// /init of the block-device archive, booted on a board whose NOR flash
// has a read-only "boot" partition and a "data" partition the host filled
// with a known pattern: /proc/devices and /sys/block, the "queue"
// attributes, the device files of mtdblock (reads, the end of the device,
// fsync, read-only refusal, exclusive opens) and the I/O-priority calls.
// Powers the board off when every check passed; otherwise exits with the
// number of the first failed check.
#include <vu/blockdev.h>
#include <vu/fsops.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

// The host's pattern: byte i of the "data" partition.
unsigned char pattern(unsigned long i) { return (unsigned char)((i * 7) ^ (i >> 9)); }

// Compares the whole text, newline included, and prints both versions on a mismatch so the log
// shows what the file held. An unreadable file counts as a mismatch.
bool text_is(const char *path, const char *want) {
  const char *t = read_text(path);
  if (!t || strcmp(t, want)) {
    tap_diag("  %s: \"%s\", want \"%s\"", path, t ? t : "(none)", want);
    return false;
  }
  return true;
}

// Packs the device number as major << 8 | minor, so major 31 and minor 2 give 0x1f02; the minor
// has to stay below 256.
long mknod_blk(const char *path, unsigned major, unsigned minor) {
  return vu_syscall(NR_mknod, (long)path, S_IFBLK | 0600, (long)((major << 8) | minor));
}

// The MTD index of the partition named `name`, from /proc/mtd.
int mtd_index(const char *name) {
  const char *t = read_text("/proc/mtd");
  if (!t) return -1;
  char quoted[40];
  // The quotes are part of the search, so "boot" cannot match a longer name that merely contains
  // it.
  snprintf(quoted, sizeof(quoted), "\"%s\"", name);
  const char *at = strstr(t, quoted);
  if (!at) return -1;
  while (at > t && at[-1] != '\n') at--;
  int idx = 0;
  if (strncmp(at, "mtd", 3)) return -1;
  // Reads digits up to the first other character: a line starting "mtd12:" gives 12.
  for (at += 3; *at >= '0' && *at <= '9'; at++) idx = idx * 10 + (*at - '0');
  return idx;
}

void proc_and_sysfs(int ro, int rw) {
  const char *dev = read_text("/proc/devices");
  // The newlines on both sides make this match one entire line, including the padding before the
  // number.
  tap_ok(dev && strstr(dev, "\n 31 mtdblock\n"), "/proc/devices lists 31 mtdblock");
  tap_ok(dev && strstr(dev, "\n259 blkext\n"), "and 259 blkext");
  char path[96], want[32];
  snprintf(path, sizeof(path), "/sys/block/mtdblock%d/ro", ro);
  tap_ok(text_is(path, "1\n"), "a read-only partition gives a read-only disk");
  snprintf(path, sizeof(path), "/sys/block/mtdblock%d/ro", rw);
  tap_ok(text_is(path, "0\n"), "a writable one a writable disk");
  snprintf(path, sizeof(path), "/sys/dev/block/31:%d/size", rw);
  // 1024 sectors of 512 bytes are 524288 bytes, the size device_files uses as well.
  snprintf(want, sizeof(want), "%d\n", 1024);
  tap_ok(text_is(path, want), "/sys/dev/block/31:N is the disk, 512 KiB in sectors");
}

void queue_attributes(int rw) {
  char dir[64], path[96];
  snprintf(dir, sizeof(dir), "/sys/block/mtdblock%d/queue", rw);
  // Each call overwrites the one path buffer, so a result holds only until the next call. The
  // checks below finish with one path before asking for another.
  auto at = [&](const char *name) {
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    return path;
  };
  tap_ok(text_is(at("scheduler"), "noop [deadline] \n"), "scheduler lists deadline as the current one");
  tap_ok(text_is(at("logical_block_size"), "512\n"), "512-byte sectors");
  tap_ok(text_is(at("rotational"), "0\n"), "not rotational");
  tap_ok(text_is(at("add_random"), "0\n"), "not an entropy source");
  static const struct {
    const char *in, *out;
  } nomerges[] = {{"2", "2\n"}, {"1", "1\n"}, {"0", "0\n"}};
  for (const auto &c : nomerges) {
    // A successful write returns the number of characters taken, hence 1 for one digit.
    TAP_EQ(write_text(at("nomerges"), c.in), 1, "nomerges takes a value");
    tap_ok(text_is(at("nomerges"), c.out), "and reads it back");
  }
  TAP_EQ(write_text(at("max_sectors_kb"), "3"), -EINVAL, "max_sectors_kb 3: EINVAL");
  const char *hw = read_text(at("max_hw_sectors_kb"));
  // hwv stays empty if the attribute cannot be read or has 16 or more characters, which keeps the
  // strcpy within bounds.
  char hwv[16] = {};
  if (hw && strlen(hw) < sizeof(hwv)) strcpy(hwv, hw);
  TAP_EQ(write_text(at("max_sectors_kb"), hwv), (long)strlen(hwv), "max_sectors_kb takes max_hw_sectors_kb");
  tap_ok(text_is(at("max_sectors_kb"), hwv), "and shows it");
  TAP_EQ(write_text(at("rq_affinity"), "1"), -EINVAL, "rq_affinity: always EINVAL");
  static const char *const writable[] = {"nr_requests", "read_ahead_kb", "nomerges", "rotational", "iostats",
                                         "add_random", "max_sectors_kb"};
  bool all = true;
  // &= does not short-circuit, so each attribute gets its write even after an earlier one has
  // failed.
  for (const char *w : writable) all &= write_text(at(w), "abc") == -EINVAL;
  tap_ok(all, "\"abc\" is EINVAL for every writable attribute");
  // The write reports 1 character taken although the value stored is raised to 4, which the next
  // check reads.
  TAP_EQ(write_text(at("nr_requests"), "1"), 1, "nr_requests 1");
  tap_ok(text_is(at("nr_requests"), "4\n"), "becomes 4");
  tap_ok(write_text(at("scheduler"), "noop") == 4 && text_is(at("scheduler"), "[noop] deadline \n"),
        "the scheduler switches to noop");
  TAP_EQ(write_text(at("scheduler"), "nonesuch"), -EINVAL, "an unknown scheduler: EINVAL");
  // Puts the scheduler back, so device_files runs under the same one the disk started with.
  tap_ok(write_text(at("scheduler"), "deadline") == 8, "and back to deadline");
}

// Shared by the steps of device_files: whole-page reads use the first 4096 bytes, written data
// sits in the first 1024, and the read-back goes to offset 2048 so that the two can be compared.
unsigned char buf[8192];

void device_files(int ro, int rw) {
  char ro_path[32], rw_path[32];
  snprintf(ro_path, sizeof(ro_path), "/dev/mtdblock%d", ro);
  snprintf(rw_path, sizeof(rw_path), "/dev/mtdblock%d", rw);
  // /dev is a bare directory made by main, so the nodes have to be created before they can be
  // opened.
  TAP_EQ(mknod_blk(ro_path, 31, (unsigned)ro), 0, "mknod of the read-only disk's node");
  TAP_EQ(mknod_blk(rw_path, 31, (unsigned)rw), 0, "and of the writable one's");
  long fd = sys_open(rw_path, O_RDWR);
  tap_ok(fd >= 0, "the device file opens");
  if (fd < 0) return;
  const long size = 512 * 1024;
  bool same = true;
  // Walks the partition in 128 reads of 4096 bytes and stops at the first short read or wrong
  // byte.
  for (long off = 0; off < size && same; off += 4096) {
    if (sys_pread((int)fd, buf, 4096, off) != 4096) same = false;
    for (int i = 0; i < 4096 && same; i++) same = buf[i] == pattern((unsigned long)(off + i));
  }
  tap_ok(same, "every byte reads back as the host wrote it");
  TAP_EQ(sys_pread((int)fd, buf, 4096, size), 0, "a read at the end returns 0");
  TAP_EQ(sys_pwrite((int)fd, buf, 512, size), -ENOSPC, "a write at the end: ENOSPC");
  for (int i = 0; i < 1024; i++) buf[i] = (unsigned char)(0xa0 + i % 7);
  // Starting 512 bytes before the end, only half of the 1024 bytes fit, so the count returned is
  // 512. This changes the last sector, so the pattern comparison has to come earlier.
  TAP_EQ(sys_pwrite((int)fd, buf, 1024, size - 512), 512, "a write across the end stops there");
  TAP_EQ(sys_fsync((int)fd), 0, "fsync writes the cache and flushes the disk");
  // The bytes written are 0xa0 to 0xa6, never zero, so a read that delivers nothing cannot pass
  // the comparison.
  memset(buf + 2048, 0, 512);
  tap_ok(sys_pread((int)fd, buf + 2048, 512, size - 512) == 512 && memcmp(buf + 2048, buf, 512) == 0,
        "the written sector reads back");
  // Exclusive opens: a second holder is refused.
  long ex = sys_open(rw_path, O_RDONLY | O_EXCL);
  // fd is still open here without O_EXCL, so this also shows that an ordinary opener does not
  // block an exclusive one.
  tap_ok(ex >= 0, "an exclusive open");
  TAP_EQ(sys_open(rw_path, O_RDONLY | O_EXCL), -EBUSY, "a second exclusive holder: EBUSY");
  if (ex >= 0) sys_close((int)ex);
  ex = sys_open(rw_path, O_RDONLY | O_EXCL);
  tap_ok(ex >= 0, "free again after the first holder closed");
  if (ex >= 0) sys_close((int)ex);
  sys_close((int)fd);

  // Opening for writing is expected to succeed even on the read-only disk; the refusal comes with
  // the write itself.
  fd = sys_open(ro_path, O_RDWR);
  tap_ok(fd >= 0, "the read-only disk's file opens");
  if (fd >= 0) {
    TAP_EQ(sys_pwrite((int)fd, buf, 512, 0), -EPERM, "writes to it: EPERM");
    TAP_EQ(sys_pread((int)fd, buf, 512, 0), 512, "reads work");
    sys_close((int)fd);
  }
}

// The real-time entry has to stay last in the table, because the first ioprio_get expects to read
// that value back. Refused values in between must leave the priority alone.
void io_priorities() {
  static const struct {
    int prio;
    long want;
    const char *what;
  } sets[] = {
      {ioprio_value(IOPRIO_CLASS_BE, 7), 0, "best-effort level 7"},
      {ioprio_value(IOPRIO_CLASS_BE, 8), -EINVAL, "best-effort level 8: EINVAL"},
      {ioprio_value(IOPRIO_CLASS_IDLE, 100), 0, "idle with data 100"},
      {ioprio_value(IOPRIO_CLASS_NONE, 1), -EINVAL, "class none with data: EINVAL"},
      {ioprio_value(5, 0), -EINVAL, "an unknown class: EINVAL"},
      {ioprio_value(IOPRIO_CLASS_RT, 3), 0, "real-time as the administrator"},
  };
  for (const auto &s : sets) TAP_EQ(sys_ioprio_set(IOPRIO_WHO_PROCESS, 0, s.prio), s.want, "%s", s.what);
  TAP_EQ(sys_ioprio_get(IOPRIO_WHO_PROCESS, 0), ioprio_value(IOPRIO_CLASS_RT, 3), "ioprio_get reads it back");
  TAP_EQ(sys_ioprio_get(9, 0), -EINVAL, "an unknown selector: EINVAL");
  TAP_EQ(sys_ioprio_get(IOPRIO_WHO_PROCESS, 30000), -ESRCH, "no such task: ESRCH");
  // A child that never did I/O reads 4; as another user it may not touch
  // its parent's priority.
  long parent = sys_getpid();
  // The parent's pid is fetched before the fork so that the child can name its target.
  long pid = vu_syscall(NR_fork);
  if (pid == 0) {
    struct {
      long s, ns;
    } ts = {0, 200 * 1000 * 1000};
    // Keeps the child alive for 200 ms while the parent reads its priority.
    vu_syscall(NR_nanosleep, (long)&ts, 0);
    // Exit code 10 means the change of user failed and 11 that the call was not refused with
    // EPERM. They reach the parent shifted left by 8, so 10 shows up as 2560.
    if (sys_setuid_call(1000)) vu_syscall(NR_exit, 10);
    long r = sys_ioprio_set(IOPRIO_WHO_PROCESS, (int)parent, ioprio_value(IOPRIO_CLASS_BE, 4));
    vu_syscall(NR_exit, r == -EPERM ? 0 : 11);
  }
  TAP_EQ(sys_ioprio_get(IOPRIO_WHO_PROCESS, (int)pid), 4, "a task that never did I/O reads 4");
  // Starting at -1 keeps a failed wait from passing for a clean exit.
  int st = -1;
  vu_syscall(NR_wait4, pid, (long)&st, 0, 0);
  TAP_EQ(st, 0, "another user's task without the capability: EPERM");
}

}  // namespace

int main(int, char **, char **) {
  // Results of the directory and mount calls are ignored; a missing /proc shows up as a failed
  // partition check instead.
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  vu_syscall(NR_mkdir, (long)"/sys", 0555);
  vu_syscall(NR_mkdir, (long)"/dev", 0755);
  vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
  vu_syscall(NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
  int ro = mtd_index("boot"), rw = mtd_index("data");
  tap_ok(ro >= 0 && rw >= 0, "/proc/mtd names the two partitions");
  // mtd_index gives -1 for a missing partition, and the disk checks would then build paths from a
  // bad number. The priority calls need no disk and run either way.
  if (ro >= 0 && rw >= 0) {
    proc_and_sysfs(ro, rw);
    queue_attributes(rw);
    device_files(ro, rw);
  }
  io_priorities();
  // No plan was announced, so the check count is printed here, at the end.
  return tap_finish();
}
