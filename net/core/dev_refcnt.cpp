// Device references. The count is one word per device; the self-test image
// also counts the references each kind of holder took and dropped, so an
// unregister that waits can say who still holds the device, and tests can
// see each kind back at zero. This file is built once for each image.
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/slab.h>

namespace {

#ifdef VESKA_SELFTEST
constexpr bool netdev_ref_debug = true;
#else
constexpr bool netdev_ref_debug = false;
#endif

// Word 0 is the count; with the debug count, word 1 + kind is that kind's.
constexpr unsigned REFCNT_WORDS = netdev_ref_debug ? 1 + NETDEV_HOLDERS : 1;

[[maybe_unused]] const char *const holder_names[NETDEV_HOLDERS] = {
    "other", "registration", "ipv4", "ipv6", "ipv4 next hop", "neighbour", "adjacency", "bridge port", "vlan",
    "link watch",
};

}  // namespace

int *netdev_refcnt_alloc() { return (int *)kzalloc(REFCNT_WORDS * sizeof(int), GFP_KERNEL); }

void dev_hold(net_device *dev, netdev_holder who) {
  irq_save_guard g;
  dev->pcpu_refcnt[0]++;
  if constexpr (netdev_ref_debug) dev->pcpu_refcnt[1 + who]++;
}

void dev_put(net_device *dev, netdev_holder who) {
  irq_save_guard g;
  dev->pcpu_refcnt[0]--;
  if constexpr (netdev_ref_debug) dev->pcpu_refcnt[1 + who]--;
}

void dev_ref_move(net_device *dev, netdev_holder from, netdev_holder to) {
  if constexpr (netdev_ref_debug) {
    irq_save_guard g;
    dev->pcpu_refcnt[1 + from]--;
    dev->pcpu_refcnt[1 + to]++;
  }
}

int netdev_refcnt_read(const net_device *dev) { return dev->pcpu_refcnt[0]; }

int netdev_holder_refs(const net_device *dev, netdev_holder who) {
  return netdev_ref_debug ? dev->pcpu_refcnt[1 + who] : -1;
}

bool netdev_holders_balanced(const net_device *dev) {
  if constexpr (netdev_ref_debug) {
    for (unsigned k = 0; k < NETDEV_HOLDERS; k++)
      if (dev->pcpu_refcnt[1 + k]) return false;
  }
  return true;
}

void netdev_holders_report(const net_device *dev) {
  if constexpr (netdev_ref_debug) {
    for (unsigned k = 0; k < NETDEV_HOLDERS; k++)
      if (int n = dev->pcpu_refcnt[1 + k]) pr_emerg("  %s held by %s: %d\n", dev->name, holder_names[k], n);
  }
}
