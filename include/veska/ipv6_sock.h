// IPv6 sockets: the IPv6 part every AF_INET6 socket carries
// (`ipv6_sock_info`), the family's socket switch and socket calls, the
// datagram helpers shared by UDP, UDP-Lite, raw and ping sockets (connect,
// ancillary data, the error queue), and the UDP transport over IPv6.
#pragma once
#include <veska/addrconf.h>
#include <veska/mcast6.h>
#include <veska/icmpv6.h>
#include <veska/ip6_route.h>
#include <veska/byteorder.h>
#include <veska/compiler.h>
#include <veska/flow6.h>
#include <veska/inet_sock.h>
#include <veska/ipv6.h>
#include <veska/list.h>
#include <veska/net.h>
#include <veska/sock.h>
#include <veska/types.h>
#include <veska/udp.h>

struct seq_file;
struct dst_entry;
struct ipv6_mc_membership;
struct ipv6_sock_anycast;
struct ip6_fl_sock_link;
struct ip6_fl_entry;
struct udp_table;

constexpr int SOL_IPV6 = 41, SOL_ICMPV6 = 58;

// The user's IPv6 socket address; 24 bytes are enough without a scope id.
struct sockaddr_in6 {
  u16 sin6_family;
  be16 sin6_port;
  be32 sin6_flowinfo;
  in6_addr sin6_addr;
  u32 sin6_scope_id;
};
static_assert(sizeof(sockaddr_in6) == 28);
constexpr int SIN6_LEN_RFC2133 = 24;

struct in6_pktinfo {
  in6_addr ipi6_addr;
  int ipi6_ifindex;
};
static_assert(sizeof(in6_pktinfo) == 20);

struct ip6_mtuinfo {
  sockaddr_in6 ip6m_addr;
  u32 ip6m_mtu;
};
static_assert(sizeof(ip6_mtuinfo) == 32);

// Level-41 option numbers, which are also the ancillary-data types.
enum : int {
  IPV6_ADDRFORM = 1,
  IPV6_2292PKTINFO = 2,
  IPV6_2292HOPOPTS = 3,
  IPV6_2292DSTOPTS = 4,
  IPV6_2292RTHDR = 5,
  IPV6_2292PKTOPTIONS = 6,
  IPV6_CHECKSUM = 7,
  IPV6_2292HOPLIMIT = 8,
  IPV6_NEXTHOP = 9,
  IPV6_FLOWINFO = 11,
  IPV6_UNICAST_HOPS = 16,
  IPV6_MULTICAST_IF = 17,
  IPV6_MULTICAST_HOPS = 18,
  IPV6_MULTICAST_LOOP = 19,
  IPV6_ADD_MEMBERSHIP = 20,
  IPV6_DROP_MEMBERSHIP = 21,
  IPV6_ROUTER_ALERT = 22,
  IPV6_MTU_DISCOVER = 23,
  IPV6_MTU = 24,
  IPV6_RECVERR = 25,
  IPV6_V6ONLY = 26,
  IPV6_JOIN_ANYCAST = 27,
  IPV6_LEAVE_ANYCAST = 28,
  IPV6_FLOWLABEL_MGR = 32,
  IPV6_FLOWINFO_SEND = 33,
  IPV6_IPSEC_POLICY = 34,
  IPV6_XFRM_POLICY = 35,
  IPV6_RECVPKTINFO = 49,
  IPV6_PKTINFO = 50,
  IPV6_RECVHOPLIMIT = 51,
  IPV6_HOPLIMIT = 52,
  IPV6_RECVHOPOPTS = 53,
  // 54 IPV6_HOPOPTS, 55 IPV6_RTHDRDSTOPTS, 57 IPV6_RTHDR, 59 IPV6_DSTOPTS (ipv6.h)
  IPV6_RECVRTHDR = 56,
  IPV6_RECVDSTOPTS = 58,
  IPV6_RECVPATHMTU = 60,
  IPV6_PATHMTU = 61,
  IPV6_DONTFRAG = 62,
  IPV6_RECVTCLASS = 66,
  IPV6_TCLASS = 67,
  IPV6_AUTOFLOWLABEL = 70,
  IPV6_ADDR_PREFERENCES = 72,
  IPV6_MINHOPCOUNT = 73,
  IPV6_ORIGDSTADDR = 74,
  IPV6_TRANSPARENT = 75,
  IPV6_UNICAST_IF = 76,
};
constexpr int IPV6_RECVORIGDSTADDR = IPV6_ORIGDSTADDR;

