// The tunnel core: the send and receive halves every IP-in-IP style
// tunnel driver shares, the offload state of encapsulated packets, tunnel
// device statistics, the metadata reply of metadata tunnels, and tunnel
// endpoints carried by routes as lightweight-tunnel state (types IP and
// IP6), which routing netlink builds, compares and dumps through here.
#include <veska/ip_tunnels.h>
#include <veska/dev_offload.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ip.h>
#include <veska/ip_ident.h>
#include <veska/ip_output.h>
#include <veska/net_namespace.h>
#include <veska/percpu.h>
#include <veska/netfilter.h>
#include <veska/netlink_attr.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/sch_generic.h>
#include <veska/slab.h>
#include <veska/string.h>

// Adds and strips the outer IPv4 layer of tunnelled packets and keeps tunnel parameters as route
// state. On the way out, iptunnel_handle_offloads records the inner header offsets, and
// iptunnel_xmit later uses them to count payload while it adds the outer header and sends. On the
// way in, iptunnel_pull_header removes the outer bytes and clears what was learned from them. For
// routes, the build functions turn netlink attributes into an ip_tunnel_info inside a
// lwtunnel_state, and the fill, size and compare functions work on that same structure through two
// operation tables.
static_key ip_tunnel_metadata_users = STATIC_KEY_INIT_FALSE;

namespace {

// Clones share the header data and the GSO fields, so this must succeed before either is written.
// It costs nothing when the skb is not cloned.
int skb_unclone(skbuff *skb, gfp_t pri) {
  if (!skb_cloned(skb)) return 0;
  return pskb_expand_head(skb, 0, 0, pri);
}

// The two flags qualify the hash, so all three are cleared together; a flag left behind would
// vouch for a hash of 0.
void skb_clear_hash(skbuff *skb) {
  skb->hash = 0;
  skb->sw_hash = 0;
  skb->l4_hash = 0;
}

// Has to run before an outer header is pushed, while the ordinary offsets still describe the
// packet that is being wrapped.
void reset_inner_headers(skbuff *skb) {
  skb->inner_mac_header = skb->mac_header;
  skb->inner_network_header = skb->network_header;
  skb->inner_transport_header = skb->transport_header;
}

}  // namespace

// Returns the inner byte count for the driver's statistics, or 0 if sending failed; the skb is
// used up either way. The caller provides headroom for the 20-byte header, because skb_push does
// not grow the buffer, and hands over its reference on rt.
int iptunnel_xmit(sock *sk, ip_dst *rt, skbuff *skb, be32 src, be32 dst, u8 proto, u8 tos, u8 ttl, be16 df,
                  bool xnet) {
  // Subtracts whatever lies in front of the inner network header. With headroom 100,
  // inner_network_header 108 and len 1008, a tunnel header of 8 bytes is left out and the result
  // is 1000. It is computed up front because the skb may no longer exist after ip_local_out.
  int pkt_len = (int)skb->len - ((int)skb->inner_network_header - (int)skb_headroom(skb));
  net_namespace *net = dev_net(rt->dst.dev);
  // Scrubbing drops the old route, so it has to come before skb_dst_set or the new one would be
  // lost.
  skb_scrub_packet(skb, xnet);
  skb_clear_hash(skb);
  skb_dst_set(skb, &rt->dst);
  // The control block may still hold data from the previous layer, which IPv4 output would read as
  // its own parameters.
  memset(ip_params(skb), 0, sizeof(ip_skb_params));

  skb_push(skb, sizeof(iphdr));
  skb_reset_network_header(skb);
  iphdr *iph = ip_hdr(skb);
  // Version 4 and a length of five 32-bit words, the 20 bytes pushed above, so the outer header
  // has no options.
  iph->version_ihl = 0x45;
  iph->frag_off = df;
  iph->protocol = proto;
  iph->tos = tos;
  iph->daddr = dst;
  iph->saddr = src;
  iph->ttl = ttl;
  // A GSO packet is split later and each piece needs its own identifier, so one is reserved per
  // segment; a count of 0 means a single packet.
  u16 segs = skb_shinfo(skb)->gso_segs;
  __ip_select_ident(net, iph, segs ? segs : 1);

  int err = ip_local_out(net, sk, skb);
  // Congestion still sent the packet: only a real failure counts.
  if (unlikely(err && err != NET_XMIT_CN)) pkt_len = 0;
  return pkt_len;
}

