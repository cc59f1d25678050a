// /sys/class/net through the file calls: the attribute table with its
// modes, the statistics and queue objects, the write rules and the reads
// that depend on the device's state.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/ethtool.h>
#include <veska/file.h>
#include <veska/kernfs.h>
#include <veska/netdevice.h>
#include <veska/of.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>

#include "netdev_test_dev.h"
#include "sysfs_mount.h"
#include "vfs_test.h"

namespace {

long put(const char *path, const char *text) {
  long fd = sys_open(U(path), O_WRONLY, 0);
  if (fd < 0) return fd;
  long n = sys_write((unsigned)fd, U(text), strlen(text));
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  return n;
}

const char *get(const char *path, char *buf, size_t size) {
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) {
    snprintf(buf, size, "error %ld", fd);
    return buf;
  }
  long n = sys_read((unsigned)fd, U(buf), size - 1);
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  if (n < 0) snprintf(buf, size, "error %ld", n);
  else buf[n] = 0;
  return buf;
}

int perm_of(const char *path) {
  user_stat64 st;
  if (sys_stat64(U(path), U(&st))) return -1;
  return (int)(st.st_mode & 07777);
}

char pathbuf[128];
const char *at(const net_device *dev, const char *file) {
  snprintf(pathbuf, sizeof(pathbuf), "/sys/class/net/%s/%s", dev->name, file);
  return pathbuf;
}

int t_get_settings(net_device *, ethtool_cmd *cmd) {
  ethtool_cmd_speed_set(cmd, 0xffffffffu);
  cmd->duplex = 1;
  return 0;
}
ethtool_ops settings_ops;

ssize_t rxq_show(device *, device_attribute *, char *buf) { return sprintf(buf, "rxq\n"); }
device_attribute rxq_attr = {{"tst_rxq", 0444}, rxq_show, nullptr};
attribute *rxq_attrs[] = {&rxq_attr.attr, nullptr};
attribute_group rxq_group = {nullptr, nullptr, nullptr, rxq_attrs, nullptr};

}  // namespace

SELFTEST(netdev_sysfs, attribute_table) {
  ASSERT_TRUE(sysfs_mount_once() == 0);
  net_device *dev = test_netdev_register("sft%d", false, false);
  ASSERT_TRUE(dev);
  struct {
    const char *name;
    int mode;
  } const table[] = {
      {"netdev_group", 0644}, {"type", 0444},          {"dev_id", 0444},         {"dev_port", 0444},
      {"iflink", 0444},       {"ifindex", 0444},       {"name_assign_type", 0444}, {"addr_assign_type", 0444},
      {"addr_len", 0444},     {"link_mode", 0444},     {"address", 0444},        {"broadcast", 0444},
      {"speed", 0444},        {"duplex", 0444},        {"dormant", 0444},        {"operstate", 0444},
      {"carrier_changes", 0444}, {"ifalias", 0644},    {"carrier", 0644},        {"mtu", 0644},
      {"flags", 0644},        {"tx_queue_len", 0644},  {"gro_flush_timeout", 0644}, {"phys_port_id", 0444},
      {"phys_port_name", 0444}, {"phys_switch_id", 0444}, {"proto_down", 0644},
  };
  for (auto &a : table) EXPECT_EQ(perm_of(at(dev, a.name)), a.mode);
  static const char *const stats[] = {
      "rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_errors", "tx_errors", "rx_dropped", "tx_dropped",
      "multicast", "collisions", "rx_length_errors", "rx_over_errors", "rx_crc_errors", "rx_frame_errors",
      "rx_fifo_errors", "rx_missed_errors", "tx_aborted_errors", "tx_carrier_errors", "tx_fifo_errors",
      "tx_heartbeat_errors", "tx_window_errors", "rx_compressed", "tx_compressed"};
  char name[64];
  for (const char *s : stats) {
    snprintf(name, sizeof(name), "statistics/%s", s);
    EXPECT_EQ(perm_of(at(dev, name)), 0444);
  }
  EXPECT_EQ(perm_of(at(dev, "queues/tx-0/tx_timeout")), 0444);
  EXPECT_EQ(perm_of(at(dev, "queues/tx-0/byte_queue_limits/limit_max")), 0644);
  EXPECT_EQ(perm_of(at(dev, "queues/tx-0/byte_queue_limits/inflight")), 0444);
  EXPECT_EQ(perm_of(at(dev, "queues/rx-0")), -1);
  EXPECT_EQ(perm_of(at(dev, "wireless")), -1);

  // Formats.
  char buf[128];
  snprintf(name, sizeof(name), "%d\n", dev->ifindex);
  EXPECT_TRUE(selftest_streq(get(at(dev, "ifindex"), buf, sizeof(buf)), name));
  EXPECT_TRUE(selftest_streq(get(at(dev, "type"), buf, sizeof(buf)), "1\n"));
  char want[16];
  snprintf(want, sizeof(want), "%#x\n", 0u);
  EXPECT_TRUE(selftest_streq(get(at(dev, "dev_id"), buf, sizeof(buf)), want));
  EXPECT_TRUE(selftest_streq(get(at(dev, "address"), buf, sizeof(buf)), "00:00:00:00:00:00\n"));
  EXPECT_TRUE(selftest_streq(get(at(dev, "tx_queue_len"), buf, sizeof(buf)), "1000\n"));
  EXPECT_TRUE(selftest_streq(get(at(dev, "flags"), buf, sizeof(buf)), "0x1002\n"));
  EXPECT_TRUE(selftest_streq(get(at(dev, "statistics/rx_packets"), buf, sizeof(buf)), "0\n"));
  EXPECT_TRUE(selftest_streq(get(at(dev, "queues/tx-0/tx_timeout"), buf, sizeof(buf)), "0"));
  EXPECT_TRUE(selftest_streq(get(at(dev, "ifalias"), buf, sizeof(buf)), ""));
  // No switch offload: no device has a switch id.
  snprintf(want, sizeof(want), "error %d", -EOPNOTSUPP);
  EXPECT_TRUE(selftest_streq(get(at(dev, "phys_switch_id"), buf, sizeof(buf)), want));
  test_netdev_destroy(dev);
  EXPECT_EQ(perm_of("/sys/class/net/sft0"), -1);
  // "lo" is there from start-up.
  EXPECT_EQ(perm_of("/sys/class/net/lo/mtu"), 0644);
  EXPECT_TRUE(selftest_streq(get("/sys/class/net/lo/type", buf, sizeof(buf)), "772\n"));
  EXPECT_TRUE(selftest_streq(get("/sys/class/net/lo/mtu", buf, sizeof(buf)), "65536\n"));
}

