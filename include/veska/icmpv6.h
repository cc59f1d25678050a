// ICMPv6: protocol 58's receive handler, echo replies, rate-limited
// errors sent on behalf of the whole stack through one registered sender,
// and the conversion of received errors into socket error numbers.
#pragma once
#include <veska/byteorder.h>
#include <veska/flow6.h>
#include <veska/ipv6.h>
#include <veska/skbuff.h>
#include <veska/types.h>

struct net_namespace;
struct sock;
struct sysctl_table;

struct icmp6hdr {
  u8 icmp6_type;
  u8 icmp6_code;
  be16 icmp6_cksum;
  union {
    be32 un_data32;
    be16 un_data16[2];  // echo: identifier, sequence
    u8 un_data8[4];
  } icmp6_dataun;
};
static_assert(sizeof(icmp6hdr) == 8);
static inline icmp6hdr *icmp6_hdr(const skbuff *skb) { return (icmp6hdr *)skb_transport_header(skb); }

constexpr u8 ICMPV6_DEST_UNREACH = 1, ICMPV6_PKT_TOOBIG = 2, ICMPV6_ECHO_REQUEST = 128, ICMPV6_ECHO_REPLY = 129,
             ICMPV6_MGM_QUERY = 130, ICMPV6_MGM_REPORT = 131, ICMPV6_MGM_REDUCTION = 132, ICMPV6_MLD2_REPORT = 143,
             ICMPV6_INFOMSG_MASK = 0x80;
// Destination-unreachable codes.
constexpr u8 ICMPV6_NOROUTE = 0, ICMPV6_ADM_PROHIBITED = 1, ICMPV6_NOT_NEIGHBOUR = 2, ICMPV6_ADDR_UNREACH = 3,
             ICMPV6_PORT_UNREACH = 4, ICMPV6_POLICY_FAIL = 5, ICMPV6_REJECT_ROUTE = 6;
constexpr u8 ICMPV6_EXC_HOPLIMIT = 0;

using ip6_icmp_send_t = void (*)(skbuff *skb, u8 type, u8 code, u32 info);

void icmpv6_error_send(skbuff *skb, u8 type, u8 code, u32 info);
[[nodiscard]] int inet6_register_icmp_sender(ip6_icmp_send_t fn);
[[nodiscard]] int inet6_unregister_icmp_sender(ip6_icmp_send_t fn);
// The fatal flag; *err the socket error of the pair.
bool icmpv6_err_convert(u8 type, u8 code, int *err);

int icmpv6_receive(skbuff *skb);
void icmpv6_error_dispatch(skbuff *skb, u8 type, u8 code, be32 info);
void icmpv6_error_handler(skbuff *skb, ip6_skb_cb *opt, u8 type, u8 code, int offset, be32 info);
void icmpv6_flow_setup(sock *sk, flow6 *fl6, u8 type, const in6_addr *saddr, const in6_addr *daddr, int oif);

// What the append step copies from while a reply is built.
struct icmpv6_quote {
  skbuff *skb;
  int offset;
  u8 type;
};
int icmpv6_quote_copy(void *from, char *to, int offset, int len, int odd, skbuff *skb);
int icmpv6_pending_push(sock *sk, flow6 *fl6, icmp6hdr *thdr, int len);

[[nodiscard]] int icmpv6_namespace_init(net_namespace *net);
void icmpv6_namespace_exit(net_namespace *net);
[[nodiscard]] int icmpv6_start();
void icmpv6_shutdown();
sysctl_table *icmpv6_sysctl_table_make(net_namespace *net);

// The per-destination interval of the error limiter for a route of this
// prefix length, from the namespace's "ratelimit" (ticks).
static inline int icmpv6_rate_interval(int ratelimit, unsigned plen) {
  return plen < 128 ? ratelimit >> ((128 - plen) >> 5) : ratelimit;
}
// Whether an error may be sent about this packet at all (source, self,
// multicast and error-about-error rules); *force_saddr tells whether the
// reply must take its source from routing.
bool icmpv6_error_wanted(const skbuff *skb, u8 type, u8 code, u32 info);
// The number of bytes of the offending packet an error quotes.
static inline unsigned icmpv6_quote_len(unsigned len) { return len < 1232 ? len : 1232; }