// Strips hdr_len outer bytes and leaves the skb looking like a newly received inner packet. On
// -ENOMEM the skb is not freed here, so it stays with the caller, possibly with the outer header
// already removed.
int iptunnel_pull_header(skbuff *skb, int hdr_len, be16 inner_proto) {
  if (unlikely(!pskb_may_pull(skb, (unsigned)hdr_len))) return -ENOMEM;
  // Also takes the removed bytes out of a checksum supplied by the device, which would otherwise
  // no longer match the data.
  skb_pull_rcsum(skb, (unsigned)hdr_len);

  if (inner_proto == cpu_to_be16(ETH_P_TEB)) {
    if (unlikely(!pskb_may_pull(skb, ETH_HLEN))) return -ENOMEM;
    // The inner frame's type field, or 802.2 when it holds a length.
    u16 type = (u16)(skb->data[12] << 8 | skb->data[13]);
    // The bytes 08 00 give 0x0800, which is a real type and is kept; 00 40 is a length of 64 and
    // becomes ETH_P_802_2.
    skb->protocol = cpu_to_be16(type >= ETH_P_802_3_MIN ? type : ETH_P_802_2);
  } else {
    skb->protocol = inner_proto;
  }

  // Connection tracking, the IPsec path, the route, the VLAN tag and the queue all describe the
  // outer packet and would mislead the handling of the inner one. A hash marked as layer 4 is the
  // exception and is kept.
  nf_reset(skb);
  secpath_reset(skb);
  if (!skb->l4_hash) skb_clear_hash(skb);
  skb_dst_drop(skb);
  skb->vlan_tci = 0;
  skb->queue_index = 0;
  skb->packet_class = PACKET_HOST;

  if (skb_shinfo(skb)->gso_size) {
    // gso_type sits in data shared with clones, so a private copy is needed before its bits are
    // cleared.
    if (skb_unclone(skb, GFP_ATOMIC)) return -ENOMEM;
    // The outer tunnel's kind is gone with its header.
    skb_shinfo(skb)->gso_type &= (u16)~(SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT |
                                        SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_TUNNEL_REMCSUM);
  }
  skb->encapsulation = 0;
  return 0;
}

// Turns metadata of a received packet into metadata for an answer: the same tunnel id, with the
// old source as the new destination. The source is not filled in. Null means no metadata, metadata
// already meant for sending, or no memory, and the caller cannot tell which.
metadata_dst *iptunnel_metadata_reply(metadata_dst *md, gfp_t flags) {
  if (!md || (md->tun_info.mode & IP_TUNNEL_INFO_TX)) return nullptr;
  metadata_dst *res = metadata_dst_alloc(0, flags);
  if (!res) return nullptr;
  const ip_tunnel_info *src = &md->tun_info;
  ip_tunnel_info *dst = &res->tun_info;
  dst->key.tun_id = src->key.tun_id;
  if (src->mode & IP_TUNNEL_INFO_IPV6)
    memcpy(dst->key.u.ipv6.dst, src->key.u.ipv6.src, sizeof(dst->key.u.ipv6.dst));
  else
    dst->key.u.ipv4.dst = src->key.u.ipv4.src;
  dst->mode = src->mode | IP_TUNNEL_INFO_TX;
  return res;
}

