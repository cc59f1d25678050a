// The kernel side of netlink: kernel sockets, the request loop with its
// acknowledgements, the dump engine that answers as the reader drains, and
// notifications with an optional echo.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>

#include "../core/sock_internal.h"
#include "af_netlink.h"


sock *__netlink_kernel_create(net_namespace *net, int unit, module *module, netlink_kernel_cfg *cfg) {
  if (unit < 0 || unit >= MAX_LINKS) return nullptr;
  socket *sock;
  if (sock_create_lite(AF_NETLINK, SOCK_DGRAM, unit, &sock)) return nullptr;
  if (netlink_kernel_socket_setup(sock, cfg ? cfg->cb_mutex : nullptr, unit) < 0) {
    sock_release(sock);
    return nullptr;
  }
  (void)net;
  struct sock *sk = sock->sk;
  unsigned groups = cfg && cfg->groups >= 32 ? cfg->groups : 32;
  auto *l = (listeners *)kzalloc(sizeof(listeners) + NLGRPSZ(groups), GFP_KERNEL);
  if (!l) goto out_sock_release;
  netlink_kernel_socket_ready(sk, cfg ? cfg->input : nullptr);
  if (netlink_insert_port(sk, 0)) goto out_sock_release;
  nlk_sk(sk)->flags |= NETLINK_F_KERNEL_SOCKET;

  netlink_table_grab();
  if (!nl_table[unit].registered) {
    nl_table[unit].groups = groups;
    rcu_assign_pointer(nl_table[unit].listeners, l);
    nl_table[unit].cb_mutex = cfg ? cfg->cb_mutex : nullptr;
    nl_table[unit].module = module;
    if (cfg) {
      nl_table[unit].bind = cfg->bind;
      nl_table[unit].unbind = cfg->unbind;
      nl_table[unit].flags = cfg->flags;
      if (cfg->compare) nl_table[unit].compare = cfg->compare;
    }
    nl_table[unit].registered = 1;
  } else {
    kfree(l);
    nl_table[unit].registered++;
  }
  netlink_table_ungrab();
  return sk;

out_sock_release:
  kfree(l);
  // Not registered yet: the release must not count the protocol down.
  nlk_sk(sk)->flags &= ~NETLINK_F_KERNEL_SOCKET;
  sock_release(sock);
  return nullptr;
}

void netlink_kernel_release(sock *sk) {
  if (!sk || !sk->sk_socket) return;
  sock_release(sk->sk_socket);
}

// --- requests and acknowledgements -------------------------------------------

void netlink_ack(skbuff *in_skb, nlmsghdr *nlh, int err) {
  sock *in_sk = NETLINK_CB(in_skb).sk;
  size_t payload = sizeof(nlmsgerr);
  if (err && !(nlk_sk(in_sk)->flags & NETLINK_F_CAP_ACK)) payload += nlmsg_len(nlh);
  skbuff *skb = nlmsg_new(payload, GFP_KERNEL);
  if (!skb) {
    struct sock *sk = netlink_lookup_port((int)in_skb->sk->sk_protocol, NETLINK_CB(in_skb).portid);
    if (sk) {
      sk->sk_err = ENOBUFS;
      sk->sk_error_report(sk);
      sock_put(sk);
    }
    return;
  }
  nlmsghdr *rep = __nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, (int)payload, 0);
  auto *errmsg = (nlmsgerr *)nlmsg_data(rep);
  errmsg->error = err;
  memcpy(&errmsg->msg, nlh, payload > sizeof(*errmsg) ? nlh->nlmsg_len : sizeof(*nlh));
  (void)netlink_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid, 1);
}

int netlink_rcv_skb(skbuff *skb, int (*cb)(skbuff *skb, nlmsghdr *nlh)) {
  while (skb->len >= NLMSG_HDRLEN) {
    nlmsghdr *nlh = nlmsg_hdr(skb);
    int err = 0;
    if (nlh->nlmsg_len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len) return 0;
    if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
      err = cb(skb, nlh);
      if (err == -EINTR) goto skip;
    }
    if ((nlh->nlmsg_flags & NLM_F_ACK) || err) netlink_ack(skb, nlh, err);
  skip: {
    u32 msglen = NLMSG_ALIGN(nlh->nlmsg_len);
    if (msglen > skb->len) msglen = skb->len;
    skb_pull(skb, msglen);
  }
  }
  return 0;
}

// --- dumps -------------------------------------------------------------------

