// The congestion-control registry, the per-socket choice and Reno's window
// arithmetic.
#include <veska/errno.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>

#include "log_search.h"

namespace {

u32 test_ssthresh(sock *) { return 2; }
void test_cong_avoid(sock *, u32, u32) {}

// A TCP socket record without a network behind it: enough for the window
// helpers and the per-socket algorithm state.
struct bare_tcp_sock {
  tcp_sock *tp = (tcp_sock *)kzalloc(sizeof(tcp_sock), gfp_kernel);
  sock *sk() const { return (sock *)tp; }
  bare_tcp_sock() {
    if (!tp) return;
    tp->snd_cwnd_clamp = ~0u;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    sk()->sk_state = TCP_CLOSE;
    inet_csk(sk())->icsk_ca_ops = &tcp_reno;
  }
  ~bare_tcp_sock() { kfree(tp); }
  bare_tcp_sock(const bare_tcp_sock &) = delete;
  bare_tcp_sock &operator=(const bare_tcp_sock &) = delete;
};

// TCP start-up registers Reno; a boot without it has nothing to test
// against, so the record is registered here the way start-up does.
bool reno_registered() {
  if (tcp_ca_lookup("reno")) return true;
  return tcp_register_congestion_control(&tcp_reno) == 0;
}

}  // namespace

SELFTEST(tcp_cong, register_refuses_incomplete_and_duplicate) {
  u64 seq = log_seq_now();
  tcp_congestion_ops no_avoid = {.list = {}, .key = 0, .flags = 0, .init = nullptr, .release = nullptr,
                                 .ssthresh = test_ssthresh, .cong_avoid = nullptr, .set_state = nullptr,
                                 .cwnd_event = nullptr, .in_ack_event = nullptr, .undo_cwnd = nullptr,
                                 .pkts_acked = nullptr, .get_info = nullptr, .name = "halfdone", .owner = nullptr};
  EXPECT_EQ(tcp_register_congestion_control(&no_avoid), -EINVAL);
  EXPECT_EQ(logged_since(seq, "TCP: halfdone does not implement required ops"), 1);
  EXPECT_TRUE(tcp_ca_lookup("halfdone") == nullptr);

  ASSERT_TRUE(reno_registered());
  tcp_congestion_ops reno_again = no_avoid;
  reno_again.cong_avoid = test_cong_avoid;
  memset(reno_again.name, 0, sizeof reno_again.name);  // the key covers the padding too
  strscpy(reno_again.name, "reno", sizeof reno_again.name);
  seq = log_seq_now();
  EXPECT_EQ(tcp_register_congestion_control(&reno_again), -EEXIST);
  EXPECT_EQ(logged_since(seq, "TCP: reno already registered or non-unique key"), 1);
  EXPECT_TRUE(tcp_ca_lookup("reno") == &tcp_reno);
  EXPECT_NE(tcp_reno.key, 0u);
  EXPECT_TRUE(tcp_ca_lookup_key(tcp_reno.key) == &tcp_reno);
}

