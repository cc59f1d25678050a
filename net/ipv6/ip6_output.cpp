// IPv6 output and forwarding: the fixed header of connection-oriented
// transports, the local-out and post-routing hooks, fragmentation or direct
// output, the next-hop neighbour with the multicast loop-back copy, the
// router's checks on forwarded packets, hop limits, and route lookups for
// flows and sockets.
#include <veska/bottom_half.h>
#include <veska/dev_offload.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/flow_dissector.h>
#include <veska/icmpv6.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_sock.h>
#include <veska/inetpeer.h>
#include <veska/ip_datagram.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/mroute6.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/route.h>
#include <veska/sch_generic.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/udp.h>

#include "ip6_route_internal.h"

namespace {

constexpr u8 ICMPV6_TIME_EXCEED_T = 3;
constexpr u16 ETH_P_IPV6_V = 0x86DD;

void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info) {
  icmpv6_send(skb, type, code, info);
}

unsigned link_reserve(const net_device *dev) { return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16; }

namespace {

// The IPv6 socket a packet belongs to, when it is a full one.
const ipv6_sock_info *packet_v6_sock(const skbuff *skb) {
  const sock *sk = skb->sk;
  if (!sk || sk->sk_state == TCP_TIME_WAIT || sk->sk_state == TCP_NEW_SYN_RECV || sk->sk_family != AF_INET6)
    return nullptr;
  return inet6_sk(sk);
}

}  // namespace

// A socket probing the path itself sends up to its device's MTU, unless a
// tunnel carries the packet.
unsigned ip6_skb_dst_mtu(skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  const ipv6_sock_info *np = packet_v6_sock(skb);
  if (np && np->pmtudisc >= IP_PMTUDISC_PROBE && !dev_xmit_nested()) return dst->dev->mtu;
  return dst_mtu(dst);
}

void ip6_frag_copy_meta(skbuff *to, const skbuff *from) {
  to->packet_class = from->packet_class;
  to->priority = from->priority;
  to->protocol = from->protocol;
  skb_dst_drop(to);
  dst_entry *dst = skb_dst(from);
  if (dst) dst_hold(dst);
  skb_dst_set(to, dst);
  to->dev = from->dev;
  to->mark = from->mark;
  to->tc_index = from->tc_index;
  if (from->conntrack) __atomic_fetch_add((int *)from->conntrack, 1, __ATOMIC_RELAXED);
  to->conntrack = from->conntrack;
  to->ct_state = from->ct_state;
  if (from->bridge_info) __atomic_fetch_add((int *)from->bridge_info, 1, __ATOMIC_RELAXED);
  to->bridge_info = from->bridge_info;
}

// A packet to an address this router answers neighbour discovery for: 1
// when it ends in a neighbour-discovery message (delivered here), -1 when it
// is for a link-local address (the link fails), else 0 (forwarded).
int ip6_forward_proxy_check(skbuff *skb) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  u8 nexthdr = hdr->nexthdr;
  be16 frag_off;
  if (ipv6_ext_hdr(nexthdr)) {
    int offset = ipv6_skip_exthdr(skb, (int)sizeof(*hdr), &nexthdr, &frag_off);
    if (offset < 0) return 0;
    if (nexthdr == NEXTHDR_ICMP) {
      u8 type;
      if (skb_copy_bits(skb, skb_network_offset(skb) + offset, &type, 1) < 0) return 0;
      if (type >= 133 && type <= 137) return 1;
    }
  } else if (nexthdr == NEXTHDR_ICMP) {
    u8 type;
    if (skb_copy_bits(skb, skb_network_offset(skb) + (int)sizeof(*hdr), &type, 1) < 0) return 0;
    if (type >= 133 && type <= 137) return 1;
  }
  if (ipv6_addr_linklocal(&hdr->daddr)) {
    dst_entry *dst = skb_dst(skb);
    if (dst && dst->ops->link_failure) dst->ops->link_failure(skb);
    return -1;
  }
  return 0;
}

bool ip6_gso_fits(const skbuff *skb, unsigned mtu) {
  return skb_shinfo(skb)->gso_size && skb_network_header_len(skb) + skb_shinfo(skb)->gso_size <= mtu;
}

// Turns a head and its list of fragment-sized buffers into fragments in
// place, copying only the unfragmentable part. *sent is false when the list
// does not fit (nothing was changed then); else the packet is consumed and
// the result is the first non-zero output result or 0.
int ip6_frag_fast(net_namespace *net, sock *sk, skbuff *skb, unsigned room, int hlen, u8 *prevhdr, u8 nexthdr,
                  be32 frag_id, unsigned hroom, int (*output)(net_namespace *, sock *, skbuff *), bool *sent) {
  *sent = false;
  unsigned first_len = skb_headlen(skb);
  for (unsigned i = 0; i < skb_shinfo(skb)->nr_frags; i++) first_len += skb_shinfo(skb)->frags[i].size;
  if (first_len - (unsigned)hlen > room || ((first_len - (unsigned)hlen) & 7) || skb_cloned(skb) ||
      skb_headroom(skb) < hroom + 8)
    return 0;
  skbuff *frag;
  for (frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
    if (frag->len > room || ((frag->len & 7) && frag->next) || skb_headroom(frag) < (unsigned)hlen + hroom + 8 ||
        skb_shared(frag))
      break;
    if (skb->sk) {
      frag->sk = skb->sk;
      frag->destructor = sock_wfree;
    }
    skb->truesize -= frag->truesize;
  }
  if (frag) {
    // Undo the ownership taken by the buffers examined before the misfit.
    for (skbuff *f = skb_shinfo(skb)->frag_list; f != frag; f = f->next) {
      if (skb->sk) {
        f->sk = nullptr;
        f->destructor = nullptr;
      }
      skb->truesize += f->truesize;
    }
    return 0;
  }

  *sent = true;
  *prevhdr = NEXTHDR_FRAGMENT;
  u8 *tmp_hdr = (u8 *)kmalloc((size_t)hlen, GFP_ATOMIC);
  if (!tmp_hdr) {
    kfree_skb(skb);
    return -ENOMEM;
  }
  memcpy(tmp_hdr, skb_network_header(skb), (size_t)hlen);
  frag = skb_shinfo(skb)->frag_list;
  skb_shinfo(skb)->frag_list = nullptr;
  __skb_pull(skb, (unsigned)hlen);
  auto *fh = (frag_hdr *)__skb_push(skb, sizeof(frag_hdr));
  __skb_push(skb, (unsigned)hlen);
  skb_reset_network_header(skb);
  memcpy(skb_network_header(skb), tmp_hdr, (size_t)hlen);
  fh->nexthdr = nexthdr;
  fh->reserved = 0;
  fh->frag_off = cpu_to_be16(IP6_MF);
  fh->identification = frag_id;
  first_len += sizeof(frag_hdr);
  skb->data_len = first_len - skb_headlen(skb);
  skb->len = first_len;
  ipv6_hdr(skb)->payload_len = cpu_to_be16((u16)(first_len - sizeof(ipv6hdr)));
  dst_entry *dst = skb_dst(skb);
  dst_hold(dst);

  unsigned offset = 0;
  int err;
  for (;;) {
    if (frag) {
      frag->ip_summed = CHECKSUM_NONE;
      skb_reset_transport_header(frag);
      fh = (frag_hdr *)__skb_push(frag, sizeof(frag_hdr));
      __skb_push(frag, (unsigned)hlen);
      skb_reset_network_header(frag);
      memcpy(skb_network_header(frag), tmp_hdr, (size_t)hlen);
      offset += skb->len - (unsigned)hlen - sizeof(frag_hdr);
      fh->nexthdr = nexthdr;
      fh->reserved = 0;
      fh->frag_off = cpu_to_be16((u16)(offset | (frag->next ? IP6_MF : 0)));
      fh->identification = frag_id;
      ipv6_hdr(frag)->payload_len = cpu_to_be16((u16)(frag->len - sizeof(ipv6hdr)));
      ip6_frag_copy_meta(frag, skb);
    }
    err = output(net, sk, skb);
    if (err || !frag) break;
    skb = frag;
    frag = skb->next;
    skb->next = nullptr;
  }
  kfree(tmp_hdr);
  if (err) kfree_skb_list(frag);
  dst_release(dst);
  return err;
}

}  // namespace

