// Routing netlink: the handler registry indexed by family and message type,
// the dispatcher behind the routing socket, the dump that walks every
// family, the send functions and the route attribute writers.
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/ip_fib.h>
#include <veska/jiffies.h>
#include <veska/mutex.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/panic.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_bridge.h>
#include <veska/rtnl_link.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tcp_cong.h>



namespace {

struct rtnl_handler_entry {
  rtnl_doit_func doit;
  rtnl_dumpit_func dumpit;
  rtnl_calcit_func calcit;
};
constexpr int RTM_NR_MSGTYPES = RTM_MAX_TYPE + 1 - RTM_BASE;

// One row per family, allocated at its first registration.
rtnl_handler_entry *rtnl_handler_table[RTNL_FAMILY_MAX + 1];

int rtm_msgindex(int msgtype) {
  int index = msgtype - RTM_BASE;
  // A type outside the table is a programming error of the registrant.
  BUG_ON(index < 0 || index >= RTM_NR_MSGTYPES);
  return index;
}

rtnl_handler_entry *handler_of(int family, int type) {
  if (family > RTNL_FAMILY_MAX || !rtnl_handler_table[family]) return nullptr;
  return &rtnl_handler_table[family][type - RTM_BASE];
}

template <typename F> F pick(int family, int type, F rtnl_handler_entry::*field) {
  rtnl_handler_entry *e = handler_of(family, type);
  if (e && e->*field) return e->*field;
  e = handler_of(0, type);
  return e ? e->*field : nullptr;
}

}  // namespace

rtnl_doit_func rtnl_get_doit(int family, int type) { return pick(family, type, &rtnl_handler_entry::doit); }
rtnl_dumpit_func rtnl_get_dumpit(int family, int type) { return pick(family, type, &rtnl_handler_entry::dumpit); }

int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                    rtnl_calcit_func calcit) {
  BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
  int msgindex = rtm_msgindex(msgtype);
  rtnl_handler_entry *tab = rtnl_handler_table[protocol];
  if (!tab) {
    tab = (rtnl_handler_entry *)kzalloc(RTM_NR_MSGTYPES * sizeof(rtnl_handler_entry), GFP_KERNEL);
    if (!tab) return -ENOBUFS;
    rtnl_handler_table[protocol] = tab;
  }
  if (doit) tab[msgindex].doit = doit;
  if (dumpit) tab[msgindex].dumpit = dumpit;
  if (calcit) tab[msgindex].calcit = calcit;
  return 0;
}

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, rtnl_calcit_func calcit) {
  if (__rtnl_register(protocol, msgtype, doit, dumpit, calcit) < 0)
    panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol, msgtype);
}

int rtnl_unregister(int protocol, int msgtype) {
  BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
  int msgindex = rtm_msgindex(msgtype);
  if (!rtnl_handler_table[protocol]) return -ENOENT;
  rtnl_handler_table[protocol][msgindex].doit = nullptr;
  rtnl_handler_table[protocol][msgindex].dumpit = nullptr;
  return 0;
}

void rtnl_unregister_all(int protocol) {
  BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
  kfree(rtnl_handler_table[protocol]);
  rtnl_handler_table[protocol] = nullptr;
}

static int rtnl_dump_all_families(skbuff *skb, netlink_dump_state *cb) {
  int idx;
  int s_idx = cb->family;
  if (s_idx == 0) s_idx = 1;
  int type = cb->nlh->nlmsg_type;
  for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
    if (idx < s_idx || idx == 17) continue;  // 17: the packet family has no routes
    rtnl_handler_entry *tab = rtnl_handler_table[idx];
    if (!tab || !tab[type - RTM_BASE].dumpit) continue;
    if (idx > s_idx) {
      memset(cb->args, 0, sizeof(cb->args));
      cb->prev_seq = 0;
      cb->seq = 0;
    }
    if (tab[type - RTM_BASE].dumpit(skb, cb)) break;
  }
  cb->family = (u16)idx;
  return (int)skb->len;
}

int rtnl_unicast(skbuff *skb, net_namespace *net, u32 pid) {
  int err = netlink_unicast(net->rtnl, skb, pid, 1);
  return err > 0 ? 0 : err;
}

void rtnl_notify(skbuff *skb, net_namespace *net, u32 pid, u32 group, nlmsghdr *nlh, gfp_t flags) {
  int report = nlh ? nlmsg_report(nlh) : 0;
  (void)nlmsg_notify(net->rtnl, skb, pid, group, report, flags);
}

int rtnl_group_send(skbuff *skb, net_namespace *net, u32 pid, unsigned group, int echo) {
  sock *rtnl = net->rtnl;
  NETLINK_CB(skb).dst_group = group;
  if (echo) skb_get(skb);
  (void)netlink_broadcast(rtnl, skb, pid, group, GFP_KERNEL);
  if (echo) return netlink_unicast(rtnl, skb, pid, 1);
  return 0;
}

void rtnl_set_sk_err(net_namespace *net, u32 group, int error) { (void)netlink_set_err(net->rtnl, 0, group, error); }

