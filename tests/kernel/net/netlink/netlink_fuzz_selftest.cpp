// Bad input against netlink and the socket calls: random headers, lengths
// and attribute streams sent to a kernel socket whose handler parses them,
// random option levels, names, lengths and values, and random control
// buffers. Every round must end in an answer or an error, and afterwards
// the socket, file and slab counts are where they were.
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/mmzone.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/prandom.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>

namespace {

constexpr int FUZZ_PROTO = 26;
constexpr int ROUNDS = 1500;
sock *fuzz_nl;
int parsed, answered;

const netlink_attr_policy fuzz_policy[9] = {
    {}, {NLA_U8, 0}, {NLA_U16, 0}, {NLA_U32, 0}, {NLA_STRING, 8}, {NLA_NESTED, 0}, {NLA_FLAG, 0},
    {NLA_BINARY, 16}, {NLA_NUL_STRING, 4},
};

int fuzz_dump(skbuff *skb, netlink_dump_state *cb) {
  if (cb->args[0]++ >= 2) return 0;
  nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 0x40, 8, NLM_F_MULTI);
  if (!nlh) return 0;
  memset(nlmsg_data(nlh), 0, 8);
  return (int)skb->len;
}

int fuzz_handler(skbuff *skb, nlmsghdr *nlh) {
  netlink_attr *tb[9];
  int err = nlmsg_parse(nlh, 4, tb, 8, fuzz_policy);
  if (err) return err;
  parsed++;
  if (nlh->nlmsg_type == 0x41) {
    netlink_dump_control c = {};
    c.dump = fuzz_dump;
    return netlink_dump_start(fuzz_nl, skb, nlh, &c);
  }
  return tb[3] ? -EINVAL : 0;
}

void fuzz_input(skbuff *skb) { (void)netlink_rcv_skb(skb, fuzz_handler); }

u32 rnd(u32 n) { return n ? prandom_u32() % n : 0; }

void fill_random(u8 *p, int len) {
  for (int i = 0; i < len; i++) p[i] = (u8)prandom_u32();
}

// A message that is mostly well formed, with one field bent at random.
int random_message(u8 *buf, int room) {
  int attrs_len = (int)rnd(48);
  int len = 16 + 4 + attrs_len;
  auto *nlh = (nlmsghdr *)buf;
  nlh->nlmsg_len = (u32)len;
  nlh->nlmsg_type = (u16)(0x3e + rnd(6));
  nlh->nlmsg_flags = (u16)(NLM_F_REQUEST | (rnd(2) ? NLM_F_ACK : 0) | (rnd(8) == 0 ? NLM_F_DUMP : 0));
  nlh->nlmsg_seq = prandom_u32();
  nlh->nlmsg_pid = 0;
  fill_random(buf + 16, 4);
  int at = 20;
  while (at + 4 <= len) {
    auto *a = (netlink_attr *)(buf + at);
    a->nla_type = (u16)rnd(10);
    a->nla_len = (u16)(4 + rnd(12));
    fill_random(buf + at + 4, len - at - 4 < 12 ? len - at - 4 : 12);
    at += (a->nla_len + 3) & ~3;
  }
  switch (rnd(6)) {
    case 0: nlh->nlmsg_len = prandom_u32(); break;
    case 1: nlh->nlmsg_len = rnd(20); break;
    case 2: fill_random(buf, 16); break;
    case 3: len = (int)rnd(20); break;
  }
  return len > room ? room : len;
}

socket *bound(int proto, u32 port) {
  socket *s;
  if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, proto, &s)) return nullptr;
  sockaddr_nl a = {AF_NETLINK, 0, port, 0};
  if (kernel_bind(s, (sockaddr *)&a, sizeof a)) {
    sock_release(s);
    return nullptr;
  }
  return s;
}

void drain(socket *s) {
  u8 tmp[512];
  for (int i = 0; i < 64; i++) {
    sock_msg m = {};
    kvec v = {tmp, sizeof tmp};
    int n = kernel_recvmsg(s, &m, &v, 1, sizeof tmp, (int)MSG_DONTWAIT);
    if (n == -EAGAIN) return;
    if (n > 0) answered++;
  }
}

}  // namespace

