// A bridge's files: the "bridge" group of settings and state, the binary
// "brforward" table and the "brif" directory of port links.
#include <veska/capability.h>
#include <veska/device.h>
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

// Exposes a bridge's settings and state through sysfs. A read goes from the embedded device to the
// bridge and formats one field. A write through the common path checks permission, parses a number
// and calls a setter, whose error goes back to the writer. Macros generate most of these handlers,
// and the resulting attributes are gathered in bridge_attrs. br_sysfs_addbr publishes the group,
// the forwarding table and the port directory together, and br_sysfs_delbr takes them away again.
net_device *to_net_dev(device *d) { return container_of(d, net_device, dev); }
br_bridge *to_bridge(device *d) { return br_of(to_net_dev(d)); }

// The write is issued again once the lock's holder is done.
ssize_t restart_syscall() {
  // The restart code is acted on in the signal path on the way out of the system call. Setting the
  // flag sends the task there even if no signal is waiting.
  set_thread_flag(TIF_SIGPENDING);
  return -ERESTARTNOINTR;
}

// The capability is tested in the user namespace that owns the device's network namespace, so an
// administrator confined to that namespace can configure its bridges.
bool may_write(device *d) { return ns_capable(dev_net(to_net_dev(d))->user_ns, CAP_NET_ADMIN); }

// Permission, then a number in base 0 (text after it is ignored).
ssize_t parse_value(device *d, const char *buf, unsigned long *val) {
  if (!may_write(d)) return -EPERM;
  char *end;
  *val = simple_strtoul(buf, &end, 0);
  // Nothing was converted, as with an empty write. Base 0 honours prefixes: "10" gives 10, "0x10"
  // gives 16 and "010" gives 8.
  if (end == buf) return -EINVAL;
  return 0;
}

// Setters return 0 or a negative errno, which is passed on unchanged. Success reports the whole
// length, so that the writer does not send the remainder again.
ssize_t store_bridge_value(device *d, const char *buf, size_t len, int (*set)(br_bridge *, unsigned long)) {
  unsigned long val;
  ssize_t err = parse_value(d, buf, &val);
  if (err) return err;
  int r = set(to_bridge(d), val);
  return r ? r : (ssize_t)len;
}

// The names are pasted together, so name_show, and for BR_ATTR_RW also name_store, must be defined
// before the macro is used.
#define BR_ATTR_RO(name) static device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr}
#define BR_ATTR_RW(name) static device_attribute dev_attr_##name = {{#name, 0644}, name##_show, name##_store}
// The expression can refer to br, and its type must match the format. The cast to void keeps the
// compiler quiet if br is not used.
#define BR_SHOW(name, fmt, expr)                                 \
  ssize_t name##_show(device *d, device_attribute *, char *buf) { \
    br_bridge *br = to_bridge(d);                                 \
    (void)br;                                                     \
    return sprintf(buf, fmt, expr);                               \
  }
// The setter text becomes the body of a lambda without captures, which converts to the plain
// function pointer store_bridge_value takes. It must return an int, hence the "return 0" after
// bare assignments, and a comma outside parentheses would split the macro argument.
#define BR_STORE(name, setter)                                                             \
  ssize_t name##_store(device *d, device_attribute *, const char *buf, size_t len) {       \
    return store_bridge_value(d, buf, len, [](br_bridge *br, unsigned long v) { setter; }); \
  }

// Shows the delay in use, in jiffies. On a bridge that is not root it can differ from the value
// just written, which goes to bridge_forward_delay alone. The hello time and maximum age behave
// the same way.
BR_SHOW(forward_delay, "%lu\n", br->forward_delay)
BR_STORE(forward_delay, return br_set_forward_delay(br, v))
BR_ATTR_RW(forward_delay);
BR_SHOW(hello_time, "%lu\n", br->hello_time)
BR_STORE(hello_time, return br_set_hello_time(br, v))
BR_ATTR_RW(hello_time);
BR_SHOW(max_age, "%lu\n", br->max_age)
BR_STORE(max_age, return br_set_max_age(br, v))
BR_ATTR_RW(max_age);

BR_SHOW(ageing_time, "%lu\n", br->ageing_time)
int set_ageing_time(br_bridge *br, unsigned long v) {
  // Does not wait for RTNL. The restart code is nonzero, so store_bridge_value hands it on in
  // place of the length.
  if (!rtnl_trylock()) return (int)restart_syscall();
  int r = br_set_ageing_time(br, v);
  rtnl_unlock();
  return r;
}
BR_STORE(ageing_time, return set_ageing_time(br, v))
BR_ATTR_RW(ageing_time);

