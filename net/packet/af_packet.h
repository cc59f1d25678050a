// Packet sockets (family 17): the socket record, the address records user
// programs read and write, the memory-mapped rings and fanout groups, and
// the calls the files of this folder share.
//
// Locks, outermost first: the socket's owner lock, the routing-netlink
// lock (memberships, device events), the namespace list mutex, the fanout
// mutex, the bind lock, a group's member lock, the receive-queue lock; the
// ring lock ("&po->pg_vec_lock") nests inside the owner lock. Receive
// handlers run in the receive soft interrupt and take only the
// receive-queue lock (and, for fanout, the candidates' queue locks one at
// a time).
#pragma once
#include <veska/filter.h>
#include <veska/mutex.h>
#include <veska/rcupdate.h>
#include <veska/netdevice.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/spinlock.h>
#include <veska/timer.h>
#include <veska/types.h>

struct bpf_prog;
struct seq_file;

constexpr int SOL_PACKET = 263;

// Option numbers of level 263.
enum : int {
  PACKET_ADD_MEMBERSHIP = 1,
  PACKET_DROP_MEMBERSHIP = 2,
  PACKET_RECV_OUTPUT = 3,
  PACKET_RX_RING = 5,
  PACKET_STATISTICS = 6,
  PACKET_COPY_THRESH = 7,
  PACKET_AUXDATA = 8,
  PACKET_ORIGDEV = 9,
  PACKET_VERSION = 10,
  PACKET_HDRLEN = 11,
  PACKET_RESERVE = 12,
  PACKET_TX_RING = 13,
  PACKET_LOSS = 14,
  PACKET_VNET_HDR = 15,
  PACKET_TX_TIMESTAMP = 16,
  PACKET_TIMESTAMP = 17,
  PACKET_FANOUT = 18,
  PACKET_TX_HAS_OFF = 19,
  PACKET_QDISC_BYPASS = 20,
  PACKET_ROLLOVER_STATS = 21,
  PACKET_FANOUT_DATA = 22,
  PACKET_ACCEPT_TYPES = 23,
};

// Control message of the auxiliary data.
constexpr int PACKET_AUXDATA_CMSG = 8;
constexpr int PACKET_TX_TIMESTAMP_CMSG = 16;

// Status bits of ring frames and blocks.
constexpr u32 TP_STATUS_KERNEL = 0, TP_STATUS_USER = 0x1, TP_STATUS_COPY = 0x2, TP_STATUS_LOSING = 0x4,
              TP_STATUS_CSUMNOTREADY = 0x8, TP_STATUS_VLAN_VALID = 0x10, TP_STATUS_BLK_TMO = 0x20,
              TP_STATUS_VLAN_TPID_VALID = 0x40, TP_STATUS_CSUM_VALID = 0x80,
              TP_STATUS_TS_SOFTWARE = 0x20000000, TP_STATUS_TS_RAW_HARDWARE = 0x80000000;
constexpr u32 TP_STATUS_AVAILABLE = 0, TP_STATUS_SEND_REQUEST = 1, TP_STATUS_SENDING = 2,
              TP_STATUS_WRONG_FORMAT = 4;

// Ring versions.
constexpr u32 TPACKET_V1 = 0, TPACKET_V2 = 1, TPACKET_V3 = 2;

// The link address record (host order except the protocol).
struct packet_link_addr {
  u16 sll_family;
  be16 sll_protocol;
  s32 sll_ifindex;
  u16 sll_hatype;
  u8 sll_pkttype;
  u8 sll_halen;
  u8 sll_addr[8];
};
static_assert(sizeof(packet_link_addr) == 20);
static_assert(__builtin_offsetof(packet_link_addr, sll_addr) == 12);

// The legacy address record: family (hardware type on receive), device
// name, protocol.
struct packet_legacy_addr {
  u16 spkt_family;
  u8 spkt_device[14];
  be16 spkt_protocol;
};
static_assert(sizeof(packet_legacy_addr) == 18);

