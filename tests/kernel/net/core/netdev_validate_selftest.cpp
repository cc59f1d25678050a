// Transmit validation over the test device: tag insertion in the data,
// software segmentation through a test offload handler, the software
// checksum and the features a buffer keeps.
#include <veska/byteorder.h>
#include <veska/checksum.h>
#include <veska/dev_offload.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/sch_generic.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "log_search.h"
#include "netdev_test_dev.h"

namespace {

constexpr u16 TEST_OFFLOAD_TYPE = 0x88b6;
int segment_calls;

// Cuts the payload after a 4-byte private header into two buffers.
skbuff *test_gso_segment(skbuff *skb, netdev_features_t) {
  segment_calls++;
  unsigned half = skb->len / 2;
  skbuff *a = alloc_skb(half + 64, GFP_ATOMIC), *b = alloc_skb(skb->len - half + 64, GFP_ATOMIC);
  if (!a || !b) {
    kfree_skb(a);
    kfree_skb(b);
    return (skbuff *)ERR_PTR(-ENOMEM);
  }
  skb_reserve(a, 32);
  skb_reserve(b, 32);
  memcpy(skb_put(a, half), skb->data, half);
  memcpy(skb_put(b, skb->len - half), skb->data + half, skb->len - half);
  a->dev = b->dev = skb->dev;
  a->next = b;
  a->prev = b;
  return a;
}

packet_offload_handler test_offload = {cpu_to_be16(TEST_OFFLOAD_TYPE), 50, test_gso_segment, nullptr, nullptr, {}};

skbuff *eth_frame(net_device *dev, u16 type, unsigned payload) {
  skbuff *skb = alloc_skb(payload + 14 + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *f = skb_put(skb, 14 + payload);
  memset(f, 0x33, 14 + payload);
  f[12] = (u8)(type >> 8);
  f[13] = (u8)type;
  skb->dev = dev;
  skb->protocol = cpu_to_be16(type);
  skb->mac_header = (u16)(f - skb->head);
  skb->network_header = (u16)(skb->mac_header + 14);
  return skb;
}

}  // namespace

SELFTEST(netdev_validate, tag_goes_into_the_data) {
  net_device *dev = test_netdev_register("val%d", true);
  ASSERT_TRUE(dev);
  dev->features &= ~((1ull << 7) | (1ull << 39));
  skbuff *skb = eth_frame(dev, ETH_P_IP, 40);
  ASSERT_TRUE(skb);
  skb->vlan_proto = cpu_to_be16(ETH_P_8021Q);
  skb->vlan_tci = VLAN_TAG_PRESENT | 0x0123;
  EXPECT_EQ(dev_queue_xmit(skb), 0);
  ASSERT_TRUE(test_priv(dev)->nsent == 1);
  skbuff *sent = test_priv(dev)->sent[0];
  EXPECT_EQ(get_unaligned_be16(sent->data + 12), 0x8100u);
  EXPECT_EQ(get_unaligned_be16(sent->data + 14), 0x0123u);
  EXPECT_EQ(get_unaligned_be16(sent->data + 16), (u16)ETH_P_IP);
  EXPECT_EQ(be16_to_cpu(sent->protocol), (u16)ETH_P_8021Q);
  EXPECT_FALSE(skb_vlan_tag_present(sent));
  EXPECT_EQ(sent->len, 14u + 4u + 40u);
  test_netdev_sent_free(dev);
  // A device that inserts tags itself gets the buffer as it was.
  dev->features |= 1ull << 7;
  skb = eth_frame(dev, ETH_P_IP, 40);
  skb->vlan_proto = cpu_to_be16(ETH_P_8021Q);
  skb->vlan_tci = VLAN_TAG_PRESENT | 0x0123;
  EXPECT_EQ(dev_queue_xmit(skb), 0);
  EXPECT_TRUE(skb_vlan_tag_present(test_priv(dev)->sent[0]));
  test_netdev_sent_free(dev);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_validate, software_segmentation) {
  net_device *dev = test_netdev_register("val%d", true);
  ASSERT_TRUE(dev);
  dev_add_offload(&test_offload);
  segment_calls = 0;
  // The device segments this type itself, but only up to 16 segments.
  dev->features |= (1ull << 16) | (1ull << 3);
  dev->gso_max_segs = 16;
  skbuff *skb = eth_frame(dev, TEST_OFFLOAD_TYPE, 200);
  ASSERT_TRUE(skb);
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = (u16)(skb->network_header);
  skb->csum_offset = 0;
  skb_shinfo(skb)->gso_size = 10;
  skb_shinfo(skb)->gso_segs = 20;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  EXPECT_EQ(netif_skb_features(skb) & 0x1fff0000ull, 0ull);
  EXPECT_EQ(dev_queue_xmit(skb), 0);
  EXPECT_EQ(segment_calls, 1);
  EXPECT_EQ(test_priv(dev)->nsent, 2);
  test_netdev_sent_free(dev);
  // Within the bound the buffer goes out whole.
  skb = eth_frame(dev, TEST_OFFLOAD_TYPE, 200);
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = (u16)(skb->network_header);
  skb_shinfo(skb)->gso_size = 10;
  skb_shinfo(skb)->gso_segs = 16;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  EXPECT_EQ(dev_queue_xmit(skb), 0);
  EXPECT_EQ(segment_calls, 1);
  EXPECT_EQ(test_priv(dev)->nsent, 1);
  test_netdev_sent_free(dev);
  dev_remove_offload(&test_offload);
  u64 seq = log_seq_now();
  dev_remove_offload(&test_offload);
  EXPECT_EQ(logged_since(seq, "dev_remove_offload: "), 1);
  EXPECT_EQ(logged_since(seq, " not found"), 1);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_validate, software_checksum) {
  net_device *dev = test_netdev_register("val%d", true);
  ASSERT_TRUE(dev);
  // IPv4 checksums only: a partial IPv6 one is done here.
  dev->features = (dev->features & ~0x1aull) | 0x2ull;
  skbuff *skb = eth_frame(dev, ETH_P_IPV6, 48);
  ASSERT_TRUE(skb);
  u8 *l4 = skb->head + skb->network_header + 40;
  memset(l4, 0, 8);
  l4[0] = 0x12, l4[1] = 0x34;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = (u16)(l4 - skb->head);
  skb->csum_offset = 6;
  EXPECT_EQ(netif_skb_features(skb) & 0x1aull, 0ull);
  EXPECT_EQ(dev_queue_xmit(skb), 0);
  ASSERT_TRUE(test_priv(dev)->nsent == 1);
  skbuff *sent = test_priv(dev)->sent[0];
  EXPECT_EQ(sent->ip_summed, CHECKSUM_NONE);
  const u8 *s4 = sent->head + sent->csum_start;
  EXPECT_EQ(csum_fold(csum_partial(s4, 8, 0)), 0);
  test_netdev_sent_free(dev);

  // A sum that folds to 0 is written as 0xffff.
  skb = eth_frame(dev, ETH_P_IPV6, 48);
  l4 = skb->head + skb->network_header + 40;
  memset(l4, 0, 8);
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = (u16)(l4 - skb->head);
  skb->csum_offset = 6;
  skb->len = (unsigned)(l4 + 8 - skb->data);
  skb->tail = l4 + 8;
  // Bytes summing to 0xffff fold to 0.
  l4[0] = 0xff, l4[1] = 0xff;
  skb->data = l4;
  skb->len = 8;
  EXPECT_EQ(skb_checksum_help(skb), 0);
  EXPECT_EQ(get_unaligned_be16(l4 + 6), 0xffffu);
  kfree_skb(skb);

  // Segmentation buffers are refused with the warning.
  skb = eth_frame(dev, ETH_P_IP, 48);
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb_shinfo(skb)->gso_size = 100;
  u64 seq = log_seq_now();
  EXPECT_EQ(skb_checksum_help(skb), -EINVAL);
  EXPECT_EQ(logged_since(seq, " len=62 data_len=0 gso_size=100 gso_type=0 ip_summed=3"), 1);
  kfree_skb(skb);
  test_netdev_destroy(dev);
}

SELFTEST(netdev_validate, double_tag_features) {
  net_device *dev = test_netdev_register("val%d", false);
  ASSERT_TRUE(dev);
  dev->features = 0xffffffffffull & ~(1ull << 12);
  dev->vlan_features = dev->features;
  skbuff *skb = eth_frame(dev, ETH_P_8021AD, 40);
  ASSERT_TRUE(skb);
  skb->vlan_proto = cpu_to_be16(ETH_P_8021Q);
  skb->vlan_tci = VLAN_TAG_PRESENT | 5;
  netdev_features_t f = netif_skb_features(skb);
  EXPECT_EQ(f & ~((1ull << 0) | (1ull << 3) | (1ull << 5) | (1ull << 6) | (1ull << 7) | (1ull << 39)), 0ull);
  EXPECT_TRUE(f & (1ull << 3));
  // One tag keeps the rest.
  skb->vlan_tci = 0;
  skb->protocol = cpu_to_be16(ETH_P_IP);
  EXPECT_TRUE(netif_skb_features(skb) & (1ull << 16));
  kfree_skb(skb);
  test_netdev_destroy(dev);
}
