// Transform types and encapsulation modes register per address family into
// the family's operations; states bind to them at initialisation and hold
// their modules. Packet paths read the tables without locks: entries are
// published under the registry lock and stay alive through module references.
#include <veska/errno.h>
#include <veska/module.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/rcupdate.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/umh.h>
#include <veska/xfrm.h>
#include <veska/xfrm_internal.h>

namespace {

// The name goes through "%s" so that any percent sign in it is not read as a format.
int xfrm_request_module_default(const char *name) { return request_module("%s", name); }

}  // namespace

// Module loading goes through this pointer, so the loader can be replaced without touching
// type_get or xfrm_mode_get.
int (*xfrm_request_module)(const char *name) = xfrm_request_module_default;

namespace {

DEFINE_SPINLOCK(xfrm_state_afinfo_lock);
// Indexed by address family; a null slot means the family is not registered. Writers hold
// xfrm_state_afinfo_lock, which also covers the type and mode tables inside each entry.
xfrm_state_family_ops *xfrm_state_afinfo[XFRM_AF_MAX];

bool addr_equal(const xfrm_address *a, const xfrm_address *b, u16 family) {
  return family == AF_INET ? a->a4 == b->a4 : memcmp(a, b, 16) == 0;
}
bool addr_any(const xfrm_address *a, u16 family) {
  if (family == AF_INET) return a->a4 == 0;
  return (a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]) == 0;
}

// Returns the type with a reference on its module, which xfrm_type_put releases, or null. After a
// miss it asks for the module once and looks again, fetching the family entry afresh; a second
// miss is final.
const xfrm_transform_type *type_get(u8 proto, unsigned short family) {
  bool modload_attempted = false;
  for (;;) {
    xfrm_state_family_ops *afinfo = xfrm_state_family_get(family);
    if (!afinfo) return nullptr;
    const xfrm_transform_type *type = READ_ONCE(afinfo->type_map[proto]);
    // A module that refuses a reference is treated as if the type were not registered.
    if (type && !try_module_get(type->owner)) type = nullptr;
    xfrm_state_family_put(afinfo);
    if (type || modload_attempted) return type;
    char name[32];
    // Family comes before protocol: AF_INET (2) with ESP (50) asks for "xfrm-type-2-50".
    snprintf(name, sizeof name, "xfrm-type-%d-%d", family, proto);
    (void)xfrm_request_module(name);
    modload_attempted = true;
  }
}

// Weighs one state against the best so far for a template.
void state_candidate(xfrm_state *x, const void *fl, unsigned short family, xfrm_state **best,
                     int *acq_in_progress, int *error) {
  if (x->km.state == XFRM_STATE_VALID) {
    // A selector with family 0 places no limit on the flow.
    if (x->sel.family && !xfrm_flow_selector_match(&x->sel, fl, x->sel.family)) return;
    // A state that is less close to dying wins; between equals, the one added later wins, so
    // traffic moves to the newest keys.
    if (!*best || ((*best)->km.dying > x->km.dying) ||
        ((*best)->km.dying == x->km.dying && (*best)->curlft.add_time < x->curlft.add_time))
      *best = x;
  } else if (x->km.state == XFRM_STATE_ACQ) {
    *acq_in_progress = 1;
  } else if (x->km.state == XFRM_STATE_ERROR || x->km.state == XFRM_STATE_EXPIRED) {
    // A failed or expired state covering this flow records an error, which keeps
    // xfrm_state_resolve from starting a new acquire. A valid state found in the same search still
    // takes precedence.
    if (xfrm_flow_selector_match(&x->sel, fl, x->sel.family)) *error = -ESRCH;
  }
  (void)family;
}

}  // namespace

// A family has a single owner: a second registration gets -EEXIST and leaves the first in place.
int xfrm_state_register_afinfo(xfrm_state_family_ops *afinfo) {
  if (!afinfo) return -EINVAL;
  if (afinfo->family >= XFRM_AF_MAX) return -EAFNOSUPPORT;
  bh_guard g;
  spin_lock_guard l(&xfrm_state_afinfo_lock);
  if (xfrm_state_afinfo[afinfo->family]) return -EEXIST;
  rcu_assign_pointer(xfrm_state_afinfo[afinfo->family], afinfo);
  return 0;
}