// The 10-byte virtual-net header, host order.
struct packet_vnet_hdr {
  u8 flags;
  u8 gso_type;
  u16 hdr_len;
  u16 gso_size;
  u16 csum_start;
  u16 csum_offset;
};
static_assert(sizeof(packet_vnet_hdr) == 10);
constexpr u8 VNET_HDR_F_NEEDS_CSUM = 1, VNET_HDR_F_DATA_VALID = 2;
constexpr u8 VNET_HDR_GSO_NONE = 0, VNET_HDR_GSO_TCPV4 = 1, VNET_HDR_GSO_UDP = 3, VNET_HDR_GSO_TCPV6 = 4,
             VNET_HDR_GSO_ECN = 0x80;

// The auxiliary data of a received message.
struct packet_auxdata {
  u32 tp_status;
  u32 tp_len;
  u32 tp_snaplen;
  u16 tp_mac;
  u16 tp_net;
  u16 tp_vlan_tci;
  u16 tp_vlan_tpid;
};
static_assert(sizeof(packet_auxdata) == 20);

// The membership request (short form 16 bytes, long form 40).
struct packet_mreq {
  s32 mr_ifindex;
  u16 mr_type;
  u16 mr_alen;
  u8 mr_address[32];
};
static_assert(sizeof(packet_mreq) == 40);
constexpr u16 PACKET_MR_MULTICAST = 0, PACKET_MR_PROMISC = 1, PACKET_MR_ALLMULTI = 2, PACKET_MR_UNICAST = 3;

struct packet_membership {
  packet_membership *next;
  int ifindex;
  int count;
  u16 type;
  u16 alen;
  u8 addr[MAX_ADDR_LEN];
};

// Ring request: 16 bytes for versions 0 and 1, 28 for version 2.
struct packet_ring_request {
  u32 tp_block_size;
  u32 tp_block_nr;
  u32 tp_frame_size;
  u32 tp_frame_nr;
  u32 tp_retire_blk_tov;
  u32 tp_sizeof_priv;
  u32 tp_feature_req_word;
};
static_assert(sizeof(packet_ring_request) == 28);

// Frame headers of the three versions and the block header of version 2
// (processor byte order).
struct tpacket_hdr {
  u32 tp_status;
  u32 tp_len;
  u32 tp_snaplen;
  u16 tp_mac;
  u16 tp_net;
  u32 tp_sec;
  u32 tp_usec;
};
static_assert(sizeof(tpacket_hdr) == 24);
struct tpacket2_hdr {
  u32 tp_status;
  u32 tp_len;
  u32 tp_snaplen;
  u16 tp_mac;
  u16 tp_net;
  u32 tp_sec;
  u32 tp_nsec;
  u16 tp_vlan_tci;
  u16 tp_vlan_tpid;
  u8 tp_padding[4];
};
static_assert(sizeof(tpacket2_hdr) == 32);
struct tpacket3_hdr {
  u32 tp_next_offset;
  u32 tp_sec;
  u32 tp_nsec;
  u32 tp_snaplen;
  u32 tp_len;
  u32 tp_status;
  u16 tp_mac;
  u16 tp_net;
  u32 tp_rxhash;
  u32 tp_vlan_tci;
  u16 tp_vlan_tpid;
  u16 tp_padding;
  u8 tp_padding2[8];
};
static_assert(sizeof(tpacket3_hdr) == 48);
static_assert(__builtin_offsetof(tpacket3_hdr, tp_status) == 20);
static_assert(__builtin_offsetof(tpacket3_hdr, tp_rxhash) == 28);
struct tpacket_block_desc {
  u32 version;
  u32 offset_to_priv;
  u32 block_status;
  u32 num_pkts;
  u32 offset_to_first_pkt;
  u32 blk_len;
  u64 seq_num;
  u32 ts_first_sec;
  u32 ts_first_nsec;
  u32 ts_last_sec;
  u32 ts_last_nsec;
};
static_assert(sizeof(tpacket_block_desc) == 48);
static_assert(__builtin_offsetof(tpacket_block_desc, seq_num) == 24);

