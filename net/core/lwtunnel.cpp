// The lightweight-tunnel registry: per encapsulation type, the operations
// that build, compare, dump and apply the encapsulation state routes carry.
// Slots are filled and cleared with compare-and-swap and read under RCU.
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/fib_rules.h>
#include <veska/ip_fib.h>
#include <veska/netdevice.h>
#include <veska/slab.h>

namespace {

const lwtunnel_encap_ops *lwtun_encaps[LWTUNNEL_ENCAP_MAX + 1];

// The route a buffer carries, counted or not.
dst_entry *skb_route(const skbuff *skb) { return (dst_entry *)(skb->route_ref & ~1ul); }

const lwtunnel_encap_ops *encap_ops(unsigned type) {
  return __atomic_load_n(&lwtun_encaps[type], __ATOMIC_ACQUIRE);
}

bool real_type(unsigned type) { return type > LWTUNNEL_ENCAP_NONE && type <= LWTUNNEL_ENCAP_MAX; }

}  // namespace

lwtunnel_state *lwtunnel_state_alloc(int encap_len) {
  return (lwtunnel_state *)kzalloc(sizeof(lwtunnel_state) + (size_t)encap_len, GFP_ATOMIC);
}

void lwtstate_put(lwtunnel_state *lws) {
  if (lws && __atomic_sub_fetch(&lws->refcnt, 1, __ATOMIC_ACQ_REL) == 0) kfree(lws);
}

int lwtunnel_encap_add_ops(const lwtunnel_encap_ops *ops, unsigned num) {
  if (num > LWTUNNEL_ENCAP_MAX) return -ERANGE;
  const lwtunnel_encap_ops *expected = nullptr;
  return __atomic_compare_exchange_n(&lwtun_encaps[num], &expected, ops, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED)
             ? 0
             : -1;
}

int lwtunnel_encap_del_ops(const lwtunnel_encap_ops *ops, unsigned num) {
  if (num == LWTUNNEL_ENCAP_NONE || num > LWTUNNEL_ENCAP_MAX) return -ERANGE;
  const lwtunnel_encap_ops *expected = ops;
  bool held = __atomic_compare_exchange_n(&lwtun_encaps[num], &expected, nullptr, false, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED);
  synchronize_net();
  return held ? 0 : -1;
}

int lwtunnel_build_state(net_device *dev, u16 encap_type, netlink_attr *encap, unsigned family, const void *cfg,
                         lwtunnel_state **lws) {
  if (!real_type(encap_type)) return -EINVAL;
  rcu_read_guard g;
  const lwtunnel_encap_ops *ops = encap_ops(encap_type);
  if (!ops || !ops->build_state) return -EOPNOTSUPP;
  return ops->build_state(dev, encap, family, cfg, lws);
}

int lwtunnel_fill_encap(skbuff *skb, lwtunnel_state *lwtstate) {
  if (!lwtstate || !real_type(lwtstate->type)) return 0;
  netlink_attr *nest = nla_nest_start(skb, RTA_ENCAP);
  if (!nest) return -EMSGSIZE;
  int ret = -EOPNOTSUPP;
  {
    rcu_read_guard g;
    const lwtunnel_encap_ops *ops = encap_ops(lwtstate->type);
    if (ops && ops->fill_encap) ret = ops->fill_encap(skb, lwtstate);
  }
  if (ret) goto nla_put_failure;
  nla_nest_end(skb, nest);
  ret = nla_put_u16(skb, RTA_ENCAP_TYPE, lwtstate->type);
  if (ret) goto nla_put_failure;
  return 0;
nla_put_failure:
  nla_nest_cancel(skb, nest);
  // A type that cannot describe itself adds nothing, and that is not an error.
  return ret == -EOPNOTSUPP ? 0 : ret;
}

int lwtunnel_get_encap_size(lwtunnel_state *lwtstate) {
  if (!lwtstate || !real_type(lwtstate->type)) return 0;
  rcu_read_guard g;
  const lwtunnel_encap_ops *ops = encap_ops(lwtstate->type);
  if (!ops || !ops->get_encap_size) return 0;
  return nla_total_size(ops->get_encap_size(lwtstate));
}

int lwtunnel_cmp_encap(lwtunnel_state *a, lwtunnel_state *b) {
  if (!a && !b) return 0;
  if (!a || !b || a->type != b->type) return 1;
  if (!real_type(a->type)) return 0;
  rcu_read_guard g;
  const lwtunnel_encap_ops *ops = encap_ops(a->type);
  return ops && ops->cmp_encap ? ops->cmp_encap(a, b) : 0;
}

// States of other types are never built; a packet that still reaches here
// with one has nowhere to go, so it is dropped rather than left to leak.
int lwtunnel_output(net_namespace *net, sock *sk, skbuff *skb) {
  dst_entry *dst = skb_route(skb);
  if (!dst) {
    kfree_skb(skb);
    return -EINVAL;
  }
  lwtunnel_state *lwtstate = dst->lwtstate;
  if (!lwtstate || !real_type(lwtstate->type)) {
    kfree_skb(skb);
    return 0;
  }
  int ret = -EOPNOTSUPP;
  {
    rcu_read_guard g;
    const lwtunnel_encap_ops *ops = encap_ops(lwtstate->type);
    if (ops && ops->output) ret = ops->output(net, sk, skb);
  }
  if (ret == -EOPNOTSUPP) kfree_skb(skb);
  return ret;
}

int lwtunnel_input(skbuff *skb) {
  dst_entry *dst = skb_route(skb);
  if (!dst) {
    kfree_skb(skb);
    return -EINVAL;
  }
  lwtunnel_state *lwtstate = dst->lwtstate;
  if (!lwtstate || !real_type(lwtstate->type)) {
    kfree_skb(skb);
    return 0;
  }
  int ret = -EOPNOTSUPP;
  {
    rcu_read_guard g;
    const lwtunnel_encap_ops *ops = encap_ops(lwtstate->type);
    if (ops && ops->input) ret = ops->input(skb);
  }
  if (ret == -EOPNOTSUPP) kfree_skb(skb);
  return ret;
}
