// Offload handlers per link-layer protocol (segmentation on transmit,
// merging on receive) and the transmit path's fitting of a buffer to what
// its device can send.
#pragma once
#include <veska/list.h>
#include <veska/netdevice.h>

struct packet_offload_handler {
  be16 type;
  u16 priority;
  skbuff *(*gso_segment)(skbuff *skb, netdev_features_t features);
  skbuff **(*gro_receive)(skbuff **head, skbuff *skb);
  int (*gro_complete)(skbuff *skb, int nhoff);
  list_head list;
};

// Start-up only; removal waits for readers.
void dev_add_offload(packet_offload_handler *po);
void dev_remove_offload(packet_offload_handler *po);
// The first handler of the type with a receive-merge (completion) callback;
// under the RCU read side.
packet_offload_handler *gro_find_receive_by_type(be16 type);
packet_offload_handler *gro_find_complete_by_type(be16 type);

netdev_features_t netif_skb_features(skbuff *skb);
netdev_features_t passthru_features_check(skbuff *skb, net_device *dev, netdev_features_t features);
skbuff *netdev_validate_xmit(skbuff *skb, net_device *dev);
// Whether netdev_validate_xmit has anything to fit: a plain linear buffer
// without a tag, segmentation or a pending checksum leaves as it is.
static inline bool netdev_xmit_needs_fitting(const skbuff *skb) {
  return skb_vlan_tag_present(skb) || skb_shinfo(skb)->gso_size || skb_is_nonlinear(skb) ||
         skb->ip_summed == CHECKSUM_PARTIAL;
}
skbuff *validate_xmit_skb_list(skbuff *skb, net_device *dev);
skbuff *__skb_gso_segment(skbuff *skb, netdev_features_t features, bool tx_path);
skbuff *skb_mac_gso_segment(skbuff *skb, netdev_features_t features);
[[nodiscard]] int skb_checksum_help(skbuff *skb);
void netdev_warn_bad_offload(const skbuff *skb);
