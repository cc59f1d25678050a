// TCP over IPv6: the family's entries into the shared TCP engine and
// tables. A TCPv6 socket is a `tcp_sock` followed by its `ipv6_sock_info`.
#pragma once
#include <veska/compiler.h>
#include <veska/flow6.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/tcp.h>
#include <veska/types.h>

struct flowi;
struct inet_hashinfo;
struct inet_bind_bucket;
struct inet_timewait_sock;
struct inet_timewait_death_row;
struct request_sock;
struct tcphdr;
struct tcp_request_sock_af_ops;
struct request_sock_ops;
struct inet_csk_af_ops;

// The smallest IPv6 MTU less the IPv6 and TCP headers.
constexpr u16 TCP6_MSS_CLAMP = 1220;

// Hash tables.
u32 inet6_established_hash(net_namespace *net, const in6_addr *laddr, u16 lport, const in6_addr *faddr, be16 fport);
u32 inet6_sock_ehash(const sock *sk);
// Local port `hnum` in host order; the result holds a reference.
sock *__inet6_lookup_established(net_namespace *net, inet_hashinfo *h, const in6_addr *saddr, be16 sport,
                                 const in6_addr *daddr, u16 hnum, int dif);
sock *inet6_lookup_listener(net_namespace *net, inet_hashinfo *h, const in6_addr *saddr, be16 sport,
                            const in6_addr *daddr, u16 hnum, int dif);
sock *inet6_lookup(net_namespace *net, inet_hashinfo *h, const in6_addr *saddr, be16 sport, const in6_addr *daddr,
                   be16 dport, int dif);
int inet6_check_established(inet_timewait_death_row *death_row, sock *sk, u16 lport, inet_timewait_sock **twp);
int inet6_hash_connect(inet_timewait_death_row *death_row, sock *sk);

// Connection-socket helpers.
bool inet6_csk_bind_conflict(const sock *sk, const inet_bind_bucket *tb, bool relax);
dst_entry *inet6_csk_route_req(const sock *sk, flow6 *fl6, const request_sock *req, u8 proto);
dst_entry *inet6_csk_update_pmtu(sock *sk, u32 mtu);
int inet6_csk_xmit(sock *sk, skbuff *skb, flowi *fl);
void inet6_csk_addr2sockaddr(sock *sk, sockaddr *uaddr);

// The protocol.
extern proto tcpv6_prot;
extern const inet_csk_af_ops tcp6_native_af_ops, tcp6_mapped_af_ops;
extern request_sock_ops tcp6_request_ops;
extern const tcp_request_sock_af_ops tcp6_request_af_ops;
int tcp6_connect(sock *sk, sockaddr *uaddr, int addr_len);
int tcp6_receive(skbuff *skb);
int tcp6_do_receive(sock *sk, skbuff *skb);
void tcp6_early_demux(skbuff *skb);
void tcp6_error_handler(skbuff *skb, ip6_skb_cb *opt, u8 type, u8 code, int offset, be32 info);
void tcp6_mtu_reduced(sock *sk);
void tcp6_send_check(sock *sk, skbuff *skb);
void tcp6_rx_route_set(sock *sk, const skbuff *skb);
void tcp6_send_reset(const sock *sk, skbuff *skb);
// The bare segment answering a received one (its TCP control block
// filled), with the flow to route it by; none when out of memory.
skbuff *tcp6_make_reply(skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, bool rst, be32 label,
                        flow6 *fl6);
// The reset for a segment, or none for a reset.
skbuff *tcp6_make_reset(const sock *sk, skbuff *skb, flow6 *fl6);
void tcp6_clear_sock(sock *sk, int size);
[[nodiscard]] int tcpv6_start();
void tcpv6_stop();

// Passive open.
int tcp6_conn_request(sock *sk, skbuff *skb);
sock *tcp6_syn_recv_sock(const sock *sk, skbuff *skb, request_sock *req, dst_entry *dst, request_sock *req_unhash,
                         bool *own_req);

// SYN cookies.
constexpr u16 SYNCOOKIE6_MSS_TABLE[4] = {1220, 1420, 1440, 8940};
u32 __cookie_v6_init_sequence(const ipv6hdr *iph, const tcphdr *th, u16 *mssp);
u32 cookie6_init_sequence(const skbuff *skb, u16 *mssp);
int __cookie_v6_check(const ipv6hdr *iph, const tcphdr *th, u32 cookie);
sock *cookie6_check(sock *sk, skbuff *skb);
// The cookie arithmetic at a given time count, for the tests.
u32 cookie6_sequence_at(const ipv6hdr *iph, const tcphdr *th, u16 *mssp, u32 count);
int cookie6_check_at(const ipv6hdr *iph, const tcphdr *th, u32 cookie, u32 count);

