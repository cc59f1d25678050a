// Packet sockets: creation, binding to a device and protocol, the receive
// hook, names, ioctls, release, device events and the family's start-up.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/inet_sock.h>
#include <veska/init.h>
#include <veska/net_namespace.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>

#include "af_packet.h"

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/packet/af_packet"

static int packet_net_id;

netns_packet *packet_net(net_namespace *net) { return (netns_packet *)net_generic_get(net, packet_net_id); }

proto packet_proto = {
    .obj_size = sizeof(packet_sock_info),
    .owner = nullptr,
    .name = "PACKET",
};

// Called with the bind lock held (or before the socket is visible).
void __packet_hook_attach(sock *sk) {
  packet_sock_info *po = pkt_sk(sk);
  if (po->running) return;
  if (po->fanout)
    fanout_member_attach(po->fanout, sk);
  else
    dev_add_pack(&po->prot_hook);
  sock_hold(sk);
  po->running = 1;
}

void packet_hook_attach(sock *sk) {
  packet_sock_info *po = pkt_sk(sk);
  spin_lock_guard g(&po->bind_lock);
  __packet_hook_attach(sk);
}

// Called with the bind lock held; with sync it is dropped while receivers
// in flight finish.
void __packet_hook_detach(sock *sk, bool sync) {
  packet_sock_info *po = pkt_sk(sk);
  po->running = 0;
  if (po->fanout)
    fanout_member_detach(po->fanout, sk);
  else
    __dev_remove_pack(&po->prot_hook);
  __sock_put(sk);
  if (sync) {
    spin_unlock(&po->bind_lock);
    synchronize_net();
    spin_lock(&po->bind_lock);
  }
}

void packet_hook_detach(sock *sk, bool sync) {
  packet_sock_info *po = pkt_sk(sk);
  spin_lock_guard g(&po->bind_lock);
  if (po->running) __packet_hook_detach(sk, sync);
}

static void packet_sock_destruct(sock *sk) {
  skb_queue_purge(&sk->sk_error_queue);
  WARN_ON(sk_rmem_alloc_get(sk));
  WARN_ON(__atomic_load_n(&sk->sk_wmem_alloc, __ATOMIC_RELAXED) > 1);
  if (!sock_flag(sk, SOCK_DEAD)) {
    pr_err("Attempt to release alive packet socket: %p\n", (void *)sk);
    return;
  }
}

static int packet_rebind(sock *sk, const char *name, int ifindex, be16 proto) {
  packet_sock_info *po = pkt_sk(sk);
  net_namespace *net = &init_net;
  net_device *dev = nullptr;
  lock_sock(sk);
  spin_lock(&po->bind_lock);
  int ret = 0;
  if (po->fanout) {
    ret = -EINVAL;
    goto out;
  }
  if (name) {
    dev = dev_get_by_name(net, name);
    if (!dev) {
      ret = -ENODEV;
      goto out;
    }
  } else if (ifindex) {
    dev = dev_get_by_index(net, ifindex);
    if (!dev) {
      ret = -ENODEV;
      goto out;
    }
  }
  {
    bool need_rehook = po->prot_hook.type != proto || po->prot_hook.dev != dev;
    bool unlisted = false;
    net_device *prev = po->prot_hook.dev;
    if (need_rehook) {
      if (po->running) {
        // The protocol is kept aside while the hook is off so that a
        // device event in between cannot attach it.
        po->num = be16{};
        __packet_hook_detach(sk, true);
      }
      if (dev) {
        rcu_read_guard r;
        unlisted = !dev_get_by_index_rcu(net, dev->ifindex);
      }
      po->num = proto;
      po->prot_hook.type = proto;
      if (unlisted) {
        dev_put(dev);
        po->prot_hook.dev = nullptr;
        po->ifindex = -1;
        po->cached_dev = nullptr;
      } else {
        po->prot_hook.dev = dev;
        po->ifindex = dev ? dev->ifindex : 0;
        po->cached_dev = dev;
      }
    } else if (dev) {
      // The same device again: keep exactly one reference.
      prev = dev;
    }
    if (prev) dev_put(prev);
    if (proto == be16{} || !need_rehook) goto out;
    if (!unlisted && (!dev || (dev->flags & IFF_UP))) {
      __packet_hook_attach(sk);
    } else {
      sk->sk_err = ENETDOWN;
      if (!sock_flag(sk, SOCK_DEAD)) sk->sk_error_report(sk);
    }
  }
out:
  spin_unlock(&po->bind_lock);
  release_sock(sk);
  return ret;
}

static int packet_bind_link(socket *so, sockaddr *uaddr, int addr_len) {
  auto *sll = (packet_link_addr *)uaddr;
  if (addr_len < (int)sizeof(packet_link_addr) || sll->sll_family != AF_PACKET) return -EINVAL;
  sock *sk = so->sk;
  be16 proto = sll->sll_protocol != be16{} ? sll->sll_protocol : pkt_sk(sk)->num;
  return packet_rebind(sk, nullptr, sll->sll_ifindex, proto);
}