// Splits a packet too long for its path into fragments, each sent through
// `output`. The packet is consumed.
int ip6_fragment_send(net_namespace *net, sock *sk, skbuff *skb, int (*output)(net_namespace *, sock *, skbuff *)) {
  ip6_dst *rt = to_ip6_dst(skb_dst(skb));
  u8 *prevhdr;
  int hlen = ip6_find_1stfragopt(skb, &prevhdr);
  if (hlen < 0) {
    kfree_skb(skb);
    return hlen;
  }
  u8 nexthdr = *prevhdr;
  unsigned mtu = ip6_skb_dst_mtu(skb);
  int err = 0;
  if (!skb->ignore_df && skb->len > mtu) goto fail_toobig;
  if (IP6CB(skb)->frag_max_size) {
    if (IP6CB(skb)->frag_max_size > mtu) goto fail_toobig;
    mtu = IP6CB(skb)->frag_max_size;
    if (mtu < IPV6_MIN_MTU) mtu = IPV6_MIN_MTU;
  }
  if (const ipv6_sock_info *np = packet_v6_sock(skb))
    if (np->frag_size && np->frag_size < mtu) mtu = np->frag_size;
  if (mtu < (unsigned)hlen + 8 + 8) goto fail_toobig;
  {
    unsigned room = mtu - (unsigned)hlen - 8;
    be32 frag_id = ipv6_select_ident(net, &ipv6_hdr(skb)->daddr, &ipv6_hdr(skb)->saddr);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
      err = skb_checksum_help(skb);
      if (err) goto fail;
    }
    unsigned hroom = link_reserve(rt->dst.dev);
    if (skb_has_frag_list(skb)) {
      bool sent;
      err = ip6_frag_fast(net, sk, skb, room, hlen, prevhdr, nexthdr, frag_id, hroom, output, &sent);
      if (sent) return err;
    }
    unsigned troom = rt->dst.dev->needed_tailroom;
    unsigned left = skb->len - (unsigned)hlen, ptr = (unsigned)hlen;
    unsigned offset = 0;
    int noff = skb_network_offset(skb);
    *prevhdr = NEXTHDR_FRAGMENT;
    while (left > 0) {
      unsigned len = left;
      if (len > room) len = room;
      if (len < left) len &= ~7u;
      skbuff *frag = alloc_skb(len + (unsigned)hlen + 8 + hroom + troom, GFP_ATOMIC);
      if (!frag) {
        err = -ENOMEM;
        goto fail;
      }
      ip6_frag_copy_meta(frag, skb);
      skb_reserve(frag, (int)hroom);
      skb_put(frag, len + (unsigned)hlen + 8);
      skb_reset_network_header(frag);
      skb_set_transport_header(frag, hlen + 8);
      if (skb->sk) skb_set_owner_w(frag, skb->sk);
      (void)skb_copy_bits(skb, noff, skb_network_header(frag), hlen);
      auto *fh = (frag_hdr *)(skb_network_header(frag) + hlen);
      fh->nexthdr = nexthdr;
      fh->reserved = 0;
      left -= len;
      fh->frag_off = cpu_to_be16((u16)(offset | (left ? IP6_MF : 0)));
      fh->identification = frag_id;
      (void)skb_copy_bits(skb, (int)ptr + noff, skb_transport_header(frag), (int)len);
      ipv6_hdr(frag)->payload_len = cpu_to_be16((u16)(frag->len - sizeof(ipv6hdr)));
      ptr += len;
      offset += len;
      err = output(net, sk, frag);
      if (err) goto fail;
    }
    consume_skb(skb);
    return 0;
  }

fail_toobig:
  if (skb->sk && dst_feature(skb_dst(skb), RTAX_FEATURE_ALLFRAG)) {
    // Every segmentation kind has its capability bit from bit 16 on.
    constexpr u64 gso_caps = 0x1fffull << 16;
    skb->sk->sk_route_caps &= ~gso_caps;
    skb->sk->sk_route_nocaps |= gso_caps;
  }
  skb->dev = skb_dst(skb)->dev;
  icmp6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
  err = -EMSGSIZE;
fail:
  kfree_skb(skb);
  return err;
}

