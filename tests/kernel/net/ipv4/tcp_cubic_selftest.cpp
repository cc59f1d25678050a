// CUBIC on a bare socket record: the decrease and its undo, the curve's
// K, the growth cap before any loss, HyStart's delay rule, idle time, the
// run-time beta and the cube root; and its registration as the default
// with the parameters under /sys/module.
#include <veska/inet_connection_sock.h>
#include <veska/jiffies.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_cubic.h>
#include "file_text.h"
#include "sysfs_mount.h"

namespace {

// A zeroed TCP socket record with CUBIC's state initialised: enough for
// the algorithm, which reads only the window fields and its private area.
struct cubic_sock {
  tcp_sock *tp;
  sock *sk;
  cubic_state *ca;
  cubic_sock(u32 cwnd, u32 ssthresh) {
    tp = (tcp_sock *)kzalloc(sizeof(tcp_sock), GFP_KERNEL);
    sk = (sock *)tp;
    ca = (cubic_state *)inet_csk_ca(sk);
    if (!tp) return;
    tp->snd_cwnd = cwnd;
    tp->snd_ssthresh = ssthresh;
    tp->snd_cwnd_clamp = 0xffffffff;
    tp->is_cwnd_limited = 1;
    tp->max_packets_out = cwnd;
    cubic_ops.init(sk);
  }
  ~cubic_sock() { kfree(tp); }
};

// The cases below use the parameters' defaults.
bool cubic_defaults() { return cubic_beta == 717 && cubic_beta_scale == 15 && cubic_bic_scale == 41; }

}  // namespace

SELFTEST(tcp_cubic, loss_decrease_and_undo) {
  if (!cubic_defaults()) SELFTEST_SKIP("booted with other tcp_cubic parameters");
  struct {
    u32 earlier_max, cwnd, ssthresh, last_max;
  } cases[] = {
      {0, 100, 70, 100},    // a first loss: the maximum is the window
      {120, 100, 70, 85},   // below an earlier maximum: fast convergence lowers it
      {0, 2, 2, 2},         // the threshold never goes below 2
      {0, 3, 2, 3},
  };
  for (auto &c : cases) {
    cubic_sock s(c.cwnd, TCP_INFINITE_SSTHRESH);
    ASSERT_TRUE(s.tp);
    s.ca->last_max_cwnd = c.earlier_max;
    EXPECT_EQ(cubic_ops.ssthresh(s.sk), c.ssthresh);
    EXPECT_EQ(s.ca->last_max_cwnd, c.last_max);
    EXPECT_EQ(s.ca->loss_cwnd, c.cwnd);
    EXPECT_EQ(s.ca->epoch_start, 0u);
    // Undo gives back the window at the loss unless the window is larger.
    s.tp->snd_cwnd = c.ssthresh;
    EXPECT_EQ(cubic_ops.undo_cwnd(s.sk), c.cwnd);
    s.tp->snd_cwnd = c.cwnd + 5;
    EXPECT_EQ(cubic_ops.undo_cwnd(s.sk), c.cwnd + 5);
  }
}

SELFTEST(tcp_cubic, first_epoch_after_loss) {
  if (!cubic_defaults()) SELFTEST_SKIP("booted with other tcp_cubic parameters");
  cubic_sock s(100, TCP_INFINITE_SSTHRESH);
  ASSERT_TRUE(s.tp);
  EXPECT_EQ(cubic_beta_scale, 15u);
  EXPECT_EQ(cubic_cube_rtt_scale, 410u);
  EXPECT_EQ(cubic_cube_factor, 2681735677ull);
  s.tp->snd_ssthresh = cubic_ops.ssthresh(s.sk);
  s.tp->snd_cwnd = s.tp->snd_ssthresh;  // 70, in congestion avoidance
  cubic_ops.cong_avoid(s.sk, 1, 1);
  EXPECT_EQ(s.ca->bic_K, 4316u);  // cbrt(2681735677 * 30), about 4.2 s
  EXPECT_EQ(s.ca->bic_origin_point, 100u);
  EXPECT_EQ(s.ca->epoch_start, tcp_time_stamp());
  // Far below the curve's centre: growth is slow but at most every 2 ACKs.
  EXPECT_TRUE(s.ca->cnt >= 2);
}

