// Frames arriving on a bridge port: the port's receive handler, the stage
// after the bridge pre-routing hook, proxy ARP and delivery to the bridge
// device itself.
#include <veska/arp.h>
#include <veska/errno.h>
#include <veska/percpu.h>
#include <veska/jiffies.h>
#include <veska/neighbour.h>
#include <veska/netfilter.h>
#include <veska/string.h>
#include "br_private.h"

// Takes a frame from a bridge port and decides whether the host, the bridge device or other ports
// get it. br_rx_handler drops bad sources, sorts out the link-local group addresses and switches
// on the port state, then runs frame_finish directly or behind the pre-routing hook. frame_finish
// learns the source, lets snooping inspect group traffic, may answer an ARP request, and then
// floods, forwards or passes up. Results for one frame travel in the skb control block; br_pass_up
// reads brdev from it, so brdev must be set before that call.
int (*br_should_route_hook)(skbuff *skb);

namespace {

// Runs a hook point and then `okfn`; true when the hook chain kept the
// frame (dropped, stolen or queued), so the caller must not touch it.
bool br_hook_took(unsigned hook, skbuff *skb, net_device *in, nf_continuation okfn) {
  net_namespace *net = dev_net(in);
  if (nf_hook_list_active(net, NFPROTO_BRIDGE, hook)) {
    nf_hook_point_state state = {hook, NF_HOOK_THRESH_NONE, NFPROTO_BRIDGE, in, nullptr, nullptr, net,
                                 &net->nf.hooks[NFPROTO_BRIDGE][hook], okfn};
    // A result of 1 lets the frame go on. With any other result the frame no longer belongs to
    // this function, so okfn must not run.
    if (nf_hook_slow(skb, &state) != 1) return true;
  }
  okfn(net, nullptr, skb);
  return false;
}

int br_receive_up(net_namespace *, sock *, skbuff *skb) { return netif_receive_skb(skb); }

// Out of line: ARP requests are rare beside the frames that pass through.
noinline void br_do_proxy_arp(skbuff *skb, br_bridge *br, br_port *p) {
  net_device *dev = br->dev;
  BR_INPUT_SKB_CB(skb)->proxyarp_replied = 0;
  if (dev->flags & IFF_NOARP) return;
  if (!pskb_may_pull(skb, sizeof(arphdr))) {
    dev->stats.tx_dropped++;
    return;
  }
  const arphdr *parp = (const arphdr *)skb->data;
  // Two hardware and two 4-byte protocol addresses follow the 8-byte header, so Ethernet needs 2 *
  // (6 + 8) = 28 bytes. IEEE 1394 carries no target hardware address, hence one length plus 16.
  unsigned need = dev->type == ARPHRD_IEEE1394 ? parp->ar_hln + 16u : 2u * (parp->ar_hln + 8u);
  if (!pskb_may_pull(skb, need)) {
    dev->stats.tx_dropped++;
    return;
  }
  // The pull may have moved the header data, so the pointer is taken again.
  parp = (const arphdr *)skb->data;
  if (be16_to_cpu(parp->ar_pro) != ETH_P_IP || be16_to_cpu(parp->ar_op) != ARPOP_REQUEST ||
      parp->ar_hln != dev->addr_len || parp->ar_pln != 4)
    return;
  const u8 *arpptr = (const u8 *)(parp + 1);
  const u8 *sha = arpptr;
  be32 sip, tip;
  // With 6-byte hardware addresses the sender IP sits at offset 6 and the target IP at 2 * 6 + 4 =
  // 16. Neither has to be aligned, hence memcpy.
  memcpy(&sip, arpptr + dev->addr_len, 4);
  memcpy(&tip, arpptr + 2 * dev->addr_len + 4, 4);
  u32 t = be32_to_cpu(tip);
  // Loopback and multicast targets get no proxy answer.
  if ((t >> 24) == 127 || (t & 0xF0000000u) == 0xE0000000u) return;
  neighbour *n = neigh_lookup(&arp_tbl, &tip, dev);
  if (!n) return;
  if (n->nud_state & NUD_VALID) {
    br_fdb_entry *f = br_fdb_lookup(br, n->ha, 0);
    // A reply needs a forwarding entry for the target's hardware address, and either BR_PROXYARP
    // on the asking port or BR_PROXYARP_WIFI on the port the entry points to.
    if (f && ((p->flags & BR_PROXYARP) || (f->dst && (f->dst->flags & BR_PROXYARP_WIFI)))) {
      arp_send(ARPOP_REPLY, ETH_P_ARP, sip, skb->dev, tip, sha, n->ha, sha);
      BR_INPUT_SKB_CB(skb)->proxyarp_replied = 1;
    }
  }
  // Gives back the reference taken by neigh_lookup, whether or not a reply was sent.
  neigh_release(n);
}

// A frame to 01:80:C2:00:00:0X: dropped, given to the host on the port
// device, or (a negative result) forwarded like any other.
noinline int br_link_local(skbuff **pskb, skbuff *skb, br_port *p) {
  br_bridge *br = p->br;
  const u8 *dest = eth_hdr(skb)->h_dest;
  u16 fwd_mask = br->group_fwd_mask_required;
  unsigned x = dest[5];
  switch (x) {
    case 0x00:
      if (br->stp_enabled == BR_NO_STP || (fwd_mask & 1)) return -1;
      break;
    case 0x01:
      kfree_skb(skb);
      return RX_HANDLER_CONSUMED;
    default:
      // Bit x stands for the address ending in x: for 0x0E the test is 1 << 14 = 0x4000. Both
      // masks count here, while the 0x00 case looks at the required mask alone.
      fwd_mask |= br->group_fwd_mask;
      if (fwd_mask & (1u << x)) return -1;
      break;
  }
  // br_local_frame_learn does not consume the frame, so after an accepting hook it can still be
  // handed back to the caller with RX_HANDLER_PASS.
  if (br_hook_took(NF_BR_LOCAL_IN, skb, skb->dev, br_local_frame_learn)) return RX_HANDLER_CONSUMED;
  *pskb = skb;
  return RX_HANDLER_PASS;
}

}  // namespace

