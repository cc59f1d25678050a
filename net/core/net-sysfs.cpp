// /sys/class/net: a device's attributes, its "statistics", and the
// "queues" objects of its transmit and receive queues.
//
// Changes take the routing-netlink lock by trylock and restart the system
// call when it is busy, so a file access never waits for the lock while
// the lock's holder removes the file.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/net_namespace.h>
#include <veska/nsproxy.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/ethtool.h>
#include <veska/jiffies.h>
#include <veska/kobject.h>
#include <veska/kstrtox.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/sched.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/switchdev.h>
#include <veska/sysfs.h>

namespace {

// Turns reads and writes of a network device's sysfs files into reads of its fields, or into calls
// on the device layer made under the routing-netlink lock. Numeric writes to a device go through
// netdev_store, which checks the privilege, parses, locks and then calls a small change function.
// netdev_kobject_init has to run before a device is registered, because it fills the statistics
// list and registers the class. netdev_register_kobject then adds the device and its queue
// objects, and netdev_unregister_kobject takes the queues away first. Each queue object holds a
// reference on its device, which its release function drops.
net_device *to_net_dev(device *d) { return container_of(d, net_device, dev); }
// Relies on the order of the registration states: those after NETREG_REGISTERED count as gone.
bool dev_isalive(const net_device *dev) { return dev->reg_state <= NETREG_REGISTERED; }

// The write is issued again once the lock's holder is done.
ssize_t restart_syscall() {
  // The pending-signal flag sends the task through the signal path on its way out of the kernel,
  // where -ERESTARTNOINTR is turned into a restart; the error alone would not be enough.
  set_thread_flag(TIF_SIGPENDING);
  return -ERESTARTNOINTR;
}

// The set callback runs with the routing-netlink lock held and only on a live device. It returns 0
// or a negative error, and 0 becomes len so that the writer sees its whole buffer consumed.
ssize_t netdev_store(device *d, const char *buf, size_t len, int (*set)(net_device *, unsigned long)) {
  net_device *netdev = to_net_dev(d);
  if (!ns_capable(dev_net(netdev)->user_ns, CAP_NET_ADMIN)) return -EPERM;
  unsigned long v;
  // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is ten. Parsing comes before
  // the lock, so bad input never causes a restart.
  int ret = kstrtoul(buf, 0, &v);
  if (ret) return ret;
  if (!rtnl_trylock()) return restart_syscall();
  ssize_t result = 0;
  // Checked under the lock, so that the state cannot change between the test and the call to set.
  if (dev_isalive(netdev)) {
    ret = set(netdev, v);
    result = ret ? ret : (ssize_t)len;
  }
  rtnl_unlock();
  return result;
}

// Plain fields: "-EINVAL" once the device is on its way out.
#define NETDEV_SHOW(field, fmt)                                                \
  ssize_t field##_show(device *d, device_attribute *, char *buf) {             \
    net_device *dev = to_net_dev(d);                                           \
    if (!dev_isalive(dev)) return -EINVAL;                                     \
    return sprintf(buf, fmt, dev->field);                                      \
  }

// Each use defines the name_show function that RO or RW below pastes into its attribute, so the
// field's name is also the file's. The fields are read without the lock.
NETDEV_SHOW(dev_id, "%#x\n")
NETDEV_SHOW(dev_port, "%d\n")
NETDEV_SHOW(addr_assign_type, "%d\n")
NETDEV_SHOW(addr_len, "%d\n")
NETDEV_SHOW(ifindex, "%d\n")
NETDEV_SHOW(type, "%d\n")
NETDEV_SHOW(link_mode, "%d\n")
NETDEV_SHOW(mtu, "%d\n")
NETDEV_SHOW(flags, "%#x\n")
NETDEV_SHOW(tx_queue_len, "%u\n")
NETDEV_SHOW(gro_flush_timeout, "%u\n")
NETDEV_SHOW(proto_down, "%d\n")

ssize_t netdev_group_show(device *d, device_attribute *, char *buf) {
  // NETDEV_SHOW uses one name for both file and field; here the file is netdev_group and the field
  // is group, so the function is spelled out.
  net_device *dev = to_net_dev(d);
  if (!dev_isalive(dev)) return -EINVAL;
  return sprintf(buf, "%d\n", dev->group);
}

ssize_t iflink_show(device *d, device_attribute *, char *buf) {
  return sprintf(buf, "%d\n", dev_get_iflink(to_net_dev(d)));
}

