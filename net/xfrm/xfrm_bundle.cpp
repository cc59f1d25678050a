// Bundles: the routes outbound IPsec traffic takes, one entry per state,
// the last one's child the ordinary route to the last transformation's
// destination. Also the placeholders for flows that pass, are blocked or
// wait for states (the queueing route and its policy's hold queue), the
// validity rules that make the flow cache refuse stale bundles, and the
// reaction to devices going down.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/flow6.h>
#include <veska/ip_fib.h>
#include <veska/jiffies.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/notifier.h>
#include <veska/panic.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/xfrm.h>

namespace {

// Hold queue timing: the wait starts here and doubles each time the states are still missing,
// until the timer handler finds it at or above the maximum and gives up.
constexpr u32 XFRM_QUEUE_TMO_MIN = 10;     // ticks
constexpr u32 XFRM_QUEUE_TMO_MAX = 6000;   // ticks (60 s)
constexpr u32 XFRM_MAX_QUEUE_LEN = 100;

kmem_cache *xfrm_dst_cache;

// The flow cache knows a bundle only by its embedded flo member; these callbacks get back to the
// bundle with container_of.
const flow_cache_ops xfrm_bundle_fc_ops = {
    .get = xfrm_bundle_cache_get,
    .check = xfrm_bundle_cache_check,
    .delete_obj = xfrm_bundle_cache_delete,
};

dst_ops *bundle_ops(net_namespace *net, u16 family) {
  if (family == AF_INET) return &net->xfrm.xfrm4_dst_ops;
  if (family == AF_INET6) return &net->xfrm.xfrm6_dst_ops;
  return nullptr;
}

// The entry comes back with no reference taken, so whoever links or hands it out must hold it.
// Failure is an ERR_PTR, never null.
xfrm_dst *xfrm_alloc_dst(net_namespace *net, u16 family) {
  xfrm_policy_family_ops *afinfo = xfrm_policy_family_get(family);
  dst_ops *ops = bundle_ops(net, family);
  // A missing kmem_cachep means the family's routes are not set up yet, and allocating from it is
  // refused.
  if (!afinfo || !ops || !ops->kmem_cachep) return (xfrm_dst *)ERR_PTR(-EINVAL);
  dst_entry *dst = dst_alloc(ops, nullptr, 0, DST_OBSOLETE_NONE, 0);
  if (!dst) return (xfrm_dst *)ERR_PTR(-ENOBUFS);
  auto *xdst = dst_to_xfrm_dst(dst);
  // dst_alloc sets up only the leading dst_entry. The rest must be zero because a null route and
  // num_xfrms of 0 carry meaning in xfrm_bundle_cache_get, and num_pols of 0 marks the inner
  // entries in xfrm_bundle_valid.
  memset((u8 *)xdst + sizeof(dst_entry), 0, sizeof(*xdst) - sizeof(dst_entry));
  xdst->flo.ops = &xfrm_bundle_fc_ops;
  return xdst;
}

bool addr_any(const xfrm_address *a, u16 family) {
  if (family == AF_INET) return a->a4 == 0;
  if (family == AF_INET6) return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
  return false;
}

// The first half: one state per template, in order.
int tmpl_resolve(xfrm_policy **pols, int npols, const void *fl, xfrm_state **xfrm, u16 family) {
  // The result is the number of states stored, each with a reference the caller now owns, or a
  // negative error with none held. Zero is possible when there are no templates or all of them
  // were optional and unresolved.
  int nx = 0, error = 0;
  xfrm_address d, s;
  for (int i = 0; i < npols; i++) {
    xfrm_policy *pol = pols[i];
    // Checked before the policy's templates are walked, so the caller's array of XFRM_MAX_DEPTH
    // cannot overflow. The sum must stay below the depth: with a depth of 6, 4 states plus 2
    // templates is refused.
    if (nx + pol->xfrm_nr >= XFRM_MAX_DEPTH) {
      error = -ENOBUFS;
      goto fail;
    }
    memset(&d, 0, sizeof(d));
    memset(&s, 0, sizeof(s));
    if (family == AF_INET) {
      d.a4 = ((const flow4 *)fl)->daddr.raw;
      s.a4 = ((const flow4 *)fl)->saddr.raw;
    } else if (family == AF_INET6) {
      memcpy(d.bytes, ((const flow6 *)fl)->daddr.s6_addr, 16);
      memcpy(s.bytes, ((const flow6 *)fl)->saddr.s6_addr, 16);
    }
    const xfrm_address *remote = &d, *local = &s;
    xfrm_address tmp;
    for (int t = 0; t < pol->xfrm_nr; t++) {
      xfrm_policy_template *tmpl = &pol->xfrm_vec[t];
      if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
        // From here on the packet travels between the tunnel's ends. Both pointers outlive this
        // round, so a transport template that follows is matched against these addresses and not
        // the flow's.
        remote = &tmpl->daddr;
        local = &tmpl->saddr;
        // A template without a local address takes the source that routing would pick towards the
        // remote end. tmp lives outside the loop because local may still point to it in later
        // rounds. A failure here ends the search even for an optional template.
        if (addr_any(local, tmpl->encap_family)) {
          xfrm_policy_family_ops *afinfo = xfrm_policy_family_get(tmpl->encap_family);
          if (!afinfo) {
            error = -EINVAL;
            goto fail;
          }
          memset(&tmp, 0, sizeof(tmp));
          error = afinfo->get_saddr(pol->net, ((const flowi_common *)fl)->flowic_oif, &tmp, remote);
          if (error) goto fail;
          local = &tmp;
        }
      }
      int err = 0;
      xfrm_state *x = xfrm_state_resolve(remote, local, fl, tmpl, pol, &err, family);
      if (x && x->km.state == XFRM_STATE_VALID) {
        xfrm[nx++] = x;
        continue;
      }
      if (x) {
        // A state that exists but is not valid yet gives -EAGAIN, so the caller can wait and try
        // again; one in the error state is final.
        error = x->km.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
        xfrm_state_put(x);
      } else if (err == -ESRCH) {
        error = -EAGAIN;
      } else {
        error = err;
      }
      // An unresolved optional template is skipped, and the error noted for it is dropped because
      // success returns nx.
      if (!tmpl->optional) goto fail;
    }
  }
  return nx;
fail:
  for (nx--; nx >= 0; nx--) xfrm_state_put(xfrm[nx]);
  return error;
}