static int packet_bind_legacy(socket *so, sockaddr *uaddr, int addr_len) {
  if (addr_len != (int)sizeof(sockaddr)) return -EINVAL;
  char name[15];
  memcpy(name, uaddr->sa_data, 14);
  name[14] = 0;
  return packet_rebind(so->sk, name, 0, pkt_sk(so->sk)->num);
}

static int packet_get_name(socket *so, sockaddr *uaddr, int *uaddr_len, int peer) {
  if (peer) return -EOPNOTSUPP;
  packet_sock_info *po = pkt_sk(so->sk);
  auto *sll = (packet_link_addr *)uaddr;
  memset(sll, 0, sizeof(*sll));
  sll->sll_family = AF_PACKET;
  sll->sll_ifindex = po->ifindex;
  sll->sll_protocol = po->num;
  sll->sll_pkttype = 0;
  rcu_read_guard r;
  net_device *dev = po->ifindex > 0 ? dev_get_by_index_rcu(&init_net, po->ifindex) : nullptr;
  if (dev) {
    sll->sll_hatype = dev->type;
    sll->sll_halen = dev->addr_len > 8 ? 8 : dev->addr_len;
    memcpy(sll->sll_addr, dev->dev_addr, sll->sll_halen);
  }
  *uaddr_len = 12 + sll->sll_halen;
  return 0;
}

static int packet_get_name_legacy(socket *so, sockaddr *uaddr, int *uaddr_len, int peer) {
  if (peer) return -EOPNOTSUPP;
  packet_sock_info *po = pkt_sk(so->sk);
  uaddr->sa_family = AF_PACKET;
  memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
  rcu_read_guard r;
  net_device *dev = po->ifindex > 0 ? dev_get_by_index_rcu(&init_net, po->ifindex) : nullptr;
  if (dev) strscpy(uaddr->sa_data, dev->name, sizeof(uaddr->sa_data));
  *uaddr_len = sizeof(*uaddr);
  return 0;
}

int packet_socket_ioctl(socket *so, unsigned cmd, unsigned long arg) {
  sock *sk = so->sk;
  switch (cmd) {
    case 0x7472: {  // bytes still to be sent
      int amount = sk_wmem_alloc_get(sk);
      return copy_to_user((u32)arg, &amount, sizeof(amount)) ? -EFAULT : 0;
    }
    case 0x467f: {  // bytes ready
      int amount = 0;
      {
        bh_guard b;
        spin_lock_guard g(&sk->sk_receive_queue.lock);
        skbuff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb) amount = (int)skb->len;
      }
      return copy_to_user((u32)arg, &amount, sizeof(amount)) ? -EFAULT : 0;
    }
    case 0x8906:
      return sock_get_timestamp(sk, (u32)arg);
    case 0x8907:
      return sock_get_timestampns(sk, (u32)arg);
    case 0x890b:
    case 0x890c:
    case 0x8914:
    case 0x8915:
    case 0x8916:
    case 0x8917:
    case 0x8918:
    case 0x8919:
    case 0x891a:
    case 0x891b:
    case 0x891c:
    case 0x8953:
    case 0x8954:
    case 0x8955:
      return inet_dgram_ops.ioctl(so, cmd, arg);
    default:
      return -ENOIOCTLCMD;
  }
}

static int packet_socket_release(socket *so) {
  sock *sk = so->sk;
  if (!sk) return 0;
  packet_sock_info *po = pkt_sk(sk);
  net_namespace *net = &init_net;
  netns_packet *pn = packet_net(net);
  {
    mutex_guard g(&pn->sklist_lock);
    list_del_init(&po->sklist_node);
    __sock_put(sk);
  }
  {
    bh_guard b;
    sock_prot_inuse_add(net, sk->sk_prot, -1);
  }
  {
    spin_lock_guard g(&po->bind_lock);
    if (po->running) __packet_hook_detach(sk, false);
    po->cached_dev = nullptr;
    if (po->prot_hook.dev) {
      dev_put(po->prot_hook.dev);
      po->prot_hook.dev = nullptr;
    }
  }
  {
    rtnl_guard r;
    packet_membership_flush(sk);
  }
  const packet_ring_request none{};
  if (po->rx_ring.pg_vec) (void)packet_ring_setup(sk, &none, true, false);
  if (po->tx_ring.pg_vec) (void)packet_ring_setup(sk, &none, true, true);
  fanout_leave(sk);
  synchronize_net();
  sock_orphan(sk);
  so->sk = nullptr;
  skb_queue_purge(&sk->sk_receive_queue);
  kfree(po->tx_ring.pending_refcnt);
  po->tx_ring.pending_refcnt = nullptr;
  sock_put(sk);
  return 0;
}

int packet_dev_xmit(skbuff *skb) { return dev_queue_xmit(skb); }

