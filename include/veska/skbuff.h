// Packet buffers. A head record (`skbuff`) describes one packet and points
// into a separately allocated data area: the linear bytes, then at `end` the
// shared block (`skb_shared_block`) with the page fragments and the list of
// further buffers. Clones share one data area; `data_ref` in the shared block
// counts the heads that hold it (low half all, high half payload-only ones).
//
// Ownership: a function handed a buffer frees it or passes it on on every
// path, failures included. A shared buffer is never written in place.
#pragma once
#include <veska/bug.h>
#include <veska/byteorder.h>
#include <veska/checksum.h>
#include <veska/compiler.h>
#include <veska/gfp.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/types.h>

struct page;
struct sock;
struct net_device;
struct napi_context;
struct sg_entry;
struct textsearch_config;
struct pipe_inode_info;

// Layout constants.
constexpr unsigned NET_SKB_PAD = 64;
constexpr unsigned NET_IP_ALIGN = 2;
constexpr unsigned SKB_DATA_ALIGN_BYTES = 32;
constexpr unsigned MAX_SKB_FRAGS = 17;
constexpr unsigned SKB_HEAD_TRUESIZE = 192;
constexpr unsigned SKB_SHINFO_SIZE = 192;
constexpr unsigned SKB_FRAG_LIMIT_DEV = 3840;
constexpr unsigned SKB_FRAG_LIMIT_NAPI = 3838;
constexpr unsigned SKB_PAGE_BYTES = 4096;
static inline u32 SKB_DATA_ALIGN(u32 x) { return (x + SKB_DATA_ALIGN_BYTES - 1) & ~(SKB_DATA_ALIGN_BYTES - 1); }

// Alloc flags of __alloc_skb.
constexpr int SKB_ALLOC_FCLONE = 0x01;
constexpr int SKB_ALLOC_RX = 0x02;

// Checksum states.
constexpr u8 CHECKSUM_NONE = 0, CHECKSUM_UNNECESSARY = 1, CHECKSUM_COMPLETE = 2, CHECKSUM_PARTIAL = 3;
// Packet classes.
constexpr u8 PACKET_HOST = 0, PACKET_BROADCAST = 1, PACKET_MULTICAST = 2, PACKET_OTHERHOST = 3,
             PACKET_OUTGOING = 4, PACKET_LOOPBACK = 5;
// Fast-clone states.
constexpr u8 SKB_FCLONE_UNAVAILABLE = 0, SKB_FCLONE_ORIG = 1, SKB_FCLONE_CLONE = 2;

// Transmit flags of the shared block.
constexpr u8 SKBTX_HW_TSTAMP = 0x01, SKBTX_SW_TSTAMP = 0x02, SKBTX_DEV_ZEROCOPY = 0x08,
             SKBTX_SHARED_FRAG = 0x20, SKBTX_SCHED_TSTAMP = 0x40, SKBTX_ACK_TSTAMP = 0x80;

// Segmentation kinds (gso_type bits).
constexpr u16 SKB_GSO_TCPV4 = 0x0001, SKB_GSO_UDP = 0x0002, SKB_GSO_DODGY = 0x0004, SKB_GSO_TCP_ECN = 0x0008,
              SKB_GSO_TCPV6 = 0x0010, SKB_GSO_FCOE = 0x0020, SKB_GSO_GRE = 0x0040, SKB_GSO_GRE_CSUM = 0x0080,
              SKB_GSO_IPIP = 0x0100, SKB_GSO_SIT = 0x0200, SKB_GSO_UDP_TUNNEL = 0x0400,
              SKB_GSO_UDP_TUNNEL_CSUM = 0x0800, SKB_GSO_TUNNEL_REMCSUM = 0x1000;

