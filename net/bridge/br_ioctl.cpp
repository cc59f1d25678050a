// The old bridge ioctls: global commands on any socket (version, the list
// of bridges, adding and deleting bridges) and the bridge device's own
// commands (ports, the 72-, 48- and 16-byte records, the STP setters).
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/sockios.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include "br_private.h"

namespace {

// Serves the older user-space interface to bridges, turning numbered commands and user addresses
// into calls on bridges and ports. br_ioctl_global takes requests that are not tied to a bridge,
// br_dev_do_ioctl those made on a bridge device; both either call a helper at once or first read
// an array of 32-bit words whose first element picks the command. Commands that change something
// need CAP_NET_ADMIN in the user namespace that owns the network namespace, while the reading ones
// check no capability here. Results are gathered in kernel memory and then copied out, or are the
// return value itself.
enum : unsigned {
  BRCTL_GET_VERSION = 0,
  BRCTL_GET_BRIDGES = 1,
  BRCTL_ADD_BRIDGE = 2,
  BRCTL_DEL_BRIDGE = 3,
  BRCTL_ADD_IF = 4,
  BRCTL_DEL_IF = 5,
  BRCTL_GET_BRIDGE_INFO = 6,
  BRCTL_GET_PORT_LIST = 7,
  BRCTL_SET_BRIDGE_FORWARD_DELAY = 8,
  BRCTL_SET_BRIDGE_HELLO_TIME = 9,
  BRCTL_SET_BRIDGE_MAX_AGE = 10,
  BRCTL_SET_AGEING_TIME = 11,
  // Number 12 has no command here, so it ends in the default case with -EOPNOTSUPP.
  BRCTL_GET_PORT_INFO = 13,
  BRCTL_SET_BRIDGE_STP_STATE = 14,
  BRCTL_SET_BRIDGE_PRIORITY = 15,
  BRCTL_SET_PORT_PRIORITY = 16,
  BRCTL_SET_PATH_COST = 17,
  BRCTL_GET_FDB_ENTRIES = 18,
};

// The layout is shared with user space, so order and widths are fixed. The byte fields start at 16
// + 7 * 4 = 44 and come as a group of four, which keeps the words after them aligned without
// hidden padding.
struct __bridge_info {
  u8 designated_root[8];
  u8 bridge_id[8];
  u32 root_path_cost;
  u32 max_age, hello_time, forward_delay;
  u32 bridge_max_age, bridge_hello_time, bridge_forward_delay;
  u8 topology_change, topology_change_detected, root_port, stp_enabled;
  u32 ageing_time, gc_interval;
  u32 hello_timer_value, tcn_timer_value, topology_change_timer_value, gc_timer_value;
};
static_assert(sizeof(__bridge_info) == 72);
static_assert(__builtin_offsetof(__bridge_info, topology_change) == 44);
static_assert(__builtin_offsetof(__bridge_info, ageing_time) == 48);
static_assert(__builtin_offsetof(__bridge_info, gc_timer_value) == 68);

// Also a fixed layout: 16 + 2 * 2 + 2 * 4 = 28 puts state at 28, four bytes lead to the timers at
// 32, and pad fills the record up from 44 to 48.
struct __port_info {
  u8 designated_root[8];
  u8 designated_bridge[8];
  u16 port_id, designated_port;
  u32 path_cost, designated_cost;
  u8 state, top_change_ack, config_pending, unused0;
  u32 message_age_timer_value, forward_delay_timer_value, hold_timer_value;
  u32 pad;
};
static_assert(sizeof(__port_info) == 48);
static_assert(__builtin_offsetof(__port_info, state) == 28);
static_assert(__builtin_offsetof(__port_info, message_age_timer_value) == 32);

bool net_admin(net_namespace *net) { return ns_capable(net->user_ns, CAP_NET_ADMIN); }

// The capability is checked before the user's memory is read. The last byte is set to zero so that
// a name filling the whole buffer still ends.
int add_del_bridge(net_namespace *net, u32 uname, bool add) {
  if (!net_admin(net)) return -EPERM;
  char name[IFNAMSIZ];
  if (copy_from_user(name, uname, IFNAMSIZ)) return -EFAULT;
  name[IFNAMSIZ - 1] = 0;
  return add ? br_bridge_create(net, name) : br_bridge_destroy(net, name);
}

// Fills a kernel array under the RTNL lock and copies it out after the lock is released, so a page
// fault on the user's memory does not hold up RTNL. The result is the number of bridges written; a
// longer list is cut at num without notice.
int get_bridge_ifindices(net_namespace *net, u32 uarr, u32 num) {
  // The count is unsigned: a negative word is as refused as a huge one.
  if (num >= 2048) return -ENOMEM;
  if (num == 0) return 0;
  // The limit above keeps this at 2047 * 4 = 8188 bytes at most.
  int *indices = (int *)kzalloc(num * sizeof(int), GFP_KERNEL);
  if (!indices) return -ENOMEM;
  unsigned i = 0;
  {
    rtnl_guard g;
    net_device *dev;
    for_each_netdev (net, dev) {
      if (i >= num) break;
      if (br_is_bridge(dev)) indices[i++] = dev->ifindex;
    }
  }
  int r = copy_to_user(uarr, indices, i * sizeof(int)) ? -EFAULT : (int)i;
  kfree(indices);
  return r;
}

// Checks the capability itself, which is why old_dev_ioctl and br_dev_do_ioctl call it without a
// test of their own.
int port_add_del(br_bridge *br, int ifindex, bool add) {
  net_namespace *net = dev_net(br->dev);
  if (!net_admin(net)) return -EPERM;
  net_device *dev = __dev_get_by_index(net, ifindex);
  if (!dev) return -EINVAL;
  return add ? br_port_add(br, dev) : br_port_del(br, dev);
}

// The array is indexed by port number and not packed: with ports 1 and 3 and a count of 5, slots
// 0, 2 and 4 stay zero. The result is the number of slots copied, not of ports found, and ports
// numbered at or above the count are left out.
int get_port_list(br_bridge *br, u32 uarr, int count) {
  if (count < 0) return -EINVAL;
  // Zero asks for the default of 256 slots; a larger wish is cut to BR_MAX_PORTS.
  if (count == 0) count = 256;
  if (count > (int)BR_MAX_PORTS) count = BR_MAX_PORTS;
  int *indices = (int *)kzalloc((size_t)count * sizeof(int), GFP_KERNEL);
  if (!indices) return -ENOMEM;
  br_port *p;
  list_for_each_entry (p, &br->port_list, list)
    if (p->port_no < count) indices[p->port_no] = p->dev->ifindex;
  int r = copy_to_user(uarr, indices, (u32)count * sizeof(int)) ? -EFAULT : count;
  kfree(indices);
  return r;
}

int get_bridge_info(br_bridge *br, u32 ubuf) {
  // The record starts zeroed, so whatever is not assigned below reaches the user as zero and not
  // as old stack contents.
  __bridge_info b = {};
  memcpy(b.designated_root, &br->designated_root, 8);
  memcpy(b.bridge_id, &br->bridge_id_, 8);
  b.root_path_cost = br->root_path_cost;
  b.max_age = (u32)br->max_age;
  b.hello_time = (u32)br->hello_time;
  b.forward_delay = (u32)br->forward_delay;
  b.bridge_max_age = (u32)br->bridge_max_age;
  b.bridge_hello_time = (u32)br->bridge_hello_time;
  b.bridge_forward_delay = (u32)br->bridge_forward_delay;
  b.topology_change = br->topology_change;
  b.topology_change_detected = br->topology_change_detected;
  b.root_port = (u8)br->root_port;
  // Any STP mode other than BR_NO_STP reads as 1, so the caller cannot tell the modes apart.
  b.stp_enabled = br->stp_enabled != BR_NO_STP;
  b.ageing_time = (u32)br->ageing_time;
  b.hello_timer_value = (u32)br_timer_remaining(&br->hello_timer);
  b.tcn_timer_value = (u32)br_timer_remaining(&br->tcn_timer);
  b.topology_change_timer_value = (u32)br_timer_remaining(&br->topology_change_timer);
  b.gc_timer_value = (u32)br_timer_remaining(&br->gc_timer);
  return copy_to_user(ubuf, &b, sizeof b) ? -EFAULT : 0;
}

int get_port_info(br_bridge *br, u32 ubuf, u32 port_no) {
  __port_info p = {};
  {
    // The read section ends before copy_to_user, which may sleep on a page fault. That is why the
    // fields are gathered in p first.
    rcu_read_guard g;
    // The range is tested before the number is narrowed: 0x10001 would otherwise become 1 and find
    // a different port.
    br_port *pt = port_no < 0x10000 ? br_port_by_number(br, (u16)port_no) : nullptr;
    if (!pt) return -EINVAL;
    memcpy(p.designated_root, &pt->designated_root, 8);
    memcpy(p.designated_bridge, &pt->designated_bridge, 8);
    p.port_id = pt->port_id_;
    p.designated_port = pt->designated_port;
    p.path_cost = pt->path_cost;
    p.designated_cost = pt->designated_cost;
    p.state = pt->state;
    p.top_change_ack = pt->topology_change_ack;
    p.config_pending = pt->config_pending;
    p.message_age_timer_value = (u32)br_timer_remaining(&pt->message_age_timer);
    p.forward_delay_timer_value = (u32)br_timer_remaining(&pt->forward_delay_timer);
    p.hold_timer_value = (u32)br_timer_remaining(&pt->hold_timer);
  }
  return copy_to_user(ubuf, &p, sizeof p) ? -EFAULT : 0;
}

int get_fdb_entries(br_bridge *br, u32 ubuf, u32 maxnum, u32 offset) {
  // The maximum is unsigned: a negative word is cut like any large one.
  if (maxnum > 256) maxnum = 256;
  if (maxnum == 0) return 0;
  void *buf = kzalloc(maxnum * sizeof(__fdb_entry), GFP_KERNEL);
  if (!buf) return -ENOMEM;
  // num may be lower than maxnum or negative. Just the records filled in are copied out, and an
  // error passes through to the caller unchanged.
  int num = br_fdb_fill_records(br, buf, maxnum, offset);
  if (num > 0 && copy_to_user(ubuf, buf, (u32)num * sizeof(__fdb_entry))) num = -EFAULT;
  kfree(buf);
  return num;
}

// args[0] is the command and the other words are its arguments: a user address, a number or a
// device index. Four words are read even for a command that uses fewer, so a shorter user array
// can fail with -EFAULT.
int old_dev_ioctl(net_device *dev, u32 udata) {
  br_bridge *br = br_of(dev);
  u32 args[4];
  if (copy_from_user(args, udata, sizeof args)) return -EFAULT;
  net_namespace *net = dev_net(dev);
  auto cap = [&]() { return net_admin(net); };
  switch (args[0]) {
    case BRCTL_ADD_IF:
    case BRCTL_DEL_IF:
      return port_add_del(br, (int)args[1], args[0] == BRCTL_ADD_IF);
    case BRCTL_GET_BRIDGE_INFO:
      return get_bridge_info(br, args[1]);
    case BRCTL_GET_PORT_LIST:
      return get_port_list(br, args[1], (int)args[2]);
    case BRCTL_SET_BRIDGE_FORWARD_DELAY:
      return cap() ? br_set_forward_delay(br, args[1]) : -EPERM;
    case BRCTL_SET_BRIDGE_HELLO_TIME:
      return cap() ? br_set_hello_time(br, args[1]) : -EPERM;
    case BRCTL_SET_BRIDGE_MAX_AGE:
      return cap() ? br_set_max_age(br, args[1]) : -EPERM;
    case BRCTL_SET_AGEING_TIME:
      return cap() ? br_set_ageing_time(br, args[1]) : -EPERM;
    case BRCTL_GET_PORT_INFO:
      return get_port_info(br, args[1], args[2]);
    case BRCTL_SET_BRIDGE_STP_STATE:
      if (!cap()) return -EPERM;
      br_stp_set_mode(br, args[1]);
      return 0;
    case BRCTL_SET_BRIDGE_PRIORITY:
      if (!cap()) return -EPERM;
      // The user's word is cut to its low 16 bits.
      br_set_bridge_priority(br, (u16)args[1]);
      return 0;
    case BRCTL_SET_PORT_PRIORITY:
    case BRCTL_SET_PATH_COST: {
      if (!cap()) return -EPERM;
      // Lookup and change happen under one hold of the bridge lock; the guard lets go after the
      // setter has produced its result.
      br_lock_guard g(br);
      br_port *p = args[1] < 0x10000 ? br_port_by_number(br, (u16)args[1]) : nullptr;
      if (!p) return -EINVAL;
      return args[0] == BRCTL_SET_PORT_PRIORITY ? br_set_port_priority(p, args[2])
                                                 : br_set_port_path_cost(p, args[2]);
    }
    case BRCTL_GET_FDB_ENTRIES:
      return get_fdb_entries(br, args[1], args[2], args[3]);
    default:
      return -EOPNOTSUPP;
  }
}

// Reads three words, against the four of a device command.
int old_global_ioctl(net_namespace *net, u32 uarg) {
  u32 args[3];
  if (copy_from_user(args, uarg, sizeof args)) return -EFAULT;
  switch (args[0]) {
    case BRCTL_GET_VERSION:
      // The version is the return value itself; nothing is written to the user's memory.
      return 1;
    case BRCTL_GET_BRIDGES:
      return get_bridge_ifindices(net, args[1], args[2]);
    case BRCTL_ADD_BRIDGE:
    case BRCTL_DEL_BRIDGE:
      return add_del_bridge(net, args[1], args[0] == BRCTL_ADD_BRIDGE);
    default:
      return -EOPNOTSUPP;
  }
}

}  // namespace

int br_ioctl_global(net_namespace *net, unsigned cmd, u32 uarg) {
  switch (cmd) {
    // Both socket commands lead to the same decoder, where the first word of the array tells
    // reading from changing.
    case SIOCGIFBR:
    case SIOCSIFBR:
      return old_global_ioctl(net, uarg);
    // Here uarg points straight at the bridge name, while the word array carries the name's
    // address in args[1].
    case SIOCBRADDBR:
    case SIOCBRDELBR:
      return add_del_bridge(net, uarg, cmd == SIOCBRADDBR);
    default:
      return -EOPNOTSUPP;
  }
}

int br_dev_do_ioctl(net_device *dev, void *ifr_p, int cmd) {
  ifreq *ifr = (ifreq *)ifr_p;
  switch ((unsigned)cmd) {
    // ifru_data is the user address of the word array. The add and delete commands below carry the
    // port's device index in the request instead.
    case SIOCDEVPRIVATE:
      return old_dev_ioctl(dev, ifr->u.ifru_data);
    case SIOCBRADDIF:
    case SIOCBRDELIF:
      return port_add_del(br_of(dev), ifr->u.ifru_ivalue, (unsigned)cmd == SIOCBRADDIF);
    default:
      return -EOPNOTSUPP;
  }
}
