// Device names, the namespace's device list and hashes, lookups, and the
// messages that carry a device's name.
#include <veska/bug.h>
#include <veska/ctype.h>
#include <veska/errno.h>
#include <veska/irqflags.h>
#include <veska/kstrtox.h>
#include <veska/mm.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "dev_internal.h"

// Odd while a rename is in progress.
u32 dev_rename_seq;

// Both the hash and the comparison in dev_get_by_name_rcu stop at IFNAMSIZ, so equal names reach
// the same bucket. The multiplication spreads the hash upwards and the top NETDEV_HASHBITS bits
// choose the bucket.
static hlist_head *dev_name_hash(net_namespace *net, const char *name) {
  u32 h = full_name_hash(name, strnlen(name, IFNAMSIZ));
  return &net->dev_name_head[(h * 0x9e370001u) >> (32 - NETDEV_HASHBITS)];
}

static hlist_head *dev_index_hash(net_namespace *net, int ifindex) {
  // The mask works as a remainder only while NETDEV_HASHENTRIES is a power of two.
  return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

int netdev_hash_alloc(net_namespace *net) {
  auto *names = (hlist_head *)kmalloc(NETDEV_HASHENTRIES * sizeof(hlist_head), GFP_KERNEL);
  auto *indexes = (hlist_head *)kmalloc(NETDEV_HASHENTRIES * sizeof(hlist_head), GFP_KERNEL);
  // Either allocation may have failed, and kfree accepts null, so both are released alike. The
  // namespace is given the tables only once every bucket is initialised.
  if (!names || !indexes) {
    kfree(names);
    kfree(indexes);
    return -ENOMEM;
  }
  for (unsigned i = 0; i < NETDEV_HASHENTRIES; i++) {
    INIT_HLIST_HEAD(&names[i]);
    INIT_HLIST_HEAD(&indexes[i]);
  }
  net->dev_name_head = names;
  net->dev_index_head = indexes;
  return 0;
}

static void dev_base_seq_bump(net_namespace *net) {
  // Zero is skipped when the counter wraps, so a bumped sequence is never 0.
  if (++net->dev_base_seq == 0) net->dev_base_seq = 1;
}

// The name and index must be final by now, because they choose the buckets. Adding at the tail
// keeps the list in the order of registration, which the list walks below follow.
void netdev_list_add(net_device *dev) {
  net_namespace *net = dev_net(dev);
  ASSERT_RTNL();
  list_add_tail(&dev->dev_list, &net->dev_base_head);
  hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
  hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(net, dev->ifindex));
  dev_base_seq_bump(net);
}

void netdev_list_remove(net_device *dev) {
  ASSERT_RTNL();
  list_del_init(&dev->dev_list);
  // Readers may still be standing on the device in either hash, so it must outlive a grace period
  // after this call.
  hlist_del_rcu(&dev->name_hlist);
  hlist_del_rcu(&dev->index_hlist);
  dev_base_seq_bump(dev_net(dev));
}

// Only links the device in. It must already be off its old bucket, as linking a node twice would
// corrupt the chain.
void netdev_list_rehash_name(net_device *dev) {
  hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(dev_net(dev), dev->name));
  // A dump under way must learn that a name it may have sent changed.
  dev_base_seq_bump(dev_net(dev));
}

// The result carries no reference: it holds only within the caller's RCU read section or under the
// routing-netlink lock.
net_device *dev_get_by_name_rcu(net_namespace *net, const char *name) {
  net_device *dev;
  hlist_for_each_entry_rcu (dev, dev_name_hash(net, name), name_hlist)
    if (!strncmp(dev->name, name, IFNAMSIZ)) return dev;
  return nullptr;
}

net_device *__dev_get_by_name(net_namespace *net, const char *name) { return dev_get_by_name_rcu(net, name); }

net_device *dev_get_by_name(net_namespace *net, const char *name) {
  rcu_read_lock();
  net_device *dev = dev_get_by_name_rcu(net, name);
  // The reference is taken before the read section ends, so the device cannot be freed between
  // being found and being held. The caller has to drop it with dev_put.
  if (dev) dev_hold(dev);
  rcu_read_unlock();
  return dev;
}

net_device *dev_get_by_index_rcu(net_namespace *net, int ifindex) {
  net_device *dev;
  hlist_for_each_entry_rcu (dev, dev_index_hash(net, ifindex), index_hlist)
    if (dev->ifindex == ifindex) return dev;
  return nullptr;
}

