// Fast open's server side on records of the test's own: the cookie under
// a known key (the FIPS-197 AES-128 vector), the key setting and its
// failures, and what a SYN gets from a listener for each setting, cookie
// and queue state.
#include <veska/inet_connection_sock.h>
#include <veska/ip.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/request_sock.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/stat.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_fastopen.h>
#include <veska/tcp_ipv4.h>
#include "file_text.h"
#include "log_search.h"
#include "sysfs_mount.h"

namespace {

constexpr u8 FIPS_KEY[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr u8 FIPS_PLAIN[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr u8 FIPS_CIPHER8[8] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30};

// A SYN from 0x00112233 to 0x44556677: its cookie block is the first half
// of the FIPS plaintext, then zeros.
skbuff *syn_packet(unsigned data_len) {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *p = skb_put(skb, 40 + data_len);
  memset(p, 0, 40 + data_len);
  iphdr *iph = (iphdr *)p;
  iph->version_ihl = 0x45;
  iph->protocol = 6;
  memcpy(&iph->saddr, FIPS_PLAIN, 4);
  memcpy(&iph->daddr, FIPS_PLAIN + 4, 4);
  tcphdr *th = (tcphdr *)(p + 20);
  th->doff_res = 5 << 4;
  th->flags = TCPHDR_SYN;
  th->window = cpu_to_be16(1000);
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, 20);
  TCP_SKB_CB(skb)->seq = 100;
  TCP_SKB_CB(skb)->end_seq = 101 + data_len;
  return skb;
}

struct fo_listener {
  tcp_sock *tp;
  sock *sk;
  request_sock *req;
  fo_listener(int max_qlen) {
    tp = (tcp_sock *)kzalloc(sizeof(tcp_sock), GFP_KERNEL);
    sk = (sock *)tp;
    req = (request_sock *)kzalloc(sizeof(tcp_request_sock), GFP_KERNEL);
    if (tp) inet_csk(sk)->icsk_accept_queue.fastopenq.max_qlen = max_qlen;
    if (req) req->rsk_ops = &tcp_request_sock_ops;
  }
  ~fo_listener() {
    kfree(tp);
    kfree(req);
  }
};

// The cookie of syn_packet's pair under FIPS_KEY.
void expected_cookie(u8 out[8]) {
  u8 block[16] = {};
  memcpy(block, FIPS_PLAIN, 8);
  tfo_cookie c = {};
  (void)tcp_fastopen_cookie_make(block, &c);
  memcpy(out, c.val, 8);
}

}  // namespace

SELFTEST(tcp_fastopen, cookie_is_aes_of_the_pair) {
  ASSERT_TRUE(tcp_fastopen_key_install(FIPS_KEY, 16) == 0);
  tfo_cookie c = {};
  EXPECT_TRUE(tcp_fastopen_cookie_make(FIPS_PLAIN, &c));
  EXPECT_EQ(c.len, 8);
  EXPECT_TRUE(memcmp(c.val, FIPS_CIPHER8, 8) == 0);
}

SELFTEST(tcp_fastopen, key_setting_and_failures) {
  ASSERT_TRUE(procfs_mount_once() == 0);
  char buf[64];
  const char *path = "/proc/sys/net/ipv4/tcp_fastopen_key";
  u64 seq = log_seq_now();
  EXPECT_EQ(file_put(path, "00010203-04050607-08090a0b-0c0d0e0f"), 35);
  EXPECT_STREQ(file_text(path, buf, sizeof buf), "00010203-04050607-08090a0b-0c0d0e0f\n");
  tfo_cookie c = {};
  EXPECT_TRUE(tcp_fastopen_cookie_make(FIPS_PLAIN, &c));
  EXPECT_TRUE(memcmp(c.val, FIPS_CIPHER8, 8) == 0);
  EXPECT_EQ(file_put(path, "1-2-3"), (long)-EINVAL);
  EXPECT_EQ(file_put(path, "1-2-3-zz"), (long)-EINVAL);
  // A new key changes every cookie; the old one no longer validates.
  EXPECT_EQ(file_put(path, "deadbeef-00000001-00000002-00000003"), 35);
  tfo_cookie d = {};
  EXPECT_TRUE(tcp_fastopen_cookie_make(FIPS_PLAIN, &d));
  EXPECT_TRUE(memcmp(c.val, d.val, 8) != 0);
  EXPECT_EQ(logged_since(seq, "deadbeef"), 0);
  EXPECT_EQ(logged_since(seq, "0c0d0e0f"), 0);
  // A key the cipher refuses: said once, the old context stays in use.
  tfo_context *before = tcp_fastopen_ctx;
  seq = log_seq_now();
  EXPECT_NE(tcp_fastopen_key_install(FIPS_KEY, 5), 0);
  EXPECT_EQ(logged_since(seq, "TCP: TFO cipher key error: "), 1);
  EXPECT_TRUE(tcp_fastopen_ctx == before);
  tfo_cookie e = {};
  EXPECT_TRUE(tcp_fastopen_cookie_make(FIPS_PLAIN, &e));
  EXPECT_TRUE(memcmp(e.val, d.val, 8) == 0);
  inode_stat st;
  if (vfs_stat(U(path), &st) == 0) EXPECT_EQ(st.mode & 0777, 0600);
}