ssize_t name_assign_type_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  // A name of unknown origin makes the read fail instead of printing a number.
  if (!dev_isalive(dev) || dev->name_assign_type == NET_NAME_UNKNOWN) return -EINVAL;
  return sprintf(buf, "%d\n", dev->name_assign_type);
}

ssize_t address_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  if (!dev_isalive(dev)) return -EINVAL;
  return sysfs_format_mac(buf, dev->dev_addr, dev->addr_len);
}

ssize_t broadcast_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  if (!dev_isalive(dev)) return -EINVAL;
  // %*phC takes the length first and prints the bytes in hex with colons between them, such as
  // ff:ff:ff:ff:ff:ff for six bytes.
  return sprintf(buf, "%*phC\n", dev->addr_len, dev->broadcast);
}

ssize_t carrier_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  // The test is for a running device, not merely a registered one, so reading the carrier of an
  // interface that is down gives -EINVAL.
  if (!netif_running(dev)) return -EINVAL;
  return sprintf(buf, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
}

int change_carrier(net_device *dev, unsigned long v) {
  // netdev_store has only established that the device is registered; whether it is running is
  // tested here, under the same lock.
  if (!netif_running(dev)) return -EINVAL;
  return dev_change_carrier(dev, v != 0);
}
ssize_t carrier_store(device *d, device_attribute *, const char *buf, size_t len) {
  return netdev_store(d, buf, len, change_carrier);
}

ssize_t speed_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  // __ethtool_get_settings needs the routing-netlink lock, so this read can restart, unlike the
  // plain field reads.
  if (!rtnl_trylock()) return restart_syscall();
  ssize_t ret = -EINVAL;
  if (netif_running(dev)) {
    ethtool_cmd cmd;
    // The cast to int makes an unknown speed, which is all ones, print as -1.
    if (!__ethtool_get_settings(dev, &cmd)) ret = sprintf(buf, "%d\n", (int)ethtool_cmd_speed(&cmd));
  }
  rtnl_unlock();
  return ret;
}

ssize_t duplex_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  if (!rtnl_trylock()) return restart_syscall();
  ssize_t ret = -EINVAL;
  if (netif_running(dev)) {
    ethtool_cmd cmd;
    if (!__ethtool_get_settings(dev, &cmd)) {
      // Values other than 0 and 1 print as "unknown", so a driver that cannot tell still gives a
      // readable file.
      const char *duplex = cmd.duplex == 0 ? "half" : cmd.duplex == 1 ? "full" : "unknown";
      ret = sprintf(buf, "%s\n", duplex);
    }
  }
  rtnl_unlock();
  return ret;
}

ssize_t dormant_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  if (!netif_running(dev)) return -EINVAL;
  return sprintf(buf, "%d\n", netif_dormant(dev) ? 1 : 0);
}

// Indexed directly by dev->operstate, so the order must follow the numbering of the operational
// states.
constexpr const char *operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant",
                                      "up"};
ssize_t operstate_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  // Loaded once, so that the range check and the array index below use the same value even if the
  // state changes meanwhile.
  u8 op = READ_ONCE(dev->operstate);
  // A device that is not running reads as "down" whatever state it last stored.
  if (!netif_running(dev)) op = 2;  // down
  // With seven names, 6 prints "up" and 7 gives -EINVAL.
  if (op >= sizeof(operstates) / sizeof(operstates[0])) return -EINVAL;
  return sprintf(buf, "%s\n", operstates[op]);
}

ssize_t carrier_changes_show(device *d, device_attribute *, char *buf) {
  // Relaxed is enough for a lone counter: the load must not tear, but it orders nothing else.
  return sprintf(buf, "%d\n", __atomic_load_n(&to_net_dev(d)->carrier_changes, __ATOMIC_RELAXED));
}

ssize_t ifalias_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  // ifalias_store changes the alias under this lock, so the string cannot be replaced while it is
  // being printed.
  if (!rtnl_trylock()) return restart_syscall();
  ssize_t ret = 0;
  // Without an alias the result stays 0, and the reader sees an empty file.
  if (dev->ifalias) ret = sprintf(buf, "%s\n", dev->ifalias);
  rtnl_unlock();
  return ret;
}