// 802.1Q: an out-of-band tag is present when this bit of vlan_tci is set.
constexpr u16 VLAN_TAG_PRESENT = 0x1000;
constexpr u16 VLAN_VID_MASK = 0x0fff;
constexpr u16 ETH_P_IP = 0x0800, ETH_P_IPV6 = 0x86dd, ETH_P_8021Q = 0x8100, ETH_P_8021AD = 0x88a8,
              ETH_P_PPP_SES = 0x8864, ETH_P_MPLS_UC = 0x8847, ETH_P_MPLS_MC = 0x8848, ETH_P_TIPC = 0x88ca,
              ETH_P_TEB = 0x6558, ETH_P_FCOE = 0x8906, ETH_P_802_3 = 0x0001, ETH_P_802_2 = 0x0004,
              ETH_P_802_3_MIN = 0x0600, ETH_P_1588 = 0x88f7;
constexpr unsigned ETH_HLEN = 14, ETH_ALEN = 6, VLAN_HLEN = 4, VLAN_ETH_HLEN = 18;

// A completion record of lent user pages: the first word is the callback.
struct ubuf_info {
  void (*callback)(ubuf_info *arg, bool success);
  void *ctx;
  unsigned long desc;
};

struct skb_frag {
  page *page_ref;
  u16 page_offset;
  u16 size;
};
static_assert(sizeof(skb_frag) == 8);

struct skb_shared_block {
  u8 nr_frags;
  u8 tx_flags;
  u16 gso_size;
  u16 gso_segs;
  u16 gso_type;
  struct skbuff *frag_list;
  s64 hw_timestamp;
  u32 ts_key;
  u32 ip6_frag_id;
  // Everything above is cleared when an area is set up; from here on the
  // fields are set explicitly.
  int data_ref;  // atomic
  void *destructor_arg;
  skb_frag frags[MAX_SKB_FRAGS];
};
static_assert(sizeof(skb_shared_block) <= SKB_SHINFO_SIZE);
static_assert(__builtin_offsetof(skb_shared_block, data_ref) == 32);

// The data_ref halves.
constexpr int SKB_DATAREF_SHIFT = 16;
constexpr int SKB_DATAREF_MASK = (1 << SKB_DATAREF_SHIFT) - 1;

struct skbuff {
  skbuff *next;
  skbuff *prev;
  s64 timestamp;
  sock *sk;
  net_device *dev;
  alignas(8) char control_block[48];
  unsigned long route_ref;  // dst_entry pointer; bit 0: not counted
  void (*destructor)(skbuff *skb);
  void *security_path;  // counted: first word
  void *conntrack;      // counted: first word
  void *bridge_info;    // counted: first word
  u32 len;
  u32 data_len;
  u16 mac_len;
  u16 header_len;
  u16 queue_index;
  u8 cloned : 1, header_only_ref : 1, fclone_state : 2, peeked : 1, head_frag : 1, more_to_send : 1;
  u8 pad_before_headers;  // the header block starts on a word: it is copied by words

  // The header block: copied as one by clones and copies.
  u8 headers_start[0];
  u8 packet_class : 3, from_reserve : 1, ignore_df : 1, ct_state : 3;
  u8 ip_summed : 2, ooo_okay : 1, l4_hash : 1, sw_hash : 1, wifi_acked_valid : 1, wifi_acked : 1;
  u8 encapsulation : 1, encap_hdr_csum : 1, csum_valid : 1, csum_complete_sw : 1, csum_level : 2, csum_bad : 1;
  u8 ndisc_nodetype : 2, inner_protocol_type : 1, remcsum_offload : 1, skip_rx_offload : 1;
  u16 tc_index;
  u16 tc_verdict;
  union {
    u32 csum;
    struct {
      u16 csum_start;
      u16 csum_offset;
    };
  };
  u32 priority;
  int input_ifindex;
  u32 hash;
  be16 vlan_proto;
  u16 vlan_tci;
  u32 napi_id;
  u32 offload_mark;
  u32 mark;
  be16 inner_protocol;
  u16 inner_transport_header;
  u16 inner_network_header;
  u16 inner_mac_header;
  be16 protocol;
  u16 transport_header;
  u16 network_header;
  u16 mac_header;
  u8 headers_end[0];