// An empty slot counts as success, while a slot held by another entry gives -EINVAL and is left
// alone.
int xfrm_state_unregister_afinfo(xfrm_state_family_ops *afinfo) {
  if (!afinfo) return -EINVAL;
  if (afinfo->family >= XFRM_AF_MAX) return -EAFNOSUPPORT;
  int err = 0;
  {
    bh_guard g;
    spin_lock_guard l(&xfrm_state_afinfo_lock);
    xfrm_state_family_ops *cur = xfrm_state_afinfo[afinfo->family];
    if (cur) {
      if (cur != afinfo)
        err = -EINVAL;
      else
        xfrm_state_afinfo[afinfo->family] = nullptr;
    }
  }
  // Waits for readers inside RCU sections that may still hold the old pointer. It can sleep, so
  // the block above ends first to release the lock and re-enable bottom halves.
  synchronize_rcu();
  return err;
}

// Takes no reference, and returns null for an unknown or out-of-range family, so callers must test
// the result.
xfrm_state_family_ops *xfrm_state_family_get(unsigned int family) {
  if (family >= XFRM_AF_MAX) return nullptr;
  return READ_ONCE(xfrm_state_afinfo[family]);
}

// Empty because the matching get counts nothing; callers still pair the two.
void xfrm_state_family_put(xfrm_state_family_ops *) {}

// The family must be registered first. The slot is tested and filled under one hold of the lock,
// so two types cannot both claim a protocol.
int xfrm_register_type(const xfrm_transform_type *type, unsigned short family) {
  xfrm_state_family_ops *afinfo = xfrm_state_family_get(family);
  if (!afinfo) return -EAFNOSUPPORT;
  bh_guard g;
  spin_lock_guard l(&xfrm_state_afinfo_lock);
  if (afinfo->type_map[type->proto]) return -EEXIST;
  WRITE_ONCE(afinfo->type_map[type->proto], type);
  return 0;
}

int xfrm_unregister_type(const xfrm_transform_type *type, unsigned short family) {
  xfrm_state_family_ops *afinfo = xfrm_state_family_get(family);
  if (!afinfo) return -EAFNOSUPPORT;
  bh_guard g;
  spin_lock_guard l(&xfrm_state_afinfo_lock);
  // Only the registered type can clear its slot, so a caller whose registration failed cannot
  // remove another's entry.
  if (afinfo->type_map[type->proto] != type) return -ENOENT;
  WRITE_ONCE(afinfo->type_map[type->proto], nullptr);
  return 0;
}

void xfrm_type_put(const xfrm_transform_type *type) { module_put(type->owner); }

int xfrm_register_mode(xfrm_mode_handler *mode, int family) {
  if (mode->encap >= XFRM_MODE_MAX) return -EINVAL;
  xfrm_state_family_ops *afinfo = xfrm_state_family_get((unsigned)family);
  if (!afinfo) return -EAFNOSUPPORT;
  bh_guard g;
  spin_lock_guard l(&xfrm_state_afinfo_lock);
  if (afinfo->mode_map[mode->encap]) return -EEXIST;
  // A registered mode pins the family's module until xfrm_unregister_mode puts it. Taking the
  // reference before the slot is written means that a failure leaves the table unchanged.
  if (!try_module_get(afinfo->owner)) return -ENOENT;
  mode->afinfo = afinfo;
  WRITE_ONCE(afinfo->mode_map[mode->encap], mode);
  return 0;
}

int xfrm_unregister_mode(xfrm_mode_handler *mode, int family) {
  if (mode->encap >= XFRM_MODE_MAX) return -EINVAL;
  xfrm_state_family_ops *afinfo = xfrm_state_family_get((unsigned)family);
  if (!afinfo) return -EAFNOSUPPORT;
  bh_guard g;
  spin_lock_guard l(&xfrm_state_afinfo_lock);
  if (afinfo->mode_map[mode->encap] != mode) return -ENOENT;
  WRITE_ONCE(afinfo->mode_map[mode->encap], nullptr);
  module_put(afinfo->owner);
  return 0;
}

// Works like type_get: one module request after a miss, then a final look. The caller owns a
// reference on the mode's module and returns it with xfrm_mode_put.
xfrm_mode_handler *xfrm_mode_get(unsigned int encap, int family) {
  if (encap >= XFRM_MODE_MAX) return nullptr;
  bool modload_attempted = false;
  for (;;) {
    xfrm_state_family_ops *afinfo = xfrm_state_family_get((unsigned)family);
    if (!afinfo) return nullptr;
    xfrm_mode_handler *mode = READ_ONCE(afinfo->mode_map[encap]);
    if (mode && !try_module_get(mode->owner)) mode = nullptr;
    xfrm_state_family_put(afinfo);
    if (mode || modload_attempted) return mode;
    char name[32];
    snprintf(name, sizeof name, "xfrm-mode-%d-%d", family, encap);
    (void)xfrm_request_module(name);
    modload_attempted = true;
  }
}