// The value is text, so this repeats the privilege check and locking of netdev_store without its
// number parsing.
ssize_t ifalias_store(device *d, device_attribute *, const char *buf, size_t len) {
  net_device *dev = to_net_dev(d);
  if (!ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN)) return -EPERM;
  // One trailing newline is the writer's, not the alias's.
  size_t count = len;
  if (count > 0 && buf[count - 1] == '\n') count--;
  if (!rtnl_trylock()) return restart_syscall();
  ssize_t ret = dev_alias_set(dev, buf, count);
  rtnl_unlock();
  // Returns len rather than count: for "uplink\n" the alias gets 6 characters but 7 are reported
  // as written, or the writer would send the newline again as a new alias.
  return ret < 0 ? ret : (ssize_t)len;
}

int change_mtu(net_device *dev, unsigned long v) { return dev_set_mtu(dev, (int)v); }
ssize_t mtu_store(device *d, device_attribute *, const char *buf, size_t len) {
  return netdev_store(d, buf, len, change_mtu);
}

// The value is the complete new flag word, not a set of bits to add.
int change_flags(net_device *dev, unsigned long v) { return dev_change_flags(dev, (u32)v); }
ssize_t flags_store(device *d, device_attribute *, const char *buf, size_t len) {
  return netdev_store(d, buf, len, change_flags);
}

int change_group(net_device *dev, unsigned long v) {
  dev_set_group(dev, (int)v);
  // dev_set_group reports no result, so the 0 here supplies the success that netdev_store expects.
  return 0;
}
ssize_t netdev_group_store(device *d, device_attribute *, const char *buf, size_t len) {
  return netdev_store(d, buf, len, change_group);
}

int change_tx_queue_len(net_device *dev, unsigned long v) {
  dev->tx_queue_len = (u32)v;
  return 0;
}
ssize_t tx_queue_len_store(device *d, device_attribute *, const char *buf, size_t len) {
  // Stricter than the check in netdev_store: capable asks for the right in the initial user
  // namespace, so an administrator of a nested one alone is refused.
  if (!capable(CAP_NET_ADMIN)) return -EPERM;
  return netdev_store(d, buf, len, change_tx_queue_len);
}

int change_gro_flush_timeout(net_device *dev, unsigned long v) {
  dev->gro_flush_timeout = (u32)v;
  return 0;
}
ssize_t gro_flush_timeout_store(device *d, device_attribute *, const char *buf, size_t len) {
  // As for tx_queue_len, the right is needed in the initial user namespace as well as in the
  // device's.
  if (!capable(CAP_NET_ADMIN)) return -EPERM;
  return netdev_store(d, buf, len, change_gro_flush_timeout);
}

int change_proto_down(net_device *dev, unsigned long v) { return dev_change_proto_down(dev, v != 0); }
ssize_t proto_down_store(device *d, device_attribute *, const char *buf, size_t len) {
  return netdev_store(d, buf, len, change_proto_down);
}

ssize_t phys_port_id_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  if (!dev_isalive(dev)) return -EINVAL;
  if (!rtnl_trylock()) return restart_syscall();
  // The type is local and unnamed, so dev_get_phys_port_id cannot refer to it; the layout has to
  // match what that function fills in.
  struct {
    u8 id[32];
    u8 id_len;
  } ppid = {};
  ssize_t ret = dev_get_phys_port_id(dev, &ppid);
  // %*phN prints hex with no separators: the four bytes de ad be ef come out as "deadbeef".
  if (!ret) ret = sprintf(buf, "%*phN\n", ppid.id_len, ppid.id);
  rtnl_unlock();
  return ret;
}

ssize_t phys_port_name_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  if (!dev_isalive(dev)) return -EINVAL;
  if (!rtnl_trylock()) return restart_syscall();
  char name[IFNAMSIZ];
  // The buffer's size goes along with it, limiting the port name to IFNAMSIZ bytes including its
  // terminator.
  ssize_t ret = dev_get_phys_port_name(dev, name, sizeof(name));
  if (!ret) ret = sprintf(buf, "%s\n", name);
  rtnl_unlock();
  return ret;
}

ssize_t phys_switch_id_show(device *d, device_attribute *, char *buf) {
  net_device *dev = to_net_dev(d);
  if (!dev_isalive(dev)) return -EINVAL;
  if (!rtnl_trylock()) return restart_syscall();
  switchdev_attr attr;
  ssize_t ret = netdev_switch_parent_id(dev, &attr);
  // Same format as phys_port_id, so identifiers can be compared as plain strings.
  if (!ret) ret = sprintf(buf, "%*phN\n", attr.u.ppid.id_len, attr.u.ppid.id);
  rtnl_unlock();
  return ret;
}