// The second half: the chain of entries over the caller's route.
xfrm_dst *bundle_create(xfrm_policy *policy, xfrm_state **xfrm, int nx, const void *fl, dst_entry *dst) {
  // Takes over the states in xfrm on success and on failure. An entry owns its state once its xfrm
  // field is set; i always marks the first state not yet handed over.
  net_namespace *net = policy->net;
  u16 family = policy->selector.family;
  xfrm_policy_family_ops *afinfo = xfrm_policy_family_get(family);
  xfrm_address saddr, daddr;
  memset(&saddr, 0, sizeof(saddr));
  memset(&daddr, 0, sizeof(daddr));
  if (family == AF_INET) {
    saddr.a4 = ((const flow4 *)fl)->saddr.raw;
    daddr.a4 = ((const flow4 *)fl)->daddr.raw;
  } else if (family == AF_INET6) {
    memcpy(saddr.bytes, ((const flow6 *)fl)->saddr.s6_addr, 16);
    memcpy(daddr.bytes, ((const flow6 *)fl)->daddr.s6_addr, 16);
  }
  xfrm_dst *first = nullptr, *prev = nullptr;
  int i = 0, err, header_len = 0, nfheader_len = 0, trailer_len = 0;
  if (!afinfo) {
    err = -EINVAL;
    goto put_states;
  }
  {
    int tos = afinfo->get_tos(fl);
    if (tos < 0) {
      err = tos;
      goto put_states;
    }
    // At the top of each round dst carries one reference that belongs to the new entry's route.
    // This hold supplies the first, so the caller keeps its own; later ones come from the lookup
    // or the hold at the end of the round.
    dst_hold(dst);
    for (; i < nx; i++) {
      xfrm_state *x = xfrm[i];
      xfrm_dst *xdst = xfrm_alloc_dst(net, family);
      if (IS_ERR(xdst)) {
        err = (int)PTR_ERR(xdst);
        dst_release(dst);
        goto put_states;
      }
      xfrm_mode_handler *inner;
      // A state whose selector has no family can carry either, so the mode is chosen by what it
      // wraps at this point of the chain: protocol number 4 for IPv4, 41 for IPv6.
      if (x->sel.family == 0) {
        inner = xfrm_ip2inner_mode(x, family == AF_INET ? 4 : 41);
        if (!inner) {
          err = -EAFNOSUPPORT;
          dst_release(dst);
          // Destroyed directly because no other entry links to it yet, so the cleanup of the chain
          // would not reach it.
          dst_destroy(&xdst->u.dst);
          goto put_states;
        }
      } else {
        inner = x->inner_mode;
      }
      if (!prev) {
        first = xdst;
      } else {
        prev->u.dst.child = &xdst->u.dst;
        // The reference behind the parent's child pointer. The head gets none.
        dst_hold(&xdst->u.dst);
        xdst->u.dst.flags |= DST_NOHASH;
      }
      xdst->route = dst;
      u32 *m = dst_metrics_write_ptr(&xdst->u.dst);
      // Copies the route's metrics as a starting point; the MTU among them is overwritten once the
      // chain is complete.
      if (m) memcpy(m, dst_metrics_ptr(dst), RTAX_MAX * sizeof(u32));
      // Tunnel and BEET modes change the outer addresses, so the next stretch needs a route of its
      // own, possibly in another family. In transport mode the addresses stay and the same route
      // serves again.
      if (x->props.mode != XFRM_MODE_TRANSPORT) {
        family = x->props.family;
        const xfrm_address *src = (const xfrm_address *)&x->props.saddr, *dstaddr = &x->id.daddr;
        // Some types replace just one end with a care-of address; the other end is then taken from
        // the addresses in force so far, not from the state.
        if (x->type->flags & XFRM_TYPE_LOCAL_COADDR) {
          src = x->coaddr;
          dstaddr = &daddr;
        } else if (x->type->flags & XFRM_TYPE_REMOTE_COADDR) {
          src = &saddr;
          dstaddr = x->coaddr;
        }
        xfrm_policy_family_ops *fa = xfrm_policy_family_get(family);
        dst = fa ? fa->dst_lookup(net, tos, ((const flowi_common *)fl)->flowic_oif, src, dstaddr)
                 : (dst_entry *)ERR_PTR(-EINVAL);
        if (IS_ERR(dst)) {
          err = (int)PTR_ERR(dst);
          // This entry holds the state from now on; the chain frees it.
          xdst->u.dst.xfrm = x;
          i++;
          goto free_dst;
        }
        // The new outer addresses become the current ones for the states still to come.
        saddr = *src;
        daddr = *dstaddr;
      } else {
        dst_hold(dst);
      }
      xdst->u.dst.xfrm = x;
      // A snapshot that xfrm_bundle_valid compares with the state; a changed genid makes the
      // bundle stale.
      xdst->xfrm_genid = x->genid;
      // A nonzero value makes users of the route ask xfrm_bundle_check before they reuse it.
      xdst->u.dst.obsolete = DST_OBSOLETE_FORCE_CHK;
      xdst->u.dst.flags |= DST_HOST;
      xdst->u.dst.lastuse = jiffies;
      xdst->u.dst.input = dst_discard_in;
      xdst->u.dst.output = inner->afinfo->output;
      // Here next points backwards, to the entry nearer the head, while child points towards the
      // wire. The MTU passes below and in bundle_refresh_mtu depend on it.
      xdst->u.dst.next = prev ? &prev->u.dst : nullptr;
      prev = xdst;
      header_len += x->props.header_len;
      if (x->type->flags & XFRM_TYPE_NON_FRAGMENT) nfheader_len += x->props.header_len;
      trailer_len += x->props.trailer_len;
    }
  }
  // The reference left over from the last round goes to the final child pointer; path borrows the
  // same route without a hold.
  prev->u.dst.child = dst;
  first->u.dst.path = dst;
  if (!dst->dev) {
    err = -ENODEV;
    // All states belong to entries by now, so the cleanup must not put any of them a second time.
    i = nx;
    goto free_dst;
  }
  afinfo = xfrm_policy_family_get(policy->selector.family);
  err = afinfo->init_path(first, dst, nfheader_len);
  if (err) {
    i = nx;
    goto free_dst;
  }
  // MTUs from the last entry back to the head.
  for (dst_entry *e = &prev->u.dst; e; e = e->next) {
    xfrm_dst *xd = dst_to_xfrm_dst(e);
    // An entry's MTU depends on its child's, so the walk has to start at the end. If the ordinary
    // route allows 1500 and the last state leaves 1438 for payload, the entry before it starts
    // from 1438. The two cached values let xfrm_bundle_valid notice later changes.
    u32 mtu = dst_mtu(e->child);
    xd->child_mtu_cached = mtu;
    mtu = xfrm_state_payload_mtu((xfrm_state *)e->xfrm, (int)mtu);
    u32 rmtu = dst_mtu(xd->route);
    xd->route_mtu_cached = rmtu;
    if (rmtu < mtu) mtu = rmtu;
    u32 *m = dst_metrics_write_ptr(e);
    if (m) m[RTAX_MTU - 1] = mtu;
  }
  for (dst_entry *e = &first->u.dst; e != dst; e = e->child) {
    xfrm_dst *xd = dst_to_xfrm_dst(e);
    err = afinfo->fill_dst(xd, dst->dev, fl);
    if (err) {
      i = nx;
      goto free_dst;
    }
    // Each entry records the room needed from itself outwards. With state headers of 20 and 30
    // bytes, the head gets 50 and the second entry 30.
    e->header_len = (u16)header_len;
    e->trailer_len = (u16)trailer_len;
    header_len -= ((xfrm_state *)e->xfrm)->props.header_len;
    trailer_len -= ((xfrm_state *)e->xfrm)->props.trailer_len;
  }
  return first;

put_states:
  // States below i are released with their entries, the remaining ones here.
  for (int j = i; j < nx; j++) xfrm_state_put(xfrm[j]);
  if (first) __dst_free(&first->u.dst);
  return (xfrm_dst *)ERR_PTR(err);
free_dst:
  for (int j = i; j < nx; j++) xfrm_state_put(xfrm[j]);
  if (first) __dst_free(&first->u.dst);
  return (xfrm_dst *)ERR_PTR(err);
}