SELFTEST(tcp_cubic, growth_before_any_loss) {
  bool capped = true;
  for (u32 cwnd = 10; cwnd <= 2000; cwnd += 37) {
    cubic_sock s(cwnd, cwnd);  // congestion avoidance, no loss recorded
    if (!s.tp) break;
    cubic_ops.cong_avoid(s.sk, 1, 1);
    if (s.ca->cnt > 20 || s.ca->cnt < 2) capped = false;
  }
  EXPECT_TRUE(capped);
}

SELFTEST(tcp_cubic, hystart_delay_rule) {
  int detect = cubic_hystart_detect;
  cubic_hystart_detect = HYSTART_DELAY;
  // The minimum RTT, then eight samples of a round, then one more that
  // applies the rule: the bound is an eighth of the minimum, 4 to 16 ms.
  struct {
    s32 min_us, sample_us;
    bool ends;
  } cases[] = {
      {10000, 13900, false},   // 111 < 80 + 32 (the 4 ms floor)
      {10000, 14600, true},    // 116 > 112
      {80000, 89000, false},   // 712 < 640 + 80
      {80000, 91000, true},    // 728 > 720
      {250000, 265900, false}, // 2127 < 2000 + 128 (the 16 ms ceiling)
      {250000, 266200, true},  // 2129 > 2128
  };
  for (auto &c : cases) {
    cubic_sock s(20, TCP_INFINITE_SSTHRESH);
    ASSERT_TRUE(s.tp);
    s.ca->delay_min = (u32)(c.min_us * 8 / 1000);
    for (int i = 0; i < 9; i++) cubic_ops.pkts_acked(s.sk, 1, c.sample_us);
    bool ended = s.ca->found & HYSTART_DELAY;
    if (ended != c.ends) selftest_fail(__st, __FILE__, __LINE__, "delay rule", (u64)c.sample_us, c.ends);
    EXPECT_EQ(s.tp->snd_ssthresh, c.ends ? 20u : TCP_INFINITE_SSTHRESH);
  }
  // Below the low window HyStart does nothing.
  cubic_sock small(10, TCP_INFINITE_SSTHRESH);
  ASSERT_TRUE(small.tp);
  small.ca->delay_min = 80;
  for (int i = 0; i < 9; i++) cubic_ops.pkts_acked(small.sk, 1, 30000);
  EXPECT_EQ(small.ca->found, 0);
  cubic_hystart_detect = detect;
}

SELFTEST(tcp_cubic, idle_moves_the_epoch) {
  cubic_sock s(50, 40);
  ASSERT_TRUE(s.tp);
  u32 now = tcp_time_stamp();
  s.ca->epoch_start = now - 2000;
  s.tp->lsndtime = now - 1000;  // 10 s without sending
  cubic_ops.cwnd_event(s.sk, TCP_CA_EV_TX_START);
  EXPECT_EQ(s.ca->epoch_start, now - 1000);
  // Never beyond now; other events and no epoch change nothing.
  s.ca->epoch_start = now - 500;
  cubic_ops.cwnd_event(s.sk, TCP_CA_EV_TX_START);
  EXPECT_EQ(s.ca->epoch_start, now);
  s.ca->epoch_start = now - 2000;
  cubic_ops.cwnd_event(s.sk, TCP_CA_EV_CWND_RESTART);
  EXPECT_EQ(s.ca->epoch_start, now - 2000);
  s.ca->epoch_start = 0;
  cubic_ops.cwnd_event(s.sk, TCP_CA_EV_TX_START);
  EXPECT_EQ(s.ca->epoch_start, 0u);
}

SELFTEST(tcp_cubic, beta_at_run_time) {
  if (!cubic_defaults()) SELFTEST_SKIP("booted with other tcp_cubic parameters");
  int beta = cubic_beta;
  cubic_beta = 512;
  cubic_sock s(100, TCP_INFINITE_SSTHRESH);
  ASSERT_TRUE(s.tp);
  EXPECT_EQ(cubic_ops.ssthresh(s.sk), 50u);
  // The friendliness scale was fixed at registration.
  EXPECT_EQ(cubic_beta_scale, 15u);
  cubic_beta = beta;
}