// The argument is used three times: as the file's name, in the variable's name and as the prefix
// of its show function. RW also needs a matching store function.
#define RO(n) device_attribute dev_attr_##n = {{#n, 0444}, n##_show, nullptr}
#define RW(n) device_attribute dev_attr_##n = {{#n, 0644}, n##_show, n##_store}
RW(netdev_group);
RO(type);
RO(dev_id);
RO(dev_port);
RO(iflink);
RO(ifindex);
RO(name_assign_type);
RO(addr_assign_type);
RO(addr_len);
RO(link_mode);
RO(address);
RO(broadcast);
RO(speed);
RO(duplex);
RO(dormant);
RO(operstate);
RO(carrier_changes);
RW(ifalias);
RW(carrier);
RW(mtu);
RW(flags);
RW(tx_queue_len);
RW(gro_flush_timeout);
RO(phys_port_id);
RO(phys_port_name);
RO(phys_switch_id);
RW(proto_down);

// An attribute gets a file only if it is listed here; defining it with RO or RW is not enough. The
// closing null ends the list.
attribute *net_class_attrs[] = {
    &dev_attr_netdev_group.attr,   &dev_attr_type.attr,          &dev_attr_dev_id.attr,
    &dev_attr_dev_port.attr,       &dev_attr_iflink.attr,        &dev_attr_ifindex.attr,
    &dev_attr_name_assign_type.attr, &dev_attr_addr_assign_type.attr, &dev_attr_addr_len.attr,
    &dev_attr_link_mode.attr,      &dev_attr_address.attr,       &dev_attr_broadcast.attr,
    &dev_attr_speed.attr,          &dev_attr_duplex.attr,        &dev_attr_dormant.attr,
    &dev_attr_operstate.attr,      &dev_attr_carrier_changes.attr, &dev_attr_ifalias.attr,
    &dev_attr_carrier.attr,        &dev_attr_mtu.attr,           &dev_attr_flags.attr,
    &dev_attr_tx_queue_len.attr,   &dev_attr_gro_flush_timeout.attr, &dev_attr_phys_port_id.attr,
    &dev_attr_phys_port_name.attr, &dev_attr_phys_switch_id.attr, &dev_attr_proto_down.attr, nullptr,
};
// The group has no name, so its files sit directly in the device's directory, whereas a named
// group such as "statistics" becomes a subdirectory.
attribute_group net_class_group = {nullptr, nullptr, nullptr, net_class_attrs, nullptr};
const attribute_group *net_class_groups[] = {&net_class_group, nullptr};

// The 23 counters, each at its place in the 64-bit statistics record.
struct stat_attr {
  device_attribute da;
  // Counted in 64-bit words from the start of rtnl_link_stats64, not in bytes.
  unsigned index;
};
// One function serves all the counters: container_of leads from the attribute back to its
// stat_attr, whose index picks the word. For tx_bytes the index is 3, so the value is read 24
// bytes into the record.
ssize_t stat_show(device *d, device_attribute *attr, char *buf) {
  net_device *dev = to_net_dev(d);
  if (!dev_isalive(dev)) return -EINVAL;
  rtnl_link_stats64 st;
  dev_get_stats(dev, &st);
  unsigned index = container_of(attr, stat_attr, da)->index;
  return sprintf(buf, "%llu\n", (unsigned long long)((const u64 *)&st)[index]);
}
#define STAT(n, i) {{{#n, 0444}, stat_show, nullptr}, i}
// The indexes must follow the field order of rtnl_link_stats64; a wrong one would silently show
// another counter.
stat_attr stat_attrs[] = {
    STAT(rx_packets, 0),         STAT(tx_packets, 1),          STAT(rx_bytes, 2),
    STAT(tx_bytes, 3),           STAT(rx_errors, 4),           STAT(tx_errors, 5),
    STAT(rx_dropped, 6),         STAT(tx_dropped, 7),          STAT(multicast, 8),
    STAT(collisions, 9),         STAT(rx_length_errors, 10),   STAT(rx_over_errors, 11),
    STAT(rx_crc_errors, 12),     STAT(rx_frame_errors, 13),    STAT(rx_fifo_errors, 14),
    STAT(rx_missed_errors, 15),  STAT(tx_aborted_errors, 16),  STAT(tx_carrier_errors, 17),
    STAT(tx_fifo_errors, 18),    STAT(tx_heartbeat_errors, 19), STAT(tx_window_errors, 20),
    STAT(rx_compressed, 21),     STAT(tx_compressed, 22),
};
// netdev_kobject_init uses the literals 23 and 24, so adding a counter means changing them and the
// list's size together.
static_assert(sizeof(stat_attrs) / sizeof(stat_attrs[0]) == 23);
// Empty until netdev_kobject_init fills it; the extra slot is for the terminating null.
attribute *stat_attr_list[24];
attribute_group netstat_group = {"statistics", nullptr, nullptr, stat_attr_list, nullptr};
attribute *wireless_attrs[] = {nullptr};
attribute_group wireless_group = {"wireless", nullptr, nullptr, wireless_attrs, nullptr};

