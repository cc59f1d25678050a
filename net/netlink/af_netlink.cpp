// Netlink sockets: creation, port ids and their table, binding and
// connecting, unicast with its overrun rules, sending and receiving, the
// options of level 270, release, and the family's start-up.
#include <mips/uaccess.h>
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/jhash.h>
#include <veska/kmod.h>
#include <veska/net.h>
#include <veska/netdevice.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/panic.h>
#include <veska/pid.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/rtnetlink.h>
#include <veska/sys.h>
#include <veska/vmalloc.h>

#include "../core/sock_internal.h"
#include "af_netlink.h"

netlink_table *nl_table;

namespace {

unsigned nl_table_users;
DECLARE_WAIT_QUEUE_HEAD(nl_table_wait);
ATOMIC_NOTIFIER_HEAD(netlink_chain);
}  // namespace

// Generic netlink's unregistration waits for its sockets being destroyed.
int genl_sk_destructing_cnt;
DECLARE_WAIT_QUEUE_HEAD(genl_sk_destructing_waitq);

namespace {

extern const sock_family_ops netlink_ops;

void listeners_free_rcu(deferred_callback *head) { kfree(container_of(head, listeners, rcu)); }

// The table's word hash of the one-word key, built in.
u32 netlink_hash(const void *data, u32, u32 seed) { return jhash_1word(*(const u32 *)data, seed); }
// One word to compare: cheaper than a byte comparison of the key.
int netlink_compare(rhashtable_compare_arg *arg, const void *ptr) {
  return ((const netlink_sock *)ptr)->portid != *(const u32 *)arg->key;
}

}  // namespace

// Most protocols hold a handful of ports: start the tables small.
const rhash_params netlink_rhashtable_params = {
    .expected_count = 4,
    .key_len = sizeof(u32),
    .key_offset = offsetof(netlink_sock, portid),
    .head_offset = offsetof(netlink_sock, node),
    .auto_shrink = true,
    .key_hash = netlink_hash,
    .object_compare = netlink_compare,
};

proto netlink_proto = {
    .obj_size = sizeof(netlink_sock),
    .name = "NETLINK",
};

// --- the table lock ----------------------------------------------------------

void netlink_table_grab() {
  local_bh_disable();
  if (nl_table_users) {
    DEFINE_WAIT(wait);
    for (;;) {
      prepare_to_wait_exclusive(&nl_table_wait, &wait, TASK_UNINTERRUPTIBLE);
      if (!nl_table_users) break;
      local_bh_enable();
      schedule();
      local_bh_disable();
    }
    finish_wait(&nl_table_wait, &wait);
  }
}

void netlink_table_ungrab() {
  local_bh_enable();
  wake_up(&nl_table_wait);
}

void netlink_lock_table() {
  bh_guard g;
  nl_table_users++;
}

void netlink_unlock_table() {
  bool wake;
  {
    bh_guard g;
    wake = --nl_table_users == 0;
  }
  if (wake) wake_up(&nl_table_wait);
}

bool netlink_is_kernel(const sock *sk) { return nlk_sk(sk)->flags & NETLINK_F_KERNEL_SOCKET; }

u32 netlink_portid(const sock *sk) { return nlk_sk(sk)->portid; }

bool netlink_allowed(const socket *sock, unsigned flag) {
  return (nl_table[sock->sk->sk_protocol].flags & flag) || ns_capable(init_net.user_ns, CAP_NET_ADMIN);
}

// --- ports -------------------------------------------------------------------

sock *netlink_lookup_port(int protocol, u32 portid) {
  rcu_read_guard g;
  auto *nlk = (netlink_sock *)rhashtable_lookup_fast(&nl_table[protocol].hash, &portid, netlink_rhashtable_params);
  if (!nlk) return nullptr;
  sock_hold(&nlk->sk);
  return &nlk->sk;
}

int netlink_insert_port(sock *sk, u32 portid) {
  netlink_sock *nlk = nlk_sk(sk);
  int err;
  lock_sock(sk);
  err = nlk->portid == portid ? 0 : -EBUSY;
  if (nlk->bound) goto out;
  nlk->portid = portid;
  sock_hold(sk);
  err = rhashtable_insert_fast(&nl_table[sk->sk_protocol].hash, &nlk->node, netlink_rhashtable_params);
  if (err) {
    if (err == -EEXIST) err = -EADDRINUSE;
    if (err == -EBUSY) err = -EOVERFLOW;
    nlk->portid = 0;
    __sock_put(sk);
    goto out;
  }
  // Published only after the insert: lookups pair with this ordering.
  __atomic_store_n(&nlk->bound, portid != 0, __ATOMIC_RELEASE);
out:
  release_sock(sk);
  return err;
}

