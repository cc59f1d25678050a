// The interface ioctls every socket family hands on: the interface list,
// name and index queries, the configuration calls and the driver's own
// requests, each run on a kernel copy of the caller's request.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/ethtool.h>
#include <veska/ethtool_link.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/sockios.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/umh.h>
#include <veska/wireless.h>


// Serves the interface ioctls, with netdev_ioctl as the entry: it copies the request in, cuts the
// name at a colon, checks capabilities and picks a path. Queries run in dev_ifsioc_locked inside
// an RCU read section. Changes and driver requests go through set_locked, which lets dev_load
// fetch a missing module before it takes the routing-netlink lock for dev_ifreq_set. The interface
// list is put together by the handlers in gifconf_list. Results held in the request return through
// copy_back, which first restores the colon.
constexpr unsigned NPROTO_GIFCONF = 41;
// Per-family parts of the interface list; written once at start-up.
static gifconf_func_t gifconf_list[NPROTO_GIFCONF];

// Accepts families 0 to 40. A second registration replaces the first, and a null handler empties
// the slot, which dev_ifconf skips.
int register_gifconf(unsigned family, gifconf_func_t gifconf) {
  if (family >= NPROTO_GIFCONF) return -EINVAL;
  gifconf_list[family] = gifconf;
  return 0;
}

