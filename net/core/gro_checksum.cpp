// The software sum of a buffer being merged, from its current header on.
#include <veska/gro.h>
#include <veska/netdevice.h>

u16 __skb_gro_checksum_complete(skbuff *skb) {
  u32 wsum = skb_checksum(skb, (int)skb_gro_offset(skb), (int)skb_gro_len(skb), 0);
  u16 sum = csum_fold(csum_add(GRO_CB(skb)->csum, wsum));
  // A device that said the sum was complete and is now proved wrong.
  if (sum && skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw) netdev_rx_csum_fault(skb->dev);
  GRO_CB(skb)->csum = wsum;
  GRO_CB(skb)->csum_valid = 1;
  return sum;
}
