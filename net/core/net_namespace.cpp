// The single network namespace and the per-namespace operations. With one
// namespace there is nothing to initialise later, so operations are not
// kept on a list: their init runs for `init_net` when they register.
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/mutex.h>
#include <veska/net_namespace.h>
#include <veska/panic.h>
#include <veska/proc_fs.h>
#include <veska/rtnetlink.h>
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
};
LIST_HEAD(net_namespace_list);

// Serialises registration of per-namespace operations.
static DEFINE_MUTEX(net_mutex);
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
