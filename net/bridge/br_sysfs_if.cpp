// A port's files: the "brport" directory of settings and state, its
// "bridge" link and the port's link in the bridge's "brif" directory.
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/kstrtox.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>
#include <veska/sched.h>
#include "br_private.h"

namespace {

// Connects a bridge port's sysfs files to small functions that format or change one value of the
// port. A read or write enters through brport_sysfs_ops, which recovers the port and the attribute
// record from the embedded objects and calls that record's function. Writes are the stricter path:
// permission, number parsing, the routing-netlink lock, then the bridge lock around the setter.
// The last three functions keep the links between port and bridge, using the saved sysfs_name as
// the record of the name the link currently has.
struct br_port_sysfs_attr {
  attribute attr;
  ssize_t (*show)(br_port *p, char *buf);
  int (*store)(br_port *p, unsigned long val);
};

// Any nonzero value sets the mask and zero clears it. With flags 0x5 and mask 0x2, writing 7 gives
// 0x7, and writing 0 then gives 0x5 again. A write that changes nothing causes no notification.
// The new flags are stored first, so both calls below see them.
int store_flag(br_port *p, unsigned long v, u32 mask) {
  u32 flags = v ? (p->flags | mask) : (p->flags & ~mask);
  if (flags != p->flags) {
    p->flags = flags;
    br_port_flags_changed(p, mask);
    br_port_link_notify(RTM_NEWLINK, p);
  }
  return 0;
}

// The name serves twice: as text it becomes the file name, and pasted into an identifier it
// becomes the record that port_attrs lists.
#define PORT_ATTR(name, mode, show_fn, store_fn) \
  static br_port_sysfs_attr brport_attr_##name = {{#name, mode}, show_fn, store_fn}
#define PORT_SHOW(name, fmt, expr) \
  ssize_t show_##name(br_port *p, char *buf) { return sprintf(buf, fmt, expr); }
// With no store function, a write that reaches brport_attr_store ends in -EINVAL.
#define PORT_RO(name, fmt, expr) \
  PORT_SHOW(name, fmt, expr)     \
  PORT_ATTR(name, 0444, show_##name, nullptr);
// Reads print 1 or 0 whatever the bit's position, so what is read can be written back unchanged.
#define PORT_FLAG(name, mask)                                                   \
  PORT_SHOW(name, "%d\n", (p->flags & (mask)) ? 1 : 0)                          \
  int store_##name(br_port *p, unsigned long v) { return store_flag(p, v, mask); } \
  PORT_ATTR(name, 0644, show_##name, store_##name);

PORT_SHOW(path_cost, "%d\n", (int)p->path_cost)
int store_path_cost(br_port *p, unsigned long v) { return br_set_port_path_cost(p, v); }
PORT_ATTR(path_cost, 0644, show_path_cost, store_path_cost);
PORT_SHOW(priority, "%d\n", p->priority)
int store_priority(br_port *p, unsigned long v) { return br_set_port_priority(p, v); }
PORT_ATTR(priority, 0644, show_priority, store_priority);
PORT_RO(port_id, "0x%x\n", p->port_id_)
PORT_RO(port_no, "0x%x\n", p->port_no)
ssize_t show_designated_root(br_port *p, char *buf) { return br_format_bridge_id(buf, &p->designated_root); }
PORT_ATTR(designated_root, 0444, show_designated_root, nullptr);
ssize_t show_designated_bridge(br_port *p, char *buf) { return br_format_bridge_id(buf, &p->designated_bridge); }
PORT_ATTR(designated_bridge, 0444, show_designated_bridge, nullptr);
PORT_RO(designated_port, "%d\n", p->designated_port)
PORT_RO(designated_cost, "%d\n", (int)p->designated_cost)
PORT_RO(state, "%d\n", p->state)
PORT_RO(change_ack, "%d\n", p->topology_change_ack)
PORT_RO(config_pending, "%d\n", p->config_pending)
PORT_RO(message_age_timer, "%ld\n", (long)br_timer_remaining(&p->message_age_timer))
PORT_RO(forward_delay_timer, "%ld\n", (long)br_timer_remaining(&p->forward_delay_timer))
PORT_RO(hold_timer, "%ld\n", (long)br_timer_remaining(&p->hold_timer))
int store_flush(br_port *p, unsigned long) {
  // The number written is ignored: even 0 flushes, though the text must still parse as a number to
  // get here.
  br_fdb_delete_port_entries(p->br, p, 0, false);
  return 0;
}
PORT_ATTR(flush, 0200, nullptr, store_flush);
PORT_FLAG(hairpin_mode, BR_HAIRPIN_MODE)
PORT_FLAG(bpdu_guard, BR_BPDU_GUARD)
PORT_FLAG(root_block, BR_ROOT_BLOCK)
PORT_FLAG(learning, BR_LEARNING)
PORT_FLAG(unicast_flood, BR_FLOOD)
PORT_FLAG(multicast_fast_leave, BR_MULTICAST_FAST_LEAVE)
PORT_FLAG(multicast_to_unicast, BR_MULTICAST_TO_UNICAST)
PORT_FLAG(proxyarp, BR_PROXYARP)
PORT_FLAG(proxyarp_wifi, BR_PROXYARP_WIFI)
PORT_SHOW(isolate_mode, "%d\n", (p->flags & BR_ISOLATE_MODE) ? 1 : 0)
int store_isolate_mode(br_port *p, unsigned long v) {
  // Changes the bit directly rather than through store_flag, so neither br_port_flags_changed nor
  // a link message follows.
  if (v) p->flags |= BR_ISOLATE_MODE;
  else p->flags &= ~BR_ISOLATE_MODE;
  return 0;
}
PORT_ATTR(isolate_mode, 0644, show_isolate_mode, store_isolate_mode);

PORT_SHOW(multicast_router, "%d\n", p->multicast_router)
int store_multicast_router(br_port *p, unsigned long v) { return br_multicast_set_port_router(p, v); }
PORT_ATTR(multicast_router, 0644, show_multicast_router, store_multicast_router);

// br_sysfs_addport creates files from this table in this order; a record that is not listed here
// gets no file.
br_port_sysfs_attr *const port_attrs[] = {
    &brport_attr_path_cost,
    &brport_attr_priority,
    &brport_attr_port_id,
    &brport_attr_port_no,
    &brport_attr_designated_root,
    &brport_attr_designated_bridge,
    &brport_attr_designated_port,
    &brport_attr_designated_cost,
    &brport_attr_state,
    &brport_attr_change_ack,
    &brport_attr_config_pending,
    &brport_attr_message_age_timer,
    &brport_attr_forward_delay_timer,
    &brport_attr_hold_timer,
    &brport_attr_flush,
    &brport_attr_hairpin_mode,
    &brport_attr_bpdu_guard,
    &brport_attr_root_block,
    &brport_attr_learning,
    &brport_attr_unicast_flood,
    &brport_attr_multicast_router,
    &brport_attr_multicast_fast_leave,
    &brport_attr_multicast_to_unicast,
    &brport_attr_proxyarp,
    &brport_attr_proxyarp_wifi,
    &brport_attr_isolate_mode,
};

ssize_t brport_attr_show(kobject *kobj, attribute *attr, char *buf) {
  // Works because the generic attribute is a member of the record, and the kobject a member of the
  // port.
  br_port_sysfs_attr *a = container_of(attr, br_port_sysfs_attr, attr);
  br_port *p = container_of(kobj, br_port, kobj);
  if (!a->show) return -EINVAL;
  return a->show(p, buf);
}

ssize_t brport_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count) {
  br_port_sysfs_attr *a = container_of(attr, br_port_sysfs_attr, attr);
  br_port *p = container_of(kobj, br_port, kobj);
  net_device *dev = p->dev;
  // The capability is checked in the user namespace that owns the device's network namespace, so
  // an administrator of a container can be enough.
  if (!dev || !ns_capable(dev_net(dev)->user_ns, CAP_NET_ADMIN)) return -EPERM;
  char *end;
  unsigned long val = simple_strtoul(buf, &end, 0);
  // No digits were consumed. Base 0 takes "16", "0x10" and "020" as the same value, and text after
  // the number, such as a newline, is ignored.
  if (end == buf) return -EINVAL;
  // Sleeping for the lock here could deadlock with a holder that is removing this file and waits
  // for running writes to finish.
  if (!rtnl_trylock()) {
    // The write is issued again once the lock's holder is done.
    set_thread_flag(TIF_SIGPENDING);
    return -ERESTARTNOINTR;
  }
  ssize_t ret = -EINVAL;
  // Tested under the lock, since the port may have left its bridge while the write was on its way.
  if (p->dev && p->br && a->store) {
    int r;
    {
      // The inner scope releases the bridge lock before the routing-netlink lock, so the two stay
      // nested.
      br_lock_guard g(p->br);
      r = a->store(p, val);
    }
    // Success reports the whole input as consumed: writing "1" and a newline returns 2.
    ret = r ? r : (ssize_t)count;
  }
  rtnl_unlock();
  return ret;
}

}  // namespace

constinit const sysfs_ops brport_sysfs_ops = {.show = brport_attr_show, .store = brport_attr_store};

int br_sysfs_addport(br_port *p) {
  br_bridge *br = p->br;
  net_device *dev = p->dev;
  int err = sysfs_create_link(&p->kobj, &br->dev->dev.kobj, "bridge");
  if (err) return err;
  for (br_port_sysfs_attr *a : port_attrs) {
    err = sysfs_create_file_ns(&p->kobj, &a->attr, nullptr);
    if (err) return err;
  }
  // The name is copied before the link is made, because later removal or renaming needs the link's
  // name even after the device's own has changed.
  strlcpy(p->sysfs_name, dev->name, IFNAMSIZ);
  return sysfs_create_link(br->ifobj, &p->kobj, p->sysfs_name);
}

// Uses the saved name, not dev->name, which may already differ from the link's.
void br_sysfs_delport(br_port *p) { sysfs_remove_link(p->br->ifobj, p->sysfs_name); }

int br_sysfs_renameport(br_port *p) {
  br_bridge *br = p->br;
  if (!strncmp(p->sysfs_name, p->dev->name, IFNAMSIZ)) return 0;
  int err = sysfs_rename_link_ns(br->ifobj, &p->kobj, p->sysfs_name, p->dev->name, nullptr);
  if (err) {
    netdev_notice(br->dev, "unable to rename link %s to %s", p->sysfs_name, p->dev->name);
    // sysfs_name keeps the old name here, so a later removal still looks for the link under the
    // name it has.
    return err;
  }
  strlcpy(p->sysfs_name, p->dev->name, IFNAMSIZ);
  return 0;
}