void xfrm_mode_put(xfrm_mode_handler *mode) { module_put(mode->owner); }

// Binds the state to its modes, type and replay variant. References are stored in x as they are
// gained, and a later failure returns with them still there, so they stay with the state and are
// not put here.
int __xfrm_init_state(xfrm_state *x, bool init_replay) {
  unsigned short family = x->props.family;
  xfrm_state_family_ops *afinfo = xfrm_state_family_get(family);
  if (!afinfo) return -EAFNOSUPPORT;
  int err = 0;
  if (afinfo->init_flags) err = afinfo->init_flags(x);
  xfrm_state_family_put(afinfo);
  if (err) return err;

  if (x->sel.family != 0) {
    xfrm_mode_handler *inner = xfrm_mode_get(x->props.mode, x->sel.family);
    if (!inner) return -EPROTONOSUPPORT;
    // Only a tunnel can carry one family inside another; other modes need the selector and the
    // state to share a family.
    if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL) && family != x->sel.family) {
      xfrm_mode_put(inner);
      return -EPROTONOSUPPORT;
    }
    x->inner_mode = inner;
  } else {
    xfrm_mode_handler *inner = xfrm_mode_get(x->props.mode, family);
    if (!inner) return -EPROTONOSUPPORT;
    // With no family in the selector, the inner packet may be of either family, which only a
    // tunnel mode allows.
    if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL)) {
      xfrm_mode_put(inner);
      return -EPROTONOSUPPORT;
    }
    x->inner_mode = inner;
    // The other family's mode is a bonus: an AF_INET state also tries AF_INET6, and if that mode
    // is absent or not a tunnel, initialisation continues without it.
    int iafamily = family == AF_INET ? AF_INET6 : AF_INET;
    xfrm_mode_handler *iaf = xfrm_mode_get(x->props.mode, iafamily);
    if (iaf) {
      if (iaf->flags & XFRM_MODE_FLAG_TUNNEL)
        x->inner_mode_iaf = iaf;
      else
        xfrm_mode_put(iaf);
    }
  }

  // The type is chosen by the state's own family, that of the outer header, not by the selector's.
  x->type = type_get(x->id.proto, family);
  if (!x->type) return -EPROTONOSUPPORT;
  err = x->type->init_state(x);
  if (err) return err;

  x->outer_mode = xfrm_mode_get(x->props.mode, family);
  if (!x->outer_mode) return -EPROTONOSUPPORT;

  if (init_replay) {
    err = xfrm_init_replay(x);
    if (err) return err;
  }
  // Set last, because state_candidate picks only valid states and must not choose one that is half
  // bound.
  x->km.state = XFRM_STATE_VALID;
  return 0;
}

int xfrm_init_state(xfrm_state *x) { return __xfrm_init_state(x, true); }