SELFTEST(tcp_cubic, cube_root_reference_values) {
  // Reference values of the table-and-Newton root: exact on cubes, within
  // 0.01 % of the real root for large values.
  struct {
    u64 a;
    u32 root;
  } cases[] = {
      {0, 0},          {1, 1},           {8, 2},           {27, 3},           {63, 4},
      {64, 4},         {1000, 10},       {4096, 16},       {1000000, 100},    {123456789, 497},
      {80452070310ull, 4316},            {1ull << 40, 10323},                 {1ull << 50, 104042},
  };
  for (auto &c : cases)
    if (cubic_root(c.a) != c.root) selftest_fail(__st, __FILE__, __LINE__, "cubic_root", cubic_root(c.a), c.root);
}

SELFTEST(tcp_cubic, registered_default_and_parameters) {
  ASSERT_TRUE(procfs_mount_once() == 0);
  ASSERT_TRUE(sysfs_mount_once() == 0);
  char buf[64];
  tcp_ca_get_default(buf);
  EXPECT_STREQ(buf, "cubic");
  EXPECT_STREQ(file_text("/proc/sys/net/ipv4/tcp_congestion_control", buf, sizeof buf), "cubic\n");
  EXPECT_STREQ(file_text("/proc/sys/net/ipv4/tcp_available_congestion_control", buf, sizeof buf), "cubic reno\n");
  EXPECT_STREQ(file_text("/proc/sys/net/ipv4/tcp_allowed_congestion_control", buf, sizeof buf), "cubic reno\n");
  // Restricting the allowed list leaves the default alone.
  EXPECT_EQ(file_put("/proc/sys/net/ipv4/tcp_allowed_congestion_control", "reno"), 4);
  EXPECT_STREQ(file_text("/proc/sys/net/ipv4/tcp_allowed_congestion_control", buf, sizeof buf), "reno\n");
  EXPECT_STREQ(file_text("/proc/sys/net/ipv4/tcp_congestion_control", buf, sizeof buf), "cubic\n");
  EXPECT_EQ(file_put("/proc/sys/net/ipv4/tcp_allowed_congestion_control", "cubic reno"), 10);
  struct {
    const char *name, *value;
    umode_t mode;
  } params[] = {
      {"fast_convergence", "1\n", 0644}, {"beta", "717\n", 0644},       {"initial_ssthresh", "0\n", 0644},
      {"bic_scale", "41\n", 0444},       {"tcp_friendliness", "1\n", 0644}, {"hystart", "1\n", 0644},
      {"hystart_detect", "3\n", 0644},   {"hystart_low_window", "16\n", 0644}, {"hystart_ack_delta", "2\n", 0644},
  };
  for (auto &p : params) {
    char path[96];
    snprintf(path, sizeof path, "/sys/module/tcp_cubic/parameters/%s", p.name);
    // A boot that set tcp_cubic.beta shows its own value.
    if (selftest_streq(p.name, "beta") && cubic_beta != 717) continue;
    EXPECT_STREQ(file_text(path, buf, sizeof buf), p.value);
    inode_stat st;
    if (vfs_stat(U(path), &st) == 0) EXPECT_EQ(st.mode & 07777, p.mode);
    else selftest_fail_str(__st, __FILE__, __LINE__, "stat", path, "");
  }
}

SELFTEST(tcp_cubic, beta_from_the_command_line) {
  if (!selftest_boot_option("tcp_cubic.beta=600")) SELFTEST_SKIP("booted without tcp_cubic.beta=600");
  char buf[16];
  ASSERT_TRUE(sysfs_mount_once() == 0);
  EXPECT_EQ(cubic_beta, 600);
  EXPECT_STREQ(file_text("/sys/module/tcp_cubic/parameters/beta", buf, sizeof buf), "600\n");
  // The friendliness scale follows the value at registration.
  EXPECT_EQ(cubic_beta_scale, 8u * (1024 + 600) / 3 / (1024 - 600));
  cubic_sock s(100, TCP_INFINITE_SSTHRESH);
  ASSERT_TRUE(s.tp);
  EXPECT_EQ(cubic_ops.ssthresh(s.sk), 58u);
}
