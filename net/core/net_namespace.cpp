// The single network namespace and the per-namespace operations. With one
// namespace there is nothing to initialise later, so operations are not
// kept on a list: their init runs for `init_net` when they register.
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/mutex.h>
#include <veska/net_namespace.h>
#include <veska/panic.h>
#include <veska/pid.h>
#include <veska/nsproxy.h>
#include <veska/sched.h>
#include <veska/spinlock.h>
#include <veska/err.h>
#include <veska/proc_fs.h>
#include <veska/rtnetlink.h>
#include <veska/netlink.h>
#include <veska/slab.h>
#include <veska/string.h>

net_namespace init_net = {
    .passive = 1,
    .count = 1,
    .list = LIST_HEAD_INIT(init_net.list),
    .exit_list = LIST_HEAD_INIT(init_net.exit_list),
    .user_ns = nullptr,
    .netns_ids = {},
    .proc_inum = 0,
    .proc_net = nullptr,
    .proc_net_stat = nullptr,
    .gen = nullptr,
    .dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
    .dev_name_head = nullptr,
    .dev_index_head = nullptr,
    .ifindex = 0,
    .dev_base_seq = 1,
    .dev_unreg_count = 0,
    .sysctls = {},
    .core = {},
    .nf = {},
    .rules_ops = LIST_HEAD_INIT(init_net.rules_ops),
    .rtnl = nullptr,
    .genl_sock = nullptr,
};
LIST_HEAD(net_namespace_list);

// Serialises registration of per-namespace operations (and what must not
// race a namespace coming or going).
DEFINE_MUTEX(net_mutex);
static DEFINE_IDA(net_generic_ids);
static int max_gen_ptrs;
// Where device operations start; kept for the order of namespace exit.
static list_head *first_device;

static int net_assign_generic(net_namespace *net, int id, void *data) {
  net_generic *old = net->gen;
  if (old->len < (u32)id) {
    auto *ng = (net_generic *)kzalloc(sizeof(net_generic) + max_gen_ptrs * sizeof(void *), GFP_KERNEL);
    if (!ng) return -ENOMEM;
    ng->len = max_gen_ptrs;
    memcpy(ng->ptr, old->ptr, old->len * sizeof(void *));
    WRITE_ONCE(net->gen, ng);
    // Readers go without locks: the old array lives until they are done.
    __kfree_rcu(&old->rcu, offsetof(net_generic, rcu));
  }
  net->gen->ptr[id - 1] = data;
  return 0;
}

static int ops_init(const pernet_ops *ops, net_namespace *net) {
  void *data = nullptr;
  if (ops->id && ops->size) {
    data = kzalloc(ops->size, GFP_KERNEL);
    if (!data) return -ENOMEM;
    int err = net_assign_generic(net, *ops->id, data);
    if (err) {
      kfree(data);
      return err;
    }
  }
  int err = ops->init ? ops->init(net) : 0;
  if (err) {
    if (data) net->gen->ptr[*ops->id - 1] = nullptr;
    kfree(data);
  }
  return err;
}

static void ops_free(const pernet_ops *ops, net_namespace *net) {
  if (ops->id && ops->size) {
    kfree(net->gen->ptr[*ops->id - 1]);
    net->gen->ptr[*ops->id - 1] = nullptr;
  }
}

static int register_pernet_operations(pernet_ops *ops) {
  if (ops->id) {
    int id = ida_simple_get(&net_generic_ids, 1, 0, GFP_KERNEL);
    if (id < 0) return id;
    *ops->id = id;
    max_gen_ptrs = max(max_gen_ptrs, id);
  }
  int err = ops_init(ops, &init_net);
  if (err) {
    rcu_barrier_sched();
    if (ops->id) ida_simple_remove(&net_generic_ids, *ops->id);
  }
  return err;
}

static void unregister_pernet_operations(pernet_ops *ops) {
  if (ops->exit) ops->exit(&init_net);
  if (ops->exit_batch) {
    LIST_HEAD(one);
    list_add(&init_net.exit_list, &one);
    ops->exit_batch(&one);
    list_del_init(&init_net.exit_list);
  }
  ops_free(ops, &init_net);
  rcu_barrier_sched();
  if (ops->id) ida_simple_remove(&net_generic_ids, *ops->id);
}

int register_pernet_subsys(pernet_ops *ops) {
  mutex_lock(&net_mutex);
  int err = register_pernet_operations(ops);
  mutex_unlock(&net_mutex);
  return err;
}

void unregister_pernet_subsys(pernet_ops *ops) {
  mutex_lock(&net_mutex);
  unregister_pernet_operations(ops);
  mutex_unlock(&net_mutex);
}