BR_SHOW(stp_state, "%d\n", (int)br->stp_enabled)
ssize_t stp_state_store(device *d, device_attribute *, const char *buf, size_t len) {
  unsigned long val;
  ssize_t err = parse_value(d, buf, &val);
  if (err) return err;
  if (!rtnl_trylock()) return restart_syscall();
  // br_stp_set_mode asserts RTNL, hence the lock around it. Writing 1 asks for STP, but the exit
  // code of the program decides between user and kernel mode, so reading the file back shows which
  // one was chosen. Writing 1 again while STP is on changes nothing.
  br_stp_set_mode(to_bridge(d), (u32)val);
  rtnl_unlock();
  return (ssize_t)len;
}
BR_ATTR_RW(stp_state);

BR_SHOW(group_fwd_mask, "%#x\n", br->group_fwd_mask)
ssize_t group_fwd_mask_store(device *d, device_attribute *, const char *buf, size_t len) {
  unsigned long val;
  ssize_t err = parse_value(d, buf, &val);
  if (err) return err;
  // The three lowest bits cannot be requested: 0x8 is accepted, while 0x9 is refused as a whole.
  if (val & 0x7) return -EINVAL;
  to_bridge(d)->group_fwd_mask = (u16)val;
  return (ssize_t)len;
}
BR_ATTR_RW(group_fwd_mask);

// The priority is kept as two bytes, high byte first, so 0x80 and 0x00 read as 32768.
BR_SHOW(priority, "%d\n", (br->bridge_id_.prio[0] << 8) | br->bridge_id_.prio[1])
BR_STORE(priority, br_set_bridge_priority(br, (u16)v); return 0)
BR_ATTR_RW(priority);

ssize_t root_id_show(device *d, device_attribute *, char *buf) {
  return br_format_bridge_id(buf, &to_bridge(d)->designated_root);
}
BR_ATTR_RO(root_id);
ssize_t bridge_id_show(device *d, device_attribute *, char *buf) {
  return br_format_bridge_id(buf, &to_bridge(d)->bridge_id_);
}
BR_ATTR_RO(bridge_id);
BR_SHOW(root_port, "%d\n", br->root_port)
BR_ATTR_RO(root_port);
BR_SHOW(root_path_cost, "%d\n", (int)br->root_path_cost)
BR_ATTR_RO(root_path_cost);
BR_SHOW(topology_change, "%d\n", br->topology_change)
BR_ATTR_RO(topology_change);
BR_SHOW(topology_change_detected, "%d\n", br->topology_change_detected)
BR_ATTR_RO(topology_change_detected);
// This and the other timer files give the jiffies left, or 0 for a timer that is not pending.
BR_SHOW(hello_timer, "%ld\n", (long)br_timer_remaining(&br->hello_timer))
BR_ATTR_RO(hello_timer);
BR_SHOW(tcn_timer, "%ld\n", (long)br_timer_remaining(&br->tcn_timer))
BR_ATTR_RO(tcn_timer);
BR_SHOW(topology_change_timer, "%ld\n", (long)br_timer_remaining(&br->topology_change_timer))
BR_ATTR_RO(topology_change_timer);
BR_SHOW(gc_timer, "%ld\n", (long)br_timer_remaining(&br->gc_timer))
BR_ATTR_RO(gc_timer);

ssize_t group_addr_show(device *d, device_attribute *, char *buf) {
  const u8 *a = to_bridge(d)->group_addr;
  return sprintf(buf, "%x:%x:%x:%x:%x:%x\n", a[0], a[1], a[2], a[3], a[4], a[5]);
}
ssize_t group_addr_store(device *d, device_attribute *, const char *buf, size_t len) {
  if (!may_write(d)) return -EPERM;
  u8 a[6];
  // All six bytes must convert, so a shorter address is refused. The text is parsed and checked
  // before RTNL is tried, so a bad address fails at once and is never restarted.
  if (sscanf(buf, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) != 6)
    return -EINVAL;
  if (!br_is_link_local(a) || a[5] == 1 || a[5] == 2 || a[5] == 3) return -EINVAL;
  if (!rtnl_trylock()) return restart_syscall();
  br_bridge *br = to_bridge(d);
  {
    // br_bpdu_rcv compares destination addresses with group_addr under this lock, so it cannot see
    // a half-copied address.
    br_lock_guard g(br);
    memcpy(br->group_addr, a, 6);
  }
  br->group_addr_set = true;
  rtnl_unlock();
  return (ssize_t)len;
}
BR_ATTR_RW(group_addr);

