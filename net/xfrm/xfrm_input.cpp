// The receive engine: finds each transformation's state by SPI, checks
// replay and lifetime, lets the type undo its work and the mode strip the
// outer header, repeats for nested headers, and records every state in the
// packet's security path for the inbound check. A tunnel ends the loop and
// the inner packet is received again; transport mode finishes in the
// family's glue.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/panic.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/xfrm.h>

namespace {

kmem_cache *secpath_cache;
spinlock_t input_afinfo_lock;
xfrm_input_family_ops *input_afinfo[XFRM_AF_MAX];

int xfrm_rcv_cb(skbuff *skb, unsigned family, u8 protocol, int err) {
  xfrm_input_family_ops *afinfo =
      family < (unsigned)XFRM_AF_MAX ? __atomic_load_n(&input_afinfo[family], __ATOMIC_ACQUIRE) : nullptr;
  if (!afinfo) return -EAFNOSUPPORT;
  return afinfo->callback(skb, protocol, err);
}

}  // namespace

secpath *secpath_dup(secpath *src) {
  auto *sp = (secpath *)kmem_cache_alloc(secpath_cache, GFP_ATOMIC);
  if (!sp) return nullptr;
  sp->len = 0;
  if (src) {
    *sp = *src;
    for (int i = 0; i < sp->len; i++) xfrm_state_hold(sp->xvec[i]);
  }
  sp->refcnt = 1;
  return sp;
}

void __secpath_destroy(secpath *sp) {
  for (int i = 0; i < sp->len; i++) xfrm_state_put(sp->xvec[i]);
  kmem_cache_free(secpath_cache, sp);
}

bool xfrm_secpath_private(skbuff *skb) {
  secpath *sp = skb_secpath(skb);
  if (sp && __atomic_load_n(&sp->refcnt, __ATOMIC_ACQUIRE) == 1) return true;
  secpath *n = secpath_dup(sp);
  if (!n) return false;
  secpath_reset(skb);
  skb->security_path = n;
  return true;
}