int netlink_dump(sock *sk) {
  netlink_sock *nlk = nlk_sk(sk);
  netlink_dump_state *cb;
  skbuff *skb = nullptr;
  int len, err = -ENOBUFS;
  mutex_lock(nlk->cb_mutex);
  if (!nlk->cb_running) {
    err = -EINVAL;
    goto errout_skb;
  }
  if (sk_rmem_alloc_get(sk) >= sk->sk_rcvbuf) goto errout_skb;
  cb = &nlk->cb;
  {
    unsigned alloc_min_size = cb->min_dump_alloc > NLMSG_GOODSIZE ? cb->min_dump_alloc : NLMSG_GOODSIZE;
    unsigned alloc_size = alloc_min_size;
    if (alloc_min_size < nlk->max_recvmsg_len) {
      alloc_size = (unsigned)nlk->max_recvmsg_len;
      skb = alloc_skb(alloc_size, (GFP_KERNEL & ~gfp_direct_reclaim) | gfp_nowarn | gfp_noretry);
    }
    if (!skb) {
      alloc_size = alloc_min_size;
      skb = alloc_skb(alloc_size, GFP_KERNEL & ~gfp_direct_reclaim);
    }
    if (!skb) goto errout_skb;
    // Exactly the chosen size is left as tail room.
    skb_reserve(skb, skb_tailroom(skb) - (int)alloc_size);
  }
  netlink_set_owner_r(skb, sk);
  len = cb->dump(skb, cb);
  if (len > 0) {
    mutex_unlock(nlk->cb_mutex);
    if (netlink_run_filter(sk, skb))
      kfree_skb(skb);
    else
      netlink_queue_skb(sk, skb);
    return 0;
  }
  {
    nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLMSG_DONE, sizeof(len),
                              NLM_F_MULTI);
    if (!nlh) goto errout_skb;
    if (cb->prev_seq && cb->seq != cb->prev_seq) nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
    memcpy(nlmsg_data(nlh), &len, sizeof(len));
  }
  if (netlink_run_filter(sk, skb))
    kfree_skb(skb);
  else
    netlink_queue_skb(sk, skb);
  if (cb->done) cb->done(cb);
  nlk->cb_running = false;
  {
    module *mod = cb->module;
    skbuff *req = cb->skb;
    mutex_unlock(nlk->cb_mutex);
    net_module_put(mod);
    consume_skb(req);
  }
  return 0;

errout_skb:
  mutex_unlock(nlk->cb_mutex);
  kfree_skb(skb);
  return err;
}

int __netlink_dump_start(sock *ssk, skbuff *skb, const nlmsghdr *nlh, netlink_dump_control *control) {
  (void)skb_get(skb);
  struct sock *sk = netlink_lookup_port((int)ssk->sk_protocol, NETLINK_CB(skb).portid);
  int ret;
  if (!sk) {
    kfree_skb(skb);
    return -ECONNREFUSED;
  }
  netlink_sock *nlk = nlk_sk(sk);
  mutex_lock(nlk->cb_mutex);
  ret = nlk->cb_running ? -EBUSY : !net_module_get(control->module) ? -EPROTONOSUPPORT : 0;
  if (ret) {
    mutex_unlock(nlk->cb_mutex);
    sock_put(sk);
    kfree_skb(skb);
    return ret;
  }
  {
    netlink_dump_state *cb = &nlk->cb;
    memset(cb, 0, sizeof(*cb));
    cb->dump = control->dump;
    cb->done = control->done;
    cb->nlh = nlh;
    cb->data = control->data;
    cb->module = control->module;
    cb->min_dump_alloc = control->min_dump_alloc;
    cb->skb = skb;
    nlk->cb_running = true;
    mutex_unlock(nlk->cb_mutex);
    ret = netlink_dump(sk);
    sock_put(sk);
    if (ret) return ret;
    // The request loop must not acknowledge: the dump answers.
    return -EINTR;
  }
}

int nlmsg_notify(sock *sk, skbuff *skb, u32 portid, unsigned int group, int report, gfp_t flags) {
  int err = 0;
  if (group) {
    u32 exclude_portid = 0;
    if (report) {
      (void)skb_get(skb);
      exclude_portid = portid;
    }
    err = netlink_broadcast(sk, skb, exclude_portid, group, flags);
    if (err > 0) err = 0;
  }
  if (report) {
    int err2 = netlink_unicast(sk, skb, portid, 1);
    if (err2 > 0) err2 = 0;
    if (!err || err == -ESRCH) err = err2;
  }
  if (!group && !report) kfree_skb(skb);
  return err;
}
