// ARP: the IPv4 neighbour table on the core's neighbour machinery, ARP
// packets built, sent and answered (local and proxied addresses), senders
// learned, and the table's ioctls, /proc file and device events.
#include <veska/arp.h>
#include <veska/neigh_seq.h>
#include <veska/bottom_half.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/inetdevice.h>
#include <veska/init.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/jiffies.h>
#include <veska/netfilter.h>
#include <veska/notifier.h>
#include <veska/printk.h>
#include <veska/proc_net.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/seq_file.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/uaccess.h>

// The ARP hook points.
constexpr unsigned NF_ARP_IN = 0, NF_ARP_OUT = 1;
// A buffer the proxy queue gave back once already.

static void arp_error_report(neighbour *n, skbuff *skb);

static constinit const neigh_ops arp_generic_ops = {
    .family = 2,
    .solicit = arp_solicit_neighbour,
    .error_report = arp_report_unreachable,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};
static constinit const neigh_ops arp_hh_ops = {
    .family = 2,
    .solicit = arp_solicit_neighbour,
    .error_report = arp_report_unreachable,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};
static constinit const neigh_ops arp_direct_ops = {
    .family = 2,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

constinit neigh_table arp_tbl = {
    .family = 2,
    .entry_size = 0,  // the core sizes entries from the key
    .key_len = 4,
    .protocol = cpu_to_be16(ETH_P_IP),
    .hash = arp_hash_key,
    .key_eq = arp_key_match,
    .constructor = arp_constructor,
    .pconstructor = nullptr,
    .pdestructor = nullptr,
    .proxy_redo = arp_proxy_redo,
    .id = "arp_cache",
    .parms =
        {
            .tbl = &arp_tbl,
            .reachable_time = 30 * HZ,
            .data =
                {
                    [NEIGH_VAR_MCAST_PROBES] = 3,
                    [NEIGH_VAR_UCAST_PROBES] = 3,
                    [NEIGH_VAR_APP_PROBES] = 0,
                    [NEIGH_VAR_MCAST_REPROBES] = 0,
                    [NEIGH_VAR_RETRANS_TIME] = 1 * HZ,
                    [NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ,
                    [NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ,
                    [NEIGH_VAR_GC_STALETIME] = 60 * HZ,
                    [NEIGH_VAR_QUEUE_LEN_BYTES] = 64 * 1024,
                    [NEIGH_VAR_PROXY_QLEN] = 64,
                    [NEIGH_VAR_ANYCAST_DELAY] = 1 * HZ,
                    [NEIGH_VAR_PROXY_DELAY] = (8 * HZ) / 10,
                    [NEIGH_VAR_LOCKTIME] = 1 * HZ,
                },
        },
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

u32 arp_hash_key(const void *pkey, const net_device *dev, u32 *hash_rnd) {
  // A four-byte key: the compiler's own copy is two loads, a call of
  // memcpy a byte loop.
  u32 key;
  __builtin_memcpy(&key, pkey, 4);
  return (key ^ (u32)(unsigned long)dev) * hash_rnd[0];
}

bool arp_key_match(const neighbour *n, const void *pkey) {
  u32 a, b;
  __builtin_memcpy(&a, n->primary_key, 4);
  __builtin_memcpy(&b, pkey, 4);
  return a == b;
}

int arp_mc_map(be32 addr, u8 *haddr, net_device *dev, int dir) {
  u32 a = be32_to_cpu(addr);
  switch (dev->type) {
  case ARPHRD_ETHER:
  case ARPHRD_FDDI:
  case ARPHRD_IEEE802:
    haddr[0] = 0x01;
    haddr[1] = 0x00;
    haddr[2] = 0x5e;
    haddr[3] = (u8)((a >> 16) & 0x7f);
    haddr[4] = (u8)(a >> 8);
    haddr[5] = (u8)a;
    return 0;
  case ARPHRD_INFINIBAND: {
    static constexpr u8 head[5] = {0x00, 0xff, 0xff, 0xff, 0xff};
    memcpy(haddr, head, 5);
    haddr[5] = (u8)(0x10 | (dev->broadcast[5] & 0xF));
    haddr[6] = 0x40;
    haddr[7] = 0x1b;
    haddr[8] = dev->broadcast[8];
    haddr[9] = dev->broadcast[9];
    memset(haddr + 10, 0, 6);
    u32 g = a & 0x0fffffff;
    haddr[16] = (u8)(g >> 24);
    haddr[17] = (u8)(g >> 16);
    haddr[18] = (u8)(g >> 8);
    haddr[19] = (u8)g;
    return 0;
  }
  case ARPHRD_IPGRE: {
    static constexpr u8 zero[4] = {};
    if (memcmp(dev->broadcast, zero, 4) == 0)
      memcpy(haddr, &addr, 4);
    else
      memcpy(haddr, dev->broadcast, 4);
    return 0;
  }
  default:
    if (dir) {
      memcpy(haddr, dev->broadcast, dev->addr_len);
      return 0;
    }
  }
  return -EINVAL;
}

int arp_constructor(neighbour *n) {
  be32 addr;
  memcpy(&addr, n->primary_key, 4);
  net_device *dev = n->dev;
  rcu_read_guard g;
  in_device *in_dev = __in_dev_get_rcu(dev);
  if (!in_dev) return -EINVAL;

  n->type = inet_addr_type_dev_table(dev_net(dev), dev, addr);
  neigh_parms *parms = in_dev->arp_parms;
  __atomic_fetch_add(&parms->refcnt, 1, __ATOMIC_RELAXED);
  neigh_parms *old = n->parms;
  n->parms = parms;
  if (old) __atomic_fetch_sub(&old->refcnt, 1, __ATOMIC_RELAXED);

  if (!dev->header_ops) {
    n->nud_state = NUD_NOARP;
    n->ops = &arp_direct_ops;
    n->output = neigh_direct_output;
    return 0;
  }
  if (n->type == RTN_MULTICAST) {
    n->nud_state = NUD_NOARP;
    (void)arp_mc_map(addr, n->ha, dev, 1);
  } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
    n->nud_state = NUD_NOARP;
    memcpy(n->ha, dev->dev_addr, dev->addr_len);
  } else if (n->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
    n->nud_state = NUD_NOARP;
    memcpy(n->ha, dev->broadcast, dev->addr_len);
  }
  n->ops = dev->header_ops->cache ? &arp_hh_ops : &arp_generic_ops;
  n->output = (n->nud_state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
  return 0;
}

void arp_report_unreachable(neighbour *n, skbuff *skb) { arp_error_report(n, skb); }

static void arp_error_report(neighbour *, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  if (dst && dst->ops && dst->ops->link_failure) dst->ops->link_failure(skb);
  kfree_skb(skb);
}

skbuff *arp_create(int type, int ptype, be32 dest_ip, net_device *dev, be32 src_ip, const u8 *dest_hw,
                   const u8 *src_hw, const u8 *target_hw) {
  unsigned hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
  unsigned tlen = dev->needed_tailroom;
  skbuff *skb = alloc_skb(arp_hdr_len(dev) + hlen + tlen, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb_reserve(skb, (int)hlen);
  skb_reset_network_header(skb);
  auto *arp = (arphdr *)skb_put(skb, arp_hdr_len(dev));
  skb->dev = dev;
  skb->protocol = cpu_to_be16(ETH_P_ARP);
  if (!src_hw) src_hw = dev->dev_addr;
  if (!dest_hw) dest_hw = dev->broadcast;
  if (dev->header_ops && dev->header_ops->create &&
      dev->header_ops->create(skb, dev, (u16)ptype, dest_hw, src_hw, skb->len) < 0) {
    kfree_skb(skb);
    return nullptr;
  }

  switch (dev->type) {
  case ARPHRD_AX25:
    arp->ar_hrd = cpu_to_be16(ARPHRD_AX25);
    arp->ar_pro = cpu_to_be16(AX25_P_IP);
    break;
  default:
    arp->ar_hrd = cpu_to_be16(dev->type);
    arp->ar_pro = cpu_to_be16(ETH_P_IP);
  }
  arp->ar_hln = dev->addr_len;
  arp->ar_pln = 4;
  arp->ar_op = cpu_to_be16((u16)type);

  u8 *p = (u8 *)(arp + 1);
  memcpy(p, src_hw, dev->addr_len);
  p += dev->addr_len;
  memcpy(p, &src_ip, 4);
  p += 4;
  if (dev->type != ARPHRD_IEEE1394) {
    if (target_hw)
      memcpy(p, target_hw, dev->addr_len);
    else
      memset(p, 0, dev->addr_len);
    p += dev->addr_len;
  }
  memcpy(p, &dest_ip, 4);
  return skb;
}

static int arp_xmit_finish(net_namespace *, sock *, skbuff *skb) { return dev_queue_xmit(skb); }

void arp_xmit(skbuff *skb) {
  (void)NF_HOOK(NFPROTO_ARP, NF_ARP_OUT, dev_net(skb->dev), nullptr, skb, nullptr, skb->dev, arp_xmit_finish);
}

void arp_send_with_route(int type, int ptype, be32 dest_ip, net_device *dev, be32 src_ip, const u8 *dest_hw,
                         const u8 *src_hw, const u8 *target_hw, dst_entry *dst) {
  if (dev->flags & IFF_NOARP) return;
  skbuff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
  if (!skb) return;
  if (dst) {
    dst_hold(dst);
    skb->route_ref = (unsigned long)dst;
  }
  arp_xmit(skb);
}

void arp_send(int type, int ptype, be32 dest_ip, net_device *dev, be32 src_ip, const u8 *dest_hw, const u8 *src_hw,
              const u8 *target_hw) {
  arp_send_with_route(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw, nullptr);
}

void arp_solicit_neighbour(neighbour *n, skbuff *skb) {
  net_device *dev = n->dev;
  be32 target;
  memcpy(&target, n->primary_key, 4);
  be32 saddr{0};
  dst_entry *dst = nullptr;
  {
    rcu_read_guard g;
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) return;
    switch (in_dev_arp_announce(in_dev)) {
    default:
    case 0:
      if (skb && inet_addr_type_dev_table(dev_net(dev), dev, ip_hdr(skb)->saddr) == RTN_LOCAL)
        saddr = ip_hdr(skb)->saddr;
      break;
    case 1:
      if (!skb) break;
      saddr = ip_hdr(skb)->saddr;
      if (inet_addr_type_dev_table(dev_net(dev), dev, saddr) == RTN_LOCAL &&
          inet_addr_on_link(in_dev, target, saddr))
        break;
      saddr = be32{0};
      break;
    case 2:
      break;
    }
  }
  if (!saddr.raw) saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);

  int probes = __atomic_load_n(&n->probes, __ATOMIC_RELAXED);
  u8 ha[32];
  const u8 *dst_hw = nullptr;
  int ucast = NEIGH_VAR(n->parms, NEIGH_VAR_UCAST_PROBES);
  if (probes < ucast) {
    neigh_ha_snapshot(ha, n, dev);
    dst_hw = ha;
  } else if (probes < ucast + NEIGH_VAR(n->parms, NEIGH_VAR_APP_PROBES)) {
    neigh_app_ns(n);
    return;
  }
  if (skb && !(dev->priv_flags & IFF_XMIT_DST_RELEASE)) dst = skb_dst(skb);
  arp_send_with_route(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->dev_addr, nullptr, dst);
}

// Whether arp_ignore forbids answering for `tip` on this device.
static bool arp_should_ignore(in_device *in_dev, be32 sip, be32 tip) {
  net_namespace *net = dev_net(in_dev->dev);
  int scope;
  switch (in_dev_arp_ignore(in_dev)) {
  case 0:
    return false;
  case 1:
    sip = be32{0};
    scope = RT_SCOPE_HOST;
    break;
  case 2:
    scope = RT_SCOPE_HOST;
    break;
  case 3:
    sip = be32{0};
    scope = RT_SCOPE_LINK;
    in_dev = nullptr;  // any device
    break;
  case 4:
  case 5:
  case 6:
  case 7:
    return false;
  case 8:
    return true;
  default:
    return false;
  }
  return !inet_confirm_addr(net, in_dev, sip, tip, scope).raw;
}

// arp_filter: the reply must leave through the device the request came in.
static bool arp_filter_refuses(be32 sip, be32 tip, net_device *dev) {
  flow4 fl4 = {};
  fl4.daddr = sip;
  fl4.saddr = tip;
  ip_dst *rt = ip_route_output_key(dev_net(dev), &fl4);
  if (IS_ERR_OR_NULL(rt)) return true;
  bool refuse = rt->dst.dev != dev;
  dst_release(&rt->dst);
  return refuse;
}

// Proxying across devices by medium ids: 0 on the input allows, -1
// forbids; otherwise the output must have another, valid id.
static bool arp_fwd_proxy(in_device *in_dev, net_device *dev, ip_dst *rt) {
  if (rt->dst.dev == dev) return false;
  if (!in_dev_proxy_arp(in_dev)) return false;
  int imi = in_dev_medium_id(in_dev);
  if (imi == 0) return true;
  if (imi == -1) return false;
  in_device *out_dev = __in_dev_get_rcu(rt->dst.dev);
  if (!out_dev) return false;
  int omi = in_dev_medium_id(out_dev);
  return omi != imi && omi != -1;
}

static bool arp_fwd_pvlan(in_device *in_dev, net_device *dev, ip_dst *rt, be32 sip, be32 tip) {
  if (rt->dst.dev != dev) return false;
  if (sip == tip) return false;
  return in_dev_proxy_arp_pvlan(in_dev);
}

int arp_process_packet(net_namespace *net, sock *, skbuff *skb) {
  net_device *dev = skb->dev;
  rcu_read_guard g;
  in_device *in_dev = __in_dev_get_rcu(dev);
  if (!in_dev) {
    consume_skb(skb);
    return 0;
  }
  auto *arp = (arphdr *)skb_network_header(skb);
  u16 hrd = be16_to_cpu(arp->ar_hrd), pro = be16_to_cpu(arp->ar_pro), op = be16_to_cpu(arp->ar_op);
  bool ok;
  switch (dev->type) {
  case ARPHRD_ETHER:
  case ARPHRD_FDDI:
  case ARPHRD_IEEE802:
    ok = (hrd == ARPHRD_ETHER || hrd == ARPHRD_IEEE802) && pro == ETH_P_IP;
    break;
  case ARPHRD_AX25:
    ok = hrd == ARPHRD_AX25 && pro == AX25_P_IP;
    break;
  case ARPHRD_NETROM:
    ok = hrd == ARPHRD_NETROM && pro == AX25_P_IP;
    break;
  default:
    ok = hrd == dev->type && pro == ETH_P_IP;
  }
  if (!ok || (op != ARPOP_REQUEST && op != ARPOP_REPLY)) {
    consume_skb(skb);
    return 0;
  }

  u8 *p = (u8 *)(arp + 1);
  u8 *sha = p;
  p += dev->addr_len;
  be32 sip, tip;
  memcpy(&sip, p, 4);
  p += 4;
  u8 *tha = nullptr;
  if (dev->type != ARPHRD_IEEE1394) {
    tha = p;
    p += dev->addr_len;
  }
  memcpy(&tip, p, 4);
  (void)tha;

  u32 tip_h = be32_to_cpu(tip);
  if ((tip_h & 0xf0000000) == 0xe0000000 || ((tip_h >> 24) == 127 && !in_dev_route_localnet(in_dev))) {
    consume_skb(skb);
    return 0;
  }
  if (dev->type == ARPHRD_DLCI) sha = dev->broadcast;

  // Tunnel metadata replies need the tunnel core, which this kernel does
  // not carry: requests are answered without a reply route.
  dst_entry *reply_dst = nullptr;

  if (sip.raw == 0) {
    if (op == ARPOP_REQUEST && inet_addr_type_dev_table(net, dev, tip) == RTN_LOCAL &&
        !arp_should_ignore(in_dev, sip, tip))
      arp_send_with_route(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, reply_dst);
    consume_skb(skb);
    return 0;
  }

  if (op == ARPOP_REQUEST && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
    ip_dst *rt = skb_ip_dst(skb);
    u16 addr_type = rt->type;
    if (addr_type == RTN_LOCAL) {
      bool refuse = arp_should_ignore(in_dev, sip, tip);
      if (!refuse && in_dev_arpfilter(in_dev)) refuse = arp_filter_refuses(sip, tip, dev);
      if (!refuse) {
        neighbour *n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
        if (n) {
          arp_send_with_route(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, reply_dst);
          neigh_release(n);
        }
      }
      consume_skb(skb);
      return 0;
    }
    if (in_dev_forward(in_dev) && addr_type == RTN_UNICAST &&
        (arp_fwd_proxy(in_dev, dev, rt) || arp_fwd_pvlan(in_dev, dev, rt, sip, tip) ||
         (rt->dst.dev != dev && pneigh_lookup(&arp_tbl, net, &tip, dev, 0)))) {
      neighbour *n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
      if (n) neigh_release(n);
      if ((NEIGH_CB(skb)->flags & NEIGH_CB_PROXY_REDONE) || skb->packet_class == PACKET_HOST ||
          NEIGH_VAR(in_dev->arp_parms, NEIGH_VAR_PROXY_DELAY) == 0) {
        arp_send_with_route(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha, reply_dst);
      } else {
        pneigh_enqueue(&arp_tbl, in_dev->arp_parms, skb);
        return 0;
      }
      consume_skb(skb);
      return 0;
    }
  }

  // Learning.
  neighbour *n = neigh_lookup(&arp_tbl, &sip, dev);
  bool is_garp = false;
  if (in_dev_arp_accept(in_dev)) {
    unsigned addr_type = inet_addr_type_dev_table(net, dev, sip);
    is_garp = op == ARPOP_REQUEST && tip == sip && addr_type == RTN_UNICAST;
    if (!n && ((op == ARPOP_REPLY && addr_type == RTN_UNICAST) || is_garp))
      n = __neigh_create(&arp_tbl, &sip, dev, true);
    if (IS_ERR(n)) n = nullptr;
  }
  if (n) {
    int state = NUD_REACHABLE;
    bool override = time_after(jiffies, n->updated + (unsigned long)NEIGH_VAR(n->parms, NEIGH_VAR_LOCKTIME)) || is_garp;
    if (op != ARPOP_REPLY || skb->packet_class != PACKET_HOST) state = NUD_STALE;
    (void)neigh_update(n, sha, (u8)state, override ? NEIGH_UPDATE_F_OVERRIDE : 0);
    neigh_release(n);
  }
  consume_skb(skb);
  return 0;
}

void arp_proxy_redo(skbuff *skb) {
  NEIGH_CB(skb)->flags |= NEIGH_CB_PROXY_REDONE;
  (void)arp_process_packet(dev_net(skb->dev), nullptr, skb);
}

int arp_receive(skbuff *skb, net_device *dev, packet_handler *, net_device *) {
  if ((dev->flags & IFF_NOARP) || skb->packet_class == PACKET_OTHERHOST || skb->packet_class == PACKET_LOOPBACK) {
    consume_skb(skb);
    return 0;
  }
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return 0;
  if (!pskb_may_pull(skb, arp_hdr_len(dev))) {
    kfree_skb(skb);
    return 0;
  }
  auto *arp = (const arphdr *)skb_network_header(skb);
  if (arp->ar_hln != dev->addr_len || arp->ar_pln != 4) {
    kfree_skb(skb);
    return 0;
  }
  memset(NEIGH_CB(skb), 0, sizeof(neighbour_cb));
  (void)NF_HOOK(NFPROTO_ARP, NF_ARP_IN, dev_net(dev), nullptr, skb, dev, nullptr, arp_process_packet);
  return 0;
}

void arp_ifdown(net_device *dev) { (void)neigh_ifdown(&arp_tbl, dev); }

// --- ioctls ----------------------------------------------------------------

static int arp_req_set_proxy(net_namespace *net, net_device *dev, int on) {
  if (!dev) {
    ipv4_devconf_set_block(ipv4_devconf_all(net), IPV4_DEVCONF_PROXY_ARP, on);
    return 0;
  }
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return -ENXIO;
  ipv4_devconf_set(in_dev, IPV4_DEVCONF_PROXY_ARP, on);
  return 0;
}

static int arp_req_set_public(net_namespace *net, arpreq *r, net_device *dev) {
  be32 ip = r->arp_pa.sin_addr;
  be32 mask = r->arp_netmask.sin_addr;
  if (mask.raw && mask.raw != 0xffffffff) return -EINVAL;
  if (!dev && (r->arp_flags & ATF_COM)) {
    dev = dev_getbyhwaddr_rcu(net, r->arp_ha.sa_family, (const u8 *)r->arp_ha.sa_data);
    if (!dev) return -ENODEV;
  }
  if (mask.raw) return pneigh_lookup(&arp_tbl, net, &ip, dev, 1) ? 0 : -ENOBUFS;
  return arp_req_set_proxy(net, dev, 1);
}

// The device of the on-link output route to `ip`, or an error.
static net_device *arp_route_dev(net_namespace *net, be32 ip, int *err) {
  flow4 fl4 = {};
  fl4.daddr = ip;
  fl4.flowi4_tos = RTO_ONLINK;
  ip_dst *rt = ip_route_output_key(net, &fl4);
  if (IS_ERR(rt)) {
    *err = (int)PTR_ERR(rt);
    return nullptr;
  }
  net_device *dev = rt->dst.dev;
  dst_release(&rt->dst);
  if (!dev) *err = -EINVAL;
  return dev;
}

static int arp_req_set(net_namespace *net, arpreq *r, net_device *dev) {
  if (r->arp_flags & ATF_PUBL) return arp_req_set_public(net, r, dev);
  be32 ip = r->arp_pa.sin_addr;
  if (r->arp_flags & ATF_PERM) r->arp_flags |= ATF_COM;
  if (!dev) {
    int err = 0;
    dev = arp_route_dev(net, ip, &err);
    if (!dev) return err;
  }
  if (r->arp_ha.sa_family != dev->type) return -EINVAL;
  neighbour *n = __neigh_create(&arp_tbl, &ip, dev, true);
  if (IS_ERR(n)) return (int)PTR_ERR(n);
  u8 state = (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
  int err = neigh_update(n, (r->arp_flags & ATF_COM) ? (const u8 *)r->arp_ha.sa_data : nullptr, state,
                         NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
  return err;
}

static int arp_state_to_flags(const neighbour *n) {
  if (n->nud_state & NUD_PERMANENT) return ATF_PERM | ATF_COM;
  if (n->nud_state & NUD_VALID) return ATF_COM;
  return 0;
}

static int arp_req_get(arpreq *r, net_device *dev) {
  be32 ip = r->arp_pa.sin_addr;
  neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
  if (!n) return -ENXIO;
  int err = -ENXIO;
  if (!(n->nud_state & NUD_NOARP)) {
    {
      bh_guard bh;
      spin_lock_guard l(&n->lock);
      memcpy(r->arp_ha.sa_data, n->ha, dev->addr_len < 14 ? dev->addr_len : 14);
      r->arp_flags = arp_state_to_flags(n);
    }
    r->arp_ha.sa_family = dev->type;
    strscpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
    err = 0;
  }
  neigh_release(n);
  return err;
}

static int arp_invalidate(net_device *dev, be32 ip) {
  neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
  if (!n) return -ENXIO;
  int err = -ENXIO;
  if (!(n->nud_state & NUD_NOARP)) err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
  return err;
}

static int arp_req_delete(net_namespace *net, arpreq *r, net_device *dev) {
  be32 ip = r->arp_pa.sin_addr;
  if (r->arp_flags & ATF_PUBL) {
    be32 mask = r->arp_netmask.sin_addr;
    if (mask.raw == 0xffffffff) return pneigh_remove(&arp_tbl, net, &ip, dev);
    if (mask.raw) return -EINVAL;
    return arp_req_set_proxy(net, dev, 0);
  }
  if (!dev) {
    int err = 0;
    dev = arp_route_dev(net, ip, &err);
    if (!dev) return err;
  }
  return arp_invalidate(dev, ip);
}

int arp_ioctl_request(net_namespace *net, unsigned cmd, u32 arg) {
  switch (cmd) {
  case SIOCDARP:
  case SIOCSARP:
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    break;
  case SIOCGARP:
    break;
  default:
    return -EINVAL;
  }
  arpreq r;
  if (copy_from_user(&r, arg, sizeof(r))) return -EFAULT;
  if (r.arp_pa.sin_family != 2) return -EPFNOSUPPORT;
  if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB))) return -EINVAL;
  if (!(r.arp_flags & ATF_NETMASK)) r.arp_netmask.sin_addr = be32{0xffffffff};

  int err;
  {
    rtnl_guard lock;
    net_device *dev = nullptr;
    r.arp_dev[sizeof(r.arp_dev) - 1] = 0;
    if (r.arp_dev[0]) {
      dev = __dev_get_by_name(net, r.arp_dev);
      if (!dev) return -ENODEV;
      if (!r.arp_ha.sa_family) r.arp_ha.sa_family = dev->type;
      if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type) return -EINVAL;
    } else if (cmd == SIOCGARP) {
      return -ENODEV;
    }
    switch (cmd) {
    case SIOCDARP:
      err = arp_req_delete(net, &r, dev);
      break;
    case SIOCSARP:
      err = arp_req_set(net, &r, dev);
      break;
    default:
      err = arp_req_get(&r, dev);
      break;
    }
  }
  if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r))) err = -EFAULT;
  return err;
}