int rtnetlink_put_metrics(skbuff *skb, u32 *metrics) {
  netlink_attr *mx = nla_nest_start(skb, RTA_METRICS);
  if (!mx) return -ENOBUFS;
  bool any = false;
  for (int i = 0; i < (int)RTAX_MAX; i++) {
    if (!metrics[i]) continue;
    int err;
    if (i == RTAX_CC_ALGO - 1) {
      char tmp[16], *name = tcp_ca_get_name_by_key(metrics[i], tmp);
      if (!name) continue;
      err = nla_put_string(skb, i + 1, name);
    } else if (i == RTAX_FEATURES - 1) {
      err = nla_put_u32(skb, i + 1, metrics[i] & 0xf);
    } else {
      err = nla_put_u32(skb, i + 1, metrics[i]);
    }
    if (err) {
      nla_nest_cancel(skb, mx);
      return -EMSGSIZE;
    }
    any = true;
  }
  if (!any) {
    nla_nest_cancel(skb, mx);
    return 0;
  }
  return nla_nest_end(skb, mx);
}

int rtnl_put_cacheinfo(skbuff *skb, dst_entry *dst, u32 id, long expires, u32 error) {
  struct {
    u32 clntref, lastuse;
    s32 expires;
    u32 error, used, id, ts, tsage;
  } ci = {};
  static_assert(sizeof(ci) == 32);
  long age = (long)(jiffies - dst->lastuse);
  ci.clntref = (u32)__atomic_load_n(&dst->__refcnt, __ATOMIC_RELAXED);
  ci.lastuse = (u32)jiffies_to_clock_t(age < 0 ? 0 : age);
  ci.error = error;
  ci.used = (u32)dst->__use;
  ci.id = id;
  if (expires) {
    long clock = jiffies_to_clock_t(expires < 0 ? -expires : expires);
    if (clock > 0x7fffffff) clock = 0x7fffffff;
    ci.expires = (s32)(expires < 0 ? -clock : clock);
  }
  return nla_put(skb, 12, sizeof(ci), &ci);
}

static int rtnl_dispatch_msg(skbuff *skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  int type = nlh->nlmsg_type;
  if (type > RTM_MAX_TYPE) return -EOPNOTSUPP;
  // A header alone carries no family: nothing to do.
  if (nlh->nlmsg_len == NLMSG_HDRLEN) return 0;
  int family = ((const u8 *)nlmsg_data(nlh))[0];
  int kind = (type - RTM_BASE) & 3;

  if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
    rtnl_dumpit_func dumpit = rtnl_get_dumpit(family, type);
    if (!dumpit) return -EOPNOTSUPP;
    rtnl_calcit_func calcit = pick(family, type, &rtnl_handler_entry::calcit);
    u16 min_dump_alloc = calcit ? calcit(skb, nlh) : 0;
    // The dump takes the socket's callback mutex, which is this lock.
    rtnl_mutex_release();
    netlink_dump_control c = {.dump = dumpit, .done = nullptr, .data = nullptr, .module = nullptr,
                              .min_dump_alloc = min_dump_alloc};
    int err = netlink_dump_start(net->rtnl, skb, nlh, &c);
    rtnl_lock();
    return err;
  }
  if (kind != 2 && !netlink_net_capable(skb, CAP_NET_ADMIN)) return -EPERM;
  rtnl_doit_func doit = rtnl_get_doit(family, type);
  if (!doit) return -EOPNOTSUPP;
  return doit(skb, nlh);
}

static void rtnl_input(skbuff *skb) {
  rtnl_lock();
  (void)netlink_rcv_skb(skb, rtnl_dispatch_msg);
  rtnl_unlock();
}

static int rtnl_net_init(net_namespace *net) {
  netlink_kernel_cfg cfg = {
      .groups = RTNLGRP_MAX,
      .flags = NL_CFG_F_NONROOT_RECV,
      .input = rtnl_input,
      .cb_mutex = &rtnl_mutex,
      .bind = nullptr,
      .unbind = nullptr,
      .compare = nullptr,
  };
  sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, &cfg);
  if (!sk) return -ENOMEM;
  net->rtnl = sk;
  return 0;
}

static void rtnl_net_exit(net_namespace *net) {
  netlink_kernel_release(net->rtnl);
  net->rtnl = nullptr;
}

static pernet_ops rtnetlink_net_ops = {
    .list = {},
    .init = rtnl_net_init,
    .exit = rtnl_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

void rtnl_core_init() {
  if (register_pernet_subsys(&rtnetlink_net_ops)) panic("rtnetlink_init: cannot initialize rtnetlink\n");
  rtnl_register(0, RTM_GETADDR, nullptr, rtnl_dump_all_families, nullptr);
  rtnl_register(0, RTM_GETROUTE, nullptr, rtnl_dump_all_families, nullptr);
  rtnl_net_nsid_register();
  // Link messages and their notifier.
  rtnl_link_init();
  // Forwarding-table and bridge-link messages of the bridge family.
  rtnl_bridge_register();
}
