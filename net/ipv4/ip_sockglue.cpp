// Level-0 (IPv4) socket options of every AF_INET socket, and the
// router-alert list of raw sockets that see router-alert packets.
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/igmp_sock.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/ip_datagram.h>
#include <veska/ip_options.h>
#include <veska/ip_output.h>
#include <veska/ipv4_sysctl.h>
#include <veska/mroute.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/xfrm.h>

#include "af_inet_internal.h"

// Dispatches socket options by number along three paths. Multicast-routing options go straight to
// ipmr, membership and source-filter options run under the routing-netlink lock and then the
// socket lock, and the rest run under the socket lock alone, where they chiefly change fields of
// inet_sock. The public set and get functions check the level, call their inner function and offer
// an option it does not know to netfilter. Router-alert registration stands apart: a linked list
// changed under its own spinlock and published through RCU, whose entries pin their socket until a
// grace period has passed.
router_alert_entry *ip_ra_chain;
// Serialises writers of ip_ra_chain; readers rely on RCU instead. It is taken with bottom halves
// off, so softirq work cannot interrupt the holder on the same processor.
static DEFINE_SPINLOCK(ip_ra_lock);

// Runs once the grace period started by ip_router_alert_control is over. saved_sk is read before
// kfree because the entry is gone afterwards. The put drops the reference taken at registration,
// so the socket outlives any reader that picked it up from the entry.
static void ip_router_alert_entry_free(deferred_callback *head) {
  router_alert_entry *ra = container_of(head, router_alert_entry, rcu);
  sock *sk = ra->saved_sk;
  kfree(ra);
  if (sk) sock_put(sk);
}

// Registers sk when on is non-zero and removes it when on is zero; one walk of the chain serves
// both. Sockets that are not raw, and raw ones of protocol IPPROTO_RAW, get -EINVAL. Removing a
// socket that has no entry ends in -ENOBUFS, the same as a failed allocation, because new_ra is
// null in both cases.
int ip_router_alert_control(sock *sk, unsigned char on, void (*destructor)(sock *sk)) {
  if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num == IPPROTO_RAW) return -EINVAL;
  // Allocated before the spinlock is taken, since GFP_KERNEL may sleep. A failure is not reported
  // yet: the duplicate check comes first, so a socket already on the chain gets -EADDRINUSE even
  // when memory is short.
  router_alert_entry *new_ra = on ? (router_alert_entry *)kmalloc(sizeof(router_alert_entry), GFP_KERNEL) : nullptr;
  local_bh_disable();
  spin_lock(&ip_ra_lock);
  // rap is the link that leads to the current entry: the chain head, or the previous entry's next.
  // Unlinking the first entry therefore needs no special case, and after a full walk rap is the
  // tail link, where a new entry is appended.
  router_alert_entry **rap = &ip_ra_chain;
  for (router_alert_entry *ra; (ra = *rap) != nullptr; rap = &ra->next) {
    if (ra->sk != sk) continue;
    if (on) {
      spin_unlock(&ip_ra_lock);
      local_bh_enable();
      kfree(new_ra);
      return -EADDRINUSE;
    }
    // Readers may still walk past this entry: unlink now, free later.
    WRITE_ONCE(ra->sk, nullptr);
    // ra->next itself stays as it was, so a reader standing on the removed entry still reaches the
    // rest of the chain.
    rcu_assign_pointer(*rap, ra->next);
    spin_unlock(&ip_ra_lock);
    local_bh_enable();
    // Called with the lock dropped. The entry still holds its socket reference here, so sk stays
    // valid throughout the call.
    if (ra->destructor) ra->destructor(sk);
    // ra->sk was cleared to keep readers off the socket, so the pointer is parked in saved_sk for
    // the callback to put.
    ra->saved_sk = sk;
    call_rcu(&ra->rcu, ip_router_alert_entry_free);
    return 0;
  }
  if (!new_ra) {
    spin_unlock(&ip_ra_lock);
    local_bh_enable();
    return -ENOBUFS;
  }
  new_ra->sk = sk;
  new_ra->destructor = destructor;
  new_ra->next = nullptr;
  // The entry's own reference, taken before the entry is published so that no reader can find a
  // socket that is not pinned.
  sock_hold(sk);
  rcu_assign_pointer(*rap, new_ra);
  spin_unlock(&ip_ra_lock);
  local_bh_enable();
  return 0;
}

