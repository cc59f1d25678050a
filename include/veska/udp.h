// UDP (and the shared code UDP-Lite joins): the socket tables, port
// binding and the receive lookup, sending with corking, receiving with
// multicast and broadcast fan-out, ICMP errors, and the protocol record.
//
// Tables: every bound socket is on two chains of its table: the primary
// chain of its local port and the secondary chain of its (bound address,
// port) hash. Chains end in nulls markers carrying the slot number, so a
// lock-free reader that was carried to another chain notices and restarts.
// Writers change chains with bottom halves off (the slot "lock" of this
// uniprocessor), primary slot first; sockets are freed after a grace
// period, and lookups take their reference with an increment that fails on
// zero and then check the match again.
#pragma once
#include <veska/byteorder.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jhash.h>
#include <veska/list_nulls.h>
#include <veska/proc_net.h>
#include <veska/seq_file.h>
#include <veska/sock.h>
#include <veska/types.h>
#if __has_include(<veska/inet_sock.h>)
#include <veska/inet_sock.h>
#define VESKA_UDP_HAVE_INET_SOCK 1
#endif

struct file;
struct inode;
struct poll_table;
struct net_namespace;
struct flow4;

constexpr u8 IPPROTO_UDP_NR = 17, IPPROTO_UDPLITE_NR = 136;
constexpr int SOL_UDP = 17, SOL_UDPLITE = 136;

// The header on the wire (network order). For UDP-Lite the length field
// carries the checksum coverage.
struct udp_header {
  be16 source;
  be16 dest;
  be16 len;
  be16 check;
};
static_assert(sizeof(udp_header) == 8);
static_assert(__builtin_offsetof(udp_header, check) == 6);
static inline udp_header *udp_hdr(const skbuff *skb) { return (udp_header *)skb_transport_header(skb); }

// UDP-level socket options.
constexpr int UDP_CORK = 1, UDPLITE_SEND_CSCOV = 10, UDPLITE_RECV_CSCOV = 11, UDP_ENCAP = 100, UDP_NO_CHECK6_TX = 101,
              UDP_NO_CHECK6_RX = 102;
// Encapsulation types.
constexpr u8 UDP_ENCAP_NONE = 0, UDP_ENCAP_ESPINUDP_NON_IKE = 1, UDP_ENCAP_ESPINUDP = 2, UDP_ENCAP_L2TPINUDP = 3;
// Lite flags.
constexpr u8 UDPLITE_BIT = 0x1, UDPLITE_SEND_CC = 0x2, UDPLITE_RECV_CC = 0x4;

// One chain of a table.
struct udp_hash_slot {
  hlist_nulls_head head;
  int count;
};
static_assert(sizeof(udp_hash_slot) == 8);

// A table: primary slots by port, secondary slots by address-and-port
// hash, both `mask + 1` long and made in one allocation at start-up.
struct udp_table {
  udp_hash_slot *hash;
  udp_hash_slot *hash2;
  u32 mask;
  u32 log;
};
extern struct udp_table udp_table;
// Fixed 0-255 slot counts are raised to this.
constexpr u32 UDP_HTABLE_SIZE_MIN = 256, UDP_HTABLE_SIZE_MAX = 65536;
// Chains longer than this are searched through the secondary table.
constexpr int UDP_SECONDARY_THRESHOLD = 10;
// The boot option "uhash_entries=": 0 leaves the size to memory.
extern unsigned long uhash_entries;
// Whether any socket has asked for encapsulation, so receive looks for it.
bool udp_encap_enabled();
int set_uhash_entries(char *str);  // "uhash_entries="

// A socket's two chain links: the primary link is the generic socket's
// hash link, the secondary its bind link (both kept valid for readers when
// a freed record is cleared for reuse).
static inline hlist_nulls_node *udp_sk_node(sock *sk) { return (hlist_nulls_node *)&sk->sk_node; }
static inline hlist_nulls_node *udp_sk_node2(sock *sk) { return (hlist_nulls_node *)&sk->sk_bind_node; }
static_assert(sizeof(hlist_node) == sizeof(hlist_nulls_node));
static_assert(sizeof(list_head) == sizeof(hlist_nulls_node));
// The two 16-bit halves of the socket's lookup hash: port hash (the local
// port) in the low half, address-and-port hash in the high half.
static inline u16 udp_sk_hash_port(const sock *sk) { return (u16)sk->sk_hash; }
static inline u16 udp_sk_hash_portaddr(const sock *sk) { return (u16)(sk->sk_hash >> 16); }
static inline void udp_sk_set_hash_port(sock *sk, u16 v) { sk->sk_hash = (sk->sk_hash & 0xffff0000u) | v; }
static inline void udp_sk_set_hash_portaddr(sock *sk, u32 v) { sk->sk_hash = (sk->sk_hash & 0xffffu) | (v << 16); }

#ifdef VESKA_UDP_HAVE_INET_SOCK
// The socket record of UDP and UDP-Lite, IPv4 and IPv6.
struct udp_sock {
  inet_sock inet;
  s32 pending;           // 0, or the family of the datagram being corked
  u32 corkflag;          // UDP_CORK is on
  u8 encap_type;
  u8 no_check6_tx : 1, no_check6_rx : 1;
  u16 len;               // the corked datagram's length, header included
  u16 pcslen;            // UDP-Lite send coverage
  u16 pcrlen;            // UDP-Lite receive coverage
  u8 pcflag;             // lite flags
  int (*encap_rcv)(sock *sk, skbuff *skb);
  void (*encap_destroy)(sock *sk);
};
static inline udp_sock *udp_sk(const sock *sk) { return (udp_sock *)sk; }
#endif