// Recomputes MTUs from last back to the head. Entries further in are unaffected, since sizes only
// propagate towards the head. The value written to one entry becomes the cached child MTU of the
// next.
void bundle_refresh_mtu(xfrm_dst *first, dst_entry *last) {
  u32 mtu = dst_to_xfrm_dst(last)->child_mtu_cached;
  for (;;) {
    xfrm_dst *xd = dst_to_xfrm_dst(last);
    mtu = xfrm_state_payload_mtu((xfrm_state *)last->xfrm, (int)mtu);
    if (mtu > xd->route_mtu_cached) mtu = xd->route_mtu_cached;
    u32 *m = dst_metrics_write_ptr(last);
    if (m) m[RTAX_MTU - 1] = mtu;
    if (last == &first->u.dst) break;
    last = last->next;
    dst_to_xfrm_dst(last)->child_mtu_cached = mtu;
  }
}

bool route_still_valid(dst_entry *d, u32 cookie) {
  // A route marked obsolete is valid only if its own check accepts it; without a check function it
  // counts as stale.
  if (d->obsolete) return d->ops->check && d->ops->check(d, cookie);
  return true;
}

void queue_purge(xfrm_policy *pol) {
  xfrm_policy_queue *pq = &pol->polq;
  spin_lock(&pq->hold_queue.lock);
  // Zero makes the next queued packet begin again at the minimum wait.
  pq->timeout = 0;
  // Unlocked first because skb_queue_purge takes the same lock itself.
  spin_unlock(&pq->hold_queue.lock);
  skb_queue_purge(&pq->hold_queue);
}