namespace {

void netlink_remove(sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  if (!rhashtable_remove_fast(&nl_table[sk->sk_protocol].hash, &nlk->node, netlink_rhashtable_params)) {
    WARN_ON(__atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED) == 1);
    __sock_put(sk);
  }
  netlink_table_grab();
  if (nlk->subscriptions) {
    list_del_init(&sk->sk_bind_node);
    netlink_update_listeners(sk);
  }
  if (sk->sk_protocol == NETLINK_GENERIC) genl_sk_destructing_cnt++;
  netlink_table_ungrab();
}

int netlink_autobind(socket *sock) {
  struct sock *sk = sock->sk;
  netlink_table *table = &nl_table[sk->sk_protocol];
  s32 portid = task_tgid_vnr(current);
  static s32 rover = -4096;
  int err;
retry:
  {
    rcu_read_guard g;
    u32 key = (u32)portid;
    bool taken = rhashtable_lookup_fast(&table->hash, &key, netlink_rhashtable_params) != nullptr;
    if (taken) {
      if (rover == -4096)
        rover = (s32)(-2147483647 - 1 + (s32)(prandom_u32() % 2147479552u));
      else if (rover >= -4096)
        rover = -4097;
      portid = rover--;
      goto retry;
    }
  }
  err = netlink_insert_port(sk, (u32)portid);
  if (err == -EADDRINUSE) goto retry;
  // Bound meanwhile by another caller: as good as done.
  if (err == -EBUSY) err = 0;
  return err;
}

void netlink_undo_bind(int group, long unsigned groups, sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  if (!nlk->netlink_unbind) return;
  for (int undo = 0; undo < group; undo++)
    if (groups & (1ul << undo)) nlk->netlink_unbind(&init_net, undo + 1);
}

void netlink_sock_destruct(sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  if (nlk->cb_running) {
    if (nlk->cb.done) nlk->cb.done(&nlk->cb);
    net_module_put(nlk->cb.module);
    kfree_skb(nlk->cb.skb);
    nlk->cb_running = false;
  }
  skb_queue_purge(&sk->sk_receive_queue);
  if (!sock_flag(sk, SOCK_DEAD)) {
    pr_err("Freeing alive netlink socket %p\n", (void *)sk);
    return;
  }
  WARN_ON(sk_rmem_alloc_get(sk));
  WARN_ON(__atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED) > 1);
  WARN_ON(nlk->groups);
}

// Kernel sockets never queue anything: every message goes straight to
// their input function.
void netlink_data_ready(sock *) { BUG(); }

int __netlink_create(net_namespace *net, socket *sock, mutex *cb_mutex, int protocol, int kern) {
  sock->ops = &netlink_ops;
  struct sock *sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
  if (!sk) return -ENOMEM;
  sock_init_data(sock, sk);
  netlink_sock *nlk = nlk_sk(sk);
  if (cb_mutex) {
    nlk->cb_mutex = cb_mutex;
  } else {
    nlk->cb_mutex = &nlk->cb_def_mutex;
    __mutex_init(nlk->cb_mutex, "nlk->cb_mutex", nullptr);
  }
  __init_waitqueue_head(&nlk->wait, "&nlk->wait", nullptr);
  INIT_LIST_HEAD(&sk->sk_bind_node);
  sk->sk_destruct = netlink_sock_destruct;
  sk->sk_protocol = (u32)protocol;
  return 0;
}

int netlink_create(net_namespace *net, socket *sock, int protocol, int kern) {
  sock->state = SS_UNCONNECTED;
  if (sock->type != SOCK_RAW && sock->type != SOCK_DGRAM) return -ESOCKTNOSUPPORT;
  if (protocol < 0 || protocol >= MAX_LINKS) return -EPROTONOSUPPORT;
  netlink_lock_table();
  if (!nl_table[protocol].registered) {
    netlink_unlock_table();
    (void)request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol);
    netlink_lock_table();
  }
  module *mod = nullptr;
  mutex *cb_mutex;
  int (*bind)(net_namespace *, int);
  void (*unbind)(net_namespace *, int);
  int err = 0;
  if (nl_table[protocol].registered && net_module_get(nl_table[protocol].module))
    mod = nl_table[protocol].module;
  else
    err = -EPROTONOSUPPORT;
  cb_mutex = nl_table[protocol].cb_mutex;
  bind = nl_table[protocol].bind;
  unbind = nl_table[protocol].unbind;
  netlink_unlock_table();
  if (err < 0) return err;
  err = __netlink_create(net, sock, cb_mutex, protocol, kern);
  if (err < 0) {
    net_module_put(mod);
    return err;
  }
  {
    bh_guard g;
    sock_prot_inuse_add(net, &netlink_proto, 1);
  }
  netlink_sock *nlk = nlk_sk(sock->sk);
  nlk->module = mod;
  nlk->netlink_bind = bind;
  nlk->netlink_unbind = unbind;
  return 0;
}