// Writing anything triggers the flush, since the text is not looked at. This handler bypasses
// store_bridge_value and therefore checks permission itself.
ssize_t flush_store(device *d, device_attribute *, const char *, size_t len) {
  if (!may_write(d)) return -EPERM;
  br_fdb_flush(to_bridge(d));
  return (ssize_t)len;
}
static device_attribute dev_attr_flush = {{"flush", 0200}, nullptr, flush_store};

BR_SHOW(multicast_router, "%d\n", br->multicast_router)
BR_STORE(multicast_router, return br_multicast_set_router(br, v))
BR_ATTR_RW(multicast_router);
// The stored flag means disabled, so the file shows its inverse: with BR_MC_DISABLED set it reads
// 0.
BR_SHOW(multicast_snooping, "%d\n", (br->mc_flags & BR_MC_DISABLED) ? 0 : 1)
BR_STORE(multicast_snooping, return br_multicast_toggle(br, v))
BR_ATTR_RW(multicast_snooping);
BR_SHOW(multicast_querier, "%d\n", (br->mc_flags & BR_MC_QUERIER) ? 1 : 0)
BR_STORE(multicast_querier, return br_multicast_set_querier(br, v))
BR_ATTR_RW(multicast_querier);
BR_SHOW(hash_max, "%u\n", br->hash_max)
BR_STORE(hash_max, return br_multicast_set_hash_max(br, v))
BR_ATTR_RW(hash_max);
// mc_flags also holds the disabled and querier bits, so the store sets or clears its own bit and
// leaves the others alone.
BR_SHOW(multicast_query_use_ifaddr, "%d\n", (br->mc_flags & BR_MC_QUERY_USE_IFADDR) ? 1 : 0)
BR_STORE(multicast_query_use_ifaddr,
         if (v) br->mc_flags |= BR_MC_QUERY_USE_IFADDR; else br->mc_flags &= (u8)~BR_MC_QUERY_USE_IFADDR;
         return 0)
BR_ATTR_RW(multicast_query_use_ifaddr);
BR_SHOW(hash_elasticity, "%u\n", br->hash_elasticity)
BR_STORE(hash_elasticity, br->hash_elasticity = (u32)v; return 0)
BR_ATTR_RW(hash_elasticity);
BR_SHOW(multicast_last_member_count, "%u\n", br->multicast_last_member_count)
BR_STORE(multicast_last_member_count, br->multicast_last_member_count = (u32)v; return 0)
BR_ATTR_RW(multicast_last_member_count);
BR_SHOW(multicast_startup_query_count, "%u\n", br->multicast_startup_query_count)
BR_STORE(multicast_startup_query_count, br->multicast_startup_query_count = (u32)v; return 0)
BR_ATTR_RW(multicast_startup_query_count);

// Generates the show and store functions and the attribute in one go. The file and the bridge
// field share a name, so the argument must be an existing unsigned long field.
#define BR_INTERVAL(name)                                \
  BR_SHOW(name, "%lu\n", br->name)                       \
  BR_STORE(name, br->name = v; return 0)                 \
  BR_ATTR_RW(name);
BR_INTERVAL(multicast_last_member_interval)
BR_INTERVAL(multicast_membership_interval)
BR_INTERVAL(multicast_querier_interval)
BR_INTERVAL(multicast_query_interval)
BR_INTERVAL(multicast_query_response_interval)
BR_INTERVAL(multicast_startup_query_interval)

#define BR_NF(name)                                \
  BR_SHOW(name, "%u\n", br->name ? 1u : 0u)        \
  BR_STORE(name, br->name = v != 0; return 0)      \
  BR_ATTR_RW(name);
BR_NF(nf_call_iptables)
BR_NF(nf_call_ip6tables)
BR_NF(nf_call_arptables)

