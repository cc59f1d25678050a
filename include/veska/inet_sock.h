// The IPv4 socket record (`inet_sock`) every IPv4 transport's socket begins
// with, the AF_INET socket switch (`inet_protosw`), the socket calls that
// every IPv4 transport shares, the IPv4 socket options and the router-alert
// list that decides which raw sockets see router-alert packets.
#pragma once
#include <veska/byteorder.h>
#include <veska/ip.h>
#include <veska/list.h>
#include <veska/net.h>
#include <veska/rcupdate.h>
#include <veska/sock.h>
#include <veska/types.h>

// The datagram cork's header must not include this one: the record below
// embeds the cork.
#include <veska/ip_datagram.h>
#include <veska/route.h>

struct ip_options_info;
struct ip_mc_membership;
struct ipv6_sock_info;
struct net_namespace;

// Protocol numbers beyond the IPv4 header's (ip.h).
constexpr int IPPROTO_MAX = 256;

constexpr int SOL_IP = 0, SOL_RAW = 255;

// The user's IPv4 socket address.
struct in_addr {
  be32 s_addr;
};
struct sockaddr_in {
  u16 sin_family;
  be16 sin_port;
  in_addr sin_addr;
  u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16);
static_assert(offsetof(sockaddr_in, sin_addr) == 4);

// Multicast membership requests as programs pass them (levels 0's options
// 32 and 35-48). A membership: group, interface address, interface index.
struct ip_mreqn {
  be32 imr_multiaddr;
  be32 imr_address;
  int imr_ifindex;
};
static_assert(sizeof(ip_mreqn) == 12);
// A source membership: group, interface address, source.
struct ip_mreq_source {
  be32 imr_multiaddr;
  be32 imr_interface;
  be32 imr_sourceaddr;
};
static_assert(sizeof(ip_mreq_source) == 12);
// A source filter in address-list form: a 16-byte head, then the sources.
struct ip_msfilter {
  be32 imsf_multiaddr;
  be32 imsf_interface;
  u32 imsf_fmode;  // MCAST_EXCLUDE or MCAST_INCLUDE
  u32 imsf_numsrc;
  be32 imsf_slist[];
};
static_assert(sizeof(ip_msfilter) == 16);
constexpr u32 MCAST_EXCLUDE = 0, MCAST_INCLUDE = 1;
// The protocol-independent forms carry 128-byte socket addresses.
struct sockaddr_storage128 {
  u16 ss_family;
  u8 ss_data[126];
};
static_assert(sizeof(sockaddr_storage128) == 128);
struct group_req {
  u32 gr_interface;
  sockaddr_storage128 gr_group;
};
static_assert(sizeof(group_req) == 132);
struct group_source_req {
  u32 gsr_interface;
  sockaddr_storage128 gsr_group;
  sockaddr_storage128 gsr_source;
};
static_assert(sizeof(group_source_req) == 260);
struct group_filter {
  u32 gf_interface;
  sockaddr_storage128 gf_group;
  u32 gf_fmode;
  u32 gf_numsrc;
  sockaddr_storage128 gf_slist[];
};
static_assert(sizeof(group_filter) == 140);
static inline be32 sockaddr_storage_in4(const sockaddr_storage128 *ss) {
  return ((const sockaddr_in *)ss)->sin_addr.s_addr;
}

// Path-MTU discovery modes.
constexpr u8 IP_PMTUDISC_DONT = 0, IP_PMTUDISC_WANT = 1, IP_PMTUDISC_DO = 2, IP_PMTUDISC_PROBE = 3,
             IP_PMTUDISC_INTERFACE = 4, IP_PMTUDISC_OMIT = 5;

// Which ancillary data the receive path adds (`cmsg_flags`).
constexpr u16 IP_CMSG_PKTINFO = 0x01, IP_CMSG_TTL = 0x02, IP_CMSG_TOS = 0x04, IP_CMSG_RECVOPTS = 0x08,
              IP_CMSG_RETOPTS = 0x10, IP_CMSG_PASSSEC = 0x20, IP_CMSG_ORIGDSTADDR = 0x40,
              IP_CMSG_CHECKSUM = 0x80;

// Level-0 option numbers.
enum : int {
  IP_TOS = 1,
  IP_TTL = 2,
  IP_HDRINCL = 3,
  IP_OPTIONS = 4,
  IP_ROUTER_ALERT = 5,
  IP_RECVOPTS = 6,
  IP_RETOPTS = 7,
  IP_PKTINFO = 8,
  IP_PKTOPTIONS = 9,
  IP_MTU_DISCOVER = 10,
  IP_RECVERR = 11,
  IP_RECVTTL = 12,
  IP_RECVTOS = 13,
  IP_MTU = 14,
  IP_FREEBIND = 15,
  IP_IPSEC_POLICY = 16,
  IP_XFRM_POLICY = 17,
  IP_PASSSEC = 18,
  IP_TRANSPARENT = 19,
  IP_ORIGDSTADDR = 20,
  IP_MINTTL = 21,
  IP_NODEFRAG = 22,
  IP_CHECKSUM = 23,
  IP_BIND_ADDRESS_NO_PORT = 24,
  IP_MULTICAST_IF = 32,
  IP_MULTICAST_TTL = 33,
  IP_MULTICAST_LOOP = 34,
  IP_ADD_MEMBERSHIP = 35,
  IP_DROP_MEMBERSHIP = 36,
  IP_UNBLOCK_SOURCE = 37,
  IP_BLOCK_SOURCE = 38,
  IP_ADD_SOURCE_MEMBERSHIP = 39,
  IP_DROP_SOURCE_MEMBERSHIP = 40,
  IP_MSFILTER = 41,
  MCAST_JOIN_GROUP = 42,
  MCAST_BLOCK_SOURCE = 43,
  MCAST_UNBLOCK_SOURCE = 44,
  MCAST_LEAVE_GROUP = 45,
  MCAST_JOIN_SOURCE_GROUP = 46,
  MCAST_LEAVE_SOURCE_GROUP = 47,
  MCAST_MSFILTER = 48,
  IP_MULTICAST_ALL = 49,
  IP_UNICAST_IF = 50,
  MRT_BASE = 200,
  MRT_MAX = 211,
};