constexpr unsigned TPACKET_ALIGNMENT = 16;
static constexpr unsigned TPACKET_ALIGN(unsigned x) {
  return (x + TPACKET_ALIGNMENT - 1) & ~(TPACKET_ALIGNMENT - 1);
}
constexpr unsigned TPACKET_HDRLEN = TPACKET_ALIGN(sizeof(tpacket_hdr)) + sizeof(packet_link_addr);    // 52
constexpr unsigned TPACKET2_HDRLEN = TPACKET_ALIGN(sizeof(tpacket2_hdr)) + sizeof(packet_link_addr);  // 52
constexpr unsigned TPACKET3_HDRLEN = TPACKET_ALIGN(sizeof(tpacket3_hdr)) + sizeof(packet_link_addr);  // 68
static_assert(TPACKET_HDRLEN == 52 && TPACKET2_HDRLEN == 52 && TPACKET3_HDRLEN == 68);
constexpr unsigned BLK_HDR_LEN = 48;

// The version 2 receive ring's block state.
struct packet_block_core {
  char **pkbdq;
  u32 feature_req_word;
  u32 hdrlen;
  u8 reset_pending_on_curr_blk;
  u8 delete_blk_timer;
  u16 kactive_blk_num;
  u16 blk_sizeof_priv;
  u16 last_kactive_blk_num;
  char *pkblk_start;
  char *pkblk_end;
  u32 kblk_size;
  u32 max_frame_len;
  u32 knum_blocks;
  u64 knxt_seq_num;
  char *prev;
  char *nxt_offset;
  skbuff *skb;
  int blk_fill_in_prog;  // atomic
  u16 retire_blk_tov;
  u16 version;
  unsigned long tov_in_jiffies;
  wheel_timer retire_blk_timer;
};

struct packet_ring {
  char **pg_vec;
  u32 head;
  u32 frames_per_block;
  u32 frame_size;
  u32 frame_max;
  u32 pg_vec_order;
  u32 pg_vec_pages;
  u32 pg_vec_len;
  int *pending_refcnt;  // transmit ring: frames handed to the device
  packet_block_core prb_bdqc;
};

struct packet_rollover_state {
  int sock;
  deferred_callback rcu;
  int num;         // atomic
  int num_huge;    // atomic
  int num_failed;  // atomic
  u32 history[8];
};

constexpr unsigned PACKET_FANOUT_MAX = 256;
constexpr u8 PACKET_FANOUT_HASH = 0, PACKET_FANOUT_LB = 1, PACKET_FANOUT_CPU = 2, PACKET_FANOUT_ROLLOVER = 3,
             PACKET_FANOUT_RND = 4, PACKET_FANOUT_QM = 5, PACKET_FANOUT_CBPF = 6, PACKET_FANOUT_EBPF = 7;
constexpr u8 PACKET_FANOUT_FLAG_ROLLOVER = 0x10, PACKET_FANOUT_FLAG_DEFRAG = 0x80;

struct packet_fanout_group {
  unsigned num_members;
  u16 id;
  u8 type;
  u8 flags;
  union {
    int rr_cur;  // atomic
    bpf_prog *bpf_prog;
  };
  list_head list;
  sock *arr[PACKET_FANOUT_MAX];
  spinlock_t lock;
  int sk_ref;  // atomic
  packet_handler prot_hook;
};

// Room levels of a socket.
enum : int { ROOM_NONE = 0, ROOM_LOW = 1, ROOM_NORMAL = 2 };

struct packet_stats {
  u32 tp_packets;
  u32 tp_drops;
  u32 tp_freeze_q_cnt;
};

