// The namespace's per-operation data, secure sequence numbers and port
// offsets, and /proc/sys/net with net.core.
#include <veska/pkt_sched.h>
#include <veska/capability.h>
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/secure_seq.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/timekeeping.h>

#include "sysfs_mount.h"
#include "vfs_test.h"

namespace {

// Hands back either the negative error from the open or the result of the write, so one comparison
// covers both refusals and successes. The count leaves out the terminating zero: writing "17"
// gives 2.
long put(const char *path, const char *text) {
  long fd = sys_open(U(path), O_WRONLY, 0);
  if (fd < 0) return fd;
  long n = sys_write((unsigned)fd, U(text), strlen(text));
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  return n;
}

// Turns an open failure into text such as "error -13" in the buffer, so a failed string comparison
// shows the code. There is a single read, so a file longer than size - 1 bytes comes back cut
// short.
const char *get(const char *path, char *buf, size_t size) {
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) {
    snprintf(buf, size, "error %ld", fd);
    return buf;
  }
  long n = sys_read((unsigned)fd, U(buf), size - 1);
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  // A failed read yields an empty string, and the size - 1 limit on the read leaves room for this
  // terminator.
  buf[n < 0 ? 0 : n] = 0;
  return buf;
}

// Filled in through ops.id when the operations are registered. The init callback already uses it
// for its lookup, so it has to be set before that callback runs.
int gen_id;
bool gen_seen_zeroed;
// The flag starts as "the pointer is not null" and is then ANDed with a zero test on each of the
// 32 bytes. It always returns 0, so a bad block shows up in the caller's check of the flag and not
// as a failed registration.
int gen_init(net_namespace *net) {
  auto *p = (const u8 *)net_generic_get(net, gen_id);
  gen_seen_zeroed = p != nullptr;
  for (int i = 0; p && i < 32; i++) gen_seen_zeroed &= p[i] == 0;
  return 0;
}

}  // namespace

SELFTEST(netns, pernet_private_data_zeroed_before_init) {
  // The size must stay at least as large as the 32 bytes gen_init reads.
  pernet_ops ops = {.list = {}, .init = gen_init, .exit = nullptr, .exit_batch = nullptr, .id = &gen_id, .size = 32};
  ASSERT_TRUE(register_pernet_subsys(&ops) == 0);
  EXPECT_TRUE(gen_id >= 1);
  EXPECT_TRUE(gen_seen_zeroed);
  EXPECT_TRUE(init_net.gen->len >= (u32)gen_id);
  // The operations structure lives on this stack frame, so it must be unregistered before the test
  // returns.
  unregister_pernet_subsys(&ops);
}

SELFTEST(netns, lookups) {
  EXPECT_EQ(PTR_ERR(get_net_ns_by_fd(0)), -EINVAL);
  net_namespace *net = get_net_ns_by_pid(1);
  EXPECT_EQ(net, &init_net);
  // A failed lookup is an error pointer with no reference to drop.
  if (!IS_ERR(net)) put_net(net);
  EXPECT_EQ(PTR_ERR(get_net_ns_by_pid(0x7ffffff0)), -ESRCH);
  EXPECT_EQ(get_net_ns_by_id(&init_net, -1), (net_namespace *)nullptr);
}

