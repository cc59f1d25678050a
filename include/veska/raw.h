// Raw IPv4 sockets: the table of raw sockets by protocol number, delivery
// of copies from local receive and ICMP errors, and the raw protocol.
#pragma once
#include <veska/inet_sock.h>
#include <veska/list.h>
#include <veska/spinlock.h>

struct seq_file;
struct seq_operations;
struct inode;
struct file;

constexpr int RAW_HTABLE_SIZE = 256;
constexpr int ICMP_FILTER = 1;

// Sockets by protocol AND 255, newest at the head; each chain holds a
// reference on its sockets. Readers run in softirq or with bottom halves
// off; writers disable bottom halves.
struct raw_hashinfo {
  spinlock_t lock;
  hlist_head ht[RAW_HTABLE_SIZE];
};
extern raw_hashinfo raw_v4_hashinfo;

// Bit n set: ICMP type n (0..31) is not delivered.
struct icmp_filter {
  u32 data;
};

struct raw_sock {
  inet_sock inet;
  icmp_filter filter;
  // The multicast routing table chosen with option 209 (the default one
  // until then).
  bool mr_table_set;
  u32 mr_table;
};
static inline raw_sock *raw_sk(const sock *sk) { return (raw_sock *)sk; }

// The copy source of a send that lets the kernel build the header: the
// first two payload bytes (ICMP type and code) were read for the flow key.
struct raw_frag_vec {
  sock_msg *msg;
  union {
    struct {
      u8 type;
      u8 code;
    } icmph;
    u8 c[2];
  } hdr;
  int hlen;
};

extern proto raw_prot;

// Local delivery offers every packet for this host here first; true when a
// raw socket matched (whether or not it took a copy).
bool raw_deliver_to_sockets(skbuff *skb, int protocol);
// ICMP errors, with the data at the quoted IPv4 header.
void raw_icmp_error(skbuff *skb, int protocol, u32 info);
int raw_socket_receive(sock *sk, skbuff *skb);
int raw_queue_datagram(sock *sk, skbuff *skb);
void raw_hash_sk(sock *sk);
void raw_unhash_sk(sock *sk);

// The /proc/net/raw listing (shared with IPv6's raw sockets).
struct raw_iter_state {
  int bucket;
  raw_hashinfo *h;
};
int raw_seq_open(inode *ino, file *f, raw_hashinfo *h, const seq_operations *ops);
void *raw_seq_start(seq_file *seq, loff_t *pos);
void *raw_seq_next(seq_file *seq, void *v, loff_t *pos);
void raw_seq_stop(seq_file *seq, void *v);
int raw_proc_init();
void raw_proc_exit();
