// The inbound check: before delivery or forwarding, a packet must have come
// through the transformations its policy demands, every transformation it
// came through must have selected it, and a blocking policy rejects it.
// The policy for a flow is kept in the flow cache like output decisions.
#include <veska/errno.h>
#include <veska/flow6.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/request_sock.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/xfrm.h>

namespace {

// Its zero length ends each walk at once, so after __xfrm_policy_check substitutes it for a
// missing path, the later code needs no null test.
const secpath empty_secpath = {};

bool addr_equal(const xfrm_address *a, const xfrm_address *b, u16 family) {
  if (family == AF_INET) return a->a4 == b->a4;
  if (family == AF_INET6) return !memcmp(a->bytes, b->bytes, 16);
  return false;
}

bool addr_any(const xfrm_address *a, u16 family) {
  if (family == AF_INET) return a->a4 == 0;
  if (family == AF_INET6) return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
  return false;
}

// The index of the first state that is not transport mode, from start; -1
// when there is none.
int first_tunnel(const secpath *sp, int start) {
  for (int i = start; i < sp->len; i++)
    if (sp->xvec[i]->props.mode != XFRM_MODE_TRANSPORT) return i;
  return -1;
}

}  // namespace

// A false result means the packet can skip the full check. A socket's own inbound policy is tested
// first, so it forces the check even on a route marked DST_NOPOLICY.
bool xfrm_policy_check_needed(const sock *sk, int dir, const skbuff *skb) {
  // A connection request answers with its listener's policies.
  if (sk && sk->sk_state == TCP_NEW_SYN_RECV_STATE) sk = inet_reqsk(sk)->rsk_listener;
  if (sk && sk->sk_policy[XFRM_POLICY_IN]) return true;
  net_namespace *net = dev_net(skb->dev);
  dst_entry *dst = skb_dst(skb);
  if (dst && (dst->flags & DST_NOPOLICY)) return false;
  // The mask drops the reverse flag that dir may carry in bit 2. With no policies at all, a packet
  // with a security path still needs checking, because an unrequested tunnel is rejected.
  return net->xfrm.policy_count[dir & 3] || skb->security_path;
}

bool xfrm_state_fits_template(const xfrm_policy_template *tmpl, const xfrm_state *x, u16 family) {
  // A state used by tunnels can only satisfy an optional template, and then only the source
  // address is compared, in the template's own family; a zero template address accepts any source.
  if (__atomic_load_n(&x->tunnel_users, __ATOMIC_RELAXED) > 0) {
    if (!tmpl->optional) return false;
    if (tmpl->encap_family != AF_INET && tmpl->encap_family != AF_INET6) return false;
    return addr_any(&tmpl->saddr, tmpl->encap_family) ||
           addr_equal(&tmpl->saddr, &x->props.saddr, tmpl->encap_family);
  }
  if (tmpl->proto != x->id.proto) return false;
  // Zero in the template's SPI or reqid means any value; a nonzero one must match exactly.
  if (tmpl->spi.raw && tmpl->spi.raw != x->id.spi.raw) return false;
  if (tmpl->reqid && tmpl->reqid != x->props.reqid) return false;
  if (tmpl->mode != x->props.mode) return false;
  // The bound of 32 keeps the shift within the 32-bit mask. Protocols other than the four named
  // here pass whatever the mask says.
  bool algs_ok = tmpl->allalgs || (x->props.aalgo < 32 && (tmpl->aalgos & (1u << x->props.aalgo))) ||
                 !(tmpl->proto == IPPROTO_AH_XFRM || tmpl->proto == IPPROTO_ESP_XFRM ||
                   tmpl->proto == IPPROTO_COMP_XFRM || tmpl->proto == IPSEC_PROTO_ANY);
  if (!algs_ok) return false;
  if (x->props.mode != XFRM_MODE_TRANSPORT && !addr_any(&tmpl->saddr, family) &&
      !addr_equal(&tmpl->saddr, &x->props.saddr, family))
    return false;
  return true;
}

// Returns the index after the matching state, so the next template resumes there. Failure is -1
// when the path runs out, or -2 - idx when a non-transport state blocks the search: a mismatching
// tunnel at index 1 gives -3, which the caller turns back into 1.
int xfrm_template_accept(const xfrm_policy_template *tmpl, const secpath *sp, int start, u16 family) {
  // An optional transport template is satisfied without looking at the path, and consumes no
  // state.
  if (tmpl->optional && tmpl->mode == XFRM_MODE_TRANSPORT) return start;
  int result = tmpl->optional ? start : -1;
  for (int idx = start; idx < sp->len; idx++) {
    if (xfrm_state_fits_template(tmpl, sp->xvec[idx], family)) return idx + 1;
    if (sp->xvec[idx]->props.mode != XFRM_MODE_TRANSPORT) {
      if (result == -1) result = -2 - idx;
      break;
    }
  }
  return result;
}