// Options 35-48, with the routing-netlink lock and the socket lock held.
static int ip_mc_setsockopt(sock *sk, int optname, u32 optval, unsigned int optlen) {
  switch (optname) {
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
      if (optlen < 8) return -EINVAL;
      ip_mreqn mreq = {};
      // Two layouts are accepted: 8 bytes with the group and an interface address, or the full
      // structure with an interface index as well. An optlen of 10 reads 8 bytes and leaves the
      // index at 0.
      if (copy_from_user(&mreq, optval, optlen >= sizeof(mreq) ? sizeof(mreq) : 8)) return -EFAULT;
      return optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
    }
    case IP_UNBLOCK_SOURCE:
    case IP_BLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP: {
      if (optlen != sizeof(ip_mreq_source)) return -EINVAL;
      ip_mreq_source mreqs;
      if (copy_from_user(&mreqs, optval, sizeof(mreqs))) return -EFAULT;
      // omode is the filter mode that the change applies to, and add tells whether the source
      // enters or leaves that list. Blocking adds to an exclude list and unblocking removes from
      // it; joining a source adds to an include list and dropping it removes from that.
      int omode, add;
      if (optname == IP_BLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 1;
      } else if (optname == IP_UNBLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 0;
      } else if (optname == IP_ADD_SOURCE_MEMBERSHIP) {
        ip_mreqn mreq = {mreqs.imr_multiaddr, mreqs.imr_interface, 0};
        int err = ip_mc_join_group(sk, &mreq);
        // -EADDRINUSE means that the group is already joined, which is normal when a second source
        // is added to it, so it does not stop the request.
        if (err && err != -EADDRINUSE) return err;
        omode = MCAST_INCLUDE;
        add = 1;
      } else {
        omode = MCAST_INCLUDE;
        add = 0;
      }
      return ip_mc_set_source(add, omode, sk, &mreqs, 0);
    }
    case IP_MSFILTER: {
      if (optlen < sizeof(ip_msfilter)) return -EINVAL;
      // Bounds the allocation below, whose size the caller chooses.
      if (optlen > (unsigned)sysctl_optmem_max) return -ENOBUFS;
      ip_msfilter *msf = (ip_msfilter *)kmalloc(optlen, GFP_KERNEL);
      if (!msf) return -ENOBUFS;
      int err = 0;
      // The count is checked against its limits first and then against the bytes really copied.
      // Three sources need the header plus 12 bytes; one byte less gives -EINVAL, while extra
      // bytes are tolerated. The 4ull makes the product 64 bits wide, so a large count cannot wrap
      // around and pass.
      if (copy_from_user(msf, optval, optlen))
        err = -EFAULT;
      else if (msf->imsf_numsrc >= 0x3ffffffcu || msf->imsf_numsrc > (u32)sysctl_igmp_max_msf)
        err = -ENOBUFS;
      else if (sizeof(ip_msfilter) + 4ull * msf->imsf_numsrc > optlen)
        err = -EINVAL;
      else
        err = ip_mc_set_filter(sk, msf, 0);
      kfree(msf);
      return err;
    }
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
      if (optlen < sizeof(group_req)) return -EINVAL;
      group_req greq;
      if (copy_from_user(&greq, optval, sizeof(greq))) return -EFAULT;
      if (greq.gr_group.ss_family != AF_INET) return -EINVAL;
      // The interface address is left zero, so the interface is named by index alone.
      ip_mreqn mreq = {sockaddr_storage_in4(&greq.gr_group), be32{}, (int)greq.gr_interface};
      return optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
    }
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE: {
      if (optlen != sizeof(group_source_req)) return -EINVAL;
      // Holds two sockaddr_storage values of 128 bytes each, hence the heap instead of the kernel
      // stack. Every path after the allocation runs on to the one kfree below.
      group_source_req *greqs = (group_source_req *)kmalloc(sizeof(group_source_req), GFP_KERNEL);
      if (!greqs) return -ENOBUFS;
      int err = 0;
      if (copy_from_user(greqs, optval, sizeof(*greqs))) {
        err = -EFAULT;
      } else if (greqs->gsr_group.ss_family != AF_INET || greqs->gsr_source.ss_family != AF_INET) {
        err = -EADDRNOTAVAIL;
      } else {
        ip_mreq_source mreqs = {sockaddr_storage_in4(&greqs->gsr_group), be32{},
                                sockaddr_storage_in4(&greqs->gsr_source)};
        int ifindex = (int)greqs->gsr_interface;
        // These defaults describe MCAST_BLOCK_SOURCE; the branches below change what differs for
        // the other three options.
        int omode = MCAST_EXCLUDE, add = 1;
        if (optname == MCAST_UNBLOCK_SOURCE) {
          add = 0;
        } else if (optname == MCAST_JOIN_SOURCE_GROUP) {
          ip_mreqn mreq = {mreqs.imr_multiaddr, be32{}, ifindex};
          err = ip_mc_join_group(sk, &mreq);
          if (err == -EADDRINUSE) err = 0;
          // The join completed the interface; the source goes on that one.
          ifindex = mreq.imr_ifindex;
          omode = MCAST_INCLUDE;
        } else if (optname == MCAST_LEAVE_SOURCE_GROUP) {
          omode = MCAST_INCLUDE;
          add = 0;
        }
        if (!err) err = ip_mc_set_source(add, omode, sk, &mreqs, ifindex);
      }
      kfree(greqs);
      return err;
    }
    case MCAST_MSFILTER: {
      if (optlen < sizeof(group_filter)) return -EINVAL;
      if (optlen > (unsigned)sysctl_optmem_max) return -ENOBUFS;
      group_filter *gsf = (group_filter *)kmalloc(optlen, GFP_KERNEL);
      if (!gsf) return -ENOBUFS;
      int err = 0;
      ip_msfilter *msf = nullptr;
      if (copy_from_user(gsf, optval, optlen)) {
        err = -EFAULT;
      } else if (gsf->gf_numsrc >= 0x1ffffffu || gsf->gf_numsrc > (u32)sysctl_igmp_max_msf) {
        err = -ENOBUFS;
      } else if (sizeof(group_filter) + 128ull * gsf->gf_numsrc > optlen) {
        err = -EINVAL;
      } else if (gsf->gf_group.ss_family != AF_INET) {
        err = -EADDRNOTAVAIL;
      } else {
        // Each 128-byte sockaddr_storage shrinks to a 4-byte address: ten sources take 1280 bytes
        // in the request and 40 here. The count was limited above, so the 32-bit product 4 *
        // gf_numsrc cannot overflow.
        msf = (ip_msfilter *)kmalloc(sizeof(ip_msfilter) + 4 * gsf->gf_numsrc, GFP_KERNEL);
        if (!msf) err = -ENOBUFS;
      }
      if (!err) {
        msf->imsf_multiaddr = sockaddr_storage_in4(&gsf->gf_group);
        msf->imsf_interface = be32{};
        msf->imsf_fmode = gsf->gf_fmode;
        msf->imsf_numsrc = gsf->gf_numsrc;
        // Stops after the first source of another family. The value stored in that round is never
        // used, because the filter is set only when err is still 0.
        for (u32 i = 0; i < gsf->gf_numsrc && !err; i++) {
          if (gsf->gf_slist[i].ss_family != AF_INET) err = -EADDRNOTAVAIL;
          msf->imsf_slist[i] = sockaddr_storage_in4(&gsf->gf_slist[i]);
        }
        if (!err) err = ip_mc_set_filter(sk, msf, (int)gsf->gf_interface);
      }
      // msf is still null when a check failed before its allocation, which kfree accepts.
      kfree(msf);
      kfree(gsf);
      return err;
    }
    default:
      return -ENOPROTOOPT;
  }
}

