// The level-41 socket options of every IPv6 socket, the hand-over of a
// connected datagram socket with an IPv4 peer to family 2, and the list of
// raw sockets that see router-alert packets.
#include <veska/capability.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_sock.h>
#include <veska/tcp_output.h>
#include <veska/ipv6.h>
#include <veska/ipv6_sock.h>
#include <veska/tcp.h>
#include <veska/tcp_ipv4.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/mroute6.h>
#include <veska/netfilter.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/udp.h>
#include <veska/udplite.h>
#include <veska/xfrm.h>

// Multicast routing is not built: its options give -ENOPROTOOPT.

namespace {

// Sets and reads IPv6 options on a socket. ipv6_setsockopt and ipv6_getsockopt are the entry
// points: they route IPv4-level and multicast-routing requests elsewhere, hand the rest to
// do_ipv6_setsockopt or do_ipv6_getsockopt, and offer most -ENOPROTOOPT results to netfilter. The
// setter switch runs under the socket lock, with the RTNL taken first for group options; the
// getter locks only around certain cases. Extension headers live in a reference-counted
// ipv6_tx_opts block that ipv6_tx_opts_install swaps in; whoever gets the old block back must
// uncharge it and drop its reference. Router-alert sockets sit in one global list under
// ip6_ra_lock.
constexpr int MRT6_BASE = 200, MRT6_MAX = 211;

struct ipv6_mreq {
  in6_addr ipv6mr_multiaddr;
  int ipv6mr_ifindex;
};
// The struct is filled directly from program memory, so its layout is fixed: 16 address bytes plus
// a 4-byte index.
static_assert(sizeof(ipv6_mreq) == 20);

// One registration of a raw socket for one alert value. The entry holds a reference on sk, taken
// when it is linked and dropped when it is unlinked, and its memory is freed only after a grace
// period.
struct ip6_ra_entry {
  ip6_ra_entry *next;
  sock *sk;
  int sel;
  deferred_callback rcu;
};
ip6_ra_entry *ip6_ra_chain;
DEFINE_SPINLOCK(ip6_ra_lock);

// Maps an option that is a plain on/off switch to its bit in np->rxopt. Setter and getter both
// look here first, so an option added to this table works in both directions at once. On false,
// *bit is left unwritten and must not be read.
bool is_rxopt(int optname, u16 *bit) {
  switch (optname) {
    case IPV6_2292PKTINFO: *bit = RXOPT_RXOINFO; return true;
    case IPV6_2292HOPOPTS: *bit = RXOPT_OHOPOPTS; return true;
    case IPV6_2292DSTOPTS: *bit = RXOPT_ODSTOPTS; return true;
    case IPV6_2292RTHDR: *bit = RXOPT_OSRCRT; return true;
    case IPV6_2292HOPLIMIT: *bit = RXOPT_RXOHLIM; return true;
    case IPV6_FLOWINFO: *bit = RXOPT_RXFLOW; return true;
    case IPV6_RECVPKTINFO: *bit = RXOPT_RXINFO; return true;
    case IPV6_RECVHOPLIMIT: *bit = RXOPT_RXHLIM; return true;
    case IPV6_RECVHOPOPTS: *bit = RXOPT_HOPOPTS; return true;
    case IPV6_RECVRTHDR: *bit = RXOPT_SRCRT; return true;
    case IPV6_RECVDSTOPTS: *bit = RXOPT_DSTOPTS; return true;
    case IPV6_RECVPATHMTU: *bit = RXOPT_RXPMTU; return true;
    case IPV6_RECVTCLASS: *bit = RXOPT_RXTCLASS; return true;
    case IPV6_RECVORIGDSTADDR: *bit = RXOPT_RXORIGDSTADDR; return true;
    default: return false;
  }
}

void tx_opts_free_rcu(deferred_callback *head) { kfree(container_of(head, ipv6_tx_opts, rcu)); }

// Source preferences: the temporary/public pair and care-of/home.
int set_srcprefs(ipv6_sock_info *np, unsigned val) {
  // prefs collects the bits to set and pref_mask the bits to keep. With the mask at all ones, a
  // group the caller leaves out keeps its stored setting.
  unsigned prefs = 0, pref_mask = ~0u;
  switch (val & (IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP | 0x100)) {
    case IPV6_PREFER_SRC_PUBLIC: prefs |= IPV6_PREFER_SRC_PUBLIC; break;
    case IPV6_PREFER_SRC_TMP: prefs |= IPV6_PREFER_SRC_TMP; break;
    case 0x100: break;
    // No bit of this group was given, so the line that clears the pair is jumped over and the
    // stored choice survives.
    case 0: goto pref_skip_pubtmp;
    default: return -EINVAL;
  }
  // Both bits are cleared before the chosen one is set. With TMP stored and PUBLIC requested, the
  // mask removes TMP and prefs adds PUBLIC; a request of 0x100 leaves neither set.
  pref_mask = ~(unsigned)(IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP);
pref_skip_pubtmp:
  switch (val & (IPV6_PREFER_SRC_HOME | IPV6_PREFER_SRC_COA)) {
    // Home is stored as the absence of the COA bit, so choosing it only clears that bit.
    case IPV6_PREFER_SRC_HOME: pref_mask &= ~(unsigned)IPV6_PREFER_SRC_COA; break;
    case IPV6_PREFER_SRC_COA: prefs |= IPV6_PREFER_SRC_COA; break;
    case 0: break;
    default: return -EINVAL;
  }
  // This pair is checked for contradiction but not stored: one of the two is accepted without
  // effect, both together give -EINVAL.
  switch (val & (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA)) {
    case IPV6_PREFER_SRC_CGA:
    case IPV6_PREFER_SRC_NONCGA:
    case 0: break;
    default: return -EINVAL;
  }
  // Written only after the three groups have passed, so a rejected value changes nothing.
  np->srcprefs = (np->srcprefs & pref_mask) | prefs;
  return 0;
}

// Turns missing bits back into explicit answers. A stored value of 0 reads as 0x100 together with
// IPV6_PREFER_SRC_HOME, and a stored COA bit replaces HOME.
unsigned get_srcprefs(const ipv6_sock_info *np) {
  unsigned val = 0;
  if (np->srcprefs & IPV6_PREFER_SRC_TMP) val |= IPV6_PREFER_SRC_TMP;
  else if (np->srcprefs & IPV6_PREFER_SRC_PUBLIC) val |= IPV6_PREFER_SRC_PUBLIC;
  else val |= 0x100;
  val |= (np->srcprefs & IPV6_PREFER_SRC_COA) ? IPV6_PREFER_SRC_COA : IPV6_PREFER_SRC_HOME;
  return val;
}

// The address form: a connected UDP socket with an IPv4 peer becomes a
// family-2 socket.
int addrform_to_ipv4(sock *sk) {
  ipv6_sock_info *np = inet6_sk(sk);
  const bool tcp = sk->sk_protocol == IPPROTO_TCP;
  if (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_UDPLITE && !tcp) return -ENOPROTOOPT;
  // A UDP socket with a pending IPv6 datagram cannot change family halfway through it. TCP is
  // excluded first because udp_sk is only meaningful for the UDP protocols.
  if (!tcp && udp_sk(sk)->pending == AF_INET6) return -EBUSY;
  // Connected UDP sockets use TCP_ESTABLISHED as well, so this one test serves the three
  // protocols.
  if (sk->sk_state != TCP_ESTABLISHED) return -ENOTCONN;
  // Only a v4-mapped peer has an IPv4 address to go on with, and a socket restricted to IPv6 may
  // not leave it.
  if (sk->sk_ipv6only || !ipv6_addr_v4mapped(sk_v6_dst(sk))) return -EADDRNOTAVAIL;
  ip6_fl_sock_release_all(sk);
  ipv6_mc_socket_leave_all(sk);
  proto *prot = tcp ? &tcp_prot : sk->sk_protocol == IPPROTO_UDPLITE ? &udplite_prot : &udp_prot;
  {
    bh_guard g;
    // The socket moves from one protocol's usage count to the other's. This has to come before
    // sk_prot is overwritten, because the old protocol is read from there.
    sock_prot_inuse_add(&init_net, sk->sk_prot, -1);
    sock_prot_inuse_add(&init_net, prot, 1);
  }
  sk->sk_prot = prot;
  sk->sk_family = AF_INET;
  if (tcp) {
    // A mapped connection already runs on IPv4; it keeps its IPv4 tables.
    sk->sk_socket->ops = &inet_stream_ops;
    inet_csk(sk)->icsk_af_ops = &ipv4_specific;
    sk->sk_backlog_rcv = tcp_v4_do_rcv;
    // The segment size is worked out again from the stored path MTU once the IPv4 operations are
    // in place.
    tcp_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
  } else {
    sk->sk_socket->ops = &inet_dgram_ops;
  }
  // The exchange takes the block and clears the field in one step, so no second caller can obtain
  // the same pointer. The charge is returned by hand because ipv6_tx_opts_put only drops the
  // reference.
  ipv6_tx_opts *opt = __atomic_exchange_n(&np->opt, nullptr, __ATOMIC_ACQ_REL);
  if (opt) {
    __atomic_fetch_sub(&sk->sk_omem_alloc, opt->tot_len, __ATOMIC_RELAXED);
    ipv6_tx_opts_put(opt);
  }
  if (skbuff *pkt = __atomic_exchange_n(&np->pktoptions, nullptr, __ATOMIC_ACQ_REL)) kfree_skb(pkt);
  sk->sk_destruct = inet_sock_destruct;
  return 0;
}

// Reads the leading int of an option value. A null pointer or a length below 4 yields 0 and no
// error, because some options are valid that way, such as a sticky header of length 0, which asks
// for removal. Options that need a real int therefore check optlen themselves.
int get_int(u32 optval, unsigned optlen, int *val) {
  *val = 0;
  if (optval && optlen >= sizeof(int)) {
    if (copy_from_user(val, optval, sizeof(int))) return -EFAULT;
  }
  return 0;
}

// Replaces or removes one extension header. A new option block is built from the current one with
// the single header changed, then swapped in, so a failure on the way leaves the socket's present
// headers as they were.
int set_sticky_header(sock *sk, int optname, u32 optval, unsigned optlen) {
  net_namespace *net = &init_net;
  ipv6_sock_info *np = inet6_sk(sk);
  // Hop-by-hop and destination options need CAP_NET_RAW; a routing-header request passes here and
  // meets its own test below.
  if (optname != IPV6_RTHDR && !ns_capable(net->user_ns, CAP_NET_RAW)) return -EPERM;
  // An empty value means removal. Otherwise the length must be a multiple of 8 up to 2040: 8 and
  // 16 pass, 12 fails the low-bits test and 2048 is over the limit.
  if (!optlen || !optval) {
    optval = 0;
  } else if (optlen < sizeof(ipv6_opt_hdr) || (optlen & 7) || optlen > 8 * 255) {
    return -EINVAL;
  }
  ipv6_tx_opts *opt = ipv6_opts_replace_one(sk, np->opt, optname, optval, (int)optlen);
  if (IS_ERR(opt)) return (int)PTR_ERR(opt);
  // Removing a routing header leaves srcrt null and goes through. A block that carries one is
  // freed directly, which is allowed because it was never installed and nobody else holds it.
  if (optname == IPV6_RTHDR && opt && opt->srcrt) {
    // No routing-header type is accepted from programs.
    sock_kfree_s(sk, opt, opt->tot_len);
    return -EINVAL;
  }
  // From here opt is the previous block, or null if there was none.
  opt = ipv6_tx_opts_install(sk, opt);
  if (opt) {
    __atomic_fetch_sub(&sk->sk_omem_alloc, opt->tot_len, __ATOMIC_RELAXED);
    ipv6_tx_opts_put(opt);
  }
  return 0;
}

// Replaces the whole option block with one parsed from a buffer of control messages. Length 0
// removes the block. The new block reaches the socket only after parsing succeeded, so an error
// keeps the old one.
int set_pktoptions(sock *sk, u32 optval, unsigned optlen) {
  net_namespace *net = &init_net;
  if (optlen == 0) {
    ipv6_tx_opts *old = ipv6_tx_opts_install(sk, nullptr);
    if (old) {
      __atomic_fetch_sub(&sk->sk_omem_alloc, old->tot_len, __ATOMIC_RELAXED);
      ipv6_tx_opts_put(old);
    }
    return 0;
  }
  if (!optval || optlen > 64 * 1024) return -EINVAL;
  // Header struct and message bytes share one allocation, with the bytes right behind the struct
  // at opt + 1. One charge and one free then cover both.
  ipv6_tx_opts *opt = (ipv6_tx_opts *)sock_kmalloc(sk, (int)(sizeof(ipv6_tx_opts) + optlen), GFP_KERNEL);
  if (!opt) return -ENOBUFS;
  memset(opt, 0, sizeof *opt);
  opt->refcnt = 1;
  // tot_len must equal the allocated size, since it is the amount given back to sk_omem_alloc when
  // the block goes.
  opt->tot_len = (int)(sizeof(ipv6_tx_opts) + optlen);
  int err = -EFAULT;
  if (copy_from_user(opt + 1, optval, optlen)) goto fail;
  {
    // The inner scope lets the earlier goto reach fail without jumping over these initialisations,
    // which C++ forbids.
    sock_msg msg = {};
    msg.msg_controllen = optlen;
    msg.msg_control = opt + 1;
    flow6 fl6 = {};
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    int junk;
    // The socket's bound device and mark are the starting point for the parser. Only the headers
    // recorded in opt matter here; the per-packet results land in junk and are ignored.
    err = ip6_datagram_send_ctl(net, sk, &msg, &fl6, opt, &junk, &junk, &junk);
    if (err) goto fail;
  }
  opt = ipv6_tx_opts_install(sk, opt);
  if (opt) {
    __atomic_fetch_sub(&sk->sk_omem_alloc, opt->tot_len, __ATOMIC_RELAXED);
    ipv6_tx_opts_put(opt);
  }
  return 0;
fail:
  sock_kfree_s(sk, opt, opt->tot_len);
  return err;
}

// Copies a complete source filter from the program and applies it. The buffer length is bounded
// before the allocation, the source count before it is multiplied, and the product is then checked
// against the bytes really supplied.
int mcast_msfilter(sock *sk, u32 optval, unsigned optlen) {
  if (optlen < sizeof(group_filter)) return -EINVAL;
  if (optlen > (unsigned)sysctl_optmem_max) return -ENOBUFS;
  group_filter *gsf = (group_filter *)kmalloc(optlen, GFP_KERNEL);
  if (!gsf) return -ENOBUFS;
  int err = -EFAULT;
  int max_msf = sysctl_mld_max_msf;
  if (copy_from_user(gsf, optval, optlen)) goto out;
  err = -ENOBUFS;
  // The first bound keeps the size arithmetic inside 32 bits: 0x1ffffff entries of 128 bytes are
  // already 0xffffff80 bytes, so a header on top would wrap. The second is the configured maximum,
  // 64 by default, so 65 sources give -ENOBUFS.
  if (gsf->gf_numsrc >= 0x1ffffffu || gsf->gf_numsrc > (u32)max_msf) goto out;
  err = -EINVAL;
  if (sizeof(group_filter) + (size_t)gsf->gf_numsrc * sizeof(sockaddr_storage128) > optlen) goto out;
  err = ipv6_mc_filter_set(sk, gsf);
out:
  kfree(gsf);
  return err;
}

// Runs with the socket lock held, and with the RTNL for the options named in needs_rtnl. The value
// is first read as an int whatever the option is; options with a larger structure ignore val and
// copy from optval again. Returning -ENOPROTOOPT makes ipv6_setsockopt try netfilter for most
// options.
int do_ipv6_setsockopt(sock *sk, int optname, u32 optval, unsigned optlen) {
  net_namespace *net = &init_net;
  inet_sock *inet = inet_sk(sk);
  ipv6_sock_info *np = inet6_sk(sk);
  int val;
  if (int err = get_int(optval, optlen, &val)) return err;
  bool valbool = val != 0;
  u16 bit;
  if (is_rxopt(optname, &bit)) {
    if (optlen < sizeof(int)) return -EINVAL;
    np->rxopt = valbool ? (u16)(np->rxopt | bit) : (u16)(np->rxopt & ~bit);
    return 0;
  }
  switch (optname) {
    case IPV6_ADDRFORM:
      if (optlen < sizeof(int) || val != AF_INET) return -EINVAL;
      if (sk->sk_type == SOCK_RAW) return -ENOPROTOOPT;
      return addrform_to_ipv4(sk);
    case IPV6_V6ONLY:
      // inet_num is non-zero once the socket has a port. By then the port was claimed under the
      // old setting, so the flag can no longer change.
      if (optlen < sizeof(int) || inet->inet_num) return -EINVAL;
      sk->sk_ipv6only = valbool;
      return 0;
    case IPV6_RECVERR:
      if (optlen < sizeof(int)) return -EINVAL;
      np->recverr = valbool;
      // Turning error reporting off also discards what is queued, so stale errors do not appear
      // when it is turned on again.
      if (!val) skb_queue_purge(&sk->sk_error_queue);
      return 0;
    case IPV6_FLOWINFO_SEND:
      if (optlen < sizeof(int)) return -EINVAL;
      np->sndflow = valbool;
      return 0;
    case IPV6_DONTFRAG:
      np->dontfrag = valbool;
      return 0;
    case IPV6_AUTOFLOWLABEL:
      np->autoflowlabel = valbool;
      return 0;
    case IPV6_TRANSPARENT:
      // Either capability is enough, and only switching the flag on needs one.
      if (valbool && !ns_capable(net->user_ns, CAP_NET_ADMIN) && !ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;
      if (optlen < sizeof(int)) return -EINVAL;
      inet->transparent = valbool;
      return 0;
    case IPV6_UNICAST_HOPS:
      if (optlen < sizeof(int) || val > 255 || val < -1) return -EINVAL;
      // -1 is stored as it is and means that the route decides; the getter resolves it through
      // route_hop_limit.
      np->hop_limit = (s16)val;
      return 0;
    case IPV6_MULTICAST_HOPS:
      if (sk->sk_type == SOCK_STREAM) return -ENOPROTOOPT;
      if (optlen < sizeof(int) || val > 255 || val < -1) return -EINVAL;
      // Unlike the unicast limit, -1 is replaced at once by the multicast default of 1.
      np->mcast_hops = (s16)(val == -1 ? 1 : val);
      return 0;
    case IPV6_MULTICAST_LOOP:
      if (optlen < sizeof(int) || (val != 0 && val != 1)) return -EINVAL;
      np->mc_loop = valbool;
      return 0;
    case IPV6_MULTICAST_IF: {
      if (sk->sk_type == SOCK_STREAM) return -ENOPROTOOPT;
      if (optlen < sizeof(int)) return -EINVAL;
      if (val) {
        // A socket bound to a device may only name that same device. Value 0 skips these checks
        // and clears the choice.
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != val) return -EINVAL;
        net_device *dev = dev_get_by_index(net, val);
        if (!dev) return -ENODEV;
        // The lookup only proves that the device exists. The socket stores the index, not a
        // pointer, so the reference can go at once.
        dev_put(dev);
      }
      np->mcast_oif = val;
      return 0;
    }
    case IPV6_UNICAST_IF: {
      if (optlen != sizeof(int)) return -EINVAL;
      // The index arrives in network byte order, unlike IPV6_MULTICAST_IF. On a little-endian
      // machine index 2 is read as 0x02000000 and swapped back to 2.
      int ifindex = (int)be32_to_cpu(be32{(u32)val});
      if (ifindex == 0) {
        np->ucast_oif = 0;
        return 0;
      }
      net_device *dev = dev_get_by_index(net, ifindex);
      if (!dev) return -EADDRNOTAVAIL;
      dev_put(dev);
      if (sk->sk_bound_dev_if) return -EINVAL;
      np->ucast_oif = ifindex;
      return 0;
    }
    case IPV6_MTU_DISCOVER:
      if (optlen < sizeof(int) || val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT) return -EINVAL;
      np->pmtudisc = (u16)val;
      return 0;
    case IPV6_MTU:
      // 0 removes the limit. Anything else must be at least 1280, the smallest MTU an IPv6 link
      // may have.
      if (optlen < sizeof(int) || (val && val < 1280)) return -EINVAL;
      np->frag_size = (u32)val;
      return 0;
    case IPV6_TCLASS:
      if (optlen < sizeof(int) || val < -1 || val > 0xff) return -EINVAL;
      // -1 asks for the default, which is traffic class 0.
      np->tclass = (u8)(val == -1 ? 0 : val);
      return 0;
    case IPV6_ADDR_PREFERENCES:
      if (optlen < sizeof(int)) return -EINVAL;
      return set_srcprefs(np, (unsigned)val);
    case IPV6_MINHOPCOUNT:
      if (optlen < sizeof(int) || val < 0 || val > 255) return -EINVAL;
      np->min_hopcount = (u8)val;
      return 0;
    case IPV6_2292PKTOPTIONS:
      return set_pktoptions(sk, optval, optlen);
    case IPV6_PKTINFO: {
      if (optlen == 0 || !optval || optlen < sizeof(in6_pktinfo)) return -EINVAL;
      in6_pktinfo pkt;
      if (copy_from_user(&pkt, optval, sizeof pkt)) return -EFAULT;
      // A bound socket must name its own device; even index 0 is refused there.
      if (sk->sk_bound_dev_if && pkt.ipi6_ifindex != sk->sk_bound_dev_if) return -EINVAL;
      np->sticky_pktinfo.ifindex = pkt.ipi6_ifindex;
      np->sticky_pktinfo.addr = pkt.ipi6_addr;
      return 0;
    }
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS:
      return set_sticky_header(sk, optname, optval, optlen);
    case IPV6_ADD_MEMBERSHIP:
    case IPV6_DROP_MEMBERSHIP:
    case IPV6_JOIN_ANYCAST:
    case IPV6_LEAVE_ANYCAST: {
      if (optlen < sizeof(ipv6_mreq)) return -EINVAL;
      bool mc = optname == IPV6_ADD_MEMBERSHIP || optname == IPV6_DROP_MEMBERSHIP;
      // Connection-oriented sockets cannot join multicast groups, but the two anycast options
      // remain open to them.
      if (mc && inet->is_icsk) return -EPROTO;
      ipv6_mreq mreq;
      if (copy_from_user(&mreq, optval, sizeof mreq)) return -EFAULT;
      switch (optname) {
        case IPV6_ADD_MEMBERSHIP:
          return ipv6_sock_mc_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        case IPV6_DROP_MEMBERSHIP:
          return ipv6_sock_mc_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        case IPV6_JOIN_ANYCAST:
          return anycast_socket_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        // The outer case labels let four options in, so what remains here is IPV6_LEAVE_ANYCAST.
        default:
          return anycast_socket_leave(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
      }
    }
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
      if (optlen < sizeof(group_req)) return -EINVAL;
      group_req greq;
      if (copy_from_user(&greq, optval, sizeof greq)) return -EFAULT;
      if (greq.gr_group.ss_family != AF_INET6) return -EADDRNOTAVAIL;
      const in6_addr *grp = &((const sockaddr_in6 *)&greq.gr_group)->sin6_addr;
      if (optname == MCAST_JOIN_GROUP)
        return ipv6_sock_mc_join(sk, (int)greq.gr_interface, grp);
      return ipv6_sock_mc_drop(sk, (int)greq.gr_interface, grp);
    }
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE: {
      if (optlen < sizeof(group_source_req)) return -EINVAL;
      group_source_req greqs;
      if (copy_from_user(&greqs, optval, sizeof greqs)) return -EFAULT;
      if (greqs.gsr_group.ss_family != AF_INET6 || greqs.gsr_source.ss_family != AF_INET6) return -EADDRNOTAVAIL;
      int omode, add;
      // Each option becomes a filter mode and a direction. Blocking adds to an exclude list and
      // unblocking removes from it; joining adds to an include list and leaving removes from it.
      if (optname == MCAST_BLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 1;
      } else if (optname == MCAST_UNBLOCK_SOURCE) {
        omode = MCAST_EXCLUDE;
        add = 0;
      } else if (optname == MCAST_JOIN_SOURCE_GROUP) {
        const in6_addr *grp = &((const sockaddr_in6 *)&greqs.gsr_group)->sin6_addr;
        int err = ipv6_sock_mc_join(sk, (int)greqs.gsr_interface, grp);
        // An existing membership is fine, because a second source is added to the same one. A
        // fresh membership starts in exclude mode with no sources, and ipv6_mc_source_change then
        // switches it to include.
        if (err && err != -EADDRINUSE) return err;
        omode = MCAST_INCLUDE;
        add = 1;
      } else {
        omode = MCAST_INCLUDE;
        add = 0;
      }
      return ipv6_mc_source_change(add, omode, sk, &greqs);
    }
    case MCAST_MSFILTER:
      return mcast_msfilter(sk, optval, optlen);
    case IPV6_ROUTER_ALERT:
      if (optlen < sizeof(int)) return -EINVAL;
      return ip6_router_alert_control(sk, val);
    case IPV6_FLOWLABEL_MGR:
      return ip6_fl_manage(sk, optval, (int)optlen);
    case IPV6_IPSEC_POLICY:
    case IPV6_XFRM_POLICY:
      if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
      return xfrm_user_policy(sk, optname, optval, (int)optlen);
    default:
      return -ENOPROTOOPT;
  }
}

// Names the options whose handlers reach the group and anycast lists of a device. The multicast
// join and drop functions assert the RTNL, so a new option that calls them belongs here too.
bool needs_rtnl(int optname) {
  switch (optname) {
    case IPV6_ADD_MEMBERSHIP:
    case IPV6_DROP_MEMBERSHIP:
    case IPV6_JOIN_ANYCAST:
    case IPV6_LEAVE_ANYCAST:
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP:
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
    case MCAST_MSFILTER:
      return true;
    default:
      return false;
  }
}

// Writes an int result cut to the caller's buffer, and the length really written. A buffer of 16
// gets 4 bytes and length 4, a buffer of 2 gets the first 2 bytes. len must not be negative, which
// do_ipv6_getsockopt has checked.
int put_int_opt(int val, u32 optval, u32 optlen, int len) {
  if (len > (int)sizeof(int)) len = sizeof(int);
  if (copy_to_user(optlen, &len, sizeof len)) return -EFAULT;
  if (copy_to_user(optval, &val, (u32)len)) return -EFAULT;
  return 0;
}

// Resolves a hop limit of -1 through the socket's cached route. Without a valid route, or if the
// route has no limit either, the answer is 64.
int route_hop_limit(sock *sk) {
  dst_entry *dst = sk_dst_check(sk, inet6_sk(sk)->dst_cookie);
  int v = -1;
  if (dst) {
    v = ip6_dst_hoplimit(dst);
    dst_release(dst);
  }
  // The "all" interface configuration's default.
  return v < 0 ? 64 : v;
}

// Returns the path MTU of the cached route, or -ENOTCONN without one. Callers tell the two apart
// by the sign.
int route_mtu(sock *sk) {
  dst_entry *dst = sk_dst_check(sk, inet6_sk(sk)->dst_cookie);
  if (!dst) return -ENOTCONN;
  int mtu = (int)dst_mtu(dst);
  dst_release(dst);
  return mtu;
}

// Copies one sticky header, cut to the caller's buffer, and reports the bytes copied. A 16-byte
// header with room for 8 gives 8 bytes and length 8; a null header gives length 0 and leaves the
// buffer alone.
int copy_header_out(const ipv6_opt_hdr *h, u32 optval, u32 optlen, int len) {
  int hlen = h ? (int)ipv6_optlen(h) : 0;
  if (hlen > len) hlen = len;
  if (hlen && copy_to_user(optval, h, (u32)hlen)) return -EFAULT;
  return copy_to_user(optlen, &hlen, sizeof hlen) ? -EFAULT : 0;
}

int pktoptions_out(sock *sk, u32 optval, u32 optlen, int len) {
  ipv6_sock_info *np = inet6_sk(sk);
  if (sk->sk_type != SOCK_STREAM) return -ENOPROTOOPT;
  // The messages are written straight into the caller's buffer.
  sock_msg msg = {};
  msg.msg_control_user = optval;
  msg.msg_control_is_user = true;
  msg.msg_controllen = (size_t)len;
  lock_sock(sk);
  skbuff *skb = np->pktoptions;
  // The extra reference keeps the packet alive after the lock is released, since another call may
  // replace np->pktoptions meanwhile.
  if (skb) skb = skb_get(skb);
  release_sock(sk);
  if (skb) {
    ip6_datagram_recv_ctl(sk, &msg, skb);
    kfree_skb(skb);
  } else {
    in6_pktinfo src_info;
    // With no stored packet the messages are made up from the socket's own settings. A chosen
    // multicast interface goes with the peer address, otherwise the sticky packet info is used.
    src_info.ipi6_ifindex = np->mcast_oif ? np->mcast_oif : np->sticky_pktinfo.ifindex;
    src_info.ipi6_addr = np->mcast_oif ? *sk_v6_dst(sk) : np->sticky_pktinfo.addr;
    int hlim = np->mcast_hops;
    if (np->rxopt & RXOPT_RXINFO) (void)put_cmsg(&msg, SOL_IPV6, IPV6_PKTINFO, sizeof src_info, &src_info);
    if (np->rxopt & RXOPT_RXHLIM) (void)put_cmsg(&msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof hlim, &hlim);
    if (np->rxopt & RXOPT_RXTCLASS) {
      // The traffic class is bits 20 to 27 of the flow word. For 0x6b812345 the shift leaves 0x6b8
      // and the mask 0xb8.
      int tclass = (int)(be32_to_cpu(np->rcv_flowinfo) >> 20) & 0xff;
      (void)put_cmsg(&msg, SOL_IPV6, IPV6_TCLASS, sizeof tclass, &tclass);
    }
    if (np->rxopt & RXOPT_RXOINFO) (void)put_cmsg(&msg, SOL_IPV6, IPV6_2292PKTINFO, sizeof src_info, &src_info);
    if (np->rxopt & RXOPT_RXOHLIM) (void)put_cmsg(&msg, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof hlim, &hlim);
    if (np->rxopt & RXOPT_RXFLOW) {
      be32 flowinfo = np->rcv_flowinfo;
      (void)put_cmsg(&msg, SOL_IPV6, IPV6_FLOWINFO, sizeof flowinfo, &flowinfo);
    }
  }
  // msg_controllen holds the room still left, so the difference is what was written: 64 offered
  // and 24 left means 40 used.
  int used = len - (int)msg.msg_controllen;
  return copy_to_user(optlen, &used, sizeof used) ? -EFAULT : 0;
}

// optlen is a pointer here: it supplies the buffer size and receives the result size. The function
// is entered without the socket lock, and the cases that follow the option block, the stored
// packet or a source filter take it themselves. Plain values leave the switch through put_int_opt,
// while structures are copied out in their own case.
int do_ipv6_getsockopt(sock *sk, int optname, u32 optval, u32 optlen) {
  ipv6_sock_info *np = inet6_sk(sk);
  int len;
  if (copy_from_user(&len, optlen, sizeof len)) return -EFAULT;
  if (len < 0) return -EINVAL;
  u16 bit;
  if (is_rxopt(optname, &bit)) return put_int_opt((np->rxopt & bit) != 0, optval, optlen, len);
  int val;
  switch (optname) {
    case IPV6_ADDRFORM:
      if (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_UDPLITE && sk->sk_protocol != IPPROTO_TCP)
        return -ENOPROTOOPT;
      if (sk->sk_state != TCP_ESTABLISHED) return -ENOTCONN;
      val = sk->sk_family;
      break;
    case IPV6_2292PKTOPTIONS:
      return pktoptions_out(sk, optval, optlen, len);
    case IPV6_MTU:
      val = route_mtu(sk);
      if (val < 0) return val;
      break;
    case IPV6_V6ONLY: val = sk->sk_ipv6only; break;
    case IPV6_RECVERR: val = np->recverr; break;
    case IPV6_FLOWINFO_SEND: val = np->sndflow; break;
    case IPV6_DONTFRAG: val = np->dontfrag; break;
    case IPV6_AUTOFLOWLABEL: val = np->autoflowlabel; break;
    case IPV6_TRANSPARENT: val = inet_sk(sk)->transparent; break;
    case IPV6_UNICAST_HOPS:
    case IPV6_MULTICAST_HOPS:
      val = optname == IPV6_UNICAST_HOPS ? np->hop_limit : np->mcast_hops;
      if (val < 0) val = route_hop_limit(sk);
      break;
    case IPV6_MULTICAST_LOOP: val = np->mc_loop; break;
    case IPV6_MULTICAST_IF: val = np->mcast_oif; break;
    // Mirrors the setter, which takes this index in network byte order.
    case IPV6_UNICAST_IF: val = (int)cpu_to_be32((u32)np->ucast_oif).raw; break;
    case IPV6_MTU_DISCOVER: val = np->pmtudisc; break;
    case IPV6_TCLASS: val = np->tclass; break;
    case IPV6_ADDR_PREFERENCES: val = (int)get_srcprefs(np); break;
    case IPV6_MINHOPCOUNT: val = np->min_hopcount; break;
    case IPV6_PATHMTU: {
      if (len < (int)sizeof(ip6_mtuinfo)) return -EINVAL;
      int mtu = route_mtu(sk);
      if (mtu < 0) return mtu;
      // Zeroed first, so the fields not set here go out as zero.
      ip6_mtuinfo info = {};
      info.ip6m_mtu = (u32)mtu;
      len = sizeof info;
      if (copy_to_user(optlen, &len, sizeof len) || copy_to_user(optval, &info, sizeof info)) return -EFAULT;
      return 0;
    }
    case IPV6_FLOWLABEL_MGR: {
      in6_flowlabel_req freq;
      if (len < (int)sizeof freq) return -EINVAL;
      if (copy_from_user(&freq, optval, sizeof freq)) return -EFAULT;
      if (freq.flr_action != IPV6_FL_A_GET) return -EINVAL;
      // The flags must be saved before the request is cleared, because the same struct carries the
      // answer back.
      int flags = freq.flr_flags;
      memset(&freq, 0, sizeof freq);
      int err = ip6_fl_query(sk, &freq, flags);
      if (err) return err;
      len = sizeof freq;
      if (copy_to_user(optlen, &len, sizeof len) || copy_to_user(optval, &freq, sizeof freq)) return -EFAULT;
      return 0;
    }
    case MCAST_MSFILTER: {
      if (len < (int)sizeof(group_filter)) return -EINVAL;
      group_filter gsf;
      if (copy_from_user(&gsf, optval, sizeof gsf)) return -EFAULT;
      if (gsf.gf_group.ss_family != AF_INET6) return -EADDRNOTAVAIL;
      lock_sock(sk);
      int err = ipv6_mc_filter_get(sk, &gsf, optval, optlen);
      release_sock(sk);
      return err;
    }
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS: {
      // The header lies inside the option block, which a setter could swap out and release. The
      // lock is therefore held until the copy is finished.
      lock_sock(sk);
      ipv6_tx_opts *opt = np->opt;
      const ipv6_opt_hdr *h = nullptr;
      if (opt) {
        h = optname == IPV6_HOPOPTS       ? opt->hopopt
            : optname == IPV6_RTHDRDSTOPTS ? opt->dst0opt
            : optname == IPV6_RTHDR        ? (const ipv6_opt_hdr *)opt->srcrt
                                           : opt->dst1opt;
      }
      int err = copy_header_out(h, optval, optlen, len);
      release_sock(sk);
      return err;
    }
    default:
      return -ENOPROTOOPT;
  }
  return put_int_opt(val, optval, optlen, len);
}

// A connection's room for extension headers changed: its MSS follows.
void tcp6_ext_header_resync(sock *sk, unsigned len) {
  inet_connection_sock *icsk = inet_csk(sk);
  // The new length is stored first, so that the segment size computed next already allows for it.
  icsk->icsk_ext_hdr_len = (u16)len;
  tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

void ra_free_rcu(deferred_callback *head) { kfree(container_of(head, ip6_ra_entry, rcu)); }

}  // namespace

// Drops one reference; null is accepted. The last one frees the block after a grace period, for
// readers that still hold the pointer under RCU. The memory charge is not touched, so the caller
// must have returned tot_len to the socket.
void ipv6_tx_opts_put(ipv6_tx_opts *opt) {
  if (opt && __atomic_sub_fetch(&opt->refcnt, 1, __ATOMIC_ACQ_REL) == 0) call_rcu(&opt->rcu, tx_opts_free_rcu);
}

// Swaps in a new option block, or null to remove it, and returns the old one. The new block's
// reference passes to the socket; the old block's reference and charge pass to the caller.
ipv6_tx_opts *ipv6_tx_opts_install(sock *sk, ipv6_tx_opts *opt) {
  inet_sock *inet = inet_sk(sk);
  if (inet->is_icsk && sk->sk_state != TCP_LISTEN && sk->sk_state != TCP_CLOSE &&
      inet->inet_daddr != cpu_to_be32(0x7f000006))
    tcp6_ext_header_resync(sk, opt ? opt->opt_flen + opt->opt_nflen : 0);
  // opt changes meaning here from the new block to the old one, so the header lengths had to be
  // read before this line.
  opt = __atomic_exchange_n(&inet6_sk(sk)->opt, opt, __ATOMIC_ACQ_REL);
  // The cached route was chosen under the old options, so it is dropped and must be looked up
  // again.
  dst_release(__atomic_exchange_n(&sk->sk_dst_cache, nullptr, __ATOMIC_ACQ_REL));
  return opt;
}

// Hands a packet to the sockets registered for sel whose bound device, if set, matches the
// receiving one. A match is only remembered and served when the next one turns up. For A, B and C,
// clones go to A and B and the original goes to C. True means the packet has been handed over; on
// false it still belongs to the caller.
bool ip6_router_alert_deliver(skbuff *skb, int sel) {
  sock *last = nullptr;
  bh_guard g;
  spin_lock_guard lk(&ip6_ra_lock);
  for (ip6_ra_entry *ra = ip6_ra_chain; ra; ra = ra->next) {
    sock *sk = ra->sk;
    if (!sk || ra->sel != sel || (sk->sk_bound_dev_if && sk->sk_bound_dev_if != skb->dev->ifindex)) continue;
    // Every taker but the last gets its own copy.
    if (last)
      if (skbuff *copy = skb_clone(skb, GFP_ATOMIC)) (void)raw6_sock_rcv(last, copy);
    last = sk;
  }
  if (!last) return false;
  (void)raw6_sock_rcv(last, skb);
  return true;
}

// A sel of 0 or more registers the socket, a negative one removes it. Only raw sockets opened with
// protocol IPPROTO_RAW qualify, and a socket can have one entry at most.
int ip6_router_alert_control(sock *sk, int sel) {
  if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num != IPPROTO_RAW) return -ENOPROTOOPT;
  // Allocated before the lock, because GFP_KERNEL may sleep and the list is held under a spinlock.
  ip6_ra_entry *new_ra = sel >= 0 ? (ip6_ra_entry *)kmalloc(sizeof(ip6_ra_entry), GFP_KERNEL) : nullptr;
  bh_guard g;
  spin_lock_guard lk(&ip6_ra_lock);
  for (ip6_ra_entry **rap = &ip6_ra_chain; *rap; rap = &(*rap)->next) {
    ip6_ra_entry *ra = *rap;
    if (ra->sk == sk) {
      if (sel >= 0) {
        kfree(new_ra);
        return -EADDRINUSE;
      }
      *rap = ra->next;
      // Gives back the reference that registration took.
      sock_put(sk);
      call_rcu(&ra->rcu, ra_free_rcu);
      return 0;
    }
  }
  // new_ra is null after a failed allocation, and also when a negative sel found no entry to
  // remove; both report -ENOBUFS.
  if (!new_ra) return -ENOBUFS;
  new_ra->sk = sk;
  new_ra->sel = sel;
  new_ra->next = ip6_ra_chain;
  // The entry is complete, including its next pointer, before it becomes visible at the head.
  __atomic_store_n(&ip6_ra_chain, new_ra, __ATOMIC_RELEASE);
  sock_hold(sk);
  return 0;
}