// The first variable that does not fit ends the event with its error.
int netdev_uevent(device *d, uevent_env *env) {
  net_device *dev = to_net_dev(d);
  int ret = add_uevent_var(env, "INTERFACE=%s", dev->name);
  if (ret) return ret;
  return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// Every device, socket and task lives in the initial namespace, but the
// tags still say so: /sys/class/net shows a mount only its own namespace's
// devices.
bool net_current_may_mount() {
  // A task without an nsproxy is treated as belonging to the initial namespace.
  net_namespace *net = current->nsproxy ? current->nsproxy->net_ns : &init_net;
  // The right is needed in the user namespace that owns the network namespace, not in the initial
  // one.
  return ns_capable(net->user_ns, CAP_SYS_ADMIN);
}

// A mount holds its namespace's memory (the passive count), not the
// namespace itself.
void *net_grab_current_ns() {
  net_namespace *net = current->nsproxy ? current->nsproxy->net_ns : &init_net;
  if (net) __atomic_fetch_add(&net->passive, 1, __ATOMIC_RELAXED);
  return net;
}

void net_drop_ns(void *p) {
  net_namespace *net = (net_namespace *)p;
  if (net) __atomic_fetch_sub(&net->passive, 1, __ATOMIC_RELAXED);
}

const void *net_netlink_ns(void *) { return &init_net; }
const void *net_initial_ns() { return &init_net; }

// Supplies the tag that sysfs compares with the mount's namespace to decide whether the device's
// directory is visible.
const void *net_namespace_of(device *d) { return dev_net(to_net_dev(d)); }

}  // namespace

const kobj_ns_type_operations net_ns_type_operations = {
    .type = KOBJ_NS_TYPE_NET,
    .current_may_mount = net_current_may_mount,
    .grab_current_ns = net_grab_current_ns,
    .netlink_ns = net_netlink_ns,
    .initial_ns = net_initial_ns,
    .drop_ns = net_drop_ns,
};

namespace {

// ns_type and namespace_ work as a pair: the first describes the kind of tag and the second gives
// each device's own.
class_ net_class = {
    .name = "net",
    .owner = nullptr,
    .class_attrs = nullptr,
    .dev_groups = net_class_groups,
    .dev_kobj = nullptr,
    .dev_uevent = netdev_uevent,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .ns_type = &net_ns_type_operations,
    .namespace_ = net_namespace_of,
    .pm = nullptr,
    .p = nullptr,
};

// Transmit-queue objects.
struct queue_attr {
  // Embedded so that the sysfs callbacks, which are handed only the attribute, can get back to the
  // queue_attr with container_of.
  attribute attr;
  ssize_t (*show)(netdev_tx_queue *q, char *buf);
  ssize_t (*store)(netdev_tx_queue *q, const char *buf, size_t len);
};

// Finds both the handler and the queue by container_of, so these operations may only serve
// kobjects embedded in a netdev_tx_queue and attributes embedded in a queue_attr.
ssize_t tx_queue_attr_show(kobject *kobj, attribute *attr, char *buf) {
  auto *qa = container_of(attr, queue_attr, attr);
  if (!qa->show) return -EIO;
  return qa->show(container_of(kobj, netdev_tx_queue, kobj), buf);
}
ssize_t tx_queue_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len) {
  auto *qa = container_of(attr, queue_attr, attr);
  if (!qa->store) return -EIO;
  return qa->store(container_of(kobj, netdev_tx_queue, kobj), buf, len);
}
const sysfs_ops netdev_queue_sysfs_ops = {tx_queue_attr_show, tx_queue_attr_store};

ssize_t tx_timeout_show(netdev_tx_queue *q, char *buf) { return sprintf(buf, "%lu", q->trans_timeout); }