  // Tail room a filler must leave free: a sender asked for an exact size
  // keeps what the allocator rounded up out of skb_availroom. Not copied.
  u32 reserved_tailroom;
  u8 *tail;
  u8 *end;
  u8 *head;
  u8 *data;
  u32 truesize;
  int users;  // atomic
};
static_assert(__builtin_offsetof(skbuff, control_block) % 8 == 0);
static_assert(__builtin_offsetof(skbuff, headers_start) % 4 == 0);
static_assert(__builtin_offsetof(skbuff, headers_end) % 4 == 0);
static_assert(__builtin_offsetof(skbuff, tail) % 4 == 0);
static_assert(sizeof(skbuff) <= SKB_HEAD_TRUESIZE);

struct skb_fclone_pair {
  skbuff skb1;
  skbuff skb2;
  int fclone_refs;  // atomic
};

static inline skb_shared_block *skb_shinfo(const skbuff *skb) { return (skb_shared_block *)skb->end; }
static inline unsigned skb_headlen(const skbuff *skb) { return skb->len - skb->data_len; }
static inline bool skb_is_nonlinear(const skbuff *skb) { return skb->data_len != 0; }
static inline unsigned skb_headroom(const skbuff *skb) { return (unsigned)(skb->data - skb->head); }
static inline int skb_tailroom(const skbuff *skb) { return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail); }
// The tail room a filler may use: the tail room less the reserved part.
static inline int skb_availroom(const skbuff *skb) {
  return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail) - (int)skb->reserved_tailroom;
}
static inline unsigned skb_end_offset(const skbuff *skb) { return (unsigned)(skb->end - skb->head); }
static inline bool skb_has_frag_list(const skbuff *skb) { return skb_shinfo(skb)->frag_list != nullptr; }
static inline u32 skb_frag_size(const skb_frag *f) { return f->size; }
static inline bool skb_cloned(const skbuff *skb) {
  return skb->cloned && (__atomic_load_n(&skb_shinfo(skb)->data_ref, __ATOMIC_RELAXED) & SKB_DATAREF_MASK) != 1;
}
static inline bool skb_shared(const skbuff *skb) { return __atomic_load_n(&skb->users, __ATOMIC_RELAXED) != 1; }
static inline bool skb_vlan_tag_present(const skbuff *skb) { return skb->vlan_tci & VLAN_TAG_PRESENT; }
static inline u16 skb_vlan_tag_get(const skbuff *skb) { return skb->vlan_tci & (u16)~VLAN_TAG_PRESENT; }
static inline skbuff *skb_get(skbuff *skb) {
  __atomic_fetch_add(&skb->users, 1, __ATOMIC_RELAXED);
  return skb;
}

// Header offsets (from head).
static inline u8 *skb_mac_header(const skbuff *skb) { return skb->head + skb->mac_header; }
static inline u8 *skb_network_header(const skbuff *skb) { return skb->head + skb->network_header; }
static inline u8 *skb_transport_header(const skbuff *skb) { return skb->head + skb->transport_header; }
static inline bool skb_mac_header_was_set(const skbuff *skb) { return skb->mac_header != 0xffff; }
static inline bool skb_transport_header_was_set(const skbuff *skb) { return skb->transport_header != 0xffff; }
static inline void skb_reset_mac_header(skbuff *skb) { skb->mac_header = (u16)(skb->data - skb->head); }
static inline void skb_reset_network_header(skbuff *skb) { skb->network_header = (u16)(skb->data - skb->head); }
static inline void skb_reset_transport_header(skbuff *skb) { skb->transport_header = (u16)(skb->data - skb->head); }
static inline void skb_set_network_header(skbuff *skb, int off) { skb->network_header = (u16)(skb->data - skb->head + off); }
static inline void skb_set_transport_header(skbuff *skb, int off) { skb->transport_header = (u16)(skb->data - skb->head + off); }
static inline void skb_set_mac_header(skbuff *skb, int off) { skb->mac_header = (u16)(skb->data - skb->head + off); }
static inline int skb_network_offset(const skbuff *skb) { return (int)(skb_network_header(skb) - skb->data); }
static inline int skb_transport_offset(const skbuff *skb) { return (int)(skb_transport_header(skb) - skb->data); }
static inline int skb_mac_offset(const skbuff *skb) { return (int)(skb_mac_header(skb) - skb->data); }
static inline u32 skb_network_header_len(const skbuff *skb) { return skb->transport_header - skb->network_header; }
static inline void skb_reset_mac_len(skbuff *skb) { skb->mac_len = (u16)(skb->network_header - skb->mac_header); }