void deferred_put_nlk_sk_work(work_item *work) {
  netlink_sock *nlk = container_of(work, netlink_sock, work);
  sock_put(&nlk->sk);
}

void deferred_put_nlk_sk(deferred_callback *head) {
  netlink_sock *nlk = container_of(head, netlink_sock, rcu);
  if (__atomic_sub_fetch(&nlk->sk.sk_refcnt, 1, __ATOMIC_ACQ_REL) != 0) return;
  // A dump's done function may sleep: free from the work queue then.
  if (nlk->cb_running && nlk->cb.done) {
    __atomic_store_n(&nlk->sk.sk_refcnt, 1, __ATOMIC_RELAXED);
    INIT_WORK(&nlk->work, deferred_put_nlk_sk_work);
    (void)queue_work_on(0, system_wq, &nlk->work);
    return;
  }
  sk_free(&nlk->sk);
}

int netlink_release(socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk) return 0;
  netlink_remove(sk);
  sock_orphan(sk);
  netlink_sock *nlk = nlk_sk(sk);
  if (nlk->netlink_unbind) {
    for (u32 i = 0; i < nlk->ngroups; i++)
      if (nlk->groups && (nlk->groups[i / 32] >> (i % 32)) & 1) nlk->netlink_unbind(&init_net, (int)i + 1);
  }
  if (sk->sk_protocol == NETLINK_GENERIC) {
    bool wake;
    {
      bh_guard g;
      wake = --genl_sk_destructing_cnt == 0;
    }
    if (wake) wake_up(&genl_sk_destructing_waitq);
  }
  sock->sk = nullptr;
  wake_up_interruptible_all(&nlk->wait);
  skb_queue_purge(&sk->sk_write_queue);
  if (nlk->portid && nlk->bound) {
    netlink_notify n = {&init_net, nlk->portid, (int)sk->sk_protocol};
    (void)atomic_notifier_call_chain(&netlink_chain, NETLINK_URELEASE, &n);
  }
  net_module_put(nlk->module);
  if (netlink_is_kernel(sk)) {
    netlink_table_grab();
    netlink_table *t = &nl_table[sk->sk_protocol];
    if (--t->registered == 0) {
      listeners *old = t->listeners;
      t->listeners = nullptr;
      if (old) call_rcu_sched(&old->rcu, listeners_free_rcu);
      t->module = nullptr;
      t->bind = nullptr;
      t->unbind = nullptr;
      t->flags = 0;
      t->registered = 0;
    }
    netlink_table_ungrab();
  }
  kfree(nlk->groups);
  nlk->groups = nullptr;
  {
    bh_guard g;
    sock_prot_inuse_add(&init_net, &netlink_proto, -1);
  }
  call_rcu_sched(&nlk->rcu, deferred_put_nlk_sk);
  return 0;
}

int netlink_bind(socket *sock, sockaddr *addr, int addr_len) {
  struct sock *sk = sock->sk;
  netlink_sock *nlk = nlk_sk(sk);
  auto *nladdr = (sockaddr_nl *)addr;
  if (addr_len < (int)sizeof(sockaddr_nl)) return -EINVAL;
  if (nladdr->nl_family != AF_NETLINK) return -EINVAL;
  unsigned long groups = nladdr->nl_groups;
  int err;
  if (groups) {
    if (!netlink_allowed(sock, NL_CFG_F_NONROOT_RECV)) return -EPERM;
    err = netlink_realloc_groups(sk);
    if (err) return err;
  }
  bool bound = __atomic_load_n(&nlk->bound, __ATOMIC_ACQUIRE);
  if (bound && nladdr->nl_pid != nlk->portid) return -EINVAL;
  if (nlk->netlink_bind && groups) {
    for (int group = 0; group < (int)nlk->ngroups && group < 32; group++) {
      if (!(groups & (1ul << group))) continue;
      err = nlk->netlink_bind(&init_net, group + 1);
      if (!err) continue;
      netlink_undo_bind(group, groups, sk);
      return err;
    }
  }
  if (!bound) {
    err = nladdr->nl_pid ? netlink_insert_port(sk, nladdr->nl_pid) : netlink_autobind(sock);
    if (err) {
      netlink_undo_bind((int)nlk->ngroups, groups, sk);
      return err;
    }
  }
  if (!groups && (nlk->groups == nullptr || !(u32)nlk->groups[0])) return 0;
  netlink_table_grab();
  netlink_update_subscriptions(
      sk, nlk->subscriptions + (unsigned)__builtin_popcount((u32)groups) -
              (unsigned)__builtin_popcount(nlk->groups ? nlk->groups[0] : 0));
  if (nlk->groups) nlk->groups[0] = (u32)groups;
  netlink_update_listeners(sk);
  netlink_table_ungrab();
  return 0;
}