SELFTEST(netlink_fuzz, random_rounds_leave_nothing_behind) {
  int sockets_before = sockets_in_use;
  long slab_before = global_page_state(NR_SLAB_UNRECLAIMABLE);
  unsigned long files_before = files_stat.nr_files;
  {
    netlink_kernel_cfg cfg = {};
    cfg.input = fuzz_input;
    fuzz_nl = netlink_kernel_create(&init_net, FUZZ_PROTO, &cfg);
    ASSERT_TRUE(fuzz_nl);
    socket *u = bound(FUZZ_PROTO, 8800);
    socket *p = bound(NETLINK_USERSOCK, 8801);
    ASSERT_TRUE(u && p);
    u8 *buf = (u8 *)kmalloc(256, GFP_KERNEL);
    ASSERT_TRUE(buf);
    parsed = answered = 0;
    int errors = 0;
    for (int round = 0; round < ROUNDS; round++) {
      int len = random_message(buf, 256);
      sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
      sock_msg m = {};
      m.msg_name = &to;
      m.msg_namelen = (int)rnd(13);  // short addresses included
      kvec v = {buf, (size_t)len};
      int r = kernel_sendmsg(u, &m, &v, 1, (size_t)len);
      if (r < 0) errors++;
      drain(u);

      // Options: any level, name, length and value.
      int level = rnd(3) == 0 ? (int)prandom_u32() : (rnd(2) ? SOL_NETLINK : SOL_SOCKET);
      int name = rnd(4) == 0 ? (int)prandom_u32() : (int)rnd(0x40);
      if (level == SOL_SOCKET && rnd(3) == 0) name = 0x1000 + (int)rnd(0x30);
      u8 val[24];
      fill_random(val, sizeof val);
      int vlen = (int)rnd(sizeof val + 1);
      // A socket filter's value carries the address of its instructions,
      // which the call reads: a random address would be read wherever it
      // points (outside memory, a bus error). It points at the value
      // itself instead, with no more instructions than the value holds.
      constexpr int SO_ATTACH_FILTER_OPT = 0x1a;
      if (level == SOL_SOCKET && name == SO_ATTACH_FILTER_OPT) {
        u16 count = (u16)rnd(sizeof val / 8 + 1);
        u32 insns = (u32)(uintptr_t)val;
        memcpy(val, &count, sizeof count);
        memcpy(val + 4, &insns, sizeof insns);
      }
      socket *target = rnd(2) ? u : p;
      if (rnd(2)) {
        (void)kernel_setsockopt(target, level, name, (char *)val, (unsigned)vlen);
      } else {
        int glen = vlen;
        (void)kernel_getsockopt(target, level, name, (char *)val, &glen);
      }
      // Keep the sockets usable for the next rounds.
      target->sk->sk_rcvbuf = 163840;
      target->sk->sk_sndbuf = 163840;
      target->sk->sk_sndtimeo = 0;

      // Control buffers on the user-socket protocol, to itself.
      u8 ctl[64];
      fill_random(ctl, sizeof ctl);
      if (rnd(2)) {
        auto *c = (cmsghdr *)ctl;
        c->cmsg_level = rnd(2) ? SOL_SOCKET : (int)rnd(300);
        c->cmsg_type = (int)rnd(4);
        c->cmsg_len = 12 + rnd(40);
      }
      sockaddr_nl self = {AF_NETLINK, 0, 8801, 0};
      sock_msg cm = {};
      cm.msg_name = &self;
      cm.msg_namelen = sizeof self;
      cm.msg_control = ctl;
      cm.msg_controllen = rnd(sizeof ctl + 1);
      kvec cv = {buf, 8};
      (void)kernel_sendmsg(p, &cm, &cv, 1, 8);
      drain(p);
    }
    EXPECT_TRUE(parsed > 0);
    EXPECT_TRUE(answered > 0);
    EXPECT_TRUE(errors < ROUNDS);
    kfree(buf);
    drain(u);
    sock_release(u);
    sock_release(p);
    netlink_kernel_release(fuzz_nl);
  }
  EXPECT_EQ(sockets_in_use, sockets_before);
  EXPECT_EQ(files_stat.nr_files, files_before);
  // Caches keep some slabs: a leak of the rounds' buffers would be far more.
  EXPECT_TRUE(global_page_state(NR_SLAB_UNRECLAIMABLE) <= slab_before + 8);
}