net_device *__dev_get_by_index(net_namespace *net, int ifindex) { return dev_get_by_index_rcu(net, ifindex); }

net_device *dev_get_by_index(net_namespace *net, int ifindex) {
  rcu_read_lock();
  net_device *dev = dev_get_by_index_rcu(net, ifindex);
  if (dev) dev_hold(dev);
  rcu_read_unlock();
  return dev;
}

// Compares as many bytes as each candidate's own address has, so ha must be at least that long for
// devices of this type. A device of the type with address length 0 matches whatever ha holds.
net_device *dev_getbyhwaddr_rcu(net_namespace *net, u16 type, const u8 *ha) {
  net_device *dev;
  for_each_netdev (net, dev)
    if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len)) return dev;
  return nullptr;
}

net_device *__dev_getfirstbyhwtype(net_namespace *net, u16 type) {
  ASSERT_RTNL();
  net_device *dev;
  for_each_netdev (net, dev)
    if (dev->type == type) return dev;
  return nullptr;
}

net_device *dev_getfirstbyhwtype(net_namespace *net, u16 type) {
  net_device *dev;
  for_each_netdev (net, dev)
    if (dev->type == type) {
      dev_hold(dev);
      return dev;
    }
  return nullptr;
}

// Only the bits in mask count. With flags 0x1 and mask 0x9, a device with 0x1003 matches, since
// the differing bits 0x1002 lie outside the mask; one with 0x9 does not. A zero mask matches the
// first device.
net_device *__dev_get_by_flags(net_namespace *net, u16 flags, u16 mask) {
  ASSERT_RTNL();
  net_device *dev;
  for_each_netdev (net, dev)
    if ((((u16)dev->flags ^ flags) & mask) == 0) return dev;
  return nullptr;
}

// Copies the name without a lock and retries if a rename overlapped; name needs room for IFNAMSIZ
// bytes.
int netdev_name_by_index(net_namespace *net, char *name, int ifindex) {
  for (;;) {
    // Clearing the low bit makes a rename in progress fail the check below: a count of 5 is
    // remembered as 4, which neither 5 nor the later 6 equals, so the copy is repeated.
    u32 seq = READ_ONCE(dev_rename_seq) & ~1u;
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(net, ifindex);
    if (!dev) {
      rcu_read_unlock();
      return -ENODEV;
    }
    memcpy(name, dev->name, IFNAMSIZ);
    rcu_read_unlock();
    if (READ_ONCE(dev_rename_seq) == seq) return 0;
    // Comes after the read section has ended, as it may give up the processor to let the rename
    // finish.
    _cond_resched();
  }
}

// A device whose driver does not name a lower link is its own link.
int dev_get_iflink(const net_device *dev) {
  if (dev->netdev_ops && dev->netdev_ops->ndo_get_iflink) return dev->netdev_ops->ndo_get_iflink(dev);
  return dev->ifindex;
}

// Leaves at most IFNAMSIZ - 1 characters. A colon is refused because netdev_ioctl cuts names
// there; '/', "." and ".." cannot be path components. '%' passes, for dev_name_validate_assign to
// treat as a pattern.
bool dev_valid_name(const char *name) {
  if (*name == '\0') return false;
  if (strlen(name) >= IFNAMSIZ) return false;
  if (!strcmp(name, ".") || !strcmp(name, "..")) return false;
  for (; *name; name++)
    if (*name == '/' || *name == ':' || isspace(*name)) return false;
  return true;
}

// Finds the lowest free unit for a pattern and prints the name into buf, returning the unit. A
// name without '%' gives unit 0 if it is free. Nothing is reserved, so the caller's lock must keep
// the name free until the device is listed.
int dev_alloc_name_unit(net_namespace *net, const char *name, char *buf) {
  constexpr int max_netdevices = 8 * 4096;
  const char *p = strnchr(name, IFNAMSIZ - 1, '%');
  int unit = 0;
  if (p) {
    // One "%d" and nothing else the scanner or printer would read.
    if (p[1] != 'd' || strchr(p + 2, '%')) return -EINVAL;
    // One bit per unit: a 4096-byte page holds 32768 of them, which is where max_netdevices comes
    // from.
    auto *inuse = (unsigned long *)get_zeroed_page(GFP_ATOMIC);
    if (!inuse) return -ENOMEM;
    char probe[IFNAMSIZ];
    net_device *d;
    for_each_netdev (net, d) {
      int i;
      if (sscanf(d->name, name, &i) != 1) continue;
      if (i < 0 || i >= max_netdevices) continue;
      // "eth01" scans as 1 but is not the name unit 1 prints.
      snprintf(probe, IFNAMSIZ, name, i);
      // Printing the unit back also rejects a different ending, which sscanf does not notice. With
      // "eth0", "eth01" and "eth2" present, "eth%d" marks bits 0 and 2 and yields unit 1.
      if (!strncmp(probe, d->name, IFNAMSIZ)) __set_bit(i, inuse);
    }
    unit = (int)find_first_zero_bit(inuse, max_netdevices);
    free_pages((unsigned long)inuse, 0);
  }
  if (buf != name) snprintf(buf, IFNAMSIZ, name, unit);
  if (!__dev_get_by_name(net, buf)) return unit;
  // Every unit is taken, or the printed name exists already.
  return -ENFILE;
}

