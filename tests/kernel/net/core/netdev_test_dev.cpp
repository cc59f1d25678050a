#include "netdev_test_dev.h"

#include <veska/addrconf.h>
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/mm.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/string.h>

static int test_init(net_device *dev) { return test_priv(dev)->init_result; }
static void test_uninit(net_device *dev) { test_priv(dev)->uninit_calls++; }
static int test_open(net_device *dev) {
  test_priv(dev)->open_calls++;
  return test_priv(dev)->open_result;
}
static int test_stop(net_device *dev) {
  test_priv(dev)->stop_calls++;
  return 0;
}
static netdev_tx_t test_xmit(skbuff *skb, net_device *dev) {
  test_netdev_priv *p = test_priv(dev);
  if (p->forward_to) {
    p->forwarded++;
    skb->dev = p->forward_to;
    return (netdev_tx_t)dev_queue_xmit(skb);
  }
  if (p->xmit_code) {
    if (p->claim_lock) netdev_get_tx_queue(dev, skb->queue_index)->xmit_lock_owner = 0;
    return (netdev_tx_t)p->xmit_code;
  }
  if (p->keep_none) {
    kfree_skb(skb);
    return NETDEV_TX_OK;
  }
  if (p->nsent < 64) p->sent[p->nsent] = skb;
  else kfree_skb(skb);
  p->nsent++;
  if (p->stop_after && p->nsent >= p->stop_after) netif_tx_stop_queue(netdev_get_tx_queue(dev, skb->queue_index));
  return NETDEV_TX_OK;
}

void test_netdev_sent_free(net_device *dev) {
  test_netdev_priv *p = test_priv(dev);
  for (int i = 0; i < p->nsent && i < 64; i++) kfree_skb(p->sent[i]);
  p->nsent = 0;
}

static void test_tx_timeout(net_device *dev) { test_priv(dev)->timeouts++; }
static u16 test_select_queue(net_device *dev, skbuff *skb, void *, u16 (*fallback)(net_device *, skbuff *)) {
  int q = test_priv(dev)->select_queue;
  return q >= 0 ? (u16)q : fallback(dev, skb);
}
static void test_change_rx_flags(net_device *dev, int flags) {
  test_priv(dev)->rx_flags_calls++;
  test_priv(dev)->last_rx_flags = flags;
}
static void test_set_rx_mode(net_device *dev) { test_priv(dev)->rx_mode_calls++; }
static int test_set_mac(net_device *dev, void *p) {
  auto *sa = (const sockaddr *)p;
  if (test_priv(dev)->set_mac_result) return test_priv(dev)->set_mac_result;
  memcpy(dev->dev_addr, sa->sa_data, dev->addr_len);
  return 0;
}

constinit const net_device_ops test_netdev_ops = {
    .ndo_init = test_init,
    .ndo_uninit = test_uninit,
    .ndo_open = test_open,
    .ndo_stop = test_stop,
    .ndo_start_xmit = test_xmit,
    .ndo_change_rx_flags = test_change_rx_flags,
    .ndo_set_rx_mode = test_set_rx_mode,
    .ndo_set_mac_address = test_set_mac,
};

constinit const net_device_ops test_netdev_ops_wd = {
    .ndo_init = test_init,
    .ndo_uninit = test_uninit,
    .ndo_open = test_open,
    .ndo_stop = test_stop,
    .ndo_start_xmit = test_xmit,
    .ndo_select_queue = test_select_queue,
    .ndo_change_rx_flags = test_change_rx_flags,
    .ndo_set_rx_mode = test_set_rx_mode,
    .ndo_set_mac_address = test_set_mac,
    .ndo_tx_timeout = test_tx_timeout,
};

void test_netdev_setup(net_device *dev) {
  dev->netdev_ops = &test_netdev_ops;
  dev->type = 1;
  dev->mtu = 1500;
  dev->hard_header_len = 14;
  dev->addr_len = 6;
  dev->flags = IFF_BROADCAST | IFF_MULTICAST;
  dev->tx_queue_len = 0;
}

static void test_netdev_setup_queued(net_device *dev) {
  test_netdev_setup(dev);
  dev->tx_queue_len = 1000;
}

net_device *test_netdev_alloc(const char *name, bool queueless, unsigned txqs) {
  net_device *dev = alloc_netdev_mqs(sizeof(test_netdev_priv), name, NET_NAME_USER,
                                     queueless ? test_netdev_setup : test_netdev_setup_queued, txqs, 1);
  if (dev) test_priv(dev)->select_queue = -1;
  return dev;
}

void test_netdev_ipv6_off(net_device *dev) {
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev || idev->cnf.disable_ipv6) return;
  idev->cnf.disable_ipv6 = 1;
  inet6_device_enable_change(idev);
}

net_device *test_netdev_register(const char *name, bool open, bool queueless, unsigned txqs,
                                 const net_device_ops *ops, bool ipv6) {
  net_device *dev = test_netdev_alloc(name, queueless, txqs);
  if (!dev) return nullptr;
  dev->netdev_ops = ops;
  bool registered = false, opened = false;
  {
    rtnl_guard g;
    registered = register_netdevice(dev) == 0;
    if (registered && !ipv6) test_netdev_ipv6_off(dev);
    opened = registered && (!open || dev_open(dev) == 0);
    if (registered && !opened) unregister_netdevice(dev);
  }
  if (opened) return dev;
  free_netdev(dev);
  return nullptr;
}

void test_netdev_destroy(net_device *dev) {
  unregister_netdev(dev);
  // What it recorded goes with it: a kept buffer would keep its socket.
  test_netdev_sent_free(dev);
  free_netdev(dev);
}

static int event_log_call(notifier_block *nb, unsigned long event, void *info) {
  auto *log = container_of(nb, event_log, nb);
  net_device *dev = netdev_notifier_info_to_dev(info);
  if (log->dev && dev != log->dev) return NOTIFY_DONE;
  if (log->count < 64) {
    log->events[log->count] = event;
    log->devs[log->count] = dev;
    log->count++;
  }
  if (log->refuse_event == event && (!log->refuse_dev || log->refuse_dev == dev)) return log->refuse_value;
  return NOTIFY_DONE;
}

void event_log_init(event_log *log, net_device *dev) {
  memset(log, 0, sizeof(*log));
  log->nb.notifier_call = event_log_call;
  log->dev = dev;
}

bool event_log_is(const event_log *log, const unsigned long *want, int n) {
  if (log->count != n) return false;
  for (int i = 0; i < n; i++)
    if (log->events[i] != want[i]) return false;
  return true;
}

int event_log_attach(event_log *log) {
  int err = register_netdevice_notifier(&log->nb);
  log->count = 0;
  return err;
}

void event_log_detach(event_log *log) {
  (void)unregister_netdevice_notifier(&log->nb);
  log->count = 0;
}

skbuff *test_carved_rx_skb(unsigned headroom, void **area, int *count) {
  constexpr unsigned AREA = 2048;
  void *buf = netdev_alloc_frag(AREA);
  if (!buf) return nullptr;
  skbuff *skb = build_skb(buf, AREA);
  if (!skb) {
    __free_page_frag(buf);
    return nullptr;
  }
  *area = buf;
  *count = page_count(virt_to_head_page(buf));
  skb_reserve(skb, (int)(headroom - ETH_HLEN));
  skb_reset_mac_header(skb);
  memset(skb_put(skb, ETH_HLEN), 0xee, ETH_HLEN);
  skb_pull(skb, ETH_HLEN);
  return skb;
}