// Boundaries of the linear data.
[[noreturn]] void skb_over_panic(skbuff *skb, unsigned sz, void *addr);
[[noreturn]] void skb_under_panic(skbuff *skb, unsigned sz, void *addr);
u8 *skb_put(skbuff *skb, unsigned n);
u8 *pskb_put(skbuff *skb, skbuff *tail, unsigned n);
u8 *skb_push(skbuff *skb, unsigned n);
u8 *skb_pull(skbuff *skb, unsigned n);
void skb_trim(skbuff *skb, unsigned n);
static inline u8 *__skb_put(skbuff *skb, unsigned n) {
  u8 *t = skb->tail;
  skb->tail += n;
  skb->len += n;
  return t;
}
static inline u8 *__skb_push(skbuff *skb, unsigned n) {
  skb->data -= n;
  skb->len += n;
  return skb->data;
}
static inline u8 *__skb_pull(skbuff *skb, unsigned n) {
  skb->len -= n;
  return skb->data += n;
}
static inline void skb_reserve(skbuff *skb, int n) {
  skb->data += n;
  skb->tail += n;
}
static inline void __skb_trim(skbuff *skb, unsigned n) {
  skb->len = n;
  skb->tail = skb->data + n;
}
[[nodiscard]] int ___pskb_trim(skbuff *skb, unsigned n);
static inline int pskb_trim(skbuff *skb, unsigned n) {
  if (n >= skb->len) return 0;
  if (skb->data_len) return ___pskb_trim(skb, n);
  __skb_trim(skb, n);
  return 0;
}
u8 *__pskb_pull_tail(skbuff *skb, int delta);
static inline bool pskb_may_pull(skbuff *skb, unsigned n) {
  if (n <= skb_headlen(skb)) return true;
  if (n > skb->len) return false;
  return __pskb_pull_tail(skb, (int)(n - skb_headlen(skb))) != nullptr;
}
static inline int skb_linearize(skbuff *skb) {
  return skb_is_nonlinear(skb) ? (__pskb_pull_tail(skb, (int)skb->data_len) ? 0 : -12) : 0;
}
[[nodiscard]] int skb_pad(skbuff *skb, int pad);
[[nodiscard]] int skb_ensure_writable(skbuff *skb, int n);
[[nodiscard]] int skb_cow_data(skbuff *skb, int tailbits, skbuff **trailer);

// Byte access.
[[nodiscard]] int skb_copy_bits(const skbuff *skb, int offset, void *to, int n);
[[nodiscard]] int skb_store_bits(skbuff *skb, int offset, const void *from, int n);
int skb_to_sgvec(skbuff *skb, sg_entry *sg, int offset, int n);
int skb_to_sgvec_nomark(skbuff *skb, sg_entry *sg, int offset, int n);
static inline void *skb_header_pointer(const skbuff *skb, int offset, int n, void *buf) {
  if ((int)skb_headlen(skb) - offset >= n) return skb->data + offset;
  if (skb_copy_bits(skb, offset, buf, n) < 0) return nullptr;
  return buf;
}

struct skb_seq_state {
  u32 lower_offset;
  u32 upper_offset;
  u32 frag_idx;
  u32 stepped_offset;
  skbuff *root_skb;
  skbuff *cur_skb;
  u8 *frag_data;
};
void skb_prepare_seq_read(skbuff *skb, unsigned from, unsigned to, skb_seq_state *st);
unsigned skb_seq_read(unsigned consumed, const u8 **data, skb_seq_state *st);
void skb_abort_seq_read(skb_seq_state *st);
unsigned skb_find_text(skbuff *skb, unsigned from, unsigned to, textsearch_config *config);