// Finds the best state for a template or asks key managers to create one. A returned state carries
// a reference for the caller. On null, *err holds the reason; -EAGAIN means that an acquire is
// already in progress.
xfrm_state *xfrm_state_resolve(const xfrm_address *daddr, const xfrm_address *saddr, const void *fl,
                               xfrm_policy_template *tmpl, xfrm_policy *pol, int *err,
                               unsigned short family) {
  (void)family;
  net_namespace *net = pol->net;
  netns_ipsec *nx = &net->xfrm;
  unsigned short encap_family = tmpl->encap_family;
  u32 mark = pol->mark.v & pol->mark.m;
  xfrm_state *best = nullptr;
  int acquire_in_progress = 0;
  int error = 0;
  static const xfrm_address any_addr = {};
  bh_guard g;

  // Filters one hash bucket down to states that fit the template, then lets state_candidate rank
  // them. The wildcard pass skips the source comparison, since it searches the bucket of the zero
  // source address.
  auto scan = [&](const xfrm_address *hsaddr, bool wildcard) {
    hlist_node *n;
    hlist_for_each(n, nx->state_bydst + xfrm_dst_hash(net, daddr, hsaddr, tmpl->reqid, encap_family)) {
      xfrm_state *x = container_of(n, xfrm_state, bydst);
      if (x->props.family != encap_family || x->props.reqid != tmpl->reqid ||
          (mark & x->mark.m) != x->mark.v || (x->props.flags & XFRM_STATE_WILDRECV) ||
          !addr_equal(&x->id.daddr, daddr, encap_family) || tmpl->mode != x->props.mode ||
          tmpl->proto != x->id.proto || (tmpl->spi.raw && tmpl->spi != x->id.spi))
        continue;
      if (!wildcard && !(addr_equal(&x->props.saddr, saddr, encap_family) || addr_any(saddr, encap_family) ||
                         addr_any(&x->props.saddr, encap_family)))
        continue;
      state_candidate(x, fl, family, &best, &acquire_in_progress, &error);
    }
  };
  scan(saddr, false);
  // A pending acquire also stops the second pass, so the flow waits for the negotiation already
  // begun.
  if (!best && !acquire_in_progress) scan(&any_addr, true);

  xfrm_state *x = best;
  if (!x && !error && !acquire_in_progress) {
    // A state that already owns the requested SPI but failed the filters cannot be duplicated, so
    // this ends in -EEXIST. The lookup's reference is put at once, as only existence matters.
    if (tmpl->spi.raw) {
      xfrm_state *x0 = xfrm_state_find_spi_locked(net, mark, daddr, tmpl->spi, tmpl->proto, encap_family);
      if (x0) {
        xfrm_state_put(x0);
        *err = -EEXIST;
        return nullptr;
      }
    }
    xfrm_km_event c = {.data = 0, .seq = 0, .portid = 0, .event = XFRM_MSG_ACQUIRE, .net = net};
    // With no key manager to answer, the search fails before a placeholder is allocated.
    if (!km_is_alive(&c)) {
      *err = -ESRCH;
      return nullptr;
    }
    x = xfrm_state_alloc(net);
    if (!x) {
      *err = -ENOMEM;
      return nullptr;
    }
    // The selector describes the inner flow and uses its family, while the addresses and other
    // properties use the encapsulation family; the two differ for cross-family tunnels.
    xfrm_state_family_ops *fam = xfrm_state_family_get(family);
    if (fam && fam->init_tempsel) fam->init_tempsel(&x->sel, fl);
    xfrm_state_family_ops *efam = xfrm_state_family_get(encap_family);
    if (efam && efam->init_temprop) efam->init_temprop(x, tmpl, daddr, saddr);
    x->mark = pol->mark;
    // Zero means a manager took the request. The placeholder is then hashed in the ACQ state, so
    // later packets of the flow find it and do not send another request.
    if (km_query(x, tmpl, pol) == 0) {
      x->km.state = XFRM_STATE_ACQ;
      list_add(&x->km.all, &nx->state_all);
      hlist_head *b = nx->state_bydst + xfrm_dst_hash(net, daddr, saddr, tmpl->reqid, encap_family);
      // Must be read before the insertion below, after which the bucket is never empty.
      bool collision = !hlist_empty(b);
      hlist_add_head(&x->bydst, b);
      hlist_add_head(&x->bysrc, nx->state_bysrc + xfrm_src_hash(net, daddr, saddr, encap_family));
      if (x->id.spi.raw)
        hlist_add_head(&x->byspi, nx->state_byspi +
                                      xfrm_spi_hash(net, &x->id.daddr, x->id.spi, x->id.proto, encap_family));
      // The placeholder gets a limited life, so an unanswered request does not block the flow for
      // good.
      x->lft.hard_add_expires_seconds = nx->sysctl_acq_expires;
      xfrm_state_start_lifetime(x, nx->sysctl_acq_expires);
      nx->state_num++;
      xfrm_state_hash_grow_check(net, collision);
      // The database keeps the allocation's reference; the caller gets one.
      xfrm_state_hold(x);
      *err = 0;
      return x;
    }
    // The placeholder was never hashed, so marking it dead and dropping the allocation's reference
    // is all the cleanup needed.
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    *err = -ESRCH;
    return nullptr;
  }
  if (x) {
    xfrm_state_hold(x);
    *err = 0;
    return x;
  }
  *err = error ? error : -EAGAIN;
  return nullptr;
}

// The type's own calculation is used only while the state is valid. Otherwise just the header
// length is subtracted: an mtu of 1500 with a 20-byte header gives 1480.
u32 xfrm_state_payload_mtu(xfrm_state *x, int mtu) {
  bh_guard g;
  if (x->km.state == XFRM_STATE_VALID && x->type && x->type->get_mtu) return x->type->get_mtu(x, mtu);
  return (u32)(mtu - x->props.header_len);
}
