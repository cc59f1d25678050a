// Frames leaving a bridge: to one port, flooded to many, and the bridge
// device's own transmit.
#include <veska/errno.h>
#include <veska/percpu.h>
#include <veska/netfilter.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/sch_generic.h>
#include <veska/string.h>
#include "br_private.h"

const nf_br_ops_t *nf_br_ops;

namespace {

using deliver_fn = void (*)(const br_port *to, skbuff *skb);

bool should_deliver(const br_port *p, const skbuff *skb) {
  return ((p->flags & BR_HAIRPIN_MODE) || skb->dev != p->dev) && p->state == BR_STATE_FORWARDING;
}

bool is_vlan_proto(u16 proto) { return proto == ETH_P_8021Q || proto == ETH_P_8021AD; }

void br_deliver_to_port(const br_port *to, skbuff *skb) {
  skb->dev = to->dev;
  (void)NF_HOOK(NFPROTO_BRIDGE, NF_BR_LOCAL_OUT, dev_net(skb->dev), nullptr, skb, nullptr, skb->dev,
                br_forward_finish);
}

__attribute__((always_inline)) inline int push_xmit(skbuff *skb);

// Built into the unicast path; floods call it through br_forward_to_port.
__attribute__((always_inline)) inline void forward_to_port(const br_port *to, skbuff *skb) {
  if (skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type && skb->data_len) [[unlikely]] {
    // Built by receive offload: it cannot be sent on as it stands.
    __skb_warn_lro_forwarding(skb);
    kfree_skb(skb);
    return;
  }
  net_device *indev = skb->dev;
  skb->dev = to->dev;
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  net_namespace *net = dev_net(indev);
  if (!nf_hook_list_active(net, NFPROTO_BRIDGE, NF_BR_FORWARD) &&
      !nf_hook_list_active(net, NFPROTO_BRIDGE, NF_BR_POST_ROUTING)) [[likely]] {
    (void)push_xmit(skb);
    return;
  }
  (void)NF_HOOK(NFPROTO_BRIDGE, NF_BR_FORWARD, net, nullptr, skb, indev, skb->dev, br_forward_finish);
}

void br_forward_to_port(const br_port *to, skbuff *skb) { forward_to_port(to, skb); }

// Hands a clone to `prev` and makes `p` the pending port; the pending
// port, or an error when the clone failed.
const br_port *maybe_deliver(const br_port *prev, const br_port *p, skbuff *skb, deliver_fn deliver, bool *failed) {
  if (!should_deliver(p, skb)) return prev;
  if (prev) {
    skbuff *c = skb_clone(skb, GFP_ATOMIC);
    if (!c) {
      net_device *brdev = BR_INPUT_SKB_CB(skb)->brdev;
      __atomic_fetch_add(&brdev->tx_dropped, 1, __ATOMIC_RELAXED);
      *failed = true;
      return prev;
    }
    deliver(prev, c);
  }
  return p;
}

void br_flood(br_bridge *br, skbuff *skb, skbuff *skb0, deliver_fn deliver, bool unicast, bool forwarded) {
  const br_port *prev = nullptr;
  bool failed = false;
  const br_port *p;
  list_for_each_entry_rcu (p, &br->port_list, list) {
    if (forwarded && (p->flags & BR_ISOLATE_MODE)) continue;
    if (unicast && !(p->flags & BR_FLOOD)) continue;
    if (p->flags & BR_PROXYARP) continue;
    if ((p->flags & BR_PROXYARP_WIFI) && BR_INPUT_SKB_CB(skb)->proxyarp_replied) continue;
    prev = maybe_deliver(prev, p, skb, deliver, &failed);
    if (failed) break;
  }
  if (prev && !failed) {
    if (skb0) {
      skbuff *c = skb_clone(skb, GFP_ATOMIC);
      if (c) deliver(prev, c);
      else __atomic_fetch_add(&BR_INPUT_SKB_CB(skb)->brdev->tx_dropped, 1, __ATOMIC_RELAXED);
    } else {
      deliver(prev, skb);
    }
    return;
  }
  if (!skb0) kfree_skb(skb);
}

int br_xmit_csum_vlan(skbuff *skb) {
  // A partial checksum under stacked tags: the network header must point
  // past every tag for the device to find the transport header.
  unsigned depth;
  if (skb_mac_header_was_set(skb) && skb->mac_len) {
    if (skb->mac_len < 4) {
      WARN_ONCE(true, "bridge: VLAN frame with a MAC length of %u\n", skb->mac_len);
      return -EINVAL;
    }
    depth = skb->mac_len - 4u;
  } else {
    depth = 14;
  }
  u16 type;
  do {
    if (!pskb_may_pull(skb, depth + 4)) return -EINVAL;
    const u8 *h = skb->data + depth;
    type = (u16)(h[2] << 8 | h[3]);
    depth += 4;
  } while (is_vlan_proto(type));
  if (!type) return -EINVAL;
  skb_set_network_header(skb, (int)depth);
  return 0;
}

}  // namespace