int ip6_dst_hoplimit(dst_entry *dst) {
  int hoplimit = (int)dst_metric(dst, RTAX_HOPLIMIT);
  if (hoplimit) return hoplimit;
  const inet6_device *idev = dst->dev ? __in6_dev_get(dst->dev) : nullptr;
  if (idev) return idev->cnf.hop_limit;
  const inet6_device_config *all = rt6_conf_all(&init_net);
  return all ? all->hop_limit : 64;
}

int ip6_neigh_output(net_namespace *net, sock *sk, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  ip6_dst *rt = to_ip6_dst(dst);
  net_device *dev = dst->dev;
  skb->protocol = cpu_to_be16(ETH_P_IPV6_V);
  skb->dev = dev;
  const ipv6hdr *iph = ipv6_hdr(skb);
  if (ipv6_addr_is_multicast(&iph->daddr)) {
    // The routing daemon hears the host's own multicast too; a socket may
    // keep its multicast from coming back to itself.
    if (!(dev->flags & IFF_LOOPBACK) && sk_mc_loop(sk) &&
        ((ip6mr_routing_socket(net, skb) && !(IP6CB(skb)->flags & IP6SKB_FORWARDED)) ||
         ipv6_mc_device_has_group(dev, &iph->daddr, &iph->saddr))) {
      skbuff *newskb = skb_clone(skb, GFP_ATOMIC);
      if (newskb) NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, newskb, nullptr, newskb->dev, dev_loopback_xmit);
      if (iph->hop_limit == 0) {
        kfree_skb(skb);
        return 0;
      }
    }
    if (ipv6_addr_mc_scope(&iph->daddr) <= IPV6_ADDR_SCOPE_NODELOCAL && !(dev->flags & IFF_LOOPBACK)) {
      kfree_skb(skb);
      return 0;
    }
  }
  const in6_addr *nexthop;
  in6_addr daddr;
  if (rt->flags & RTF_GATEWAY) {
    nexthop = &rt->gateway;
  } else if (rt->flags & RTF_CACHE) {
    nexthop = &rt->dst_key.addr;
  } else if (!((unsigned long)&iph->daddr & 3)) [[likely]] {
    nexthop = &iph->daddr;
  } else {
    // A received header two bytes off a word (see ipv6_addr_read): the
    // neighbour's hash and key test take a copy on a word, not the
    // byte-wise copy and compare.
    daddr = ipv6_addr_read(&iph->daddr);
    nexthop = &daddr;
  }
  neighbour *n;
  {
    bh_guard g;
    n = neigh_lookup_noref(rt6_nd_tbl(), nexthop, dev);
    if (!n) n = __neigh_create(rt6_nd_tbl(), nexthop, dev, false);
    if (IS_ERR_OR_NULL(n)) {
      kfree_skb(skb);
      return -EINVAL;
    }
    if (dst->pending_confirm) {
      dst->pending_confirm = 0;
      n->confirmed = jiffies;
    }
    return neigh_output(n, skb);
  }
}

int ip6_finish_output_packet(net_namespace *net, sock *sk, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  unsigned mtu = ip6_skb_dst_mtu(skb);
  if ((skb->len > mtu && !skb_shinfo(skb)->gso_size) || dst_feature(dst, RTAX_FEATURE_ALLFRAG) ||
      (IP6CB(skb)->frag_max_size && skb->len > IP6CB(skb)->frag_max_size))
    return ip6_fragment_send(net, sk, skb, ip6_neigh_output);
  return ip6_neigh_output(net, sk, skb);
}

int ip6_output_packet(net_namespace *net, sock *sk, skbuff *skb) {
  net_device *dev = skb_dst(skb)->dev;
  const inet6_device *idev = __in6_dev_get(dev);
  if (!idev || idev->cnf.disable_ipv6) {
    kfree_skb(skb);
    return 0;
  }
  if (IP6CB(skb)->flags & IP6SKB_REROUTED) return ip6_finish_output_packet(net, sk, skb);
  return NF_HOOK(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, nullptr, dev, ip6_finish_output_packet);
}

namespace {
int dst_output6(net_namespace *net, sock *sk, skbuff *skb) { return skb_dst(skb)->output(net, sk, skb); }
}  // namespace

// The flow's own label, else (under "auto_flowlabels") one drawn from the
// packet's flow hash, so the flow's packets share it; the stateless bit
// keeps it apart from leased labels when "flowlabel_state_ranges" asks.
u32 ip6_flowlabel_pick(net_namespace *net, skbuff *skb, const sock *sk, flow6 *fl6) {
  u32 label = be32_to_cpu(fl6->flowlabel) & IPV6_FLOWLABEL_MASK;
  int mode = net->ipv6.sysctl.auto_flowlabels;
  if (label || !mode) return label;
  const ipv6_sock_info *np = sk ? inet6_sk_full(sk) : nullptr;
  if (mode != 3 && !(np && np->autoflowlabel)) return 0;
  u32 hash = skb->hash ? skb->hash : __skb_get_hash_flowi6(skb, fl6);
  label = hash & IPV6_FLOWLABEL_MASK;
  if (net->ipv6.sysctl.flowlabel_state_ranges) label |= 0x80000;
  return label;
}

int __ip6_local_out(net_namespace *net, sock *sk, skbuff *skb) {
  unsigned len = skb->len - (unsigned)sizeof(ipv6hdr);
  if (len > 65535) len = 0;
  ipv6_hdr(skb)->payload_len = cpu_to_be16((u16)len);
  IP6CB(skb)->nhoff = __builtin_offsetof(ipv6hdr, nexthdr);
  skb->protocol = cpu_to_be16(ETH_P_IPV6_V);
  if (!nf_hook_list_active(net, NFPROTO_IPV6, NF_INET_LOCAL_OUT)) return 1;
  nf_hook_point_state state = {NF_INET_LOCAL_OUT, NF_HOOK_THRESH_NONE, NFPROTO_IPV6, nullptr, skb_dst(skb)->dev, sk,
                               net, &net->nf.hooks[NFPROTO_IPV6][NF_INET_LOCAL_OUT], dst_output6};
  return nf_hook_slow(skb, &state);
}

int ip6_local_out(net_namespace *net, sock *sk, skbuff *skb) {
  int err = __ip6_local_out(net, sk, skb);
  if (err == 1) err = dst_output6(net, sk, skb);
  return err;
}