// Accepts "max", with or without a newline, or a decimal number up to DQL_MAX_LIMIT. On an error
// the old limit is left as it was.
int bql_set(const char *buf, unsigned *pvalue) {
  if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
    *pvalue = DQL_MAX_LIMIT;
    return 0;
  }
  unsigned long value;
  int err = kstrtoul(buf, 10, &value);
  if (err) return err;
  if (value > DQL_MAX_LIMIT) return -EINVAL;
  *pvalue = (unsigned)value;
  return 0;
}

// Generates the show and store pair for one limit; the store reports len on success so that the
// write counts as complete.
#define BQL(name, field)                                                    \
  ssize_t bql_show_##name(netdev_tx_queue *q, char *buf) {                  \
    return sprintf(buf, "%u\n", q->dql.field);                              \
  }                                                                         \
  ssize_t bql_store_##name(netdev_tx_queue *q, const char *buf, size_t len) { \
    int err = bql_set(buf, &q->dql.field);                                  \
    return err ? err : (ssize_t)len;                                        \
  }
BQL(limit, limit)
BQL(limit_max, limit_max)
BQL(limit_min, limit_min)

ssize_t bql_show_hold_time(netdev_tx_queue *q, char *buf) {
  // The field is kept in jiffies, while the file speaks milliseconds in both directions.
  return sprintf(buf, "%u\n", jiffies_to_msecs(q->dql.hold_time));
}
ssize_t bql_store_hold_time(netdev_tx_queue *q, const char *buf, size_t len) {
  unsigned long value;
  int err = kstrtoul(buf, 10, &value);
  if (err) return err;
  // Rounds up to whole jiffies: with 100 ticks a second, 15 is stored as 2 jiffies and reads back
  // as 20.
  q->dql.hold_time = (unsigned)msecs_to_jiffies((unsigned)value);
  return (ssize_t)len;
}
ssize_t bql_show_inflight(netdev_tx_queue *q, char *buf) {
  // Both totals run freely and may wrap; unsigned subtraction still gives the difference. With 5
  // queued and 4294967290 completed, the result is 11.
  return sprintf(buf, "%u\n", q->dql.queued_total - q->dql.completed_total);
}

queue_attr queue_trans_timeout = {{"tx_timeout", 0444}, tx_timeout_show, nullptr};
// These files appear together with the kobject, while byte_queue_limits is added as a separate
// step once the object exists.
attribute *netdev_queue_default_attrs[] = {&queue_trans_timeout.attr, nullptr};
queue_attr bql_limit = {{"limit", 0644}, bql_show_limit, bql_store_limit};
queue_attr bql_limit_max = {{"limit_max", 0644}, bql_show_limit_max, bql_store_limit_max};
queue_attr bql_limit_min = {{"limit_min", 0644}, bql_show_limit_min, bql_store_limit_min};
queue_attr bql_hold_time = {{"hold_time", 0644}, bql_show_hold_time, bql_store_hold_time};
queue_attr bql_inflight = {{"inflight", 0444}, bql_show_inflight, nullptr};
attribute *dql_attrs[] = {&bql_limit.attr, &bql_limit_max.attr, &bql_limit_min.attr, &bql_hold_time.attr,
                          &bql_inflight.attr, nullptr};
attribute_group dql_group = {"byte_queue_limits", nullptr, nullptr, dql_attrs, nullptr};

void netdev_queue_release(kobject *kobj) {
  netdev_tx_queue *q = container_of(kobj, netdev_tx_queue, kobj);
  net_device *dev = q->dev;
  // The kobject is part of the queue and is not freed, so it is cleared to let the same queue be
  // added again later. The device pointer was read first, and dev_put comes last because the queue
  // belongs to that device.
  memset(kobj, 0, sizeof(*kobj));
  dev_put(dev);
}
kobj_type netdev_queue_ktype = {netdev_queue_release, &netdev_queue_sysfs_ops, netdev_queue_default_attrs,
                                nullptr, nullptr};

int netdev_queue_add_kobject(net_device *dev, unsigned index) {
  netdev_tx_queue *q = &dev->_tx[index];
  kobject *kobj = &q->kobj;
  // Set before the add: with no parent given, the kset places the object under "queues".
  kobj->kset = (kset *)dev->queues_kset;
  int err = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", index);
  if (err) {
    // The release drops this reference with the object.
    dev_hold(dev);
    kobject_put(kobj);
    return err;
  }
  // Balanced by the dev_put in netdev_queue_release, so from here on a single kobject_put undoes
  // everything.
  dev_hold(dev);
  err = sysfs_create_group(kobj, &dql_group);
  if (err) {
    kobject_put(kobj);
    return err;
  }
  // Announced only after the group exists, so a listener finds the files in place.
  kobject_uevent(kobj, KOBJ_ADD);
  return 0;
}

