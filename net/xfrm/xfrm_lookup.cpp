// Output lookups against the policies: the route the routing layer found is
// returned unchanged, refused, replaced by a blackhole or a queue while a
// key manager negotiates, or replaced by a bundle of transformations.
// Decisions for a flow stay in the namespace's flow cache, so the policy
// tables are searched only when the cache misses or refuses its entry.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/flow6.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/request_sock.h>
#include <veska/sock.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/xfrm.h>

namespace {

spinlock_t afinfo_lock;
xfrm_policy_family_ops *policy_afinfo[XFRM_AF_MAX];

// The addresses and mark of a flow key of either family.
bool flow_addresses(const void *fl, u16 family, xfrm_address *d, xfrm_address *s) {
  memset(d, 0, sizeof(*d));
  memset(s, 0, sizeof(*s));
  if (family == AF_INET) {
    const flow4 *f = (const flow4 *)fl;
    d->a4 = f->daddr.raw;
    s->a4 = f->saddr.raw;
    return true;
  }
  if (family == AF_INET6) {
    const flow6 *f = (const flow6 *)fl;
    memcpy(d->bytes, f->daddr.s6_addr, 16);
    memcpy(s->bytes, f->saddr.s6_addr, 16);
    return true;
  }
  return false;
}

bool policy_matches(const xfrm_policy *pol, const void *fl, u16 family) {
  u32 mark = ((const flowi_common *)fl)->flowic_mark;
  return pol->family == family && (mark & pol->mark.m) == pol->mark.v && pol->type == XFRM_POLICY_TYPE_MAIN &&
         xfrm_flow_selector_match(&pol->selector, fl, family);
}

void pols_put(xfrm_policy **pols, int n) {
  for (int i = n - 1; i >= 0; i--) xfrm_pol_put(pols[i]);
}

bool any_dead(xfrm_policy **pols, int n) {
  for (int i = 0; i < n; i++)
    if (READ_ONCE(pols[i]->walk.dead)) return true;
  return false;
}

const sock *listener_of(const sock *sk) {
  if (sk && sk->sk_state == TCP_NEW_SYN_RECV_STATE) return inet_reqsk(sk)->rsk_listener;
  return sk;
}

}  // namespace

xfrm_policy_family_ops *xfrm_policy_family_get(unsigned family) {
  if (family >= (unsigned)XFRM_AF_MAX) return nullptr;
  return __atomic_load_n(&policy_afinfo[family], __ATOMIC_ACQUIRE);
}

int xfrm_policy_register_afinfo(xfrm_policy_family_ops *afinfo) {
  if (!afinfo) return -EINVAL;
  if (afinfo->family >= XFRM_AF_MAX) return -EAFNOSUPPORT;
  spin_lock(&afinfo_lock);
  int err = 0;
  if (policy_afinfo[afinfo->family]) {
    err = -EEXIST;
  } else {
    dst_ops *ops = afinfo->dst_ops;
    if (!ops->kmem_cachep) ops->kmem_cachep = xfrm_dst_cache_get();
    if (!ops->check) ops->check = xfrm_bundle_check;
    if (!ops->default_advmss) ops->default_advmss = xfrm_bundle_advmss;
    if (!ops->mtu) ops->mtu = xfrm_bundle_mtu;
    if (!ops->negative_advice) ops->negative_advice = xfrm_bundle_negative_advice;
    if (!ops->link_failure) ops->link_failure = xfrm_bundle_link_failure;
    if (!ops->neigh_lookup) ops->neigh_lookup = xfrm_bundle_neigh_lookup;
    if (!afinfo->garbage_collect) afinfo->garbage_collect = xfrm_garbage_collect_later;
    __atomic_store_n(&policy_afinfo[afinfo->family], afinfo, __ATOMIC_RELEASE);
  }
  spin_unlock(&afinfo_lock);
  return err;
}