attribute *bridge_attrs[] = {
    &dev_attr_forward_delay.attr,
    &dev_attr_hello_time.attr,
    &dev_attr_max_age.attr,
    &dev_attr_ageing_time.attr,
    &dev_attr_stp_state.attr,
    &dev_attr_group_fwd_mask.attr,
    &dev_attr_priority.attr,
    &dev_attr_bridge_id.attr,
    &dev_attr_root_id.attr,
    &dev_attr_root_path_cost.attr,
    &dev_attr_root_port.attr,
    &dev_attr_topology_change.attr,
    &dev_attr_topology_change_detected.attr,
    &dev_attr_hello_timer.attr,
    &dev_attr_tcn_timer.attr,
    &dev_attr_topology_change_timer.attr,
    &dev_attr_gc_timer.attr,
    &dev_attr_group_addr.attr,
    &dev_attr_flush.attr,
    &dev_attr_multicast_router.attr,
    &dev_attr_multicast_snooping.attr,
    &dev_attr_multicast_querier.attr,
    &dev_attr_multicast_query_use_ifaddr.attr,
    &dev_attr_hash_elasticity.attr,
    &dev_attr_hash_max.attr,
    &dev_attr_multicast_last_member_count.attr,
    &dev_attr_multicast_startup_query_count.attr,
    &dev_attr_multicast_last_member_interval.attr,
    &dev_attr_multicast_membership_interval.attr,
    &dev_attr_multicast_querier_interval.attr,
    &dev_attr_multicast_query_interval.attr,
    &dev_attr_multicast_query_response_interval.attr,
    &dev_attr_multicast_startup_query_interval.attr,
    &dev_attr_nf_call_iptables.attr,
    &dev_attr_nf_call_ip6tables.attr,
    &dev_attr_nf_call_arptables.attr,
    nullptr,
};

// The null entry ends the attribute list. A new attribute shows up in sysfs only after it is added
// to bridge_attrs ahead of that entry.
const attribute_group bridge_group = {.name = "bridge", .attrs = bridge_attrs};

// Converts byte positions to whole records. An offset inside a record is refused, an offset of two
// records skips two, and buffer space too small for a full record is left unused. A result of 0
// tells the reader that the table has ended, and a negative one is passed on as an error.
ssize_t brforward_read(file *, kobject *kobj, sysfs_bin_attr *, char *buf, s64 off, size_t count) {
  device *d = container_of(kobj, device, kobj);
  br_bridge *br = to_bridge(d);
  if (off % (s64)sizeof(__fdb_entry) != 0) return -EINVAL;
  int n = br_fdb_fill_records(br, buf, count / sizeof(__fdb_entry), (unsigned long)(off / sizeof(__fdb_entry)));
  if (n > 0) return (ssize_t)(n * sizeof(__fdb_entry));
  return n;
}

// The size is left at 0 because the table's length varies; readers go on until a read returns 0.
sysfs_bin_attr bridge_forward = {.attr = {"brforward", 0444}, .size = 0, .private_ = nullptr,
                                 .read = brforward_read, .write = nullptr, .mmap = nullptr};

}  // namespace

// Publishes all three parts or none: each failure removes what the earlier steps created, in
// reverse order, before returning the error. A new step needs its own undo in every later failure
// branch.
int br_sysfs_addbr(net_device *dev) {
  kobject *brobj = &dev->dev.kobj;
  br_bridge *br = br_of(dev);
  int err = sysfs_create_group(brobj, &bridge_group);
  if (err) {
    pr_info("%s: can't create group %s/%s\n", __func__, dev->name, bridge_group.name);
    return err;
  }
  err = sysfs_create_bin_file(brobj, &bridge_forward);
  if (err) {
    pr_info("%s: can't create attribute file %s/%s\n", __func__, dev->name, bridge_forward.attr.name);
    sysfs_remove_group(brobj, &bridge_group);
    return err;
  }
  br->ifobj = kobject_create_and_add("brif", brobj);
  // kobject_create_and_add reports failure only as null, so the error code is chosen here.
  if (!br->ifobj) {
    pr_info("%s: can't add kobject (directory) %s/%s\n", __func__, dev->name, "brif");
    sysfs_remove_bin_file(brobj, &bridge_forward);
    sysfs_remove_group(brobj, &bridge_group);
    return -ENOMEM;
  }
  return 0;
}

// Undoes br_sysfs_addbr in reverse order and expects it to have succeeded, since a failed call has
// already removed its parts.
void br_sysfs_delbr(net_device *dev) {
  kobject *kobj = &dev->dev.kobj;
  br_bridge *br = br_of(dev);
  kobject_put(br->ifobj);
  // The reference has been given up, so the pointer is cleared to keep it from being used
  // afterwards.
  br->ifobj = nullptr;
  sysfs_remove_bin_file(kobj, &bridge_forward);
  sysfs_remove_group(kobj, &bridge_group);
}
