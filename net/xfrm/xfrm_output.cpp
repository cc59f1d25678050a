// The send engine: runs a packet along its bundle. Each entry makes room,
// applies the mode and the type, counts and numbers the packet, and pops to
// the next route; transport entries follow one another in one pass, and the
// local-out and post-routing hooks run before each tunnel and at the end.
#include <veska/dev_offload.h>
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/spinlock.h>
#include <veska/xfrm.h>

namespace {

constexpr u16 ETH_P_IP_X = 0x0800, ETH_P_IPV6_X = 0x86dd;

int xfrm_output_next(net_namespace *, sock *, skbuff *skb) { return xfrm_output_resume(skb, 1); }

// A hook point whose verdict 1 means "go on", without calling the
// continuation itself.
int hook_verdict(u8 pf, unsigned hook, net_namespace *net, sock *sk, skbuff *skb, net_device *out,
                 nf_continuation okfn) {
  if (!nf_hook_list_active(net, pf, hook)) return 1;
  nf_hook_point_state state = {hook, NF_HOOK_THRESH_NONE, pf, nullptr, out, sk, net, &net->nf.hooks[pf][hook], okfn};
  return nf_hook_slow(skb, &state);
}

int check_space(skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  net_device *dev = dst->dev;
  int reserved = dev ? (((dev->hard_header_len + dev->needed_headroom) & ~15) + 16) : 16;
  int nhead = (int)dst->header_len + reserved - (int)skb_headroom(skb);
  int ntail = (dev ? (int)dev->needed_tailroom : 0) - skb_tailroom(skb);
  if (nhead <= 0) {
    if (ntail <= 0) return 0;
    nhead = 0;
  } else if (ntail < 0) {
    ntail = 0;
  }
  return pskb_expand_head(skb, nhead, ntail, GFP_ATOMIC);
}

int output_one(skbuff *skb, int err) {
  dst_entry *dst = skb_dst(skb);
  auto *x = (xfrm_state *)dst->xfrm;
  if (err <= 0) goto resume;
  do {
    err = check_space(skb);
    if (err) goto error_nolock;
    err = x->outer_mode->output(x, skb);
    if (err) goto error_nolock;
    local_bh_disable();
  spin_lock(&x->lock);
    if (x->km.state != XFRM_STATE_VALID) {
      err = -EINVAL;
      goto error;
    }
    err = xfrm_state_check_expire(x);
    if (err) goto error;
    err = x->repl->overflow(x, skb);
    if (err) goto error;
    x->curlft.bytes += skb->len;
    x->curlft.packets++;
    spin_unlock(&x->lock);
  local_bh_enable();
    skb_dst_force(skb);
    err = x->type->output(x, skb);
    if (err == -EINPROGRESS) return err;
  resume:
    if (err) goto error_nolock;
    {
      dst_entry *child = skb_dst(skb)->child;
      if (!child) {
        err = -EHOSTUNREACH;
        goto error_nolock;
      }
      dst_hold(child);
      skb_dst_drop(skb);
      skb_dst_set(skb, child);
      dst = child;
    }
    x = (xfrm_state *)dst->xfrm;
  } while (x && !(x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL));
  return 0;
error:
  spin_unlock(&x->lock);
  local_bh_enable();
error_nolock:
  kfree_skb(skb);
  return err;
}

int output_gso(net_namespace *net, sock *sk, skbuff *skb) {
  skbuff *segs = __skb_gso_segment(skb, 0, true);
  kfree_skb(skb);
  if (IS_ERR(segs)) return (int)PTR_ERR(segs);
  if (!segs) return -EINVAL;
  while (segs) {
    skbuff *nskb = segs->next;
    segs->next = nullptr;
    int err = xfrm_output_next(net, sk, segs);
    if (err) {
      while (nskb) {
        skbuff *n = nskb->next;
        kfree_skb(nskb);
        nskb = n;
      }
      return err;
    }
    segs = nskb;
  }
  return 0;
}

}  // namespace

int xfrm_output_resume(skbuff *skb, int err) {
  net_namespace *net = dev_net(skb_dst(skb)->dev);
  while ((err = output_one(skb, err)) == 0) {
    nf_reset(skb);
    dst_entry *dst = skb_dst(skb);
    err = dst->ops->local_out(net, skb->sk, skb);
    if (err != 1) return err;
    dst = skb_dst(skb);
    if (!dst->xfrm) return dst->output(net, skb->sk, skb);
    err = hook_verdict((u8)dst->ops->family, NF_INET_POST_ROUTING, net, skb->sk, skb, dst->dev, xfrm_output_next);
    if (err != 1) return err;
  }
  if (err == -EINPROGRESS) err = 0;
  return err;
}

int xfrm_output(sock *sk, skbuff *skb) {
  net_namespace *net = dev_net(skb_dst(skb)->dev);
  if (skb_shinfo(skb)->gso_size) return output_gso(net, sk, skb);
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    int err = skb_checksum_help(skb);
    if (err) {
      kfree_skb(skb);
      return err;
    }
  }
  return xfrm_output_next(net, sk, skb);
}

int xfrm_inner_extract_output(xfrm_state *x, skbuff *skb) {
  xfrm_mode_handler *inner = x->inner_mode;
  if (x->sel.family == 0) inner = xfrm_ip2inner_mode(x, skb_dst(skb)->ops->family == AF_INET ? 4 : 41);
  if (!inner) return -EAFNOSUPPORT;
  return inner->afinfo->extract_output(x, skb);
}

void xfrm_local_error(skbuff *skb, int mtu) {
  unsigned family;
  if (skb->protocol == cpu_to_be16(ETH_P_IP_X)) family = AF_INET;
  else if (skb->protocol == cpu_to_be16(ETH_P_IPV6_X)) family = AF_INET6;
  else return;
  xfrm_state_family_ops *afinfo = xfrm_state_family_get(family);
  if (afinfo && afinfo->local_error) afinfo->local_error(skb, (u32)mtu);
  if (afinfo) xfrm_state_family_put(afinfo);
}
