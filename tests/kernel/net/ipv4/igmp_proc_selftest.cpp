// /proc/net/igmp's version and timer columns on a test device, which a
// program cannot steer: an IGMPv2 querier's deadline, a running report
// timer, and one whose expiry has passed before it ran. Clocks are moved by
// state (the deadline and the expiry set back), never by waiting.
#include <veska/bottom_half.h>
#include <veska/igmp.h>
#include <veska/igmp_sock.h>
#include <veska/inet.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/timer.h>

#include "file_text.h"
#include "igmp_test.h"
#include "ipv4_test_net.h"
#include "sysfs_mount.h"

namespace {

char proc_buf[4096];

// The line of /proc/net/igmp after the device line of `dev` that lists
// `group` ("EF010203"), copied to out; false when there is none. The
// device line itself goes to dev_line.
bool igmp_line(net_device *dev, const char *group, char *dev_line, char *out, size_t size) {
  file_text("/proc/net/igmp", proc_buf, sizeof proc_buf);
  char head[32];
  snprintf(head, sizeof head, "%d\t%s", dev->ifindex, dev->name);
  bool in_dev = false;
  for (char *p = proc_buf; *p;) {
    char *e = strchr(p, '\n');
    size_t len = e ? (size_t)(e - p) : strlen(p);
    if (*p != '\t') {
      in_dev = strncmp(p, head, strlen(head)) == 0;
      if (in_dev) {
        memcpy(dev_line, p, len < size - 1 ? len : size - 1);
        dev_line[len < size - 1 ? len : size - 1] = 0;
      }
    } else if (in_dev && len > 12 && strncmp(p + 4, group, 8) == 0) {
      memcpy(out, p, len < size - 1 ? len : size - 1);
      out[len < size - 1 ? len : size - 1] = 0;
      return true;
    }
    if (!e) break;
    p = e + 1;
  }
  return false;
}

}  // namespace

SELFTEST(igmp_proc, querier_and_timer_columns) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  ASSERT_TRUE(procfs_mount_once() == 0);
  EXPECT_TRUE(init_net.ipv4.mc_autojoin_sk != nullptr);
  if (sock *sk = init_net.ipv4.mc_autojoin_sk) {
    EXPECT_EQ(sk->sk_type, SOCK_DGRAM);
    EXPECT_EQ(sk->sk_family, AF_INET);
  }
  ipv4_test_dev a("igmpcheck%d", 0x35, "10.231.1.1", 24);
  ASSERT_TRUE(a.dev);
  in_device *d = __in_dev_get_rtnl(a.dev);
  char dev_line[64], line[96];

  // An IGMPv2 querier: the device line reads V2 until its deadline.
  igmp_rx_query2(a.dev, 100, A("0.0.0.0"));
  EXPECT_EQ(igmp_version(d), 2);
  {
    rtnl_guard r;
    ip_mc_inc_group(d, A("239.1.2.3"));
  }
  ASSERT_TRUE(igmp_line(a.dev, "EF010203", dev_line, line, sizeof line));
  char want[64];
  snprintf(want, sizeof want, "%d\t%-10s: %5d %7s", a.dev->ifindex, a.dev->name, 2, "V2");
  EXPECT_STREQ(dev_line, want);

  // Under IGMPv2 the join starts the report timer: running, due within a
  // few ticks (it may also have run already when a tick came between).
  igmp_group *im = igmp_group_find(d, A("239.1.2.3"));
  ASSERT_TRUE(im);
  {
    // Hold the timer: stop it, then mark it running with a known expiry
    // well ahead, as a query's delay would.
    local_bh_disable();
    spin_lock(&im->lock);
    if (del_timer(&im->timer)) __atomic_fetch_sub(&im->refcnt, 1, __ATOMIC_RELAXED);
    im->tm_running = 1;
    im->timer.expires = jiffies + 500;
    spin_unlock(&im->lock);
    local_bh_enable();
  }
  ASSERT_TRUE(igmp_line(a.dev, "EF010203", dev_line, line, sizeof line));
  // 500 ticks, or 499 when a tick fell between setting and reading.
  bool ahead = strcmp(line, "\t\t\t\tEF010203     1 1:000001F4\t\t0") == 0 ||
               strcmp(line, "\t\t\t\tEF010203     1 1:000001F3\t\t0") == 0;
  if (!ahead) EXPECT_STREQ(line, "\t\t\t\tEF010203     1 1:000001F4\t\t0");

  // Expired but not yet run: the timer column shows 0.
  im->timer.expires = jiffies - 5;
  ASSERT_TRUE(igmp_line(a.dev, "EF010203", dev_line, line, sizeof line));
  EXPECT_STREQ(line, "\t\t\t\tEF010203     1 1:00000000\t\t0");
  im->tm_running = 0;

  // The querier's deadline passed: IGMPv3 again.
  d->mr_v2_seen = jiffies - 1;
  ASSERT_TRUE(igmp_line(a.dev, "EF010203", dev_line, line, sizeof line));
  snprintf(want, sizeof want, "%d\t%-10s: %5d %7s", a.dev->ifindex, a.dev->name, 2, "V3");
  EXPECT_STREQ(dev_line, want);
  EXPECT_STREQ(line, "\t\t\t\tEF010203     1 0:00000000\t\t0");
  {
    rtnl_guard r;
    ip_mc_dec_group(d, A("239.1.2.3"));
  }
  EXPECT_FALSE(igmp_line(a.dev, "EF010203", dev_line, line, sizeof line));
}
