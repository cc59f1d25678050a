#include "tcp_script.h"

#include <veska/arp.h>
#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/etherdevice.h>
#include <veska/inet.h>
#include <veska/ip.h>
#include <veska/ip_options.h>
#include <veska/jiffies.h>
#include <veska/neighbour.h>
#include <veska/string.h>
#include <veska/timer.h>

#include "netdev_test_dev.h"

const u8 tcp_script::peer_mac[6] = {0x02, 0xee, 0, 0, 0, 0x02};

namespace {

constexpr unsigned ETH_HLEN_ = 14;

u16 get16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
u32 get32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
void put16(u8 *p, u16 v) {
  p[0] = (u8)(v >> 8);
  p[1] = (u8)v;
}
void put32(u8 *p, u32 v) {
  put16(p, (u16)(v >> 16));
  put16(p + 2, (u16)v);
}

}  // namespace

skbuff *tcp_seg_build(net_device *dev, const tcp_seg &s) {
  unsigned optspace = (s.optlen + 3) & ~3u;
  unsigned thlen = 20 + optspace;
  unsigned total = 20 + thlen + s.len;
  skbuff *skb = alloc_skb(total + 128, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  u8 *p = skb_put(skb, total);
  memset(p, 0, 20 + thlen);

  auto *iph = (iphdr *)p;
  iph->version_ihl = 0x45;
  iph->tos = s.tos;
  iph->tot_len = cpu_to_be16((u16)total);
  iph->id = cpu_to_be16(s.ip_id);
  iph->frag_off = cpu_to_be16(s.df ? IP_DF : 0);
  iph->ttl = s.ttl;
  iph->protocol = IPPROTO_TCP;
  iph->saddr = s.saddr;
  iph->daddr = s.daddr;
  ip_send_check(iph);

  u8 *th = p + 20;
  put16(th, s.sport);
  put16(th + 2, s.dport);
  put32(th + 4, s.seq);
  put32(th + 8, s.ack);
  unsigned doff = s.doff >= 0 ? (unsigned)s.doff : thlen / 4;
  th[12] = (u8)(doff << 4);
  th[13] = s.flags;
  put16(th + 14, s.window);
  put16(th + 18, s.urg);
  if (s.optlen) memcpy(th + 20, s.opts, s.optlen);
  u8 *data = th + thlen;
  for (unsigned i = 0; i < s.len; i++) data[i] = s.data ? s.data[i] : (u8)i;

  unsigned tlen = thlen + s.len;
  u16 c = csum_fold(csum_tcpudp_nofold(s.saddr.raw, s.daddr.raw, tlen, IPPROTO_TCP, csum_partial(th, tlen, 0)));
  if (s.bad_csum) c = (u16)(c + 1);
  memcpy(th + 16, &c, 2);  // the sum is already in network order

  skb_set_transport_header(skb, 20);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb->dev = dev;
  skb->packet_class = s.packet_class;
  return skb;
}

bool tcp_seg_parse(const skbuff *frame, tcp_seg_view *out, bool link) {
  if (!frame) return false;
  memset(out, 0, sizeof *out);
  out->skb = frame;
  unsigned off = 0;
  if (link) {
    u8 eth[ETH_HLEN_];
    if (skb_copy_bits(frame, 0, eth, ETH_HLEN_) < 0) return false;
    if (eth[12] != 0x08 || eth[13] != 0x00) return false;
    off = ETH_HLEN_;
  }
  out->ip_off = off;
  u8 ip[60];
  if (skb_copy_bits(frame, (int)off, ip, 20) < 0) return false;
  unsigned ihl = (ip[0] & 0x0f) * 4u;
  if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != IPPROTO_TCP) return false;
  out->tos = ip[1];
  out->tot_len = get16(ip + 2);
  out->ip_id = get16(ip + 4);
  out->frag_off = get16(ip + 6);
  out->ttl = ip[8];
  if (out->frag_off & (IP_MF | IP_OFFSET)) return false;
  memcpy(&out->saddr, ip + 12, 4);
  memcpy(&out->daddr, ip + 16, 4);
  if (out->tot_len < ihl + 20 || off + out->tot_len > frame->len) return false;

  unsigned toff = off + ihl;
  u8 th[60];
  if (skb_copy_bits(frame, (int)toff, th, 20) < 0) return false;
  unsigned doff = (th[12] >> 4) * 4u;
  unsigned tlen = out->tot_len - ihl;
  if (doff < 20 || doff > tlen) return false;
  if (doff > 20 && skb_copy_bits(frame, (int)toff + 20, th + 20, (int)doff - 20) < 0) return false;
  out->sport = get16(th);
  out->dport = get16(th + 2);
  out->seq = get32(th + 4);
  out->ack = get32(th + 8);
  out->doff = (u8)doff;
  out->flags = th[13];
  out->window = get16(th + 14);
  out->urg = get16(th + 18);
  out->optlen = doff - 20;
  memcpy(out->opts, th + 20, out->optlen);
  out->len = tlen - doff;

  out->csum_deferred = frame->ip_summed == CHECKSUM_PARTIAL;
  if (!out->csum_deferred) {
    u32 sum = skb_checksum(frame, (int)toff, (int)tlen, 0);
    out->csum_ok = csum_fold(csum_tcpudp_nofold(out->saddr.raw, out->daddr.raw, tlen, IPPROTO_TCP, sum)) == 0;
  }
  return true;
}