noinline void br_pass_up(skbuff *skb) {
  net_device *indev, *brdev = BR_INPUT_SKB_CB(skb)->brdev;
  br_bridge *br = br_of(brdev);
  br_port_stats *s = this_cpu_ptr(br->stats);
  s->rx_packets++;
  s->rx_bytes += skb->len;
  // The arrival device is saved before skb->dev becomes the bridge, because the hook takes it as
  // the input device. br_receive_up then feeds the frame to the stack as received on the bridge.
  indev = skb->dev;
  skb->dev = brdev;
  (void)NF_HOOK(NFPROTO_BRIDGE, NF_BR_LOCAL_IN, dev_net(indev), nullptr, skb, indev, nullptr, br_receive_up);
}

namespace {

// Broadcast, and multicast without snooping: every port and the bridge.
noinline void br_flood_group(br_bridge *br, skbuff *skb, bool bcast) {
  if (!bcast) br->dev->stats.multicast++;
  br_flood_received(br, skb, skb, false);
  br_pass_up(skb);
}

// Group traffic: to the group's members and the router ports once a
// querier is known, else everywhere.
noinline void br_mcast_received(br_bridge *br, skbuff *skb) {
  br_mdb_entry *mdst = br_mdb_get(br, skb, 0);
  if ((mdst || BR_INPUT_SKB_CB(skb)->mrouters_only) && br_multicast_querier_exists(br, skb)) {
    // local is the frame the bridge device is to get as well, or null. If it stays null, skb must
    // not be touched after the forwarding call.
    skbuff *local = (br->dev->flags & IFF_PROMISC) ? skb : nullptr;
    if ((mdst && mdst->host_joined) || br_multicast_is_router(br)) local = skb;
    br_mcast_forward_received(mdst, skb, local);
    if (!local) return;
    br->dev->stats.multicast++;
    br_pass_up(local);
    return;
  }
  br_flood_group(br, skb, false);
}

}  // namespace