// Reads a netlink address of `len` bytes: the bytes not given count as 0.
void nl_addr_from(const sockaddr *addr, int len, sockaddr_nl *out) {
  *out = {};
  memcpy(out, addr, (size_t)(len < (int)sizeof *out ? len : (int)sizeof *out));
}

int netlink_connect(socket *sock, sockaddr *addr, int alen, int) {
  struct sock *sk = sock->sk;
  netlink_sock *nlk = nlk_sk(sk);
  if (alen < (int)sizeof(addr->sa_family)) return -EINVAL;
  if (addr->sa_family == AF_UNSPEC) {
    sk->sk_state = 0;
    nlk->dst_portid = 0;
    nlk->dst_group = 0;
    return 0;
  }
  if (addr->sa_family != AF_NETLINK) return -EINVAL;
  sockaddr_nl nladdr;
  nl_addr_from(addr, alen, &nladdr);
  if ((nladdr.nl_groups || nladdr.nl_pid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND)) return -EPERM;
  int err = 0;
  if (!__atomic_load_n(&nlk->bound, __ATOMIC_ACQUIRE)) err = netlink_autobind(sock);
  if (err == 0) {
    sk->sk_state = 1;
    nlk->dst_portid = nladdr.nl_pid;
    nlk->dst_group = nladdr.nl_groups ? (u32)__builtin_ffs((int)nladdr.nl_groups) : 0;
  }
  return err;
}

int netlink_getname(socket *sock, sockaddr *addr, int *addr_len, int peer) {
  struct sock *sk = sock->sk;
  netlink_sock *nlk = nlk_sk(sk);
  auto *nladdr = (sockaddr_nl *)addr;
  nladdr->nl_family = AF_NETLINK;
  nladdr->nl_pad = 0;
  *addr_len = sizeof(*nladdr);
  if (peer) {
    nladdr->nl_pid = nlk->dst_portid;
    nladdr->nl_groups = nlk->dst_group ? 1u << (nlk->dst_group - 1) : 0;
  } else {
    nladdr->nl_pid = nlk->portid;
    nladdr->nl_groups = nlk->groups ? nlk->groups[0] : 0;
  }
  return 0;
}

}  // namespace

// --- delivery ----------------------------------------------------------------

void netlink_overrun(sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
    if (!(__atomic_fetch_or(&nlk->state, 1ul << NETLINK_S_CONGESTED, __ATOMIC_RELAXED) &
          (1ul << NETLINK_S_CONGESTED))) {
      sk->sk_err = ENOBUFS;
      sk->sk_error_report(sk);
    }
  }
  sk_drops_add(sk);
}

void netlink_rcv_wake(sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  if (skb_queue_empty(&sk->sk_receive_queue))
    __atomic_fetch_and(&nlk->state, ~(1ul << NETLINK_S_CONGESTED), __ATOMIC_RELAXED);
  if (!(nlk->state & (1ul << NETLINK_S_CONGESTED))) wake_up_interruptible(&nlk->wait);
}

void netlink_skb_destructor(skbuff *skb) {
  if (is_vmalloc_addr(skb->head)) {
    if (!skb->cloned || !__atomic_sub_fetch(&skb_shinfo(skb)->data_ref, 1, __ATOMIC_ACQ_REL)) vfree(skb->head);
    skb->head = nullptr;
  }
  if (skb->sk) sock_rfree(skb);
}

void netlink_set_owner_r(skbuff *skb, sock *sk) {
  WARN_ON(skb->sk != nullptr);
  skb->sk = sk;
  skb->destructor = netlink_skb_destructor;
  __atomic_fetch_add(&sk->sk_backlog.rmem_alloc, (int)skb->truesize, __ATOMIC_RELAXED);
  sk_mem_charge(sk, (int)skb->truesize);
}

int netlink_run_filter(sock *sk, skbuff *skb) {
  if (!sk->sk_filter) return 0;
  return sk_filter_trim_cap(sk, skb, 1);
}