int xfrm_policy_unregister_afinfo(xfrm_policy_family_ops *afinfo) {
  if (!afinfo) return -EINVAL;
  if (afinfo->family >= XFRM_AF_MAX) return -EAFNOSUPPORT;
  spin_lock(&afinfo_lock);
  int err = 0;
  if (policy_afinfo[afinfo->family] != afinfo) err = -EINVAL;
  else __atomic_store_n(&policy_afinfo[afinfo->family], nullptr, __ATOMIC_RELEASE);
  spin_unlock(&afinfo_lock);
  if (err) return err;
  synchronize_rcu();
  dst_ops *ops = afinfo->dst_ops;
  ops->kmem_cachep = nullptr;
  ops->check = nullptr;
  ops->negative_advice = nullptr;
  ops->link_failure = nullptr;
  afinfo->garbage_collect = nullptr;
  return 0;
}

int __xfrm_decode_session(skbuff *skb, void *fl, unsigned family, int reverse) {
  xfrm_policy_family_ops *afinfo = xfrm_policy_family_get(family);
  if (!afinfo) return -EAFNOSUPPORT;
  afinfo->decode_session(skb, fl, reverse);
  return 0;
}

xfrm_policy *xfrm_policy_lookup_main(net_namespace *net, const void *fl, u16 family, u8 dir) {
  xfrm_address d, s;
  if (!flow_addresses(fl, family, &d, &s)) return nullptr;
  bh_guard g;
  xfrm_policy *ret = nullptr, *pol;
  hlist_head *chain = xfrm_policy_chain_for_flow(net, &d, &s, family, dir);
  hlist_for_each_entry (pol, chain, bydst) {
    if (policy_matches(pol, fl, family)) {
      ret = pol;
      break;
    }
  }
  hlist_for_each_entry (pol, &net->xfrm.policy_inexact[dir], bydst) {
    if (ret && pol->priority >= ret->priority) break;
    if (policy_matches(pol, fl, family)) {
      ret = pol;
      break;
    }
  }
  if (ret) xfrm_pol_hold(ret);
  return ret;
}

xfrm_policy *xfrm_socket_policy_lookup(const sock *sk, int dir, const void *fl, u16 family) {
  bh_guard g;
  auto *pol = (xfrm_policy *)READ_ONCE(sk->sk_policy[dir]);
  if (!pol || !xfrm_flow_selector_match(&pol->selector, fl, family)) return nullptr;
  if ((sk->sk_mark & pol->mark.m) != pol->mark.v) return nullptr;
  xfrm_pol_hold(pol);
  return pol;
}

int xfrm_policies_expand(xfrm_policy **pols, int *num_pols, int *num_xfrms) {
  if (*num_pols == 0 || !pols[0]) {
    *num_pols = 0;
    *num_xfrms = 0;
    return 0;
  }
  if (IS_ERR(pols[0])) return (int)PTR_ERR(pols[0]);
  *num_xfrms = pols[0]->xfrm_nr;
  for (int i = 0; i < *num_pols; i++) {
    if (pols[i]->action != XFRM_POLICY_ALLOW) {
      *num_xfrms = -1;
      break;
    }
  }
  return 0;
}