int decode_for_route(skbuff *skb, void *fl) {
  dst_entry *d = skb_dst(skb);
  return __xfrm_decode_session(skb, fl, d->ops->family, 0);
}

union any_flow {
  flow4 f4;
  flow6 f6;
};

notifier_block xfrm_dev_notifier = {.notifier_call = xfrm_netdev_event, .next = nullptr, .priority = 0};

}  // namespace

kmem_cache *xfrm_dst_cache_get() { return xfrm_dst_cache; }

xfrm_dst *xfrm_bundle_resolve_create(xfrm_policy **pols, int num_pols, const void *fl, u16 family,
                                     dst_entry *dst_orig) {
  xfrm_state *xfrm[XFRM_MAX_DEPTH];
  int err = tmpl_resolve(pols, num_pols, fl, xfrm, family);
  if (err <= 0) {
    // Null tells the caller that no transformation applies, as distinct from an error.
    if (err == 0) return nullptr;
    return (xfrm_dst *)ERR_PTR(err);
  }
  xfrm_dst *xdst = bundle_create(pols[0], xfrm, err, fl, dst_orig);
  // No states to put here, since bundle_create has dealt with them even when it fails.
  if (IS_ERR(xdst)) return xdst;
  xdst->num_xfrms = err;
  xdst->num_pols = num_pols;
  memcpy(xdst->pols, pols, sizeof(xfrm_policy *) * num_pols);
  // Only the first policy's generation is recorded, and only the head has num_pols set, so the
  // policy check in xfrm_bundle_valid concerns the head alone.
  xdst->policy_genid = (u32)__atomic_load_n(&pols[0]->genid, __ATOMIC_RELAXED);
  return xdst;
}