SELFTEST(tcp_fastopen, what_a_syn_gets) {
  ASSERT_TRUE(tcp_fastopen_key_install(FIPS_KEY, 16) == 0);
  u8 right[8];
  expected_cookie(right);
  int setting = sysctl_tcp_fastopen;
  struct {
    const char *what;
    int setting, max_qlen;
    s8 foc_len;
    bool good_cookie, exp;
    unsigned data;
    s8 answer_len;
  } cases[] = {
      {"default setting", 1, 16, 0, false, false, 0, -1},   // never a cookie, never SYN data
      {"no queue limit", 2, 0, 0, false, false, 0, -1},
      {"cookie request", 2, 16, 0, false, false, 0, 8},
      {"experimental request", 2, 16, 0, false, true, 0, 8},
      {"wrong cookie with data", 2, 16, 8, false, false, 10, 8},
      {"short cookie", 2, 16, 4, false, false, 10, 8},
      {"no option, data", 2, 16, -1, false, false, 10, -1},
  };
  for (auto &c : cases) {
    sysctl_tcp_fastopen = c.setting;
    fo_listener l(c.max_qlen);
    skbuff *skb = syn_packet(c.data);
    ASSERT_TRUE(l.tp && l.req && skb);
    tfo_cookie foc = {};
    foc.len = c.foc_len;
    foc.exp = c.exp;
    if (c.foc_len > 0) memset(foc.val, 0x5a, (size_t)c.foc_len);
    sock *child = tcp_fastopen_accept_syn(l.sk, skb, l.req, &foc, nullptr);
    if (child || foc.len != c.answer_len)
      selftest_fail_str(__st, __FILE__, __LINE__, "answer", c.what, "");
    if (c.answer_len == 8) {
      EXPECT_TRUE(memcmp(foc.val, right, 8) == 0);
      EXPECT_EQ((bool)foc.exp, c.exp);
    }
    kfree_skb(skb);
  }

  // A full queue whose oldest reset request has not expired: refused,
  // and no cookie is sent.
  sysctl_tcp_fastopen = 2;
  fo_listener l(1);
  auto *old = (request_sock *)kzalloc(sizeof(tcp_request_sock), GFP_KERNEL);
  skbuff *skb = syn_packet(0);
  ASSERT_TRUE(l.tp && l.req && old && skb);
  fastopen_queue *q = &inet_csk(l.sk)->icsk_accept_queue.fastopenq;
  q->qlen = 1;
  q->rskq_rst_head = q->rskq_rst_tail = old;
  old->rsk_timer.expires = jiffies + 100;
  tfo_cookie foc = {};
  foc.len = 0;
  EXPECT_TRUE(tcp_fastopen_accept_syn(l.sk, skb, l.req, &foc, nullptr) == nullptr);
  EXPECT_EQ(foc.len, -1);
  EXPECT_EQ(q->qlen, 1);
  // Once it expired it gives its place up (its reference is dropped).
  old->rsk_timer.expires = jiffies - 1;
  __atomic_store_n(&old->rsk_refcnt, 2, __ATOMIC_RELAXED);
  foc.len = 0;
  EXPECT_TRUE(tcp_fastopen_accept_syn(l.sk, skb, l.req, &foc, nullptr) == nullptr);
  EXPECT_EQ(foc.len, 8);
  EXPECT_EQ(q->qlen, 0);
  EXPECT_TRUE(q->rskq_rst_head == nullptr);
  EXPECT_EQ(__atomic_load_n(&old->rsk_refcnt, __ATOMIC_RELAXED), 1);
  kfree(old);
  kfree_skb(skb);
  sysctl_tcp_fastopen = setting;
}