SELFTEST(secure_seq, clock_term_and_fixed_offsets) {
  be32 s = cpu_to_be32(0xc0a80001), d = cpu_to_be32(0xc0a80002);
  be16 sp = cpu_to_be16(40000), dp = cpu_to_be16(80);
  // Four clock readings bracket the two calls: the time between them is at least t2 - t1 and at
  // most t3 - t0. Shifting right by 6 turns nanoseconds into 64-ns ticks.
  ktime_t t0 = ktime_get_real();
  u32 a = secure_tcpv4_sequence_number(s, d, sp, dp);
  ktime_t t1 = ktime_get_real();
  udelay(1000);
  ktime_t t2 = ktime_get_real();
  u32 b = secure_tcpv4_sequence_number(s, d, sp, dp);
  ktime_t t3 = ktime_get_real();
  // The hash part is the same: only the 64-ns clock moves between calls.
  u32 diff = b - a;
  EXPECT_TRUE(diff + 1 >= (u32)((t2 >> 6) - (t1 >> 6)));
  EXPECT_TRUE(diff <= (u32)((t3 >> 6) - (t0 >> 6)) + 1);
  // The 1 ms delay is 1000000 / 64 = 15625 ticks. The range allows 100 ticks less and anything
  // under 3 ms.
  EXPECT_TRUE(diff >= 15625 - 100 && diff < 15625 * 3);

  // The port offset has no clock term, so repeating the call must give exactly the same value.
  u32 p1 = secure_ipv4_port_ephemeral(s, d, dp);
  EXPECT_EQ(secure_ipv4_port_ephemeral(s, d, dp), p1);
  EXPECT_NE(secure_ipv4_port_ephemeral(s, d, cpu_to_be16(81)), p1);
  // A new source port changes the sequence hash but not the port offset.
  u32 c = secure_tcpv4_sequence_number(s, d, cpu_to_be16(40001), dp);
  EXPECT_TRUE(c - b > 100000 || b - c > 100000);

  be32 s6[4] = {cpu_to_be32(0xfe800000), {}, {}, cpu_to_be32(1)};
  be32 d6[4] = {cpu_to_be32(0xfe800000), {}, {}, cpu_to_be32(2)};
  u32 q = secure_ipv6_port_ephemeral(s6, d6, dp);
  EXPECT_EQ(secure_ipv6_port_ephemeral(s6, d6, dp), q);
  u32 x = secure_tcpv6_sequence_number(s6, d6, sp, dp);
  u32 y = secure_tcpv6_sequence_number(s6, d6, sp, dp);
  // No delay separates these calls, so under 1 ms of ticks may pass. The subtraction is unsigned,
  // so a step backwards would also fail as a huge value.
  EXPECT_TRUE(y - x < 15625);
  u32 z = secure_tcpv6_sequence_number(s6, d6, cpu_to_be16(40001), dp);
  EXPECT_TRUE(z - y > 100000 || y - z > 100000);
}

SELFTEST(net_sysctl, core_limits_and_values) {
  ASSERT_TRUE(procfs_mount_once() == 0);
  kernel_buffers kb;
  char buf[200];
  struct {
    const char *file, *write;
    long want;
  } refused[] = {
      {"/proc/sys/net/core/rmem_max", "1000", -EINVAL},
      {"/proc/sys/net/core/wmem_max", "4479", -EINVAL},
      {"/proc/sys/net/core/max_skb_frags", "0", -EINVAL},
      {"/proc/sys/net/core/max_skb_frags", "18", -EINVAL},
      {"/proc/sys/net/core/tstamp_allow_data", "2", -EINVAL},
  };
  for (auto &r : refused) EXPECT_EQ(put(r.file, r.write), r.want);
  // These two reads also show that the refused writes above left the values alone.
  EXPECT_STREQ(get("/proc/sys/net/core/rmem_max", buf, sizeof buf), "163840\n");
  EXPECT_STREQ(get("/proc/sys/net/core/max_skb_frags", buf, sizeof buf), "17\n");
  // 17 is accepted while 0 and 18 are refused, which pins the upper limit exactly.
  EXPECT_EQ(put("/proc/sys/net/core/max_skb_frags", "17"), 2);
  EXPECT_STREQ(get("/proc/sys/net/core/dev_weight", buf, sizeof buf), "64\n");
  EXPECT_STREQ(get("/proc/sys/net/core/netdev_budget", buf, sizeof buf), "300\n");

  EXPECT_STREQ(get("/proc/sys/net/core/message_cost", buf, sizeof buf), "5\n");
  EXPECT_EQ(put("/proc/sys/net/core/message_cost", "2"), 1);
  // The file's value is scaled by 100 into the rate limiter's interval: 2 gives 200 and 5 gives
  // 500.
  EXPECT_EQ(net_ratelimit_state.interval, 200);
  // The rate limiter state is global, so the earlier value is put back.
  EXPECT_EQ(put("/proc/sys/net/core/message_cost", "5"), 1);
  EXPECT_EQ(net_ratelimit_state.interval, 500);
  EXPECT_STREQ(get("/proc/sys/net/core/message_burst", buf, sizeof buf), "10\n");

  EXPECT_STREQ(get("/proc/sys/net/core/somaxconn", buf, sizeof buf), "128\n");
  EXPECT_EQ(init_net.core.sysctl_somaxconn, 128);
  EXPECT_EQ(put("/proc/sys/net/core/somaxconn", "-1"), -EINVAL);

  // 52 bytes as colon-separated pairs, and no way to write them.
  get("/proc/sys/net/core/netdev_rss_key", buf, sizeof buf);
  // 52 pairs take 104 digits, with 51 colons between them and one newline: 156 characters.
  EXPECT_EQ(strlen(buf), 156u);
  EXPECT_EQ(buf[2], ':');
  EXPECT_TRUE(buf[154] != ':' && buf[155] == '\n');
  EXPECT_EQ(put("/proc/sys/net/core/netdev_rss_key", "00"), -EACCES);
}