// Receive-option bits (`ipv6_sock_info::rxopt`), most significant first.
constexpr u16 RXOPT_SRCRT = 0x8000, RXOPT_OSRCRT = 0x4000, RXOPT_RXINFO = 0x2000, RXOPT_RXOINFO = 0x1000,
              RXOPT_RXHLIM = 0x0800, RXOPT_RXOHLIM = 0x0400, RXOPT_HOPOPTS = 0x0200, RXOPT_OHOPOPTS = 0x0100,
              RXOPT_DSTOPTS = 0x0080, RXOPT_ODSTOPTS = 0x0040, RXOPT_RXFLOW = 0x0020, RXOPT_RXTCLASS = 0x0010,
              RXOPT_RXPMTU = 0x0008, RXOPT_RXORIGDSTADDR = 0x0004;

// Source-address preferences (option 72); the first two come with the
// address selection.
constexpr unsigned IPV6_PREFER_SRC_COA = 0x4,
                   IPV6_PREFER_SRC_HOME = 0x400, IPV6_PREFER_SRC_CGA = 0x8, IPV6_PREFER_SRC_NONCGA = 0x800;

// The corked datagram's own copy of its options, hop limit and traffic
// class, and the flow key it was corked with.
struct ipv6_cork {
  ipv6_tx_opts *opt;
  u8 hop_limit;
  u8 tclass;
  flow6 fl;
};

// The IPv6 part of a socket: the last bytes of every IPv6 transport's
// socket record, reached through `inet_sock::pinet6`.
struct ipv6_sock_info {
  in6_addr saddr;  // the source once bound or connected
  struct {
    in6_addr addr;
    int ifindex;
  } sticky_pktinfo;
  // The addresses the cached route was last validated for.
  const in6_addr *daddr_cache;
  const in6_addr *saddr_cache;
  be32 flow_label;  // label and traffic-class bits to send with
  u32 frag_size;    // 0: the path MTU
  s16 hop_limit;    // -1: the route's
  s16 mcast_hops;
  int ucast_oif;
  int mcast_oif;
  u16 rxopt;  // RXOPT_*; 0 when nothing is asked for
  // recverr, sndflow, repflow, pmtudisc (3), srcprefs (3), dontfrag,
  // autoflowlabel, mc_loop
  u16 recverr : 1, sndflow : 1, repflow : 1, pmtudisc : 3, srcprefs : 3, dontfrag : 1, autoflowlabel : 1,
      mc_loop : 1;
  u8 min_hopcount;
  u8 tclass;
  be32 rcv_flowinfo;  // of the last received packet, for reflection
  u32 dst_cookie;
  u32 rx_dst_cookie;
  ipv6_mc_membership *ipv6_mc_list;
  ipv6_sock_anycast *ipv6_ac_list;
  ip6_fl_sock_link *ipv6_fl_list;
  ipv6_tx_opts *opt;  // read under RCU, replaced under the socket lock
  skbuff *pktoptions;  // the last packet with received options
  skbuff *rxpmtu;      // the held path-MTU notice
  ipv6_cork cork;
};