namespace {

__attribute__((always_inline)) inline int push_xmit(skbuff *skb) {
  if (!is_skb_forwardable(skb->dev, skb)) [[unlikely]] {
    kfree_skb(skb);
    return 0;
  }
  skb_push(skb, 14);
  dst_entry *d = skb_dst(skb);
  if (d && (d->flags & DST_FAKE_RTABLE)) skb_dst_drop(skb);
  if (skb->ip_summed == CHECKSUM_PARTIAL && is_vlan_proto(be16_to_cpu(skb->protocol))) [[unlikely]] {
    if (br_xmit_csum_vlan(skb)) {
      kfree_skb(skb);
      return 0;
    }
  }
  (void)dev_queue_xmit(skb);
  return 0;
}

}  // namespace

int br_dev_queue_push_xmit(net_namespace *, sock *, skbuff *skb) { return push_xmit(skb); }

int br_forward_finish(net_namespace *net, sock *sk, skbuff *skb) {
  return NF_HOOK(NFPROTO_BRIDGE, NF_BR_POST_ROUTING, net, sk, skb, nullptr, skb->dev, br_dev_queue_push_xmit);
}

void br_deliver(const br_port *to, skbuff *skb) {
  if (to && should_deliver(to, skb)) {
    br_deliver_to_port(to, skb);
    return;
  }
  kfree_skb(skb);
}

void br_forward_unicast(const br_port *to, skbuff *skb, skbuff *skb0) {
  if (to && should_deliver(to, skb) && !(to->flags & BR_ISOLATE_MODE)) {
    if (skb0) {
      skbuff *c = skb_clone(skb, GFP_ATOMIC);
      if (!c) {
        __atomic_fetch_add(&BR_INPUT_SKB_CB(skb)->brdev->tx_dropped, 1, __ATOMIC_RELAXED);
        return;
      }
      skb = c;
    }
    forward_to_port(to, skb);
    return;
  }
  if (!skb0) kfree_skb(skb);
}

void br_flood_local(br_bridge *br, skbuff *skb, bool unicast) {
  br_flood(br, skb, nullptr, br_deliver_to_port, unicast, false);
}

void br_flood_received(br_bridge *br, skbuff *skb, skbuff *skb2, bool unicast) {
  br_flood(br, skb, skb2, br_forward_to_port, unicast, true);
}

void br_mcast_deliver_local(br_mdb_entry *mdst, skbuff *skb) {
  br_multicast_flood(mdst, skb, nullptr, br_deliver_to_port);
}

void br_mcast_forward_received(br_mdb_entry *mdst, skbuff *skb, skbuff *skb2) {
  br_multicast_flood(mdst, skb, skb2, br_forward_to_port);
}

netdev_tx_t br_dev_start_xmit(skbuff *skb, net_device *dev) {
  br_bridge *br = br_of(dev);
  if (nf_br_ops && nf_br_ops->br_dev_xmit_hook(skb)) return NETDEV_TX_OK;
  br_port_stats *s = this_cpu_ptr(br->stats);
  s->tx_packets++;
  s->tx_bytes += skb->len;
  BR_INPUT_SKB_CB(skb)->brdev = dev;
  skb_reset_mac_header(skb);
  skb_pull(skb, 14);
  const u8 *dest = skb->head + skb->mac_header;
  rcu_read_guard g;
  if (is_multicast_ether_addr(dest)) {
    if (is_broadcast_ether_addr(dest)) {
      br_flood_local(br, skb, false);
    } else if (br_multicast_rcv(br, nullptr, skb, 0)) {
      kfree_skb(skb);
    } else {
      br_mdb_entry *mdst = br_mdb_get(br, skb, 0);
      if ((mdst || BR_INPUT_SKB_CB(skb)->mrouters_only) && br_multicast_querier_exists(br, skb))
        br_mcast_deliver_local(mdst, skb);
      else
        br_flood_local(br, skb, false);
    }
  } else {
    br_fdb_entry *dst = br_fdb_lookup(br, dest, 0);
    if (dst) br_deliver(dst->dst, skb);
    else br_flood_local(br, skb, true);
  }
  return NETDEV_TX_OK;
}