xfrm_dst *xfrm_bundle_placeholder(net_namespace *net, xfrm_lookup_ctx *ctx, const void *fl, int num_xfrms,
                                  u16 family) {
  xfrm_dst *xdst = xfrm_alloc_dst(net, family);
  if (IS_ERR(xdst)) return xdst;
  // Unless queueing is wanted and states are missing, the bare entry is enough. Its null route is
  // how the cache callbacks recognise it.
  if (!(ctx->flags & XFRM_LOOKUP_QUEUE) || net->xfrm.sysctl_larval_drop || num_xfrms <= 0) return xdst;
  dst_entry *dst = &xdst->u.dst, *dst1 = ctx->dst_orig;
  int err;
  xdst->route = dst1;
  // Two holds on the original route are taken in all, one for route and one for child; path
  // borrows.
  dst_hold(dst1);
  u32 *m = dst_metrics_write_ptr(dst);
  if (m) memcpy(m, dst_metrics_ptr(dst1), RTAX_MAX * sizeof(u32));
  dst->obsolete = DST_OBSOLETE_FORCE_CHK;
  dst->flags |= DST_HOST | DST_XFRM_QUEUE;
  dst->lastuse = jiffies;
  dst->input = dst_discard_in;
  dst->output = xfrm_bundle_queue_output;
  dst_hold(dst1);
  dst->child = dst1;
  dst->path = dst1;
  xfrm_policy_family_ops *afinfo = xfrm_policy_family_get(family);
  afinfo->init_path(xdst, dst1, 0);
  if (!dst1->dev) {
    err = -ENODEV;
    goto free;
  }
  err = afinfo->fill_dst(xdst, dst1->dev, fl);
  if (err) goto free;
  return xdst;
free:
  dst_destroy(dst);
  return (xfrm_dst *)ERR_PTR(err);
}