static inline ipv6_sock_info *inet6_sk(const sock *sk) { return inet_sk(sk)->pinet6; }
// The IPv6 part only full sockets have; none for a time-wait or request
// socket, and none for an IPv4 socket.
static inline ipv6_sock_info *inet6_sk_full(const sock *sk) {
  if (sk->sk_state == 6 || sk->sk_state == 12) return nullptr;
  return inet_sk(sk)->pinet6;
}
static inline in6_addr *sk_v6_rcv(sock *sk) { return (in6_addr *)sk->sk_v6_rcv_saddr; }
static inline in6_addr *sk_v6_dst(sock *sk) { return (in6_addr *)sk->sk_v6_daddr; }
static inline const in6_addr *sk_v6_rcv(const sock *sk) { return (const in6_addr *)sk->sk_v6_rcv_saddr; }
static inline const in6_addr *sk_v6_dst(const sock *sk) { return (const in6_addr *)sk->sk_v6_daddr; }

// Address helpers of the socket layer.
static inline void ipv6_addr_set_v4mapped(be32 addr, in6_addr *v4mapped) {
  v4mapped->s6_addr32[0] = be32{};
  v4mapped->s6_addr32[1] = be32{};
  v4mapped->s6_addr32[2] = cpu_to_be32(0x0000ffff);
  v4mapped->s6_addr32[3] = addr;
}
// Link-local, or multicast of interface-local or link-local scope: the
// address means nothing without an interface.
static inline bool ipv6_addr_needs_scope(const in6_addr *a) {
  if (ipv6_addr_linklocal(a)) return true;
  return ipv6_addr_is_multicast(a) &&
         (ipv6_addr_mc_scope(a) == IPV6_ADDR_SCOPE_NODELOCAL || ipv6_addr_mc_scope(a) == IPV6_ADDR_SCOPE_LINKLOCAL);
}
static inline bool ipv6_addr_is_v4mapped_any(const in6_addr *a) {
  return ipv6_addr_v4mapped(a) && !a->s6_addr32[3].raw;
}
// The traffic class and flow label of a flow word.
static inline be32 ip6_make_flowinfo(unsigned tclass, be32 flowlabel) {
  return cpu_to_be32(tclass << 20 | be32_to_cpu(flowlabel));
}

// The socket switch.
constexpr unsigned SOCK_SWITCH_TYPES = 11;
constexpr u8 SOCK_SWITCH_REUSE = 0x01, SOCK_SWITCH_PERMANENT = 0x02, SOCK_SWITCH_ICSK = 0x04;
struct sock_switch_entry {
  list_head list;
  u16 type;
  u16 protocol;  // 0 serves any protocol asked for
  proto *prot;
  const sock_family_ops *ops;
  u8 flags;
};
[[nodiscard]] int inet6_register_protosw(sock_switch_entry *p);
void inet6_unregister_protosw(sock_switch_entry *p);

extern const sock_family inet6_family;
extern const sock_family_ops inet6_datagram_socket_ops, inet6_stream_socket_ops;
[[nodiscard]] int inet6_socket_create(net_namespace *net, socket *so, int protocol, int kern);
int inet6_bind(socket *so, sockaddr *uaddr, int addr_len);
int inet6_release(socket *so);
int inet6_getname(socket *so, sockaddr *uaddr, int *uaddr_len, int peer);
int inet6_ioctl(socket *so, unsigned int cmd, unsigned long arg);
void inet6_destroy_sock(sock *sk);
int inet6_sk_rebuild_header(sock *sk);
// Whether the socket's own multicast sends loop back (option 19).
bool sk_mc_loop_inet6(const sock *sk);
bool ipv6_opt_accepted(const sock *sk, const skbuff *skb, const ip6_skb_cb *opt);

// Boot parameters.
extern int ipv6_disable, ipv6_disable_ipv6_param, ipv6_autoconf_param;

