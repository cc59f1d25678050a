// Netlink from the kernel's side: a test kernel socket on a free protocol
// with a request handler and a dump, driven through a kernel-owned user
// socket; acknowledgements, dumps, multicast groups, listeners and taps.
#include <veska/errno.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/notifier.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>

#include "log_search.h"

namespace {

constexpr int TEST_PROTO = 25;
constexpr u16 T_ECHO = 0x20, T_FAIL = 0x21, T_DUMP = 0x22;

struct handler_log {
  int calls;
  u32 seqs[8];
};
handler_log hlog;
int dump_rounds;      // messages a dump still has to produce
unsigned dump_gen;    // the data's generation the dump reports
int dump_per_step = 3;
int dumps_done;
sock *test_nl;

int test_dump(skbuff *skb, netlink_dump_state *cb) {
  // The generation seen first is what later steps are compared with.
  if (!cb->prev_seq) cb->prev_seq = dump_gen;
  cb->seq = dump_gen;
  int added = 0;
  while (dump_rounds > 0 && added < dump_per_step) {
    nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, T_DUMP, 4, NLM_F_MULTI);
    if (!nlh) break;
    *(u32 *)nlmsg_data(nlh) = (u32)dump_rounds;
    dump_rounds--;
    added++;
  }
  return added ? (int)skb->len : 0;
}

int test_done(netlink_dump_state *) {
  dumps_done++;
  return 0;
}

int test_handler(skbuff *skb, nlmsghdr *nlh) {
  if (hlog.calls < 8) hlog.seqs[hlog.calls] = nlh->nlmsg_seq;
  hlog.calls++;
  if (nlh->nlmsg_type == T_FAIL) return -EINVAL;
  if (nlh->nlmsg_type == T_DUMP) {
    netlink_dump_control c = {};
    c.dump = test_dump;
    c.done = test_done;
    return netlink_dump_start(test_nl, skb, nlh, &c);
  }
  return 0;
}

void test_input(skbuff *skb) { (void)netlink_rcv_skb(skb, test_handler); }

sock *test_kernel_socket(unsigned groups = 0) {
  netlink_kernel_cfg cfg = {};
  cfg.input = test_input;
  cfg.groups = groups;
  test_nl = netlink_kernel_create(&init_net, TEST_PROTO, &cfg);
  return test_nl;
}

socket *user_socket(int proto, u32 portid, u32 groups = 0) {
  socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, proto, &s)) return nullptr;
  sockaddr_nl a = {AF_NETLINK, 0, portid, groups};
  if (kernel_bind(s, (sockaddr *)&a, sizeof a)) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

int send_raw(socket *s, const void *buf, size_t len, u32 to = 0) {
  sockaddr_nl a = {AF_NETLINK, 0, to, 0};
  sock_msg m = {};
  m.msg_name = &a;
  m.msg_namelen = sizeof a;
  kvec v = {const_cast<void *>(buf), len};
  return kernel_sendmsg(s, &m, &v, 1, len);
}

int recv_raw(socket *s, void *buf, size_t len, unsigned flags = MSG_DONTWAIT, unsigned *mflags = nullptr) {
  sock_msg m = {};
  kvec v = {buf, len};
  int n = kernel_recvmsg(s, &m, &v, 1, len, (int)flags);
  if (mflags) *mflags = m.msg_flags;
  return n;
}

struct req {
  nlmsghdr h;
  u32 payload;
};

req make_req(u16 type, u16 flags, u32 seq) { return req{{sizeof(req), type, flags, seq, 0}, 0xabcd}; }

void reset_log() { hlog = {}; }

}  // namespace

