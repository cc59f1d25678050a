// IPv4 output: local-out and post-routing, the MTU a packet leaves with,
// software segmentation of offload packets that do not fit, and the hand-off
// to the next hop's neighbour entry.
#include <veska/arp.h>
#include <veska/bottom_half.h>
#include <veska/dev_offload.h>
#include <veska/errno.h>
#include <veska/inet_sock.h>
#include <veska/ip_fib.h>
#include <veska/ip_ident.h>
#include <veska/ip_options.h>
#include <veska/ip_output.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jiffies.h>
#include <veska/neighbour.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
#include <veska/sch_generic.h>
#include <veska/sock.h>

#include "ip_output_internal.h"

// Every segmentation-offload feature bit of a device.
constexpr netdev_features_t NETIF_F_GSO_MASK = 0x1fff0000ull;

void ip_send_check(iphdr *iph) {
  iph->check = be16{0};
  // The sum of the words is computed in stored order; stored back as is.
  u16 c = ip_fast_csum(iph, ip_hdr_ihl(iph));
  __builtin_memcpy(&iph->check, &c, 2);
}

int ip_local_out_hook(net_namespace *net, sock *sk, skbuff *skb) {
  iphdr *iph = ip_hdr(skb);
  iph->tot_len = cpu_to_be16((u16)skb->len);
  ip_send_check(iph);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  if (!nf_hook_list_active(net, NFPROTO_IPV4, NF_INET_LOCAL_OUT)) return 1;
  nf_hook_point_state state = {NF_INET_LOCAL_OUT, NF_HOOK_THRESH_NONE, NFPROTO_IPV4, nullptr, skb_dst(skb)->dev,
                               sk, net, &net->nf.hooks[NFPROTO_IPV4][NF_INET_LOCAL_OUT], dst_output_continue};
  return nf_hook_slow(skb, &state);
}

int dst_output_continue(net_namespace *net, sock *sk, skbuff *skb) { return skb_dst(skb)->output(net, sk, skb); }

int ip_local_out(net_namespace *net, sock *sk, skbuff *skb) {
  int err = ip_local_out_hook(net, sk, skb);
  if (err == 1) err = dst_output_continue(net, sk, skb);
  return err;
}

unsigned ip_dst_hoplimit(const dst_entry *dst) {
  const u32 *m = dst_metrics_ptr(dst);
  unsigned h = m ? m[RTAX_HOPLIMIT - 1] : 0;
  return h ? h : (unsigned)sysctl_ip_default_ttl;
}

unsigned ip_dst_mtu_maybe_forward(const dst_entry *dst, bool forwarding) {
  if (!forwarding || !ip_forward_uses_device_mtu(dst)) return dst->ops->mtu(dst);
  return ip_device_mtu(dst);
}

unsigned ip_skb_dst_mtu(sock *sk, const skbuff *skb) {
  const dst_entry *dst = skb_dst(skb);
  if (!sk || !sk_fullsock(sk) || inet_sk(sk)->pmtudisc < IP_PMTUDISC_PROBE)
    return ip_dst_mtu_maybe_forward(dst, ip_params(skb)->flags & IPSKB_FORWARDED);
  return ip_device_mtu(dst);
}

namespace {

// The general hand-off: a head too small for the link header or a pending
// confirmation.
noinline int ip_output_to_neighbour_general(net_namespace *net, sock *sk, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  ip_dst *rt = dst_to_ip_dst(dst);
  net_device *dev = dst->dev;
  unsigned hh_len = ip_link_reserve(dev);

  if (unlikely(skb_headroom(skb) < hh_len && dev->header_ops)) {
    skbuff *skb2 = skb_realloc_headroom(skb, hh_len);
    if (!skb2) {
      kfree_skb(skb);
      return -ENOMEM;
    }
    if (skb->sk) skb_set_owner_w(skb2, skb->sk);
    consume_skb(skb);
    skb = skb2;
  }

  bh_guard bh;
  rcu_read_guard g;
  be32 nexthop = rt->gateway.raw ? rt->gateway : ip_hdr(skb)->daddr;
  neighbour *n = __ipv4_neigh_lookup_noref(dev, nexthop);
  if (unlikely(!n)) n = __neigh_create(&arp_tbl, &nexthop, dev, false);
  if (IS_ERR_OR_NULL(n)) {
    kfree_skb(skb);
    return -EINVAL;
  }
  if (unlikely(dst->pending_confirm)) {
    dst->pending_confirm = 0;
    unsigned long now = jiffies;
    if (READ_ONCE(n->confirmed) != now) WRITE_ONCE(n->confirmed, now);
  }
  return neigh_output(n, skb);
}

// The rest of the hand-off for a packet whose neighbour the usual path
// found without a cached header of one unit, or did not find, with bottom
// halves still off: the entry looked up again (what the usual path found
// is not passed on, so that it keeps no more than the packet), created,
// resolved or sent as its state says, and bottom halves on again.
noinline int ip_output_to_neighbour_rest(net_namespace *, sock *, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  ip_dst *rt = dst_to_ip_dst(dst);
  be32 nexthop = rt->gateway.raw ? rt->gateway : ip_hdr(skb)->daddr;
  int ret;
  neighbour *n = __ipv4_neigh_lookup_noref(dst->dev, nexthop);
  if (unlikely(!n)) n = __neigh_create(&arp_tbl, &nexthop, dst->dev, false);
  if (IS_ERR_OR_NULL(n)) {
    kfree_skb(skb);
    ret = -EINVAL;
  } else {
    ret = neigh_output(n, skb);
  }
  local_bh_enable();
  return ret;
}

}  // namespace