int netlink_attach_skb(sock *sk, skbuff *skb, long *timeo, sock *ssk) {
  netlink_sock *nlk = nlk_sk(sk);
  if (sk_rmem_alloc_get(sk) > sk->sk_rcvbuf || (nlk->state & (1ul << NETLINK_S_CONGESTED))) {
    if (!*timeo) {
      if (!ssk || netlink_is_kernel(ssk)) netlink_overrun(sk);
      sock_put(sk);
      kfree_skb(skb);
      return -EAGAIN;
    }
    DEFINE_WAIT(wait);
    prepare_to_wait(&nlk->wait, &wait, TASK_INTERRUPTIBLE);
    if ((sk_rmem_alloc_get(sk) > sk->sk_rcvbuf || (nlk->state & (1ul << NETLINK_S_CONGESTED))) &&
        !sock_flag(sk, SOCK_DEAD))
      *timeo = schedule_timeout(*timeo);
    finish_wait(&nlk->wait, &wait);
    sock_put(sk);
    if (signal_pending(current)) {
      kfree_skb(skb);
      return sock_intr_errno(*timeo);
    }
    return 1;
  }
  netlink_set_owner_r(skb, sk);
  return 0;
}

void netlink_queue_skb(sock *sk, skbuff *skb) {
  netlink_deliver_tap(skb);
  skb_queue_tail(&sk->sk_receive_queue, skb);
  sk->sk_data_ready(sk);
}

int netlink_send_skb(sock *sk, skbuff *skb) {
  int len = (int)skb->len;
  netlink_queue_skb(sk, skb);
  sock_put(sk);
  return len;
}

void netlink_detach_skb(sock *sk, skbuff *skb) {
  kfree_skb(skb);
  sock_put(sk);
}

namespace {

int netlink_unicast_kernel(sock *sk, skbuff *skb, sock *ssk) {
  netlink_sock *nlk = nlk_sk(sk);
  int ret = -ECONNREFUSED;
  if (nlk->netlink_rcv) {
    ret = (int)skb->len;
    netlink_set_owner_r(skb, sk);
    NETLINK_CB(skb).sk = ssk;
    if (!netlink_is_kernel(ssk)) netlink_deliver_tap(skb);
    nlk->netlink_rcv(skb);
    consume_skb(skb);
  } else {
    kfree_skb(skb);
  }
  sock_put(sk);
  return ret;
}

sock *netlink_getsockbyportid(sock *ssk, u32 portid) {
  struct sock *sk = netlink_lookup_port((int)ssk->sk_protocol, portid);
  if (!sk) return ERR_PTR(-ECONNREFUSED);
  netlink_sock *nlk = nlk_sk(sk);
  // A connected socket takes messages only from its peer.
  if (sk->sk_state == 1 && nlk->dst_portid != nlk_sk(ssk)->portid) {
    sock_put(sk);
    return ERR_PTR(-ECONNREFUSED);
  }
  return sk;
}

}  // namespace

int netlink_unicast(sock *ssk, skbuff *skb, u32 portid, int nonblock) {
  WARN_ON(skb->sk != nullptr);
  long timeo = sock_sndtimeo(ssk, nonblock);
  for (;;) {
    struct sock *sk = netlink_getsockbyportid(ssk, portid);
    if (IS_ERR(sk)) {
      kfree_skb(skb);
      return (int)PTR_ERR(sk);
    }
    if (netlink_is_kernel(sk)) return netlink_unicast_kernel(sk, skb, ssk);
    if (sk->sk_filter) {
      int len = (int)skb->len;
      if (netlink_run_filter(sk, skb)) {
        kfree_skb(skb);
        sock_put(sk);
        return len;
      }
    }
    int err = netlink_attach_skb(sk, skb, &timeo, ssk);
    if (err == 1) continue;
    if (err) return err;
    return netlink_send_skb(sk, skb);
  }
}

// --- buffers -----------------------------------------------------------------

namespace {

// A data area from the virtual allocator wrapped into a buffer head; its
// destructor gives the area back.
skbuff *netlink_alloc_large_skb(unsigned size, int broadcast) {
  if (size <= NLMSG_GOODSIZE || broadcast) return alloc_skb(size, GFP_KERNEL);
  unsigned area = SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE;
  // The size is the sender's message length.
  u8 *data = (u8 *)__vmalloc(area, gfp_kernel | gfp_highmem | gfp_nowarn, vm_kernel_prot());
  if (!data) return nullptr;
  skbuff *skb = alloc_skb(0, GFP_KERNEL);
  if (!skb) {
    vfree(data);
    return nullptr;
  }
  kfree(skb->head);
  skb->truesize = area + SKB_HEAD_TRUESIZE;
  skb->head = skb->data = skb->tail = data;
  skb->end = data + area - SKB_SHINFO_SIZE;
  skb_shared_block *sh = skb_shinfo(skb);
  memset(sh, 0, offsetof(skb_shared_block, data_ref));
  sh->data_ref = 1;
  sh->destructor_arg = nullptr;
  skb->destructor = netlink_skb_destructor;
  return skb;
}

}  // namespace