// Services for code that must work without IPv6 being started: null until
// start-up sets it.
struct neigh_table;
struct ipv6_stub_ops {
  int (*ipv6_sock_mc_join)(sock *sk, int ifindex, const in6_addr *addr);
  int (*ipv6_sock_mc_drop)(sock *sk, int ifindex, const in6_addr *addr);
  int (*ipv6_dst_lookup)(net_namespace *net, sock *sk, dst_entry **dst, flow6 *fl6);
  void (*udpv6_encap_enable)();
  void (*ndisc_na_send)(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr, bool router,
                        bool solicited, bool override, bool inc_opt);
  neigh_table *nd_tbl;
};
extern const ipv6_stub_ops *ipv6_stub;

// Datagram helpers.
int ip6_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len);
int ip6_datagram_connect_locked(sock *sk, sockaddr *uaddr, int addr_len);
int ip6_datagram_connect_v6_only(sock *sk, sockaddr *uaddr, int addr_len);
int ip6_datagram_send_ctl(net_namespace *net, sock *sk, sock_msg *msg, flow6 *fl6, ipv6_tx_opts *opt, int *hlimit,
                          int *tclass, int *dontfrag);
void ip6_datagram_recv_ctl(sock *sk, sock_msg *msg, skbuff *skb);
void ip6_datagram_recv_common_ctl(sock *sk, sock_msg *msg, skbuff *skb);
void ip6_datagram_recv_specific_ctl(sock *sk, sock_msg *msg, skbuff *skb);
void ip6_queue_icmp_error(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload);
void ip6_queue_local_error(sock *sk, int err, const flow6 *fl6, u32 info);
void ip6_record_rxpmtu(sock *sk, const flow6 *fl6, u32 mtu);
int ipv6_recv_error(sock *sk, sock_msg *msg, int len, int *addr_len);
int ip6_recv_rxpmtu_notice(sock *sk, sock_msg *msg, int len, int *addr_len);
void ip6_datagram_seq_line(seq_file *seq, sock *sp, u16 srcp, u16 destp, int bucket);
// Stores a route on a connected socket with the addresses it was checked for.
void ip6_dst_store(sock *sk, dst_entry *dst, const in6_addr *daddr, const in6_addr *saddr);
constexpr u8 SO_EE_ORIGIN_ICMP6 = 3;
// The extended error of IPv6 error-queue packets sits after the IPv6
// control block.
struct sock_exterr_skb6 {
  ip6_skb_cb h6;
  u8 pad[24 - sizeof(ip6_skb_cb)];
  sock_extended_err ee;
  u16 addr_offset;
  be16 port;
};
static_assert(sizeof(ip6_skb_cb) <= 24);
static_assert(__builtin_offsetof(sock_exterr_skb6, ee) == __builtin_offsetof(sock_exterr_skb, ee));

// The level-41 options.
int ipv6_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned optlen);
int ipv6_getsockopt(sock *sk, int level, int optname, u32 optval, u32 optlen);

// Checksums.
int udp6_csum_init(skbuff *skb, udp_header *uh, int proto);
void udp6_set_csum(bool nocheck, skbuff *skb, const in6_addr *saddr, const in6_addr *daddr, int len);

// UDP and UDP-Lite over IPv6.
extern proto udpv6_prot, udplitev6_prot;
int udpv6_receive(skbuff *skb);
int udplitev6_receive(skbuff *skb);
int udp6_lib_receive(skbuff *skb, struct udp_table *table, int proto);
void udpv6_error(skbuff *skb, ip6_skb_cb *opt, u8 type, u8 code, int offset, be32 info);
void udplitev6_error(skbuff *skb, ip6_skb_cb *opt, u8 type, u8 code, int offset, be32 info);
void udp6_lib_error(skbuff *skb, ip6_skb_cb *opt, u8 type, u8 code, int offset, be32 info, struct udp_table *table);
sock *__udp6_lib_lookup(net_namespace *net, const in6_addr *saddr, be16 sport, const in6_addr *daddr, be16 dport,
                        int dif, struct udp_table *table);