// The usual packet: head room for the link header, the next hop's entry
// there, reachable and with its header cached, no confirmation pending.
// The transmit stays inside the neighbour's bottom-half section: a sender
// in process context must not run the softirqs pending meanwhile between
// the look-up and the transmit.
int ip_output_to_neighbour(net_namespace *net, sock *sk, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  net_device *dev = dst->dev;
  if (unlikely((skb_headroom(skb) < ip_link_reserve(dev) && dev->header_ops) || dst->pending_confirm))
    [[clang::musttail]] return ip_output_to_neighbour_general(net, sk, skb);
  local_bh_disable();
  be32 gateway = dst_to_ip_dst(dst)->gateway;
  neighbour *n = __ipv4_neigh_lookup_noref(dev, gateway.raw ? gateway : ip_hdr(skb)->daddr);
  // A cached header of one unit: its length, set once before the entry is
  // used and read once here, from 1 to HH_DATA_MOD.
  hh_cache *hh = n ? &n->hh : nullptr;
  unsigned len = n ? __atomic_load_n(&hh->hh_len, __ATOMIC_ACQUIRE) : 0;
  if (unlikely(!n || ((unsigned)!(READ_ONCE(n->nud_state) & NUD_CONNECTED) |
                      (unsigned)(len - 1 >= (unsigned)HH_DATA_MOD))))
    [[clang::musttail]] return ip_output_to_neighbour_rest(nullptr, nullptr, skb);
  unsigned seq;
  do {
    seq = read_seqbegin(&hh->hh_lock);
    // Whole units end exactly at the packet's start; an Ethernet header is
    // one, copied with the processor's unaligned stores.
    __builtin_memcpy(skb->data - HH_DATA_MOD, hh->hh_data, HH_DATA_MOD);
  } while (read_seqretry(&hh->hh_lock, seq));
  __skb_push(skb, len);
  int ret = dev_queue_xmit(skb);
  local_bh_enable();
  return ret;
}

// Cuts an offload packet that does not fit the MTU into segments in
// software and fragments each of them.
static int ip_finish_output_gso(net_namespace *net, sock *sk, skbuff *skb, unsigned mtu) {
  if (!(ip_params(skb)->flags & IPSKB_FORWARDED) ||
      skb_network_header_len(skb) + skb_gso_transport_seglen(skb) <= mtu)
    return ip_output_to_neighbour(net, sk, skb);

  netdev_features_t features = netif_skb_features(skb);
  skbuff *segs = __skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK, false);
  if (IS_ERR_OR_NULL(segs)) {
    kfree_skb(skb);
    return -ENOMEM;
  }
  consume_skb(skb);
  int ret = 0;
  while (segs) {
    skbuff *nskb = segs->next;
    segs->next = nullptr;
    int err = ip_fragment_packet(net, sk, segs, mtu, ip_output_to_neighbour);
    if (err && ret == 0) ret = err;
    segs = nskb;
  }
  return ret;
}

static noinline int ip_finish_output_general(net_namespace *net, sock *sk, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  if (dst->xfrm) {
    // A transform bundle appeared after address translation: send through it.
    ip_params(skb)->flags |= IPSKB_REROUTED;
    return dst->output(net, sk, skb);
  }
  unsigned mtu = ip_skb_dst_mtu(skb->sk, skb);
  if (skb_shinfo(skb)->gso_size) return ip_finish_output_gso(net, sk, skb, mtu);
  if (skb->len > mtu || (ip_params(skb)->flags & IPSKB_FRAG_PMTU))
    return ip_fragment_packet(net, sk, skb, mtu, ip_output_to_neighbour);
  return ip_output_to_neighbour(net, sk, skb);
}