void xfrm_secpath_setup() {
  secpath_cache = kmem_cache_create("secpath_cache", sizeof(secpath), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  if (!secpath_cache) panic("IPsec: no security path cache\n");
}

int xfrm_input_register_afinfo(xfrm_input_family_ops *afinfo) {
  if (!afinfo) return -EINVAL;
  if (afinfo->family >= (unsigned)XFRM_AF_MAX) return -EAFNOSUPPORT;
  local_bh_disable();
  spin_lock(&input_afinfo_lock);
  int err = 0;
  if (input_afinfo[afinfo->family]) err = -EEXIST;
  else __atomic_store_n(&input_afinfo[afinfo->family], afinfo, __ATOMIC_RELEASE);
  spin_unlock(&input_afinfo_lock);
  local_bh_enable();
  return err;
}

int xfrm_input_unregister_afinfo(xfrm_input_family_ops *afinfo) {
  if (!afinfo) return -EINVAL;
  if (afinfo->family >= (unsigned)XFRM_AF_MAX) return -EAFNOSUPPORT;
  local_bh_disable();
  spin_lock(&input_afinfo_lock);
  int err = 0;
  if (input_afinfo[afinfo->family] != afinfo) err = -EINVAL;
  else __atomic_store_n(&input_afinfo[afinfo->family], nullptr, __ATOMIC_RELEASE);
  spin_unlock(&input_afinfo_lock);
  local_bh_enable();
  if (!err) synchronize_rcu();
  return err;
}

int xfrm_packet_spi_seq(skbuff *skb, int nexthdr, be32 *spi, be32 *seq) {
  unsigned offset, offset_seq, hlen;
  switch (nexthdr) {
    case IPPROTO_AH_XFRM:
      hlen = 12;
      offset = 4;
      offset_seq = 8;
      break;
    case IPPROTO_ESP_XFRM:
      hlen = 8;
      offset = 0;
      offset_seq = 4;
      break;
    case IPPROTO_COMP_XFRM: {
      if (!pskb_may_pull(skb, 4)) return -EINVAL;
      be16 idx;
      memcpy(&idx, skb_transport_header(skb) + 2, 2);
      *spi = cpu_to_be32(be16_to_cpu(idx));
      *seq = be32{0};
      return 0;
    }
    default:
      return 1;
  }
  if (!pskb_may_pull(skb, hlen)) return -EINVAL;
  memcpy(spi, skb_transport_header(skb) + offset, 4);
  memcpy(seq, skb_transport_header(skb) + offset_seq, 4);
  return 0;
}

xfrm_mode_handler *xfrm_ip2inner_mode(xfrm_state *x, int ipproto) {
  if ((ipproto == 4 && x->props.family == AF_INET) || (ipproto == 41 && x->props.family == AF_INET6)) return x->inner_mode;
  return x->inner_mode_iaf;
}

int xfrm_prepare_input(xfrm_state *x, skbuff *skb) {
  int err = x->outer_mode->afinfo->extract_input(x, skb);
  if (err) return err;
  xfrm_mode_handler *inner = x->inner_mode;
  if (x->sel.family == 0) inner = xfrm_ip2inner_mode(x, XFRM_SKB_CB(skb)->mode.protocol);
  if (!inner) return -EAFNOSUPPORT;
  skb->protocol = inner->afinfo->eth_proto;
  return inner->input2(x, skb);
}

int xfrm_input(skbuff *skb, int nexthdr, be32 spi, int encap_type) {
  net_namespace *net = dev_net(skb->dev);
  xfrm_skb_cb *cb = XFRM_SKB_CB(skb);
  xfrm_state *x = nullptr;
  xfrm_mode_handler *inner = nullptr;
  be32 seq = {0}, seq_hi;
  int err = 0, decaps = 0, async = 0;
  unsigned family;
  const xfrm_address *daddr;
  u32 mark = skb->mark;
  secpath *sp;

  if (encap_type < 0) {
    async = 1;
    sp = skb_secpath(skb);
    x = sp->xvec[sp->len - 1];
    family = x->outer_mode->afinfo->family;
    seq = cb->seq.input.low;
    goto resume;
  }
  daddr = (const xfrm_address *)(skb_network_header(skb) + cb->rcv.daddroff);
  family = (unsigned)cb->rcv.family;
  // No tunnel device in this kernel carries an input key, so the packet's
  // mark stands.
  if (!xfrm_secpath_private(skb)) goto drop;
  sp = skb_secpath(skb);
  if (!spi.raw && xfrm_packet_spi_seq(skb, nexthdr, &spi, &seq) != 0) goto drop;

  do {
    if (sp->len == XFRM_MAX_DEPTH) goto drop;
    x = xfrm_state_lookup(net, mark, daddr, spi, (u8)nexthdr, (u16)family);
    if (!x) goto drop;
    sp->xvec[sp->len++] = x;
    spin_lock(&x->lock);
    if (x->km.state != XFRM_STATE_VALID) goto drop_unlock;
    if ((x->encap ? x->encap->encap_type : 0) != encap_type) goto drop_unlock;
    if (x->repl->check(x, skb, seq)) goto drop_unlock;
    if (xfrm_state_check_expire(x)) goto drop_unlock;
    spin_unlock(&x->lock);
    if (cb->tunnel && !(x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL)) goto drop;
    seq_hi = cpu_to_be32(xfrm_replay_seq_high(x, seq));
    cb->seq.input.low = seq;
    cb->seq.input.hi = seq_hi;
    skb_dst_force(skb);
    dev_hold(skb->dev);
    nexthdr = x->type->input(x, skb);
    if (nexthdr == -EINPROGRESS) return 0;
  resume:
    dev_put(skb->dev);
    spin_lock(&x->lock);
    if (nexthdr <= 0) {
      if (nexthdr == -EBADMSG) x->stats.integrity_failed++;
      goto drop_unlock;
    }
    // Only the outermost transformation may come in UDP.
    encap_type = 0;
    if (async && x->repl->recheck(x, skb, seq)) goto drop_unlock;
    x->repl->advance(x, seq);
    x->curlft.bytes += skb->len;
    x->curlft.packets++;
    spin_unlock(&x->lock);

    cb->mode.protocol = (u8)nexthdr;
    inner = x->inner_mode;
    if (x->sel.family == 0) inner = xfrm_ip2inner_mode(x, nexthdr);
    if (!inner) goto drop;
    if (inner->input(x, skb)) goto drop;
    if (x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL) {
      decaps = 1;
      break;
    }
    daddr = &x->id.daddr;
    family = x->outer_mode->afinfo->family;
    err = xfrm_packet_spi_seq(skb, nexthdr, &spi, &seq);
    if (err < 0) goto drop;
    async = 0;
  } while (!err);

  if (xfrm_rcv_cb(skb, family, x->type->proto, 0)) goto drop;
  nf_reset(skb);
  if (decaps) {
    skb_dst_drop(skb);
    netif_rx(skb);
    return 0;
  }
  return inner->afinfo->transport_finish(skb, async);

drop_unlock:
  spin_unlock(&x->lock);
drop:
  xfrm_rcv_cb(skb, family, x && x->type ? x->type->proto : (u8)nexthdr, -1);
  kfree_skb(skb);
  return 0;
}

int xfrm_input_resume(skbuff *skb, int nexthdr) { return xfrm_input(skb, nexthdr, be32{0}, -1); }