// --- device events -----------------------------------------------------------

int arp_device_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  switch (event) {
  case NETDEV_CHANGEADDR:
    neigh_changeaddr(&arp_tbl, dev);
    ip_route_flush_cache(dev_net(dev));
    break;
  case NETDEV_CHANGE: {
    auto *info = (const netdev_notifier_change_info *)ptr;
    if (info->flags_changed & IFF_NOARP) neigh_changeaddr(&arp_tbl, dev);
    break;
  }
  default:
    break;
  }
  return NOTIFY_DONE;
}

static notifier_block arp_netdev_notifier = {.notifier_call = arp_device_event};

// --- /proc/net/arp -------------------------------------------------------------

static void arp_format_hw(char *out, const u8 *ha, const net_device *dev) {
  if (dev->type == ARPHRD_AX25 || dev->type == ARPHRD_NETROM) {
    int k = 0;
    for (int i = 0; i < 6; i++) {
      char c = (char)(ha[i] >> 1);
      if (c != ' ') out[k++] = c;
    }
    k += snprintf(out + k, 8, "-%d", (ha[6] >> 1) & 0x0f);
    out[k] = 0;
    return;
  }
  int k = 0;
  unsigned n = dev->addr_len < 9 ? dev->addr_len : 9;
  for (unsigned i = 0; i < n; i++) {
    if (i) out[k++] = ':';
    k += snprintf(out + k, 3, "%02x", ha[i]);
  }
  out[k] = 0;
}

