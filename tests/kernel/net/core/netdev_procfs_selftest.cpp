// /proc/net through the file calls: the namespace's directory as
// /proc/net and /proc/self/net, /proc/net/dev with its exact header and
// piecewise reads, /proc/net/dev_mcast and /proc/net/psched.
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/netdevice.h>
#include <veska/pkt_sched.h>
#include <veska/proc_net.h>
#include <veska/read_write.h>
#include <veska/readdir.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/stat.h>
#include <veska/string.h>

#include "netdev_test_dev.h"
#include "sysfs_mount.h"
#include "vfs_test.h"

namespace {

// The whole file, read in pieces of `chunk` bytes.
long slurp(const char *path, char *buf, size_t size, size_t chunk) {
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) return fd;
  size_t total = 0;
  for (;;) {
    // One byte of the buffer is kept for the terminator, so with size and chunk both 4096 the
    // first read asks for 4095. A full buffer makes want 0 and ends the loop.
    size_t want = size - 1 - total < chunk ? size - 1 - total : chunk;
    if (!want) break;
    long n = sys_read((unsigned)fd, U(buf + total), want);
    if (n < 0) {
      // The negative error travels through the unsigned total and turns negative again in the
      // casts below. The sign check there keeps the terminator from being written at a huge index.
      total = (size_t)n;
      break;
    }
    if (n == 0) break;
    total += (size_t)n;
  }
  (void)sys_close((unsigned)fd);
  // The final release of a closed file may be delayed, so it is run here, before the caller
  // removes or changes what the file shows.
  fput_flush_delayed();
  if ((long)total >= 0) buf[total] = 0;
  return (long)total;
}

struct dirent64_rec {
  // A record as getdents64 lays it out: the name starts at byte 19 (8 + 8 + 2 + 1) and ends with a
  // zero byte. The array of one only marks where it starts, so the step to the next record must
  // come from d_reclen and not from sizeof.
  u64 d_ino;
  s64 d_off;
  u16 d_reclen;
  u8 d_type;
  char d_name[1];
} __attribute__((packed));

// The names of a directory, joined by spaces, in listing order.
int names_of(const char *path, char *out, size_t size) {
  long fd = sys_open(U(path), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return (int)fd;
  static char buf[2048];
  out[0] = 0;
  long n;
  while ((n = sys_getdents64((unsigned)fd, U(buf), sizeof buf)) > 0)
    for (long o = 0; o < n;) {
      auto *d = (dirent64_rec *)(buf + o);
      strlcat(out, d->d_name, size);
      // The space after each name lets a caller search for " dev " without also matching
      // "dev_mcast".
      strlcat(out, " ", size);
      o += d->d_reclen;
    }
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  return 0;
}

// An empty sequence for a file whose open is expected to fail. Should the open succeed after all,
// a read would simply find no records.
void *nothing_start(seq_file *, loff_t *) { return nullptr; }
void nothing_stop(seq_file *, void *) {}
void *nothing_next(seq_file *, void *, loff_t *) { return nullptr; }
int nothing_show(seq_file *, void *) { return 0; }
constinit const seq_operations nothing_ops = {nothing_start, nothing_stop, nothing_next, nothing_show};
int stray_open(inode *ino, file *f) { return seq_open_net(ino, f, &nothing_ops, 0); }
constinit const file_operations stray_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = stray_open, .release = seq_release_net};

}  // namespace