// Names the options whose argument is a plain int or a single byte. ip_setsockopt_inner fetches
// val up front for these alone; an option with its own layout, such as IP_MULTICAST_IF, is left
// out and reads user memory in its own case. A new integer option missing from this list would see
// val as 0.
static bool is_integer_option(int optname) {
  switch (optname) {
    case IP_TOS: case IP_TTL: case IP_HDRINCL: case IP_ROUTER_ALERT: case IP_RECVOPTS: case IP_RETOPTS:
    case IP_PKTINFO: case IP_MTU_DISCOVER: case IP_RECVERR: case IP_RECVTTL: case IP_RECVTOS: case IP_FREEBIND:
    case IP_PASSSEC: case IP_TRANSPARENT: case IP_ORIGDSTADDR: case IP_MINTTL: case IP_NODEFRAG: case IP_CHECKSUM:
    case IP_BIND_ADDRESS_NO_PORT: case IP_MULTICAST_TTL: case IP_MULTICAST_LOOP: case IP_MULTICAST_ALL:
    case IP_UNICAST_IF:
      return true;
    default:
      return false;
  }
}

// Any non-zero val sets the bit, so the option reads back as 1 whatever number was given.
static void ip_set_cmsg_flag(inet_sock *inet, u16 flag, int val) {
  if (val)
    inet->cmsg_flags |= flag;
  else
    inet->cmsg_flags &= (u16)~flag;
}