SELFTEST(netdev_sysfs, writes_and_state) {
  ASSERT_TRUE(sysfs_mount_once() == 0);
  net_device *dev = test_netdev_register("sft%d", false, false);
  ASSERT_TRUE(dev);
  char buf[128];
  EXPECT_EQ(put(at(dev, "mtu"), "1400"), 4);
  EXPECT_EQ(dev->mtu, 1400u);
  EXPECT_EQ(put(at(dev, "mtu"), "0x5dc\n"), 6);
  EXPECT_EQ(dev->mtu, 1500u);
  EXPECT_EQ(put(at(dev, "mtu"), "15x"), -EINVAL);
  EXPECT_EQ(put(at(dev, "netdev_group"), "7"), 1);
  EXPECT_EQ(dev->group, 7);
  {
    cred *c = prepare_creds();
    ASSERT_TRUE(c);
    cap_lower(c->cap_effective, CAP_NET_ADMIN);
    const cred *old = override_creds(c);
    EXPECT_EQ(put(at(dev, "mtu"), "1300"), -EPERM);
    EXPECT_EQ(put(at(dev, "ifalias"), "x"), -EPERM);
    EXPECT_EQ(put(at(dev, "tx_queue_len"), "5"), -EPERM);
    revert_creds(old);
    put_cred(c);
  }
  EXPECT_EQ(dev->mtu, 1500u);

  // Down: carrier and dormant refuse, operstate says down.
  EXPECT_TRUE(selftest_streq(get(at(dev, "carrier"), buf, sizeof(buf)), "error -22"));
  EXPECT_TRUE(selftest_streq(get(at(dev, "dormant"), buf, sizeof(buf)), "error -22"));
  EXPECT_EQ(put(at(dev, "carrier"), "1"), -EINVAL);
  dev->operstate = 6;
  EXPECT_TRUE(selftest_streq(get(at(dev, "operstate"), buf, sizeof(buf)), "down\n"));
  EXPECT_TRUE(selftest_streq(get(at(dev, "speed"), buf, sizeof(buf)), "error -22"));
  // Up: carrier reads, speed needs the link-settings operation.
  EXPECT_EQ(put(at(dev, "flags"), "0x1003"), 6);
  EXPECT_TRUE(dev->flags & IFF_UP);
  EXPECT_TRUE(selftest_streq(get(at(dev, "carrier"), buf, sizeof(buf)), "1\n"));
  EXPECT_TRUE(selftest_streq(get(at(dev, "speed"), buf, sizeof(buf)), "error -22"));
  settings_ops = {};
  settings_ops.get_settings = t_get_settings;
  dev->ethtool_ops = &settings_ops;
  EXPECT_TRUE(selftest_streq(get(at(dev, "speed"), buf, sizeof(buf)), "-1\n"));
  EXPECT_TRUE(selftest_streq(get(at(dev, "duplex"), buf, sizeof(buf)), "full\n"));
  dev->ethtool_ops = &default_ethtool_ops;

  // The alias loses one trailing newline and reads back with one.
  EXPECT_EQ(put(at(dev, "ifalias"), "uplink\n\n"), 8);
  EXPECT_TRUE(selftest_streq(dev->ifalias, "uplink\n"));
  EXPECT_EQ(put(at(dev, "ifalias"), "uplink\n"), 7);
  EXPECT_TRUE(selftest_streq(get(at(dev, "ifalias"), buf, sizeof(buf)), "uplink\n"));

  // Byte queue limits.
  EXPECT_EQ(put(at(dev, "queues/tx-0/byte_queue_limits/limit_max"), "max"), 3);
  EXPECT_TRUE(selftest_streq(get(at(dev, "queues/tx-0/byte_queue_limits/limit_max"), buf, sizeof(buf)),
                             "1879048192\n"));
  EXPECT_EQ(put(at(dev, "queues/tx-0/byte_queue_limits/limit_max"), "1879048193"), -EINVAL);
  EXPECT_EQ(put(at(dev, "queues/tx-0/byte_queue_limits/limit_min"), "max\n"), 4);
  EXPECT_EQ(dev->_tx[0].dql.limit_min, 0x70000000u);
  EXPECT_EQ(put(at(dev, "queues/tx-0/byte_queue_limits/hold_time"), "1000"), 4);
  EXPECT_EQ(dev->_tx[0].dql.hold_time, 100u);
  EXPECT_EQ(put(at(dev, "queues/tx-0/tx_timeout"), "1"), -EACCES);

  // Renaming moves the directory.
  {
    rtnl_guard g;
    EXPECT_EQ(dev_change_flags(dev, dev->flags & ~IFF_UP), 0);
    EXPECT_EQ(dev_rename(dev, "sftren0"), 0);
  }
  EXPECT_EQ(perm_of("/sys/class/net/sftren0/mtu"), 0644);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_sysfs, receive_queue_objects) {
  ASSERT_TRUE(sysfs_mount_once() == 0);
  net_device *dev = test_netdev_alloc("sft%d", false, 2);
  ASSERT_TRUE(dev);
  dev->sysfs_rx_queue_group = &rxq_group;
  {
    rtnl_guard g;
    ASSERT_TRUE(register_netdevice(dev) == 0);
  }
  char buf[32];
  EXPECT_TRUE(selftest_streq(get(at(dev, "queues/rx-0/tst_rxq"), buf, sizeof(buf)), "rxq\n"));
  EXPECT_EQ(perm_of(at(dev, "queues/tx-1")), 0755);
  {
    rtnl_guard g;
    EXPECT_EQ(netif_set_real_num_tx_queues(dev, 1), 0);
  }
  EXPECT_EQ(perm_of(at(dev, "queues/tx-1")), -1);
  {
    rtnl_guard g;
    EXPECT_EQ(netif_set_real_num_tx_queues(dev, 2), 0);
  }
  EXPECT_EQ(perm_of(at(dev, "queues/tx-1")), 0755);
  int refs = netdev_refcnt_read(dev);
  EXPECT_TRUE(refs >= 4);  // registration, two transmit and one receive object
  test_netdev_destroy(dev);
}