// Returns the skb or an ERR_PTR, never null. On error the skb has already been freed, so the
// caller must test the result with IS_ERR and drop its old pointer.
skbuff *iptunnel_handle_offloads(skbuff *skb, bool csum_help, int gso_type_mask) {
  // A packet that is already encapsulated keeps the inner offsets it has; resetting them would
  // point at the outer tunnel's headers.
  if (likely(!skb->encapsulation)) {
    reset_inner_headers(skb);
    skb->encapsulation = 1;
  }
  if (skb_shinfo(skb)->gso_size) {
    int err = skb_unclone(skb, GFP_ATOMIC);
    if (unlikely(err)) {
      kfree_skb(skb);
      return (skbuff *)ERR_PTR(err);
    }
    // GSO packets leave here whatever csum_help says, because their checksums are completed when
    // they are split into segments.
    skb_shinfo(skb)->gso_type |= (u16)gso_type_mask;
    return skb;
  }
  // Finishing the inner sum here leaves the device's checksum help to the
  // outer header, which a device that cannot look inside tunnels can do.
  if (csum_help) skb->encapsulation = 0;
  // A partial checksum is either finished now or, without csum_help, left for the device with
  // encapsulation still set. Any other state becomes CHECKSUM_NONE, so a verdict from the receive
  // side is not carried into sending.
  if (skb->ip_summed == CHECKSUM_PARTIAL && csum_help) {
    int err = skb_checksum_help(skb);
    if (unlikely(err)) {
      kfree_skb(skb);
      return (skbuff *)ERR_PTR(err);
    }
  } else if (skb->ip_summed != CHECKSUM_PARTIAL) {
    skb->ip_summed = CHECKSUM_NONE;
  }
  return skb;
}

// Starts from the device's basic counters and adds the per-processor ones when they exist, so tot
// holds the sum of both.
rtnl_link_stats64 *ip_tunnel_get_stats64(net_device *dev, rtnl_link_stats64 *tot) {
  netdev_stats_to_stats64(tot, &dev->stats);
  auto *all = (pcpu_sw_netstats *)dev->lstats;
  if (!all) return tot;
  // One processor: one record, read until no writer was in the middle.
  const pcpu_sw_netstats *s = per_cpu_ptr(all, 0);
  u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
  unsigned seq;
  // syncp is odd while a writer is at work and has changed once it is done. Reading 6 before and 6
  // after accepts the four values; 7, or 6 followed by 8, could mix old and new counters and
  // causes another round.
  do {
    seq = __atomic_load_n(&s->syncp, __ATOMIC_ACQUIRE);
    rx_packets = s->rx_packets;
    tx_packets = s->tx_packets;
    rx_bytes = s->rx_bytes;
    tx_bytes = s->tx_bytes;
  } while ((seq & 1) || seq != __atomic_load_n(&s->syncp, __ATOMIC_ACQUIRE));
  tot->rx_packets += rx_packets;
  tot->tx_packets += tx_packets;
  tot->rx_bytes += rx_bytes;
  tot->tx_bytes += tx_bytes;
  return tot;
}

// Calls are counted, so each one needs a matching ip_tunnel_unneed_metadata; the key stays on
// until the last user has gone.
void ip_tunnel_need_metadata() { static_key_slow_inc(&ip_tunnel_metadata_users); }
void ip_tunnel_unneed_metadata() { static_key_slow_dec(&ip_tunnel_metadata_users); }

// ---------------------------------------------------------------------------
// Tunnel endpoints as route state.

