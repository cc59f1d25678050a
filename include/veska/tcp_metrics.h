// What TCP learned about a path beyond one connection: smoothed RTT and
// variance, threshold, window, reordering, the peer's last timestamp and
// the client's fast-open state. One record per (local, remote) address
// pair in a fixed-size hash; seeded into new connections, updated when
// they end, and shown over the generic-netlink family "tcp_metrics".
#pragma once
#include <veska/inetpeer.h>
#include <veska/rcupdate.h>
#include <veska/types.h>

struct sock;
struct request_sock;
struct dst_entry;
struct inet_timewait_sock;
struct net_namespace;
struct tfo_cookie;

// The values of a record; the lock bit n fixes value n to the route's.
enum tcp_metric_index : unsigned {
  TCP_METRIC_RTT = 0,     // microseconds x 8, as the socket's smoothed RTT
  TCP_METRIC_RTTVAR = 1,  // microseconds x 4, as its mean deviation
  TCP_METRIC_SSTHRESH = 2,
  TCP_METRIC_CWND = 3,
  TCP_METRIC_REORDERING = 4,
};
constexpr unsigned TCP_METRIC_MAX = 5;

// A record's fast-open cookie, laid out as the cookie record.
struct tcp_metrics_cookie {
  u8 val[16];
  s8 len;
  u8 exp;
};

struct tcp_fastopen_metrics {
  u16 mss;
  u16 syn_loss : 10, try_exp : 2, unused : 4;  // from the top bit down
  unsigned long last_syn_loss;  // jiffies
  tcp_metrics_cookie cookie;
};

struct tcp_metrics_entry {
  tcp_metrics_entry *tcpm_next;  // RCU-read chain
  inet_peer_addr tcpm_saddr;
  inet_peer_addr tcpm_daddr;
  unsigned long tcpm_stamp;  // jiffies
  u32 tcpm_ts;
  u32 tcpm_ts_stamp;  // wall-clock seconds, 0 = none
  u32 tcpm_lock;
  u32 tcpm_vals[TCP_METRIC_MAX];
  tcp_fastopen_metrics tcpm_fastopen;
  deferred_callback rcu;
};

struct tcpm_hash_bucket {
  tcp_metrics_entry *chain;
};

// The table and the base-2 logarithm of its size; "tcpmhash_entries="
// asks for a number of slots (0 = sized from memory).
extern tcpm_hash_bucket *tcp_metrics_hash;
extern unsigned tcp_metrics_hash_log;
extern unsigned long tcpmhash_entries;
// 1 when the option's number parsed.
int tcp_metrics_entries_option(char *text);

// Start-up: the per-namespace table and the genl family; failures halt.
void tcp_metrics_boot_init();
[[nodiscard]] int tcp_metrics_hash_init(net_namespace *net);
void tcp_metrics_net_exit(net_namespace *net);

tcp_metrics_entry *tcp_metrics_get(sock *sk, dst_entry *dst, bool create);
void tcp_metrics_load_from_route(tcp_metrics_entry *tm, const dst_entry *dst, bool fastopen_clear);
void tcp_metrics_init_socket(sock *sk);
void tcp_metrics_update_on_close(sock *sk);
bool tcp_peer_is_proven(request_sock *req, dst_entry *dst, bool paws_check, bool timestamps);
void tcp_fetch_timewait_stamp(sock *sk, dst_entry *dst);
bool tcp_metrics_remember_stamp(sock *sk);
bool tcp_metrics_tw_remember_stamp(inet_timewait_sock *tw);
void tcp_metrics_fastopen_get(sock *sk, u16 *mss, tfo_cookie *cookie, int *syn_loss, unsigned long *last_syn_loss);
void tcp_metrics_fastopen_set(sock *sk, u16 mss, tfo_cookie *cookie, bool syn_lost, u16 try_exp);
void tcp_metrics_flush_all(net_namespace *net);

// The genl family (its id is given at registration), its commands and
// attributes.
extern struct genl_family tcp_metrics_nl_family;
constexpr u8 TCP_METRICS_CMD_GET = 1, TCP_METRICS_CMD_DEL = 2;
constexpr u16 TCP_METRICS_ATTR_ADDR_IPV4 = 1, TCP_METRICS_ATTR_ADDR_IPV6 = 2, TCP_METRICS_ATTR_AGE = 3,
              TCP_METRICS_ATTR_TW_TSVAL = 4, TCP_METRICS_ATTR_TW_TS_STAMP = 5, TCP_METRICS_ATTR_VALS = 6,
              TCP_METRICS_ATTR_FOPEN_MSS = 7, TCP_METRICS_ATTR_FOPEN_SYN_DROPS = 8,
              TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS = 9, TCP_METRICS_ATTR_FOPEN_COOKIE = 10,
              TCP_METRICS_ATTR_SADDR_IPV4 = 11, TCP_METRICS_ATTR_SADDR_IPV6 = 12, TCP_METRICS_ATTR_MAX = 12;
// Inside the values nest: 1-5 in milliseconds or segments, 6-7 the raw RTT
// and variance.
constexpr u16 TCP_METRIC_ATTR_RTT_MS = 1, TCP_METRIC_ATTR_RTTVAR_MS = 2, TCP_METRIC_ATTR_SSTHRESH = 3,
              TCP_METRIC_ATTR_CWND = 4, TCP_METRIC_ATTR_REORDERING = 5, TCP_METRIC_ATTR_RTT_US = 6,
              TCP_METRIC_ATTR_RTTVAR_US = 7;