int ip6_xmit(const sock *csk, skbuff *skb, flow6 *fl6, ipv6_tx_opts *opt, int tclass) {
  auto *sk = const_cast<sock *>(csk);
  dst_entry *dst = skb_dst(skb);
  net_namespace *net = dev_net(dst->dev);
  in6_addr *first_hop = &fl6->daddr;
  u8 proto = fl6->flowi6_proto;
  unsigned seg_len = skb->len;
  if (opt) {
    unsigned head_room = (unsigned)(opt->opt_nflen + opt->opt_flen) + sizeof(ipv6hdr) + link_reserve(dst->dev);
    seg_len += opt->opt_nflen + opt->opt_flen;
    if (skb_headroom(skb) < head_room) {
      skbuff *skb2 = skb_realloc_headroom(skb, head_room);
      if (!skb2) {
        kfree_skb(skb);
        return -ENOBUFS;
      }
      consume_skb(skb);
      skb = skb2;
      if (sk) skb_set_owner_w(skb, sk);
    }
    if (opt->opt_flen) ipv6_push_fragmentable_opts(skb, opt, &proto);
    if (opt->opt_nflen) ipv6_push_nfrag_opts(skb, opt, &proto, &first_hop);
  }
  skb_push(skb, sizeof(ipv6hdr));
  skb_reset_network_header(skb);
  ipv6hdr *hdr = ipv6_hdr(skb);
  int hlimit = ip6_dst_hoplimit(dst);
  u32 label = ip6_flowlabel_pick(net, skb, sk, fl6);
  hdr->vtc_flow = cpu_to_be32(0x60000000u | ((u32)tclass << 20) | label);
  hdr->payload_len = cpu_to_be16((u16)(seg_len > 65535 ? 0 : seg_len));
  hdr->nexthdr = proto;
  hdr->hop_limit = (u8)hlimit;
  hdr->saddr = fl6->saddr;
  hdr->daddr = *first_hop;
  skb->protocol = cpu_to_be16(ETH_P_IPV6_V);
  if (sk) {
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
  }
  unsigned mtu = dst_mtu(dst);
  if (skb->len <= mtu || skb->ignore_df || skb_shinfo(skb)->gso_size) {
    return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dst->dev, dst_output6);
  }
  skb->dev = dst->dev;
  if (sk) ip6_queue_local_error(sk, EMSGSIZE, fl6, mtu);
  kfree_skb(skb);
  return -EMSGSIZE;
}

int ip6_forward_output(net_namespace *net, sock *sk, skbuff *skb) { return dst_output6(net, sk, skb); }

int ip6_forward_packet(skbuff *skb) {
  net_namespace *net = dev_net(skb->dev);
  dst_entry *dst = skb_dst(skb);
  ip6_dst *rt = to_ip6_dst(dst);
  ipv6hdr *hdr = ipv6_hdr(skb);
  ip6_skb_cb *opt = IP6CB(skb);
  unsigned mtu;

  if (!rt6_all_forwarding(net)) goto drop;
  if (skb->packet_class != PACKET_HOST) goto drop;
  if (skb->sk) goto drop;
  // A packet built by large receive offload cannot be forwarded as it is.
  if (skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type && skb_shinfo(skb)->nr_frags) goto drop;
  if (skb->security_path) goto drop;  // no policy allows transformed packets through
  skb->ip_summed = CHECKSUM_NONE;

  // A router-alert packet some raw socket asked for is the host's, not
  // forwarded.
  if ((opt->flags & IP6SKB_ROUTERALERT) && ip6_router_alert_deliver(skb, be16_to_cpu(opt->ra))) return 0;

  if (hdr->hop_limit <= 1) {
    skb->dev = dst->dev;
    icmp6_send(skb, ICMPV6_TIME_EXCEED_T, ICMPV6_EXC_HOPLIMIT, 0);
    kfree_skb(skb);
    return -ETIMEDOUT;
  }

  {
    const inet6_device_config *all = rt6_conf_all(net);
    if (all && all->proxy_ndp && pneigh_lookup(rt6_nd_tbl(), net, &hdr->daddr, skb->dev, 0)) {
      int proxied = ip6_forward_proxy_check(skb);
      if (proxied > 0) return ip6_deliver_local(skb);
      if (proxied < 0) goto drop;
    }
  }

  if (dst->dev == skb->dev && opt->srcrt == 0 && !skb->security_path) {
    const in6_addr *target = (rt->flags & RTF_GATEWAY) ? &rt->gateway : &hdr->daddr;
    netns_ip6_route *r = ip6_route_net(net);
    inet_peer_addr key = {};
    key.family = AF_INET6;
    memcpy(key.a4, &hdr->daddr, 16);
    inet_peer *peer = r->peers ? inet_getpeer(r->peers, &key, 1) : nullptr;
    if (peer) {
      if (inet_peer_xrlim_allow(peer, HZ)) ndisc_redirect_send(skb, target);
      inet_putpeer(peer);
    }
  } else {
    int t = rt6_addr_type_hdr(&hdr->saddr);
    if (t == 0 || (t & (RT6_ADDR_MULTICAST | RT6_ADDR_LOOPBACK))) goto drop;
    if (t & RT6_ADDR_LINKLOCAL) {
      // The error goes back to a link-local source, whose scope is the
      // input device: skb->dev stays the device the packet came in on.
      icmp6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0);
      goto drop;
    }
  }

  if (dst_metric_locked(dst, RTAX_MTU) && dst_metric(dst, RTAX_MTU)) {
    mtu = dst_metric(dst, RTAX_MTU);
  } else {
    const inet6_device *idev = __in6_dev_get(dst->dev);
    mtu = idev ? (unsigned)idev->cnf.mtu : IPV6_MIN_MTU;
  }
  if (mtu < IPV6_MIN_MTU) mtu = IPV6_MIN_MTU;
  if (skb->len > mtu && ((opt->frag_max_size && opt->frag_max_size > mtu) ||
                         (!skb->ignore_df && !ip6_gso_fits(skb, mtu)))) {
    skb->dev = dst->dev;
    icmp6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
    kfree_skb(skb);
    return -EMSGSIZE;
  }

  {
    unsigned need = link_reserve(dst->dev);
    if ((skb_cloned(skb) || skb_headroom(skb) < need) &&
        pskb_expand_head(skb, (int)((need > skb_headroom(skb) ? need - skb_headroom(skb) : 0) + 63) & ~63, 0,
                         GFP_ATOMIC))
      goto drop;
  }
  hdr = ipv6_hdr(skb);
  hdr->hop_limit--;
  return NF_HOOK(NFPROTO_IPV6, NF_INET_FORWARD, net, nullptr, skb, skb->dev, dst->dev, ip6_forward_output);

