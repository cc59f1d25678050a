// Receive offload of Ethernet frames carried inside tunnels (transparent
// Ethernet bridging): the inner header is compared and stepped over, and
// the next layer's callbacks do the rest.
#include <veska/dev_offload.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/gro.h>
#include <veska/init.h>
#include <veska/rcupdate.h>
#include <veska/string.h>

skbuff **eth_gro_receive(skbuff **head, skbuff *skb) {
  skbuff **pp = nullptr;
  unsigned off = skb_gro_offset(skb);
  unsigned hlen = off + ETH_HLEN;
  const ethhdr *eh = (const ethhdr *)skb_gro_header(skb, hlen, off);
  if (unlikely(!eh)) {
    GRO_CB(skb)->flush = 1;
    return nullptr;
  }
  for (skbuff *p = *head; p; p = p->next) {
    if (!GRO_CB(p)->same_flow) continue;
    if (memcmp(p->data + off, eh, ETH_HLEN) != 0) GRO_CB(p)->same_flow = 0;
  }
  {
    rcu_read_guard g;
    packet_offload_handler *po = gro_find_receive_by_type(eh->h_proto);
    if (!po) {
      GRO_CB(skb)->flush = 1;
      return nullptr;
    }
    skb_gro_pull(skb, ETH_HLEN);
    skb_gro_postpull_rcsum(skb, eh, ETH_HLEN);
    if (++GRO_CB(skb)->recursion_counter >= GRO_RECURSION_LIMIT) {
      GRO_CB(skb)->flush = 1;
      return nullptr;
    }
    pp = po->gro_receive(head, skb);
  }
  return pp;
}

int eth_gro_complete(skbuff *skb, int nhoff) {
  const ethhdr *eh = (const ethhdr *)(skb->data + nhoff);
  if (skb->encapsulation) skb->inner_mac_header = (u16)(skb->data + nhoff - skb->head);
  rcu_read_guard g;
  packet_offload_handler *po = gro_find_complete_by_type(eh->h_proto);
  if (!po) return -ENOSYS;
  return po->gro_complete(skb, nhoff + (int)ETH_HLEN);
}

static packet_offload_handler eth_packet_offload = {
    .type = cpu_to_be16(ETH_P_TEB),
    .priority = 10,
    .gso_segment = nullptr,
    .gro_receive = eth_gro_receive,
    .gro_complete = eth_gro_complete,
    .list = {},
};

static int eth_offload_init() {
  dev_add_offload(&eth_packet_offload);
  return 0;
}
fs_initcall(eth_offload_init);