static int packet_socket_create(net_namespace *net, socket *so, int protocol, int kern) {
  if (!ns_capable(net->user_ns, CAP_NET_RAW)) return -EPERM;
  if (so->type != SOCK_DGRAM && so->type != SOCK_RAW && so->type != SOCK_PACKET) return -ESOCKTNOSUPPORT;
  so->state = SS_UNCONNECTED;
  sock *sk = sk_alloc(net, AF_PACKET, GFP_KERNEL, &packet_proto, kern);
  if (!sk) return -ENOBUFS;
  so->ops = so->type == SOCK_PACKET ? &packet_ops_legacy : &packet_ops;
  sock_init_data(so, sk);
  packet_sock_info *po = pkt_sk(sk);
  sk->sk_family = AF_PACKET;
  be16 proto = be16{(u16)protocol};
  po->num = proto;
  po->xmit = packet_dev_xmit;
  po->tx_ring.pending_refcnt = (int *)kzalloc(sizeof(int), GFP_KERNEL);
  if (!po->tx_ring.pending_refcnt) {
    sk_free(sk);
    so->sk = nullptr;
    return -ENOBUFS;
  }
  sk->sk_destruct = packet_sock_destruct;
  po->cached_dev = nullptr;
  spin_lock_init(&po->bind_lock);
  __mutex_init(&po->pg_vec_lock, "&po->pg_vec_lock", nullptr);
  po->rollover = nullptr;
  po->prot_hook.func = so->type == SOCK_PACKET ? packet_receive_legacy : packet_receive;
  po->prot_hook.af_packet_priv = sk;
  po->pkt_type_mask = 0xffffffdf;
  INIT_LIST_HEAD(&po->sklist_node);
  if (proto != be16{}) {
    po->prot_hook.type = proto;
    packet_hook_attach(sk);
  }
  netns_packet *pn = packet_net(net);
  {
    mutex_guard g(&pn->sklist_lock);
    list_add(&po->sklist_node, &pn->sklist);
    sock_hold(sk);
  }
  {
    bh_guard b;
    sock_prot_inuse_add(net, &packet_proto, 1);
  }
  return 0;
}

int packet_device_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (event != NETDEV_UNREGISTER && event != NETDEV_DOWN && event != NETDEV_UP) return NOTIFY_DONE;
  netns_packet *pn = packet_net(dev_net(dev));
  mutex_guard g(&pn->sklist_lock);
  packet_sock_info *po;
  list_for_each_entry(po, &pn->sklist, sklist_node) {
    sock *sk = &po->sk;
    if (event == NETDEV_UNREGISTER) packet_membership_dev_gone(po, dev);
    if (event == NETDEV_UNREGISTER || event == NETDEV_DOWN) {
      bool leave = false;
      {
        spin_lock_guard b(&po->bind_lock);
        if (dev->ifindex == po->ifindex && po->running) {
          __packet_hook_detach(sk, false);
          sk->sk_err = ENETDOWN;
          if (!sock_flag(sk, SOCK_DEAD)) sk->sk_error_report(sk);
        }
        if (event == NETDEV_UNREGISTER && dev->ifindex == po->ifindex) {
          po->cached_dev = nullptr;
          po->ifindex = -1;
          if (po->prot_hook.dev) dev_put(po->prot_hook.dev);
          po->prot_hook.dev = nullptr;
          leave = true;
        }
      }
      // Leaving a group takes the fanout mutex: never under the bind lock.
      if (leave) fanout_leave(sk);
    } else if (event == NETDEV_UP) {
      spin_lock_guard b(&po->bind_lock);
      if (dev->ifindex == po->ifindex && po->num != be16{}) __packet_hook_attach(sk);
    }
  }
  return NOTIFY_DONE;
}

const sock_family_ops packet_ops_legacy = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = packet_socket_release,
    .bind = packet_bind_legacy,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_get_name_legacy,
    .poll = datagram_poll,
    .ioctl = packet_socket_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = packet_send_legacy,
    .recvmsg = packet_receive_msg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

const sock_family_ops packet_ops = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = packet_socket_release,
    .bind = packet_bind_link,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_get_name,
    .poll = packet_poll_mask,
    .ioctl = packet_socket_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = packet_set_option,
    .getsockopt = packet_get_option,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_receive_msg,
    .mmap = packet_mmap,
    .sendpage = sock_no_sendpage,
};

static constinit const sock_family packet_family_ops = {
    .family = AF_PACKET,
    .create = packet_socket_create,
    .owner = nullptr,
};

static notifier_block packet_netdev_notifier = {
    .notifier_call = packet_device_event, .next = nullptr, .priority = 0};

static int packet_net_init(net_namespace *net) {
  netns_packet *pn = packet_net(net);
  __mutex_init(&pn->sklist_lock, "&net->packet.sklist_lock", nullptr);
  INIT_LIST_HEAD(&pn->sklist);
  return packet_proc_init(net);
}

static void packet_net_exit(net_namespace *net) { packet_proc_exit(net); }

static pernet_ops packet_net_ops = {
    .init = packet_net_init, .exit = packet_net_exit, .id = &packet_net_id, .size = sizeof(netns_packet)};

static int __init packet_init() {
  int rc = proto_register(&packet_proto, 0);
  if (rc) return rc;
  (void)sock_register(&packet_family_ops);
  rc = register_pernet_subsys(&packet_net_ops);
  if (rc) return rc;
  return register_netdevice_notifier(&packet_netdev_notifier);
}
device_initcall(packet_init);