bool sk_mc_loop_inet6(const sock *sk) { return inet6_sk(sk)->mc_loop; }

// Levels other than SOL_IPV6 are refused, except SOL_IP on non-raw sockets, which goes to the UDP
// handler. Options 200 to 211 go to multicast routing before any lock is taken here.
int ipv6_setsockopt(sock *sk, int level, int optname, u32 optval, unsigned optlen) {
  if (level == SOL_IP && sk->sk_type != SOCK_RAW) return udp_prot.setsockopt(sk, level, optname, optval, optlen);
  if (level != SOL_IPV6) return -ENOPROTOOPT;
  if (optname >= MRT6_BASE && optname <= MRT6_MAX)
    return ip6_mroute_setsockopt(sk, optname, optval, optlen);
  bool rtnl = needs_rtnl(optname);
  // The RTNL is taken outside the socket lock and released after it.
  if (rtnl) rtnl_lock();
  lock_sock(sk);
  int err = do_ipv6_setsockopt(sk, optname, optval, optlen);
  release_sock(sk);
  if (rtnl) rtnl_unlock();
  // Options unknown to the switch get a second chance with netfilter, under a fresh hold of the
  // socket lock. For the two policy options -ENOPROTOOPT is final.
  if (err == -ENOPROTOOPT && optname != IPV6_IPSEC_POLICY && optname != IPV6_XFRM_POLICY) {
    lock_sock(sk);
    err = nf_setsockopt(sk, AF_INET6, optname, optval, optlen);
    release_sock(sk);
  }
  return err;
}

int ipv6_getsockopt(sock *sk, int level, int optname, u32 optval, u32 optlen) {
  if (level == SOL_IP && sk->sk_type != SOCK_RAW) return udp_prot.getsockopt(sk, level, optname, optval, optlen);
  if (level != SOL_IPV6) return -ENOPROTOOPT;
  if (optname >= MRT6_BASE && optname <= MRT6_MAX)
    return ip6_mroute_getsockopt(sk, optname, optval, optlen);
  int err = do_ipv6_getsockopt(sk, optname, optval, optlen);
  // IPV6_2292PKTOPTIONS gives this error on sockets that are not streams, and that answer stands.
  if (err == -ENOPROTOOPT && optname != IPV6_2292PKTOPTIONS) {
    int len;
    // The netfilter call works on a kernel copy of the length, which is written back only if the
    // call succeeded.
    if (copy_from_user(&len, optlen, sizeof len)) return -EFAULT;
    lock_sock(sk);
    err = nf_getsockopt(sk, AF_INET6, optname, optval, &len);
    release_sock(sk);
    if (err >= 0 && copy_to_user(optlen, &len, sizeof len)) err = -EFAULT;
  }
  return err;
}
