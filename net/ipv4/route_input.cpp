// Input routing: decides for each received IPv4 packet whether it is
// delivered here, forwarded, multicast-routed, answered with an error or
// dropped as a martian, and attaches the route. Runs in the receive softirq
// under the RCU read side; a valid cached entry is attached uncounted, so
// the hit path allocates nothing and takes no reference.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/hexdump.h>
#include <veska/inet.h>
#include <veska/inetdevice.h>
#include <veska/icmp.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ip_output.h>
#include <veska/jiffies.h>
#include <veska/mroute.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/rhashtable.h>
#include <veska/route.h>

#include <veska/fib_rules.h>

#include "route_internal.h"

input_route_memo input_memo[INPUT_MEMO_SLOTS];

void ip_route_log_martian_source(net_device *dev, in_device *in_dev, be32 daddr, be32 saddr, const skbuff *skb) {
  if (!in_dev_log_martians(in_dev) || !net_ratelimit()) return;
  printk(KERN_WARNING "IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
  if (dev->hard_header_len && skb_mac_header_was_set(skb))
    print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1, skb_mac_header(skb), dev->hard_header_len,
                   true);
}

namespace {

noinline void input_memo_note(const skbuff *skb, be32 daddr, be32 saddr, u8 tos, const net_device *dev,
                              u32 generation, ip_dst *rth) {
  input_route_memo *m = input_memo_slot(daddr, saddr);
  u32 seq = READ_ONCE(m->seq);
  if (seq & 1) return;  // this packet interrupted the slot's writer
  WRITE_ONCE(m->seq, seq + 1);
  barrier();
  m->generation = generation;
  m->dev = dev;
  m->daddr = daddr;
  m->saddr = saddr;
  m->mark = skb->mark;
  m->tos = tos;
  m->rth = rth;
  barrier();
  WRITE_ONCE(m->seq, seq + 2);
}

int martian_destination(net_device *dev, in_device *in_dev, be32 daddr, be32 saddr) {
  if (in_dev_log_martians(in_dev) && net_ratelimit())
    printk(KERN_WARNING "IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
  return -EINVAL;
}

// The multipath key of a forwarded packet. An ICMP error is hashed on the
// header it quotes, so it follows the flow it reports on.
int multipath_hash(const skbuff *skb) {
  const iphdr *outer = ip_hdr(skb);
  u32 words[2] = {outer->saddr.raw, outer->daddr.raw};
  if (outer->protocol == IPPROTO_ICMP && !(be16_to_cpu(outer->frag_off) & IP_OFFSET)) {
    unsigned off = (unsigned)skb_network_offset(skb) + ip_hdr_len(outer);
    icmphdr icmph;
    iphdr inner;
    if (!skb_copy_bits(skb, (int)off, &icmph, sizeof(icmph)) &&
        (icmph.type == ICMP_DEST_UNREACH || icmph.type == ICMP_REDIRECT || icmph.type == ICMP_TIME_EXCEEDED ||
         icmph.type == ICMP_PARAMETERPROB) &&
        !skb_copy_bits(skb, (int)(off + sizeof(icmph)), &inner, sizeof(inner))) {
      words[0] = inner.daddr.raw;
      words[1] = inner.saddr.raw;
    }
  }
  return (int)(rhashtable_hash_words(words, 2, fib_multipath_secret) >> 1);
}

// The input routes of multicast packets. Such a route names no group,
// source or arrival device: it is the loopback device's entry with the
// packet's class (delivered here, multicast-routed or both), the device's
// policy setting and the source check's class tag. Packets of the same
// kind share one counted entry instead of each making and freeing its own;
// an entry made under an older route generation, or for another tag,
// is replaced, and the last reference frees it after a grace period.
struct mc_input_route_slot {
  ip_dst *rth;
};
mc_input_route_slot mc_input_routes[8];

noinline void mc_input_route_keep(mc_input_route_slot *slot, ip_dst *rth) {
  dst_hold(&rth->dst);
  ip_dst *old = __atomic_exchange_n(&slot->rth, rth, __ATOMIC_RELEASE);
  if (old) dst_release(&old->dst);
}

int ip_route_input_multicast(skbuff *skb, be32 daddr, be32 saddr, u8 tos, net_device *dev, bool our) {
  in_device *in_dev = __in_dev_get_rcu(dev);
  u32 itag = 0;
  if (!in_dev) return -EINVAL;
  if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != cpu_to_be16(ETH_P_IP)) return -EINVAL;
  if (ipv4_is_loopback(saddr) && !in_dev_route_localnet(in_dev)) return -EINVAL;
  if (ipv4_is_zeronet(saddr)) {
    if (!ipv4_is_local_multicast(daddr)) return -EINVAL;
  } else {
    int err = fib_check_source(skb, saddr, be32{0}, tos, 0, dev, in_dev, &itag);
    if (err < 0) return err;
  }
  bool nopolicy = in_dev_nopolicy(in_dev);
  bool routed = !ipv4_is_local_multicast(daddr) && in_dev_mforward(in_dev);
  mc_input_route_slot *slot = &mc_input_routes[(our ? 1 : 0) | (routed ? 2 : 0) | (nopolicy ? 4 : 0)];
  if (ip_dst *rth = READ_ONCE(slot->rth)) {
    if (rth->dst.tclassid == itag && rth->generation == ip_route_generation(&init_net) &&
        dst_hold_not_zero(&rth->dst)) {
      skb_dst_set(skb, &rth->dst);
      return 0;
    }
  }
  ip_dst *rth = ip_dst_alloc(loopback_dev, RTCF_MULTICAST | (our ? RTCF_LOCAL : 0), RTN_MULTICAST, nopolicy, false,
                             false);
  if (!rth) return -ENOBUFS;
  rth->dst.tclassid = itag;
  rth->dst.output = ip_route_input_only_output;
  rth->is_input = 1;
  if (routed) rth->dst.input = ipmr_input;
  mc_input_route_keep(slot, rth);
  skb_dst_set(skb, &rth->dst);
  return 0;
}

// Forwarding: the unicast branch of the slow path.
// *memo: the cached entry taken, when the decision depended on nothing but
// the flow's keys.
int ip_route_input_forward(skbuff *skb, fib_result *res, in_device *in_dev, be32 daddr, be32 saddr, u8 tos,
                           ip_dst **memo) {
  bool multipath = res->fi && res->fi->fib_nhs > 1;
  if (multipath) fib_select_multipath_nh(res, multipath_hash(skb));
  fib_nexthop *nh = fib_result_nexthop(res);
  in_device *out_dev = __in_dev_get_rcu(nh->nh_dev);
  if (!out_dev) {
    if (net_ratelimit()) printk(KERN_CRIT "IPv4: Bug in ip_route_input_slow(). Please report.\n");
    return -EINVAL;
  }
  u32 itag = 0;
  int err = fib_check_source(skb, saddr, daddr, tos, nh->nh_oif, in_dev->dev, in_dev, &itag);
  if (err < 0) {
    ip_route_log_martian_source(in_dev->dev, in_dev, daddr, saddr, skb);
    return err;
  }
  bool do_cache = res->fi && !itag;
  bool is_ip = skb->protocol == cpu_to_be16(ETH_P_IP);
  // Leaving by the device it came in on, from a directly connected host:
  // tell the sender of the better first hop.
  if (out_dev == in_dev && err && is_ip && in_dev_tx_redirects(out_dev) &&
      (in_dev_shared_media(out_dev) || inet_addr_on_link(out_dev, saddr, nh->nh_gw)))
    ip_params(skb)->flags |= IPSKB_DOREDIRECT;
  // ARP for a proxied address answered back onto its own link only on a
  // private VLAN.
  if (!is_ip && out_dev == in_dev && !in_dev_proxy_arp_pvlan(in_dev)) return -EINVAL;

  nh_exception *fnhe = nh_exception_find(nh, daddr);
  if (do_cache) {
    ip_dst *rth = nullptr;
    if (fnhe) {
      rth = READ_ONCE(fnhe->input_route);
      if (rth && rth->dst.expires && time_after(jiffies, rth->dst.expires)) {
        nh_exception_delete(nh, daddr);
        fnhe = nullptr;
        rth = READ_ONCE(nh->nh_rth_input);
      }
    } else {
      rth = READ_ONCE(nh->nh_rth_input);
    }
    if (ip_route_cache_valid(rth)) {
      skb_dst_set_noref(skb, &rth->dst);
      if (!fnhe && !multipath && out_dev != in_dev && is_ip) *memo = rth;
      return 0;
    }
  }
  ip_dst *rth = ip_dst_alloc(out_dev->dev, 0, res->type, in_dev_nopolicy(in_dev), in_dev_noxfrm(out_dev), do_cache);
  if (!rth) return -ENOBUFS;
  rth->is_input = 1;
  if (res->table) rth->table_id = res->table->tb_id;
  rth->dst.input = ip_forward_packet;
  ip_route_set_nexthop(rth, daddr, res, fnhe, res->fi, res->type, itag);
  lwtunnel_state *lws = rth->dst.lwtstate;
  if (lws && (lws->flags & LWTUNNEL_STATE_OUTPUT_REDIRECT)) {
    lws->orig_output = rth->dst.output;
    rth->dst.output = lwtunnel_output;
  }
  if (lws && (lws->flags & LWTUNNEL_STATE_INPUT_REDIRECT)) {
    lws->orig_input = rth->dst.input;
    rth->dst.input = lwtunnel_input;
  }
  skb_dst_set(skb, &rth->dst);
  return 0;
}

noinline int ip_route_input_slow(skbuff *skb, be32 daddr, be32 saddr, u8 tos, net_device *dev) {
  net_namespace *net = dev_net(dev);
  in_device *in_dev = __in_dev_get_rcu(dev);
  if (!in_dev) return -EINVAL;

  // A tunnel's receive metadata names the tunnel the flow came through.
  u64 tun_id = 0;
  dst_entry *old = skb_dst(skb);
  // Read before anything is decided: a change while the decision is made
  // leaves its note stale at once.
  u32 generation = fib_lookup_memo_generation();
  bool memo_ok = !old && skb->protocol == cpu_to_be16(ETH_P_IP);
  if (old && (old->flags & DST_METADATA)) {
    const ip_tunnel_info *info = &((metadata_dst *)old)->tun_info;
    if (!(info->mode & IP_TUNNEL_INFO_TX)) tun_id = info->key.tun_id;
  }
  skb_dst_drop(skb);

  // Filled field by field: the hit path should not pay for clearing records.
  fib_result res;
  res.prefixlen = res.nh_sel = res.type = res.scope = 0;
  res.tclassid = 0;
  res.fi = nullptr;
  res.table = nullptr;
  res.fa_head = nullptr;
  u32 flags = 0, itag = 0;
  int err = -EINVAL;

  if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr)) goto martian_source;
  if (ipv4_is_lbcast(daddr) || (!saddr.raw && !daddr.raw)) goto brd_input;
  if (ipv4_is_zeronet(saddr)) goto martian_source;
  if (ipv4_is_zeronet(daddr)) return martian_destination(dev, in_dev, daddr, saddr);
  if (ipv4_is_loopback(daddr)) {
    if (!in_dev_route_localnet(in_dev)) return martian_destination(dev, in_dev, daddr, saddr);
  } else if (ipv4_is_loopback(saddr)) {
    if (!in_dev_route_localnet(in_dev)) goto martian_source;
  }

  {
    flow4 fl4;
    fl4.flowi4_oif = 0;
    fl4.flowi4_iif = dev->ifindex;
    fl4.flowi4_mark = skb->mark;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_proto = 0;
    fl4.flowi4_flags = 0;
    fl4.flowi4_secid = 0;
    fl4.flowi4_tun_key.tun_id = tun_id;
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    fl4.uli.gre_key = be32{0};
    err = ip_route_remembered_fib_lookup(net, &fl4, &res);
  }
  if (err) {
    if (!in_dev_forward(in_dev)) err = -EHOSTUNREACH;
    goto no_route;
  }
  if (res.type == RTN_BROADCAST) goto brd_input;
  if (res.type == RTN_LOCAL) {
    err = fib_check_source(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
    if (err < 0) goto martian_source;
    if (res.fi && !itag) {
      ip_dst *rth = READ_ONCE(fib_result_nexthop(&res)->nh_rth_input);
      if (ip_route_cache_valid(rth)) {
        skb_dst_set_noref(skb, &rth->dst);
        if (memo_ok) input_memo_note(skb, daddr, saddr, tos, dev, generation, rth);
        return 0;
      }
    }
    goto local_input;
  }
  if (!in_dev_forward(in_dev)) {
    err = -EHOSTUNREACH;
    goto no_route;
  }
  if (res.type != RTN_UNICAST) return martian_destination(dev, in_dev, daddr, saddr);
  {
    ip_dst *memo = nullptr;
    err = ip_route_input_forward(skb, &res, in_dev, daddr, saddr, tos, &memo);
    if (memo && memo_ok) input_memo_note(skb, daddr, saddr, tos, dev, generation, memo);
    return err;
  }

brd_input:
  if (skb->protocol != cpu_to_be16(ETH_P_IP)) return -EINVAL;
  if (!ipv4_is_zeronet(saddr)) {
    err = fib_check_source(skb, saddr, be32{0}, tos, 0, dev, in_dev, &itag);
    if (err < 0) goto martian_source;
  }
  flags |= RTCF_BROADCAST;
  res.type = RTN_BROADCAST;
  goto local_input;

no_route:
  res.type = RTN_UNREACHABLE;
  res.fi = nullptr;
  res.table = nullptr;

local_input : {
  bool do_cache = false;
  if (res.fi && !itag) {
    ip_dst *rth = READ_ONCE(fib_result_nexthop(&res)->nh_rth_input);
    if (ip_route_cache_valid(rth)) {
      skb_dst_set_noref(skb, &rth->dst);
      return 0;
    }
    do_cache = true;
  }
  ip_dst *rth = ip_dst_alloc(loopback_dev, flags | RTCF_LOCAL, res.type, in_dev_nopolicy(in_dev), false, do_cache);
  if (!rth) return -ENOBUFS;
  rth->dst.output = ip_route_input_only_output;
  rth->dst.tclassid = itag;
  rth->is_input = 1;
  if (res.table) rth->table_id = res.table->tb_id;
  if (res.type == RTN_UNREACHABLE) {
    rth->dst.input = ip_route_error_input;
    rth->dst.error = (s16)-err;
    rth->flags &= ~RTCF_LOCAL;
  }
  if (do_cache && !ip_route_cache_in_nexthop(fib_result_nexthop(&res), rth)) {
    rth->dst.flags |= DST_NOCACHE;
    ip_route_add_uncached(rth);
  }
  skb_dst_set(skb, &rth->dst);
  return 0;
}

martian_source:
  ip_route_log_martian_source(dev, in_dev, daddr, saddr, skb);
  return err;
}

}  // namespace