SELFTEST(netdev_sysfs, device_by_tree_node) {
  static device_node node, other;
  net_device *dev = test_netdev_register("sft%d", false);
  ASSERT_TRUE(dev);
  dev->dev.of_node = &node;
  int refs = netdev_refcnt_read(dev);
  net_device *found = of_find_net_device_by_node(&node);
  EXPECT_EQ(found, dev);
  EXPECT_EQ(netdev_refcnt_read(dev), refs + 1);
  if (found) dev_put(found);
  EXPECT_EQ(of_find_net_device_by_node(&other), (net_device *)nullptr);
  dev->dev.of_node = nullptr;
  test_netdev_destroy(dev);
}

namespace {
// The node of /sys/class/net, held.
kernfs_node *net_class_dir() {
  kernfs_node *cls = kernfs_find_and_get_ns(sysfs_root_node, "class", nullptr);
  if (!cls) return nullptr;
  kernfs_node *net = kernfs_find_and_get_ns(cls, "net", nullptr);
  kernfs_put(cls);
  return net;
}
ssize_t class_file_show(class_ *, class_attribute *, char *buf) { return sprintf(buf, "1\n"); }
}  // namespace

// Every entry of the class's directories carries its device's namespace:
// a lookup with the initial namespace's tag finds the device, any other
// tag does not, and renaming and removal move and take the tagged entries.
SELFTEST(netdev_sysfs, class_entries_carry_the_namespace_tag) {
  ASSERT_TRUE(sysfs_mount_once() == 0);
  kernfs_node *net = net_class_dir();
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->flags & KERNFS_NS);
  static int other_ns;
  kernfs_node *lo = kernfs_find_and_get_ns(net, "lo", &init_net);
  EXPECT_TRUE(lo && kernfs_type(lo) == KERNFS_LINK && lo->ns == &init_net);
  kernfs_put(lo);
  EXPECT_EQ(kernfs_find_and_get_ns(net, "lo", &other_ns), (kernfs_node *)nullptr);

  net_device *dev = test_netdev_register("sft%d", false);
  ASSERT_TRUE(dev);
  kobject *kobj = &dev->dev.kobj;
  EXPECT_EQ(kobject_ns_ops(kobj), &net_ns_type_operations);
  EXPECT_EQ(kobject_ns_tag(kobj), (const void *)&init_net);
  // The device's own directory is tagged, in a tagged "net" directory of
  // the virtual devices; what lies inside it is not.
  EXPECT_EQ(kobj->sd->ns, (const void *)&init_net);
  EXPECT_TRUE(kobj->parent && (kobj->parent->sd->flags & KERNFS_NS));
  EXPECT_FALSE(kobj->sd->flags & KERNFS_NS);
  kernfs_node *sub = kernfs_find_and_get_ns(kobj->sd, "subsystem", nullptr);
  EXPECT_TRUE(sub && sub->ns == nullptr);
  kernfs_put(sub);
  kernfs_node *link = kernfs_find_and_get_ns(net, dev->name, &init_net);
  EXPECT_TRUE(link && link->symlink.target_kn == kobj->sd);
  kernfs_put(link);
  EXPECT_EQ(kernfs_find_and_get_ns(net, dev->name, &other_ns), (kernfs_node *)nullptr);

  char old[IFNAMSIZ];
  strlcpy(old, dev->name, sizeof old);
  {
    rtnl_guard g;
    EXPECT_EQ(dev_rename(dev, "sftns0"), 0);
  }
  link = kernfs_find_and_get_ns(net, "sftns0", &init_net);
  EXPECT_TRUE(link && link->ns == &init_net && link->symlink.target_kn == kobj->sd);
  kernfs_put(link);
  EXPECT_EQ(kernfs_find_and_get_ns(net, old, &init_net), (kernfs_node *)nullptr);
  EXPECT_EQ(kobj->sd->ns, (const void *)&init_net);
  EXPECT_EQ(perm_of("/sys/class/net/sftns0/mtu"), 0644);
  EXPECT_EQ(perm_of("/sys/devices/virtual/net/sftns0/mtu"), 0644);
  char path[48];
  snprintf(path, sizeof path, "/sys/class/net/%s", old);
  EXPECT_EQ(perm_of(path), -1);

  // A class file lives under the namespace it was made for.
  static class_attribute cattr = {{"sft_class_file", 0444}, class_file_show, nullptr};
  EXPECT_EQ(netdev_class_create_file_ns(&cattr, &init_net), 0);
  kernfs_node *f = kernfs_find_and_get_ns(net, "sft_class_file", &init_net);
  EXPECT_TRUE(f && f->ns == &init_net);
  kernfs_put(f);
  EXPECT_EQ(perm_of("/sys/class/net/sft_class_file"), 0444);
  char text[8];
  EXPECT_TRUE(selftest_streq(get("/sys/class/net/sft_class_file", text, sizeof text), "1\n"));
  netdev_class_remove_file_ns(&cattr, &init_net);
  EXPECT_EQ(perm_of("/sys/class/net/sft_class_file"), -1);

  test_netdev_destroy(dev);
  EXPECT_EQ(kernfs_find_and_get_ns(net, "sftns0", &init_net), (kernfs_node *)nullptr);
  EXPECT_EQ(perm_of("/sys/devices/virtual/net/sftns0"), -1);
  // A device of the same name registers again without a duplicate.
  dev = test_netdev_register("sftns0", false);
  ASSERT_TRUE(dev);
  EXPECT_EQ(perm_of("/sys/class/net/sftns0/mtu"), 0644);
  test_netdev_destroy(dev);
  kernfs_put(net);
}
