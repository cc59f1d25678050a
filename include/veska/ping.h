// Ping sockets: unprivileged ICMP echo through SOCK_DGRAM sockets of
// protocol 1. The socket's local port number is its echo identifier; the
// table is shared with IPv6's ping sockets.
#pragma once
#include <veska/inet_sock.h>
#include <veska/list.h>
#include <veska/list_nulls.h>
#include <veska/spinlock.h>

struct seq_file;
struct iov_iter;

constexpr int PING_HTABLE_SIZE = 64;
constexpr int PING_HTABLE_MASK = PING_HTABLE_SIZE - 1;

// 64 chains by identifier AND 63, chain i ending in marker i; a chain
// holds a reference on its sockets. Changed with bottom halves off; read in
// softirq or with bottom halves off.
struct ping_table_t {
  spinlock_t lock;
  hlist_nulls_head hash[PING_HTABLE_SIZE];
};
extern ping_table_t ping_table;
extern u16 ping_port_rover;

// A ping socket: the inet record and its chain link.
struct ping_sock {
  inet_sock inet;
  hlist_nulls_node node;
};
static inline ping_sock *ping_sk(const sock *sk) { return (ping_sock *)sk; }

struct icmphdr_echo {
  u8 type;
  u8 code;
  be16 checksum;
  be16 id;
  be16 sequence;
};
static_assert(sizeof(icmphdr_echo) == 8);

// The per-send state: the header to send, the message, the running sum of
// the data and the family.
struct pingfakehdr {
  icmphdr_echo icmph;
  sock_msg *msg;
  u32 wcheck;  // a 32-bit running checksum
  int family;
};

extern proto ping_prot;

int ping_init_sock(sock *sk);
int ping_get_port(sock *sk, unsigned short ident);
void ping_hash(sock *sk);
void ping_unhash(sock *sk);
int ping_bind(sock *sk, sockaddr *uaddr, int addr_len);
int ping_common_sendmsg(int family, sock_msg *m, size_t len, void *user_icmph, size_t icmph_len);
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, skbuff *skb);
int ping_v4_sendmsg(sock *sk, sock_msg *m, size_t len);
int ping_recvmsg(sock *sk, sock_msg *m, size_t len, int noblock, int flags, int *addr_len);
int ping_queue_rcv_skb(sock *sk, skbuff *skb);
// ICMP's echo-reply handler: true when a socket took the reply.
bool ping_rcv(skbuff *skb);
// An ICMP error quoting our echo request at `offset` in the data.
void ping_err(skbuff *skb, int offset, u32 info);

// What the shared code needs of IPv6 for AF_INET6 ping sockets. IPv6's
// start-up installs its operations; before that (and after its teardown)
// fallbacks answer -EAFNOSUPPORT or do nothing.
struct in6_addr;
struct net_device;
struct pingv6_ops_t {
  int (*ipv6_recv_error)(sock *sk, sock_msg *msg, int len, int *addr_len);
  void (*ip6_datagram_recv_common_ctl)(sock *sk, sock_msg *msg, skbuff *skb);
  void (*ip6_datagram_recv_specific_ctl)(sock *sk, sock_msg *msg, skbuff *skb);
  int (*icmpv6_err_convert)(u8 type, u8 code, int *err);
  void (*ipv6_icmp_error)(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload);
  int (*ipv6_chk_addr)(net_namespace *net, const in6_addr *addr, const net_device *dev, int strict);
};
extern pingv6_ops_t pingv6_ops;

// /proc/net/icmp and icmp6: the family's listing through the same calls.
struct file_operations;
struct ping_seq_afinfo {
  const char *name;
  int family;
  const file_operations *seq_fops;
};
struct ping_iter_state {
  int bucket;
  int family;
};
void *ping_seq_start(seq_file *seq, loff_t *pos, int family);
void *ping_seq_next(seq_file *seq, void *v, loff_t *pos);
void ping_seq_stop(seq_file *seq, void *v);
int ping_proc_register(net_namespace *net, ping_seq_afinfo *afinfo);
void ping_proc_unregister(net_namespace *net, ping_seq_afinfo *afinfo);

void ping_init();
int ping_proc_init();
void ping_proc_exit();