// Receive-queue objects, only for drivers with their own group.
ssize_t rx_queue_attr_show(kobject *kobj, attribute *attr, char *buf) {
  auto *da = container_of(attr, device_attribute, attr);
  if (!da->show) return -EIO;
  netdev_rx_queue_record *q = container_of(kobj, netdev_rx_queue_record, kobj);
  // The driver's group is made of device attributes, so the handler receives the network device
  // rather than the queue.
  return da->show(&q->dev->dev, da, buf);
}
ssize_t rx_queue_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len) {
  auto *da = container_of(attr, device_attribute, attr);
  if (!da->store) return -EIO;
  netdev_rx_queue_record *q = container_of(kobj, netdev_rx_queue_record, kobj);
  return da->store(&q->dev->dev, da, buf, len);
}
const sysfs_ops rx_queue_sysfs_ops = {rx_queue_attr_show, rx_queue_attr_store};
attribute *rx_queue_default_attrs[] = {nullptr};
void rx_queue_release(kobject *kobj) {
  netdev_rx_queue_record *q = container_of(kobj, netdev_rx_queue_record, kobj);
  net_device *dev = q->dev;
  // Cleared for the same reason as a transmit queue's object: the queue can be given a new one.
  memset(kobj, 0, sizeof(*kobj));
  dev_put(dev);
}
kobj_type rx_queue_ktype = {rx_queue_release, &rx_queue_sysfs_ops, rx_queue_default_attrs, nullptr, nullptr};

int rx_queue_add_kobject(net_device *dev, unsigned index) {
  netdev_rx_queue_record *q = &dev->_rx[index];
  kobject *kobj = &q->kobj;
  kobj->kset = (kset *)dev->queues_kset;
  int err = kobject_init_and_add(kobj, &rx_queue_ktype, nullptr, "rx-%u", index);
  // Taken before err is looked at, because the release function calls dev_put on the failure path
  // as well.
  dev_hold(dev);
  if (err) {
    kobject_put(kobj);
    return err;
  }
  if (dev->sysfs_rx_queue_group) {
    err = sysfs_create_group(kobj, dev->sysfs_rx_queue_group);
    if (err) {
      kobject_put(kobj);
      return err;
    }
  }
  kobject_uevent(kobj, KOBJ_ADD);
  return 0;
}

}  // namespace

// Grows or shrinks the set of objects from old_num to new_num. Does nothing when the driver has no
// group or the "queues" directory does not exist.
int netif_sysfs_rx_queues_update(net_device *dev, unsigned old_num, unsigned new_num) {
  if (!dev->sysfs_rx_queue_group || !dev->queues_kset) return 0;
  int error = 0;
  unsigned i;
  for (i = old_num; i < new_num; i++) {
    error = rx_queue_add_kobject(dev, i);
    if (error) {
      // Makes the loop below remove just what this call added: going from 2 to 5 with a failure at
      // 4 removes 3 and 2, and leaves 0 and 1.
      new_num = old_num;
      break;
    }
  }
  // When shrinking from 4 to 2 the loop above does not run, and this one removes 3 and then 2.
  // After a successful growth it ends at once. The second test stops the wrap below zero when
  // new_num is 0.
  while (--i >= new_num && i != (unsigned)-1) {
    kobject *kobj = &dev->_rx[i].kobj;
    if (dev->sysfs_rx_queue_group) sysfs_remove_group(kobj, dev->sysfs_rx_queue_group);
    kobject_put(kobj);
  }
  return error;
}

// Works like the receive side, but transmit objects do not depend on a driver's group.
int netif_sysfs_tx_queues_update(net_device *dev, unsigned old_num, unsigned new_num) {
  if (!dev->queues_kset) return 0;
  int error = 0;
  unsigned i;
  for (i = old_num; i < new_num; i++) {
    error = netdev_queue_add_kobject(dev, i);
    if (error) {
      new_num = old_num;
      break;
    }
  }
  while (--i >= new_num && i != (unsigned)-1) {
    kobject *kobj = &dev->_tx[i].kobj;
    // Removed explicitly before the reference is dropped, as the group was added separately from
    // the object.
    sysfs_remove_group(kobj, &dql_group);
    kobject_put(kobj);
  }
  return error;
}