namespace {

// The hardware time-stamping configuration a driver is handed.
struct hwtstamp_config {
  // Must be zero, or check_hwtstamp refuses the request.
  int flags;
  int tx_type;
  int rx_filter;
};
// The struct is copied from user memory as it lies, so its size and field order are part of the
// user interface.
static_assert(sizeof(hwtstamp_config) == 12);

// Asks for the capability in the user namespace that owns this network namespace, so an
// administrator of a container's network passes. Plain capable() asks for it system-wide.
bool net_admin(net_namespace *net) { return ns_capable(net->user_ns, CAP_NET_ADMIN); }

bool is_private(unsigned cmd) { return cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15; }

// The requests the driver's own ioctl answers.
bool is_driver_ioctl(unsigned cmd) {
  // The ranges are inclusive and depend on the numeric order of the request codes. dev_ifreq_set
  // asks only after its own switch has taken the requests the core answers.
  return is_private(cmd) || (cmd >= SIOCBONDENSLAVE && cmd <= SIOCBONDCHANGEACTIVE) ||
         (cmd >= SIOCGMIIPHY && cmd <= SIOCWANDEV) || cmd == SIOCBRADDIF || cmd == SIOCBRDELIF ||
         cmd == SIOCSHWTSTAMP || cmd == SIOCGHWTSTAMP;
}

// Runs under the routing-netlink lock. A null buffer asks only for the size: each handler is
// called with no room and the results are added up.
int dev_ifconf(net_namespace *net, u32 arg) {
  ifconf ifc;
  if (copy_from_user(&ifc, arg, sizeof(ifc))) return -EFAULT;
  int total = 0;
  net_device *dev;
  for_each_netdev (net, dev) {
    for (unsigned i = 0; i < NPROTO_GIFCONF; i++) {
      if (!gifconf_list[i]) continue;
      // Handlers append one after another. With a length of 100 and two results of 32 bytes, the
      // second handler writes at offset 32 with 68 left and a third would start at 64 with 36.
      int done = ifc.ifc_buf ? gifconf_list[i](dev, ifc.ifc_buf + (u32)total, ifc.ifc_len - total)
                             : gifconf_list[i](dev, 0, 0);
      if (done < 0) return -EFAULT;
      total += done;
    }
  }
  // The length field is both input, the room offered, and output, the bytes used or needed.
  ifc.ifc_len = total;
  return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

int dev_ifname(net_namespace *net, u32 arg) {
  ifreq ifr;
  if (copy_from_user(&ifr, arg, sizeof(ifr))) return -EFAULT;
  // Needs no routing-netlink lock, since the lookup itself retries around a rename.
  int err = netdev_name_by_index(net, ifr.ifr_name, ifr.u.ifru_ivalue);
  if (err) return err;
  return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}

// The queries: under RCU, nothing changes.
int dev_ifsioc_locked(net_namespace *net, ifreq *ifr, unsigned cmd) {
  // No reference is taken on the device, so everything wanted from it must be copied into the
  // request before this guard ends.
  rcu_read_guard g;
  net_device *dev = dev_get_by_name_rcu(net, ifr->ifr_name);
  if (!dev) return -ENODEV;
  switch (cmd) {
    case SIOCGIFFLAGS:
      ifr->u.ifru_flags = (s16)dev_get_flags(dev);
      return 0;
    case SIOCGIFMETRIC:
      ifr->u.ifru_ivalue = 0;
      return 0;
    case SIOCGIFMTU:
      ifr->u.ifru_ivalue = (int)dev->mtu;
      return 0;
    case SIOCGIFHWADDR: {
      // An address longer than the field is cut to fit. A shorter one, such as Ethernet's 6 bytes,
      // is followed by the zeros written below.
      unsigned n = dev->addr_len < sizeof(ifr->u.ifru_addr.sa_data) ? dev->addr_len
                                                                    : sizeof(ifr->u.ifru_addr.sa_data);
      memset(ifr->u.ifru_addr.sa_data, 0, sizeof(ifr->u.ifru_addr.sa_data));
      memcpy(ifr->u.ifru_addr.sa_data, dev->dev_addr, n);
      ifr->u.ifru_addr.sa_family = dev->type;
      return 0;
    }
    case SIOCGIFSLAVE:
      return -EINVAL;
    case SIOCGIFMAP:
      memset(&ifr->u.ifru_map, 0, sizeof(ifr->u.ifru_map));
      ifr->u.ifru_map.mem_start = dev->mem_start;
      ifr->u.ifru_map.mem_end = dev->mem_end;
      ifr->u.ifru_map.base_addr = (u16)dev->base_addr;
      ifr->u.ifru_map.irq = (u8)dev->irq;
      ifr->u.ifru_map.dma = dev->dma;
      ifr->u.ifru_map.port = dev->if_port;
      return 0;
    case SIOCGIFINDEX:
      ifr->u.ifru_ivalue = dev->ifindex;
      return 0;
    case SIOCGIFTXQLEN:
      ifr->u.ifru_ivalue = (int)dev->tx_queue_len;
      return 0;
    default:
      // Reached only if netdev_ioctl routes a request here that has no case above: the two lists
      // must be changed together.
      WARN_ON(1);
      return -ENOTTY;
  }
}

int check_hwtstamp(const ifreq *ifr) {
  hwtstamp_config cfg;
  if (copy_from_user(&cfg, ifr->u.ifru_data, sizeof(cfg))) return -EFAULT;
  if (cfg.flags) return -EINVAL;
  // The casts turn negative values into huge ones, so one comparison checks both ends: -1 becomes
  // 4294967295 and fails.
  if ((unsigned)cfg.tx_type > 2 || (unsigned)cfg.rx_filter > 14) return -ERANGE;
  return 0;
}

// The changes and the driver's requests: under the routing-netlink lock.
int dev_ifreq_set(net_namespace *net, ifreq *ifr, unsigned cmd) {
  // Takes no reference: the lock held by set_locked keeps the device in place until the request is
  // done.
  net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
  if (!dev) return -ENODEV;
  const net_device_ops *ops = dev->netdev_ops;
  switch (cmd) {
    case SIOCSIFFLAGS:
      // The cast stops sign extension: 0x8001 in a signed 16-bit field would otherwise arrive as
      // 0xffff8001 and set the upper flag bits too.
      return dev_change_flags(dev, (u16)ifr->u.ifru_flags);
    case SIOCSIFMETRIC:
      return -EOPNOTSUPP;
    case SIOCSIFMTU:
      return dev_set_mtu(dev, ifr->u.ifru_ivalue);
    case SIOCSIFHWADDR:
      return dev_set_mac_address(dev, &ifr->u.ifru_addr);
    case SIOCSIFHWBROADCAST: {
      // The address family has to name the device's own link type, since the bytes are copied
      // without further checks on their form.
      if (ifr->u.ifru_addr.sa_family != dev->type) return -EINVAL;
      unsigned n = dev->addr_len < sizeof(ifr->u.ifru_addr.sa_data) ? dev->addr_len
                                                                    : sizeof(ifr->u.ifru_addr.sa_data);
      memcpy(dev->broadcast, ifr->u.ifru_addr.sa_data, n);
      call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
      return 0;
    }
    case SIOCSIFMAP:
      if (!ops->ndo_set_config) return -EOPNOTSUPP;
      if (!netif_device_present(dev)) return -ENODEV;
      return ops->ndo_set_config(dev, &ifr->u.ifru_map);
    case SIOCADDMULTI:
    case SIOCDELMULTI:
      // The address goes in with family 0, and a driver that has no receive-filter operation
      // cannot take multicast addresses.
      if (!ops->ndo_set_rx_mode || ifr->u.ifru_addr.sa_family != 0) return -EINVAL;
      if (!netif_device_present(dev)) return -ENODEV;
      return cmd == SIOCADDMULTI ? dev_mc_add_global(dev, (const u8 *)ifr->u.ifru_addr.sa_data)
                                 : dev_mc_del_global(dev, (const u8 *)ifr->u.ifru_addr.sa_data);
    case SIOCSIFTXQLEN:
      // Checked before the cast, which would turn -1 into a queue length of 4294967295.
      if (ifr->u.ifru_ivalue < 0) return -EINVAL;
      dev->tx_queue_len = (u32)ifr->u.ifru_ivalue;
      return 0;
    case SIOCSIFNAME:
      // The new name lies apart from ifr_name, the only name netdev_ioctl terminates, so it needs
      // its own terminator before it is read as a string.
      ifr->u.ifru_newname[IFNAMSIZ - 1] = '\0';
      return dev_rename(dev, ifr->u.ifru_newname);
    case SIOCSIFSLAVE:
      return -EINVAL;
    default:
      break;
  }
  if (!is_driver_ioctl(cmd)) return -EINVAL;
  if (cmd == SIOCSHWTSTAMP) {
    int err = check_hwtstamp(ifr);
    if (err) return err;
  }
  if (!ops->ndo_do_ioctl) return -EOPNOTSUPP;
  if (!netif_device_present(dev)) return -ENODEV;
  return ops->ndo_do_ioctl(dev, ifr, (int)cmd);
}

// A request for "eth0:1" was looked up as "eth0", and colon points at the cut inside ifr. Putting
// it back returns the name as the caller wrote it; null means there was no cut.
int copy_back(u32 arg, ifreq *ifr, char *colon) {
  if (colon) *colon = ':';
  return copy_to_user(arg, ifr, sizeof(*ifr)) ? -EFAULT : 0;
}

int set_locked(net_namespace *net, ifreq *ifr, unsigned cmd) {
  // Must come before the lock: a module being loaded may register a notifier, which takes the same
  // lock, while this task waits for the load to finish.
  dev_load(net, ifr->ifr_name);
  rtnl_guard g;
  return dev_ifreq_set(net, ifr, cmd);
}

}  // namespace

// Reports nothing, so callers look the name up again. The RCU section closes before the module
// request because that request can sleep.
void dev_load(net_namespace *net, const char *name) {
  bool present;
  {
    rcu_read_guard g;
    present = dev_get_by_name_rcu(net, name) != nullptr;
  }
  if (present) return;
  bool no_module = true;
  // Zero means the module was loaded, which also skips the second try. For "foo" the first request
  // is "netdev-foo"; the bare "foo" could name any module and therefore needs CAP_SYS_MODULE.
  if (capable(CAP_NET_ADMIN)) no_module = __request_module(true, "netdev-%s", name) != 0;
  if (no_module && capable(CAP_SYS_MODULE)) __request_module(true, "%s", name);
}

int netdev_ioctl(net_namespace *net, unsigned cmd, u32 arg) {
  if (cmd == SIOCGIFCONF) {
    rtnl_guard g;
    return dev_ifconf(net, arg);
  }
  if (cmd == SIOCGIFNAME) return dev_ifname(net, arg);

  ifreq ifr;
  if (copy_from_user(&ifr, arg, sizeof(ifr))) return -EFAULT;
  // The user's name may fill the whole field, and strchr needs a terminator.
  ifr.ifr_name[IFNAMSIZ - 1] = '\0';
  char *colon = strchr(ifr.ifr_name, ':');
  if (colon) *colon = '\0';

  int ret;
  switch (cmd) {
    case SIOCGIFFLAGS:
    case SIOCGIFMETRIC:
    case SIOCGIFMTU:
    case SIOCGIFHWADDR:
    case SIOCGIFSLAVE:
    case SIOCGIFMAP:
    case SIOCGIFINDEX:
    case SIOCGIFTXQLEN:
      dev_load(net, ifr.ifr_name);
      ret = dev_ifsioc_locked(net, &ifr, cmd);
      return ret ? ret : copy_back(arg, &ifr, colon);

    case SIOCETHTOOL:
      dev_load(net, ifr.ifr_name);
      {
        rtnl_guard g;
        ret = ethtool_dispatch(net, &ifr);
      }
      // Only a negative result is an error; zero or a positive one is passed on after the request
      // has been copied back.
      if (ret < 0) return ret;
      if (copy_back(arg, &ifr, colon)) return -EFAULT;
      return ret;

    case SIOCSIFMAP:
    case SIOCSIFTXQLEN:
      // These two need the system-wide capability and, through the fallthrough, the namespace's
      // one as well.
      if (!capable(CAP_NET_ADMIN)) return -EPERM;
      [[fallthrough]];
    case SIOCSIFFLAGS:
    case SIOCSIFMETRIC:
    case SIOCSIFMTU:
    case SIOCSIFHWADDR:
    case SIOCSIFSLAVE:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
    case SIOCSIFHWBROADCAST:
    case SIOCSMIIREG:
    case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE:
    case SIOCBONDSETHWADDR:
    case SIOCBONDCHANGEACTIVE:
    case SIOCBRADDIF:
    case SIOCBRDELIF:
    case SIOCSHWTSTAMP:
      if (!net_admin(net)) return -EPERM;
      return set_locked(net, &ifr, cmd);

    case SIOCSIFNAME:
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
      if (!net_admin(net)) return -EPERM;
      ret = set_locked(net, &ifr, cmd);
      return ret ? ret : copy_back(arg, &ifr, colon);

    case SIOCBONDSLAVEINFOQUERY:
    case SIOCBONDINFOQUERY:
      // Open to callers without a capability, and the request itself is not copied back.
      return set_locked(net, &ifr, cmd);

    case SIOCWANDEV:
    case SIOCGHWTSTAMP:
      ret = set_locked(net, &ifr, cmd);
      return ret ? ret : copy_back(arg, &ifr, colon);

    default:
      if (is_private(cmd)) {
        ret = set_locked(net, &ifr, cmd);
        return ret ? ret : copy_back(arg, &ifr, colon);
      }
      if (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST) {
        // The wireless layer is given the request with its name uncut.
        if (colon) *colon = ':';
        return wext_ioctl_dispatch(net, &ifr, cmd, arg);
      }
      return -ENOTTY;
  }
}
