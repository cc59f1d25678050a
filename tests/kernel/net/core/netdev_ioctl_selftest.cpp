// Device ioctls through netdev_ioctl with kernel addresses as the user
// ones: queries, changes, privileges, the driver's requests and bad records.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/string.h>

#include "netdev_test_dev.h"

namespace {

struct [[nodiscard]] without_net_admin {
  const cred *old = nullptr;
  cred *c;
  without_net_admin() {
    c = prepare_creds();
    if (!c) return;
    cap_lower(c->cap_effective, CAP_NET_ADMIN);
    cap_lower(c->cap_effective, CAP_SYS_MODULE);
    old = override_creds(c);
  }
  ~without_net_admin() {
    if (!old) return;
    revert_creds(old);
    put_cred(c);
  }
};

int driver_calls, driver_last_cmd;
int test_do_ioctl(net_device *, void *ifr, int cmd) {
  driver_calls++;
  driver_last_cmd = cmd;
  ((ifreq *)ifr)->u.ifru_ivalue = 0x5a5a;
  return 0;
}
net_device_ops ioctl_ops;

int ioctl(unsigned cmd, void *arg) { return netdev_ioctl(&init_net, cmd, (u32)(uintptr_t)arg); }

ifreq req(const char *name) {
  ifreq r;
  memset(&r, 0, sizeof(r));
  strlcpy(r.ifr_name, name, sizeof(r.ifr_name));
  return r;
}

int per_device_bytes;
int test_gifconf(net_device *, u32 buf, int len) {
  if (!buf) return per_device_bytes;
  return len < per_device_bytes ? 0 : per_device_bytes;
}

}  // namespace

SELFTEST(netdev_ioctl, queries) {
  net_device *dev = test_netdev_register("iot%d", true);
  ASSERT_TRUE(dev);
  char name[IFNAMSIZ];
  strlcpy(name, dev->name, sizeof(name));
  char alias[IFNAMSIZ];
  strlcpy(alias, name, sizeof(alias));
  strlcpy(alias + strlen(alias), ":1", sizeof(alias) - strlen(alias));

  // An alias suffix addresses the device and comes back intact.
  ifreq r = req(alias);
  EXPECT_EQ(ioctl(0x8913, &r), 0);
  EXPECT_TRUE(selftest_streq(r.ifr_name, alias));
  EXPECT_EQ((u16)r.u.ifru_flags, (u16)dev_get_flags(dev));
  EXPECT_TRUE(r.u.ifru_flags & IFF_UP);

  struct {
    unsigned cmd;
    int want;
  } const ints[] = {{0x8921, 1500}, {0x8933, dev->ifindex}, {0x891d, 0}, {0x8942, (int)dev->tx_queue_len}};
  for (auto &c : ints) {
    r = req(name);
    r.u.ifru_ivalue = -7;
    EXPECT_EQ(ioctl(c.cmd, &r), 0);
    EXPECT_EQ(r.u.ifru_ivalue, c.want);
  }

  // The name of an index.
  r = req("");
  r.u.ifru_ivalue = dev->ifindex;
  EXPECT_EQ(ioctl(0x8910, &r), 0);
  EXPECT_TRUE(selftest_streq(r.ifr_name, name));
  r.u.ifru_ivalue = 0x7fffff;
  EXPECT_EQ(ioctl(0x8910, &r), -ENODEV);

  // Hardware address: the type as family, the address bytes, then zeros.
  dev->dev_addr[0] = 0x02;
  dev->dev_addr[5] = 0x55;
  r = req(name);
  memset(r.u.ifru_addr.sa_data, 0xee, 14);
  EXPECT_EQ(ioctl(0x8927, &r), 0);
  EXPECT_EQ(r.u.ifru_addr.sa_family, 1);
  EXPECT_EQ((u8)r.u.ifru_addr.sa_data[0], 0x02);
  EXPECT_EQ((u8)r.u.ifru_addr.sa_data[5], 0x55);
  EXPECT_EQ((u8)r.u.ifru_addr.sa_data[6], 0);
  dev->addr_len = 0;
  dev->type = 0xfffe;
  r = req(name);
  memset(r.u.ifru_addr.sa_data, 0xee, 14);
  EXPECT_EQ(ioctl(0x8927, &r), 0);
  EXPECT_EQ(r.u.ifru_addr.sa_family, 0xfffe);
  static const char zeros[14] = {};
  EXPECT_EQ(memcmp(r.u.ifru_addr.sa_data, zeros, 14), 0);
  dev->addr_len = 6;
  dev->type = 1;

  // The map, from the legacy settings.
  dev->irq = 9;
  dev->base_addr = 0x12300;
  r = req(name);
  EXPECT_EQ(ioctl(0x8970, &r), 0);
  EXPECT_EQ(r.u.ifru_map.irq, 9);
  EXPECT_EQ(r.u.ifru_map.base_addr, 0x2300);
  r = req(name);
  EXPECT_EQ(ioctl(0x8929, &r), -EINVAL);

  test_netdev_destroy(dev);
}