skbuff *__netlink_alloc_skb(sock *, unsigned int size, unsigned int, u32, gfp_t gfp_mask) {
  return alloc_skb(size, gfp_mask);
}

nlmsghdr *__nlmsg_put(skbuff *skb, u32 portid, u32 seq, int type, int len, int flags) {
  int size = nlmsg_msg_size(len);
  auto *nlh = (nlmsghdr *)skb_put(skb, (unsigned)NLMSG_ALIGN((u32)size));
  nlh->nlmsg_type = (u16)type;
  nlh->nlmsg_len = (u32)size;
  nlh->nlmsg_flags = (u16)flags;
  nlh->nlmsg_pid = portid;
  nlh->nlmsg_seq = seq;
  if (NLMSG_ALIGN((u32)size) - (u32)size) memset((u8 *)nlmsg_data(nlh) + len, 0, NLMSG_ALIGN((u32)size) - (u32)size);
  return nlh;
}

// --- send and receive --------------------------------------------------------

namespace {

int netlink_sendmsg(socket *sock, sock_msg *m, size_t len) {
  struct sock *sk = sock->sk;
  netlink_sock *nlk = nlk_sk(sk);
  if (m->msg_flags & MSG_OOB) return -EOPNOTSUPP;
  scm_record scm = {};
  const cred *c = current_cred();
  scm.creds = {task_tgid_vnr(current), c->uid, c->gid};
  int err = 0;
  if (m->msg_controllen) {
    err = __scm_send(sock, m, &scm);
    if (err < 0) return err;
  }
  u32 dst_portid, dst_group, cb_flags = 0;
  skbuff *skb;
  if (m->msg_namelen) {
    auto *addr = (sockaddr *)m->msg_name;
    sockaddr_nl nladdr;
    err = -EINVAL;
    if (m->msg_namelen < (int)sizeof(addr->sa_family) || addr->sa_family != AF_NETLINK) goto out;
    nl_addr_from(addr, m->msg_namelen, &nladdr);
    dst_portid = nladdr.nl_pid;
    dst_group = nladdr.nl_groups ? (u32)__builtin_ffs((int)nladdr.nl_groups) : 0;
    err = -EPERM;
    if ((dst_group || dst_portid) && !netlink_allowed(sock, NL_CFG_F_NONROOT_SEND)) goto out;
    cb_flags |= NETLINK_SKB_DST;
  } else {
    dst_portid = nlk->dst_portid;
    dst_group = nlk->dst_group;
  }
  if (!__atomic_load_n(&nlk->bound, __ATOMIC_ACQUIRE)) {
    err = netlink_autobind(sock);
    if (err) goto out;
  }
  err = -EMSGSIZE;
  if (len > (size_t)sk->sk_sndbuf - 32) goto out;
  err = -ENOBUFS;
  skb = netlink_alloc_large_skb((unsigned)len, dst_group != 0);
  if (!skb) goto out;
  NETLINK_CB(skb) = {};
  NETLINK_CB(skb).portid = nlk->portid;
  NETLINK_CB(skb).dst_group = dst_group;
  NETLINK_CB(skb).creds = scm.creds;
  NETLINK_CB(skb).flags = cb_flags;
  err = -EFAULT;
  if (copy_from_iter(skb_put(skb, (unsigned)len), len, &m->msg_iter) != len) {
    kfree_skb(skb);
    goto out;
  }
  if (dst_group) {
    (void)skb_get(skb);
    (void)netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
  }
  err = netlink_unicast(sk, skb, dst_portid, m->msg_flags & MSG_DONTWAIT);
out:
  __scm_destroy(&scm);
  return err;
}

int netlink_recvmsg(socket *sock, sock_msg *m, size_t len, int flags) {
  struct sock *sk = sock->sk;
  netlink_sock *nlk = nlk_sk(sk);
  if ((unsigned)flags & MSG_OOB) return -EOPNOTSUPP;
  int err;
  skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, (unsigned)flags & MSG_DONTWAIT, &err);
  if (!skb) goto out;
  {
    skbuff *data_skb = skb;
    size_t max = len > NLMSG_MAX_RECV ? NLMSG_MAX_RECV : len;
    if (nlk->max_recvmsg_len < max) nlk->max_recvmsg_len = max;
    size_t copied = data_skb->len;
    if (len < copied) {
      m->msg_flags |= MSG_TRUNC;
      copied = len;
    }
    err = skb_copy_datagram_msg(data_skb, 0, m, (int)copied);
    if (m->msg_name) {
      auto *addr = (sockaddr_nl *)m->msg_name;
      addr->nl_family = AF_NETLINK;
      addr->nl_pad = 0;
      addr->nl_pid = NETLINK_CB(skb).portid;
      addr->nl_groups = NETLINK_CB(skb).dst_group ? 1u << (NETLINK_CB(skb).dst_group - 1) : 0;
      m->msg_namelen = sizeof(*addr);
    }
    if (nlk->flags & NETLINK_F_RECV_PKTINFO) {
      s32 group = (s32)NETLINK_CB(skb).dst_group;
      (void)put_cmsg(m, SOL_NETLINK, NETLINK_PKTINFO, sizeof group, &group);
    }
    if ((nlk->flags & NETLINK_F_LISTEN_ALL_NSID) && NETLINK_CB(skb).nsid_is_set) {
      s32 nsid = NETLINK_CB(skb).nsid;
      (void)put_cmsg(m, SOL_NETLINK, NETLINK_LISTEN_ALL_NSID, sizeof nsid, &nsid);
    }
    ucred creds = NETLINK_CB(skb).creds;
    if ((unsigned)flags & MSG_TRUNC) copied = data_skb->len;
    skb_free_datagram(sk, skb);
    if (nlk->cb_running && sk_rmem_alloc_get(sk) <= sk->sk_rcvbuf / 2) {
      int ret = netlink_dump(sk);
      if (ret) {
        sk->sk_err = -ret;
        sk->sk_error_report(sk);
      }
    }
    if ((sock->flags >> SOCK_PASSCRED) & 1) {
      if (!m->msg_control_user) {
        m->msg_flags |= MSG_CTRUNC;
      } else {
        (void)put_cmsg(m, SOL_SOCKET, SCM_CREDENTIALS, sizeof creds, &creds);
      }
    }
    if (!err) err = (int)copied;
  }
out:
  netlink_rcv_wake(sk);
  return err;
}