// Forgets the cached route and the transmit queue, so that a later send has to choose both again.
// The pointer is cleared before the release, so the socket never points at a route whose reference
// it has given up. The caller holds the socket lock.
static void inet_sk_reset_route(sock *sk) {
  dst_entry *old = sk->sk_dst_cache;
  sk->sk_dst_cache = nullptr;
  sk->sk_tx_queue_mapping = -1;
  dst_release(old);
}

// Integer values are fetched before any lock is taken. In the main switch, bad input sets err and
// breaks, so that the lock is released in one place; a case that returns directly must release it
// first. An unknown option yields -ENOPROTOOPT, which ip_setsockopt takes as the cue to ask
// netfilter.
static int ip_setsockopt_inner(sock *sk, int optname, u32 optval, unsigned int optlen) {
  inet_sock *inet = inet_sk(sk);
  net_namespace *net = &init_net;
  int val = 0;
  if (is_integer_option(optname)) {
    // Fewer than four bytes means that only the first one is read, and it is widened without a
    // sign: the byte 0xff gives 255, not -1. With optlen 0 nothing is read and val stays 0, which
    // is why several cases below test optlen < 1 themselves.
    if (optlen >= sizeof(int)) {
      if (copy_from_user(&val, optval, sizeof(int))) return -EFAULT;
    } else if (optlen >= 1) {
      u8 ucval;
      if (copy_from_user(&ucval, optval, 1)) return -EFAULT;
      val = ucval;
    }
  }
  // Handed over before this function takes a lock, so ipmr_socket_setopt is entered without the
  // socket lock from here.
  if (optname >= MRT_BASE && optname <= MRT_MAX)
    return ipmr_socket_setopt(sk, optname, optval, optlen);

  if (optname >= IP_ADD_MEMBERSHIP && optname <= MCAST_MSFILTER) {
    // Memberships take the routing-netlink lock before the socket lock.
    if ((optname == IP_ADD_MEMBERSHIP || optname == IP_DROP_MEMBERSHIP) && inet->is_icsk) return -EPROTO;
    // ip_getsockopt_inner takes the two locks in this same order for source filters; reversing
    // them in one place could deadlock.
    rtnl_lock();
    lock_sock(sk);
    int err = ip_mc_setsockopt(sk, optname, optval, optlen);
    release_sock(sk);
    rtnl_unlock();
    return err;
  }

  int err = 0;
  lock_sock(sk);
  switch (optname) {
    case IP_OPTIONS: {
      // An IPv4 header is at most 60 bytes long and 20 of those are fixed, which leaves 40 for
      // options.
      if (optlen > 40) {
        err = -EINVAL;
        break;
      }
      // Replaces the socket's record; senders reading the old one under
      // RCU keep it until a grace period has passed.
      err = ip_options_from_user(net, &inet->inet_opt, optval, (int)optlen);
      break;
    }
    case IP_PKTINFO:
      ip_set_cmsg_flag(inet, IP_CMSG_PKTINFO, val);
      break;
    case IP_RECVTTL:
      ip_set_cmsg_flag(inet, IP_CMSG_TTL, val);
      break;
    case IP_RECVTOS:
      ip_set_cmsg_flag(inet, IP_CMSG_TOS, val);
      break;
    case IP_RECVOPTS:
      ip_set_cmsg_flag(inet, IP_CMSG_RECVOPTS, val);
      break;
    case IP_RETOPTS:
      ip_set_cmsg_flag(inet, IP_CMSG_RETOPTS, val);
      break;
    case IP_PASSSEC:
      ip_set_cmsg_flag(inet, IP_CMSG_PASSSEC, val);
      break;
    case IP_ORIGDSTADDR:
      ip_set_cmsg_flag(inet, IP_CMSG_ORIGDSTADDR, val);
      break;
    case IP_CHECKSUM:
      if (val) {
        // convert_csum is a counter, so it may move only when the flag really changes. Enabling
        // twice and disabling once brings it back to where it started.
        if (!(inet->cmsg_flags & IP_CMSG_CHECKSUM)) {
          inet->convert_csum++;
          inet->cmsg_flags |= IP_CMSG_CHECKSUM;
        }
      } else if (inet->cmsg_flags & IP_CMSG_CHECKSUM) {
        inet->convert_csum--;
        inet->cmsg_flags &= (u16)~IP_CMSG_CHECKSUM;
      }
      break;
    case IP_TOS:
      // On a stream socket the two ECN bits are not the caller's to set, so the current ones are
      // kept: with tos at 0x02, a request for 0x11 stores 0x12.
      if (sk->sk_type == SOCK_STREAM) {
        val &= ~INET_ECN_MASK;
        val |= inet->tos & INET_ECN_MASK;
      }
      // The priority is derived from the TOS byte and the cached route may have been chosen by it,
      // so both are renewed, but only on a change. Setting the same value again keeps the route.
      if (inet->tos != (u8)val) {
        inet->tos = (u8)val;
        sk->sk_priority = rt_tos2priority((u8)val);
        inet_sk_reset_route(sk);
      }
      break;
    case IP_TTL:
      // -1 returns the socket to the system default, and 0 is refused. The default can be asked
      // for only with a four-byte argument, since a single byte never reads as negative.
      if (optlen < 1 || (val != -1 && (val < 1 || val > 255)))
        err = -EINVAL;
      else
        inet->uc_ttl = (s16)val;
      break;
    case IP_HDRINCL:
      if (sk->sk_type != SOCK_RAW)
        err = -ENOPROTOOPT;
      else
        inet->hdrincl = val ? 1 : 0;
      break;
    case IP_NODEFRAG:
      if (sk->sk_type != SOCK_RAW)
        err = -ENOPROTOOPT;
      else
        inet->nodefrag = val ? 1 : 0;
      break;
    case IP_BIND_ADDRESS_NO_PORT:
      inet->bind_address_no_port = val ? 1 : 0;
      break;
    case IP_MTU_DISCOVER:
      if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
        err = -EINVAL;
      else
        inet->pmtudisc = (u8)val;
      break;
    case IP_RECVERR:
      inet->recverr = val ? 1 : 0;
      // Switching the option off also throws away errors that are already queued; switching it on
      // leaves the queue alone.
      if (!val) skb_queue_purge(&sk->sk_error_queue);
      break;
    case IP_MULTICAST_TTL:
      if (sk->sk_type == SOCK_STREAM || optlen < 1) {
        err = -EINVAL;
        break;
      }
      // -1 stands for the multicast default and is stored as 1, so it also reads back as 1. Unlike
      // IP_TTL, a value of 0 is accepted here.
      if (val == -1) val = 1;
      if (val < 0 || val > 255)
        err = -EINVAL;
      else
        inet->mc_ttl = (u8)val;
      break;
    case IP_MULTICAST_LOOP:
      if (optlen < 1)
        err = -EINVAL;
      else
        inet->mc_loop = val ? 1 : 0;
      break;
    case IP_UNICAST_IF: {
      if (optlen != sizeof(int)) {
        err = -EINVAL;
        break;
      }
      // The index arrives in network byte order inside the int, so its bytes are copied over
      // unchanged and then converted: the bytes 00 00 00 03 name interface 3.
      be32 nval;
      memcpy(&nval, &val, sizeof(nval));
      int ifindex = (int)be32_to_cpu(nval);
      if (ifindex == 0) {
        inet->uc_index = 0;
        inet->mc_index = 0;
        break;
      }
      net_device *dev = dev_get_by_index(net, ifindex);
      if (!dev) {
        err = -EADDRNOTAVAIL;
        break;
      }
      // The lookup only proves that the device exists. The index is stored and not the pointer, so
      // the reference can go at once.
      dev_put(dev);
      // A socket bound to a device is refused even if the index names that same device;
      // IP_MULTICAST_IF below is more lenient.
      if (sk->sk_bound_dev_if) {
        err = -EINVAL;
        break;
      }
      inet->uc_index = ifindex;
      break;
    }
    case IP_MULTICAST_IF: {
      if (sk->sk_type == SOCK_STREAM || optlen < sizeof(in_addr)) {
        err = -EINVAL;
        break;
      }
      // (group, address, interface index); shorter forms carry less.
      struct {
        be32 multiaddr;
        be32 address;
        int ifindex;
      } mreq = {};
      // Takes the longest layout that fits, so an optlen of 10 reads 8 bytes and leaves ifindex 0.
      // The 4-byte form is a bare interface address and belongs in the second field, which is why
      // it has its own copy.
      unsigned take = optlen >= 12 ? 12u : optlen >= 8 ? 8u : 4u;
      if (take == 4) {
        if (copy_from_user(&mreq.address, optval, 4)) {
          err = -EFAULT;
          break;
        }
      } else if (copy_from_user(&mreq, optval, take)) {
        err = -EFAULT;
        break;
      }
      // An index takes precedence over the address. Without one, a zero address clears the earlier
      // choice, and any other address must lead to a device, whose index is then used.
      if (!mreq.ifindex) {
        if (!mreq.address.raw) {
          inet->mc_index = 0;
          inet->mc_addr = be32{};
          break;
        }
        net_device *dev = __ip_dev_find(net, mreq.address, false);
        if (!dev) {
          err = -EADDRNOTAVAIL;
          break;
        }
        mreq.ifindex = dev->ifindex;
      } else if (!__dev_get_by_index(net, mreq.ifindex)) {
        err = -EADDRNOTAVAIL;
        break;
      }
      // A bound socket may name only the device that it is bound to.
      if (sk->sk_bound_dev_if && mreq.ifindex != sk->sk_bound_dev_if) {
        err = -EINVAL;
        break;
      }
      inet->mc_index = mreq.ifindex;
      inet->mc_addr = mreq.address;
      break;
    }
    case IP_ROUTER_ALERT:
      // This case returns past the common exit, so it drops the lock itself.
      release_sock(sk);
      return ip_router_alert_control(sk, val ? 1 : 0, nullptr);
    case IP_FREEBIND:
      if (optlen < 1)
        err = -EINVAL;
      else
        inet->freebind = val ? 1 : 0;
      break;
    case IP_IPSEC_POLICY:
    case IP_XFRM_POLICY:
      err = ns_capable(net->user_ns, CAP_NET_ADMIN) ? xfrm_user_policy(sk, optname, optval, (int)optlen) : -EPERM;
      break;
    case IP_TRANSPARENT:
      // Only switching the option on needs a capability, and either of the two is enough;
      // switching it off is open to any caller.
      if (val && !ns_capable(net->user_ns, CAP_NET_RAW) && !ns_capable(net->user_ns, CAP_NET_ADMIN)) {
        err = -EPERM;
        break;
      }
      if (optlen < 1)
        err = -EINVAL;
      else
        inet->transparent = val ? 1 : 0;
      break;
    case IP_MINTTL:
      if (optlen < 1 || val < 0 || val > 255)
        err = -EINVAL;
      else
        inet->min_ttl = (u8)val;
      break;
    case IP_MULTICAST_ALL:
      // Stricter than the other switches, which turn any non-zero value into 1: here a 2 is an
      // error.
      if (optlen < 1 || (val != 0 && val != 1))
        err = -EINVAL;
      else
        inet->mc_all = (u8)val;
      break;
    default:
      err = -ENOPROTOOPT;
      break;
  }
  release_sock(sk);
  return err;
}