// A forwarded packet without transforms, segments or the path-MTU mark
// that fits its device's MTU goes straight to the neighbour; whether a
// socket would choose another MTU does not matter there, both choices
// being the device's. Everything else takes the general path.
int ip_finish_output_packet(net_namespace *net, sock *sk, skbuff *skb) {
  const dst_entry *dst = skb_dst(skb);
  u8 flags = ip_params(skb)->flags;
  if (unlikely(dst->xfrm || skb_shinfo(skb)->gso_size || (flags & (IPSKB_FRAG_PMTU | IPSKB_FORWARDED)) != IPSKB_FORWARDED ||
               !ip_forward_uses_device_mtu(dst) || skb->len > ip_device_mtu(dst)))
    [[clang::musttail]] return ip_finish_output_general(net, sk, skb);
  [[clang::musttail]] return ip_output_to_neighbour(net, sk, skb);
}

// The hooks' state is read back for the continuation's arguments, so that
// they need not be kept across the hooks' calls.
static noinline int ip_output_post_routing(net_namespace *net, sock *sk, skbuff *skb) {
  nf_hook_point_state state = {NF_INET_POST_ROUTING, NF_HOOK_THRESH_NONE, NFPROTO_IPV4, nullptr, skb->dev, sk, net,
                               &net->nf.hooks[NFPROTO_IPV4][NF_INET_POST_ROUTING], ip_finish_output_packet};
  if (int ret = nf_hook_walk(skb, &state); ret != 1) return ret;
  [[clang::musttail]] return ip_finish_output_packet(state.net, state.sk, skb);
}

int ip_output_packet(net_namespace *net, sock *sk, skbuff *skb) {
  net_device *dev = skb_dst(skb)->dev;
  skb->dev = dev;
  skb->protocol = cpu_to_be16(ETH_P_IP);
  if (!(ip_params(skb)->flags & IPSKB_REROUTED) && nf_hook_list_active(net, NFPROTO_IPV4, NF_INET_POST_ROUTING))
    [[clang::musttail]] return ip_output_post_routing(net, sk, skb);
  [[clang::musttail]] return ip_finish_output_packet(net, sk, skb);
}

// Loops a copy of a multicast or broadcast packet back to this host.
static void ip_mc_loop_copy(net_namespace *net, sock *sk, skbuff *skb) {
  skbuff *newskb = skb_clone(skb, GFP_ATOMIC);
  if (!newskb) return;
  (void)NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, newskb, nullptr, newskb->dev, dev_loopback_xmit);
}

int ip_mc_output_packet(net_namespace *net, sock *sk, skbuff *skb) {
  ip_dst *rt = skb_ip_dst(skb);
  net_device *dev = rt->dst.dev;
  skb->dev = dev;
  skb->protocol = cpu_to_be16(ETH_P_IP);

  if (rt->flags & RTCF_MULTICAST) {
    if ((!sk || sk_mc_loop(sk)) &&
        ((rt->flags & RTCF_LOCAL) || !(ip_params(skb)->flags & IPSKB_FORWARDED)))
      ip_mc_loop_copy(net, sk, skb);
    // A TTL of 0 keeps the packet on this host.
    if (ip_hdr(skb)->ttl == 0) {
      kfree_skb(skb);
      return 0;
    }
  }
  if (rt->flags & RTCF_BROADCAST) ip_mc_loop_copy(net, sk, skb);

  if (ip_params(skb)->flags & IPSKB_REROUTED) return ip_finish_output_packet(net, sk, skb);
  return NF_HOOK(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, nullptr, dev, ip_finish_output_packet);
}

// The TTL of a socket's unicast packets on a route.
static u8 ip_select_ttl(const inet_sock *inet, const dst_entry *dst) {
  return (u8)(inet->uc_ttl >= 0 ? (unsigned)inet->uc_ttl : ip_dst_hoplimit(dst));
}

// Whether a socket's packets on this route get don't-fragment.
static bool ip_dont_fragment(const sock *sk, const dst_entry *dst) {
  u8 pmtudisc = inet_sk(sk)->pmtudisc;
  return pmtudisc == IP_PMTUDISC_DO || (pmtudisc == IP_PMTUDISC_WANT && !ip_dst_mtu_locked(dst));
}