flow_cache_object *xfrm_bundle_flow_resolve(net_namespace *net, const void *fl, u16 family, u8 dir,
                                            flow_cache_object *oldflo, void *ctxp) {
  auto *ctx = (xfrm_lookup_ctx *)ctxp;
  xfrm_policy *pols[2] = {};
  int num_pols = 0, num_xfrms = 0, err;
  xfrm_dst *xdst = oldflo ? container_of(oldflo, xfrm_dst, flo) : nullptr, *n;
  if (xdst) {
    num_pols = xdst->num_pols;
    num_xfrms = xdst->num_xfrms;
    memcpy(pols, xdst->pols, sizeof(pols));
    if (any_dead(pols, num_pols)) {
      __dst_free(&xdst->u.dst);
      xdst = nullptr;
    }
  }
  if (!xdst) {
    pols[0] = xfrm_policy_lookup_main(net, fl, family, XFRM_POLICY_OUT);
    num_pols = 1;
    err = xfrm_policies_expand(pols, &num_pols, &num_xfrms);
    if (err) return (flow_cache_object *)ERR_PTR(err);
    if (num_pols == 0) return nullptr;
    if (num_xfrms <= 0) goto make_placeholder;
  }
  n = xfrm_bundle_resolve_create(pols, num_pols, fl, family, ctx->dst_orig);
  if (IS_ERR(n)) {
    err = (int)PTR_ERR(n);
    if (err == -EAGAIN) {
      if (xdst) {
        dst_hold(&xdst->u.dst);
        return &xdst->flo;
      }
      goto make_placeholder;
    }
    if (xdst) __dst_free(&xdst->u.dst);
    else pols_put(pols, num_pols);
    return (flow_cache_object *)ERR_PTR(err);
  }
  if (!n) {
    num_xfrms = 0;
    if (xdst) {
      xdst->num_xfrms = 0;
      dst_hold(&xdst->u.dst);
      return &xdst->flo;
    }
    goto make_placeholder;
  }
  if (xdst) {
    // Its policies now belong to the new bundle.
    xdst->num_pols = 0;
    __dst_free(&xdst->u.dst);
  }
  dst_hold(&n->u.dst);
  return &n->flo;

make_placeholder:
  n = xfrm_bundle_placeholder(net, ctx, fl, num_xfrms, family);
  if (IS_ERR(n)) {
    pols_put(pols, num_pols);
    return (flow_cache_object *)ERR_PTR(PTR_ERR(n));
  }
  n->num_pols = num_pols;
  n->num_xfrms = num_xfrms;
  memcpy(n->pols, pols, sizeof(pols));
  dst_hold(&n->u.dst);
  return &n->flo;
}

namespace {

// The look-up where a policy may apply; `sk` is already the listener of a
// request.
noinline dst_entry *xfrm_lookup_policies(net_namespace *net, dst_entry *dst_orig, const void *fl, const sock *sk,
                                         int flags) {
  u16 family = dst_orig->ops->family;
  xfrm_policy *pols[2] = {};
  xfrm_policy *sk_pols[2] = {};  // socket policies released at the end
  int num_pols = 0, num_xfrms = 0, err = 0, drop_pols = 0;
  xfrm_dst *xdst = nullptr;
  dst_entry *dst = nullptr, *route = nullptr;

  if (sk && sk->sk_policy[XFRM_POLICY_OUT]) {
    num_pols = 1;
    pols[0] = xfrm_socket_policy_lookup(sk, XFRM_POLICY_OUT, fl, family);
    err = xfrm_policies_expand(pols, &num_pols, &num_xfrms);
    if (err) goto dropdst;
    if (num_pols) {
      if (num_xfrms <= 0) {
        drop_pols = num_pols;
        memcpy(sk_pols, pols, sizeof(pols));
        goto no_transform;
      }
      xdst = xfrm_bundle_resolve_create(pols, num_pols, fl, family, dst_orig);
      if (IS_ERR(xdst)) {
        pols_put(pols, num_pols);
        err = (int)PTR_ERR(xdst);
        xdst = nullptr;
        goto dropdst;
      }
      if (!xdst) {
        num_xfrms = 0;
        drop_pols = num_pols;
        memcpy(sk_pols, pols, sizeof(pols));
        goto no_transform;
      }
      dst_hold(&xdst->u.dst);
      xdst->u.dst.flags |= DST_NOCACHE;
      route = xdst->route;
    }
  }

  if (!xdst) {
    if ((dst_orig->flags & DST_NOXFRM) || !net->xfrm.policy_count[XFRM_POLICY_OUT]) goto nopol;
    xfrm_lookup_ctx ctx = {dst_orig, flags};
    flow_cache_object *flo = flow_cache_lookup(net, fl, family, XFRM_POLICY_OUT, xfrm_bundle_flow_resolve, &ctx);
    if (!flo) goto nopol;
    if (IS_ERR(flo)) {
      err = (int)PTR_ERR(flo);
      goto dropdst;
    }
    xdst = container_of(flo, xfrm_dst, flo);
    num_pols = xdst->num_pols;
    num_xfrms = xdst->num_xfrms;
    pols[0] = xdst->pols[0];
    pols[1] = xdst->pols[1];
    route = xdst->route;
  }

  dst = &xdst->u.dst;
  if (!route && num_xfrms > 0) {
    // Templates could not be resolved and nothing queues.
    err = net->xfrm.sysctl_larval_drop ? -EREMOTE : -EAGAIN;
    goto error;
  }

no_transform:
  if (num_pols == 0) goto nopol;
  if ((flags & XFRM_LOOKUP_ICMP) && !(pols[0]->flags & XFRM_POLICY_ICMP)) {
    err = -ENOENT;
    goto error;
  }
  {
    u64 now = (u64)get_seconds();
    for (int i = 0; i < num_pols; i++) pols[i]->curlft.use_time = now;
  }
  if (num_xfrms < 0) {
    err = -EPERM;
    goto error;
  } else if (num_xfrms > 0) {
    dst_release(dst_orig);
  } else {
    if (dst) dst_release(dst);
    dst = dst_orig;
  }
ok:
  pols_put(sk_pols, drop_pols);
  if (dst && dst->xfrm && ((xfrm_state *)dst->xfrm)->props.mode == XFRM_MODE_TUNNEL) dst->flags |= DST_XFRM_TUNNEL;
  return dst;

nopol:
  if (!(flags & XFRM_LOOKUP_ICMP)) {
    dst = dst_orig;
    goto ok;
  }
  err = -ENOENT;
error:
  if (dst) dst_release(dst);
dropdst:
  if (!(flags & XFRM_LOOKUP_KEEP_DST_REF)) dst_release(dst_orig);
  pols_put(sk_pols, drop_pols);
  return (dst_entry *)ERR_PTR(err);
}

}  // namespace