int ip_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned int optlen) {
  if (level != SOL_IP) return -ENOPROTOOPT;
  int err = ip_setsockopt_inner(sk, optname, optval, optlen);
  // The excluded options belong to this layer even when they fail. IP_HDRINCL on a socket that is
  // not raw also gives -ENOPROTOOPT, and that answer has to reach the caller unchanged. The inner
  // function has let go of the socket lock by now, so it is taken afresh for the hook.
  if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY && optname != IP_XFRM_POLICY &&
      !(optname >= MRT_BASE && optname <= MRT_MAX)) {
    lock_sock(sk);
    err = nf_setsockopt(sk, AF_INET, optname, optval, optlen);
    release_sock(sk);
  }
  return err;
}

// Writes an int result: one byte when the caller asked for fewer than four
// and the value fits, else up to four bytes.
static int ip_put_int(int val, int len, u32 optval, u32 optlen) {
  if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
    u8 ucval = (u8)val;
    len = 1;
    if (copy_to_user(optlen, &len, sizeof(int))) return -EFAULT;
    if (copy_to_user(optval, &ucval, 1)) return -EFAULT;
    return 0;
  }
  // A val of 300 with len 2 ends up here and yields the first two bytes of the int. With len 0 no
  // value is copied, and the reported length is 0.
  len = len < (int)sizeof(int) ? len : (int)sizeof(int);
  if (copy_to_user(optlen, &len, sizeof(int))) return -EFAULT;
  if (copy_to_user(optval, &val, (u32)len)) return -EFAULT;
  return 0;
}

