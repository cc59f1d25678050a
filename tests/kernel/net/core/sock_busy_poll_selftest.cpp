// Busy polling: a self-test device whose busy-poll operation counts its
// calls and, on the call a case chooses, delivers data or fails; the
// polling-context id carried from the receive path to the socket; the
// datagram receive, the TCP receive and the socket poll spinning on it.
#include <veska/bottom_half.h>
#include <veska/busy_poll.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/ip.h>
#include <veska/net.h>
#include <veska/netdevice.h>
#include <veska/poll.h>
#include <veska/rtnetlink.h>
#include <veska/sched.h>
#include <veska/sched_clock.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/uio.h>

#include "netdev_test_dev.h"
#include "sock_test_family.h"
#include "tcp_conn_fixture.h"
#include "tcp_script.h"

namespace {

// A frame type no receive offload handles, so the frame goes straight through.
constexpr u16 MARK_PROTO = 0x88d9;

// What the busy-poll operation does: on call `deliver_at` it runs
// `deliver`, on call `fail_at` it answers BUSY_POLL_FAILED (0: never).
struct busy_state {
  int calls;
  int deliver_at, fail_at;
  void (*deliver)();
  napi_context *seen;
};
busy_state bp;

int test_busy_poll(napi_context *napi) {
  bp.seen = napi;
  bp.calls++;
  if (bp.calls == bp.fail_at) return BUSY_POLL_FAILED;
  if (bp.calls == bp.deliver_at && bp.deliver) {
    bp.deliver();
    return 1;
  }
  return 0;
}

void bp_reset(int deliver_at, int fail_at, void (*deliver)() = nullptr) {
  bp = {};
  bp.deliver_at = deliver_at;
  bp.fail_at = fail_at;
  bp.deliver = deliver;
}

int poll_none(napi_context *n, int) {
  napi_complete_done(n, 0);
  return 0;
}

// The test device's operations with a busy-poll operation added.
net_device_ops busy_ops;
const net_device_ops *with_busy_poll() {
  busy_ops = test_netdev_ops;
  busy_ops.ndo_busy_poll = test_busy_poll;
  return &busy_ops;
}

// A polling context of `dev` with an id in the context table.
struct busy_napi {
  napi_context napi;
  explicit busy_napi(net_device *dev) {
    memset(&napi, 0, sizeof napi);
    netif_napi_add(dev, &napi, poll_none, 64);
    napi_hash_add(&napi);
  }
  ~busy_napi() {
    napi_hash_del(&napi);
    netif_napi_del(&napi);
  }
  busy_napi(const busy_napi &) = delete;
  busy_napi &operator=(const busy_napi &) = delete;
};

// A loop does not start, or ends early, while a reschedule is due (a tick
// with another task runnable). Each run first gives the processor up so no
// reschedule is pending, and one that still met one is repeated, a few
// times at most.
template <typename F>
bool without_resched(F run) {
  for (int i = 0; i < 4; i++) {
    cond_resched();
    if (run()) return true;
  }
  return false;
}

sock *dgram_sk;
void queue_datagram() {
  skbuff *skb = alloc_skb(64, GFP_ATOMIC);
  if (!skb) return;
  memset(skb_put(skb, 10), 0x5a, 10);
  skb_queue_tail(&dgram_sk->sk_receive_queue, skb);
}

}  // namespace

SELFTEST(busy_poll, device_feature_and_receive_marks) {
  net_device *dev = test_netdev_register("tbp%d", true, true, 1, with_busy_poll());
  ASSERT_TRUE(dev);
  net_device *plain = test_netdev_register("tbp%d", true);
  ASSERT_TRUE(plain);
  {
    rtnl_guard g;
    netdev_update_features(dev);
    netdev_update_features(plain);
  }
  // The busy-poll feature follows the operation.
  constexpr netdev_features_t BUSY = (netdev_features_t)1 << 43;
  EXPECT_TRUE(dev->features & BUSY);
  EXPECT_FALSE(plain->features & BUSY);

  // Receive offload records the context on every frame it is handed.
  busy_napi n(dev);
  EXPECT_NE(n.napi.napi_id, 0u);
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  ASSERT_TRUE(skb);
  skb_reserve(skb, 32);
  memset(skb_put(skb, 60), 0, 60);
  skb->dev = dev;
  skb->protocol = cpu_to_be16(MARK_PROTO);
  skb_reset_mac_header(skb);
  skb->napi_id = 0;
  (void)skb_get(skb);  // read back after the receive path is done with it
  {
    bh_guard g;
    (void)napi_gro_receive(&n.napi, skb);
  }
  EXPECT_EQ(skb->napi_id, n.napi.napi_id);
  kfree_skb(skb);
  test_netdev_destroy(plain);
  test_netdev_destroy(dev);
}