drop:
  kfree_skb(skb);
  return -EINVAL;
}

int ip6_dst_lookup(net_namespace *net, sock *sk, dst_entry **dst, flow6 *fl6) {
  *dst = nullptr;
  if (ipv6_addr_any(&fl6->saddr)) {
    dst_entry *d = ip6_route_output(net, sk, fl6);
    int err = ip6_route_source_address(net, d->error ? nullptr : to_ip6_dst(d), &fl6->daddr, 0, &fl6->saddr);
    if (err) {
      dst_release(d);
      return err;
    }
    if (d->error) {
      dst_release(d);
      if (fl6->flowi6_oif) fl6->flowi6_flags |= 0;  // the source-aware lookup below is strict by itself
    } else {
      *dst = d;
    }
  }
  if (!*dst) *dst = ip6_route_output(net, sk, fl6);
  int err = (*dst)->error;
  if (err) {
    dst_release(*dst);
    *dst = nullptr;
    return err;
  }
  return 0;
}

dst_entry *ip6_dst_lookup_flow(const sock *sk, flow6 *fl6, const in6_addr *final_dst) {
  dst_entry *dst = nullptr;
  int err = ip6_dst_lookup(sock_net(sk), const_cast<sock *>(sk), &dst, fl6);
  if (err) return (dst_entry *)ERR_PTR(err);
  if (final_dst) fl6->daddr = *final_dst;
  if (!fl6->flowi6_oif) fl6->flowi6_oif = dst->dev->ifindex;
  // Without the policy engine routes are used as they are.
  return dst;
}

namespace {

// Whether a cached route no longer fits `addr`: it is no host route to it,
// and it was not stored for it either.
bool ip6_rt_mismatch(const rt6key *key, const in6_addr *addr, const in6_addr *cache) {
  return (key->plen != 128 || !ipv6_addr_equal(addr, &key->addr)) && (!cache || !ipv6_addr_equal(addr, cache));
}

// The socket's cached route (the socket's reference taken) while it still
// leads where `fl6` goes, else null. A flow with its own final hop, or one
// whose source is still to be chosen, always takes the full lookup.
dst_entry *ip6_sk_dst_cached(sock *sk, const flow6 *fl6, const in6_addr *final_dst) {
  if (final_dst || ipv6_addr_any(&fl6->saddr) || !sk->sk_dst_cache) return nullptr;
  ipv6_sock_info *np = inet6_sk(sk);
  dst_entry *dst = sk_dst_check(sk, np->dst_cookie);
  if (!dst) return nullptr;
  const ip6_dst *rt = to_ip6_dst(dst);
  if (dst->ops->family != AF_INET6 || dst->xfrm || ip6_rt_mismatch(&rt->dst_key, &fl6->daddr, np->daddr_cache) ||
      (fl6->flowi6_oif && (!dst->dev || fl6->flowi6_oif != dst->dev->ifindex))) {
    dst_release(dst);
    return nullptr;
  }
  return dst;
}

}  // namespace

dst_entry *ip6_sk_dst_lookup_flow(sock *sk, flow6 *fl6, const in6_addr *final_dst) {
  // A connected socket's sends reuse the route it cached while it holds.
  if (dst_entry *dst = ip6_sk_dst_cached(sk, fl6, final_dst)) {
    if (!fl6->flowi6_oif) fl6->flowi6_oif = dst->dev->ifindex;
    return dst;
  }
  return ip6_dst_lookup_flow(sk, fl6, final_dst);
}

// The cork: building IPv6 datagrams from user data: the pending queue of a socket
// (or of one send), each buffer cut to be one IPv6 fragment of the route's
// MTU, then joined into one packet whose fragment list carries the later
// buffers, and sent.
//
// The first buffer starts at the transport header, with room in front for
// the device's link header, the IPv6 header and the extension headers of
// the cork's options; later buffers hold only payload. Every buffer but the
// last holds a multiple of 8 bytes, so their sums add up and the fragment
// path can send them as they are.
using ip6_getfrag_fn = int (*)(void *from, char *to, int offset, int len, int odd, skbuff *skb);

namespace {

constexpr unsigned IPV6_MAXPLEN = 65535;
constexpr unsigned FRAG_HDR_LEN = 8;
constexpr unsigned MSG_MORE_FLAG = MSG_MORE, MSG_DONTWAIT_FLAG = MSG_DONTWAIT, MSG_PROBE_FLAG = MSG_PROBE;

dst_entry *cork_dst(ip_cork_state *cork) { return (dst_entry *)cork->dst; }

// The route fragments every packet: each datagram carries a fragment header.
constexpr u32 CORK_ALLFRAG = 0x02;

// Drops what a cork holds but its saved flow key: the option copies and
// the route.
void cork_release(sock *sk, ip_cork_state *cork, ipv6_cork *v6) {
  if (v6->opt) {
    sock_kfree_s(sk, v6->opt, v6->opt->tot_len);
    v6->opt = nullptr;
  }
  if (cork->dst) {
    dst_release(cork_dst(cork));
    cork->dst = nullptr;
  }
  cork->length = 0;
  cork->flags = 0;
  cork->fragsize = 0;
}

}  // namespace

// Drops everything the cork holds: the option copies, the route and the
// saved flow key.
void ip6_cork_free(sock *sk, ip_cork_state *cork, ipv6_cork *v6) {
  cork_release(sk, cork, v6);
  v6->fl = {};
}

