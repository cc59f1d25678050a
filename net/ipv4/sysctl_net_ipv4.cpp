// The net/ipv4 settings that are neither per device, per route nor per
// fragment queue: a global table (mostly the transports' knobs) and the
// namespace's table, whose variables live in the namespace's IPv4 block.
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/inet_sock.h>
#include <veska/inet_timewait_sock.h>
#include <veska/inetpeer.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/slab.h>
#include <veska/sys.h>
#include <veska/sysctl.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_fastopen.h>

// Keeps the defaults of the IPv4 and transport settings and exposes them under net/ipv4 through
// two sysctl tables. At start-up ipv4_sysctl_register registers the global table, then the
// namespace operations, whose init callback registers the second table and allocates the
// reserved-port bitmap. Most rows give a generic handler the address of a plain int. The port and
// ping group ranges are pairs, so their own handlers work on a local copy and publish it under a
// sequence lock.
int sysctl_tcp_timestamps = 1, sysctl_tcp_window_scaling = 1, sysctl_tcp_sack = 1, sysctl_tcp_retrans_collapse = 1;
int sysctl_ip_default_ttl = 64;
int sysctl_tcp_syn_retries = 6, sysctl_tcp_synack_retries = 5;
int sysctl_tcp_max_orphans = 8192;
int sysctl_ip_early_demux = 1, sysctl_ip_dynaddr = 0;
int sysctl_tcp_keepalive_time = 7200 * HZ, sysctl_tcp_keepalive_probes = 9, sysctl_tcp_keepalive_intvl = 75 * HZ;
int sysctl_tcp_retries1 = 3, sysctl_tcp_retries2 = 15;
int sysctl_tcp_fin_timeout = 60 * HZ;
int sysctl_tcp_syncookies = 1, sysctl_tcp_fastopen = 1;
int sysctl_tcp_abort_on_overflow = 0, sysctl_tcp_stdurg = 0, sysctl_tcp_rfc1337 = 0;
int sysctl_tcp_max_syn_backlog = 256;
int sysctl_igmp_max_memberships = 20, sysctl_igmp_max_msf = 10, sysctl_igmp_qrv = 2;
// tcp_early_retrans_allowed asks for a reordering of exactly 3, so another default here also turns
// early retransmit off for sockets set up afterwards.
int sysctl_tcp_orphan_retries = 0, sysctl_tcp_fack = 1, sysctl_tcp_recovery = 1, sysctl_tcp_reordering = 3,
    sysctl_tcp_max_reordering = 300, sysctl_tcp_dsack = 1;
unsigned long sysctl_tcp_mem[3];
// tcp_init_sock takes entry 1 of this array and of sysctl_tcp_rmem as a new socket's buffer sizes,
// and tcp_sndbuf_grow caps growth at entry 2 here. They start at zero, so they must be filled
// before the first socket is set up.
int sysctl_tcp_wmem[3];
int sysctl_tcp_notsent_lowat = -1;
int sysctl_tcp_rmem[3];
// The pacing ratios are percentages of one window per round trip: tcp_pacing_rate_set uses 200,
// twice that rate, while the congestion window is below half of ssthresh, and 120 otherwise.
// tcp_min_rtt_wlen is in seconds; tcp_min_rtt_track multiplies it by 100, so 300 becomes 30,000
// ticks.
int sysctl_tcp_app_win = 31, sysctl_tcp_adv_win_scale = 1, sysctl_tcp_tw_reuse = 0, sysctl_tcp_frto = 2,
    sysctl_tcp_min_rtt_wlen = 300, sysctl_tcp_low_latency = 0, sysctl_tcp_nometrics_save = 0,
    sysctl_tcp_moderate_rcvbuf = 1, sysctl_tcp_tso_win_divisor = 3, sysctl_tcp_workaround_signed_windows = 0,
    sysctl_tcp_limit_output_bytes = 262144, sysctl_tcp_challenge_ack_limit = 1000,
    sysctl_tcp_slow_start_after_idle = 1, sysctl_tcp_thin_linear_timeouts = 0, sysctl_tcp_thin_dupack = 0,
    sysctl_tcp_early_retrans = 3, sysctl_tcp_min_tso_segs = 2, sysctl_tcp_pacing_ss_ratio = 200,
    sysctl_tcp_pacing_ca_ratio = 120, sysctl_tcp_autocorking = 1;
