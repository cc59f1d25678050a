// The settings under /proc/sys/net/ipv4 that are neither per device, per
// route nor per fragment queue: the global ones as variables here, the
// per-namespace ones in the namespace's IPv4 block. Each is read by its
// owner at the moment of use. Start-up of the tables runs after inet_init.
#pragma once
#include <veska/types.h>

struct net_namespace;

// The global table, in its order.
extern int sysctl_tcp_timestamps, sysctl_tcp_window_scaling, sysctl_tcp_sack, sysctl_tcp_retrans_collapse;
extern int sysctl_ip_default_ttl;
extern int sysctl_tcp_syn_retries, sysctl_tcp_synack_retries;
extern int sysctl_tcp_max_orphans;  // tcp_max_tw_buckets is the time-wait death row's
extern int sysctl_ip_early_demux, sysctl_ip_dynaddr;
extern int sysctl_tcp_keepalive_time, sysctl_tcp_keepalive_probes, sysctl_tcp_keepalive_intvl;  // time, interval in ticks
extern int sysctl_tcp_retries1, sysctl_tcp_retries2;
extern int sysctl_tcp_fin_timeout;  // ticks
extern int sysctl_tcp_syncookies, sysctl_tcp_fastopen;
extern int sysctl_tcp_abort_on_overflow, sysctl_tcp_stdurg, sysctl_tcp_rfc1337;
extern int sysctl_tcp_max_syn_backlog;
extern int sysctl_igmp_max_memberships, sysctl_igmp_max_msf, sysctl_igmp_qrv;
// (inet_peer_threshold, inet_peer_minttl and inet_peer_maxttl are the peer store's.)
extern int sysctl_tcp_orphan_retries, sysctl_tcp_fack, sysctl_tcp_recovery, sysctl_tcp_reordering,
    sysctl_tcp_max_reordering, sysctl_tcp_dsack;
extern unsigned long sysctl_tcp_mem[3];
extern int sysctl_tcp_wmem[3];
extern int sysctl_tcp_notsent_lowat;
extern int sysctl_tcp_rmem[3];
extern int sysctl_tcp_app_win, sysctl_tcp_adv_win_scale, sysctl_tcp_tw_reuse, sysctl_tcp_frto,
    sysctl_tcp_min_rtt_wlen, sysctl_tcp_low_latency, sysctl_tcp_nometrics_save, sysctl_tcp_moderate_rcvbuf,
    sysctl_tcp_tso_win_divisor, sysctl_tcp_workaround_signed_windows, sysctl_tcp_limit_output_bytes,
    sysctl_tcp_challenge_ack_limit, sysctl_tcp_slow_start_after_idle, sysctl_tcp_thin_linear_timeouts,
    sysctl_tcp_thin_dupack, sysctl_tcp_early_retrans, sysctl_tcp_min_tso_segs, sysctl_tcp_pacing_ss_ratio,
    sysctl_tcp_pacing_ca_ratio, sysctl_tcp_autocorking;
extern int sysctl_tcp_invalid_ratelimit;  // ticks
extern int sysctl_icmp_msgs_per_sec, sysctl_icmp_msgs_burst;
extern unsigned long sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min, sysctl_udp_wmem_min;
// The per-namespace table's one global row.
extern int sysctl_igmp_llm_reports;
// The two global fragment settings (the reassembly code registers them).
extern int sysctl_ipfrag_max_dist, sysctl_ipfrag_secret_interval;

// Start-up (after inet_init): the global table and the per-namespace one.
[[nodiscard]] int ipv4_sysctl_register();
[[nodiscard]] int ipv4_net_sysctl_init(net_namespace *net);
int ip_misc_proc_init();

// Stores a new local port range (read with inet_get_local_port_range),
// warning once per namespace when both ends have the same parity.
void set_local_port_range(net_namespace *net, int range[2]);