struct packet_sock_info {
  sock sk;
  packet_fanout_group *fanout;
  // Changed under the receive-queue lock.
  packet_stats stats;
  packet_ring rx_ring;
  packet_ring tx_ring;
  int copy_thresh;
  spinlock_t bind_lock;
  mutex pg_vec_lock;
  // Read by the receive path without a lock.
  u8 running : 1, auxdata : 1, origdev : 1, has_vnet_hdr : 1, tp_loss : 1, tp_tx_has_off : 1;
  int pressure;
  int ifindex;
  be16 num;
  packet_rollover_state *rollover;
  packet_membership *mclist;  // under the routing-netlink lock
  int mapped;                 // atomic
  u32 tp_version;
  u32 tp_hdrlen;
  u32 tp_reserve;
  u32 tp_tstamp;
  net_device *cached_dev;
  int (*xmit)(skbuff *skb);
  packet_handler prot_hook;
  u32 pkt_type_mask;
  list_head sklist_node;  // on the namespace list, under its mutex
};
static inline packet_sock_info *pkt_sk(sock *sk) { return (packet_sock_info *)sk; }

// The control block of a queued buffer: the address record (its first
// four bytes hold the original length while queued).
struct packet_skb_cb {
  union {
    packet_link_addr ll;
    packet_legacy_addr pkt;
    u32 origlen;
  } sa;
};
static_assert(sizeof(packet_skb_cb) <= 44);  // below the drop count
static inline packet_skb_cb *PACKET_SKB_CB(skbuff *skb) { return (packet_skb_cb *)skb->control_block; }

// The namespace's socket list.
struct netns_packet {
  mutex sklist_lock;
  list_head sklist;
};
netns_packet *packet_net(net_namespace *net);

extern proto packet_proto;
extern const sock_family_ops packet_ops, packet_ops_legacy;

// Socket side (packet_socket.cpp).
void packet_hook_attach(sock *sk);
void __packet_hook_attach(sock *sk);
void packet_hook_detach(sock *sk, bool sync);
void __packet_hook_detach(sock *sk, bool sync);
int packet_socket_ioctl(socket *so, unsigned cmd, unsigned long arg);
int packet_device_event(notifier_block *nb, unsigned long event, void *ptr);

// Receive (packet_recv.cpp).
int packet_receive(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);
int packet_receive_legacy(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);
int packet_receive_msg(socket *so, sock_msg *m, size_t len, int flags);
unsigned packet_hw_addr(const skbuff *skb, const net_device *dev, u8 *addr);
void packet_increment_rx_head(packet_sock_info *po);

// Send (packet_send.cpp).
int packet_sendmsg(socket *so, sock_msg *m, size_t len);
int packet_send_plain(socket *so, sock_msg *m, size_t len);
int packet_send_legacy(socket *so, sock_msg *m, size_t len);
u16 packet_choose_tx_queue(net_device *dev, skbuff *skb);
int packet_xmit_direct(skbuff *skb);
int packet_dev_xmit(skbuff *skb);
// Whether a frame longer than the MTU by up to 4 bytes carries a VLAN tag.
bool packet_extra_vlan_len_allowed(const net_device *dev, skbuff *skb);
int packet_short_header_check(sock *sk, net_device *dev, skbuff *skb, unsigned len);
unsigned packet_send_headroom(const net_device *dev);

// Options and memberships (packet_options.cpp, packet_membership.cpp).
int packet_set_option(socket *so, int level, int optname, u32 optval, unsigned optlen);
int packet_get_option(socket *so, int level, int optname, u32 optval, u32 optlen);
int packet_membership_add(sock *sk, const packet_mreq *mreq);
int packet_membership_drop(sock *sk, const packet_mreq *mreq);
void packet_membership_flush(sock *sk);
int packet_membership_apply(net_device *dev, packet_membership *i, int what);
void packet_membership_dev_gone(packet_sock_info *po, net_device *dev);