// Simple options put their value in val and leave through ip_put_int at the end. A case that
// writes its own answer releases the socket lock and returns by itself.
static int ip_getsockopt_inner(sock *sk, int optname, u32 optval, u32 optlen) {
  inet_sock *inet = inet_sk(sk);
  if (optname >= MRT_BASE && optname <= MRT_MAX)
    return ipmr_socket_getopt(sk, optname, optval, optlen);
  int len;
  // optlen is the user address of an int that holds the buffer size on entry and receives the
  // result size on return.
  if (copy_from_user(&len, optlen, sizeof(int))) return -EFAULT;
  if (len < 0) return -EINVAL;
  if (optname == IP_MSFILTER || optname == MCAST_MSFILTER) {
    // At least the fixed header must be present, because it is read from the caller's buffer to
    // tell which filter is wanted.
    if (len < (optname == IP_MSFILTER ? (int)sizeof(ip_msfilter) : (int)sizeof(group_filter))) return -EINVAL;
    int err;
    rtnl_lock();
    lock_sock(sk);
    if (optname == IP_MSFILTER) {
      ip_msfilter msf;
      err = copy_from_user(&msf, optval, sizeof(msf)) ? -EFAULT : ip_mc_get_filter(sk, &msf, optval, optlen);
    } else {
      group_filter gsf;
      err = copy_from_user(&gsf, optval, sizeof(gsf)) ? -EFAULT : ip_mc_get_group_filter(sk, &gsf, optval, optlen);
    }
    release_sock(sk);
    rtnl_unlock();
    return err;
  }

  int val;
  lock_sock(sk);
  switch (optname) {
    case IP_OPTIONS: {
      // The options are copied while the lock is held, since another thread may replace the
      // socket's record once it is released. The revert and the user copies then work on this
      // private copy and leave the socket's record untouched.
      u8 buf[sizeof(ip_options_info) + IP_MAX_OPTLEN];
      ip_options_info *opt = (ip_options_info *)buf;
      opt->optlen = 0;
      if (inet->inet_opt) memcpy(buf, inet->inet_opt, sizeof(ip_options_info) + inet->inet_opt->optlen);
      release_sock(sk);
      if (opt->optlen == 0) {
        int zero = 0;
        return copy_to_user(optlen, &zero, sizeof(int)) ? -EFAULT : 0;
      }
      ip_options_revert_echo(opt);
      len = len < (int)opt->optlen ? len : (int)opt->optlen;
      if (copy_to_user(optlen, &len, sizeof(int))) return -EFAULT;
      if (copy_to_user(optval, ip_options_bytes(opt), (u32)len)) return -EFAULT;
      return 0;
    }
    case IP_PKTINFO:
      val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0;
      break;
    case IP_RECVTTL:
      val = (inet->cmsg_flags & IP_CMSG_TTL) != 0;
      break;
    case IP_RECVTOS:
      val = (inet->cmsg_flags & IP_CMSG_TOS) != 0;
      break;
    case IP_RECVOPTS:
      val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0;
      break;
    case IP_RETOPTS:
      val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0;
      break;
    case IP_PASSSEC:
      val = (inet->cmsg_flags & IP_CMSG_PASSSEC) != 0;
      break;
    case IP_ORIGDSTADDR:
      val = (inet->cmsg_flags & IP_CMSG_ORIGDSTADDR) != 0;
      break;
    case IP_CHECKSUM:
      val = (inet->cmsg_flags & IP_CMSG_CHECKSUM) != 0;
      break;
    case IP_TOS:
      val = inet->tos;
      break;
    case IP_TTL:
      // -1 marks a socket with no TTL of its own; the caller sees the default in force at this
      // moment instead of -1.
      val = inet->uc_ttl == -1 ? sysctl_ip_default_ttl : inet->uc_ttl;
      break;
    case IP_HDRINCL:
      val = inet->hdrincl;
      break;
    case IP_NODEFRAG:
      val = inet->nodefrag;
      break;
    case IP_BIND_ADDRESS_NO_PORT:
      val = inet->bind_address_no_port;
      break;
    case IP_MTU_DISCOVER:
      val = inet->pmtudisc;
      break;
    case IP_MTU: {
      // Only the cached route is asked, with no new lookup. A missing route and an MTU of 0 both
      // end in -ENOTCONN.
      dst_entry *dst = sk->sk_dst_cache;
      val = dst && dst->ops->mtu ? (int)dst->ops->mtu(dst) : 0;
      if (!val) {
        release_sock(sk);
        return -ENOTCONN;
      }
      break;
    }
    case IP_RECVERR:
      val = inet->recverr;
      break;
    case IP_MULTICAST_TTL:
      val = inet->mc_ttl;
      break;
    case IP_MULTICAST_LOOP:
      val = inet->mc_loop;
      break;
    case IP_UNICAST_IF: {
      // Mirrors the set side: the index goes out in network byte order inside the int.
      be32 n = cpu_to_be32((u32)inet->uc_index);
      memcpy(&val, &n, sizeof(val));
      break;
    }
    case IP_MULTICAST_IF: {
      // Reports the stored address and not the index, so a socket that chose its interface by
      // index with a zero address reads back zero.
      be32 addr = inet->mc_addr;
      release_sock(sk);
      len = len < 4 ? len : 4;
      if (copy_to_user(optlen, &len, sizeof(int))) return -EFAULT;
      if (copy_to_user(optval, &addr, (u32)len)) return -EFAULT;
      return 0;
    }
    case IP_PKTOPTIONS: {
      release_sock(sk);
      if (sk->sk_type != SOCK_STREAM) return -ENOPROTOOPT;
      // The saved options of a connection socket's received data: the
      // stream transport is not part of this kernel, so there are none.
      int zero = 0;
      return copy_to_user(optlen, &zero, sizeof(int)) ? -EFAULT : 0;
    }
    case IP_FREEBIND:
      val = inet->freebind;
      break;
    case IP_TRANSPARENT:
      val = inet->transparent;
      break;
    case IP_MINTTL:
      val = inet->min_ttl;
      break;
    case IP_MULTICAST_ALL:
      val = inet->mc_all;
      break;
    default:
      release_sock(sk);
      return -ENOPROTOOPT;
  }
  // val is a local copy, so the lock need not be held across the user copies, which may fault and
  // sleep.
  release_sock(sk);
  return ip_put_int(val, len, optval, optlen);
}

int ip_getsockopt(sock *sk, int level, int optname, u32 optval, u32 optlen) {
  if (level != SOL_IP) return -EOPNOTSUPP;
  int err = ip_getsockopt_inner(sk, optname, optval, optlen);
  // IP_PKTOPTIONS is kept from netfilter because its -ENOPROTOOPT means the wrong socket type, not
  // an unknown option. The length is read again because the hook works on a kernel int, which is
  // written back only if the hook succeeds.
  if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS && !(optname >= MRT_BASE && optname <= MRT_MAX)) {
    int len;
    if (copy_from_user(&len, optlen, sizeof(int))) return -EFAULT;
    lock_sock(sk);
    err = nf_getsockopt(sk, AF_INET, optname, optval, &len);
    release_sock(sk);
    if (err >= 0 && copy_to_user(optlen, &len, sizeof(int))) return -EFAULT;
  }
  return err;
}