sock *udp6_lib_lookup(net_namespace *net, const in6_addr *saddr, be16 sport, const in6_addr *daddr, be16 dport,
                      int dif);
int udp6_sock_queue_rcv(sock *sk, skbuff *skb);
int udp6_queue_rcv_owned(sock *sk, skbuff *skb);
int udp6_sock_recvmsg(sock *sk, sock_msg *msg, size_t len, int noblock, int flags, int *addr_len);
bool ipv6_rcv_saddr_conflict(const sock *sk, const sock *sk2);
u32 ipv6_port_addr_hash(const in6_addr *addr, unsigned port);
void udpv6_encap_enable();
int udp6_sock_sendmsg(sock *sk, sock_msg *msg, size_t len);
int udp6_send_built(skbuff *skb, flow6 *fl6);
int udp6_push_pending(sock *sk);
void udp6_flush_pending(sock *sk);
int udp6_sock_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned optlen);
int udp6_sock_getsockopt(sock *sk, int level, int optname, u32 optval, u32 optlen);
void udp6_sock_destroy(sock *sk);
int udp6_sock_get_port(sock *sk, unsigned short snum);
void udp6_sock_rehash(sock *sk);
void udp6_sock_clear(sock *sk, int size);
int udp6_seq_show_line(seq_file *seq, void *v);
[[nodiscard]] int udp6_proc_net_init(net_namespace *net);
void udp6_proc_net_exit(net_namespace *net);
[[nodiscard]] int udplite6_proc_net_init(net_namespace *net);
void udplite6_proc_net_exit(net_namespace *net);
[[nodiscard]] int udp6_protocol_init();
void udp6_protocol_exit();
[[nodiscard]] int udplite6_protocol_init();
void udplite6_protocol_exit();
[[nodiscard]] int udplite6_proc_init();
void udplite6_proc_exit();
// IPv4 UDP's deliver-to-stack step, serving AF_INET6 sockets as well.
void udp6_mcast_deliver_stack(sock **stack, unsigned count, skbuff *skb, unsigned final);

// The corked datagram: pieces appended to the socket's queue, then built
// into one packet and sent (or dropped).
int ip6_append_data(sock *sk, int (*getfrag)(void *from, char *to, int offset, int len, int odd, skbuff *skb),
                           void *from, int length, int transhdrlen, int hlimit, int tclass, ipv6_tx_opts *opt,
                           flow6 *fl6, dst_entry *rt, unsigned flags, int dontfrag);
skbuff *ip6_build_datagram_once(sock *sk,
                                       int (*getfrag)(void *from, char *to, int offset, int len, int odd, skbuff *skb),
                                       void *from, int length, int transhdrlen, int hlimit, int tclass,
                                       ipv6_tx_opts *opt, flow6 *fl6, dst_entry *rt, unsigned flags, int dontfrag);
// The steps inside: a cork set up (route, flow, options copied), data
// appended to a queue, the queue built into one packet and sent, or the
// queue flushed; freeing the cork drops what it holds.
int ip6_cork_setup(sock *sk, ip_cork_state *cork, ipv6_cork *v6_cork, int hlimit, int tclass, ipv6_tx_opts *opt,
                   flow6 *fl6, dst_entry *rt);
// Page pieces, on a device that gathers, come from `pfrag`.
int ip6_append_to_queue(sock *sk, skb_queue *queue, ip_cork_state *cork, ipv6_cork *v6_cork, page_frag *pfrag,
                        int (*getfrag)(void *from, char *to, int offset, int len, int odd, skbuff *skb), void *from,
                        int length, int transhdrlen, unsigned flags, int dontfrag);