int ip6_cork_setup(sock *sk, ip_cork_state *cork, ipv6_cork *v6, int hlimit, int tclass, ipv6_tx_opts *opt,
                   flow6 *fl6, dst_entry *dst) {
  ipv6_sock_info *np = inet6_sk(sk);
  if (!dst) return -EFAULT;
  if (opt) {
    // A cork still holding options was never pushed or flushed.
    if (WARN_ON_AT(v6->opt, "net/ipv6/ip6_output", __LINE__)) return -EINVAL;
    v6->opt = ipv6_dup_options(sk, opt);
    if (!v6->opt) return -ENOBUFS;
  } else {
    v6->opt = nullptr;
  }
  dst_hold(dst);
  cork->dst = (ip_dst *)dst;
  v6->hop_limit = (u8)hlimit;
  v6->tclass = (u8)tclass;
  if (&v6->fl != fl6) v6->fl = *fl6;
  unsigned mtu = np->pmtudisc >= IP_PMTUDISC_PROBE ? dst->dev->mtu : dst_mtu(dst);
  if (np->frag_size && np->frag_size < mtu) mtu = np->frag_size;
  if (mtu < 1280) mtu = 1280;
  cork->fragsize = mtu;
  cork->length = 0;
  cork->flags = 0;
  const dst_entry *path = dst->path ? dst->path : dst;
  if (dst_feature(path, RTAX_FEATURE_ALLFRAG)) cork->flags |= CORK_ALLFRAG;
  return 0;
}

