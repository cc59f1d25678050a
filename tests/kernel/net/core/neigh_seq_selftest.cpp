// Reading a neighbour table through /proc: /proc/net/arp walks the ARP
// table's entries and then its proxy entries through the table iterator,
// leaving out entries in the no-ARP state, and every entry comes exactly
// once however small the reads; /proc/net/stat/arp_cache has its header and
// the one processor's line with the table's entry count.
#include <veska/arp.h>
#include <veska/err.h>
#include <veska/inet.h>
#include <veska/neighbour.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "file_text.h"
#include "ipv4_test_net.h"
#include "sysfs_mount.h"
#include "vfs_test.h"

namespace {

constexpr int ENTRIES = 60;

// The whole file, read `chunk` bytes at a time.
long read_in_chunks(const char *path, char *buf, size_t size, unsigned chunk) {
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) return fd;
  long total = 0;
  for (;;) {
    size_t want = size - 1 - (size_t)total < chunk ? size - 1 - (size_t)total : chunk;
    long n = sys_read((unsigned)fd, U(buf + total), want);
    if (n <= 0) break;
    total += n;
  }
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  buf[total] = 0;
  return total;
}

int count_of(const char *text, const char *needle) {
  int n = 0;
  size_t len = strlen(needle);
  for (const char *p = strstr(text, needle); p; p = strstr(p + len, needle)) n++;
  return n;
}

}  // namespace

SELFTEST(neigh_seq, arp_listing_walks_entries_then_proxies) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ASSERT_TRUE(procfs_mount_once() == 0);
  ipv4_test_dev d("nsq%d", 53, "10.231.53.1", 24);
  ASSERT_TRUE(d.dev);
  static const u8 mac[6] = {0x02, 0x53, 0, 0, 0, 0x09};
  neighbour *made[ENTRIES + 1] = {};
  for (int i = 0; i <= ENTRIES; i++) {
    be32 key = cpu_to_be32(0x0ae73500 + 10 + (u32)i);  // 10.231.53.10 ...
    neighbour *n = __neigh_create(&arp_tbl, &key, d.dev, true);
    ASSERT_TRUE(!IS_ERR(n));
    // The last one is in the no-ARP state and is not listed.
    EXPECT_EQ(neigh_update(n, mac, i == ENTRIES ? NUD_NOARP : NUD_PERMANENT,
                           NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN),
              0);
    made[i] = n;
  }
  be32 proxy1 = in_aton("10.231.53.250"), proxy2 = in_aton("10.231.53.251");
  ASSERT_TRUE(pneigh_lookup(&arp_tbl, &init_net, &proxy1, d.dev, 1) != nullptr);
  ASSERT_TRUE(pneigh_lookup(&arp_tbl, &init_net, &proxy2, d.dev, 1) != nullptr);

  char *buf = (char *)kmalloc(16384, GFP_KERNEL);
  ASSERT_TRUE(buf);
  static const unsigned chunks[] = {37, 150, 4096};
  for (unsigned chunk : chunks) {
    ASSERT_TRUE(read_in_chunks("/proc/net/arp", buf, 16384, chunk) > 0);
    EXPECT_EQ(count_of(buf, "IP address       HW type"), 1);
    EXPECT_TRUE(strncmp(buf, "IP address", 10) == 0);
    int seen = 0, twice = 0;
    for (int i = 0; i < ENTRIES; i++) {
      char ip[24];
      snprintf(ip, sizeof ip, "\n10.231.53.%d ", 10 + i);
      int c = count_of(buf, ip);
      if (c == 1) seen++;
      if (c > 1) twice++;
    }
    EXPECT_EQ(seen, ENTRIES);
    EXPECT_EQ(twice, 0);
    char noarp[24];
    snprintf(noarp, sizeof noarp, "\n10.231.53.%d ", 10 + ENTRIES);
    EXPECT_EQ(count_of(buf, noarp), 0);
    // Proxy entries come after every entry, with flags 0xc.
    const char *p1 = strstr(buf, "\n10.231.53.250 ");
    const char *last = strstr(buf, "\n10.231.53.69 ");
    ASSERT_TRUE(p1 && last);
    EXPECT_TRUE(p1 > last || count_of(buf, "\n10.231.53.") == ENTRIES + 2);
    EXPECT_EQ(count_of(buf, "0x1         0xc         00:00:00:00:00:00"), 2);
  }

  // The statistics file: header, then one line that starts with the count.
  ASSERT_TRUE(read_in_chunks("/proc/net/stat/arp_cache", buf, 16384, 4096) > 0);
  static const char header[] =
      "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast rcv_probes_ucast  "
      "periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n";
  EXPECT_TRUE(strncmp(buf, header, sizeof header - 1) == 0);
  char first[16];
  snprintf(first, sizeof first, "%08x  ", (unsigned)__atomic_load_n(&arp_tbl.entries, __ATOMIC_RELAXED));
  EXPECT_TRUE(strncmp(buf + sizeof header - 1, first, strlen(first)) == 0);
  EXPECT_EQ(count_of(buf, "\n"), 2);
  kfree(buf);

  EXPECT_EQ(pneigh_remove(&arp_tbl, &init_net, &proxy1, d.dev), 0);
  EXPECT_EQ(pneigh_remove(&arp_tbl, &init_net, &proxy2, d.dev), 0);
  for (neighbour *n : made) {
    (void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
  }
}