// --- options -----------------------------------------------------------------

int netlink_setsockopt(socket *sock, int level, int optname, u32 optval, unsigned int optlen) {
  struct sock *sk = sock->sk;
  netlink_sock *nlk = nlk_sk(sk);
  if (level != SOL_NETLINK) return -ENOPROTOOPT;
  u32 val = 0;
  if (optlen >= sizeof(int) && copy_from_user(&val, optval, 4)) return -EFAULT;
  auto set_flag = [&](u32 f) {
    if (val)
      nlk->flags |= f;
    else
      nlk->flags &= ~f;
  };
  switch (optname) {
    case NETLINK_PKTINFO: set_flag(NETLINK_F_RECV_PKTINFO); return 0;
    case NETLINK_ADD_MEMBERSHIP:
    case NETLINK_DROP_MEMBERSHIP: return netlink_setsockopt_membership(sock, optname, val);
    case NETLINK_BROADCAST_ERROR: set_flag(NETLINK_F_BROADCAST_SEND_ERROR); return 0;
    case NETLINK_NO_ENOBUFS:
      if (val) {
        nlk->flags |= NETLINK_F_RECV_NO_ENOBUFS;
        __atomic_fetch_and(&nlk->state, ~(1ul << NETLINK_S_CONGESTED), __ATOMIC_RELAXED);
        wake_up_interruptible(&nlk->wait);
      } else {
        nlk->flags &= ~NETLINK_F_RECV_NO_ENOBUFS;
      }
      return 0;
    case NETLINK_LISTEN_ALL_NSID:
      if (!ns_capable(init_net.user_ns, CAP_NET_BROADCAST)) return -EPERM;
      set_flag(NETLINK_F_LISTEN_ALL_NSID);
      return 0;
    case NETLINK_CAP_ACK: set_flag(NETLINK_F_CAP_ACK); return 0;
    default: return -ENOPROTOOPT;
  }
}