int sysctl_tcp_invalid_ratelimit = HZ / 2;
int sysctl_icmp_msgs_per_sec = 1000, sysctl_icmp_msgs_burst = 50;
unsigned long sysctl_udp_mem[3];
int sysctl_udp_rmem_min, sysctl_udp_wmem_min;
int sysctl_igmp_llm_reports = 1;

namespace {

// A row's extra1 and extra2 are pointers, so each bound needs an object that outlives the table.
// Rows share them: changing max_1000 moves the limit of both pacing ratios.
int zero = 0, one = 1, four = 4, thirty_one = 31, minus_thirty_one = -31, max_127 = 127, max_255 = 255,
    max_1000 = 1000, max_65535 = 65535;
int ip_local_port_range_min[2] = {1, 1};
int ip_local_port_range_max[2] = {65535, 65535};
// The lower limit of 0 refuses negative ids, so a write cannot store the (u32)-1 that the read
// side replaces by overflowgid.
int ip_ping_group_range_min[2] = {0, 0};
int ip_ping_group_range_max[2] = {0x7fffffff, 0x7fffffff};

// Takes no notice of the table it is given, so both range handlers read and change init_net.
net_namespace *table_net(const sysctl_table *) { return &init_net; }

// Both ranges are read as their sequence locks require: a writer may be
// halfway through a pair.
template <typename T>
void read_range(const seqlock_t *lock, const T *range, T *low, T *high) {
  // Until the loop ends, low and high may mix two writes. The reader takes no lock; it copies
  // again when a writer got in between.
  unsigned seq;
  do {
    seq = read_seqbegin(lock);
    *low = range[0];
    *high = range[1];
  } while (read_seqretry(lock, seq));
}

DEFINE_RATELIMIT_WINDOW(port_parity_rs, 5 * HZ, 10);

// The generic handler parses into a local pair, which is published only after the order check.
// Given the live array, it would let a reader see a new start beside an old end.
int ipv4_local_port_range(sysctl_table *table, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  net_namespace *net = table_net(table);
  int range[2];
  read_range(&net->ipv4.ip_local_ports.lock, net->ipv4.ip_local_ports.range, &range[0], &range[1]);
  // Only the mode comes from the registered row; data, length and bounds are those of the local
  // pair.
  sysctl_table tmp = {.procname = nullptr, .data = range, .maxlen = sizeof(range), .mode = table->mode,
                      .child = nullptr, .proc_handler = nullptr, .poll = nullptr,
                      .extra1 = ip_local_port_range_min, .extra2 = ip_local_port_range_max};
  int ret = proc_dointvec_minmax(&tmp, write, ubuf, lenp, ppos);
  if (write && ret == 0) {
    // Equal ends pass and give a range of one port; 50000 40000 is refused and the live range
    // stays as it was.
    if (range[1] < range[0]) return -EINVAL;
    set_local_port_range(net, range);
  }
  return ret;
}

bool gid_valid(int gid) { return gid >= 0 && gid != -1; }

// Works like the port range handler, but a reversed pair is not an error: it is stored as an empty
// range and the write succeeds. Only what proc_dointvec_minmax refuses reaches the caller as a
// failure.
int ipv4_ping_group_range(sysctl_table *table, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  net_namespace *net = table_net(table);
  u32 low, high;
  read_range(&net->ipv4.ping_group_range.lock, net->ipv4.ping_group_range.range, &low, &high);
  // An id stored as (u32)-1 would come out as a negative int, outside the limits below, so
  // overflowgid stands in for it.
  int range[2] = {low == (u32)-1 ? overflowgid : (int)low, high == (u32)-1 ? overflowgid : (int)high};
  sysctl_table tmp = {.procname = nullptr, .data = range, .maxlen = sizeof(range), .mode = table->mode,
                      .child = nullptr, .proc_handler = nullptr, .poll = nullptr,
                      .extra1 = ip_ping_group_range_min, .extra2 = ip_ping_group_range_max};
  int ret = proc_dointvec_minmax(&tmp, write, ubuf, lenp, ppos);
  if (write && ret == 0) {
    u32 nl = (u32)range[0], nh = (u32)range[1];
    // Writing 200 100 passes the limits one by one but is reversed, so 1 0 is stored. No id
    // satisfies 1 <= id <= 0, which makes the range empty.
    if (!gid_valid(range[0]) || !gid_valid(range[1]) || range[1] < range[0]) {
      nl = 1;
      nh = 0;
    }
    write_seqlock(&net->ipv4.ping_group_range.lock);
    net->ipv4.ping_group_range.range[0] = nl;
    net->ipv4.ping_group_range.range[1] = nh;
    write_sequnlock(&net->ipv4.ping_group_range.lock);
  }
  return ret;
}

// The length is fixed at sizeof(int), so var must be a plain int with static storage. No bounds
// are set, hence handlers that need none.
#define INT_ROW(name, var, handler) \
  {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .child = nullptr, \
   .proc_handler = handler, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr}
// A null lo or hi leaves that side open: tcp_retries1 has only the upper limit 255, igmp_qrv only
// the lower limit 1. An out-of-range write fails and the variable keeps its value.
#define BOUNDED_ROW(name, var, lo, hi) \
  {.procname = name, .data = &(var), .maxlen = sizeof(int), .mode = 0644, .child = nullptr, \
   .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = lo, .extra2 = hi}
// var must be the array itself, since sizeof a pointer would give the wrong length;
// sysctl_tcp_wmem gives 12 bytes for three ints. The handler has to match the element type.
#define VEC_ROW(name, var, handler, lo) \
  {.procname = name, .data = (var), .maxlen = sizeof(var), .mode = 0644, .child = nullptr, \
   .proc_handler = handler, .poll = nullptr, .extra1 = lo, .extra2 = nullptr}

// The empty row marks the end, so new rows go before it. The handler sets the unit: the jiffies
// rows take seconds and tcp_invalid_ratelimit takes milliseconds, both kept as ticks, so 60
// written to tcp_fin_timeout is stored as 60 * HZ. Rows with null data leave it to their own
// handler to find the value.
sysctl_table ipv4_table[] = {
    INT_ROW("tcp_timestamps", sysctl_tcp_timestamps, proc_dointvec),
    INT_ROW("tcp_window_scaling", sysctl_tcp_window_scaling, proc_dointvec),
    INT_ROW("tcp_sack", sysctl_tcp_sack, proc_dointvec),
    INT_ROW("tcp_retrans_collapse", sysctl_tcp_retrans_collapse, proc_dointvec),
    BOUNDED_ROW("ip_default_ttl", sysctl_ip_default_ttl, &one, &max_255),
    BOUNDED_ROW("tcp_syn_retries", sysctl_tcp_syn_retries, &one, &max_127),
    INT_ROW("tcp_synack_retries", sysctl_tcp_synack_retries, proc_dointvec),
    INT_ROW("tcp_max_orphans", sysctl_tcp_max_orphans, proc_dointvec),
    INT_ROW("tcp_max_tw_buckets", tcp_death_row.sysctl_max_tw_buckets, proc_dointvec),
    INT_ROW("ip_early_demux", sysctl_ip_early_demux, proc_dointvec),
    INT_ROW("ip_dynaddr", sysctl_ip_dynaddr, proc_dointvec),
    INT_ROW("tcp_keepalive_time", sysctl_tcp_keepalive_time, proc_dointvec_jiffies),
    INT_ROW("tcp_keepalive_probes", sysctl_tcp_keepalive_probes, proc_dointvec),
    INT_ROW("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl, proc_dointvec_jiffies),
    BOUNDED_ROW("tcp_retries1", sysctl_tcp_retries1, nullptr, &max_255),
    INT_ROW("tcp_retries2", sysctl_tcp_retries2, proc_dointvec),
    INT_ROW("tcp_fin_timeout", sysctl_tcp_fin_timeout, proc_dointvec_jiffies),
    INT_ROW("tcp_syncookies", sysctl_tcp_syncookies, proc_dointvec),
    INT_ROW("tcp_fastopen", sysctl_tcp_fastopen, proc_dointvec),
    {.procname = "tcp_fastopen_key", .data = nullptr, .maxlen = 42, .mode = 0600, .child = nullptr,
     .proc_handler = proc_tcp_fastopen_key, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    INT_ROW("tcp_tw_recycle", tcp_death_row.sysctl_tw_recycle, proc_dointvec),
    INT_ROW("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow, proc_dointvec),
    INT_ROW("tcp_stdurg", sysctl_tcp_stdurg, proc_dointvec),
    INT_ROW("tcp_rfc1337", sysctl_tcp_rfc1337, proc_dointvec),
    INT_ROW("tcp_max_syn_backlog", sysctl_tcp_max_syn_backlog, proc_dointvec),
    INT_ROW("igmp_max_memberships", sysctl_igmp_max_memberships, proc_dointvec),
    INT_ROW("igmp_max_msf", sysctl_igmp_max_msf, proc_dointvec),
    BOUNDED_ROW("igmp_qrv", sysctl_igmp_qrv, &one, nullptr),
    INT_ROW("inet_peer_threshold", inet_peer_threshold, proc_dointvec),
    INT_ROW("inet_peer_minttl", inet_peer_minttl, proc_dointvec_jiffies),
    INT_ROW("inet_peer_maxttl", inet_peer_maxttl, proc_dointvec_jiffies),
    INT_ROW("tcp_orphan_retries", sysctl_tcp_orphan_retries, proc_dointvec),
    INT_ROW("tcp_fack", sysctl_tcp_fack, proc_dointvec),
    INT_ROW("tcp_recovery", sysctl_tcp_recovery, proc_dointvec),
    INT_ROW("tcp_reordering", sysctl_tcp_reordering, proc_dointvec),
    INT_ROW("tcp_max_reordering", sysctl_tcp_max_reordering, proc_dointvec),
    INT_ROW("tcp_dsack", sysctl_tcp_dsack, proc_dointvec),
    VEC_ROW("tcp_mem", sysctl_tcp_mem, proc_doulongvec_minmax, nullptr),
    VEC_ROW("tcp_wmem", sysctl_tcp_wmem, proc_dointvec_minmax, &one),
    INT_ROW("tcp_notsent_lowat", sysctl_tcp_notsent_lowat, proc_dointvec),
    VEC_ROW("tcp_rmem", sysctl_tcp_rmem, proc_dointvec_minmax, &one),
    INT_ROW("tcp_app_win", sysctl_tcp_app_win, proc_dointvec),
    BOUNDED_ROW("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, &minus_thirty_one, &thirty_one),
    INT_ROW("tcp_tw_reuse", sysctl_tcp_tw_reuse, proc_dointvec),
    INT_ROW("tcp_frto", sysctl_tcp_frto, proc_dointvec),
    INT_ROW("tcp_min_rtt_wlen", sysctl_tcp_min_rtt_wlen, proc_dointvec),
    INT_ROW("tcp_low_latency", sysctl_tcp_low_latency, proc_dointvec),
    INT_ROW("tcp_no_metrics_save", sysctl_tcp_nometrics_save, proc_dointvec),
    INT_ROW("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf, proc_dointvec),
    INT_ROW("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor, proc_dointvec),
    {.procname = "tcp_congestion_control", .data = nullptr, .maxlen = TCP_CA_NAME_MAX, .mode = 0644,
     .child = nullptr, .proc_handler = proc_tcp_congestion_control, .poll = nullptr, .extra1 = nullptr,
     .extra2 = nullptr},
    INT_ROW("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows, proc_dointvec),
    INT_ROW("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes, proc_dointvec),
    INT_ROW("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit, proc_dointvec),
    INT_ROW("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle, proc_dointvec),
    {.procname = "tcp_available_congestion_control", .data = nullptr, .maxlen = 2048, .mode = 0444,
     .child = nullptr, .proc_handler = proc_tcp_available_congestion_control, .poll = nullptr,
     .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "tcp_allowed_congestion_control", .data = nullptr, .maxlen = 2048, .mode = 0644,
     .child = nullptr, .proc_handler = proc_tcp_allowed_congestion_control, .poll = nullptr,
     .extra1 = nullptr, .extra2 = nullptr},
    INT_ROW("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts, proc_dointvec),
    INT_ROW("tcp_thin_dupack", sysctl_tcp_thin_dupack, proc_dointvec),
    BOUNDED_ROW("tcp_early_retrans", sysctl_tcp_early_retrans, &zero, &four),
    BOUNDED_ROW("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, &one, &max_65535),
    BOUNDED_ROW("tcp_pacing_ss_ratio", sysctl_tcp_pacing_ss_ratio, &zero, &max_1000),
    BOUNDED_ROW("tcp_pacing_ca_ratio", sysctl_tcp_pacing_ca_ratio, &zero, &max_1000),
    BOUNDED_ROW("tcp_autocorking", sysctl_tcp_autocorking, &zero, &one),
    INT_ROW("tcp_invalid_ratelimit", sysctl_tcp_invalid_ratelimit, proc_dointvec_ms_jiffies),
    BOUNDED_ROW("icmp_msgs_per_sec", sysctl_icmp_msgs_per_sec, &zero, nullptr),
    BOUNDED_ROW("icmp_msgs_burst", sysctl_icmp_msgs_burst, &zero, nullptr),
    VEC_ROW("udp_mem", sysctl_udp_mem, proc_doulongvec_minmax, nullptr),
    BOUNDED_ROW("udp_rmem_min", sysctl_udp_rmem_min, &one, nullptr),
    BOUNDED_ROW("udp_wmem_min", sysctl_udp_wmem_min, &one, nullptr),
    {}};

#define NS_ROW(name, field, handler) INT_ROW(name, init_net.ipv4.field, handler)

// The two range rows name their arrays, but their handlers go through table_net and use neither
// data nor maxlen. The reserved ports row holds the address of the bitmap pointer, since the
// bitmap is allocated later, and its maxlen counts bits, one per port.
sysctl_table ipv4_net_table[] = {
    NS_ROW("icmp_echo_ignore_all", sysctl_icmp_echo_ignore_all, proc_dointvec),
    NS_ROW("icmp_echo_ignore_broadcasts", sysctl_icmp_echo_ignore_broadcasts, proc_dointvec),
    NS_ROW("icmp_ignore_bogus_error_responses", sysctl_icmp_ignore_bogus_error_responses, proc_dointvec),
    NS_ROW("icmp_errors_use_inbound_ifaddr", sysctl_icmp_errors_use_inbound_ifaddr, proc_dointvec),
    NS_ROW("icmp_ratelimit", sysctl_icmp_ratelimit, proc_dointvec_ms_jiffies),
    NS_ROW("icmp_ratemask", sysctl_icmp_ratemask, proc_dointvec),
    {.procname = "ping_group_range", .data = &init_net.ipv4.ping_group_range.range, .maxlen = 8, .mode = 0644,
     .child = nullptr, .proc_handler = ipv4_ping_group_range, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    NS_ROW("tcp_ecn", sysctl_tcp_ecn, proc_dointvec),
    NS_ROW("tcp_ecn_fallback", sysctl_tcp_ecn_fallback, proc_dointvec),
    {.procname = "ip_local_port_range", .data = &init_net.ipv4.ip_local_ports.range, .maxlen = 8, .mode = 0644,
     .child = nullptr, .proc_handler = ipv4_local_port_range, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {.procname = "ip_local_reserved_ports", .data = &init_net.ipv4.sysctl_local_reserved_ports, .maxlen = 65536,
     .mode = 0644, .child = nullptr, .proc_handler = sysctl_bitmap_handler, .poll = nullptr, .extra1 = nullptr,
     .extra2 = nullptr},
    NS_ROW("ip_no_pmtu_disc", sysctl_ip_no_pmtu_disc, proc_dointvec),
    NS_ROW("ip_forward_use_pmtu", sysctl_ip_fwd_use_pmtu, proc_dointvec),
    NS_ROW("ip_nonlocal_bind", sysctl_ip_nonlocal_bind, proc_dointvec),
    NS_ROW("fwmark_reflect", sysctl_fwmark_reflect, proc_dointvec),
    NS_ROW("tcp_fwmark_accept", sysctl_tcp_fwmark_accept, proc_dointvec),
    NS_ROW("tcp_mtu_probing", sysctl_tcp_mtu_probing, proc_dointvec),
    NS_ROW("tcp_base_mss", sysctl_tcp_base_mss, proc_dointvec),
    NS_ROW("tcp_probe_threshold", sysctl_tcp_probe_threshold, proc_dointvec),
    NS_ROW("tcp_probe_interval", sysctl_tcp_probe_interval, proc_dointvec),
    INT_ROW("igmp_link_local_mcast_reports", sysctl_igmp_llm_reports, proc_dointvec),
    {}};

sysctl_table_header *ipv4_hdr;

int ipv4_sysctl_init_net(net_namespace *net) { return ipv4_net_sysctl_init(net); }

pernet_ops ipv4_sysctl_ops = {
    .list = {}, .init = ipv4_sysctl_init_net, .exit = nullptr, .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

// Does not check the order or limits of the pair: the caller must have done so, as
// ipv4_local_port_range does.
void set_local_port_range(net_namespace *net, int range[2]) {
  // The lowest bit of the XOR is 0 when both ends are odd or both even: 32768 and 61000 draw the
  // message, 32768 and 60999 do not.
  bool same_parity = !((range[0] ^ range[1]) & 1);
  write_seqlock(&net->ipv4.ip_local_ports.lock);
  // Tested and set under the write lock, so two writers cannot both be first. The flag is set even
  // when the rate limit swallows the message, so a namespace gets one chance to warn.
  if (same_parity && !net->ipv4.ip_local_ports_warned) {
    net->ipv4.ip_local_ports_warned = true;
    if (__ratelimit(&port_parity_rs)) pr_err("ip_local_port_range: prefer different parity for start/end values.\n");
  }
  net->ipv4.ip_local_ports.range[0] = range[0];
  net->ipv4.ip_local_ports.range[1] = range[1];
  write_sequnlock(&net->ipv4.ip_local_ports.lock);
}

// Leaves the namespace with both the table and the bitmap or with neither, so a caller that sees
// an error has nothing to undo.
int ipv4_net_sysctl_init(net_namespace *net) {
  net->ipv4.ipv4_hdr = register_net_sysctl(net, "net/ipv4", ipv4_net_table);
  if (!net->ipv4.ipv4_hdr) return -ENOMEM;
  // One bit for each of the 65536 ports, 8192 bytes; zeroed, so no port starts out reserved.
  net->ipv4.sysctl_local_reserved_ports = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
  if (!net->ipv4.sysctl_local_reserved_ports) {
    unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
    net->ipv4.ipv4_hdr = nullptr;
    return -ENOMEM;
  }
  return 0;
}

// The global table goes in first and comes out again if the namespace part fails. A failure is
// reported as -ENOMEM, whatever register_pernet_subsys returned.
int ipv4_sysctl_register() {
  ipv4_hdr = register_net_sysctl(&init_net, "net/ipv4", ipv4_table);
  if (!ipv4_hdr) return -ENOMEM;
  if (register_pernet_subsys(&ipv4_sysctl_ops)) {
    unregister_net_sysctl_table(ipv4_hdr);
    ipv4_hdr = nullptr;
    return -ENOMEM;
  }
  return 0;
}

int ip_misc_proc_init() { return 0; }

namespace {
// After the stack's own start-up, so that the tables appear with it.
int sysctl_ipv4_init() { return ipv4_sysctl_register(); }
}  // namespace
device_initcall(sysctl_ipv4_init);