namespace {

// Device offloads the cork looks at: gathering page pieces, completing
// checksums, and cutting large UDP datagrams itself.
constexpr netdev_features_t DEV_SG = 1ull << 0, DEV_HW_CSUM = 1ull << 3, DEV_IPV6_CSUM = 1ull << 4,
                            DEV_UFO = 1ull << 17;

// The large-datagram form for a device that cuts UDP itself: one buffer with
// the transport header, the payload in page pieces behind it.
int ip6_ufo_append(sock *sk, skb_queue *queue, ip6_getfrag_fn getfrag, void *from, int length, int headroom,
                   int transhdrlen, int segsize, unsigned flags, const flow6 *fl6) {
  skbuff *skb = skb_queue_empty(queue) ? nullptr : queue->prev;
  if (!skb) {
    int err;
    skb = sock_alloc_send_skb(sk, (unsigned long)(headroom + transhdrlen + 20), flags & MSG_DONTWAIT_FLAG, &err);
    if (!skb) return err;
    skb_reserve(skb, headroom);
    skb_reset_transport_header(skb);
    skb_put(skb, (unsigned)transhdrlen);
    skb->protocol = cpu_to_be16(ETH_P_IPV6_V);
    skb->csum = 0;
    __skb_queue_tail(queue, skb);
  }
  if (!skb_shinfo(skb)->gso_size) {
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_shinfo(skb)->gso_size = (u16)segsize;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    skb_shinfo(skb)->ip6_frag_id = be32_to_cpu(ipv6_select_ident(sock_net(sk), &fl6->daddr, &fl6->saddr));
  }
  return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

// Copies `copy` bytes into page pieces of the buffer, continuing its last
// piece when the page fragment carries on where it ended. Returns the bytes
// copied or a negative error.
int ip6_append_pieces(sock *sk, skbuff *skb, page_frag *pfrag, ip6_getfrag_fn getfrag, void *from, int offset,
                      int copy) {
  skb_shared_block *sh = skb_shinfo(skb);
  int i = sh->nr_frags;
  if (!sk_page_frag_refill(sk, pfrag)) return -ENOMEM;
  const skb_frag *last = i ? &sh->frags[i - 1] : nullptr;
  if (!last || last->page_ref != pfrag->pg || last->page_offset + last->size != pfrag->offset) {
    if (i == (int)MAX_SKB_FRAGS) return -EMSGSIZE;
    __skb_fill_page_desc(skb, i, pfrag->pg, pfrag->offset, 0);
    sh->nr_frags = (u8)++i;
    get_page(pfrag->pg);
  }
  if (copy > pfrag->size - pfrag->offset) copy = pfrag->size - pfrag->offset;
  if (getfrag(from, (char *)page_address(pfrag->pg) + pfrag->offset, offset, copy, (int)skb->len, skb) < 0)
    return -EFAULT;
  pfrag->offset = (u16)(pfrag->offset + copy);
  sh->frags[i - 1].size = (u16)(sh->frags[i - 1].size + copy);
  skb->len += (u32)copy;
  skb->data_len += (u32)copy;
  skb->truesize += (u32)copy;
  __atomic_fetch_add(&sk->sk_wmem_alloc, copy, __ATOMIC_RELAXED);
  return copy;
}

bool pmtu_may_fragment(u8 mode) {
  return mode == IP_PMTUDISC_DONT || mode == IP_PMTUDISC_WANT || mode == IP_PMTUDISC_OMIT;
}

}  // namespace

// Appends `length` bytes (the first `transhdrlen` of them the transport
// header, left for the caller to fill) to the queue.
int ip6_append_to_queue(sock *sk, skb_queue *queue, ip_cork_state *cork, ipv6_cork *v6, page_frag *pfrag,
                        ip6_getfrag_fn getfrag, void *from, int length, int transhdrlen, unsigned flags,
                        int dontfrag) {
  dst_entry *dst = cork_dst(cork);
  net_device *dev = dst->dev;
  ipv6_tx_opts *opt = v6->opt;
  int mtu = (int)cork->fragsize;
  int hh_len = (int)link_reserve(dev);
  int fragheaderlen = (int)sizeof(ipv6hdr) + (opt ? opt->opt_nflen : 0);
  int exthdr = opt ? opt->opt_flen : 0;
  // Data bytes (transport header and payload, after the unfragmentable
  // headers) a buffer may hold when more follow, and in all.
  int maxdata = ((mtu - fragheaderlen - (int)FRAG_HDR_LEN) & ~7);
  int mtudata = mtu - fragheaderlen;
  skbuff *skb = skb_queue_empty(queue) ? nullptr : queue->prev;
  bool first = !skb;
  bool sg = dev->features & DEV_SG;

  // Every header in front of the payload; the MTU a refusal reports is
  // what is left of the path for the fixed header and the payload.
  int headersize = fragheaderlen + exthdr + ((cork->flags & CORK_ALLFRAG) ? (int)FRAG_HDR_LEN : 0);
  u32 room_mtu = (u32)(mtu - headersize + (int)sizeof(ipv6hdr));
  bool dgram = sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_RAW;
  if (dontfrag > 0 && dgram && cork->length + length > mtu - headersize) {
    // The sender learns the path's size both from the held notice and from
    // its error queue.
    ip6_record_rxpmtu(sk, &v6->fl, room_mtu);
    ip6_queue_local_error(sk, EMSGSIZE, &v6->fl, room_mtu);
    return -EMSGSIZE;
  }
  // Only a socket that lets its datagrams be fragmented may pass the MTU;
  // none may pass the largest payload.
  int maxnonfrag = pmtu_may_fragment(inet6_sk(sk)->pmtudisc) ? (int)(sizeof(ipv6hdr) + IPV6_MAXPLEN) : mtu;
  if (cork->length + length > maxnonfrag - headersize) {
    ip6_queue_local_error(sk, EMSGSIZE, &v6->fl, room_mtu);
    return -EMSGSIZE;
  }
  // The device completes the sum of a UDP datagram that fits one buffer,
  // carries no options and will not grow.
  u8 csummode = CHECKSUM_NONE;
  if (transhdrlen && sk->sk_protocol == IPPROTO_UDP && headersize == (int)sizeof(ipv6hdr) &&
      length < mtu - (int)sizeof(ipv6hdr) && !(flags & MSG_MORE_FLAG) && (dev->features & (DEV_IPV6_CSUM | DEV_HW_CSUM)))
    csummode = CHECKSUM_PARTIAL;
  cork->length += length;

  int offset = 0, err;
  if ((length > mtu || (skb && skb_shinfo(skb)->gso_size)) && sk->sk_protocol == IPPROTO_UDP &&
      sk->sk_type == SOCK_DGRAM && !udp_sk(sk)->no_check6_tx && (dev->features & DEV_UFO) && !dst->header_len) {
    int headroom = hh_len + fragheaderlen + (int)FRAG_HDR_LEN + exthdr;
    err = ip6_ufo_append(sk, queue, getfrag, from, length, headroom, transhdrlen,
                         (mtu - fragheaderlen - (int)FRAG_HDR_LEN) & ~7, flags, &v6->fl);
    if (err) goto error;
    return 0;
  }

  while (length > 0) {
    // While the whole datagram fits the MTU a buffer may fill it; else
    // every buffer is cut to a fragment.
    int limit = cork->length <= mtu && !(cork->flags & CORK_ALLFRAG) ? mtudata : maxdata;
    int lead = skb && skb == queue->next ? exthdr : 0;
    int copy = skb ? limit - lead - (int)skb->len : 0;
    if (skb && copy < length) copy = maxdata - lead - (int)skb->len;
    if (skb && !sg && copy > skb_tailroom(skb)) copy = skb_tailroom(skb);
    if (!skb || copy <= 0) {
      skbuff *prev = skb;
      int prevlead = lead;
      int fraggap = prev ? (int)prev->len + prevlead - maxdata : 0;
      if (fraggap < 0) fraggap = 0;
      int room = (first ? maxdata - exthdr : maxdata) - (int)dst->trailer_len;
      int roomall = first ? limit - exthdr : limit;
      int datalen = length + fraggap;
      if (datalen > roomall) datalen = room;
      // With more to come a buffer the device cannot gather into is made as
      // large as a fragment, so later appends fill it.
      int alloclen = (flags & MSG_MORE_FLAG) && !sg ? roomall : datalen;
      if (alloclen < datalen) alloclen = datalen;
      int headroom = hh_len + fragheaderlen + (int)FRAG_HDR_LEN + (first ? exthdr : 0);
      if (datalen == length + fraggap) alloclen += (int)dst->trailer_len;
      if (transhdrlen) {
        skb = sock_alloc_send_skb(sk, (unsigned long)(alloclen + headroom + 15), flags & MSG_DONTWAIT_FLAG, &err);
      } else {
        skb = nullptr;
        err = -ENOBUFS;
        if (__atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED) <= 2 * sk->sk_sndbuf)
          skb = sock_wmalloc(sk, (unsigned long)(alloclen + headroom + 15), 1, sk->sk_allocation);
      }
      if (!skb) goto error;
      skb->protocol = cpu_to_be16(ETH_P_IPV6_V);
      skb->ip_summed = csummode;
      skb->csum = 0;
      skb_reserve(skb, headroom);
      skb_reset_transport_header(skb);
      u8 *data = skb_put(skb, (unsigned)datalen);
      if (fraggap) {
        // The bytes of the previous buffer beyond its 8-byte boundary move
        // here, so every buffer but the last is a whole fragment.
        int cut = maxdata - prevlead;
        skb->csum = skb_copy_and_csum_bits(prev, cut, data + transhdrlen, fraggap, 0);
        prev->csum = csum_sub(prev->csum, skb->csum);
        if (pskb_trim(prev, (unsigned)cut)) {
          kfree_skb(skb);
          err = -ENOMEM;
          goto error;
        }
      }
      int c = datalen - transhdrlen - fraggap;
      if (c < 0) {
        kfree_skb(skb);
        err = -EINVAL;
        goto error;
      }
      if (c > 0 && getfrag(from, (char *)data + transhdrlen + fraggap, offset, c, fraggap, skb) < 0) {
        kfree_skb(skb);
        err = -EFAULT;
        goto error;
      }
      offset += c;
      length -= datalen - fraggap;
      transhdrlen = 0;
      first = false;
      csummode = CHECKSUM_NONE;
      __skb_queue_tail(queue, skb);
      continue;
    }
    if (copy > length) copy = length;
    if (!sg) {
      unsigned off = skb->len;
      if (getfrag(from, (char *)skb_put(skb, (unsigned)copy), offset, copy, (int)off, skb) < 0) {
        __skb_trim(skb, off);
        err = -EFAULT;
        goto error;
      }
    } else {
      copy = ip6_append_pieces(sk, skb, pfrag, getfrag, from, offset, copy);
      if (copy < 0) {
        err = copy;
        goto error;
      }
    }
    offset += copy;
    length -= copy;
  }
  return 0;

error:
  cork->length -= length;
  return err;
}