// Called by the flow cache to fill or refresh an entry. The reference held for the stale entry is
// dropped first, whatever the new lookup finds.
flow_cache_object *xfrm_policy_flow_resolve(net_namespace *net, const void *fl, u16 family, u8 dir,
                                            flow_cache_object *oldflo, void *) {
  if (oldflo) xfrm_pol_put(container_of(oldflo, xfrm_policy, flo));
  xfrm_policy *pol = xfrm_policy_lookup_main(net, fl, family, dir);
  // The bare cast keeps null and error values intact; taking the address of the member would shift
  // them.
  if (IS_ERR_OR_NULL(pol)) return (flow_cache_object *)pol;
  // One reference stays with the cache, one goes to the caller.
  xfrm_pol_hold(pol);
  return &pol->flo;
}

// Returns 1 to let the packet through and 0 to reject it. Once a policy is found, each exit must
// put it.
int __xfrm_policy_check(sock *sk, int dir, skbuff *skb, u16 family) {
  net_namespace *net = dev_net(skb->dev);
  int reverse = dir & 4;
  dir &= 3;
  union {
    flow4 f4;
    flow6 f6;
  } fl;  // the decoder clears the family's key
  if (__xfrm_decode_session(skb, &fl, family, reverse) < 0) return 0;

  const secpath *sp = skb_secpath(skb);
  if (sp) {
    for (int i = sp->len - 1; i >= 0; i--)
      if (!xfrm_flow_selector_match(&sp->xvec[i]->sel, &fl, family)) return 0;
  }
  if (!sp) sp = &empty_secpath;

  xfrm_policy *pol = nullptr;
  if (sk && sk->sk_state == TCP_NEW_SYN_RECV_STATE) sk = inet_reqsk(sk)->rsk_listener;
  if (sk && sk->sk_policy[dir]) {
    pol = xfrm_socket_policy_lookup(sk, dir, &fl, family);
    if (IS_ERR(pol)) return 0;
  }
  if (!pol) {
    flow_cache_object *flo = flow_cache_lookup(net, &fl, family, (u8)dir, xfrm_policy_flow_resolve, nullptr);
    if (IS_ERR(flo)) return 0;
    if (flo) pol = container_of(flo, xfrm_policy, flo);
  }

  int xerr_idx = -1;
  if (!pol) {
    // Without a policy, a path of transport states alone is accepted, but any other mode is
    // refused.
    xerr_idx = first_tunnel(sp, 0);
    if (xerr_idx >= 0) goto reject_nopol;
    return 1;
  }
  pol->curlft.use_time = (u64)get_seconds();
  if (pol->action == XFRM_POLICY_ALLOW) {
    if (pol->xfrm_nr >= XFRM_MAX_DEPTH) {
      xfrm_pol_put(pol);
      return 0;
    }
    int k = 0;
    // Templates run from last to first while the path runs forward from 0, so the last template is
    // matched against the earliest states. k is the first state not yet consumed.
    for (int i = pol->xfrm_nr - 1; i >= 0; i--) {
      k = xfrm_template_accept(&pol->xfrm_vec[i], sp, k, family);
      if (k < 0) {
        // A plain -1 names no state, so xerr_idx stays -1 and no reject handler runs.
        if (k < -1) xerr_idx = -(2 + k);
        goto reject;
      }
    }
    // States left over after the last template may only be transport mode; an extra tunnel rejects
    // the packet.
    int t = first_tunnel(sp, k);
    if (t >= 0) {
      xerr_idx = t;
      goto reject;
    }
    xfrm_pol_put(pol);
    return 1;
  }
reject:
  if (xerr_idx >= 0 && xerr_idx < sp->len) {
    xfrm_state *x = sp->xvec[xerr_idx];
    if (x->type && x->type->reject) x->type->reject(x, skb, &fl);
  }
  xfrm_pol_put(pol);
  return 0;
// This exit is separate because there is no policy reference to put.
reject_nopol:
  if (xerr_idx < sp->len) {
    xfrm_state *x = sp->xvec[xerr_idx];
    if (x->type && x->type->reject) x->type->reject(x, skb, &fl);
  }
  return 0;
}
