// The "netdev" LED trigger on the test network device: its files and their
// limits, the link shown steadily, traffic blinking it once per interval,
// the transmit-only flash, a rename away and back, and the references it
// holds.
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/leds.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "netdev_test_dev.h"
#include "sysfs_file.h"
#include "sysfs_mount.h"
#include "tick_wait.h"
#include "uevent_tap.h"
#include "vfs_test.h"

namespace {



char pbuf[96];
const char *lp(const char *file) {
  snprintf(pbuf, sizeof pbuf, "/sys/class/leds/tnet:green:lan/%s", file);
  return pbuf;
}

struct net_led {
  led_classdev cdev;
  unsigned level;
  int changes;
};
net_led led;
void led_set(led_classdev *l, unsigned b) {
  net_led *n = container_of(l, net_led, cdev);
  if (n->level != b) n->changes++;
  n->level = b;
}

void idle_ticks(unsigned long n) {
  unsigned long start = jiffies;
  (void)selftest_idle_until([=] { return time_after_eq(jiffies, start + n); }, n + 2);
  local_irq_enable();
}

}  // namespace

SELFTEST(ledtrig_netdev, files_link_and_traffic) {
  kernel_buffers kb;
  quiet_uevent_helper quiet;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  // The LED follows only the case's own traffic and references: IPv6 off.
  net_device *dev = test_netdev_register("tled0", true, true, 1, &test_netdev_ops, false);
  ASSERT_TRUE(dev != nullptr);
  netif_carrier_on(dev);
  memset(&led, 0, sizeof led);
  led.cdev.name = "tnet:green:lan";
  led.cdev.brightness_set = led_set;
  ASSERT_TRUE(led_classdev_register(nullptr, &led.cdev) == 0);
  ASSERT_TRUE(sysfs_put(lp("trigger"), "netdev") == 6);
  char buf[64];
  EXPECT_EQ(sysfs_read(lp("device_name"), buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "\n");
  EXPECT_EQ(sysfs_read(lp("mode"), buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "none\n");
  EXPECT_EQ(sysfs_read(lp("interval"), buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "50\n");
  // Limits.
  EXPECT_EQ(sysfs_put(lp("interval"), "4"), -EINVAL);
  EXPECT_EQ(sysfs_put(lp("interval"), "10001"), -EINVAL);
  EXPECT_EQ(sysfs_put(lp("interval"), "5x"), -EINVAL);
  EXPECT_EQ(sysfs_put(lp("interval"), "5\n"), 2);
  EXPECT_EQ(sysfs_read(lp("interval"), buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "10\n");
  EXPECT_EQ(sysfs_put(lp("interval"), "50"), 2);
  EXPECT_EQ(sysfs_put(lp("device_name"), "abcdefghijklmnop"), -EINVAL);
  EXPECT_EQ(sysfs_put(lp("mode"), "link bogus"), -EINVAL);
  EXPECT_EQ(sysfs_put(lp("mode"), " \n"), -EINVAL);
  // The link, steadily on without traffic; the name written twice holds
  // one reference.
  idle_ticks(3);  // the carrier's link-watch event lets go of its reference
  int refs = netdev_refcnt_read(dev);
  EXPECT_EQ(sysfs_put(lp("device_name"), "tled0\n"), 6);
  EXPECT_EQ(sysfs_put(lp("device_name"), "tled0\n"), 6);
  EXPECT_EQ(netdev_refcnt_read(dev), refs + 1);
  EXPECT_EQ(sysfs_read(lp("device_name"), buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "tled0\n");
  EXPECT_EQ(sysfs_put(lp("mode"), "link tx rx"), 10);
  EXPECT_EQ(sysfs_read(lp("mode"), buf, sizeof buf), 12);
  EXPECT_STREQ(buf, "link tx rx \n");
  EXPECT_EQ(led.level, 255u);
  led.changes = 0;
  idle_ticks(20);
  EXPECT_EQ(led.level, 255u);
  EXPECT_EQ(led.changes, 0);
  // Traffic: the LED goes off and on again once per interval (5 ticks).
  for (int i = 0; i < 8; i++) {
    dev->stats.tx_packets++;
    idle_ticks(5);
  }
  EXPECT_TRUE(led.changes >= 6);
  // Transmit only: off, flashing on while packets go out.
  EXPECT_EQ(sysfs_put(lp("mode"), "tx"), 2);
  EXPECT_EQ(led.level, 0u);
  idle_ticks(12);
  EXPECT_EQ(led.level, 0u);
  led.changes = 0;
  dev->stats.tx_packets++;
  idle_ticks(6);
  idle_ticks(6);
  EXPECT_TRUE(led.changes >= 1);
  EXPECT_EQ(led.level, 0u);
  // "none" then link: steady again; the carrier going away turns it off.
  EXPECT_EQ(sysfs_put(lp("mode"), "tx none link"), 12);
  EXPECT_EQ(led.level, 255u);
  netif_carrier_off(dev);
  idle_ticks(3);
  {
    rtnl_guard g;
    (void)call_netdevice_notifiers(NETDEV_CHANGE, dev);
  }
  EXPECT_EQ(led.level, 0u);
  netif_carrier_on(dev);
  {
    rtnl_guard g;
    (void)call_netdevice_notifiers(NETDEV_CHANGE, dev);
  }
  EXPECT_EQ(led.level, 255u);
  // Renamed away and back: re-attached with the link down until the next
  // change event.
  {
    rtnl_guard g;
    strscpy(dev->name, "tled9", sizeof dev->name);
    (void)call_netdevice_notifiers(NETDEV_CHANGENAME, dev);
  }
  EXPECT_EQ(led.level, 255u);
  {
    rtnl_guard g;
    strscpy(dev->name, "tled0", sizeof dev->name);
    (void)call_netdevice_notifiers(NETDEV_CHANGENAME, dev);
  }
  idle_ticks(3);
  EXPECT_EQ(netdev_refcnt_read(dev), refs + 1);
  {
    rtnl_guard g;
    (void)call_netdevice_notifiers(NETDEV_CHANGE, dev);
  }
  EXPECT_EQ(led.level, 255u);
  // Unregistering the interface lets go of it; the trigger goes with the
  // LED.
  test_netdev_destroy(dev);
  EXPECT_EQ(sysfs_put(lp("trigger"), "none"), 4);
  led_classdev_unregister(&led.cdev);
}