int ip6_append_data(sock *sk, ip6_getfrag_fn getfrag, void *from, int length, int transhdrlen, int hlimit,
                    int tclass, ipv6_tx_opts *opt, flow6 *fl6, dst_entry *rt, unsigned flags, int dontfrag) {
  if (flags & MSG_PROBE_FLAG) return 0;
  ip_cork_state *cork = &inet_sk(sk)->cork;
  ipv6_cork *v6 = &inet6_sk(sk)->cork;
  if (skb_queue_empty(&sk->sk_write_queue)) {
    int err = ip6_cork_setup(sk, cork, v6, hlimit, tclass, opt, fl6, rt);
    if (err) return err;
  } else {
    transhdrlen = 0;
  }
  sk_frag_source fs(sk);
  int err = ip6_append_to_queue(sk, &sk->sk_write_queue, cork, v6, fs.used, getfrag, from, length, transhdrlen,
                                flags, dontfrag);
  // A send that queued nothing (a raw socket's empty send with more to
  // come) leaves no datagram to belong to: its set-up goes, so the next
  // send sets the cork up with its own options and route.
  if (skb_queue_empty(&sk->sk_write_queue)) ip6_cork_free(sk, cork, v6);
  return err;
}

namespace {

// A private cork on the caller's stack goes out of scope with the build:
// its flow key is left as it is, which saves every one-shot datagram the
// clearing of a flow key.
skbuff *queue_build(sock *sk, skb_queue *queue, ip_cork_state *cork, ipv6_cork *v6, bool private_cork) {
  ipv6_sock_info *np = inet6_sk(sk);
  skbuff *skb = __skb_dequeue(queue);
  if (!skb) {
    if (private_cork)
      cork_release(sk, cork, v6);
    else
      ip6_cork_free(sk, cork, v6);
    return nullptr;
  }
  skbuff **tail = &skb_shinfo(skb)->frag_list;
  skbuff *tmp;
  while ((tmp = __skb_dequeue(queue)) != nullptr) {
    *tail = tmp;
    tail = &tmp->next;
    skb->len += tmp->len;
    skb->data_len += tmp->len;
    skb->truesize += tmp->truesize;
    // The head carries the socket's charge for the whole chain.
    tmp->destructor = nullptr;
    tmp->sk = nullptr;
  }
  flow6 *fl6 = &v6->fl;
  in6_addr final_dst = fl6->daddr, *first_hop = &final_dst;
  u8 proto = fl6->flowi6_proto;
  ipv6_tx_opts *opt = v6->opt;
  if (opt && opt->opt_flen) ipv6_push_fragmentable_opts(skb, opt, &proto);
  if (opt && opt->opt_nflen) ipv6_push_nfrag_opts(skb, opt, &proto, &first_hop);
  skb_push(skb, sizeof(ipv6hdr));
  skb_reset_network_header(skb);
  ipv6hdr *hdr = ipv6_hdr(skb);
  u32 label = ip6_flowlabel_pick(sock_net(sk), skb, sk, fl6);
  hdr->vtc_flow = cpu_to_be32(0x60000000u | ((u32)v6->tclass << 20) | label);
  unsigned plen = skb->len - sizeof(ipv6hdr);
  hdr->payload_len = cpu_to_be16((u16)(plen > IPV6_MAXPLEN ? 0 : plen));
  hdr->nexthdr = proto;
  hdr->hop_limit = v6->hop_limit;
  hdr->saddr = fl6->saddr;
  hdr->daddr = *first_hop;
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  // A socket that does not ask for path-MTU discovery lets its datagrams
  // be cut into fragments.
  skb->ignore_df = pmtu_may_fragment(np->pmtudisc);
  skb->priority = sk->sk_priority;
  skb->mark = sk->sk_mark;
  // The cork's reference moves to the packet.
  skb_dst_set(skb, cork_dst(cork));
  cork->dst = nullptr;
  if (private_cork)
    cork_release(sk, cork, v6);
  else
    ip6_cork_free(sk, cork, v6);
  return skb;
}

}  // namespace

skbuff *ip6_queue_build(sock *sk, skb_queue *queue, ip_cork_state *cork, ipv6_cork *v6) {
  return queue_build(sk, queue, cork, v6, false);
}

int ip6_send_built(skbuff *skb) {
  int err = ip6_local_out(dev_net(skb_dst(skb)->dev), skb->sk, skb);
  if (err > 0) err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
  return err;
}

int ip6_push_pending_frames(sock *sk) {
  skbuff *skb = ip6_queue_build(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork);
  if (!skb) return 0;
  return ip6_send_built(skb);
}

void ip6_queue_flush(sock *sk, skb_queue *queue, ip_cork_state *cork, ipv6_cork *v6) {
  skbuff *skb;
  while ((skb = __skb_dequeue(queue)) != nullptr) kfree_skb(skb);
  ip6_cork_free(sk, cork, v6);
}

void ip6_flush_pending_frames(sock *sk) {
  ip6_queue_flush(sk, &sk->sk_write_queue, &inet_sk(sk)->cork, &inet6_sk(sk)->cork);
}

skbuff *ip6_build_datagram_once(sock *sk, ip6_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                                int hlimit, int tclass, ipv6_tx_opts *opt, flow6 *fl6, dst_entry *rt, unsigned flags,
                                int dontfrag) {
  if (flags & MSG_PROBE_FLAG) return nullptr;
  skb_queue queue;
  skb_queue_head_init(&queue);
  // Only the fields the IPv6 path reads are set: the setup fills the rest
  // of the IPv6 part, the flow key with the caller's, and the IPv4 flow
  // key in the shared part is never read here.
  ip_cork_state cork;
  cork.flags = 0;
  cork.addr = be32{0};
  cork.opt = nullptr;
  cork.fragsize = 0;
  cork.length = 0;
  cork.dst = nullptr;
  cork.tx_flags = 0;
  cork.ttl = 0;
  cork.tos = 0;
  cork.priority = 0;
  ipv6_cork v6;
  v6.opt = nullptr;
  v6.hop_limit = 0;
  v6.tclass = 0;
  int err = ip6_cork_setup(sk, &cork, &v6, hlimit, tclass, opt, fl6, rt);
  if (!err) {
    sk_frag_source fs(sk);
    err = ip6_append_to_queue(sk, &queue, &cork, &v6, fs.used, getfrag, from, length, transhdrlen, flags, dontfrag);
  }
  if (err) {
    ip6_queue_flush(sk, &queue, &cork, &v6);
    return (skbuff *)ERR_PTR(err);
  }
  return queue_build(sk, &queue, &cork, &v6, true);
}