namespace {

// nla_parse checks attributes against this table, which is what allows the builders to read fixed
// sizes from the payload without testing lengths again.
constexpr netlink_attr_policy ip_tun_policy[LWTUNNEL_IP_MAX + 1] = {
    [LWTUNNEL_IP_UNSPEC] = {NLA_UNSPEC, 0}, [LWTUNNEL_IP_ID] = {NLA_U64, 0},  [LWTUNNEL_IP_DST] = {NLA_U32, 0},
    [LWTUNNEL_IP_SRC] = {NLA_U32, 0},       [LWTUNNEL_IP_TTL] = {NLA_U8, 0},  [LWTUNNEL_IP_TOS] = {NLA_U8, 0},
    [LWTUNNEL_IP_FLAGS] = {NLA_U16, 0},
};
// (an unspecified kind with a length: at least that many bytes)
constexpr netlink_attr_policy ip6_tun_policy[LWTUNNEL_IP_MAX + 1] = {
    [LWTUNNEL_IP_UNSPEC] = {NLA_UNSPEC, 0}, [LWTUNNEL_IP_ID] = {NLA_U64, 0},   [LWTUNNEL_IP_DST] = {NLA_UNSPEC, 16},
    [LWTUNNEL_IP_SRC] = {NLA_UNSPEC, 16},   [LWTUNNEL_IP_TTL] = {NLA_U8, 0},   [LWTUNNEL_IP_TOS] = {NLA_U8, 0},
    [LWTUNNEL_IP_FLAGS] = {NLA_U16, 0},
};

// Attribute values are in the order they travel: ids, addresses and flags
// in network order.
be32 attr_be32(const netlink_attr *a) {
  be32 v;
  // Copies the bytes as they are: no swap, and no assumption about the alignment of the payload.
  memcpy(&v, nla_data(a), 4);
  return v;
}
be16 attr_be16(const netlink_attr *a) {
  be16 v;
  memcpy(&v, nla_data(a), 2);
  return v;
}

// The part common to both builders. It parses the nested attributes into the caller's tb and fills
// in id, TTL, TOS and flags, leaving the addresses and mode to the caller, since they differ by
// family. Null comes with a negative *err. The entries of tb point into attr, so they are valid
// only as long as it is.
lwtunnel_state *tun_state_build(netlink_attr *attr, const netlink_attr_policy *policy, u16 type, int *err,
                                netlink_attr **tb) {
  *err = nla_parse(tb, LWTUNNEL_IP_MAX, (const netlink_attr *)nla_data(attr), nla_len(attr), policy);
  if (*err < 0) return nullptr;
  lwtunnel_state *s = lwtunnel_state_alloc((int)sizeof(ip_tunnel_info));
  if (!s) {
    *err = -ENOMEM;
    return nullptr;
  }
  s->type = type;
  s->refcnt = 1;  // the caller's: the nexthop it is built for
  s->len = (int)sizeof(ip_tunnel_info);
  ip_tunnel_info *info = lwt_tun_info(s);
  // Every attribute is optional; a missing one leaves its field as lwtunnel_state_alloc delivered
  // it.
  if (tb[LWTUNNEL_IP_ID]) info->key.tun_id = nla_get_u64(tb[LWTUNNEL_IP_ID]);
  if (tb[LWTUNNEL_IP_TTL]) info->key.ttl = nla_get_u8(tb[LWTUNNEL_IP_TTL]);
  if (tb[LWTUNNEL_IP_TOS]) info->key.tos = nla_get_u8(tb[LWTUNNEL_IP_TOS]);
  if (tb[LWTUNNEL_IP_FLAGS]) info->key.tun_flags = attr_be16(tb[LWTUNNEL_IP_FLAGS]);
  info->options_len = 0;
  return s;
}

// Writes *ts only on success. The mode has no IPv6 flag, which marks the addresses in key.u as
// IPv4.
int ip_tunnel_lwt_build(net_device *, netlink_attr *attr, unsigned, const void *, lwtunnel_state **ts) {
  netlink_attr *tb[LWTUNNEL_IP_MAX + 1];
  int err;
  lwtunnel_state *s = tun_state_build(attr, ip_tun_policy, LWTUNNEL_ENCAP_IP, &err, tb);
  if (!s) return err;
  ip_tunnel_info *info = lwt_tun_info(s);
  if (tb[LWTUNNEL_IP_DST]) info->key.u.ipv4.dst = attr_be32(tb[LWTUNNEL_IP_DST]);
  if (tb[LWTUNNEL_IP_SRC]) info->key.u.ipv4.src = attr_be32(tb[LWTUNNEL_IP_SRC]);
  info->mode = IP_TUNNEL_INFO_TX;
  *ts = s;
  return 0;
}

int ip6_tunnel_lwt_build(net_device *, netlink_attr *attr, unsigned, const void *, lwtunnel_state **ts) {
  netlink_attr *tb[LWTUNNEL_IP_MAX + 1];
  int err;
  lwtunnel_state *s = tun_state_build(attr, ip6_tun_policy, LWTUNNEL_ENCAP_IP6, &err, tb);
  if (!s) return err;
  ip_tunnel_info *info = lwt_tun_info(s);
  if (tb[LWTUNNEL_IP_DST]) memcpy(info->key.u.ipv6.dst, nla_data(tb[LWTUNNEL_IP_DST]), 16);
  if (tb[LWTUNNEL_IP_SRC]) memcpy(info->key.u.ipv6.src, nla_data(tb[LWTUNNEL_IP_SRC]), 16);
  // The IPv6 flag tells which member of the key.u union is valid; iptunnel_metadata_reply tests
  // the same flag.
  info->mode = IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6;
  *ts = s;
  return 0;
}

// Has to emit the same attributes that ip_tunnel_lwt_size counts, or a buffer sized by it could
// run out. After a failed put, attributes already written remain in the skb.
int ip_tunnel_lwt_fill(skbuff *skb, lwtunnel_state *s) {
  const ip_tunnel_info *info = lwt_tun_info(s);
  if (nla_put_u64(skb, LWTUNNEL_IP_ID, info->key.tun_id) ||
      nla_put(skb, LWTUNNEL_IP_DST, 4, &info->key.u.ipv4.dst) ||
      nla_put(skb, LWTUNNEL_IP_SRC, 4, &info->key.u.ipv4.src) ||
      nla_put_u8(skb, LWTUNNEL_IP_TOS, info->key.tos) || nla_put_u8(skb, LWTUNNEL_IP_TTL, info->key.ttl) ||
      nla_put(skb, LWTUNNEL_IP_FLAGS, 2, &info->key.tun_flags))
    return -ENOMEM;
  return 0;
}

int ip6_tunnel_lwt_fill(skbuff *skb, lwtunnel_state *s) {
  const ip_tunnel_info *info = lwt_tun_info(s);
  if (nla_put_u64(skb, LWTUNNEL_IP_ID, info->key.tun_id) ||
      nla_put(skb, LWTUNNEL_IP_DST, 16, info->key.u.ipv6.dst) ||
      nla_put(skb, LWTUNNEL_IP_SRC, 16, info->key.u.ipv6.src) ||
      nla_put_u8(skb, LWTUNNEL_IP_TTL, info->key.ttl) || nla_put_u8(skb, LWTUNNEL_IP_TOS, info->key.tos) ||
      nla_put(skb, LWTUNNEL_IP_FLAGS, 2, &info->key.tun_flags))
    return -ENOMEM;
  return 0;
}

int ip_tunnel_lwt_size(lwtunnel_state *) {
  // Each attribute takes a 4-byte header and is padded to a multiple of 4: 12 for the id, 8 for
  // each address and 8 for each of the three small fields, 52 bytes in all.
  return nla_total_size(8) + nla_total_size(4) + nla_total_size(4) + nla_total_size(1) + nla_total_size(1) +
         nla_total_size(2);
}
int ip6_tunnel_lwt_size(lwtunnel_state *) {
  // As above with 16-byte addresses of 20 bytes each, which makes 76.
  return nla_total_size(8) + nla_total_size(16) + nla_total_size(16) + nla_total_size(1) + nla_total_size(1) +
         nla_total_size(2);
}

// Compares all bytes of the structure, mode included, and returns 0 when they match. It serves
// both families because both store an ip_tunnel_info.
int ip_tunnel_lwt_compare(lwtunnel_state *a, lwtunnel_state *b) {
  return memcmp(lwt_tun_info(a), lwt_tun_info(b), sizeof(ip_tunnel_info));
}

}  // namespace

// With output and input null, this state only carries tunnel parameters and takes no part in
// moving packets.
constinit const lwtunnel_encap_ops ip_tunnel_lwt_ops = {
    .build_state = ip_tunnel_lwt_build,
    .output = nullptr,
    .input = nullptr,
    .fill_encap = ip_tunnel_lwt_fill,
    .get_encap_size = ip_tunnel_lwt_size,
    .cmp_encap = ip_tunnel_lwt_compare,
};

constinit const lwtunnel_encap_ops ip6_tunnel_lwt_ops = {
    .build_state = ip6_tunnel_lwt_build,
    .output = nullptr,
    .input = nullptr,
    .fill_encap = ip6_tunnel_lwt_fill,
    .get_encap_size = ip6_tunnel_lwt_size,
    .cmp_encap = ip_tunnel_lwt_compare,
};

// Has to run before a route of either type can be built, since the type number is what leads to
// these tables.
void ip_tunnel_lwt_init() {
  (void)lwtunnel_encap_add_ops(&ip_tunnel_lwt_ops, LWTUNNEL_ENCAP_IP);
  (void)lwtunnel_encap_add_ops(&ip6_tunnel_lwt_ops, LWTUNNEL_ENCAP_IP6);
}
