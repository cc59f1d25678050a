// The network-device notifier chain. The routing-netlink lock is its lock:
// a notifier never sees a device event interleaved with its own replay.
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>

// Tells a chain of callbacks about device events and gives late joiners a matching view of the
// devices. Ordinary events reach the whole chain through netdev_notifier_call_info, while replays
// reach one block through netdev_notifier_call_one. Registering replays the arrival of existing
// devices; unregistering, or a refused registration, replays their departure.
static RAW_NOTIFIER_HEAD(netdev_chain);


// Larger event structs pass their embedded info member, and the device is filled in here, so
// callers need not set it.
int netdev_notifier_call_info(unsigned long val, net_device *dev, netdev_notifier_info *info) {
  ASSERT_RTNL();
  info->dev = dev;
  return raw_notifier_call_chain(&netdev_chain, val, info);
}

int call_netdevice_notifiers(unsigned long val, net_device *dev) {
  netdev_notifier_info info;
  return netdev_notifier_call_info(val, dev, &info);
}

int netdev_notifier_call_one(notifier_block *nb, unsigned long val, net_device *dev) {
  netdev_notifier_info info = {dev};
  return nb->notifier_call(nb, val, &info);
}

// What a late notifier is told about a device that goes away under it.
static void netdev_notifier_replay_down(notifier_block *nb, net_device *dev) {
  // Keeps the order of a real removal: an up device goes down before it is unregistered.
  if (dev->flags & IFF_UP) {
    netdev_notifier_call_one(nb, NETDEV_GOING_DOWN, dev);
    netdev_notifier_call_one(nb, NETDEV_DOWN, dev);
  }
  netdev_notifier_call_one(nb, NETDEV_UNREGISTER, dev);
}

int register_netdevice_notifier(notifier_block *nb) {
  rtnl_guard g;
  int err = raw_notifier_chain_register(&netdev_chain, nb);
  // Nothing is replayed during the boot phase.
  if (err || dev_boot_phase) return err;
  net_namespace *net;
  net_device *dev;
  for_each_net (net) {
    for_each_netdev (net, dev) {
      err = notifier_to_errno(netdev_notifier_call_one(nb, NETDEV_REGISTER, dev));
      if (err) goto rollback;
      if (dev->flags & IFF_UP) netdev_notifier_call_one(nb, NETDEV_UP, dev);
    }
  }
  return 0;

rollback: {
  // The device that refused is not undone, only those before it: if the third refuses, the first
  // two are replayed down. The loops reuse dev, so it is saved first.
  net_device *last = dev;
  for_each_net (net) {
    for_each_netdev (net, dev) {
      if (dev == last) goto out;
      netdev_notifier_replay_down(nb, dev);
    }
  }
out:
  raw_notifier_chain_unregister(&netdev_chain, nb);
  return err;
}
}

int unregister_netdevice_notifier(notifier_block *nb) {
  rtnl_guard g;
  int err = raw_notifier_chain_unregister(&netdev_chain, nb);
  if (err) return err;
  net_namespace *net;
  net_device *dev;
  for_each_net (net)
    for_each_netdev (net, dev) netdev_notifier_replay_down(nb, dev);
  return 0;
}

void netdev_features_change(net_device *dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

void netdev_state_change(net_device *dev) {
  // A device that is down changes state silently.
  if (!(dev->flags & IFF_UP)) return;
  netdev_notifier_change_info info = {};
  info.flags_changed = 0;
  netdev_notifier_call_info(NETDEV_CHANGE, dev, &info.info);
  rtmsg_ifinfo(16, dev, 0, GFP_KERNEL);
}

void netdev_bonding_info_change(net_device *dev, const netdev_bonding_info *bonding_info) {
  netdev_notifier_bonding_info info;
  info.bonding_info = *bonding_info;
  (void)netdev_notifier_call_info(NETDEV_BONDING_INFO, dev, &info.info);
}

void netdev_notify_peers(net_device *dev) {
  // Takes the lock itself, so callers must not already hold it.
  rtnl_guard g;
  call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
}
