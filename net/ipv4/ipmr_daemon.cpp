// The routing daemon's side of multicast routing: socket options 200-211
// and the counter ioctls on its raw IGMP socket, the upcalls queued on it,
// routing-netlink family 128 (announcements, dumps, route queries), the
// /proc files and start-up.
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/mroute.h>
#include <veska/mroute_core.h>
#include <veska/mutex.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/notifier.h>
#include <veska/printk.h>
#include <veska/proc_net.h>
#include <veska/raw.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/uaccess.h>

#include "ipmr_internal.h"

// Lets one raw IGMP socket become a table's routing daemon, carries out its options and builds the
// messages it receives about packets. MRT_INIT stores the socket in mroute_sk, and later calls
// find the table again through the id kept in the socket. Options change VIFs, the table choice
// and the daemon pointer under the routing-netlink lock, while the forwarding path reads mroute_sk
// under RCU. Much of the work is done by the mr_core templates, which reach the IPv4 parts through
// ipmr_family. At start-up the slab cache must exist before the registration that sets up each
// namespace's tables.
void ipmr_family::show_pair(seq_file *seq, const ipmr_cache_entry *c) {
  seq_printf(seq, "%08X %08X %-3hd", be32_to_cpu(c->mfc_mcastgrp), be32_to_cpu(c->mfc_origin), (short)c->mfc_parent);
}

void ipmr_family::show_vif(seq_file *seq, int vifi, const ipmr_vif *v, const net_device *dev) {
  seq_printf(seq, "%2d %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n", vifi, dev->name, (long)v->bytes_in,
             (long)v->pkt_in, (long)v->bytes_out, (long)v->pkt_out, v->flags, be32_to_cpu(v->local),
             be32_to_cpu(v->remote));
}

namespace {

// A socket that never used MRT_TABLE works on the default table. The result is null when no table
// has the chosen id.
ipmr_table *ipmr_socket_table(net_namespace *net, sock *sk) {
  raw_sock *rp = raw_sk(sk);
  return ipmr_table_by_id(net, rp->mr_table_set ? rp->mr_table : RT_TABLE_MR_DEFAULT);
}

bool ipmr_is_daemon_socket(sock *sk) { return sk->sk_type == SOCK_RAW && inet_sk(sk)->inet_num == IPPROTO_IGMP; }

// Both callers hold the routing-netlink lock, so this read and write of the count cannot lose an
// update. The setting numbers start at 1 and the array at 0, hence the index less one.
void ipmr_all_forwarding(net_namespace *net, int delta) {
  inet_devconf *all = ipv4_devconf_all(net);
  WRITE_ONCE(all->data[IPV4_DEVCONF_MC_FORWARDING - 1], all->data[IPV4_DEVCONF_MC_FORWARDING - 1] + delta);
  inet_netconf_notify(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL, all);
}

}  // namespace

// Undoes MRT_INIT, which hands this function over as the callback of the router-alert
// registration. It takes the routing-netlink lock itself, so it must not be entered with that lock
// held.
void ipmr_socket_destruct(sock *sk) {
  net_namespace *net = &init_net;
  rtnl_guard g;
  ipmr_table *mrt;
  list_for_each_entry (mrt, &net->ipv4.mr_tables, list) {
    if (mrt->mroute_sk != sk) continue;
    ipmr_all_forwarding(net, -1);
    // Cleared before the cleaning, so that new readers such as ipmr_input find no daemon while its
    // VIFs and entries go.
    rcu_assign_pointer(mrt->mroute_sk, nullptr);
    ipmr_table_clean(mrt, false);
  }
}