SELFTEST(netdev_ioctl, interface_list) {
  net_device *dev = test_netdev_register("iot%d", false);
  ASSERT_TRUE(dev);
  int ndev = 0;
  {
    rtnl_guard g;
    net_device *d;
    for_each_netdev (&init_net, d) ndev++;
  }
  EXPECT_EQ(register_gifconf(41, test_gifconf), -EINVAL);
  // What the other families (IPv4's addresses) list comes on top.
  ifconf ifc = {.ifc_len = 0, .ifc_buf = 0};
  EXPECT_EQ(ioctl(0x8912, &ifc), 0);
  int others = ifc.ifc_len;
  ASSERT_TRUE(register_gifconf(40, test_gifconf) == 0);
  per_device_bytes = 40;
  ifc = {.ifc_len = 0, .ifc_buf = 0};
  EXPECT_EQ(ioctl(0x8912, &ifc), 0);
  EXPECT_EQ(ifc.ifc_len, others + 40 * ndev);
  // With room for two devices only the first two are written.
  char buf[80];
  ifc = {.ifc_len = 80, .ifc_buf = (u32)(uintptr_t)buf};
  EXPECT_EQ(ioctl(0x8912, &ifc), 0);
  if (!others)
    EXPECT_EQ(ifc.ifc_len, 80);
  else
    EXPECT_TRUE(ifc.ifc_len > 0 && ifc.ifc_len <= 80);
  EXPECT_EQ(register_gifconf(40, nullptr), 0);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_ioctl, changes_and_privilege) {
  net_device *dev = test_netdev_register("iot%d", true);
  ASSERT_TRUE(dev);
  char name[IFNAMSIZ];
  strlcpy(name, dev->name, sizeof(name));
  ifreq r;

  struct {
    unsigned cmd;
    int value;
    int want;
  } const sets[] = {
      {0x8943, -1, -EINVAL}, {0x8943, 0, 0},        {0x8922, 1400, 0},        {0x8930, 0, -EINVAL},
      {0x891e, 3, -EOPNOTSUPP}, {0x8971, 0, -EOPNOTSUPP}, {0x1234, 0, -ENOTTY}, {0x8947, 0, -EOPNOTSUPP},
  };
  for (auto &c : sets) {
    r = req(name);
    r.u.ifru_ivalue = c.value;
    EXPECT_EQ(ioctl(c.cmd, &r), c.want);
  }
  EXPECT_EQ(dev->tx_queue_len, 0u);
  EXPECT_EQ(dev->mtu, 1400u);

  // Broadcast address: the family must be the hardware type.
  r = req(name);
  r.u.ifru_addr.sa_family = 2;
  EXPECT_EQ(ioctl(0x8937, &r), -EINVAL);
  r.u.ifru_addr.sa_family = 1;
  memset(r.u.ifru_addr.sa_data, 0xab, 14);
  EXPECT_EQ(ioctl(0x8937, &r), 0);
  EXPECT_EQ(dev->broadcast[5], 0xab);
  EXPECT_EQ(dev->broadcast[6], 0);

  // Multicast addresses: family 0 only.
  r = req(name);
  r.u.ifru_addr.sa_family = 2;
  EXPECT_EQ(ioctl(0x8931, &r), -EINVAL);
  r.u.ifru_addr.sa_family = 0;
  static const u8 mc[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x42};
  memcpy(r.u.ifru_addr.sa_data, mc, 6);
  int before = dev->mc.count;
  EXPECT_EQ(ioctl(0x8931, &r), 0);
  EXPECT_EQ(dev->mc.count, before + 1);
  EXPECT_EQ(ioctl(0x8932, &r), 0);
  EXPECT_EQ(dev->mc.count, before);

  // Flags: down, then up again.
  r = req(name);
  r.u.ifru_flags = 0;
  EXPECT_EQ(ioctl(0x8914, &r), 0);
  EXPECT_FALSE(dev->flags & IFF_UP);
  // Renaming a down device, with the answer copied back.
  r = req(name);
  strlcpy(r.u.ifru_newname, "iotren0", IFNAMSIZ);
  EXPECT_EQ(ioctl(0x8923, &r), 0);
  EXPECT_TRUE(selftest_streq(dev->name, "iotren0"));
  r = req("iotren0");
  r.u.ifru_flags = IFF_UP;
  EXPECT_EQ(ioctl(0x8914, &r), 0);
  EXPECT_TRUE(dev->flags & IFF_UP);

  // Without the privilege every change is refused before anything else,
  // the queries still answer.
  {
    without_net_admin g;
    const unsigned refused[] = {0x8914, 0x8922, 0x8923, 0x8924, 0x8931, 0x8937, 0x8943, 0x8971, 0x8930, 0x89b0};
    for (unsigned cmd : refused) {
      r = req("no-such-dev9");
      EXPECT_EQ(ioctl(cmd, &r), -EPERM);
    }
    r = req("iotren0");
    EXPECT_EQ(ioctl(0x8921, &r), 0);
  }
  // A name no device has.
  r = req("no-such-dev9");
  EXPECT_EQ(ioctl(0x8913, &r), -ENODEV);
  EXPECT_EQ(ioctl(0x8922, &r), -ENODEV);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_ioctl, driver_requests) {
  ioctl_ops = test_netdev_ops;
  ioctl_ops.ndo_do_ioctl = test_do_ioctl;
  net_device *dev = test_netdev_register("iot%d", true, true, 1, &ioctl_ops);
  ASSERT_TRUE(dev);
  char name[IFNAMSIZ];
  strlcpy(name, dev->name, sizeof(name));
  driver_calls = 0;

  // Time-stamping settings are checked before the driver sees them.
  struct {
    int flags, tx, rx, want;
  } const ts[] = {{1, 0, 0, -EINVAL}, {0, 3, 0, -ERANGE}, {0, 0, 15, -ERANGE}, {0, -1, 0, -ERANGE}, {0, 2, 14, 0}};
  for (auto &c : ts) {
    int cfg[3] = {c.flags, c.tx, c.rx};
    ifreq r = req(name);
    r.u.ifru_data = (u32)(uintptr_t)cfg;
    EXPECT_EQ(ioctl(0x89b0, &r), c.want);
  }
  EXPECT_EQ(driver_calls, 1);

  // Answers copied back: MII reads and device-private requests.
  const unsigned back[] = {0x8947, 0x8948, 0x89f0, 0x89ff, 0x89b1, 0x894a};
  for (unsigned cmd : back) {
    ifreq r = req(name);
    EXPECT_EQ(ioctl(cmd, &r), 0);
    EXPECT_EQ(r.u.ifru_ivalue, 0x5a5a);
    EXPECT_EQ(driver_last_cmd, (int)cmd);
  }
  // Not copied back: the MII write.
  ifreq r = req(name);
  EXPECT_EQ(ioctl(0x8949, &r), 0);
  EXPECT_EQ(r.u.ifru_ivalue, 0);
  EXPECT_EQ(driver_calls, 8);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_ioctl, bad_records) {
  // An unterminated name is cut at its last byte.
  ifreq r;
  memset(&r, 'x', sizeof(r));
  EXPECT_EQ(ioctl(0x8913, &r), -ENODEV);
  // Unmapped records.
  const unsigned cmds[] = {0x8912, 0x8910, 0x8913, 0x8922};
  for (unsigned cmd : cmds) EXPECT_EQ(netdev_ioctl(&init_net, cmd, 0x10), -EFAULT);
  // A time-stamping record that is not there.
  net_device *dev = test_netdev_register("iot%d", true);
  ASSERT_TRUE(dev);
  r = req(dev->name);
  r.u.ifru_data = 0x20;
  EXPECT_EQ(ioctl(0x89b0, &r), -EFAULT);
  test_netdev_destroy(dev);
}