SELFTEST(netdev_procfs, net_directory) {
  ASSERT_TRUE(procfs_mount_once() == 0);
  static char a[512], b[512];
  ASSERT_TRUE(names_of("/proc/net/", a, sizeof(a)) == 0);
  ASSERT_TRUE(names_of("/proc/self/net", b, sizeof(b)) == 0);
  // The comparison covers order as well as names, since both strings are in listing order.
  EXPECT_TRUE(selftest_streq(a, b));
  EXPECT_TRUE(strstr(a, " stat ") != nullptr);
  EXPECT_TRUE(strstr(a, " dev ") != nullptr);
  EXPECT_TRUE(strstr(a, " dev_mcast ") != nullptr);
  EXPECT_TRUE(strstr(a, " psched ") != nullptr);
  user_stat64 st;
  ASSERT_TRUE(sys_stat64(U("/proc/self/net"), U(&st)) == 0);
  EXPECT_EQ(st.st_nlink, init_net.proc_net->nlink);
  // ".", its entry, "stat" and any directory another part added ("netfilter").
  EXPECT_EQ(st.st_nlink, 3u + (init_net.proc_net->nlink > 3 ? init_net.proc_net->nlink - 3 : 0));
  EXPECT_TRUE(st.st_nlink >= 3u);
  ASSERT_TRUE(sys_stat64(U("/proc/net/stat"), U(&st)) == 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_TRUE(sys_stat64(U("/proc/net/dev"), U(&st)) == 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  // A network file whose parent carries no namespace cannot be opened.
  proc_dir_entry *stray = proc_create("tst_netfile", 0444, nullptr, &stray_fops);
  ASSERT_TRUE(stray);
  EXPECT_EQ(sys_open(U("/proc/tst_netfile"), O_RDONLY, 0), -ENXIO);
  remove_proc_entry("tst_netfile", nullptr);
}

SELFTEST(netdev_procfs, dev_counters) {
  ASSERT_TRUE(procfs_mount_once() == 0);
  ASSERT_TRUE(loopback_dev);
  char *whole = (char *)kmalloc(8192, GFP_KERNEL);
  ASSERT_TRUE(whole);
  // Both texts share one allocation, 4096 bytes each, so only whole is ever freed.
  char *pieces = whole + 4096;
  constexpr size_t SZ = 4096;
  long n = slurp("/proc/net/dev", whole, SZ, SZ);
  ASSERT_TRUE(n > 0);
  static const char header[] =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  EXPECT_EQ(strncmp(whole, header, sizeof(header) - 1), 0);
  rtnl_link_stats64 s;
  // The counters are read after the file, so the match below needs loopback to be idle in between.
  // The same holds for the repeated reads further down.
  dev_get_stats(loopback_dev, &s);
  char lo_line[64];
  // The space after each number ends it, so a count of 12 in the search text cannot match 123 in
  // the file.
  snprintf(lo_line, sizeof(lo_line), "    lo: %7llu %7llu ", (unsigned long long)s.rx_bytes,
           (unsigned long long)s.rx_packets);
  EXPECT_TRUE(strstr(whole, lo_line) != nullptr);
  // Small reads give the same text.
  const size_t chunks[] = {1, 7, 100};
  for (size_t c : chunks) {
    EXPECT_EQ(slurp("/proc/net/dev", pieces, SZ, c), n);
    EXPECT_TRUE(selftest_streq(pieces, whole));
  }
  // Every registered device has its line.
  net_device *dev = test_netdev_register("prc%d", false);
  ASSERT_TRUE(dev);
  // The frame column adds up several error counters, here 2 + 3 = 5. The errs column stays 0
  // because it has a counter of its own, which is not set.
  dev->stats.rx_length_errors = 2;
  dev->stats.rx_crc_errors = 3;
  ASSERT_TRUE(slurp("/proc/self/net/dev", whole, SZ, 4096) > 0);
  char want[96];
  snprintf(want, sizeof(want), "%6s:       0       0    0    0    0     5 ", dev->name);
  EXPECT_TRUE(strstr(whole, want) != nullptr);
  test_netdev_destroy(dev);
  kfree(whole);
}

SELFTEST(netdev_procfs, dev_mcast_and_psched) {
  ASSERT_TRUE(procfs_mount_once() == 0);
  net_device *dev = test_netdev_register("prc%d", true);
  ASSERT_TRUE(dev);
  static char text[2048];
  ASSERT_TRUE(slurp("/proc/net/dev_mcast", text, sizeof(text), 4096) >= 0);
  // An open device with IPv4 state lists the all-hosts group IGMP joins,
  // but not the address added below.
  EXPECT_TRUE(strstr(text, "01005e00007b") == nullptr);
  static const u8 mc[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x7b};
  {
    rtnl_guard g;
    // Adding the same address both ways must leave one entry with two users, one of them global.
    // These are the 2 and the 1 in the line wanted below.
    EXPECT_EQ(dev_mc_add_global(dev, mc), 0);
    EXPECT_EQ(dev_mc_add(dev, mc), 0);
  }
  ASSERT_TRUE(slurp("/proc/net/dev_mcast", text, sizeof(text), 4096) > 0);
  char want[96];
  snprintf(want, sizeof(want), "%-4d %-15s %-5d %-5d 01005e00007b\n", dev->ifindex, dev->name, 2, 1);
  EXPECT_TRUE(strstr(text, want) != nullptr);
  test_netdev_destroy(dev);

  char line[64];
  // The expected text comes from the formatter itself, so what is checked is that the file holds
  // exactly that one line.
  psched_show_line(line, sizeof(line));
  ASSERT_TRUE(slurp("/proc/net/psched", text, sizeof(text), 4096) > 0);
  EXPECT_TRUE(selftest_streq(text, line));
  user_stat64 st;
  ASSERT_TRUE(sys_stat64(U("/proc/net/psched"), U(&st)) == 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}