// Rings (packet_ring.cpp, packet_block.cpp, packet_tx_ring.cpp).
int packet_ring_setup(sock *sk, const packet_ring_request *req, bool closing, bool tx_ring);
int packet_mmap(file *f, socket *so, vm_area_struct *vma);
unsigned packet_poll_mask(file *f, socket *so, poll_table *wait);
int tpacket_rcv(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);
void *packet_lookup_frame(const packet_ring *rb, unsigned position, u32 status);
void *packet_current_frame(packet_ring *rb, u32 status);
void *packet_previous_frame(packet_ring *rb, u32 status);
u32 packet_frame_status(const packet_sock_info *po, const void *frame);
void packet_frame_set_status(const packet_sock_info *po, void *frame, u32 status);
void packet_flush_frame_pages(const void *start, const void *end);
// The frame's time as seconds and nanoseconds, and its status bit.
u32 packet_frame_timestamp(const packet_sock_info *po, skbuff *skb, u32 *sec, u32 *nsec);
int tpacket_send(packet_sock_info *po, sock_msg *m);
void tpacket_tx_done(skbuff *skb);
void *tpacket_tx_current(packet_sock_info *po, u32 status);
// Version 2 blocks.
void ring_block_core_init(packet_sock_info *po, packet_ring *rb, char **pg_vec,
                          const packet_ring_request *req);
void ring_block_core_shutdown(packet_sock_info *po, packet_ring *rb);
void *ring_block_frame(packet_sock_info *po, skbuff *skb, u32 len);
void ring_block_frame_done(packet_sock_info *po, void *frame, skbuff *skb, u32 status);
bool ring_block_user_owned(packet_block_core *core, unsigned idx);
int packet_room_level(packet_sock_info *po, skbuff *skb);
int packet_room_check(packet_sock_info *po, skbuff *skb);

// Fanout (packet_fanout.cpp).
int fanout_join(sock *sk, u16 id, u16 type_flags);
void fanout_leave(sock *sk);
void fanout_member_attach(packet_fanout_group *f, sock *sk);
void fanout_member_detach(packet_fanout_group *f, sock *sk);
int fanout_set_data(packet_sock_info *po, u32 data, unsigned len);
bool fanout_group_match(packet_handler *pt, sock *sk);

// /proc/net/packet (packet_proc.cpp).
int packet_proc_init(net_namespace *net);
void packet_proc_exit(net_namespace *net);

// The first receive steps, shared by both receive handlers and built into
// each (they run once per frame).
inline unsigned packet_run_filter(sock *sk, skbuff *skb, unsigned res) {
  rcu_read_guard g;
  attached_filter *filter = rcu_dereference(sk->sk_filter);
  if (filter) res = bpf_prog_run_save_cb(filter->prog, skb);
  return res;
}

inline void packet_rcv_restore(skbuff *skb, u8 *skb_head, int skb_len) {
  if (skb_head != skb->data && skb_shared(skb)) {
    skb->data = skb_head;
    skb->len = (u32)skb_len;
  }
}

// The data start for the socket type; true when the frame is kept, with
// *snaplen its captured length (the start is put back when it is not).
inline __attribute__((always_inline)) bool packet_rcv_prepare(sock *sk, skbuff *skb, net_device *dev,
                                                              unsigned *snaplen, u8 **skb_head,
                                                              int *skb_len) {
  packet_sock_info *po = pkt_sk(sk);
  if (!(po->pkt_type_mask & (1u << skb->packet_class))) return false;
  *skb_head = skb->data;
  *skb_len = (int)skb->len;
  skb->dev = dev;
  if (dev->header_ops) {
    // Outgoing copies carry their link header at the head already.
    if (sk->sk_type != SOCK_DGRAM)
      skb_push(skb, (unsigned)(skb->data - skb_mac_header(skb)));
    else if (skb->packet_class == PACKET_OUTGOING)
      skb_pull(skb, (unsigned)skb_network_offset(skb));
  }
  unsigned res = packet_run_filter(sk, skb, skb->len);
  if (!res) {
    packet_rcv_restore(skb, *skb_head, *skb_len);
    return false;
  }
  *snaplen = res < skb->len ? res : skb->len;
  return true;
}