SELFTEST(busy_poll, datagram_receive_spins_until_data_failure_or_time) {
  ASSERT_TRUE(test_family_ensure() == 0);
  net_device *dev = test_netdev_register("tbp%d", true, true, 1, with_busy_poll());
  ASSERT_TRUE(dev);
  busy_napi n(dev);
  socket *so = test_socket(SOCK_DGRAM);
  ASSERT_TRUE(so);
  sock *sk = so->sk;
  dgram_sk = sk;
  // A blocking receive with no time to wait: the busy loop runs in full,
  // once, and the call returns what it brought (a receive that went to
  // sleep would busy-poll again each time it woke).
  sk->sk_rcvtimeo = 0;
  sk->sk_napi_id = n.napi.napi_id;
  int err = 0;

  // Not allowed: no busy-poll time, no known context, or a device without
  // the operation: the device is never called.
  const struct {
    u32 usec, id;
    bool op;
  } idle[] = {{0, n.napi.napi_id, true}, {50, 0, true}, {50, n.napi.napi_id, false}};
  for (const auto &c : idle) {
    sk->sk_ll_usec = c.usec;
    sk->sk_napi_id = c.id;
    busy_ops.ndo_busy_poll = c.op ? test_busy_poll : nullptr;
    bp_reset(0, 0);
    EXPECT_EQ(skb_recv_datagram(sk, 0, 1, &err), (skbuff *)nullptr);
    EXPECT_EQ(err, -EAGAIN);
    EXPECT_EQ(bp.calls, 0);
  }
  busy_ops.ndo_busy_poll = test_busy_poll;
  sk->sk_napi_id = n.napi.napi_id;

  // Data on the third call: taken by this very call, no sleep.
  sk->sk_ll_usec = 1000000;
  EXPECT_TRUE(without_resched([&] {
    bp_reset(3, 0, queue_datagram);
    skbuff *skb = skb_recv_datagram(sk, 0, 0, &err);
    bool ok = skb && skb->len == 10;
    if (skb) skb_free_datagram(sk, skb);
    return ok && bp.calls == 3;
  }));
  EXPECT_EQ(bp.seen, &n.napi);
  // The device fails on the second call: the loop stops there.
  EXPECT_TRUE(without_resched([&] {
    bp_reset(0, 2);
    return !skb_recv_datagram(sk, 0, 0, &err) && err == -EAGAIN && bp.calls == 2;
  }));
  // Non-blocking: one call, however long the time.
  EXPECT_TRUE(without_resched([&] {
    bp_reset(0, 0);
    return !skb_recv_datagram(sk, 0, 1, &err) && bp.calls == 1;
  }));
  // Nothing comes: the loop ends once the time has passed (30 us on the
  // clock's 1024-ns microseconds).
  sk->sk_ll_usec = 30;
  EXPECT_TRUE(without_resched([&] {
    bp_reset(0, 0);
    u64 t0 = local_clock();
    bool none = !sk_busy_loop(sk, false);
    return none && bp.calls >= 2 && local_clock() - t0 >= 30 * 1024;
  }));
  // A peek past all that is queued takes one pass and gives up: the queue
  // is not empty, but nothing new came, so the receive must not go round
  // again (it would spin for ever).
  queue_datagram();
  sk->sk_ll_usec = 1000000;
  EXPECT_TRUE(without_resched([&] {
    bp_reset(0, 0);
    int peeked = 0, off = 10;
    return !__skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err) && err == -EAGAIN &&
           bp.calls == 1;
  }));

  // The socket poll: the busy-poll bit, and one pass when the key asks.
  static file f;
  memset(&f, 0, sizeof f);
  f.private_data = so;
  poll_table pt = {nullptr, POLL_BUSY_WANTED | POLLIN};
  EXPECT_TRUE(without_resched([&] {
    bp_reset(0, 0);
    pt.key = POLL_BUSY_WANTED | POLLIN;
    unsigned mask = socket_file_ops.poll(&f, &pt);
    if (!(mask & POLL_BUSY_WANTED) || bp.calls != 1) return false;
    pt.key = POLLIN;
    (void)socket_file_ops.poll(&f, &pt);
    return bp.calls == 1;
  }));
  sk->sk_ll_usec = 0;
  EXPECT_FALSE(socket_file_ops.poll(&f, nullptr) & POLL_BUSY_WANTED);

  sock_release(so);
  test_netdev_destroy(dev);
}

