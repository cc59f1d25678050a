#include "igmp_test.h"

#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/netdevice.h>
#include <veska/string.h>
#include <veska/timer.h>

#include "ipv4_test_net.h"

void igmp_set_csum(u8 *msg, unsigned len) {
  msg[2] = msg[3] = 0;
  put_unaligned_be16(csum_fold(csum_partial(msg, len, 0)), msg + 2);
}

void igmp_rx(net_device *dev, const u8 *msg, unsigned len, u8 pkt_class) {
  skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return;
  skb_reserve(skb, 32);
  memcpy(skb_put(skb, len), msg, len);
  skb->dev = dev;
  skb->packet_class = pkt_class;
  bh_guard bh;
  rcu_read_lock();
  (void)igmp_receive(skb);
  rcu_read_unlock();
}

void igmp_rx_query2(net_device *dev, u8 code, be32 group) {
  u8 m[8] = {IGMP_HOST_MEMBERSHIP_QUERY, code};
  memcpy(m + 4, &group, 4);
  igmp_set_csum(m, 8);
  igmp_rx(dev, m, 8, PACKET_MULTICAST);
}

void igmp_rx_query3(net_device *dev, u8 code, be32 group, u8 qrv, const be32 *srcs, unsigned n) {
  u8 m[12 + 4 * 16] = {IGMP_HOST_MEMBERSHIP_QUERY, code};
  if (n > 16) n = 16;
  memcpy(m + 4, &group, 4);
  m[8] = qrv & 7;
  m[9] = 125;
  put_unaligned_be16((u16)n, m + 10);
  for (unsigned i = 0; i < n; i++) memcpy(m + 12 + 4 * i, &srcs[i], 4);
  igmp_set_csum(m, 12 + 4 * n);
  igmp_rx(dev, m, 12 + 4 * n, PACKET_MULTICAST);
}

void igmp_rx_report(net_device *dev, u8 type, be32 group) {
  u8 m[8] = {type, 0};
  memcpy(m + 4, &group, 4);
  igmp_set_csum(m, 8);
  igmp_rx(dev, m, 8, PACKET_MULTICAST);
}

void igmp_fire_change(in_device *in_dev) {
  bh_guard bh;
  if (del_timer(&in_dev->mr_ifc_timer)) igmp_change_timer((unsigned long)in_dev);
}
void igmp_fire_gq(in_device *in_dev) {
  bh_guard bh;
  if (del_timer(&in_dev->mr_gq_timer)) igmp_general_query_timer((unsigned long)in_dev);
}
void igmp_fire_group(igmp_group *im) {
  bh_guard bh;
  if (del_timer(&im->timer)) igmp_group_timer((unsigned long)im);
}

bool igmp_parse_frame(const skbuff *frame, igmp_frame *out) {
  if (!frame || frame->len < 14 + 20 + 8) return false;
  const u8 *p = frame->data;
  if (p[12] != 0x08 || p[13] != 0x00) return false;
  const iphdr *iph = (const iphdr *)(p + 14);
  if (iph->protocol != IPPROTO_IGMP) return false;
  unsigned hl = ip_hdr_len(iph), tot = be16_to_cpu(iph->tot_len);
  if (tot < hl + 8 || 14 + tot > frame->len) return false;
  out->mac = p;
  out->iph = iph;
  out->igmp = p + 14 + hl;
  out->len = tot - hl;
  return true;
}

bool igmp_check_ip_header(const igmp_frame &f, be32 saddr, be32 daddr) {
  const iphdr *iph = f.iph;
  const u8 *ra = (const u8 *)(iph + 1);
  return iph->version_ihl == 0x46 && iph->tos == 0xc0 && iph->ttl == 1 && be16_to_cpu(iph->frag_off) == IP_DF &&
         be16_to_cpu(iph->id) == 0 && iph->protocol == IPPROTO_IGMP && ra[0] == 0x94 && ra[1] == 0x04 &&
         ra[2] == 0 && ra[3] == 0 && ipv4_header_ok(iph) && iph->saddr == saddr && iph->daddr == daddr;
}

bool igmp_csum_ok(const igmp_frame &f) { return csum_fold(csum_partial(f.igmp, f.len, 0)) == 0; }

int igmp_records(const igmp_frame &f, igmp_rec *out, int max) {
  if (f.len < 8) return -1;
  int n = get_unaligned_be16(f.igmp + 6);
  unsigned off = 8;
  for (int i = 0; i < n; i++) {
    if (off + 8 > f.len) return -1;
    igmp_rec r = {f.igmp[off], (u16)get_unaligned_be16(f.igmp + off + 2), igmp_get_be32(f.igmp + off + 4),
                  f.igmp + off + 8};
    off += 8 + 4u * r.nsrcs;
    if (off > f.len) return -1;
    if (i < max) out[i] = r;
  }
  return n;
}