struct inet_sock {
  sock sk;
  ipv6_sock_info *pinet6;  // null for IPv4 sockets
  be32 inet_saddr;     // source of sent packets; 0 = chosen by routing
  s16 uc_ttl;          // -1: the route's or the system default
  u16 cmsg_flags;      // IP_CMSG_*
  be16 inet_sport;     // equals the local port number once bound
  u16 inet_id;         // IP identification of a connected socket's packets
  ip_options_info *inet_opt;  // replaced under the socket lock, freed after a grace period
  int rx_dst_ifindex;
  u8 tos;
  u8 min_ttl;
  u8 mc_ttl;
  u8 pmtudisc;  // IP_PMTUDISC_*
  // recverr, is_icsk, freebind, hdrincl, mc_loop, transparent, mc_all, nodefrag
  u8 recverr : 1, is_icsk : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1, mc_all : 1,
      nodefrag : 1;
  u8 bind_address_no_port : 1;
  u8 rcv_tos;
  u8 convert_csum;
  int uc_index;
  int mc_index;
  be32 mc_addr;
  // Socket multicast memberships (igmp_sock.h): newest first, read under
  // RCU by the receive paths, changed under the routing-netlink lock.
  ip_mc_membership *mc_list;
  // The cork of a datagram being built; its flow key is reused by
  // connected transports for their route lookups.
  ip_cork_state cork;
};

static inline inet_sock *inet_sk(const sock *sk) { return (inet_sock *)sk; }
// The socket's local port number: a raw socket's protocol, a ping socket's
// identifier.
#define inet_num sk.sk_num
#define inet_daddr sk.sk_daddr
#define inet_rcv_saddr sk.sk_rcv_saddr
#define inet_dport sk.sk_dport

// One entry of the socket switch.
constexpr u8 INET_PROTOSW_REUSE = 1, INET_PROTOSW_PERMANENT = 2, INET_PROTOSW_ICSK = 4;
struct inet_protosw {
  list_head list;
  u16 type;
  u16 protocol;  // 0 is the wildcard
  proto *prot;
  const sock_family_ops *ops;
  u8 flags;
};

// The per-namespace AF_INET defaults: local port range [32768, 60999] and
// the ping group range [1, 0] (nobody); the net/ipv4 settings change them.
int inet_net_defaults_init(net_namespace *net);
// The namespace's local port range, read consistently.
void inet_get_local_port_range(net_namespace *net, int *low, int *high);
// Group ids (inclusive) that may create ping sockets, read consistently.
void inet_get_ping_group_range_net(net_namespace *net, u32 *low, u32 *high);

// Family and switch.
extern const sock_family inet_family_ops;
extern const sock_family_ops inet_stream_ops, inet_dgram_ops, inet_sockraw_ops;
[[nodiscard]] int inet_socket_create(net_namespace *net, socket *so, int protocol, int kern);
void inet_register_protosw(inet_protosw *p);
void inet_unregister_protosw(inet_protosw *p);

// Socket calls shared by the IPv4 transports.
int inet_release(socket *so);
int inet_bind(socket *so, sockaddr *uaddr, int addr_len);
int inet_auto_bind(sock *sk);
int inet_listen(socket *so, int backlog);
int inet_stream_connect(socket *so, sockaddr *uaddr, int addr_len, int flags);
int __inet_stream_connect(socket *so, sockaddr *uaddr, int addr_len, int flags);
int inet_dgram_connect(socket *so, sockaddr *uaddr, int addr_len, int flags);
int inet_accept(socket *so, socket *newsock, int flags);
int inet_getname(socket *so, sockaddr *uaddr, int *uaddr_len, int peer);
int inet_shutdown(socket *so, int how);
int inet_ioctl(socket *so, unsigned int cmd, unsigned long arg);
int inet_sendmsg(socket *so, sock_msg *m, size_t size);
ssize_t inet_sendpage(socket *so, page *pg, int offset, size_t size, int flags);
int inet_recvmsg(socket *so, sock_msg *m, size_t size, int flags);
int inet_read_error_queue(sock *sk, sock_msg *m, int len, int *addr_len);
[[nodiscard]] int inet_ctl_sock_create(sock **skp, unsigned short family, unsigned short type,
                                       unsigned char protocol, net_namespace *net);
int inet_sk_rebuild_header(sock *sk);
void inet_sock_destruct(sock *sk);

// The IPv4 stack's start-up (device initcall level).
int inet_init();

// IPv4 socket options (level 0).
int ip_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned int optlen);
int ip_getsockopt(sock *sk, int level, int optname, u32 optval, u32 optlen);

// The router-alert list: raw sockets that see router-alert packets. Read
// under RCU by local delivery; changed under its lock with bottom halves off.
struct router_alert_entry {
  router_alert_entry *next;
  sock *sk;  // null once removal is under way
  union {
    void (*destructor)(sock *sk);
    sock *saved_sk;
  };
  deferred_callback rcu;
};
extern router_alert_entry *ip_ra_chain;
int ip_router_alert_control(sock *sk, unsigned char on, void (*destructor)(sock *sk));
