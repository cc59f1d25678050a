// "The test device": a self-test network driver whose behaviour each case
// sets, and a notifier that records the events it sees.
#pragma once
#include <veska/netdevice.h>
#include <veska/notifier.h>

struct test_netdev_priv {
  int init_result;      // returned by init
  int open_result;      // returned by open
  int uninit_calls;
  int open_calls, stop_calls;
  int rx_flags_calls, rx_mode_calls;
  int last_rx_flags;
  int set_mac_result;
  bool refuse_mtu_change;
  // Transmit: records up to 64 buffers (freed by test_netdev_sent_free),
  // answers xmit_code without taking the buffer when it is set, stops its
  // queue after stop_after buffers, or hands buffers to forward_to.
  skbuff *sent[64];
  int nsent;
  int xmit_code;
  bool claim_lock;  // with xmit_code 0x20: as if it held its own lock
  int stop_after;   // 0: never
  // Frees every buffer at once, unrecorded: for devices only receiving,
  // whose own traffic (IPv6 reports, solicitations) would otherwise keep
  // its sockets alive for the rest of the boot.
  bool keep_none;
  net_device *forward_to;
  int forwarded;
  int timeouts;
  int select_queue;  // -1: the default choice
};

extern const net_device_ops test_netdev_ops;
// The same with a transmit time-out and queue selection.
extern const net_device_ops test_netdev_ops_wd;
void test_netdev_sent_free(net_device *dev);
void test_netdev_setup(net_device *dev);
// Allocated with "tst%d" unless named; queue length 0 when queueless.
net_device *test_netdev_alloc(const char *name = "tst%d", bool queueless = true, unsigned txqs = 1);
static inline test_netdev_priv *test_priv(net_device *dev) { return (test_netdev_priv *)netdev_priv(dev); }
// Allocates and registers a test device, opened when asked; null on failure.
// Without `ipv6` its IPv6 is off before it opens.
net_device *test_netdev_register(const char *name, bool open, bool queueless = true, unsigned txqs = 1,
                                 const net_device_ops *ops = &test_netdev_ops, bool ipv6 = true);
// Turns the device's IPv6 off as a write of its "disable_ipv6" setting does,
// for cases about other protocols: no DAD probe, router solicitation or MLD
// report leaves it, and no IPv6 group stays on its multicast list. The
// caller holds the routing-netlink lock.
void test_netdev_ipv6_off(net_device *dev);
// Unregisters (with the lock) and frees a registered test device and the
// buffers it recorded.
void test_netdev_destroy(net_device *dev);

// A received frame's buffer as the MAC driver makes it: a 2048-byte area
// carved from the shared page-fragment cache, an Ethernet header of 0xee
// bytes already pulled (the MAC header set), `headroom` bytes before the
// network data, which is empty. The area in *area and its block's count (a
// reference for every carving still out) in *count; null on failure.
skbuff *test_carved_rx_skb(unsigned headroom, void **area, int *count);

// Records the events of one device (or of all when dev is null) and can
// answer one event with a set value.
struct event_log {
  notifier_block nb;
  net_device *dev;
  unsigned long events[64];
  net_device *devs[64];
  int count;
  unsigned long refuse_event;  // 0: never refuse
  net_device *refuse_dev;      // null: any device
  int refuse_value;
};
void event_log_init(event_log *log, net_device *dev);
// Whether the recorded events are exactly these, in order.
bool event_log_is(const event_log *log, const unsigned long *want, int n);
// Registers the log on the chain bypassing the replay (it sees only later events).
int event_log_attach(event_log *log);
void event_log_detach(event_log *log);

// Whether the log holds exactly these events, in order.
#define EVENTS(log, ...)                                         \
  ({                                                             \
    static const unsigned long want_[] = {__VA_ARGS__};          \
    event_log_is(log, want_, sizeof(want_) / sizeof(want_[0])); \
  })