bool xfrm_bundle_valid(xfrm_dst *first) {
  dst_entry *dst = &first->u.dst, *last = nullptr;
  if (!route_still_valid(dst->path, first->path_cookie) || (dst->dev && !netif_running(dst->dev))) return false;
  // A queueing route has no states of its own to test, so a live path is all it needs.
  if (dst->flags & DST_XFRM_QUEUE) return true;
  for (; dst && dst->xfrm; dst = dst->child) {
    xfrm_dst *xd = dst_to_xfrm_dst(dst);
    auto *x = (xfrm_state *)dst->xfrm;
    if (x->km.state != XFRM_STATE_VALID) return false;
    if (xd->xfrm_genid != x->genid) return false;
    if (xd->num_pols > 0 && xd->policy_genid != (u32)__atomic_load_n(&xd->pols[0]->genid, __ATOMIC_RELAXED))
      return false;
    u32 mtu = dst_mtu(dst->child);
    if (xd->child_mtu_cached != mtu) {
      // The walk goes from the head inwards, so the last assignment leaves the innermost entry
      // whose MTU changed. A changed MTU does not make the bundle stale: everything from that
      // entry back to the head is recomputed below.
      last = dst;
      xd->child_mtu_cached = mtu;
    }
    if (!route_still_valid(xd->route, xd->route_cookie)) return false;
    mtu = dst_mtu(xd->route);
    if (xd->route_mtu_cached != mtu) {
      last = dst;
      xd->route_mtu_cached = mtu;
    }
  }
  if (last) bundle_refresh_mtu(first, last);
  return true;
}

dst_entry *xfrm_bundle_check(dst_entry *dst, u32) {
  // Only a negative mark, the forced check, leaves a bundle usable; a positive one means it has
  // been retired.
  if (dst->obsolete < 0 && xfrm_bundle_valid(dst_to_xfrm_dst(dst))) return dst;
  return nullptr;
}

unsigned xfrm_bundle_mtu(const dst_entry *dst) {
  u32 mtu = dst_metric(dst, RTAX_MTU);
  // An entry without an MTU metric falls back to the ordinary route at the end of the chain.
  return mtu ? mtu : dst_mtu(dst->path);
}

unsigned xfrm_bundle_advmss(const dst_entry *dst) { return dst_metric_advmss(dst->path); }

neighbour *xfrm_bundle_neigh_lookup(const dst_entry *dst, skbuff *skb, const void *daddr) {
  // The next hop on the wire is the final route's, not that of the flow's inner destination.
  return dst->path->ops->neigh_lookup(dst->path, skb, daddr);
}

dst_entry *xfrm_bundle_negative_advice(dst_entry *dst) {
  // Finished bundles carry the forced-check mark, so they are given up here and the sender looks
  // up a new one. The reference is released, and the caller must use the returned value from then
  // on.
  if (dst && dst->obsolete) {
    dst_release(dst);
    return nullptr;
  }
  return dst;
}

void xfrm_bundle_link_failure(skbuff *) {}