int ip_queue_xmit(sock *sk, skbuff *skb, flowi *fl) {
  inet_sock *inet = inet_sk(sk);
  net_namespace *net = &init_net;  // the one namespace
  flow4 *fl4 = (flow4 *)fl;
  rcu_read_guard g;
  ip_options_info *inet_opt = READ_ONCE(inet->inet_opt);
  ip_dst *rt = skb_ip_dst(skb);
  if (!rt) {
    rt = dst_to_ip_dst(__sk_dst_check(sk, 0));
    if (!rt) {
      be32 daddr = inet->inet_daddr;
      if (inet_opt && inet_opt->srr) daddr = inet_opt->faddr;
      *fl4 = {};
      fl4->flowi4_oif = sk->sk_bound_dev_if;
      fl4->flowi4_mark = sk->sk_mark;
      fl4->flowi4_tos = (u8)(RT_TOS(inet->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
      fl4->flowi4_scope = 0;
      fl4->flowi4_proto = (u8)sk->sk_protocol;
      fl4->flowi4_flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
      fl4->flowi4_iif = LOOPBACK_IFINDEX;
      fl4->daddr = daddr;
      fl4->saddr = inet->inet_saddr;
      fl4->fl4_dport = inet->inet_dport;
      fl4->fl4_sport = inet->inet_sport;
      rt = ip_route_output_flow(net, fl4, sk);
      if (IS_ERR(rt)) {
        kfree_skb(skb);
        return -EHOSTUNREACH;
      }
      sk_setup_caps(sk, &rt->dst);
    }
    skb_dst_set_noref(skb, &rt->dst);
  }
  if (inet_opt && (inet_opt->flags & IPOPT_F_STRICTROUTE) && rt->uses_gateway) {
    kfree_skb(skb);
    return -EHOSTUNREACH;
  }

  unsigned optlen = inet_opt ? inet_opt->optlen : 0;
  skb_push(skb, sizeof(iphdr) + optlen);
  skb_reset_network_header(skb);
  iphdr *iph = ip_hdr(skb);
  iph->version_ihl = 0x45;
  iph->tos = inet->tos;
  bool df = ip_dont_fragment(sk, &rt->dst) && !skb->ignore_df;
  iph->frag_off = cpu_to_be16(df ? IP_DF : 0);
  iph->ttl = ip_select_ttl(inet, &rt->dst);
  iph->protocol = (u8)sk->sk_protocol;
  iph->saddr = fl4->saddr;
  iph->daddr = fl4->daddr;
  if (optlen) {
    iph->version_ihl = (u8)(0x40 | (5 + optlen / 4));
    ip_options_write_header(skb, inet_opt, inet->inet_daddr, &rt->dst, 0);
  }
  int segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
  if (df) {
    if (inet->inet_daddr.raw) {
      iph->id = cpu_to_be16(inet->inet_id);
      inet->inet_id = (u16)(inet->inet_id + segs);
    } else {
      iph->id = be16{0};
    }
  } else {
    __ip_select_ident(net, iph, segs);
  }
  skb->priority = sk->sk_priority;
  skb->mark = sk->sk_mark;
  return ip_local_out(net, sk, skb);
}

int ip_build_and_send_pkt(skbuff *skb, const sock *sk, be32 saddr, be32 daddr, ip_options_info *opt) {
  const inet_sock *inet = inet_sk(sk);
  ip_dst *rt = skb_ip_dst(skb);
  net_namespace *net = &init_net;  // the one namespace
  unsigned optlen = opt ? opt->optlen : 0;
  skb_push(skb, sizeof(iphdr) + optlen);
  skb_reset_network_header(skb);
  iphdr *iph = ip_hdr(skb);
  iph->version_ihl = 0x45;
  iph->tos = inet->tos;
  iph->ttl = ip_select_ttl(inet, &rt->dst);
  iph->daddr = (opt && opt->srr) ? opt->faddr : daddr;
  iph->saddr = saddr;
  iph->protocol = (u8)sk->sk_protocol;
  if (ip_dont_fragment(sk, &rt->dst)) {
    iph->frag_off = cpu_to_be16(IP_DF);
    iph->id = be16{0};
  } else {
    iph->frag_off = be16{0};
    __ip_select_ident(net, iph, 1);
  }
  if (optlen) {
    iph->version_ihl = (u8)(0x40 | (5 + optlen / 4));
    ip_options_write_header(skb, opt, daddr, &rt->dst, 0);
  }
  skb->priority = sk->sk_priority;
  skb->mark = sk->sk_mark;
  return ip_local_out(net, skb->sk, skb);
}