static void arp_seq_neigh(seq_file *seq, neighbour *n) {
  net_device *dev = n->dev;
  char hw[3 * 32];
  char ip[16];
  be32 key;
  memcpy(&key, n->primary_key, 4);
  {
    spin_lock_guard l(&n->lock);
    arp_format_hw(hw, n->ha, dev);
  }
  snprintf(ip, sizeof(ip), "%pI4", &key);
  seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, dev->type, arp_state_to_flags(n), hw, dev->name);
}

static void arp_seq_pneigh(seq_file *seq, const pneigh_entry *pn) {
  char ip[16];
  snprintf(ip, sizeof(ip), "%pI4", pn->key);
  seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, pn->dev ? pn->dev->type : 0, 0xc,
             "00:00:00:00:00:00", pn->dev ? pn->dev->name : "*");
}

static int arp_seq_show(seq_file *seq, void *v) {
  if (v == seq_header_token) {
    seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
  } else {
    auto *state = (neigh_seq_state *)seq->private_;
    if (state->flags & NEIGH_SEQ_IS_PNEIGH)
      arp_seq_pneigh(seq, (const pneigh_entry *)v);
    else
      arp_seq_neigh(seq, (neighbour *)v);
  }
  return 0;
}

// Entries in the no-ARP state are not listed; proxy entries are.
static void *arp_seq_start(seq_file *seq, loff_t *pos) {
  return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

static const seq_operations arp_seq_ops = {
    .start = arp_seq_start,
    .stop = neigh_seq_stop,
    .next = neigh_seq_next,
    .show = arp_seq_show,
};

static int arp_seq_open(inode *ino, file *f) { return seq_open_net(ino, f, &arp_seq_ops, sizeof(neigh_seq_state)); }

static constinit const file_operations arp_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = arp_seq_open, .release = seq_release_net};

static int arp_net_init(net_namespace *net) {
  return proc_create("arp", 0444, net->proc_net, &arp_seq_fops) ? 0 : -ENOMEM;
}
static void arp_net_exit(net_namespace *net) { remove_proc_entry("arp", net->proc_net); }

static pernet_ops arp_net_ops = {.init = arp_net_init, .exit = arp_net_exit};

static constinit packet_handler arp_packet_type = {.type = cpu_to_be16(ETH_P_ARP), .func = arp_receive};

void arp_subsys_init() {
  neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
  dev_add_pack(&arp_packet_type);
  if (register_pernet_subsys(&arp_net_ops)) pr_err("ARP: cannot create /proc/net/arp\n");
  if (neigh_sysctl_register(nullptr, &arp_tbl.parms, nullptr)) pr_err("ARP: cannot register its settings\n");
  if (register_netdevice_notifier(&arp_netdev_notifier)) pr_err("ARP: cannot watch devices\n");
}