int netlink_getsockopt(socket *sock, int level, int optname, u32 optval, u32 optlen) {
  struct sock *sk = sock->sk;
  netlink_sock *nlk = nlk_sk(sk);
  if (level != SOL_NETLINK) return -ENOPROTOOPT;
  int len;
  if (copy_from_user(&len, optlen, 4)) return -EFAULT;
  if (len < 0) return -EINVAL;
  u32 flag;
  switch (optname) {
    case NETLINK_PKTINFO: flag = NETLINK_F_RECV_PKTINFO; break;
    case NETLINK_BROADCAST_ERROR: flag = NETLINK_F_BROADCAST_SEND_ERROR; break;
    case NETLINK_NO_ENOBUFS: flag = NETLINK_F_RECV_NO_ENOBUFS; break;
    case NETLINK_CAP_ACK: flag = NETLINK_F_CAP_ACK; break;
    case NETLINK_LIST_MEMBERSHIPS: return netlink_getsockopt_memberships(sk, optval, optlen, len);
    default: return -ENOPROTOOPT;
  }
  if (len < (int)sizeof(int)) return -EINVAL;
  len = sizeof(int);
  int val = (nlk->flags & flag) ? 1 : 0;
  if (copy_to_user(optlen, &len, 4) || copy_to_user(optval, &val, 4)) return -EFAULT;
  return 0;
}

const sock_family_ops netlink_ops = {
    .family = AF_NETLINK,
    .owner = nullptr,
    .release = netlink_release,
    .bind = netlink_bind,
    .connect = netlink_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_getname,
    .poll = datagram_poll,
    .ioctl = sock_no_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_setsockopt,
    .getsockopt = netlink_getsockopt,
    .sendmsg = netlink_sendmsg,
    .recvmsg = netlink_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

const sock_family netlink_family_ops = {
    .family = AF_NETLINK,
    .create = netlink_create,
    .owner = nullptr,
};

}  // namespace

// --- capability checks and the notifier --------------------------------------

bool __netlink_ns_capable(const netlink_skb_parms *nsp, user_namespace *user_ns, int cap) {
  return ((nsp->flags & NETLINK_SKB_DST) || (nsp->sk && sk_ns_capable(nsp->sk, user_ns, cap))) &&
         ns_capable(user_ns, cap);
}
bool netlink_ns_capable(const skbuff *skb, user_namespace *user_ns, int cap) {
  return __netlink_ns_capable(&NETLINK_CB(const_cast<skbuff *>(skb)), user_ns, cap);
}
bool netlink_capable(const skbuff *skb, int cap) { return netlink_ns_capable(skb, nullptr, cap); }
bool netlink_net_capable(const skbuff *skb, int cap) { return netlink_ns_capable(skb, init_net.user_ns, cap); }

int netlink_register_notifier(notifier_block *nb) { return atomic_notifier_chain_register(&netlink_chain, nb); }
int netlink_unregister_notifier(notifier_block *nb) { return atomic_notifier_chain_unregister(&netlink_chain, nb); }

// --- kernel sockets (set-up shared with the request side) ---------------------

int netlink_kernel_socket_setup(socket *sock, mutex *cb_mutex, int unit) {
  return __netlink_create(&init_net, sock, cb_mutex, unit, 1);
}

void netlink_kernel_socket_ready(sock *sk, void (*input)(skbuff *)) {
  sk->sk_data_ready = netlink_data_ready;
  if (input) nlk_sk(sk)->netlink_rcv = input;
}

// --- start-up ----------------------------------------------------------------

namespace {

int __init netlink_proto_init() {
  int err = proto_register(&netlink_proto, 0);
  if (err) return err;
  nl_table = (netlink_table *)kzalloc(sizeof(netlink_table) * MAX_LINKS, GFP_KERNEL);
  if (!nl_table) panic("netlink_init: Cannot allocate nl_table\n");
  for (int i = 0; i < MAX_LINKS; i++) {
    if (rhashtable_init(&nl_table[i].hash, &netlink_rhashtable_params) < 0) {
      while (--i > 0) rhashtable_destroy(&nl_table[i].hash);
      kfree(nl_table);
      panic("netlink_init: Cannot allocate nl_table\n");
    }
    INIT_LIST_HEAD(&nl_table[i].mc_list);
  }
  // The user-socket protocol: a table entry and no kernel socket.
  {
    auto *l = (listeners *)kzalloc(sizeof(listeners) + NLGRPSZ(32), GFP_KERNEL);
    if (!l) panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
    netlink_table_grab();
    nl_table[NETLINK_USERSOCK].groups = 32;
    rcu_assign_pointer(nl_table[NETLINK_USERSOCK].listeners, l);
    nl_table[NETLINK_USERSOCK].module = nullptr;
    nl_table[NETLINK_USERSOCK].registered = 1;
    nl_table[NETLINK_USERSOCK].flags = NL_CFG_F_NONROOT_SEND;
    netlink_table_ungrab();
  }
  (void)sock_register(&netlink_family_ops);
  err = netlink_proc_init();
  if (err) return err;
  rtnl_core_init();
  return 0;
}
// After the socket layer's start-up at the same level: routing netlink makes
// its kernel socket here, and sockets need their file system for that.
core_initcall_sync(netlink_proto_init);

}  // namespace