// Fragments.
void skb_add_rx_frag(skbuff *skb, int i, page *pg, int off, int size, unsigned truesize);
void skb_coalesce_rx_frag(skbuff *skb, int i, int size, unsigned truesize);
[[nodiscard]] int skb_append_pagefrags(skbuff *skb, page *pg, int offset, size_t size);
// Copies `length` bytes through `getfrag` into new page pieces of the socket's
// page fragment; 0 or a negative error.
[[nodiscard]] int skb_append_datato_frags(sock *sk, skbuff *skb,
                                          int (*getfrag)(void *from, char *to, int offset, int len, int odd, skbuff *skb),
                                          void *from, int length);
void skb_split(skbuff *skb, skbuff *skb1, u32 n);
int skb_frags_shift(skbuff *target, skbuff *skb, int n);
bool skb_try_coalesce(skbuff *to, skbuff *from, bool *fragstolen, int *delta_truesize);
unsigned skb_zerocopy_headlen(const skbuff *from);
// Lends bytes [offset, offset + len) of a buffer to a pipe: page fragments
// as they are, linear bytes through the socket's page fragment; the
// callback moves the collected pieces (`skb_socket_splice` for stream
// sockets). Bytes spliced, or a negative error.
struct pipe_info;
struct splice_desc;
int skb_splice_bits(skbuff *skb, sock *sk, unsigned offset, pipe_info *pipe, unsigned len, unsigned flags,
                    ssize_t (*splice_cb)(sock *sk, pipe_info *pipe, splice_desc *spd));
ssize_t skb_socket_splice(sock *sk, pipe_info *pipe, splice_desc *spd);
[[nodiscard]] int skb_zerocopy(skbuff *to, skbuff *from, int n, int hlen);
static inline void __skb_fill_page_desc(skbuff *skb, int i, page *pg, int off, int size) {
  skb_frag *f = &skb_shinfo(skb)->frags[i];
  f->page_ref = pg;
  f->page_offset = (u16)off;
  f->size = (u16)size;
}
static inline void skb_fill_page_desc(skbuff *skb, int i, page *pg, int off, int size) {
  __skb_fill_page_desc(skb, i, pg, off, size);
  skb_shinfo(skb)->nr_frags = (u8)(i + 1);
}

// Allocation and release.
skbuff *__alloc_skb(unsigned size, gfp_t flags, int alloc_flags, int node);
static inline skbuff *alloc_skb(unsigned size, gfp_t flags) { return __alloc_skb(size, flags, 0, -1); }
static inline skbuff *alloc_skb_fclone(unsigned size, gfp_t flags) {
  return __alloc_skb(size, flags, SKB_ALLOC_FCLONE, -1);
}
skbuff *build_skb(void *data, unsigned frag_size);
skbuff *__netdev_alloc_skb(net_device *dev, unsigned length, gfp_t flags);
skbuff *__netdev_alloc_skb_ip_align(net_device *dev, unsigned length, gfp_t flags);
skbuff *__napi_alloc_skb(napi_context *napi, unsigned length, gfp_t flags);
void *netdev_alloc_frag(unsigned size);
void *napi_alloc_frag(unsigned size);
// The polling cache napi_alloc_frag carves from, for a driver that builds
// the carving's common case into its receive refill (__page_frag_carve,
// with napi_alloc_frag when the cache needs a block). Only the receive
// soft interrupt uses it.
struct page_frag_cache;
extern page_frag_cache napi_alloc_cache;
skbuff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order, int *errcode,
                             gfp_t flags);
void kfree_skb(skbuff *skb);
// Drops the buffer's route reference, if it holds one.
// Drops the buffer's route, releasing it when it is counted. Inline: a
// received packet's route is an uncounted cached entry, only cleared.
struct dst_entry;
void dst_release(dst_entry *dst);
static inline void skb_dst_drop(skbuff *skb) {
  unsigned long r = skb->route_ref;
  if (r && !(r & 1)) dst_release((dst_entry *)r);
  skb->route_ref = 0;
}
// A buffer used up rather than dropped: the same release, called directly.
static inline void consume_skb(skbuff *skb) { kfree_skb(skb); }
void __kfree_skb(skbuff *skb);
void kfree_skb_list(skbuff *first);
void kfree_skb_partial(skbuff *skb, bool head_stolen);
// Creates both head caches; failure stops the system.
void skb_init();
// Sockets with an emergency-reserve user: receive buffers may use the reserve.
extern int memalloc_socks;
extern int sysctl_max_skb_frags;