int register_pernet_device(pernet_ops *ops) {
  mutex_lock(&net_mutex);
  int err = register_pernet_operations(ops);
  if (!err && !first_device) first_device = &ops->list;
  mutex_unlock(&net_mutex);
  return err;
}

void unregister_pernet_device(pernet_ops *ops) {
  mutex_lock(&net_mutex);
  if (first_device == &ops->list) first_device = ops->list.next;
  unregister_pernet_operations(ops);
  mutex_unlock(&net_mutex);
}

net_namespace *get_net_ns_by_fd(int) { return (net_namespace *)ERR_PTR(-EINVAL); }

net_namespace *get_net_ns_by_pid(int pid) {
  net_namespace *net = nullptr;
  rcu_read_guard g;
  task_struct *tsk = pid_task(find_vpid(pid), PIDTYPE_PID);
  if (tsk) {
    spin_lock_guard tl(&tsk->alloc_lock);
    if (tsk->nsproxy && tsk->nsproxy->net_ns) net = get_net(tsk->nsproxy->net_ns);
  }
  return net ? net : (net_namespace *)ERR_PTR(-ESRCH);
}

// Guards every namespace's id map; taken with interrupts off because
// broadcasts tag their messages from any context.
static DEFINE_SPINLOCK(nsid_lock);

struct nsid_find {
  net_namespace *peer;
  int id;
};

static int nsid_match(int id, void *p, void *data) {
  auto *f = (nsid_find *)data;
  if (p == f->peer) {
    f->id = id;
    return 1;
  }
  return 0;
}

static int __peernet2id(net_namespace *net, net_namespace *peer) {
  nsid_find f{peer, -1};
  idr_for_each(&net->netns_ids, nsid_match, &f);
  return f.id;
}

static void rtnl_net_notifyid(net_namespace *net, int cmd, int id);

int peernet2id_alloc(net_namespace *net, net_namespace *peer) {
  if (__atomic_load_n(&net->count, __ATOMIC_RELAXED) == 0) return -1;
  int id;
  bool alloc = false;
  {
    spin_lock_irqsave_guard g(&nsid_lock);
    id = __peernet2id(net, peer);
    if (id < 0 && __atomic_load_n(&peer->count, __ATOMIC_RELAXED) != 0) {
      id = idr_alloc(&net->netns_ids, peer, 0, 0, GFP_ATOMIC);
      alloc = id >= 0;
      if (id < 0) id = -1;
    }
  }
  if (alloc) rtnl_net_notifyid(net, RTM_NEWNSID, id);
  return id;
}

int peernet2id(net_namespace *net, net_namespace *peer) {
  spin_lock_irqsave_guard g(&nsid_lock);
  return __peernet2id(net, peer);
}

net_namespace *get_net_ns_by_id(net_namespace *net, int id) {
  if (id < 0) return nullptr;
  rcu_read_guard g;
  spin_lock_irqsave_guard l(&nsid_lock);
  auto *peer = (net_namespace *)idr_find(&net->netns_ids, id);
  return peer ? get_net(peer) : nullptr;
}

// Allocates exactly `id` (the lowest free one from 0 when negative).
int net_nsid_assign(net_namespace *net, net_namespace *peer, int id) {
  spin_lock_irqsave_guard g(&nsid_lock);
  if (__peernet2id(net, peer) >= 0) return -EEXIST;
  return id >= 0 ? idr_alloc(&net->netns_ids, peer, id, id + 1, GFP_ATOMIC)
                 : idr_alloc(&net->netns_ids, peer, 0, 0, GFP_ATOMIC);
}

// Namespace-id messages: a one-byte family header and attributes 1 the
// id, 2 a process id, 3 a file descriptor.
namespace {
enum { NETNSA_NONE, NETNSA_NSID, NETNSA_PID, NETNSA_FD, NETNSA_MAX = NETNSA_FD };
struct rtgenmsg {
  u8 rtgen_family;
};
constinit const netlink_attr_policy rtnl_net_policy[NETNSA_MAX + 1] = {
    {NLA_UNSPEC, 0}, {NLA_S32, 0}, {NLA_U32, 0}, {NLA_U32, 0}};

int rtnl_net_get_size() { return (int)NLMSG_ALIGN(sizeof(rtgenmsg)) + nla_total_size(sizeof(s32)); }

int rtnl_net_fill(skbuff *skb, u32 portid, u32 seq, int flags, int cmd, int nsid) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(rtgenmsg), flags);
  if (!nlh) return -EMSGSIZE;
  ((rtgenmsg *)nlmsg_data(nlh))->rtgen_family = 0;
  if (nla_put_s32(skb, NETNSA_NSID, nsid)) {
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
  }
  nlmsg_end(skb, nlh);
  return 0;
}