SELFTEST(net_sysctl, permissions_follow_the_namespace_rules) {
  sysctl_table e = {.procname = "x", .data = nullptr, .maxlen = 0, .mode = 0644, .child = nullptr,
                    .proc_handler = nullptr, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr};
  struct {
    u32 uid, gid;
    // With mode 0644, user 0 has the owner's 6 copied to all three places, giving 0666. Group 0
    // has the group's 4 copied to group and other, giving 0044. Anyone else sees the mode
    // unchanged.
    int want;
  } cases[] = {{0, 0, 0666}, {1000, 0, 0044}, {1000, 1000, 0644}};
  EXPECT_EQ(net_ctl_permissions(nullptr, &e), 0666);
  for (auto &c : cases) {
    as_user u(c.uid, c.gid);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(net_ctl_permissions(nullptr, &e), c.want);
  }
  // A capable caller that is not user 0 gets the owner's rights too.
  {
    as_user u(1000, 1000);
    cap_raise(u.c->cap_effective, CAP_NET_ADMIN);
    EXPECT_EQ(net_ctl_permissions(nullptr, &e), 0666);
  }
  ASSERT_TRUE(procfs_mount_once() == 0);
  kernel_buffers kb;
  {
    as_user u(1000, 1000);
    EXPECT_EQ(sys_open(U("/proc/sys/net/core/rmem_max"), O_WRONLY, 0), -EACCES);
  }
  {
    as_user u(1000, 0);
    EXPECT_EQ(sys_open(U("/proc/sys/net/core/rmem_max"), O_WRONLY, 0), -EACCES);
    // Group 0 alone ends up with 0044, so reading works although the write open was refused.
    long fd = sys_open(U("/proc/sys/net/core/rmem_max"), O_RDONLY, 0);
    EXPECT_TRUE(fd >= 0);
    if (fd >= 0) (void)sys_close((unsigned)fd);
  }
}

SELFTEST(net_sysctl, default_qdisc) {
  ASSERT_TRUE(procfs_mount_once() == 0);
  kernel_buffers kb;
  char buf[40];
  EXPECT_STREQ(get("/proc/sys/net/core/default_qdisc", buf, sizeof buf), "fq_codel\n");
  {
    as_user u(0, 0);
    // The error code tells the two refusals apart: user 0 gets -EPERM, while user 1000 below is
    // already stopped at the open with -EACCES.
    EXPECT_EQ(put("/proc/sys/net/core/default_qdisc", "noqueue"), -EPERM);
  }
  {
    as_user u(1000, 1000);
    EXPECT_EQ(sys_open(U("/proc/sys/net/core/default_qdisc"), O_WRONLY, 0), -EACCES);
  }
  EXPECT_EQ(put("/proc/sys/net/core/default_qdisc", "no_such_qdisc"), -ENOENT);
  EXPECT_EQ(put("/proc/sys/net/core/default_qdisc", "noqueue"), 7);
  EXPECT_STREQ(get("/proc/sys/net/core/default_qdisc", buf, sizeof buf), "noqueue\n");
  // Restores the default that the first check of this test expects, so the test can run again.
  EXPECT_EQ(put("/proc/sys/net/core/default_qdisc", "fq_codel"), 8);
}