SELFTEST(tcp_cong, registry_names_keys_default_and_allowed) {
  ASSERT_TRUE(reno_registered());
  tcp_congestion_ops extra = {.list = {}, .key = 0, .flags = 0, .init = nullptr, .release = nullptr,
                              .ssthresh = test_ssthresh, .cong_avoid = test_cong_avoid, .set_state = nullptr,
                              .cwnd_event = nullptr, .in_ack_event = nullptr, .undo_cwnd = nullptr,
                              .pkts_acked = nullptr, .get_info = nullptr, .name = "vtest", .owner = nullptr};
  char before_default[TCP_CA_NAME_MAX], before_avail[256], before_allowed[256], buf[256];
  tcp_ca_get_default(before_default);
  tcp_ca_list_available(before_avail, sizeof before_avail);
  tcp_ca_list_allowed(before_allowed, sizeof before_allowed);
  EXPECT_TRUE(strstr(before_avail, "reno") != nullptr);
  EXPECT_TRUE(strstr(before_allowed, "reno") != nullptr);

  ASSERT_TRUE(tcp_register_congestion_control(&extra) == 0);
  // Appended at the tail, not allowed for unprivileged sockets.
  tcp_ca_list_available(buf, sizeof buf);
  char want[300];
  strscpy(want, before_avail, sizeof want);
  strlcat(want, " vtest", sizeof want);
  EXPECT_STREQ(buf, want);
  tcp_ca_list_allowed(buf, sizeof buf);
  EXPECT_STREQ(buf, before_allowed);

  // Keys: by name for route metrics, back to names for dumps.
  bool ecn = true;
  EXPECT_EQ(tcp_ca_get_key_by_name("vtest", &ecn), extra.key);
  EXPECT_FALSE(ecn);
  ecn = true;
  EXPECT_EQ(tcp_ca_get_key_by_name("nosuchalg", &ecn), 0u);
  EXPECT_TRUE(ecn);
  char name[TCP_CA_NAME_MAX];
  EXPECT_TRUE(tcp_ca_get_name_by_key(extra.key, name) == name);
  EXPECT_STREQ(name, "vtest");

  // An unknown default is refused; a known one moves to the head and
  // becomes allowed.
  EXPECT_EQ(tcp_ca_set_default("nosuchalg"), -ENOENT);
  tcp_ca_get_default(name);
  EXPECT_STREQ(name, before_default);
  EXPECT_EQ(tcp_ca_set_default("vtest"), 0);
  tcp_ca_get_default(name);
  EXPECT_STREQ(name, "vtest");
  EXPECT_TRUE(extra.flags & TCP_CONG_ALLOWED);

  // The allowed list changes only when every name exists.
  char words[64];
  strscpy(words, "reno foo", sizeof words);
  EXPECT_EQ(tcp_ca_set_allowed(words), -ENOENT);
  EXPECT_TRUE(extra.flags & TCP_CONG_ALLOWED);
  EXPECT_TRUE(tcp_reno.flags & TCP_CONG_ALLOWED);
  strscpy(words, "reno", sizeof words);
  EXPECT_EQ(tcp_ca_set_allowed(words), 0);
  EXPECT_FALSE(extra.flags & TCP_CONG_ALLOWED);
  tcp_ca_list_allowed(buf, sizeof buf);
  EXPECT_STREQ(buf, "reno");
  // Two spaces end the list: the word after them is not looked at.
  strscpy(words, "vtest  foo", sizeof words);
  EXPECT_EQ(tcp_ca_set_allowed(words), 0);
  tcp_ca_list_allowed(buf, sizeof buf);
  EXPECT_STREQ(buf, "vtest");

  // Put everything back as it was.
  EXPECT_EQ(tcp_ca_set_default(before_default), 0);
  tcp_unregister_congestion_control(&extra);
  strscpy(words, before_allowed, sizeof words);
  EXPECT_EQ(tcp_ca_set_allowed(words), 0);
  tcp_ca_list_available(buf, sizeof buf);
  EXPECT_STREQ(buf, before_avail);
  tcp_ca_list_allowed(buf, sizeof buf);
  EXPECT_STREQ(buf, before_allowed);
  EXPECT_TRUE(tcp_ca_lookup("vtest") == nullptr);
}

SELFTEST(tcp_cong, slow_start_and_additive_increase) {
  bare_tcp_sock s;
  ASSERT_TRUE(s.tp);
  tcp_sock *tp = s.tp;
  // Slow start stops at the threshold and hands back the rest.
  tp->snd_cwnd = 8;
  tp->snd_ssthresh = 10;
  EXPECT_EQ(tcp_slow_start(tp, 5), 3u);
  EXPECT_EQ(tp->snd_cwnd, 10u);
  // ... and never passes the clamp.
  tp->snd_cwnd = 8;
  tp->snd_ssthresh = 100;
  tp->snd_cwnd_clamp = 9;
  EXPECT_EQ(tcp_slow_start(tp, 5), 0u);
  EXPECT_EQ(tp->snd_cwnd, 9u);
  tp->snd_cwnd_clamp = ~0u;

  struct {
    u32 cwnd, cnt, w, acked, want_cwnd, want_cnt;
  } ai[] = {
      {10, 8, 10, 25, 13, 3},  // 33 credits at w = 10: three segments, 3 left
      {10, 12, 10, 1, 11, 1},  // credits from a larger window are worth one at once
      {10, 0, 10, 9, 10, 9},   // not yet a window's worth
  };
  for (auto &c : ai) {
    tp->snd_cwnd = c.cwnd;
    tp->snd_cwnd_cnt = c.cnt;
    tcp_cong_avoid_ai(tp, c.w, c.acked);
    EXPECT_EQ(tp->snd_cwnd, c.want_cwnd);
    EXPECT_EQ(tp->snd_cwnd_cnt, c.want_cnt);
  }

  struct {
    u32 cwnd, want;
  } halves[] = {{1, 2}, {3, 2}, {4, 2}, {5, 2}, {11, 5}, {100, 50}};
  for (auto &h : halves) {
    tp->snd_cwnd = h.cwnd;
    EXPECT_EQ(tcp_reno_ssthresh(s.sk()), h.want);
  }
}