namespace {

// The second stage, built into the receive handler for the common case of
// no pre-routing hook and called through br_handle_frame_finish otherwise.
__attribute__((always_inline)) inline int frame_finish(skbuff *skb) {
  br_port *p = br_port_get_rcu(skb->dev);
  if (!p || p->state == BR_STATE_DISABLED) [[unlikely]] {
    kfree_skb(skb);
    return 0;
  }
  br_bridge *br = p->br;
  const u8 *dest = eth_hdr(skb)->h_dest;
  // Learning comes before the state test below, so a port in the learning state fills the table
  // although its frames are dropped.
  if (p->flags & BR_LEARNING) br_fdb_learn(br, p, eth_hdr(skb)->h_source, 0, false);
  // A nonzero result covers malformed IGMP or MLD as well as a failed table update.
  if (is_multicast_ether_addr(dest) && !is_broadcast_ether_addr(dest) && br_multicast_rcv(br, p, skb, 0)) [[unlikely]] {
    kfree_skb(skb);
    return 0;
  }
  be16 proto = skb->protocol;
  if (p->state == BR_STATE_LEARNING && proto != cpu_to_be16(ETH_P_PAE)) [[unlikely]] {
    kfree_skb(skb);
    return 0;
  }
  BR_INPUT_SKB_CB(skb)->brdev = br->dev;
  if (proto == cpu_to_be16(ETH_P_ARP)) br_do_proxy_arp(skb, br, p);
  if (proto == cpu_to_be16(ETH_P_PAE)) [[unlikely]] {
    br_pass_up(skb);
    return 0;
  }
  if (is_multicast_ether_addr(dest)) {
    if (is_broadcast_ether_addr(dest)) br_flood_group(br, skb, true);
    else br_mcast_received(br, skb);
    return 0;
  }
  // A promiscuous bridge device also sees unicast meant for others. skb2 tells the forwarding
  // calls so, and br_pass_up follows once they are done.
  skbuff *skb2 = (br->dev->flags & IFF_PROMISC) ? skb : nullptr;
  if (p->flags & BR_ISOLATE_MODE) [[unlikely]] {
    br_pass_up(skb);
    return 0;
  }
  br_fdb_entry *dst = br_fdb_lookup(br, dest, 0);
  if (dst && (dst->flags & BR_FDB_LOCAL)) {
    br_pass_up(skb);
    return 0;
  }
  if (dst) {
    unsigned long now = jiffies;
    // The store is skipped while the tick is unchanged, which spares a shared cache line a write
    // for each frame.
    if (dst->used != now) dst->used = now;
    br_forward_unicast(dst->dst, skb, skb2);
  } else {
    br_flood_received(br, skb, skb2, true);
  }
  if (skb2) br_pass_up(skb2);
  return 0;
}

}  // namespace

int br_handle_frame_finish(net_namespace *, sock *, skbuff *skb) { return frame_finish(skb); }

// Leaves the frame to the caller, who goes on with it after the hook. On a disabled port it learns
// nothing.
int br_local_frame_learn(net_namespace *, sock *, skbuff *skb) {
  br_port *p = br_port_get_rcu(skb->dev);
  if (p && p->state != BR_STATE_DISABLED && (p->flags & BR_LEARNING))
    br_fdb_learn(p->br, p, eth_hdr(skb)->h_source, 0, false);
  return 0;
}

int br_rx_handler(skbuff **pskb) {
  skbuff *skb = *pskb;
  if (skb->packet_class == PACKET_LOOPBACK) return RX_HANDLER_PASS;
  const u8 *src = eth_hdr(skb)->h_source;
  if (!is_valid_ether_addr(src)) {
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
  }
  // A shared buffer is replaced by a private one here, so the caller's pointer may be out of date.
  // The later paths that return RX_HANDLER_PASS therefore store skb back through pskb.
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return RX_HANDLER_CONSUMED;
  br_port *p = br_port_get_rcu(skb->dev);
  br_bridge *br = p->br;
  const u8 *dest = eth_hdr(skb)->h_dest;
  if (br_is_link_local(dest)) [[unlikely]] {
    int r = br_link_local(pskb, skb, p);
    if (r >= 0) return r;
  }
  switch (p->state) {
    case BR_STATE_FORWARDING:
      // A nonzero answer takes the frame out of bridging and leaves it to the host on the port
      // device. Learning ports skip this question.
      if (br_should_route_hook && br_should_route_hook(skb)) {
        *pskb = skb;
        return RX_HANDLER_PASS;
      }
      [[fallthrough]];
    case BR_STATE_LEARNING:
      if (ether_addr_equal(p->br->dev->dev_addr, dest)) skb->packet_class = PACKET_HOST;
      // Without a registered hook the second stage is called directly; its result is ignored
      // because the frame is consumed either way.
      if (!nf_hook_list_active(dev_net(skb->dev), NFPROTO_BRIDGE, NF_BR_PRE_ROUTING)) [[likely]] {
        frame_finish(skb);
        return RX_HANDLER_CONSUMED;
      }
      (void)NF_HOOK(NFPROTO_BRIDGE, NF_BR_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
                    br_handle_frame_finish);
      return RX_HANDLER_CONSUMED;
    // A disabled port forwards nothing, yet the frame reaches the bridge device. frame_finish is
    // bypassed here, so brdev has to be set by hand.
    case BR_STATE_DISABLED: {
      if (ether_addr_equal(p->br->dev->dev_addr, dest)) skb->packet_class = PACKET_HOST;
      if (br_hook_took(NF_BR_PRE_ROUTING, skb, skb->dev, br_local_frame_learn)) return RX_HANDLER_CONSUMED;
      BR_INPUT_SKB_CB(skb)->brdev = br->dev;
      br_pass_up(skb);
      return RX_HANDLER_CONSUMED;
    }
    // The remaining states, blocking among them, drop whatever was not settled as link-local
    // above.
    default:
      kfree_skb(skb);
      return RX_HANDLER_CONSUMED;
  }
}