int ipmr_socket_setopt(sock *sk, int optname, u32 optval, unsigned int optlen) {
  net_namespace *net = &init_net;
  if (!ipmr_is_daemon_socket(sk)) return -EOPNOTSUPP;
  ipmr_table *mrt = ipmr_socket_table(net, sk);
  if (!mrt) return -ENOENT;
  // MRT_INIT skips this test because it is the call by which a socket becomes the daemon. Other
  // options need the daemon's own socket or the network administration capability.
  if (optname != MRT_INIT && sk != rcu_dereference(mrt->mroute_sk) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
    return -EACCES;

  switch (optname) {
    case MRT_INIT: {
      if (optlen != sizeof(int)) return -EINVAL;
      rtnl_guard g;
      // Each table has one daemon at a time; a second MRT_INIT fails even from the same socket.
      if (mrt->mroute_sk) return -EADDRINUSE;
      // Registered first, so a failure here leaves neither a daemon pointer nor a raised
      // forwarding count to undo.
      int err = ip_router_alert_control(sk, 1, ipmr_socket_destruct);
      if (err) return err;
      rcu_assign_pointer(mrt->mroute_sk, sk);
      ipmr_all_forwarding(net, 1);
      return 0;
    }
    case MRT_DONE:
      // The capability is not enough here: only the daemon's own socket may end its role. No lock
      // is taken, since ipmr_socket_destruct takes it.
      if (sk != rcu_dereference(mrt->mroute_sk)) return -EACCES;
      return ip_router_alert_control(sk, 0, nullptr);
    case MRT_ADD_VIF:
    case MRT_DEL_VIF: {
      if (optlen != sizeof(ipmr_vif_control)) return -EINVAL;
      ipmr_vif_control vif;
      if (copy_from_user(&vif, optval, sizeof(vif))) return -EFAULT;
      // ipmr_vif_add uses this number as an index into vif_table without a test of its own.
      if (vif.vifc_vifi >= MAXVIFS) return -ENFILE;
      rtnl_guard g;
      // A VIF added through a socket other than the daemon's is marked VIFF_STATIC.
      if (optname == MRT_ADD_VIF) return ipmr_vif_add(net, mrt, &vif, sk == mrt->mroute_sk);
      // With notify 0, a tunnel VIF's device is unregistered along with the VIF.
      return ipmr_vif_delete(mrt, vif.vifc_vifi, 0, nullptr);
    }
    case MRT_TABLE: {
      if (optlen != sizeof(u32)) return -EINVAL;
      u32 v;
      if (copy_from_user(&v, optval, sizeof(v))) return -EFAULT;
      if (v >= 1000000000) return -EINVAL;
      rtnl_guard g;
      // The daemon must stay on its table: after a switch, ipmr_socket_table would find another
      // one while mroute_sk still pointed here.
      if (sk == mrt->mroute_sk) return -EBUSY;
      // Look-up and creation share one hold of the lock, so two sockets naming the same new id
      // cannot both create it.
      if (!ipmr_table_by_id(net, v) && !ipmr_table_create(net, v)) return -ENOMEM;
      raw_sk(sk)->mr_table = v;
      // The separate flag lets a chosen id of 0 differ from no choice at all.
      raw_sk(sk)->mr_table_set = true;
      return 0;
    }
    default:
      return mr_core::setsockopt<ipmr_family>(net, mrt, sk, optname, optval, optlen);
  }
}

int ipmr_socket_getopt(sock *sk, int optname, u32 optval, u32 optlen) {
  net_namespace *net = &init_net;
  if (!ipmr_is_daemon_socket(sk)) return -EOPNOTSUPP;
  ipmr_table *mrt = ipmr_socket_table(net, sk);
  if (!mrt) return -ENOENT;
  if (sk != rcu_dereference(mrt->mroute_sk) && !ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EACCES;
  return mr_core::getsockopt<ipmr_family>(mrt, optname, optval, optlen);
}

int ipmr_socket_ioctl(sock *sk, int cmd, unsigned long arg) {
  net_namespace *net = &init_net;
  if (cmd != SIOCGETVIFCNT && cmd != SIOCGETSGCNT) return -ENOIOCTLCMD;
  return mr_core::counter_ioctl<ipmr_family>(ipmr_socket_table(net, sk), cmd, arg);
}

// ---------------------------------------------------------------------------
// Upcalls.

int ipmr_upcall(ipmr_table *mrt, skbuff *pkt, int vifi, int assert) {
  skbuff *skb = alloc_skb(128, GFP_ATOMIC);
  if (!skb) return -ENOBUFS;
  const iphdr *oh = ip_hdr(pkt);
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and 0x46 gives 24 with
  // options.
  unsigned ihl = (oh->version_ihl & 0xf) * 4u;
  skb_reset_network_header(skb);
  u8 *h = skb_put(skb, ihl);
  memcpy(h, oh, ihl);
  // Zero in the protocol byte is how the daemon tells this message from a real IGMP packet. The
  // next byte, part of the checksum in a real header, carries the VIF.
  h[9] = 0;
  h[10] = (u8)vifi;
  u8 *t = skb_put(skb, sizeof(ipmr_upcall_trailer));
  memset(t, 0, sizeof(ipmr_upcall_trailer));
  t[0] = (u8)assert;
  // The message type replaces the TTL in the copied header as well as opening the trailer.
  h[8] = (u8)assert;
  iphdr *iph = (iphdr *)h;
  iph->tot_len = cpu_to_be16((u16)(ihl + sizeof(ipmr_upcall_trailer)));
  skb->transport_header = skb->network_header;
  return mr_core::upcall_deliver<ipmr_family>(mrt, skb, pkt);
}

// ---------------------------------------------------------------------------
// Routing netlink.

int ipmr_fill_route_attrs(ipmr_table *mrt, skbuff *skb, ipmr_cache_entry *c, rtmsg *rtm) {
  return mr_core::fill_attrs<ipmr_family>(mrt, skb, c, rtm);
}

int ipmr_fill_route(ipmr_table *mrt, skbuff *skb, u32 portid, u32 seq, ipmr_cache_entry *c, int cmd, int flags) {
  return mr_core::fill_route<ipmr_family>(mrt, skb, portid, seq, c, cmd, flags);
}

void ipmr_route_notify(ipmr_table *mrt, ipmr_cache_entry *c, int cmd) { mr_core::route_notify<ipmr_family>(mrt, c, cmd); }

int ipmr_route_dump(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  long s_t = cb->args[0], s_h = cb->args[1], s_e = cb->args[2];
  long t = 0, h = 0, e = 0;
  u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
  ipmr_table *mrt;
  rcu_read_guard g;
  list_for_each_entry_rcu (mrt, &net->ipv4.mr_tables, list) {
    if (t < s_t) goto next_table;
    if (t > s_t) s_h = s_e = 0;
    h = s_h;
    if (!mr_core::dump_table<ipmr_family>(mrt, skb, portid, seq, h, e, s_e)) goto done;
    // The saved position belongs to the resumed table alone; the tables after it start from their
    // first line.
    s_h = s_e = 0;
  next_table:
    t++;
  }
done:
  cb->args[2] = e;
  cb->args[1] = h;
  cb->args[0] = t;
  // A length above zero makes the netlink core call again; an empty buffer ends the dump.
  return (int)skb->len;
}

int ipmr_route_query(net_namespace *net, skbuff *skb, be32 saddr, be32 daddr, void *rtmv, int nowait) {
  ipmr_table *mrt = ipmr_table_by_id(net, RT_TABLE_MR_DEFAULT);
  if (!mrt) return -ENOENT;
  return mr_core::route_query<ipmr_family>(mrt, skb, saddr, daddr, (rtmsg *)rtmv, nowait,
                                           ((nlmsghdr *)skb->data)->nlmsg_pid);
}

// ---------------------------------------------------------------------------
// /proc/net/ip_mr_vif and /proc/net/ip_mr_cache.

namespace {

int ipmr_vif_show(seq_file *seq, void *) {
  return mr_core::vif_show<ipmr_family>(seq, ipmr_table_by_id(seq_file_single_net(seq), RT_TABLE_MR_DEFAULT),
                                        "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
}

int ipmr_cache_show(seq_file *seq, void *) {
  return mr_core::cache_show<ipmr_family>(seq, ipmr_table_by_id(seq_file_single_net(seq), RT_TABLE_MR_DEFAULT),
                                          "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
}

using ipmr_vif_file = mr_core::net_single_file<ipmr_vif_show>;
using ipmr_cache_file = mr_core::net_single_file<ipmr_cache_show>;

}  // namespace

void ipmr_family::tables_free(net_namespace *net) {
  {
    rtnl_guard g;
    ipmr_table *mrt, *next;
    // The safe walk reads the next table beforehand, as the body frees the current one.
    list_for_each_entry_safe (mrt, next, &net->ipv4.mr_tables, list) {
      list_del(&mrt->list);
      // Waits for a running expiry handler to finish, since the table is freed below.
      del_timer_sync(&mrt->ipmr_expire_timer);
      ipmr_table_clean(mrt, true);
      kfree(mrt);
    }
  }
  // The rules core takes the routing-netlink lock itself.
  if (net->ipv4.mr_rules_ops) fib_rules_unregister(net->ipv4.mr_rules_ops);
  net->ipv4.mr_rules_ops = nullptr;
}

int ipmr_namespace_init(net_namespace *net) {
  fib_rules_ops *ops = fib_rules_register(&ipmr_rules_ops_template, net);
  if (IS_ERR(ops)) return (int)PTR_ERR(ops);
  // Must precede ipmr_table_create, which appends to this list.
  INIT_LIST_HEAD(&net->ipv4.mr_tables);
  ipmr_table *mrt = ipmr_table_by_id(net, RT_TABLE_MR_DEFAULT);
  if (!mrt) mrt = ipmr_table_create(net, RT_TABLE_MR_DEFAULT);
  if (!mrt) {
    fib_rules_unregister(ops);
    return -ENOMEM;
  }
  int err = fib_default_rule_add(ops, 0x7fff, RT_TABLE_MR_DEFAULT, 0);
  // Undone in reverse: the timer first, then the table's contents under the lock, the table itself
  // and last the rule family.
  if (err) {
    del_timer_sync(&mrt->ipmr_expire_timer);
    {
      rtnl_guard g;
      ipmr_table_clean(mrt, true);
    }
    list_del(&mrt->list);
    kfree(mrt);
    fib_rules_unregister(ops);
    return err;
  }
  // Stored only once the default rule exists, because ipmr_table_lookup passes these operations to
  // the rules core.
  net->ipv4.mr_rules_ops = ops;
  return mr_core::namespace_files_init<ipmr_family>(net, &ipmr_vif_file::fops, &ipmr_cache_file::fops);
}

void ipmr_namespace_exit(net_namespace *net) { mr_core::namespace_exit<ipmr_family>(net); }

namespace {
pernet_ops ipmr_net_ops = {.init = ipmr_namespace_init, .exit = ipmr_namespace_exit};
notifier_block ipmr_notifier = {.notifier_call = ipmr_device_notify, .next = nullptr, .priority = 0};
}  // namespace

int ipmr_init() {
  // SLAB_PANIC halts the kernel if the cache cannot be made, so the result needs no test.
  ipmr_cache_slab = kmem_cache_create("ip_mrt_cache", sizeof(ipmr_cache_entry), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                      nullptr);
  int err = mr_core::family_register(&ipmr_net_ops, &ipmr_notifier, RTNL_FAMILY_IPMR, ipmr_route_dump);
  if (err) kmem_cache_destroy(ipmr_cache_slab);
  return err;
}