int dev_alloc_name(net_device *dev, const char *name) {
  // The name is built aside because name may be dev->name itself, still being read as the pattern.
  // On failure the device keeps what it had.
  char buf[IFNAMSIZ];
  int ret = dev_alloc_name_unit(dev_net(dev), name, buf);
  if (ret >= 0) strlcpy(dev->name, buf, IFNAMSIZ);
  return ret;
}

// A pattern returns the chosen unit, a plain name 0, so callers must test for a negative result
// rather than for nonzero. A device already listed under the same name counts as a clash.
int dev_name_validate_assign(net_namespace *net, net_device *dev, const char *name) {
  if (!dev_valid_name(name)) return -EINVAL;
  if (strchr(name, '%')) return dev_alloc_name(dev, name);
  if (__dev_get_by_name(net, name)) return -EEXIST;
  // The caller may pass the device's own buffer to have the name checked in place.
  if (dev->name != name) strlcpy(dev->name, name, IFNAMSIZ);
  return 0;
}

// A name that still holds '%' is a pattern not yet resolved, and would mislead in a message.
const char *netdev_name(const net_device *dev) {
  if (!dev->name[0] || strchr(dev->name, '%')) return "(unnamed net_device)";
  return dev->name;
}

const char *netdev_reg_state(const net_device *dev) {
  switch (dev->reg_state) {
    case NETREG_UNINITIALIZED: return " (uninitialized)";
    case NETREG_REGISTERED: return "";
    case NETREG_UNREGISTERING: return " (unregistering)";
    case NETREG_UNREGISTERED: return " (unregistered)";
    case NETREG_RELEASED: return " (released)";
    case NETREG_DUMMY: return " (dummy)";
  }
  WARN_ONCE(1, "%s: unknown reg_state %d\n", dev->name, dev->reg_state);
  return " (unknown)";
}

static void netdev_print_prefixed(const char *level, const net_device *dev, const char *format, va_list *args) {
  nested_format vaf = {format, args};
  if (!dev) {
    printk("%s(NULL net_device): %pV", level, &vaf);
  } else if (dev->dev.parent) {
    const device *parent = dev->dev.parent;
    // The level string holds its digit in the second byte, so '3' becomes the number 3. Messages
    // about a device with a parent are tied to that parent and name its driver.
    dev_printk_emit(level[1] - '0', parent, "%s %s %s%s: %pV", dev_driver_string(parent), dev_name(parent),
                    netdev_name(dev), netdev_reg_state(dev), &vaf);
  } else {
    printk("%s%s%s: %pV", level, netdev_name(dev), netdev_reg_state(dev), &vaf);
  }
}

void netdev_printk(const char *level, const net_device *dev, const char *format, ...) {
  va_list args;
  va_start(args, format);
  netdev_print_prefixed(level, dev, format, &args);
  va_end(args);
}

// Each level needs a variadic function of its own, since va_start works only in the function that
// received the arguments.
#define NETDEV_LEVEL_FN(fn, level)                                        \
  void fn(const net_device *dev, const char *format, ...) {              \
    va_list args;                                                         \
    va_start(args, format);                                               \
    netdev_print_prefixed(level, dev, format, &args);                     \
    va_end(args);                                                         \
  }
NETDEV_LEVEL_FN(netdev_emerg, KERN_EMERG)
NETDEV_LEVEL_FN(netdev_alert, KERN_ALERT)
NETDEV_LEVEL_FN(netdev_crit, KERN_CRIT)
NETDEV_LEVEL_FN(netdev_err, KERN_ERR)
NETDEV_LEVEL_FN(netdev_warn, KERN_WARNING)
NETDEV_LEVEL_FN(netdev_notice, KERN_NOTICE)
NETDEV_LEVEL_FN(netdev_info, KERN_INFO)