// The peer a request names: by process id only; descriptors cannot name
// namespaces here.
net_namespace *rtnl_net_peer(netlink_attr **tb) {
  if (tb[NETNSA_PID]) return get_net_ns_by_pid((int)nla_get_u32(tb[NETNSA_PID]));
  return (net_namespace *)ERR_PTR(-EINVAL);
}

int rtnl_net_newid(skbuff *skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  netlink_attr *tb[NETNSA_MAX + 1];
  if (nlmsg_len(nlh) < (int)sizeof(rtgenmsg)) return -EINVAL;
  int err = nlmsg_parse(nlh, sizeof(rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy);
  if (err < 0) return err;
  if (!tb[NETNSA_NSID]) return -EINVAL;
  int nsid = nla_get_s32(tb[NETNSA_NSID]);
  net_namespace *peer = rtnl_net_peer(tb);
  if (IS_ERR(peer)) return (int)PTR_ERR(peer);
  err = net_nsid_assign(net, peer, nsid);
  if (err >= 0) {
    rtnl_net_notifyid(net, RTM_NEWNSID, err);
    err = 0;
  }
  put_net(peer);
  return err;
}

int rtnl_net_getid(skbuff *skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  netlink_attr *tb[NETNSA_MAX + 1];
  if (nlmsg_len(nlh) < (int)sizeof(rtgenmsg)) return -EINVAL;
  int err = nlmsg_parse(nlh, sizeof(rtgenmsg), tb, NETNSA_MAX, rtnl_net_policy);
  if (err < 0) return err;
  net_namespace *peer = rtnl_net_peer(tb);
  if (IS_ERR(peer)) return (int)PTR_ERR(peer);
  skbuff *msg = nlmsg_new((size_t)rtnl_net_get_size(), GFP_KERNEL);
  if (!msg) {
    put_net(peer);
    return -ENOMEM;
  }
  int id = peernet2id(net, peer);
  err = rtnl_net_fill(msg, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, RTM_NEWNSID, id);
  if (err < 0) {
    nlmsg_free(msg);
  } else {
    err = rtnl_unicast(msg, net, NETLINK_CB(skb).portid);
  }
  put_net(peer);
  return err;
}

int rtnl_net_dumpid(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  int idx = 0, s_idx = (int)cb->args[0];
  int id;
  void *peer;
  spin_lock_irqsave_guard g(&nsid_lock);
  idr_for_each_entry(&net->netns_ids, peer, id) {
    if (idx++ < s_idx) continue;
    if (rtnl_net_fill(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWNSID, id) < 0) {
      idx--;
      break;
    }
  }
  cb->args[0] = idx;
  return (int)skb->len;
}

}  // namespace

static void rtnl_net_notifyid(net_namespace *net, int cmd, int id) {
  int err = -ENOMEM;
  skbuff *msg = nlmsg_new((size_t)rtnl_net_get_size(), GFP_KERNEL);
  if (msg) {
    err = rtnl_net_fill(msg, 0, 0, 0, cmd, id);
    if (err >= 0) {
      rtnl_notify(msg, net, 0, RTNLGRP_NSID, nullptr, 0);
      return;
    }
    nlmsg_free(msg);
  }
  // Listeners learn that they missed an event.
  rtnl_set_sk_err(net, RTNLGRP_NSID, err);
}

void rtnl_net_nsid_register() {
  rtnl_register(0, RTM_NEWNSID, rtnl_net_newid, nullptr, nullptr);
  rtnl_register(0, RTM_GETNSID, rtnl_net_getid, rtnl_net_dumpid, nullptr);
}

static int net_ns_net_init(net_namespace *net) { return proc_inode_number_alloc(&net->proc_inum); }
static void net_ns_net_exit(net_namespace *net) { proc_inode_number_free(net->proc_inum); }

static pernet_ops net_ns_ops = {
    .list = {},
    .init = net_ns_net_init,
    .exit = net_ns_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

static int net_ns_init() {
  auto *ng = (net_generic *)kzalloc(sizeof(net_generic), GFP_KERNEL);
  if (!ng) panic("Could not allocate generic netns");
  init_net.gen = ng;
  mutex_lock(&net_mutex);
  idr_init(&init_net.netns_ids);
  {
    rtnl_lock();
    list_add_tail(&init_net.list, &net_namespace_list);
    rtnl_mutex_release();
  }
  mutex_unlock(&net_mutex);
  if (register_pernet_subsys(&net_ns_ops)) panic("Could not setup the initial network namespace");
  return 0;
}
pure_initcall(net_ns_init);