// ---------------------------------------------------------------------------
// A real fast-open listener against the scripted peer.

#include <veska/net.h>
#include <veska/tcp_socket.h>
#include "tcp_script.h"
#include "tcp_test_sock.h"

namespace {

constexpr u16 FO_PORT = 80;

tcp_seg fo_syn(u16 sport, u32 seq, const u8 *opts, unsigned optlen, unsigned len) {
  tcp_seg s;
  s.sport = sport;
  s.dport = FO_PORT;
  s.seq = seq;
  s.flags = SEG_SYN;
  s.opts = opts;
  s.optlen = optlen;
  s.len = len;
  return s;
}

}  // namespace

SELFTEST(tcp_fastopen, listener_cookie_then_data) {
  tcp_script t("thtfo%d", 69, "10.231.69.1", "10.231.69.2");
  ASSERT_TRUE(t.ok());
  const int setting = sysctl_tcp_fastopen;
  sysctl_tcp_fastopen = 2;
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0 && s.bind("10.231.69.1", FO_PORT) == 0);
  int qlen = 16;
  ASSERT_TRUE(kernel_setsockopt(s.so, SOL_TCP, TCP_FASTOPEN, (char *)&qlen, sizeof qlen) == 0);
  ASSERT_TRUE(kernel_listen(s.so, 8) == 0);

  // An empty fast-open option asks for a cookie: the SYN-ACK has one.
  const u8 ask[] = {2, 4, 0x05, 0xb4, 34, 2, 1, 1};
  t.inject(fo_syn(38000, 1000, ask, sizeof ask, 0));
  tcp_seg_view v;
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.flags, SEG_SYN | SEG_ACK);
  unsigned vlen = 0;
  const u8 *cookie = v.option(34, &vlen);
  ASSERT_TRUE(cookie && vlen == 8);
  u8 c[8];
  memcpy(c, cookie, 8);
  // The experimental form is answered in the experimental form.
  const u8 ask_exp[] = {2, 4, 0x05, 0xb4, 254, 4, 0xf9, 0x89};
  t.inject(fo_syn(38001, 1500, ask_exp, sizeof ask_exp, 0));
  ASSERT_TRUE(t.last(&v));
  const u8 *exp = v.option(254, &vlen);
  EXPECT_TRUE(exp && vlen == 10 && exp[0] == 0xf9 && exp[1] == 0x89 && memcmp(exp + 2, c, 8) == 0);

  // That cookie with data: a child at once, queued for accept with the
  // data readable, and the SYN-ACK acknowledges the data.
  u8 with[14] = {2, 4, 0x05, 0xb4, 34, 10};
  memcpy(with + 6, c, 8);
  t.clear();
  t.inject(fo_syn(38002, 2000, with, sizeof with, 20));
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.flags, SEG_SYN | SEG_ACK);
  EXPECT_EQ(v.ack, 2021u);
  EXPECT_TRUE(v.option(34, &vlen) == nullptr);
  socket *child = nullptr;
  EXPECT_EQ(kernel_accept(s.so, &child, O_NONBLOCK), 0);
  if (child) {
    EXPECT_EQ(child->sk->sk_state, TCP_SYN_RECV);
    EXPECT_EQ(skb_queue_len(&child->sk->sk_receive_queue), 1u);
    skbuff *d = skb_peek(&child->sk->sk_receive_queue);
    EXPECT_TRUE(d && d->len == 20);
    sock_release(child);
  }

  // A wrong cookie with data: not acknowledged, and the right cookie back.
  with[6] ^= 0xff;
  t.clear();
  t.inject(fo_syn(38003, 3000, with, sizeof with, 20));
  ASSERT_TRUE(t.last(&v));
  EXPECT_EQ(v.ack, 3001u);
  cookie = v.option(34, &vlen);
  EXPECT_TRUE(cookie && vlen == 8 && memcmp(cookie, c, 8) == 0);
  sysctl_tcp_fastopen = setting;
}