skbuff *ip6_queue_build(sock *sk, skb_queue *queue, ip_cork_state *cork, ipv6_cork *v6_cork);
int ip6_send_built(skbuff *skb);
void ip6_queue_flush(sock *sk, skb_queue *queue, ip_cork_state *cork, ipv6_cork *v6_cork);
void ip6_cork_free(sock *sk, ip_cork_state *cork, ipv6_cork *v6_cork);
int ip6_push_pending_frames(sock *sk);
// The label a sent packet carries: the flow's, or an automatic one.
u32 ip6_flowlabel_pick(net_namespace *net, skbuff *skb, const sock *sk, flow6 *fl6);
void ip6_flush_pending_frames(sock *sk);


// Removes a switch entry whatever its flags: only for unwinding start-up.
void inet6_protosw_teardown(sock_switch_entry *p);

// Transmit options: one reference fewer; the last frees the block after a
// grace period.
void ipv6_tx_opts_put(ipv6_tx_opts *opt);
// Installs options on the socket and returns the previous ones.
ipv6_tx_opts *ipv6_tx_opts_install(sock *sk, ipv6_tx_opts *opt);

// Flow labels.
constexpr u8 IPV6_FL_A_GET = 0, IPV6_FL_A_PUT = 1, IPV6_FL_A_RENEW = 2;
constexpr u16 IPV6_FL_F_CREATE = 0x01, IPV6_FL_F_EXCL = 0x02, IPV6_FL_F_REFLECT = 0x04, IPV6_FL_F_REMOTE = 0x08;
constexpr u8 IPV6_FL_S_NONE = 0, IPV6_FL_S_EXCL = 1, IPV6_FL_S_PROCESS = 2, IPV6_FL_S_USER = 3, IPV6_FL_S_ANY = 255;
struct in6_flowlabel_req {
  in6_addr flr_dst;
  be32 flr_label;
  u8 flr_action;
  u8 flr_share;
  u16 flr_flags;
  u16 flr_expires;
  u16 flr_linger;
  u32 __flr_pad;
};
static_assert(sizeof(in6_flowlabel_req) == 32);
int ip6_fl_manage(sock *sk, u32 optval, int optlen);
int ip6_fl_query(sock *sk, in6_flowlabel_req *freq, int flags);
ip6_fl_entry *fl6_sock_lookup(sock *sk, be32 label);
void fl6_sock_release(ip6_fl_entry *fl);
ipv6_tx_opts *fl6_entry_opts(ip6_fl_entry *fl);
ipv6_tx_opts *fl6_merge_options(ipv6_tx_opts *opt_space, ip6_fl_entry *fl, ipv6_tx_opts *fopt);
void ip6_fl_sock_release_all(sock *sk);
[[nodiscard]] int ip6_flowlabel_setup();
void ip6_flowlabel_teardown();

// Raw sockets.
extern proto rawv6_prot;
[[nodiscard]] int raw6_protocol_init();
void raw6_protocol_exit();
[[nodiscard]] int raw6_proc_init();
void raw6_proc_exit();
int ip6_router_alert_control(sock *sk, int sel);
// Hands a packet carrying router-alert value `sel` to the raw sockets
// registered for it (bound to no device or to the packet's); false, the
// packet untouched, when none is.
bool ip6_router_alert_deliver(skbuff *skb, int sel);
bool raw6_deliver(skbuff *skb, u8 nexthdr);
int raw6_sock_rcv(sock *sk, skbuff *skb);
int raw6_sock_queue_rcv(sock *sk, skbuff *skb);
void raw6_deliver_icmp_error(skbuff *skb, int nexthdr, u8 type, u8 code, int offset, be32 info);
sock *raw6_lookup(sock *sk, unsigned short num, const in6_addr *loc_addr, const in6_addr *rmt_addr, int dif);

// Ping sockets.
extern proto pingv6_prot;
[[nodiscard]] int pingv6_start();
void pingv6_stop();

// Start-up steps, for the unwinding self-test: the count, a run that fails
// at one step (1-based, 0 for none), and the undoing of a complete run.
unsigned ipv6_stack_steps();
int ipv6_stack_steps_run(unsigned fail_at);
void ipv6_stack_steps_undo();