SELFTEST(tcp_cong, reno_grows_only_a_used_window) {
  bare_tcp_sock s;
  ASSERT_TRUE(s.tp);
  tcp_sock *tp = s.tp;
  // Slow start with a window far above what was in flight: no growth.
  tp->snd_cwnd = 10;
  tp->snd_ssthresh = 100;
  tp->max_packets_out = 4;
  tcp_reno_cong_avoid(s.sk(), 0, 2);
  EXPECT_EQ(tp->snd_cwnd, 10u);
  // Half or more of it used: one segment per acknowledged segment.
  tp->max_packets_out = 6;
  tcp_reno_cong_avoid(s.sk(), 0, 2);
  EXPECT_EQ(tp->snd_cwnd, 12u);
  // Crossing the threshold: the rest goes to additive increase.
  tp->snd_ssthresh = 13;
  tp->max_packets_out = 12;
  tp->snd_cwnd_cnt = 0;
  tcp_reno_cong_avoid(s.sk(), 0, 4);
  EXPECT_EQ(tp->snd_cwnd, 13u);
  EXPECT_EQ(tp->snd_cwnd_cnt, 3u);
  // Congestion avoidance follows the window-limited flag.
  tp->is_cwnd_limited = 0;
  tcp_reno_cong_avoid(s.sk(), 0, 20);
  EXPECT_EQ(tp->snd_cwnd, 13u);
  tp->is_cwnd_limited = 1;
  tcp_reno_cong_avoid(s.sk(), 0, 10);
  EXPECT_EQ(tp->snd_cwnd, 14u);
  EXPECT_EQ(tp->snd_cwnd_cnt, 0u);
}

SELFTEST(tcp_cong, socket_choice_by_name) {
  ASSERT_TRUE(reno_registered());
  bare_tcp_sock s;
  ASSERT_TRUE(s.tp);
  inet_connection_sock *icsk = inet_csk(s.sk());
  tcp_ca_assign(s.sk());
  EXPECT_TRUE(icsk->icsk_ca_ops != nullptr);

  // A route-fixed algorithm cannot be changed.
  icsk->icsk_ca_dst_locked = 1;
  EXPECT_EQ(tcp_ca_set_for_socket(s.sk(), "reno"), -EPERM);
  EXPECT_EQ(icsk->icsk_ca_setsockopt, 0);
  icsk->icsk_ca_dst_locked = 0;

  EXPECT_EQ(tcp_ca_set_for_socket(s.sk(), "nosuchalg"), -ENOENT);
  EXPECT_EQ(tcp_ca_set_for_socket(s.sk(), "reno"), 0);
  EXPECT_TRUE(icsk->icsk_ca_ops == &tcp_reno);
  EXPECT_EQ(icsk->icsk_ca_setsockopt, 1);
  // Choosing the current one again only keeps the flag.
  EXPECT_EQ(tcp_ca_set_for_socket(s.sk(), "reno"), 0);
  EXPECT_TRUE(icsk->icsk_ca_ops == &tcp_reno);

  // Reno does not need ECN: its sockets send not-ECT.
  inet_sk(s.sk())->tos = 0x13;
  tcp_ca_start(s.sk());
  EXPECT_EQ(inet_sk(s.sk())->tos, 0x10);
  tcp_ca_release(s.sk());
}