// UDP's view of a received packet's control block: the network layer's
// part stays, the coverage follows it.
struct udp_skb_cb {
  u8 header[24];
  u16 cscov;        // bytes from the UDP header the checksum covers
  u8 partial_cov;   // 1 when that is less than the datagram
};
static_assert(sizeof(udp_skb_cb) <= 44);  // the drop count lives at 44
static inline udp_skb_cb *UDP_SKB_CB(skbuff *skb) { return (udp_skb_cb *)skb->control_block; }

// Memory limits (sysctl_udp_mem and the minima, set by udp_init) and the
// charge counter of udp_prot.
extern long udp_memory_allocated;
extern proto udp_prot;
// The receive record of protocol 17, for inet_add_protocol.
extern const struct net_protocol udp_protocol;

// Hashes.
// Inline: the early socket look-up of every received datagram takes it.
static inline u32 udp4_portaddr_hash(const net_namespace *, be32 saddr, unsigned port) {
  return jhash_1word(saddr.raw, 0) ^ port;
}
u32 udp_reuseport_hash(const net_namespace *net, be32 laddr, u16 lport, be32 raddr, be16 rport);
u32 udp_flow_hashrnd();

// Binding and the tables.
[[nodiscard]] int udp_lib_get_port(sock *sk, unsigned short snum, bool (*saddr_comp)(const sock *sk1, const sock *sk2),
                                   unsigned hash2_nulladdr);
[[nodiscard]] int udp_v4_get_port(sock *sk, unsigned short snum);
bool ipv4_bound_addresses_clash(const sock *sk1, const sock *sk2);
void udp_lib_unhash(sock *sk);
void udp_lib_rehash(sock *sk, u16 newhash);
void udp_v4_rehash(sock *sk);
void udp_lib_hash(sock *sk);
sock *__udp4_lib_lookup(net_namespace *net, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif,
                        struct udp_table *udptable);
sock *udp4_lib_lookup(net_namespace *net, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif);
void udp_table_init(struct udp_table *table, const char *name);
void udp_init();

// /proc/net listings.
struct udp_seq_afinfo {
  const char *name;
  u16 family;
  struct udp_table *udp_table;
  const file_operations *seq_fops;
  seq_operations seq_ops;  // start, next and stop filled in by udp_proc_register
};
struct udp_iter_state {
  seq_net_state p;
  u16 family;
  int bucket;
  struct udp_table *udp_table;
};
[[nodiscard]] int udp_proc_register(net_namespace *net, udp_seq_afinfo *afinfo);
void udp_proc_unregister(net_namespace *net, udp_seq_afinfo *afinfo);
[[nodiscard]] int udp_seq_open(inode *ino, file *f);
// The file operations and the line of an IPv4 listing (UDP and UDP-Lite).
extern const file_operations udp_afinfo_seq_fops;
int udp4_seq_show(seq_file *seq, void *v);
[[nodiscard]] int udp4_proc_init();
void udp4_proc_exit();

// Sending.
[[nodiscard]] int udp_sendmsg(sock *sk, sock_msg *msg, size_t len);
[[nodiscard]] int udp_sendpage(sock *sk, page *pg, int offset, size_t size, int flags);
[[nodiscard]] int udp_push_pending_frames(sock *sk);
void udp_flush_pending_frames(sock *sk);
[[nodiscard]] int udp_send_datagram(skbuff *skb, flow4 *fl4);
void udp4_hwcsum(skbuff *skb, be32 src, be32 dst);
void udp_set_csum(bool nocheck, skbuff *skb, be32 saddr, be32 daddr, int len);
[[nodiscard]] int udp_lib_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned optlen,
                                     int (*push_pending_frames)(sock *sk));
[[nodiscard]] int udp_lib_getsockopt(sock *sk, int level, int optname, u32 optval, u32 optlen);
[[nodiscard]] int udp_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned optlen);
[[nodiscard]] int udp_getsockopt(sock *sk, int level, int optname, u32 optval, u32 optlen);
void udp_destroy_sock(sock *sk);
void udp_lib_close(sock *sk, long timeout);
void udp_encap_enable();
[[nodiscard]] int udp_getfrag_lite(void *from, char *to, int offset, int len, int odd, skbuff *skb);

// Datagram connect, disconnect and route refresh (also raw and ping).
[[nodiscard]] int ip4_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len);
[[nodiscard]] int __ip4_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len);
int udp_disconnect(sock *sk, int flags);
void ip4_datagram_release_cb(sock *sk);

// Receiving and errors.
int udp_v4_receive(skbuff *skb);
int udp4_lib_receive(skbuff *skb, struct udp_table *udptable, int proto);
int udp_queue_datagram(sock *sk, skbuff *skb);
int udp_queue_datagram_now(sock *sk, skbuff *skb);
void udp_v4_early_demux_lookup(skbuff *skb);
void udp_v4_icmp_error(skbuff *skb, u32 info);
void udp4_lib_error(skbuff *skb, u32 info, struct udp_table *udptable);
[[nodiscard]] int udp_recvmsg(sock *sk, sock_msg *msg, size_t len, int noblock, int flags, int *addr_len);
unsigned int udp_poll(file *f, socket *so, poll_table *wait);
[[nodiscard]] int udp_ioctl(sock *sk, int cmd, unsigned long arg);