// Clones, copies and head reallocation.
skbuff *skb_clone(skbuff *skb, gfp_t flags);
skbuff *skb_morph(skbuff *dst, skbuff *src);
skbuff *skb_copy(const skbuff *skb, gfp_t flags);
skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, gfp_t flags);
skbuff *__pskb_copy_fclone(skbuff *skb, int headroom, gfp_t flags, bool fclone);
skbuff *skb_realloc_headroom(skbuff *skb, unsigned headroom);
[[nodiscard]] int pskb_expand_head(skbuff *skb, int nhead, int ntail, gfp_t flags);
[[nodiscard]] int skb_copy_ubufs(skbuff *skb, gfp_t flags);
static inline skbuff *pskb_copy(skbuff *skb, gfp_t flags) {
  return __pskb_copy_fclone(skb, (int)skb_headroom(skb), flags, false);
}
static inline skbuff *skb_share_check(skbuff *skb, gfp_t flags) {
  if (skb_shared(skb)) {
    skbuff *n = skb_clone(skb, flags);
    kfree_skb(skb);
    return n;
  }
  return skb;
}

// Checksums.
struct skb_checksum_ops {
  u32 (*update)(const void *mem, int len, u32 sum);
  u32 (*combine)(u32 sum, u32 piece, int pos, int len);
};
u32 __skb_checksum(const skbuff *skb, int offset, int len, u32 sum, const skb_checksum_ops *ops);
u32 skb_checksum(const skbuff *skb, int offset, int len, u32 sum);
u32 skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len, u32 sum);
void skb_copy_and_csum_dev(const skbuff *skb, u8 *to);
bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off);
u8 *skb_pull_rcsum(skbuff *skb, unsigned n);
void skb_postpull_rcsum(skbuff *skb, const void *start, unsigned len);
u16 __skb_checksum_complete_head(skbuff *skb, int len);
u16 __skb_checksum_complete(skbuff *skb);
// Starts checking a received transport checksum whose pseudo-header sum is
// `pseudo`: true when it is already known to be bad. Packets of at most
// SKB_CHECKSUM_BREAK bytes are verified at once; longer ones keep the
// pseudo sum in `csum` until `__skb_checksum_complete`.
constexpr unsigned SKB_CHECKSUM_BREAK = 76;
bool skb_checksum_init_bad(skbuff *skb, u32 pseudo);
[[nodiscard]] int skb_checksum_setup(skbuff *skb, bool recalculate);
skbuff *skb_checksum_trimmed(skbuff *skb, unsigned transport_len, u16 (*skb_chkf)(skbuff *skb));
static inline u32 skb_checksum_start_offset(const skbuff *skb) { return skb->csum_start - skb_headroom(skb); }
// The checksum was verified already (by the device or a software check),
// or is to be completed on output of a locally made packet.
static inline bool skb_csum_unnecessary(const skbuff *skb) {
  return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
         (skb->ip_summed == CHECKSUM_PARTIAL && (int)skb_checksum_start_offset(skb) >= 0);
}

// VLAN tags.
[[nodiscard]] int skb_vlan_push(skbuff *skb, be16 vlan_proto, u16 vlan_tci);
[[nodiscard]] int skb_vlan_pop(skbuff *skb);
skbuff *skb_vlan_untag(skbuff *skb);
static inline void __vlan_hwaccel_put_tag(skbuff *skb, be16 proto, u16 tci) {
  skb->vlan_proto = proto;
  skb->vlan_tci = VLAN_TAG_PRESENT | tci;
}