bool tcp_seg_view::payload(unsigned off, void *to, unsigned n) const {
  if (off > len || n > len - off) return false;
  return skb_copy_bits(skb, (int)(ip_off + (tot_len - len) + off), to, (int)n) == 0;
}

const u8 *tcp_seg_view::option(u8 kind, unsigned *vlen) const {
  unsigned i = 0;
  while (i < optlen) {
    u8 k = opts[i];
    if (k == 0) break;
    if (k == 1) {
      i++;
      continue;
    }
    if (i + 1 >= optlen) break;
    unsigned l = opts[i + 1];
    if (l < 2 || i + l > optlen) break;
    if (k == kind) {
      if (vlen) *vlen = l - 2;
      return opts + i + 2;
    }
    i += l;
  }
  return nullptr;
}

int tcp_seg_bytes_differ(const skbuff *frame, unsigned off, const u8 *want, unsigned n) {
  u8 chunk[64];
  for (unsigned done = 0; done < n;) {
    unsigned k = n - done < sizeof chunk ? n - done : (unsigned)sizeof chunk;
    if (skb_copy_bits(frame, (int)(off + done), chunk, (int)k) < 0) return (int)done;
    for (unsigned i = 0; i < k; i++)
      if (chunk[i] != want[done + i]) return (int)(done + i);
    done += k;
  }
  return -1;
}

tcp_script::tcp_script(const char *name, u8 id, const char *local_addr, const char *peer_addr)
    : dev(name, id, local_addr, 24), local(in_aton(local_addr)), peer(in_aton(peer_addr)) {
  if (!dev.dev) return;
  neighbour *n = __neigh_create(&arp_tbl, &peer, dev.dev, true);
  if (IS_ERR_OR_NULL(n)) return;
  int err = neigh_update(n, peer_mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
  neigh_release(n);
  ready = err == 0;
}

tcp_script::~tcp_script() {
  if (!dev.dev) return;
  neighbour *n = neigh_lookup(&arp_tbl, &peer, dev.dev);
  if (n) {
    (void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
  }
}

void tcp_script::inject(const tcp_seg &s) {
  tcp_seg t = s;
  if (!t.saddr.raw) t.saddr = peer;
  if (!t.daddr.raw) t.daddr = local;
  skbuff *skb = tcp_seg_build(dev.dev, t);
  if (!skb) return;
  bh_guard g;
  (void)ip_receive(skb, skb->dev, nullptr, skb->dev);
}

int tcp_script::segments() const {
  int n = 0;
  tcp_seg_view v;
  for (int i = 0; i < dev.sent() && i < 64; i++)
    if (tcp_seg_parse(dev.frame(i), &v)) n++;
  return n;
}

bool tcp_script::segment(int i, tcp_seg_view *out) const {
  for (int f = 0; f < dev.sent() && f < 64; f++)
    if (tcp_seg_parse(dev.frame(f), out) && i-- == 0) return true;
  return false;
}

bool tcp_script::last(tcp_seg_view *out) const {
  int n = segments();
  return n > 0 && segment(n - 1, out);
}

void tcp_script::clear() { dev.clear(); }

long tcp_script::wait_segments(int n, unsigned long ticks) {
  for (unsigned long t = 0;; t++) {
    if (segments() >= n) return (long)t;
    if (t == ticks) return -1;
    tcp_script_sleep(1);
  }
}

void tcp_script_sleep(unsigned long ticks) {
  unsigned long until = jiffies + ticks;
  while ((long)(jiffies - until) < 0) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    (void)schedule_timeout((long)(until - jiffies));
  }
}