// Returning null makes the flow cache resolve again. That is wanted for a routeless entry that
// still lacks states, for a queueing route, so its flow moves on once states exist, and for a
// stale bundle. What is returned carries a reference for the caller.
flow_cache_object *xfrm_bundle_cache_get(flow_cache_object *flo) {
  xfrm_dst *xdst = container_of(flo, xfrm_dst, flo);
  dst_entry *dst = &xdst->u.dst;
  if (!xdst->route) {
    if (xdst->num_xfrms > 0) return nullptr;  // resolution must be tried again
  } else if (dst->flags & DST_XFRM_QUEUE) {
    return nullptr;
  } else if (!xfrm_bundle_valid(xdst)) {
    return nullptr;
  }
  dst_hold(dst);
  return flo;
}

bool xfrm_bundle_cache_check(flow_cache_object *flo) {
  xfrm_dst *xdst = container_of(flo, xfrm_dst, flo);
  return xdst->route && xfrm_bundle_valid(xdst);
}

void xfrm_bundle_cache_delete(flow_cache_object *flo) { __dst_free(&container_of(flo, xfrm_dst, flo)->u.dst); }

void xfrm_dst_ifdown(dst_entry *dst, net_device *dev) {
  // Starts at the child, so the entry passed in is not changed here, and stops at the first one
  // that is no transformation or uses another device.
  while ((dst = dst->child) && dst->xfrm && dst->dev == dev) {
    dst->dev = loopback_dev;
    // The device references move along with the pointers: one gained on loopback, one dropped on
    // the leaving device, per entry.
    dev_hold(dst->dev);
    dev_put(dev);
  }
}

void xfrm_garbage_collect(net_namespace *net) { flow_cache_flush_cpus(net); }
void xfrm_garbage_collect_later(net_namespace *net) { flow_cache_flush_deferred(net); }

int xfrm_netdev_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  // Cached bundles hold routes and devices, so they are flushed for the device's whole namespace
  // once it is down.
  if (event == NETDEV_DOWN) xfrm_garbage_collect(dev_net(dev));
  return NOTIFY_DONE;
}

int xfrm_bundle_queue_output(net_namespace *, sock *, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  xfrm_dst *xdst = dst_to_xfrm_dst(dst);
  xfrm_policy *pol = xdst->pols[0];
  xfrm_policy_queue *pq = &pol->polq;
  if (skb->fclone_state == SKB_FCLONE_ORIG && skb->sk) {
    skb_fclone_pair *fc = container_of(skb, skb_fclone_pair, skb1);
    // The packet's clone is still in use by the same socket, so an earlier copy has not left yet.
    // Queueing another would only duplicate it; it is dropped and reported as sent.
    if (__atomic_load_n(&fc->fclone_refs, __ATOMIC_RELAXED) > 1 && fc->skb2.sk == skb->sk) {
      kfree_skb(skb);
      return 0;
    }
  }
  // The comparison is strict, so a packet arriving at a length of 100 is still accepted and the
  // queue can reach 101.
  if (pq->hold_queue.qlen > XFRM_MAX_QUEUE_LEN) {
    kfree_skb(skb);
    return -EAGAIN;
  }
  // The packet will outlive the caller's context, so a borrowed route must become a counted
  // reference.
  skb_dst_force(skb);
  // The timer handler takes the same lock in softirq context; if it ran on this CPU while the lock
  // was held, it would spin forever.
  local_bh_disable();
  spin_lock(&pq->hold_queue.lock);
  if (!pq->timeout) pq->timeout = XFRM_QUEUE_TMO_MIN;
  unsigned long sched_next = jiffies + pq->timeout;
  // A pending timer owns one policy reference. Deleting it gives that up, and arming it again
  // below takes a new one, so the count stays at one. The earlier deadline wins: with 3 ticks left
  // and a timeout of 10, it still fires in 3, so steady traffic cannot postpone it.
  if (del_timer(&pq->hold_timer)) {
    if (time_before(pq->hold_timer.expires, sched_next)) sched_next = pq->hold_timer.expires;
    xfrm_pol_put(pol);
  }
  __skb_queue_tail(&pq->hold_queue, skb);
  if (!mod_timer(&pq->hold_timer, sched_next)) xfrm_pol_hold(pol);
  spin_unlock(&pq->hold_queue.lock);
  local_bh_enable();
  return 0;
}