namespace {
// A segment of the peer's stream as the device receives it: marked with
// the device's polling context.
void inject_marked(tcp_test_conn &c, napi_context *napi, u32 off, unsigned len) {
  tcp_seg s = c.seg(off, len);
  s.saddr = c.t.peer;
  s.daddr = c.t.local;
  skbuff *skb = tcp_seg_build(c.t.dev.dev, s);
  if (!skb) return;
  skb_mark_napi_id(skb, napi);
  bh_guard g;
  (void)ip_receive(skb, skb->dev, nullptr, skb->dev);
}

tcp_test_conn *busy_conn;
u32 busy_off;
void deliver_segment() {
  inject_marked(*busy_conn, bp.seen, busy_off, 100);
  busy_off += 100;
}

int tcp_read(tcp_test_conn &c, void *buf, unsigned n, int flags) {
  sock_msg m{};
  kvec v{buf, n};
  return kernel_recvmsg(c.so, &m, &v, 1, n, flags);
}
}  // namespace

SELFTEST(busy_poll, tcp_receive_spins_only_when_established) {
  if (!tcp_conn_stack_ready()) SELFTEST_SKIP("TCP is not registered");
  tcp_script t("tbt%d", 117, "10.231.117.1", "10.231.117.2");
  ASSERT_TRUE(t.ok());
  net_device *dev = t.dev.dev;
  const net_device_ops *saved = dev->netdev_ops;
  dev->netdev_ops = with_busy_poll();
  {
    busy_napi n(dev);
    tcp_test_conn c(t, 5117);
    ASSERT_TRUE(c.open());
    sock *sk = c.sk;
    sk->sk_rcvtimeo = 2;
    busy_conn = &c;
    busy_off = 0;

    // An in-order segment received on the context names it to the socket.
    EXPECT_EQ(sk->sk_napi_id, 0u);
    inject_marked(c, &n.napi, 0, 100);
    busy_off = 100;
    EXPECT_EQ(sk->sk_napi_id, n.napi.napi_id);
    u8 buf[256];
    // Queued data is read without polling the device.
    sk->sk_ll_usec = 1000000;
    bp_reset(0, 0);
    EXPECT_EQ(tcp_read(c, buf, sizeof buf, MSG_DONTWAIT), 100);
    EXPECT_EQ(bp.calls, 0);

    // No busy-poll time: no call, the read times out.
    sk->sk_ll_usec = 0;
    bp_reset(1, 0, deliver_segment);
    EXPECT_EQ(tcp_read(c, buf, sizeof buf, 0), -EAGAIN);
    EXPECT_EQ(bp.calls, 0);

    // The segment arrives on the third call and is read by this call.
    sk->sk_ll_usec = 1000000;
    EXPECT_TRUE(without_resched([&] {
      bp_reset(3, 0, deliver_segment);
      int r = tcp_read(c, buf, sizeof buf, 0);
      return r == 100 && bp.calls == 3;
    }));
    // Non-blocking: one call that brings nothing.
    EXPECT_TRUE(without_resched([&] {
      bp_reset(0, 0);
      return tcp_read(c, buf, sizeof buf, MSG_DONTWAIT) == -EAGAIN && bp.calls == 1;
    }));

    // After the peer's FIN (CLOSE-WAIT) the device is left alone.
    t.inject(c.seg(busy_off, 0, SEG_ACK | SEG_FIN));
    EXPECT_EQ(sk->sk_state, TCP_CLOSE_WAIT);
    bp_reset(0, 0);
    EXPECT_EQ(tcp_read(c, buf, sizeof buf, 0), 0);
    EXPECT_EQ(bp.calls, 0);
    busy_conn = nullptr;
  }
  dev->netdev_ops = saved;
}
