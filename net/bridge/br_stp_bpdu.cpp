// BPDUs on the wire: 35-byte configuration and 4-byte topology-change
// notices behind LLC 42 42 03, times in 1/256 s.
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/llc.h>
#include <veska/netfilter.h>
#include <veska/pkt_sched.h>
#include <veska/printk.h>
#include <veska/sch_generic.h>
#include <veska/string.h>
#include "br_private.h"

namespace {

// Builds, sends and decodes spanning-tree frames. Senders lay out a byte buffer and pass it to
// br_bpdu_send, which puts the LLC and Ethernet headers in front and hands the frame to netfilter
// on its way to the device. Received frames enter at br_bpdu_rcv through br_stp_proto, are checked
// and decoded under the bridge lock and go on to the protocol code. Both directions depend on the
// same byte offsets and time conversions, so a change to one must be matched in the other.
constexpr u8 BPDU_TYPE_CONFIG = 0x00, BPDU_TYPE_TCN = 0x80;
constexpr unsigned CONFIG_BPDU_LEN = 35, TCN_BPDU_LEN = 4;

int br_bpdu_xmit_finish(net_namespace *, sock *, skbuff *skb) { return dev_queue_xmit(skb); }

// High byte first: 1500 jiffies become 3840 ticks, 0x0f00, stored as 0x0f and then 0x00.
void put_time(u8 *p, unsigned long j) {
  u16 t = br_time_to_wire(j);
  p[0] = (u8)(t >> 8);
  p[1] = (u8)t;
}
unsigned long get_time(const u8 *p) { return br_time_from_wire((u16)(p[0] << 8 | p[1])); }

}  // namespace

// Rounds down while br_time_from_wire rounds up, so a value survives the round trip: 1 jiffy
// becomes 2 ticks, and (200 + 255) / 256 gives 1 again. The result has to fit 16 bits: 25600
// jiffies would make 65536 ticks and wrap to 0.
u16 br_time_to_wire(unsigned long j) { return (u16)((256ul * j) / 100); }
unsigned long br_time_from_wire(u16 ticks) { return (100ul * ticks + 255) / 256; }

void br_bpdu_send(br_port *p, const u8 *data, unsigned length) {
  skbuff *skb = __netdev_alloc_skb(nullptr, length + 3 + 14 + 2, GFP_ATOMIC);
  if (!skb) return;
  skb->dev = p->dev;
  skb->protocol = cpu_to_be16(ETH_P_802_2);
  skb->priority = TC_PRIO_CONTROL;
  // Leaves headroom for the LLC bytes and the Ethernet header pushed below. The 2 spare bytes pad
  // the 14-byte header to 16.
  skb_reserve(skb, 14 + 2 + 3);
  memcpy(skb_put(skb, length), data, length);
  u8 *llc = skb_push(skb, 3);
  llc[0] = 0x42;
  llc[1] = 0x42;
  llc[2] = 0x03;
  skb_reset_network_header(skb);
  if (llc_mac_hdr_init(skb, p->dev->dev_addr, p->br->group_addr)) {
    kfree_skb(skb);
    return;
  }
  skb_reset_mac_header(skb);
  (void)NF_HOOK(NFPROTO_BRIDGE, NF_BR_LOCAL_OUT, dev_net(p->dev), nullptr, skb, nullptr, skb->dev,
                br_bpdu_xmit_finish);
}

void br_bpdu_send_config(br_port *p, const br_config_bpdu *bpdu) {
  if (p->br->stp_enabled != BR_KERNEL_STP) return;
  // Bytes 0 to 2 stay zero, which br_bpdu_rcv demands of a frame.
  u8 buf[CONFIG_BPDU_LEN] = {};
  buf[3] = BPDU_TYPE_CONFIG;
  buf[4] = (u8)((bpdu->topology_change ? 0x01 : 0) | (bpdu->topology_change_ack ? 0x80 : 0));
  memcpy(buf + 5, &bpdu->root, 8);
  u32 cost = (u32)bpdu->root_path_cost;
  buf[13] = (u8)(cost >> 24);
  buf[14] = (u8)(cost >> 16);
  buf[15] = (u8)(cost >> 8);
  buf[16] = (u8)cost;
  memcpy(buf + 17, &bpdu->bridge_id_, 8);
  buf[25] = (u8)(bpdu->port >> 8);
  buf[26] = (u8)bpdu->port;
  put_time(buf + 27, (unsigned long)bpdu->message_age);
  put_time(buf + 29, (unsigned long)bpdu->max_age);
  put_time(buf + 31, (unsigned long)bpdu->hello_time);
  put_time(buf + 33, (unsigned long)bpdu->forward_delay);
  br_bpdu_send(p, buf, CONFIG_BPDU_LEN);
}

