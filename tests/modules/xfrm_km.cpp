// vtest_xfrm_km: a key manager for the board tests. It answers requests of
// its own format (xfrm_km_msg.h) on a netlink kernel socket of protocol 6,
// installed as the namespace's key-manager event socket, and sends acquires,
// expiries and replay notices to group 5. Requests need CAP_NET_ADMIN.
// Per-socket policies are compiled from option data in its policy record.
// Uses the kernel's own headers.
#define VMOD_KERNEL_HEADERS
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <veska/xfrm.h>
#include <vmod.h>
#include <xfrm_km_msg.h>

namespace {

sock *nlsk;

// Ports and masks arrive in network order already, so be16{} wraps the raw value without swapping
// it: port 80 stays the bytes 00 50. Only named fields are written, so the caller supplies a
// zeroed target if the rest matters.
void copy_sel(xfrm_flow_selector *d, const xkm::selector &s) {
  memcpy(&d->daddr, &s.daddr, 16);
  memcpy(&d->saddr, &s.saddr, 16);
  d->dport = be16{s.dport};
  d->dport_mask = be16{s.dport_mask};
  d->sport = be16{s.sport};
  d->sport_mask = be16{s.sport_mask};
  d->family = s.family;
  d->prefixlen_d = s.prefixlen_d;
  d->prefixlen_s = s.prefixlen_s;
  d->proto = s.proto;
  d->ifindex = s.ifindex;
  d->user = s.user;
}

// The reverse of copy_sel, except that user is not carried back and reads 0. The memset also
// clears the padding, as the whole record is copied into a message.
void put_sel(xkm::selector *d, const xfrm_flow_selector &s) {
  memset(d, 0, sizeof(*d));
  memcpy(&d->daddr, &s.daddr, 16);
  memcpy(&d->saddr, &s.saddr, 16);
  d->dport = s.dport.raw;
  d->dport_mask = s.dport_mask.raw;
  d->sport = s.sport.raw;
  d->sport_mask = s.sport_mask.raw;
  d->family = s.family;
  d->prefixlen_d = s.prefixlen_d;
  d->prefixlen_s = s.prefixlen_s;
  d->proto = s.proto;
  d->ifindex = s.ifindex;
}

// A zero byte or packet limit in a request means no limit and becomes XFRM_INF, while 5000 stays
// 5000. The times in seconds are passed on as they are, zero included.
void copy_lft(xfrm_lifetime_limits *d, const xkm::lifetime &l) {
  d->soft_byte_limit = l.soft_bytes ? l.soft_bytes : XFRM_INF;
  d->hard_byte_limit = l.hard_bytes ? l.hard_bytes : XFRM_INF;
  d->soft_packet_limit = l.soft_packets ? l.soft_packets : XFRM_INF;
  d->hard_packet_limit = l.hard_packets ? l.hard_packets : XFRM_INF;
  d->soft_add_expires_seconds = l.soft_add;
  d->hard_add_expires_seconds = l.hard_add;
  d->soft_use_expires_seconds = l.soft_use;
  d->hard_use_expires_seconds = l.hard_use;
}

int valid_proto(u8 p) { return p == 50 || p == 51 || p == 108; }

// A policy from its record; errors as negated numbers through *err.
xfrm_policy *policy_from(const xkm::policy &m, int *err) {
  *err = -EINVAL;
  // Everything is checked before the allocation, so these returns have nothing to release. The
  // bound of 6 is the size of the record's t array, which both loops index by ntmpl.
  if (m.ntmpl > 6 || (m.sel.family != AF_INET && m.sel.family != AF_INET6)) return nullptr;
  for (int i = 0; i < m.ntmpl; i++)
    if (!valid_proto(m.t[i].proto) || (m.t[i].mode != 0 && m.t[i].mode != 1)) return nullptr;
  xfrm_policy *p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
  if (!p) {
    *err = -ENOMEM;
    return nullptr;
  }
  copy_sel(&p->selector, m.sel);
  copy_lft(&p->lft, m.lft);
  p->priority = m.priority;
  p->index = m.index;
  p->mark = {m.mark_v, m.mark_m};
  p->action = m.action;
  p->family = m.sel.family;
  p->xfrm_nr = m.ntmpl;
  for (int i = 0; i < m.ntmpl; i++) {
    xfrm_policy_template *t = &p->xfrm_vec[i];
    memcpy(&t->daddr, &m.t[i].daddr, 16);
    memcpy(&t->saddr, &m.t[i].saddr, 16);
    t->spi = be32{m.t[i].spi};
    t->reqid = m.t[i].reqid;
    t->proto = m.t[i].proto;
    t->mode = m.t[i].mode;
    t->optional = m.t[i].optional;
    // The record has no family per template, so each takes the selector's: an IPv6 selector gets
    // IPv6 templates.
    t->encap_family = m.sel.family;
    // All bits set in the masks, so a template does not restrict which algorithms a matching state
    // may use.
    t->aalgos = t->ealgos = t->calgos = ~0u;
  }
  *err = 0;
  // The caller owns the reference from the allocation and has to drop it or hand it on.
  return p;
}

// Sends one record as one netlink message. The buffer is sized for exactly this header and
// payload, so nlmsg_put has room; a 12-byte sad_info takes 16 + 12 = 28 bytes. netlink_unicast
// consumes the buffer whether or not it delivers it, so there is no free here. The last argument 0
// lets it wait for room at the receiver, so callers must be able to sleep.
int send_to(u32 portid, u32 seq, int type, const void *data, int len) {
  skbuff *skb = alloc_skb((unsigned)nlmsg_total_size(len), GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, len, 0);
  memcpy(nlmsg_data(nlh), data, (size_t)len);
  return netlink_unicast(nlsk, skb, portid, 0);
}

// Events are best effort: with no socket, no listener or no memory the event is dropped and the
// caller is not told. The allocation is atomic because the framework can report from timers and
// the packet path, where sleeping is not allowed. Port 0 as the sender means that no listener is
// left out.
void broadcast(int type, const void *data, int len) {
  if (!nlsk || !netlink_has_listeners(nlsk, xkm::GROUP_EVENTS)) return;
  skbuff *skb = alloc_skb((unsigned)nlmsg_total_size(len), GFP_ATOMIC);
  if (!skb) return;
  nlmsghdr *nlh = nlmsg_put(skb, 0, 0, type, len, 0);
  memcpy(nlmsg_data(nlh), data, (size_t)len);
  (void)netlink_broadcast(nlsk, skb, 0, xkm::GROUP_EVENTS, GFP_ATOMIC);
}

void fill_policy_info(xkm::policy_info *i, xfrm_policy *p, int dir) {
  memset(i, 0, sizeof(*i));
  put_sel(&i->sel, p->selector);
  i->index = p->index;
  i->priority = p->priority;
  i->dir = (u8)dir;
  i->action = p->action;
  i->ntmpl = p->xfrm_nr;
}

void fill_state_info(xkm::state_info *i, xfrm_state *x) {
  memset(i, 0, sizeof(*i));
  memcpy(&i->daddr, &x->id.daddr, 16);
  memcpy(&i->saddr, &x->props.saddr, 16);
  i->spi = x->id.spi.raw;
  i->reqid = x->props.reqid;
  i->family = x->props.family;
  i->proto = x->id.proto;
  i->mode = x->props.mode;
  i->state = x->km.state;
  i->replay_window = x->props.replay_window;
  // A state with an extended replay record keeps its counters there, and x->replay is not the one
  // in use. km_notify makes the same choice.
  if (x->replay_esn) {
    i->oseq = x->replay_esn->oseq;
    i->iseq = x->replay_esn->seq;
  } else {
    i->oseq = x->replay.oseq;
    i->iseq = x->replay.seq;
  }
  i->replay = x->stats.replay;
  // This statistic counts packets that fell outside the window; the window's size is
  // props.replay_window, copied above.
  i->out_of_window = x->stats.replay_window;
  i->integrity = x->stats.integrity_failed;
  i->bytes = x->curlft.bytes;
  i->packets = x->curlft.packets;
}

// Carries the request's port, sequence number and type through the walkers' void pointer, so that
// each answer can be matched to its request.
struct dump_ctx {
  u32 portid, seq;
  int type;
};

// Serves as the walk callback of POLICY_LIST and as the single answer of POLICY_GET. The result of
// the send is ignored and 0 returned, because a nonzero value would end the walk.
int dump_policy(xfrm_policy *p, int dir, int, void *data) {
  auto *c = (dump_ctx *)data;
  xkm::policy_info i;
  fill_policy_info(&i, p, dir);
  (void)send_to(c->portid, c->seq, c->type, &i, sizeof i);
  return 0;
}

int dump_state(xfrm_state *x, int, void *data) {
  auto *c = (dump_ctx *)data;
  xkm::state_info i;
  fill_state_info(&i, x);
  (void)send_to(c->portid, c->seq, c->type, &i, sizeof i);
  return 0;
}

// An algorithm record from a request's name and key (lengths in bytes).
xfrm_algo_record *algo_from(const char (&name)[24], const u8 *key, u32 len, u32 max, u32 trunc_bits) {
  bool terminated = false;
  // The name field need not end in a zero byte, and later users read it as a string, so a name
  // filling all 24 bytes is refused.
  for (char c : name) terminated |= c == 0;
  if (len > max || !terminated) return nullptr;
  auto *a = (xfrm_algo_record *)kzalloc(sizeof(xfrm_algo_record) + len, GFP_KERNEL);
  if (!a) return nullptr;
  memcpy(a->alg_name, name, sizeof name);
  // Requests count key bytes, the kernel's record counts bits: a 32-byte key is stored as 256.
  a->alg_key_len = len * 8;
  a->alg_trunc_len = trunc_bits;
  memcpy(a->alg_key, key, len);
  return a;
}

// Builds a state ready for insertion, holding one reference that passes to the caller. On failure
// it returns null with the reason in *err, and anything already attached to the state is left to
// its release.
xfrm_state *state_from(const xkm::state &m, int *err) {
  *err = -EINVAL;
  if (!valid_proto(m.proto) || (m.family != AF_INET && m.family != AF_INET6)) return nullptr;
  xfrm_state *x = xfrm_state_alloc(&init_net);
  if (!x) {
    *err = -ENOMEM;
    return nullptr;
  }
  memcpy(&x->id.daddr, &m.daddr, 16);
  memcpy(&x->props.saddr, &m.saddr, 16);
  x->id.spi = be32{m.spi};
  x->id.proto = m.proto;
  x->props.family = m.family;
  x->props.reqid = m.reqid;
  x->props.mode = m.mode;
  x->props.replay_window = m.replay_window;
  x->props.flags = m.flags;
  if (m.has_sel) {
    copy_sel(&x->sel, m.sel);
  } else {
    // The any-selector of the state's own family.
    x->sel.family = m.family;
  }
  copy_lft(&x->lft, m.lft);
  if (m.has_encap) {
    x->encap = (xfrm_encap_template *)kzalloc(sizeof(xfrm_encap_template), GFP_KERNEL);
    if (!x->encap) {
      // A state must be marked dead before its last reference goes, since the release code expects
      // that. The two failure paths below do the same.
      x->km.state = XFRM_STATE_DEAD;
      xfrm_state_put(x);
      *err = -ENOMEM;
      return nullptr;
    }
    x->encap->encap_type = m.encap_type;
    x->encap->encap_sport = be16{m.encap_sport};
    x->encap->encap_dport = be16{m.encap_dport};
    memcpy(&x->encap->encap_oa, &m.encap_oa, 16);
  }
  // An empty algorithm name means the state has none of that kind and is not an error. A name that
  // is present but rejected by algo_from fails the whole request.
  if ((m.ealg[0] && !(x->ealg = algo_from(m.ealg, m.ekey, m.ekey_len, sizeof m.ekey, 0))) ||
      (m.aalg[0] && !(x->aalg = algo_from(m.aalg, m.akey, m.akey_len, sizeof m.akey, m.atrunc_bits)))) {
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    *err = -EINVAL;
    return nullptr;
  }
  // Replay notices start from the namespace's defaults for age and sequence difference, as the
  // request has no fields for them.
  x->replay_maxage = init_net.xfrm.sysctl_aevent_etime;
  x->replay_maxdiff = init_net.xfrm.sysctl_aevent_rseqth;
  *err = xfrm_init_state(x);
  if (*err) {
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    return nullptr;
  }
  return x;
}

// Returns null when the payload is shorter than the record, and accepts a longer one. For the
// 24-byte state_id, 20 bytes give null and 28 are fine. The pointer is into the message itself, so
// it must not be kept after handle returns.
template <typename T>
const T *payload(nlmsghdr *nlh) {
  return nlmsg_len(nlh) >= (int)sizeof(T) ? (const T *)nlmsg_data(nlh) : nullptr;
}

// Runs once per request message. The return value becomes the error in the netlink
// acknowledgement, and as answers are sent before returning, they reach the client ahead of it.
int handle(skbuff *skb, nlmsghdr *nlh) {
  if (!netlink_net_capable(skb, CAP_NET_ADMIN)) return -EPERM;
  u32 portid = NETLINK_CB(skb).portid;
  dump_ctx ctx = {portid, nlh->nlmsg_seq, nlh->nlmsg_type};
  int err;
  switch (nlh->nlmsg_type) {
    case xkm::POLICY_ADD:
    case xkm::POLICY_UPDATE: {
      auto *m = payload<xkm::policy>(nlh);
      // The record has a fixed size, so a policy without templates still has to be sent with all
      // six slots.
      if (!m || m->dir > 2) return -EINVAL;
      xfrm_policy *p = policy_from(*m, &err);
      if (!p) return err;
      // The last argument asks for an exclusive insert: POLICY_ADD fails if a matching policy
      // exists, while POLICY_UPDATE replaces it.
      err = xfrm_policy_insert(m->dir, p, nlh->nlmsg_type == xkm::POLICY_ADD);
      // A policy that never got into the database is marked dead before the put below frees it.
      // After a successful insert the database has its own reference, and the put drops just ours.
      if (err) p->walk.dead = 1;
      xfrm_pol_put(p);
      return err;
    }
    case xkm::POLICY_DELETE:
    case xkm::POLICY_GET: {
      auto *m = payload<xkm::policy_id>(nlh);
      if (!m || m->dir > 2) return -EINVAL;
      bool del = nlh->nlmsg_type == xkm::POLICY_DELETE;
      xfrm_policy *p;
      err = 0;
      if (m->by_index) {
        // Passing del makes finding and unlinking one operation, so no other request can get in
        // between. Either way the policy comes back with a reference, dropped below.
        p = xfrm_policy_byid(&init_net, m->mark, 0, m->dir, m->index, del, &err);
      } else {
        // copy_sel writes field by field, so zeroing first gives the remaining bytes of the lookup
        // key a defined value.
        xfrm_flow_selector sel = {};
        copy_sel(&sel, m->sel);
        p = xfrm_policy_bysel_ctx(&init_net, m->mark, 0, m->dir, &sel, nullptr, del, &err);
      }
      if (!p) return err ? err : -ENOENT;
      if (!del) (void)dump_policy(p, m->dir, 0, &ctx);
      xfrm_pol_put(p);
      return 0;
    }
    case xkm::POLICY_FLUSH:
      return xfrm_policy_flush(&init_net, 0, true);
    case xkm::POLICY_LIST: {
      xfrm_policy_walker w;
      xfrm_policy_walk_init(&w, 0);
      err = xfrm_policy_walk(&init_net, &w, dump_policy, &ctx);
      // The walker lives on this stack and may be linked into the namespace's list, so it is taken
      // off even after a failed walk.
      xfrm_policy_walk_done(&w, &init_net);
      // The walk reports an empty database as -ENOENT; for a listing that is a success with no
      // entries.
      return err == -ENOENT ? 0 : err;
    }
    case xkm::SPD_INFO: {
      xfrm_spdinfo si;
      xfrm_spd_getinfo(&init_net, &si);
      xkm::spd_info o = {
          {si.incnt, si.outcnt, si.fwdcnt, si.inscnt, si.outscnt, si.fwdscnt, si.spdhcnt, si.spdhmcnt}};
      return send_to(portid, nlh->nlmsg_seq, nlh->nlmsg_type, &o, sizeof o) < 0 ? -ENOBUFS : 0;
    }
    case xkm::HASH_THRESH: {
      auto *m = payload<xkm::hash_thresh>(nlh);
      // The thresholds are prefix lengths and cannot exceed the address width: 32 is allowed for
      // IPv4, 33 is not.
      if (!m || m->lbits4 > 32 || m->rbits4 > 32 || m->lbits6 > 128 || m->rbits6 > 128) return -EINVAL;
      netns_ipsec *x = &init_net.xfrm;
      // The sequence lock lets readers see the four thresholds as one set. The rebuild is
      // requested after the unlock, when the new values are in place.
      write_seqlock(&x->hthresh_lock);
      x->hthresh_lbits4 = m->lbits4;
      x->hthresh_rbits4 = m->rbits4;
      x->hthresh_lbits6 = m->lbits6;
      x->hthresh_rbits6 = m->rbits6;
      write_sequnlock(&x->hthresh_lock);
      xfrm_policy_hash_rebuild(&init_net);
      return 0;
    }
    case xkm::STATE_ADD:
    case xkm::STATE_UPDATE: {
      auto *m = payload<xkm::state>(nlh);
      if (!m) return -EINVAL;
      xfrm_state *x = state_from(*m, &err);
      if (!x) return err;
      // The extra reference keeps x valid through the calls below. Counting from 1 at creation,
      // the hold makes 2; on success the creation reference belongs to the framework and the last
      // put drops ours, while on failure both puts run and the state is freed.
      xfrm_state_hold(x);
      err = nlh->nlmsg_type == xkm::STATE_ADD ? xfrm_state_add(x) : xfrm_state_update(x);
      if (err) {
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
      }
      xfrm_state_put(x);
      return err;
    }
    case xkm::STATE_DELETE:
    case xkm::STATE_GET: {
      auto *m = payload<xkm::state_id>(nlh);
      if (!m) return -EINVAL;
      xfrm_address d;
      memcpy(&d, &m->daddr, 16);
      // A found state comes with a reference, which the put below returns after a delete as well
      // as after a get.
      xfrm_state *x = xfrm_state_lookup(&init_net, 0, &d, be32{m->spi}, m->proto, m->family);
      if (!x) return -ESRCH;
      if (nlh->nlmsg_type == xkm::STATE_DELETE) {
        err = xfrm_state_delete(x);
      } else {
        err = dump_state(x, 0, &ctx);
      }
      xfrm_state_put(x);
      return err;
    }
    case xkm::STATE_FLUSH: {
      auto *m = payload<xkm::state_flush>(nlh);
      // The one request whose record may be missing: without it, states of all protocols are
      // flushed.
      return xfrm_state_flush(&init_net, m ? m->proto : IPSEC_PROTO_ANY, true);
    }
    case xkm::STATE_LIST: {
      xfrm_state_walker w;
      xfrm_state_walk_init(&w, 0, nullptr);
      err = xfrm_state_walk(&init_net, &w, dump_state, &ctx);
      xfrm_state_walk_done(&w, &init_net);
      return err == -ENOENT ? 0 : err;
    }
    case xkm::STATE_ALLOCSPI: {
      auto *m = payload<xkm::allocspi>(nlh);
      if (!m) return -EINVAL;
      // The range is checked first because xfrm_find_acq, called with its create argument set to
      // 1, may make a new state, which a bad range should not leave behind.
      err = verify_spi_info(m->proto, m->min, m->max);
      if (err) return err;
      xfrm_address d, s;
      memcpy(&d, &m->daddr, 16);
      memcpy(&s, &m->saddr, 16);
      xfrm_mark_rule mark = {0, 0};
      xfrm_state *x = xfrm_find_acq(&init_net, &mark, m->mode, m->reqid, m->proto, &d, &s, 1, m->family);
      if (!x) return -ENOENT;
      err = xfrm_alloc_spi(x, m->min, m->max);
      // The answer goes out after the SPI is assigned, so the client reads the chosen value from
      // its spi field.
      if (!err) (void)dump_state(x, 0, &ctx);
      xfrm_state_put(x);
      return err;
    }
    case xkm::SAD_INFO: {
      xfrmk_sadinfo si;
      xfrm_sad_getinfo(&init_net, &si);
      xkm::sad_info o = {si.sadcnt, si.sadhcnt, si.sadhmcnt};
      return send_to(portid, nlh->nlmsg_seq, nlh->nlmsg_type, &o, sizeof o) < 0 ? -ENOBUFS : 0;
    }
    default:
      return -EOPNOTSUPP;
  }
}

// One buffer can hold several requests; netlink_rcv_skb calls handle for each and sends the
// acknowledgements.
void km_input(skbuff *skb) { (void)netlink_rcv_skb(skb, handle); }

// ---- The framework's side ----

int km_notify(xfrm_state *x, const xfrm_km_event *c) {
  // For an expiry, c->data tells a hard one (nonzero) from a soft one (0). Events other than the
  // two handled here are accepted and ignored.
  if (c->event == XFRM_MSG_EXPIRE) {
    xkm::ev_expire e = {x->id.spi.raw, c->data};
    broadcast(xkm::EV_EXPIRE, &e, sizeof e);
  } else if (c->event == XFRM_MSG_NEWAE) {
    xkm::ev_replay e = {x->id.spi.raw, x->replay_esn ? x->replay_esn->seq : x->replay.seq,
                        x->replay_esn ? x->replay_esn->oseq : x->replay.oseq};
    broadcast(xkm::EV_REPLAY, &e, sizeof e);
  }
  return 0;
}

int km_acquire(xfrm_state *x, xfrm_policy_template *t, xfrm_policy *) {
  // An error tells the framework that this manager did not take the acquire, so it does not count
  // on an answer when nobody is listening.
  if (!nlsk || !netlink_has_listeners(nlsk, xkm::GROUP_EVENTS)) return -EINVAL;
  xkm::ev_acquire e = {};
  memcpy(&e.daddr, &x->id.daddr, 16);
  memcpy(&e.saddr, &x->props.saddr, 16);
  e.proto = x->id.proto;
  e.reqid = t->reqid;
  e.family = x->props.family;
  // The sequence number is stored in the state but not in the event. A client answers by
  // addresses, protocol and reqid, the values STATE_ALLOCSPI looks up by.
  x->km.seq = xfrm_get_acqseq();
  broadcast(xkm::EV_ACQUIRE, &e, sizeof e);
  return 0;
}

// *dir has two uses: the policy's direction on success, a negative error when the result is null.
xfrm_policy *km_compile(sock *, int, u8 *data, int len, int *dir) {
  if (len < (int)sizeof(xkm::policy)) {
    *dir = -EINVAL;
    return nullptr;
  }
  xkm::policy m;
  // The option data is a plain byte pointer with no promised alignment, so it is copied before its
  // fields are read.
  memcpy(&m, data, sizeof m);
  // Sockets have just in and out; direction 2, which handle accepts, is refused here.
  if (m.dir > 1) {
    *dir = -EINVAL;
    return nullptr;
  }
  int err;
  xfrm_policy *p = policy_from(m, &err);
  if (!p) {
    *dir = err;
    return nullptr;
  }
  *dir = m.dir;
  return p;
}

int km_notify_policy(xfrm_policy *p, int dir, const xfrm_km_event *c) {
  if (c->event != XFRM_MSG_POLEXPIRE) return 0;
  xkm::ev_polexpire e = {p->index, (u32)dir, c->data};
  broadcast(xkm::EV_POLEXPIRE, &e, sizeof e);
  return 0;
}

bool km_alive(const xfrm_km_event *) { return nlsk && netlink_has_listeners(nlsk, xkm::GROUP_EVENTS); }

// The framework links this record into its list through kms, so it must stay in place until
// xfrm_unregister_km.
xfrm_key_manager test_km = {
    .kms = {},
    .id = "vtest_xfrm_km",
    .notify = km_notify,
    .acquire = km_acquire,
    .compile_policy = km_compile,
    .new_mapping = nullptr,
    .notify_policy = km_notify_policy,
    .report = nullptr,
    .unused = nullptr,
    .is_alive = km_alive,
};

int __init xfrm_km_init() {
  netlink_kernel_cfg cfg = {};
  cfg.groups = 32;
  cfg.input = km_input;
  nlsk = netlink_kernel_create(&init_net, NETLINK_XFRM, &cfg);
  if (!nlsk) return -ENOMEM;
  // The socket is published before the manager is registered, so callbacks find it set from the
  // first call.
  WRITE_ONCE(init_net.xfrm.nlsk, nlsk);
  return xfrm_register_km(&test_km);
}

// The order matters: unregistering stops new callbacks, clearing the namespace's pointer stops new
// readers, and synchronize_rcu waits for those still using the old value. Only then can the socket
// be released.
void xfrm_km_exit() {
  (void)xfrm_unregister_km(&test_km);
  WRITE_ONCE(init_net.xfrm.nlsk, nullptr);
  synchronize_rcu();
  netlink_kernel_release(nlsk);
  nlsk = nullptr;
}

}  // namespace

MODULE_RECORD("vtest_xfrm_km", xfrm_km_init, xfrm_km_exit);
