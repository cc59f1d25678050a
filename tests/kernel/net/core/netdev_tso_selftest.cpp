// Software TCP segmentation helpers for drivers, on a TCP/IPv4 buffer whose
// linear part holds only the headers and whose payload is in fragments.
#include <veska/byteorder.h>
#include <veska/mm.h>
#include <veska/pagemap.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <veska/tso.h>

namespace {

constexpr unsigned HDR = 14 + 20 + 32;

// Headers only in the linear part, then three fragments of 1000 bytes.
skbuff *tso_buffer(page **pg) {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb) return nullptr;
  u8 *h = skb_put(skb, HDR);
  memset(h, 0, HDR);
  h[12] = 0x08;  // IPv4
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb->mac_header = (u16)(h - skb->head);
  skb->network_header = (u16)(skb->mac_header + 14);
  skb->transport_header = (u16)(skb->network_header + 20);
  u8 *ip = h + 14;
  ip[0] = 0x45;
  ip[4] = 0x12, ip[5] = 0x34;  // identification 0x1234
  ip[9] = 6;
  u8 *tcp = h + 34;
  tcp[4] = 0, tcp[5] = 0, tcp[6] = 0x10, tcp[7] = 0;  // sequence 4096
  tcp[12] = 8 << 4;                                   // 32-byte header
  tcp[13] = 0x19;                                     // FIN, PSH, ACK
  *pg = alloc_pages(GFP_KERNEL, 0);
  if (!*pg) return skb;
  memset(page_address(*pg), 0xab, PAGE_SIZE);
  for (int i = 0; i < 3; i++) {
    get_page(*pg);
    skb_fill_page_desc(skb, i, *pg, i * 1000, 1000);
  }
  skb->len += 3000;
  skb->data_len = 3000;
  skb_shinfo(skb)->gso_size = 300;
  skb_shinfo(skb)->gso_segs = 10;
  return skb;
}

}  // namespace

SELFTEST(netdev_tso, segments_of_a_fragmented_buffer) {
  page *pg = nullptr;
  skbuff *skb = tso_buffer(&pg);
  ASSERT_TRUE(skb && pg);
  EXPECT_EQ(tso_count_descs(skb), 23);
  tso_state tso;
  tso_start(skb, &tso);
  // Nothing of the payload is linear: the first piece is fragment 0.
  EXPECT_EQ(tso.next_frag_idx, 1);
  EXPECT_EQ(tso.size, 1000u);
  EXPECT_EQ(tso.data, (u8 *)page_address(pg));
  EXPECT_FALSE(tso.ipv6);
  u8 hdr[HDR];
  for (int seg = 0; seg < 10; seg++) {
    bool last = seg == 9;
    tso_build_hdr(skb, hdr, &tso, 300, last);
    EXPECT_EQ(get_unaligned_be16(hdr + 14 + 4), 0x1234 + seg);
    EXPECT_EQ(get_unaligned_be16(hdr + 14 + 2), 20u + 32u + 300u);
    EXPECT_EQ(get_unaligned_be32(hdr + 34 + 4), 4096u + 300u * (u32)seg);
    EXPECT_EQ(hdr[34 + 13], last ? 0x19 : 0x10);
    u32 left = 300;
    while (left) {
      u32 n = tso.size < left ? tso.size : left;
      tso_build_data(skb, &tso, (int)n);
      left -= n;
    }
  }
  EXPECT_EQ(tso.tcp_seq, 4096u + 3000u);
  EXPECT_EQ(tso.next_frag_idx, 3);
  // The buffer's own header is untouched.
  EXPECT_EQ(skb->data[34 + 13], 0x19);
  kfree_skb(skb);
  put_page(pg);
}