namespace {

noinline int ip_route_input_mc_noref(skbuff *skb, be32 daddr, be32 saddr, u8 tos, net_device *dev) {
  rcu_read_guard rcu;
  in_device *in_dev = __in_dev_get_rcu(dev);
  if (!in_dev) return -EINVAL;
  bool our = ip_mc_device_has_group(in_dev, daddr, saddr, ip_hdr(skb)->protocol);
  if (!our && (ipv4_is_local_multicast(daddr) || !in_dev_mforward(in_dev))) return -EINVAL;
  return ip_route_input_multicast(skb, daddr, saddr, tos, dev, our);
}

}  // namespace

// A remembered flow's packet takes its route here without a frame of its
// own; every other packet goes to the look-ups out of line. The caller
// holds the RCU read side, which the remembered entry needs.
int ip_route_input_noref(skbuff *skb, be32 daddr, be32 saddr, u8 tos, net_device *dev) {
  // A flow's next packet: the route remembered for it.
  if (!skb_dst(skb)) {
    rcu_read_guard rcu;
    if (ip_dst *rth = ip_route_input_remembered(skb, daddr, saddr, tos, dev)) {
      skb_dst_set_noref(skb, &rth->dst);
      return 0;
    }
  }
  [[clang::musttail]] return ip_route_input_unremembered(skb, daddr, saddr, tos, dev);
}

int ip_route_input_unremembered(skbuff *skb, be32 daddr, be32 saddr, u8 tos, net_device *dev) {
  tos &= IPTOS_RT_MASK;
  if (unlikely(ipv4_is_multicast(daddr))) [[clang::musttail]] return ip_route_input_mc_noref(skb, daddr, saddr, tos, dev);
  [[clang::musttail]] return ip_route_input_slow(skb, daddr, saddr, tos, dev);
}