SELFTEST(netlink, request_loop_acks_in_order) {
  ASSERT_TRUE(test_kernel_socket());
  socket *u = user_socket(TEST_PROTO, 4242);
  ASSERT_TRUE(u);
  reset_log();
  // Two requests in one buffer, the first asking for an acknowledgement.
  req two[2] = {make_req(T_ECHO, NLM_F_REQUEST | NLM_F_ACK, 1), make_req(T_ECHO, NLM_F_REQUEST, 2)};
  EXPECT_EQ(send_raw(u, two, sizeof two), (int)sizeof two);
  EXPECT_EQ(hlog.calls, 2);
  EXPECT_EQ(hlog.seqs[0], 1u);
  EXPECT_EQ(hlog.seqs[1], 2u);
  u8 buf[256];
  int n = recv_raw(u, buf, sizeof buf);
  EXPECT_EQ(n, 36);
  auto *h = (nlmsghdr *)buf;
  EXPECT_EQ(h->nlmsg_type, NLMSG_ERROR);
  EXPECT_EQ(h->nlmsg_seq, 1u);
  EXPECT_EQ(h->nlmsg_pid, 4242u);
  EXPECT_EQ(((nlmsgerr *)nlmsg_data(h))->error, 0);
  EXPECT_EQ(recv_raw(u, buf, sizeof buf), -EAGAIN);

  // A 12-byte message in a 16-byte buffer: no handler, no answer.
  u8 shortbuf[16] = {};
  auto *sh = (nlmsghdr *)shortbuf;
  *sh = {12, T_ECHO, NLM_F_REQUEST | NLM_F_ACK, 3, 0};
  reset_log();
  EXPECT_EQ(send_raw(u, shortbuf, sizeof shortbuf), 16);
  EXPECT_EQ(hlog.calls, 0);
  EXPECT_EQ(recv_raw(u, buf, sizeof buf), -EAGAIN);

  // A control type with request and acknowledge: acknowledged, unhandled.
  req ctl = make_req(NLMSG_DONE, NLM_F_REQUEST | NLM_F_ACK, 4);
  EXPECT_EQ(send_raw(u, &ctl, sizeof ctl), (int)sizeof ctl);
  EXPECT_EQ(hlog.calls, 0);
  EXPECT_EQ(recv_raw(u, buf, sizeof buf), 36);
  EXPECT_EQ(((nlmsgerr *)nlmsg_data(h))->error, 0);

  // A failed request carries the whole request, or only its header when
  // the socket asked for capped acknowledgements.
  req bad = make_req(T_FAIL, NLM_F_REQUEST, 5);
  EXPECT_EQ(send_raw(u, &bad, sizeof bad), (int)sizeof bad);
  EXPECT_EQ(recv_raw(u, buf, sizeof buf), 16 + 4 + 20);
  EXPECT_EQ(((nlmsgerr *)nlmsg_data(h))->error, -EINVAL);
  int one = 1;
  EXPECT_EQ(kernel_setsockopt(u, SOL_NETLINK, NETLINK_CAP_ACK, (char *)&one, 4), 0);
  EXPECT_EQ(send_raw(u, &bad, sizeof bad), (int)sizeof bad);
  EXPECT_EQ(recv_raw(u, buf, sizeof buf), 16 + 20);
  EXPECT_EQ(h->nlmsg_len, 36u);
  sock_release(u);
  netlink_kernel_release(test_nl);
}

SELFTEST(netlink, dump_resumes_and_ends_with_done) {
  ASSERT_TRUE(test_kernel_socket());
  socket *u = user_socket(TEST_PROTO, 4243);
  ASSERT_TRUE(u);
  dump_rounds = 7;
  dump_per_step = 3;
  dump_gen = 5;
  dumps_done = 0;
  req d = make_req(T_DUMP, NLM_F_REQUEST | NLM_F_DUMP, 9);
  EXPECT_EQ(send_raw(u, &d, sizeof d), (int)sizeof d);
  // A second dump while one runs is refused with an error message.
  EXPECT_EQ(send_raw(u, &d, sizeof d), (int)sizeof d);
  u8 buf[512];
  auto *h = (nlmsghdr *)buf;
  int n = recv_raw(u, buf, sizeof buf);
  EXPECT_EQ(n, 3 * 20);
  EXPECT_EQ(h->nlmsg_type, T_DUMP);
  EXPECT_EQ(h->nlmsg_flags, NLM_F_MULTI);
  n = recv_raw(u, buf, sizeof buf);
  EXPECT_EQ(h->nlmsg_type, NLMSG_ERROR);
  EXPECT_EQ(((nlmsgerr *)nlmsg_data(h))->error, -EBUSY);
  // Each read makes room: the next step comes, with the data changed.
  dump_gen = 6;
  n = recv_raw(u, buf, sizeof buf);
  EXPECT_EQ(n, 3 * 20);
  n = recv_raw(u, buf, sizeof buf);
  EXPECT_EQ(n, 20);
  n = recv_raw(u, buf, sizeof buf);
  EXPECT_EQ(n, 20);
  EXPECT_EQ(h->nlmsg_type, NLMSG_DONE);
  EXPECT_EQ(h->nlmsg_flags, NLM_F_MULTI | NLM_F_DUMP_INTR);
  EXPECT_EQ(*(s32 *)nlmsg_data(h), 0);
  EXPECT_EQ(dumps_done, 1);
  EXPECT_EQ(recv_raw(u, buf, sizeof buf), -EAGAIN);
  sock_release(u);

  // A dump for a port nobody holds.
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  ASSERT_TRUE(skb);
  NETLINK_CB(skb) = {};
  NETLINK_CB(skb).portid = 777777;
  nlmsghdr *nlh = __nlmsg_put(skb, 777777, 1, T_DUMP, 0, NLM_F_REQUEST);
  netlink_dump_control c = {};
  c.dump = test_dump;
  EXPECT_EQ(netlink_dump_start(test_nl, skb, nlh, &c), -ECONNREFUSED);
  kfree_skb(skb);
  netlink_kernel_release(test_nl);
}