void br_bpdu_send_tcn(br_port *p) {
  if (p->br->stp_enabled != BR_KERNEL_STP) return;
  static constexpr u8 buf[TCN_BPDU_LEN] = {0, 0, 0, BPDU_TYPE_TCN};
  br_bpdu_send(p, buf, TCN_BPDU_LEN);
}

void br_bpdu_rcv(const stp_proto *, skbuff *skb, net_device *dev) {
  if (!pskb_may_pull(skb, 4)) goto out;
  {
    const u8 *buf = skb->data;
    if (buf[0] || buf[1] || buf[2]) goto out;
    br_port *p = br_port_get_check_rcu(dev);
    if (!p || dev->rx_handler != (void *)br_rx_handler) goto out;
    br_bridge *br = p->br;
    br_lock_guard g(br);
    if (br->stp_enabled != BR_KERNEL_STP || !(br->dev->flags & IFF_UP) || p->state == BR_STATE_DISABLED ||
        !ether_addr_equal(eth_hdr(skb)->h_dest, br->group_addr))
      goto out;
    if (p->flags & BR_BPDU_GUARD) {
      pr_notice("%s: BPDU received on blocked port %u(%s)\n", br->dev->name, (unsigned)p->port_no, dev->name);
      br_port_stp_disable(p);
      goto out;
    }
    // From here each offset is 3 lower than in br_bpdu_send_config: the type moves from 3 to 0,
    // the flags from 4 to 1, and 35 - 3 = 32 bytes must be present.
    skb_pull(skb, 3);
    buf = skb->data;
    if (buf[0] == BPDU_TYPE_CONFIG) {
      if (!pskb_may_pull(skb, 32)) goto out;
      // pskb_may_pull can move the packet data, so the pointer is fetched again.
      buf = skb->data;
      br_config_bpdu bpdu = {};
      bpdu.topology_change = (buf[1] & 0x01) ? 1 : 0;
      bpdu.topology_change_ack = (buf[1] & 0x80) ? 1 : 0;
      memcpy(&bpdu.root, buf + 2, 8);
      bpdu.root_path_cost = (int)((u32)buf[10] << 24 | (u32)buf[11] << 16 | (u32)buf[12] << 8 | buf[13]);
      memcpy(&bpdu.bridge_id_, buf + 14, 8);
      bpdu.port = (port_id)(buf[22] << 8 | buf[23]);
      bpdu.message_age = (int)get_time(buf + 24);
      bpdu.max_age = (int)get_time(buf + 26);
      bpdu.hello_time = (int)get_time(buf + 28);
      bpdu.forward_delay = (int)get_time(buf + 30);
      if (bpdu.message_age > bpdu.max_age) {
        if (net_ratelimit())
          pr_notice("%s: port %u config from %pM (message_age %ul > max_age %ul)\n", br->dev->name,
                    (unsigned)p->port_no, eth_hdr(skb)->h_source, (unsigned)bpdu.message_age,
                    (unsigned)bpdu.max_age);
        goto out;
      }
      br_stp_recv_config(p, &bpdu);
    } else if (buf[0] == BPDU_TYPE_TCN) {
      br_stp_recv_tcn(p);
    }
  }
out:
  // The frame is freed on success as well as on rejection. Control leaves the inner block first,
  // so the bridge lock is already released.
  kfree_skb(skb);
}

constinit const stp_proto br_stp_proto = {.group_address = {}, .rcv = br_bpdu_rcv, .data = nullptr};