dst_entry *xfrm_lookup(net_namespace *net, dst_entry *dst_orig, const void *fl, const sock *sk, int flags) {
  sk = listener_of(sk);
  // No policy of the socket's or the namespace's can apply: the route
  // itself, as the policies' path ends for it.
  if (!(sk && sk->sk_policy[XFRM_POLICY_OUT]) && !(flags & XFRM_LOOKUP_ICMP) &&
      ((dst_orig->flags & DST_NOXFRM) || !net->xfrm.policy_count[XFRM_POLICY_OUT])) {
    if (dst_orig->xfrm && ((xfrm_state *)dst_orig->xfrm)->props.mode == XFRM_MODE_TUNNEL)
      dst_orig->flags |= DST_XFRM_TUNNEL;
    return dst_orig;
  }
  return xfrm_lookup_policies(net, dst_orig, fl, sk, flags);
}

dst_entry *xfrm_lookup_route(net_namespace *net, dst_entry *dst_orig, const void *fl, const sock *sk, int flags) {
  dst_entry *dst = xfrm_lookup(net, dst_orig, fl, sk, flags | XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF);
  if (IS_ERR(dst) && PTR_ERR(dst) == -EREMOTE) {
    xfrm_policy_family_ops *afinfo = xfrm_policy_family_get(dst_orig->ops->family);
    if (!afinfo) {
      dst_release(dst_orig);
      return (dst_entry *)ERR_PTR(-EINVAL);
    }
    return afinfo->blackhole_route(net, dst_orig);
  }
  if (IS_ERR(dst)) dst_release(dst_orig);
  return dst;
}

int __xfrm_route_forward(skbuff *skb, u16 family) {
  net_namespace *net = dev_net(skb->dev);
  union {
    flow4 f4;
    flow6 f6;
  } fl;
  if (__xfrm_decode_session(skb, &fl, family, 0) < 0) return 0;
  skb_dst_force(skb);
  dst_entry *dst = xfrm_lookup(net, skb_dst(skb), &fl, nullptr, XFRM_LOOKUP_QUEUE);
  if (IS_ERR(dst)) {
    // The lookup released the packet's route.
    skb->route_ref = 0;
    return 0;
  }
  skb_dst_set(skb, dst);
  return 1;
}