SELFTEST(netlink, dump_step_meets_full_queue) {
  ASSERT_TRUE(test_kernel_socket());
  socket *u = user_socket(TEST_PROTO, 4244);
  socket *other = user_socket(TEST_PROTO, 4245);
  ASSERT_TRUE(u && other);
  dump_rounds = 200;
  dump_per_step = 100;
  dumps_done = 0;
  req d = make_req(T_DUMP, NLM_F_REQUEST | NLM_F_DUMP, 1);
  EXPECT_EQ(send_raw(u, &d, sizeof d), (int)sizeof d);
  u8 *buf = (u8 *)kmalloc(4096, GFP_KERNEL);
  ASSERT_TRUE(buf);
  // With no receive room the step after this read fails.
  int rcvbuf = u->sk->sk_rcvbuf;
  u->sk->sk_rcvbuf = 0;
  EXPECT_EQ(recv_raw(u, buf, 4096), 100 * 20);
  EXPECT_EQ(recv_raw(u, buf, 4096), -ENOBUFS);
  u->sk->sk_rcvbuf = rcvbuf;
  // The next message read resumes the dump.
  req note = make_req(T_ECHO, 0, 2);
  EXPECT_EQ(send_raw(other, &note, sizeof note, 4244), (int)sizeof note);
  EXPECT_EQ(recv_raw(u, buf, 4096), (int)sizeof note);
  EXPECT_EQ(recv_raw(u, buf, 4096), 100 * 20);
  EXPECT_EQ(recv_raw(u, buf, 4096), 20);
  EXPECT_EQ(((nlmsghdr *)buf)->nlmsg_type, NLMSG_DONE);
  EXPECT_EQ(dumps_done, 1);
  kfree(buf);
  sock_release(other);
  sock_release(u);
  netlink_kernel_release(test_nl);
}