// The segmentation state kept in a buffer's control block while it is cut
// into segments: where the outer link header was, and where each segment's
// software checksum starts.
struct skb_gso_cb {
  int mac_offset;
  int encap_level;
  u32 csum;
  u16 csum_start;
};
constexpr unsigned SKB_GSO_CB_OFFSET = 32;
static_assert(SKB_GSO_CB_OFFSET + sizeof(skb_gso_cb) <= sizeof(skbuff::control_block));
static inline skb_gso_cb *SKB_GSO_CB(skbuff *skb) { return (skb_gso_cb *)(skb->control_block + SKB_GSO_CB_OFFSET); }
// Bytes of tunnel headers in front of the inner link header.
static inline int skb_tnl_header_len(skbuff *skb) { return skb->mac_header - SKB_GSO_CB(skb)->mac_offset; }

// Offload feature bits segmentation looks at, as wide as the device's
// feature words (netdev_features_t) so a mask of them clears no high bit.
constexpr u64 NETIF_F_SG = 1ull << 0, NETIF_F_IP_CSUM = 1ull << 1, NETIF_F_HW_CSUM = 1ull << 3,
              NETIF_F_IPV6_CSUM = 1ull << 4, NETIF_F_FCOE_CRC = 1ull << 29;

// Segmentation and receive offload.
skbuff *skb_segment(skbuff *head, u32 features);
unsigned skb_gso_transport_seglen(const skbuff *skb);
[[nodiscard]] int skb_gro_merge(skbuff **head, skbuff *skb);
void __skb_warn_lro_forwarding(const skbuff *skb);

// Stack state.
void skb_scrub_packet(skbuff *skb, bool xnet);
void secpath_reset(skbuff *skb);
void skb_tx_error(skbuff *skb);
// Runs the owner's destructor and detaches the buffer from it; a buffer
// without one has no owner. Inline: most received buffers have none.
void skb_orphan_owned(skbuff *skb);
static inline void skb_orphan(skbuff *skb) {
  if (skb->destructor) skb_orphan_owned(skb);
  else BUG_ON(skb->sk);
}
void skb_headers_offset_update(skbuff *skb, int off);

// Buffer queues. The first two words stand in for a buffer's next and prev.
struct skb_queue {
  skbuff *next;
  skbuff *prev;
  u32 qlen;
  spinlock_t lock;
};
static inline void skb_queue_head_init(skb_queue *q) {
  q->prev = q->next = (skbuff *)q;
  q->qlen = 0;
}
static inline bool skb_queue_empty(const skb_queue *q) { return q->next == (const skbuff *)q; }
static inline u32 skb_queue_len(const skb_queue *q) { return q->qlen; }
static inline skbuff *skb_peek(const skb_queue *q) {
  skbuff *s = q->next;
  return s == (const skbuff *)q ? nullptr : s;
}
// Unlocked forms, for callers that hold the queue's lock.
static inline void __skb_insert(skbuff *n, skbuff *prev, skbuff *next, skb_queue *q) {
  n->next = next;
  n->prev = prev;
  next->prev = prev->next = n;
  q->qlen++;
}
static inline void __skb_unlink(skbuff *skb, skb_queue *q) {
  q->qlen--;
  skbuff *next = skb->next, *prev = skb->prev;
  skb->next = skb->prev = nullptr;
  next->prev = prev;
  prev->next = next;
}
static inline void __skb_queue_tail(skb_queue *q, skbuff *n) { __skb_insert(n, q->prev, (skbuff *)q, q); }
static inline void __skb_queue_head(skb_queue *q, skbuff *n) { __skb_insert(n, (skbuff *)q, q->next, q); }
static inline skbuff *__skb_dequeue(skb_queue *q) {
  skbuff *skb = skb_peek(q);
  if (skb) __skb_unlink(skb, q);
  return skb;
}
skbuff *skb_dequeue(skb_queue *q);
skbuff *skb_dequeue_tail(skb_queue *q);
void skb_queue_head(skb_queue *q, skbuff *skb);
void skb_queue_tail(skb_queue *q, skbuff *skb);
void skb_unlink(skbuff *skb, skb_queue *q);
void skb_append(skbuff *old, skbuff *skb, skb_queue *q);
void skb_insert(skbuff *old, skbuff *skb, skb_queue *q);
void skb_queue_purge(skb_queue *q);