static int register_queue_kobjects(net_device *dev) {
  kset *k = kset_create_and_add("queues", nullptr, &dev->dev.kobj);
  if (!k) return -ENOMEM;
  // Must be set before the two updates, which return 0 without creating anything while it is null.
  dev->queues_kset = k;
  int error = netif_sysfs_rx_queues_update(dev, 0, dev->real_num_rx_queues);
  if (error) goto error_kset;
  error = netif_sysfs_tx_queues_update(dev, 0, dev->real_num_tx_queues);
  if (error) goto error_rx;
  return 0;
// The labels undo in reverse order, and the receive objects go before the kset that contains them.
// A failed transmit update has already removed its own.
error_rx:
  (void)netif_sysfs_rx_queues_update(dev, dev->real_num_rx_queues, 0);
error_kset:
  kset_unregister(k);
  dev->queues_kset = nullptr;
  return error;
}

// The real queue counts must still be those the objects were created for, or some would be left
// behind. Clearing queues_kset turns later updates into no-ops.
static void remove_queue_kobjects(net_device *dev) {
  (void)netif_sysfs_rx_queues_update(dev, dev->real_num_rx_queues, 0);
  (void)netif_sysfs_tx_queues_update(dev, dev->real_num_tx_queues, 0);
  kset_unregister((kset *)dev->queues_kset);
  dev->queues_kset = nullptr;
}

int netdev_register_kobject(net_device *dev) {
  device *d = &dev->dev;
  d->class_ = &net_class;
  d->platform_data = dev;
  // The driver's group (if it set one), then the counters and, for a
  // wireless device, its empty directory.
  const attribute_group **groups = dev->sysfs_groups;
  while (*groups) groups++;
  *groups++ = &netstat_group;
  // The array needs room for these additions and a null after them, since no terminator is written
  // here.
  if (dev->wireless_handlers || dev->ieee80211_ptr) *groups++ = &wireless_group;
  d->groups = dev->sysfs_groups;
  int error = dev_set_name(d, "%s", dev->name);
  if (error) return error;
  // Class, groups and name all have to be set by now, because device_add creates the directory and
  // its files from them.
  error = device_add(d);
  if (error) return error;
  error = register_queue_kobjects(dev);
  if (error) {
    // Takes back device_add; register_queue_kobjects has already cleaned up after itself.
    device_del(d);
    return error;
  }
  return 0;
}

void netdev_unregister_kobject(net_device *dev) {
  device *d = &dev->dev;
  // This reference is not dropped here, so the device object outlives device_del.
  kobject_get(&d->kobj);
  remove_queue_kobjects(dev);
  device_del(d);
}

int netdev_kobject_init() {
  // Done before the class is registered, so no device can be added while the list is still empty.
  for (unsigned i = 0; i < 23; i++) stat_attr_list[i] = &stat_attrs[i].da.attr;
  stat_attr_list[23] = nullptr;
  // The class's directories check their children's tags against this type.
  int err = kobject_ns_ops_register(&net_ns_type_operations);
  if (err) return err;
  return class_register(&net_class);
}

// net_class is private to this code, so others add class-level files through this pair, passing
// the same ns to create and to remove.
int netdev_class_create_file_ns(class_attribute *class_attr, const void *ns) {
  return class_create_file_ns(&net_class, class_attr, ns);
}

void netdev_class_remove_file_ns(class_attribute *class_attr, const void *ns) {
  class_remove_file_ns(&net_class, class_attr, ns);
}

// A node may be attached to the network device itself or to its parent, so both are tried.
static int of_dev_node_match(device *dev, const void *data) {
  if (dev->of_node == data) return 1;
  return dev->parent && dev->parent->of_node == data;
}

// Returns null when no device matches; otherwise the caller owns a reference and has to release it
// with dev_put.
net_device *of_find_net_device_by_node(device_node *np) {
  device *dev = class_find_device(&net_class, nullptr, np, of_dev_node_match);
  if (!dev) return nullptr;
  // The lookup's hold on the device object becomes the caller's reference.
  net_device *ndev = to_net_dev(dev);
  // Taken before put_device, so that the device is held by at least one reference throughout the
  // handover.
  dev_hold(ndev);
  put_device(dev);
  return ndev;
}