SELFTEST(netlink, groups_listeners_and_broadcast) {
  ASSERT_TRUE(test_kernel_socket(64));
  EXPECT_FALSE(netlink_has_listeners(test_nl, 0));
  EXPECT_FALSE(netlink_has_listeners(test_nl, 65));
  socket *a = user_socket(TEST_PROTO, 5001);
  socket *b = user_socket(TEST_PROTO, 5002, 1);
  ASSERT_TRUE(a && b);
  int g40 = 40;
  EXPECT_EQ(kernel_setsockopt(a, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (char *)&g40, 4), 0);
  EXPECT_TRUE(netlink_has_listeners(test_nl, 40));
  EXPECT_TRUE(netlink_has_listeners(test_nl, 1));
  EXPECT_FALSE(netlink_has_listeners(test_nl, 39));
  // Asked of a socket that is not the kernel's: a warning, then the
  // protocol's answer all the same.
  EXPECT_TRUE(netlink_has_listeners(a->sk, 40));
  EXPECT_FALSE(netlink_has_listeners(a->sk, 39));
  // Group 40 is bit 7 of the second word.
  u32 words[2] = {};
  int len = sizeof words;
  EXPECT_EQ(kernel_getsockopt(a, SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, (char *)words, &len), 0);
  EXPECT_EQ(words[1], 1u << 7);
  EXPECT_EQ(len, 8);
  int g65 = 65;
  EXPECT_EQ(kernel_setsockopt(a, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (char *)&g65, 4), -EINVAL);

  // Broadcast: to nobody, then to group 1 while b is full and reports.
  skbuff *skb = nlmsg_new(4, GFP_KERNEL);
  ASSERT_TRUE(skb);
  (void)__nlmsg_put(skb, 0, 0, 0x30, 4, 0);
  EXPECT_EQ(netlink_broadcast(test_nl, skb, 0, 3, GFP_KERNEL), -ESRCH);
  skb = nlmsg_new(4, GFP_KERNEL);
  ASSERT_TRUE(skb);
  (void)__nlmsg_put(skb, 0, 0, 0x30, 4, 0);
  EXPECT_EQ(netlink_broadcast(test_nl, skb, 0, 40, GFP_KERNEL), 0);
  u8 buf[64];
  EXPECT_EQ(recv_raw(a, buf, sizeof buf), 20);
  EXPECT_EQ(recv_raw(b, buf, sizeof buf), -EAGAIN);

  int g1 = 1, on = 1;
  EXPECT_EQ(kernel_setsockopt(a, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (char *)&g1, 4), 0);
  EXPECT_EQ(kernel_setsockopt(b, SOL_NETLINK, NETLINK_BROADCAST_ERROR, (char *)&on, 4), 0);
  b->sk->sk_rcvbuf = 0;
  __atomic_store_n(&b->sk->sk_backlog.rmem_alloc, 1, __ATOMIC_RELAXED);  // "full"
  skb = nlmsg_new(4, GFP_KERNEL);
  ASSERT_TRUE(skb);
  (void)__nlmsg_put(skb, 0, 0, 0x30, 4, 0);
  EXPECT_EQ(netlink_broadcast(test_nl, skb, 0, 1, GFP_KERNEL), -ENOBUFS);
  __atomic_store_n(&b->sk->sk_backlog.rmem_alloc, 0, __ATOMIC_RELAXED);
  EXPECT_EQ(recv_raw(a, buf, sizeof buf), 20);
  // b was marked overrun: one ENOBUFS, then its queue drains.
  EXPECT_EQ(recv_raw(b, buf, sizeof buf), -ENOBUFS);

  // Growing the group count keeps the bits; a small count stays 32.
  EXPECT_EQ(netlink_change_ngroups(test_nl, 20), 0);
  EXPECT_TRUE(netlink_has_listeners(test_nl, 1));
  EXPECT_FALSE(netlink_has_listeners(test_nl, 33));
  EXPECT_EQ(netlink_change_ngroups(test_nl, 40), 0);
  EXPECT_TRUE(netlink_has_listeners(test_nl, 1));

  // Neither group nor report: nothing is sent and the buffer is freed.
  skb = nlmsg_new(4, GFP_KERNEL);
  ASSERT_TRUE(skb);
  EXPECT_EQ(nlmsg_notify(test_nl, skb, 5001, 0, 0, GFP_KERNEL), 0);
  sock_release(a);
  sock_release(b);
  netlink_kernel_release(test_nl);
}

SELFTEST(netlink, ports_taps_and_release_notice) {
  socket *a = user_socket(NETLINK_USERSOCK, 6001);
  ASSERT_TRUE(a);
  socket *b;
  ASSERT_TRUE(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &b) == 0);
  sockaddr_nl addr = {AF_NETLINK, 0, 6001, 0};
  EXPECT_EQ(kernel_bind(b, (sockaddr *)&addr, sizeof addr), -EADDRINUSE);
  addr.nl_pid = 6002;
  EXPECT_EQ(kernel_bind(b, (sockaddr *)&addr, sizeof addr), 0);
  addr.nl_pid = 6003;
  EXPECT_EQ(kernel_bind(b, (sockaddr *)&addr, sizeof addr), -EINVAL);

  // A release is announced to the notifier chain.
  static u32 released_port;
  static notifier_block nb = {};
  nb.notifier_call = [](notifier_block *, unsigned long ev, void *p) -> int {
    if (ev == NETLINK_URELEASE) released_port = ((netlink_notify *)p)->portid;
    return 0;
  };
  EXPECT_EQ(netlink_register_notifier(&nb), 0);
  released_port = 0;
  sock_release(b);
  EXPECT_EQ(released_port, 6002u);
  EXPECT_EQ(netlink_unregister_notifier(&nb), 0);

  // Taps accept only netlink monitor devices.
  auto *dev = (net_device *)kzalloc(sizeof(net_device), GFP_KERNEL);
  ASSERT_TRUE(dev);
  netlink_tap tap = {};
  tap.dev = dev;
  dev->type = 1;
  EXPECT_EQ(netlink_add_tap(&tap), -EINVAL);
  dev->type = ARPHRD_NETLINK;
  EXPECT_EQ(netlink_add_tap(&tap), 0);
  EXPECT_EQ(netlink_remove_tap(&tap), 0);
  u64 seq = log_seq_now();
  EXPECT_EQ(netlink_remove_tap(&tap), -ENODEV);
  EXPECT_TRUE(logged_since(seq, "__netlink_remove_tap: "));
  kfree(dev);
  sock_release(a);
}