// Enters with the policy reference the pending timer held, and every way out puts it. The first
// waiting packet serves as a probe for the whole queue.
void xfrm_policy_queue_timer(unsigned long data) {
  auto *pol = (xfrm_policy *)data;
  xfrm_policy_queue *pq = &pol->polq;
  any_flow fl;
  spin_lock(&pq->hold_queue.lock);
  skbuff *skb = skb_peek(&pq->hold_queue);
  if (!skb) {
    spin_unlock(&pq->hold_queue.lock);
    xfrm_pol_put(pol);
    return;
  }
  dst_entry *dst = skb_dst(skb);
  sock *sk = skb->sk;
  memset(&fl, 0, sizeof(fl));
  decode_for_route(skb, &fl);
  spin_unlock(&pq->hold_queue.lock);

  // The packet keeps its own route; this extra hold is for the lookup.
  dst_hold(dst->path);
  dst = xfrm_lookup(pol->net, dst->path, &fl, sk, 0);
  if (IS_ERR(dst)) {
    queue_purge(pol);
    xfrm_pol_put(pol);
    return;
  }
  if (dst->flags & DST_XFRM_QUEUE) {
    dst_release(dst);
    // Tested before doubling: from 10 the waits run up to 5120, which is still below 6000 and
    // becomes 10240. The firing after that discards the queue.
    if (pq->timeout >= XFRM_QUEUE_TMO_MAX) {
      queue_purge(pol);
      xfrm_pol_put(pol);
      return;
    }
    pq->timeout = pq->timeout << 1;
    // The rearmed timer gets its reference before this run's is put, so the policy cannot vanish
    // in between.
    if (!mod_timer(&pq->hold_timer, jiffies + pq->timeout)) xfrm_pol_hold(pol);
    xfrm_pol_put(pol);
    return;
  }
  // The probe's route only showed that states are ready. Packets may belong to different flows, so
  // each is looked up again below.
  dst_release(dst);

  // The packets move to a private list so that lookups and output run without the queue lock; a
  // packet sent to xfrm_bundle_queue_output again would need that lock.
  skb_queue list;
  skb_queue_head_init(&list);
  spin_lock(&pq->hold_queue.lock);
  pq->timeout = 0;
  while (skbuff *s = __skb_dequeue(&pq->hold_queue)) __skb_queue_tail(&list, s);
  spin_unlock(&pq->hold_queue.lock);

  while (skbuff *s = __skb_dequeue(&list)) {
    memset(&fl, 0, sizeof(fl));
    decode_for_route(s, &fl);
    dst_entry *d = skb_dst(s);
    dst_hold(d->path);
    d = xfrm_lookup(pol->net, d->path, &fl, s->sk, 0);
    // One failed lookup costs only this packet; the others go on.
    if (IS_ERR(d)) {
      kfree_skb(s);
      continue;
    }
    // The packet takes a new path through the stack, so netfilter state from its first pass is
    // cleared.
    nf_reset(s);
    // The old route goes only after the lookup, which started from its path. The packet then takes
    // over the reference on the new one.
    skb_dst_drop(s);
    skb_dst_set(s, d);
    (void)d->output(pol->net, s->sk, s);
  }
  xfrm_pol_put(pol);
}

void xfrm_bundle_setup() {
  xfrm_dst_cache = kmem_cache_create("xfrm_dst_cache", sizeof(xfrm_dst), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  // Without the cache no bundle could be allocated, and without the notifier bundles would keep
  // devices that are down, so either failure stops the boot.
  if (!xfrm_dst_cache) panic("IPsec: no bundle cache\n");
  if (register_netdevice_notifier(&xfrm_dev_notifier)) panic("IPsec: no device notifier\n");
}
