// Neighbour discovery: the IPv6 neighbour table "ndisc_cache" on the core's
// neighbour machinery, the multicast mapping per link type, solicitations,
// advertisements and redirects built and sent, received messages checked
// and applied (duplicate-address hooks, proxying), unsolicited
// advertisements on device changes and the neighbour timing settings.
#include <veska/arp.h>
#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/icmpv6.h>
#include <veska/inet.h>
#include <veska/inet_sock.h>
#include <veska/inetpeer.h>
#include <veska/ipv6.h>
#include <veska/jiffies.h>
#include <veska/mcast6.h>
#include <veska/ndisc.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/sched.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/sysctl.h>

#include "control_plane.h"

// A buffer the proxy queue gave back once already.
// Node types a packet can be marked with before it reaches us.
constexpr u8 NDISC_NODETYPE_HOST = 1, NDISC_NODETYPE_NODEFAULT = 2;
// Receivers insist on 255, which a packet that crossed a router can no longer have; ndisc_receive
// makes the same test.
constexpr int ND_HOP_LIMIT = 255;

// For devices that build link headers but have no header cache hook: unresolved entries go through
// resolution, connected ones straight out.
static constinit const neigh_ops ndisc_generic_ops = {
    .family = AF_INET6,
    .solicit = ndisc_neigh_solicit,
    .error_report = ndisc_report_unreachable,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};
// For devices with a header cache hook. Connected entries keep using the resolving output too.
static constinit const neigh_ops ndisc_hh_ops = {
    .family = AF_INET6,
    .solicit = ndisc_neigh_solicit,
    .error_report = ndisc_report_unreachable,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};
// For devices without link headers: there is no address to find, hence no solicit or error hook.
static constinit const neigh_ops ndisc_direct_ops = {
    .family = AF_INET6,
    .solicit = nullptr,
    .error_report = nullptr,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

// The parms here are the defaults; ndisc_neigh_constructor swaps in the device's own set when it
// has one. The probe counts steer ndisc_neigh_solicit, and PROXY_DELAY decides whether
// ndisc_ns_receive queues a solicitation instead of answering at once.
constinit neigh_table nd_tbl = {
    .family = AF_INET6,
    .entry_size = 0,
    .key_len = 16,
    .protocol = cpu_to_be16(ETH_P_IPV6),
    .hash = ndisc_hash_key,
    .key_eq = ndisc_key_match,
    .constructor = ndisc_neigh_constructor,
    .pconstructor = ndisc_proxy_constructor,
    .pdestructor = ndisc_proxy_destructor,
    .proxy_redo = ndisc_proxy_replay,
    .id = "ndisc_cache",
    .parms =
        {
            .tbl = &nd_tbl,
            .reachable_time = 30 * HZ,
            .data =
                {
                    [NEIGH_VAR_MCAST_PROBES] = 3,
                    [NEIGH_VAR_UCAST_PROBES] = 3,
                    [NEIGH_VAR_APP_PROBES] = 0,
                    [NEIGH_VAR_MCAST_REPROBES] = 0,
                    [NEIGH_VAR_RETRANS_TIME] = 1 * HZ,
                    [NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ,
                    [NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ,
                    [NEIGH_VAR_GC_STALETIME] = 60 * HZ,
                    [NEIGH_VAR_QUEUE_LEN_BYTES] = 64 * 1024,
                    [NEIGH_VAR_PROXY_QLEN] = 64,
                    [NEIGH_VAR_ANYCAST_DELAY] = 1 * HZ,
                    [NEIGH_VAR_PROXY_DELAY] = (8 * HZ) / 10,
                    [NEIGH_VAR_LOCKTIME] = 0,
                },
        },
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

namespace {

inet6_device *in6_dev(const net_device *dev) { return __in6_dev_get(dev); }


// Can be null, as ndisc_namespace_init accepts a system without the socket family.
sock *ndisc_sk(net_namespace *net) { return net->ipv6.ndisc_sk; }

const in6_addr all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}}};

// Link-local unicast, the only kind of redirect target besides the
// destination itself.
bool addr_is_ll_unicast(const in6_addr *a) { return ipv6_addr_linklocal(a); }

// Devices without link-layer addresses send no address options.
bool dev_has_lladdr(const net_device *dev) { return dev->addr_len != 0; }

// Option sizes are multiples of 8 bytes, rounded up over the two header bytes, pad and address. A
// 6-byte address without pad gives (6 + 2 + 7) & ~7 = 8, length 1; a 20-byte one with pad 2 gives
// 24, length 3. The leftover is zeroed so no stale memory goes out.
void ndisc_fill_addr_option(u8 *opt, int type, const u8 *data, int data_len, unsigned short addr_type) {
  int pad = ndisc_addr_option_pad(addr_type);
  int space = (data_len + pad + 2 + 7) & ~7;
  opt[0] = (u8)type;
  opt[1] = (u8)(space >> 3);
  memset(opt + 2, 0, (size_t)pad);
  memcpy(opt + 2 + pad, data, (size_t)data_len);
  memset(opt + 2 + pad + data_len, 0, (size_t)(space - 2 - pad - data_len));
}

// Starts an ND message of `len` bytes after the IPv6 header, with room for
// `optlen` bytes of options after it; the caller fills both.
skbuff *ndisc_start_msg(net_device *dev, int len, int optlen, u8 **msg) {
  // Only the fixed part is put here. Options are appended later, and must add up to the optlen
  // asked for.
  skbuff *skb = ndisc_alloc_skb(dev, len + optlen);
  if (!skb) return nullptr;
  skb_reset_transport_header(skb);
  *msg = skb_put(skb, (unsigned)len);
  // Reserved fields and the checksum thus start at zero, and callers set only what differs.
  memset(*msg, 0, (size_t)len);
  return skb;
}

int ndisc_output_finish(net_namespace *, sock *, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  return dst->output(dev_net(skb->dev), nullptr, skb);
}

// Handles a router solicitation (routers only): the sender becomes a
// stale neighbour.
void ndisc_rs_receive(skbuff *skb) {
  auto *rs = (rs_msg *)skb_transport_header(skb);
  // Can come out negative on a short packet; the length test below returns before it is used.
  int optlen = (int)((skb->tail - skb_transport_header(skb)) - (int)sizeof(rs_msg));
  if (skb->len < sizeof(rs_msg)) return;
  inet6_device *idev = in6_dev(skb->dev);
  // Hosts ignore router solicitations.
  if (!idev || !idev->cnf.forwarding) return;
  const in6_addr *saddr = &ipv6_hdr(skb)->saddr;
  // A sender still without an address cannot be entered as a neighbour.
  if (ipv6_addr_any(saddr)) return;
  ndisc_option_set ndopts;
  if (!ndisc_options_parse(rs->opt, optlen, &ndopts)) return;
  u8 *lladdr = nullptr;
  if (ndopts.opt[ND_OPTSET_SRC_LL]) {
    lladdr = ndisc_opt_addr_data(ndopts.opt[ND_OPTSET_SRC_LL], skb->dev);
    if (!lladdr) return;
  }
  // The entry is created if needed and becomes stale: hearing from the sender does not prove that
  // it can hear us. Overriding the router flag without setting it marks the sender as a host,
  // which is what solicits routers.
  neighbour *n = __neigh_create(&nd_tbl, saddr, skb->dev, true);
  if (IS_ERR_OR_NULL(n)) return;
  (void)neigh_update(n, lladdr, NUD_STALE,
                     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER);
  neigh_release(n);
}

// Applies an advertisement to an existing entry; one is never created here, so news about
// neighbours nobody asked for is dropped.
void ndisc_na_receive(skbuff *skb) {
  auto *msg = (nd_msg *)skb_transport_header(skb);
  const in6_addr *saddr = &ipv6_hdr(skb)->saddr;
  const in6_addr *daddr = &ipv6_hdr(skb)->daddr;
  net_device *dev = skb->dev;
  int optlen = (int)((skb->tail - skb_transport_header(skb)) - (int)offsetof(nd_msg, opt));
  if (skb->len < sizeof(nd_msg)) return;
  if (ipv6_addr_is_multicast(&msg->target)) return;
  bool solicited = msg->flags[0] & ND_NA_SOLICITED;
  bool override = msg->flags[0] & ND_NA_OVERRIDE;
  bool router = msg->flags[0] & ND_NA_ROUTER;
  // An answer to a solicitation is sent to the asker alone, so a multicast one claiming to be
  // solicited is invalid.
  if (ipv6_addr_is_multicast(daddr) && solicited) return;
  ndisc_option_set ndopts;
  if (!ndisc_options_parse(msg->opt, optlen, &ndopts)) return;
  u8 *lladdr = nullptr;
  if (ndopts.opt[ND_OPTSET_TGT_LL]) {
    lladdr = ndisc_opt_addr_data(ndopts.opt[ND_OPTSET_TGT_LL], dev);
    if (!lladdr) return;
  }
  net_namespace *net = dev_net(dev);
  // The target is one of our own addresses. While it is tentative this is a failed duplicate
  // check, and dad_conflict gets the reference; otherwise it is logged and ignored. Looped-back
  // copies of our own messages do not count as conflicts.
  inet6_address *ifp = inet6_address_find(net, &msg->target, dev, 1);
  if (ifp) {
    if (skb->packet_class != PACKET_LOOPBACK && (ifp->flags & IFA_F_TENTATIVE)) {
      dad_conflict(ifp);
      return;
    }
    if (skb->packet_class != PACKET_LOOPBACK && net_ratelimit())
      pr_warn("ICMPv6: NA: someone advertises our address %pI6 on %s!\n", &ifp->addr, ifp->idev->dev->name);
    in6_ifa_put(ifp);
    return;
  }
  neighbour *n = neigh_lookup(&nd_tbl, &msg->target, dev);
  if (!n) return;
  if (n->nud_state & NUD_FAILED) goto out;
  // Our own proxied advertisement coming back.
  if (lladdr && !memcmp(lladdr, dev->dev_addr, dev->addr_len)) {
    const inet6_device_config *all = ipv6_devconf_all(net);
    if (all && all->forwarding && all->proxy_ndp && pneigh_lookup(&nd_tbl, net, &msg->target, dev, 0)) goto out;
  }
  {
    // Remembered before the update, because a router that turns into a host must also lose the
    // routes that use it as gateway. A solicited answer proves reachability, an unsolicited one
    // only makes the entry stale.
    bool was_router = n->flags & NTF_ROUTER;
    (void)neigh_update(n, lladdr, solicited ? NUD_REACHABLE : NUD_STALE,
                       NEIGH_UPDATE_F_WEAK_OVERRIDE | (override ? NEIGH_UPDATE_F_OVERRIDE : 0) |
                           NEIGH_UPDATE_F_OVERRIDE_ISROUTER | (router ? NEIGH_UPDATE_F_ISROUTER : 0));
    if (was_router && !(n->flags & NTF_ROUTER))
      ip6_routes_gateway_now_host(net, saddr);
  }
out:
  neigh_release(n);
}

// Checks a redirect and hands it to routing. If it quotes the packet that caused it, the matching
// protocol handler gets it like an ICMPv6 error; otherwise the message itself is used.
void ndisc_redirect_receive(skbuff *skb) {
  if (skb->ndisc_nodetype == NDISC_NODETYPE_HOST || skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT) return;
  // Routers send redirects from their link-local address, the one hosts know them by.
  if (!ipv6_addr_linklocal(&ipv6_hdr(skb)->saddr)) return;
  auto *msg = (rd_msg *)skb_transport_header(skb);
  int optlen = (int)((skb->tail - skb_transport_header(skb)) - (int)sizeof(rd_msg));
  if (optlen < 0) return;
  ndisc_option_set ndopts;
  if (!ndisc_options_parse(msg->opt, optlen, &ndopts)) return;
  net_namespace *net = dev_net(skb->dev);
  if (!ndopts.opt[ND_OPTSET_REDIR_HDR]) {
    ip6_redirect_from_message(skb, net, skb->dev->ifindex, 0);
    return;
  }
  u8 *hdr = (u8 *)ndopts.opt[ND_OPTSET_REDIR_HDR];
  // The quoted packet begins 8 bytes into the option. Data is moved there because the error
  // handlers expect the inner IPv6 header at the front.
  unsigned upto = (unsigned)(hdr + 8 - skb->data);
  if (!pskb_may_pull(skb, upto)) return;
  __skb_pull(skb, upto);
  icmpv6_error_dispatch(skb, NDISC_REDIRECT, 0, be32{0});
}

// The deprecated-entry warning: at most five, one per process in a row.
char warn_comm[16];
// Shared by all devices and namespaces. Runs by processes A, A, B, A use up three of the five, as
// only the last name is remembered.
int warned;

void ndisc_warn_deprecated_sysctl(sysctl_table *ctl, const char *func, const char *dev_name) {
  if (strcmp(warn_comm, current->comm) && warned < 5) {
    strscpy(warn_comm, current->comm, sizeof(warn_comm));
    pr_warn("ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use "
            "net.ipv6.neigh.%s.%s_ms instead\n",
            warn_comm, func, dev_name, ctl->procname, dev_name, ctl->procname);
    warned++;
  }
}

int ndisc_net_init(net_namespace *net) { return ndisc_namespace_init(net); }
void ndisc_net_exit(net_namespace *net) {
  if (net->ipv6.ndisc_sk) sock_release(net->ipv6.ndisc_sk->sk_socket);
  // Cleared so that ndisc_sk yields null and not a released socket.
  net->ipv6.ndisc_sk = nullptr;
}
pernet_ops ndisc_net_ops = {.list = {}, .init = ndisc_net_init, .exit = ndisc_net_exit, .exit_batch = nullptr,
                            .id = nullptr, .size = 0};

notifier_block ndisc_netdev_notifier = {.notifier_call = ndisc_device_event};

}  // namespace

// --- table functions ---------------------------------------------------------------

// Keys are addresses in records and packet headers, word-aligned nearly
// always: those are read as words, which every route lookup on a host
// pays for; any other goes through the byte copy.
u32 ndisc_hash_key(const void *pkey, const net_device *dev, u32 *hash_rnd) {
  // Both branches load the same four words, so a key hashes alike whatever its alignment. Lookup
  // would miss entries otherwise.
  u32 k[4];
  if (((unsigned long)pkey & 3) == 0) {
    const u32 *w = (const u32 *)pkey;
    k[0] = w[0];
    k[1] = w[1];
    k[2] = w[2];
    k[3] = w[3];
  } else {
    memcpy(k, pkey, 16);
  }
  // The device is mixed in because the same link-local address may exist on several links.
  u32 d = (u32)(unsigned long)dev;
  return (k[0] ^ d) * hash_rnd[0] + k[1] * hash_rnd[1] + k[2] * hash_rnd[2] + k[3] * hash_rnd[3];
}

// Compares addresses only; the device is not looked at here. Joining the differences with OR takes
// one branch instead of four.
bool ndisc_key_match(const neighbour *n, const void *pkey) {
  if (((unsigned long)pkey & 3) == 0) {
    const u32 *a = (const u32 *)n->primary_key, *b = (const u32 *)pkey;
    return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
  }
  return memcmp(n->primary_key, pkey, 16) == 0;
}

// Writes the link-layer address for a multicast group into buf, which must hold the device's full
// address length. On failure nothing is written. A nonzero dir allows the broadcast address as a
// fallback for unlisted link types.
int ndisc_mc_map(const in6_addr *addr, u8 *buf, net_device *dev, int dir) {
  switch (dev->type) {
  case ARPHRD_ETHER:
  case ARPHRD_IEEE802:
  case ARPHRD_FDDI:
    // The prefix 33:33 and the last four address bytes: ff02::1:ff12:3456 becomes
    // 33:33:ff:12:34:56. Different groups can share one address.
    buf[0] = 0x33;
    buf[1] = 0x33;
    memcpy(buf + 2, &addr->s6_addr[12], 4);
    return 0;
  case ARPHRD_ARCNET:
    buf[0] = 0x00;
    return 0;
  case ARPHRD_INFINIBAND: {
    static constexpr u8 head[5] = {0x00, 0xff, 0xff, 0xff, 0xff};
    memcpy(buf, head, 5);
    // Scope bits and bytes 8 and 9 come from the device's broadcast address, so the group stays in
    // the same partition; the last ten bytes are the group's own.
    buf[5] = (u8)(0x10 | (dev->broadcast[5] & 0xF));
    buf[6] = 0x60;
    buf[7] = 0x1b;
    buf[8] = dev->broadcast[8];
    buf[9] = dev->broadcast[9];
    memcpy(buf + 10, &addr->s6_addr[6], 10);
    return 0;
  }
  case ARPHRD_IPGRE: {
    static constexpr u8 zero[4] = {};
    // A tunnel with a configured far end sends there. With none, only an IPv4-mapped address can
    // tell where to go.
    if (memcmp(dev->broadcast, zero, 4)) {
      memcpy(buf, dev->broadcast, 4);
      return 0;
    }
    if (!ipv6_addr_v4mapped(addr)) return -EINVAL;
    memcpy(buf, &addr->s6_addr[12], 4);
    return 0;
  }
  default:
    if (dir) {
      memcpy(buf, dev->broadcast, dev->addr_len);
      return 0;
    }
  }
  return -EINVAL;
}

// Sets up a new entry: which settings it uses, whether its link address is known from the start,
// and which output functions it gets. Entries marked NUD_NOARP never need a solicitation.
int ndisc_neigh_constructor(neighbour *n) {
  auto *addr = (const in6_addr *)n->primary_key;
  net_device *dev = n->dev;
  inet6_device *idev = in6_dev(dev);
  if (!idev) return -EINVAL;
  neigh_parms *parms = idev->nd_parms;
  if (parms) {
    // The new settings are held before the old ones are let go, keeping both counts right during
    // the swap.
    __atomic_fetch_add(&parms->refcnt, 1, __ATOMIC_RELAXED);
    neigh_parms *old = n->parms;
    n->parms = parms;
    if (old) __atomic_fetch_sub(&old->refcnt, 1, __ATOMIC_RELAXED);
  }
  bool is_multicast = ipv6_addr_is_multicast(addr);
  n->type = is_multicast ? 5 /* multicast */ : 1 /* unicast */;
  // With no link header to build, the state and address do not matter and packets go straight to
  // the device.
  if (!dev->header_ops) {
    n->nud_state = NUD_NOARP;
    n->ops = &ndisc_direct_ops;
    n->output = neigh_direct_output;
    return 0;
  }
  // Multicast addresses are computed, not resolved.
  if (is_multicast) {
    n->nud_state = NUD_NOARP;
    (void)ndisc_mc_map(addr, n->ha, dev, 1);
  } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
    n->nud_state = NUD_NOARP;
    memcpy(n->ha, dev->dev_addr, dev->addr_len);
    if (dev->flags & IFF_LOOPBACK) n->type = 2 /* local */;
  } else if (dev->flags & IFF_POINTOPOINT) {
    // On a point-to-point link the broadcast field holds the address of the other end.
    n->nud_state = NUD_NOARP;
    memcpy(n->ha, dev->broadcast, dev->addr_len);
  }
  n->ops = dev->header_ops->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
  // NUD_VALID includes NUD_NOARP, so the entries filled in above start on the connected path and
  // the rest start by resolving.
  n->output = (n->nud_state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
  return 0;
}

// Solicitations for a proxied address go to its solicited-node group, so we must join it to hear
// them. For 2001:db8::1234:5678 that is ff02::1:ff34:5678.
int ndisc_proxy_constructor(pneigh_entry *n) {
  auto *addr = (const in6_addr *)n->key;
  if (!n->dev || !in6_dev(n->dev)) return -EINVAL;
  in6_addr maddr;
  addrconf_addr_solict_mult(addr, &maddr);
  (void)ipv6_dev_mc_add(n->dev, &maddr);
  return 0;
}

// Undoes the constructor's join for the same derived group, so joins and leaves stay balanced.
void ndisc_proxy_destructor(pneigh_entry *n) {
  auto *addr = (const in6_addr *)n->key;
  if (!n->dev || !in6_dev(n->dev)) return;
  in6_addr maddr;
  addrconf_addr_solict_mult(addr, &maddr);
  (void)ipv6_dev_mc_del(n->dev, &maddr);
}

// Second pass for a solicitation that ndisc_ns_receive had queued. That function does not free its
// packet, so the queued clone is freed here.
void ndisc_proxy_replay(skbuff *skb) {
  ndisc_ns_receive(skb);
  kfree_skb(skb);
}

// The route hears of the failure while the packet is still intact, then the packet is dropped.
void ndisc_report_unreachable(neighbour *, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  if (dst && dst->ops && dst->ops->link_failure) dst->ops->link_failure(skb);
  kfree_skb(skb);
}

// Sends the next probe for an entry. The waiting packet's source is reused if it is ours and has
// passed duplicate detection, so the neighbour learns the address it will reply to; otherwise
// ndisc_ns_send picks a link-local one.
void ndisc_neigh_solicit(neighbour *n, skbuff *skb) {
  const in6_addr *saddr = nullptr;
  auto *target = (const in6_addr *)n->primary_key;
  net_device *dev = n->dev;
  if (skb) {
    inet6_address *ifp = inet6_address_find(dev_net(dev), &ipv6_hdr(skb)->saddr, dev, 1);
    if (ifp) {
      if (!(ifp->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))) saddr = &ipv6_hdr(skb)->saddr;
      in6_ifa_put(ifp);
    }
  }
  // Unicast probes come first, then those left to user space, then multicast. With limits 3 and 0,
  // counts 0 to 2 ask the known address directly and 3 goes to the solicited-node group; with an
  // application limit of 2, counts 3 and 4 would go to neigh_app_ns first.
  int probes = __atomic_load_n(&n->probes, __ATOMIC_RELAXED) - NEIGH_VAR(n->parms, NEIGH_VAR_UCAST_PROBES);
  if (probes < 0) {
    ndisc_ns_send(dev, target, target, saddr);
  } else if ((probes -= NEIGH_VAR(n->parms, NEIGH_VAR_APP_PROBES)) < 0) {
    neigh_app_ns(n);
  } else {
    in6_addr mcaddr;
    addrconf_addr_solict_mult(target, &mcaddr);
    ndisc_ns_send(dev, target, &mcaddr, saddr);
  }
}

// --- options -------------------------------------------------------------------------------

ndisc_option_set *ndisc_options_parse(u8 *opt, int opt_len, ndisc_option_set *ndopts) {
  // Sorts a message's options into slots pointing into the packet. One malformed option fails the
  // lot and callers drop the message; an empty list succeeds with all slots null.
  if (!opt || opt_len < 0 || !ndopts) return nullptr;
  memset(ndopts, 0, sizeof(*ndopts));
  auto *nd_opt = (nd_opt_hdr *)opt;
  while (opt_len) {
    // The two header bytes must be there before the length in them is read.
    if (opt_len < (int)sizeof(nd_opt_hdr)) return nullptr;
    int l = nd_opt->nd_opt_len << 3;
    // Lengths count units of 8 bytes. Zero would keep the loop on the same option forever, and one
    // larger than the remainder would run past the packet: 4 bytes left cannot hold a length of 1.
    if (opt_len < l || l == 0) return nullptr;
    switch (nd_opt->nd_opt_type) {
    case ND_OPT_SOURCE_LL_ADDR:
    case ND_OPT_TARGET_LL_ADDR:
    case ND_OPT_MTU:
    case ND_OPT_REDIRECT_HDR: {
      // Indexed by option type. Type 3, prefix information, has its own case because it may
      // repeat.
      static constexpr int slot[6] = {0, ND_OPTSET_SRC_LL, ND_OPTSET_TGT_LL, 0, ND_OPTSET_REDIR_HDR, ND_OPTSET_MTU};
      int s = slot[nd_opt->nd_opt_type];
      // The first of several equal options wins.
      if (!ndopts->opt[s]) ndopts->opt[s] = nd_opt;
      break;
    }
    case ND_OPT_PREFIX_INFO:
      // The first and last pointers bracket a run of options that readers walk themselves.
      ndopts->opt[ND_OPTSET_PI_END] = nd_opt;
      if (!ndopts->opt[ND_OPTSET_PI]) ndopts->opt[ND_OPTSET_PI] = nd_opt;
      break;
    case ND_OPT_RDNSS:
    case ND_OPT_DNSSL:
      ndopts->opt[ND_OPTSET_USEROPT_END] = nd_opt;
      if (!ndopts->opt[ND_OPTSET_USEROPT]) ndopts->opt[ND_OPTSET_USEROPT] = nd_opt;
      break;
    // Unknown types are skipped, which lets newer senders add options.
    default:
      break;
    }
    opt_len -= l;
    nd_opt = (nd_opt_hdr *)((u8 *)nd_opt + l);
  }
  return ndopts;
}

// Points into the packet, past any pad. An option whose size does not suit the device, such as 16
// bytes on Ethernet where 8 are due, gives null and makes the callers drop the message.
u8 *ndisc_opt_addr_data(nd_opt_hdr *p, const net_device *dev) {
  u8 *lladdr = (u8 *)(p + 1);
  int lladdrlen = p->nd_opt_len << 3;
  if (lladdrlen != ndisc_opt_addr_space(dev)) return nullptr;
  return lladdr + ndisc_addr_option_pad(dev->type);
}

// The caller must have counted this space in the length it allocated.
void ndisc_option_put_lladdr(skbuff *skb, int type, const u8 *data) {
  int space = ndisc_opt_addr_space(skb->dev);
  u8 *opt = skb_put(skb, (unsigned)space);
  ndisc_fill_addr_option(opt, type, data, skb->dev->addr_len, skb->dev->type);
}

// --- building and sending ----------------------------------------------------------------

skbuff *ndisc_alloc_skb(net_device *dev, int len) {
  // Link header room is rounded down to 16 and then raised by 16: 14 bytes become 16, and 20
  // become 32.
  int hlen = (int)(((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16);
  int tlen = dev->needed_tailroom;
  skbuff *skb = alloc_skb((unsigned)(hlen + (int)sizeof(ipv6hdr) + len + tlen), GFP_ATOMIC);
  if (!skb) {
    if (net_ratelimit()) pr_err("ICMPv6: ndisc: %s failed to allocate an skb\n", "ndisc_alloc_skb");
    return nullptr;
  }
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->dev = dev;
  // Leaves space in front for the IPv6 header, which ndisc_transmit pushes last.
  skb_reserve(skb, hlen + (int)sizeof(ipv6hdr));
  skb_reset_transport_header(skb);
  // Charged to the control socket, whatever its send-buffer limit.
  if (sock *sk = ndisc_sk(dev_net(dev))) skb_set_owner_w(skb, sk);
  return skb;
}

// Finishes a message and sends it, using up the buffer in every case. On entry the data must start
// at the ICMPv6 header and hold all options, since skb->len serves as both payload and checksum
// length.
void ndisc_transmit(skbuff *skb, const in6_addr *daddr, const in6_addr *saddr) {
  net_device *dev = skb->dev;
  net_namespace *net = dev_net(dev);
  auto *icmp6h = (icmp6hdr *)skb_transport_header(skb);
  u8 type = icmp6h->icmp6_type;
  // ndisc_redirect_send attaches the route it has already checked; other messages get theirs here.
  if (!skb_dst(skb)) {
    flow6 fl6;
    icmpv6_flow_setup(ndisc_sk(net), &fl6, type, saddr, daddr, dev->ifindex);
    dst_entry *dst = ip6_icmp_route_alloc(dev, &fl6);
    if (IS_ERR_OR_NULL(dst)) {
      kfree_skb(skb);
      return;
    }
    skb_dst_set(skb, dst);
  }
  unsigned len = skb->len;
  // The field is part of the summed bytes, so it has to be zero during the sum.
  icmp6h->icmp6_cksum = be16{0};
  icmp6h->icmp6_cksum =
      cpu_to_be16(csum_ipv6_magic(saddr->s6_addr, daddr->s6_addr, len, NEXTHDR_ICMP, csum_partial(icmp6h, len, 0)));
  auto *hdr = (ipv6hdr *)skb_push(skb, sizeof(ipv6hdr));
  skb_reset_network_header(skb);
  hdr->vtc_flow = cpu_to_be32(0x60000000);
  hdr->payload_len = cpu_to_be16((u16)len);
  hdr->nexthdr = NEXTHDR_ICMP;
  hdr->hop_limit = ND_HOP_LIMIT;
  hdr->saddr = *saddr;
  hdr->daddr = *daddr;
  (void)NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, nullptr, skb, nullptr, dev, ndisc_output_finish);
}

void ndisc_ns_send(net_device *dev, const in6_addr *solicit, const in6_addr *daddr, const in6_addr *saddr) {
  in6_addr addr_buf;
  // With no source given, a link-local address past duplicate detection is used. If there is none,
  // nothing is sent.
  if (!saddr) {
    if (ipv6_link_local_get(dev, &addr_buf, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) return;
    saddr = &addr_buf;
  }
  // A duplicate check is sent from :: and must not carry our link address; ndisc_ns_receive drops
  // such messages.
  bool inc_opt = !ipv6_addr_any(saddr) && dev_has_lladdr(dev);
  int optlen = inc_opt ? ndisc_opt_addr_space(dev) : 0;
  u8 *m;
  skbuff *skb = ndisc_start_msg(dev, (int)sizeof(nd_msg), optlen, &m);
  if (!skb) return;
  auto *msg = (nd_msg *)m;
  msg->type = NDISC_NEIGHBOUR_SOLICITATION;
  msg->target = *solicit;
  if (inc_opt) ndisc_option_put_lladdr(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr);
  ndisc_transmit(skb, daddr, saddr);
}

void ndisc_na_send(net_device *dev, const in6_addr *daddr, const in6_addr *solicited_addr, bool router,
                   bool solicited, bool override, bool inc_opt) {
  net_namespace *net = dev_net(dev);
  in6_addr tmpaddr;
  const in6_addr *src_addr;
  inet6_address *ifp = inet6_address_find(net, solicited_addr, dev, 1);
  if (ifp) {
    // An address we own is also the source. For anycast or proxied targets a regular address of
    // ours is chosen instead.
    src_addr = solicited_addr;
    // An optimistic address may yet prove a duplicate, so it must not displace what neighbours
    // have cached.
    if (ifp->flags & IFA_F_OPTIMISTIC) override = false;
    inc_opt |= ifp->idev->cnf.force_tllao;
    in6_ifa_put(ifp);
  } else {
    if (ipv6_dev_get_saddr(net, dev, daddr, 0, &tmpaddr)) return;
    src_addr = &tmpaddr;
  }
  // Comes last, since force_tllao may have switched the option on for a device without an address.
  if (!dev_has_lladdr(dev)) inc_opt = false;
  u8 *m;
  skbuff *skb = ndisc_start_msg(dev, (int)sizeof(nd_msg), inc_opt ? ndisc_opt_addr_space(dev) : 0, &m);
  if (!skb) return;
  auto *msg = (nd_msg *)m;
  msg->type = NDISC_NEIGHBOUR_ADVERTISEMENT;
  msg->flags[0] = (u8)((router ? ND_NA_ROUTER : 0) | (solicited ? ND_NA_SOLICITED : 0) |
                       (override ? ND_NA_OVERRIDE : 0));
  msg->target = *solicited_addr;
  if (inc_opt) ndisc_option_put_lladdr(skb, ND_OPT_TARGET_LL_ADDR, dev->dev_addr);
  ndisc_transmit(skb, daddr, src_addr);
}

void ndisc_rs_send(net_device *dev, const in6_addr *saddr, const in6_addr *daddr) {
  u8 *m;
  // The option is counted here and put below under the same condition, so size and content agree.
  skbuff *skb = ndisc_start_msg(dev, (int)sizeof(rs_msg), dev_has_lladdr(dev) ? ndisc_opt_addr_space(dev) : 0, &m);
  if (!skb) return;
  m[0] = NDISC_ROUTER_SOLICITATION;
  if (dev_has_lladdr(dev)) ndisc_option_put_lladdr(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr);
  ndisc_transmit(skb, daddr, saddr);
}

// Tells the whole link about our addresses, with the override flag set so that neighbours replace
// the link address they had cached.
void ndisc_unsolicited_na_send(net_device *dev) {
  inet6_device *idev = in6_dev(dev);
  if (!idev) return;
  bh_guard bh;
  for (list_head *p = idev->addr_list.next; p != &idev->addr_list; p = p->next) {
    auto *ifa = container_of(p, inet6_address, if_list);
    ndisc_na_send(dev, &all_nodes, &ifa->addr, idev->cnf.forwarding, false, true, true);
  }
}

// Tells the sender of skb about a better first hop. It gives up silently when a condition fails;
// skb itself is only read and stays with the caller.
void ndisc_redirect_send(skbuff *skb, const in6_addr *target) {
  net_device *dev = skb->dev;
  net_namespace *net = dev_net(dev);
  in6_addr saddr_buf;
  if (ipv6_link_local_get(dev, &saddr_buf, IFA_F_TENTATIVE)) return;
  // The target is either the destination itself, being on this link, or another router, which must
  // be named by its link-local address.
  if (!ipv6_addr_equal(&ipv6_hdr(skb)->daddr, target) && !addr_is_ll_unicast(target)) return;

  flow6 fl6;
  icmpv6_flow_setup(ndisc_sk(net), &fl6, NDISC_REDIRECT, &saddr_buf, &ipv6_hdr(skb)->saddr, dev->ifindex);
  dst_entry *dst = ip6_route_output_flags(net, nullptr, &fl6, 0);
  if (dst->error) {
    dst_release(dst);
    return;
  }
  // A sender reached through a gateway is not on this link, and a redirect would be of no use to
  // it.
  if (to_ip6_dst(dst)->flags & RTF_GATEWAY) {
    dst_release(dst);
    return;
  }
  // Limits redirects per sender with a one-second interval; without a peer table there is no
  // limit.
  bool ok = true;
  if (ip6_route_net(net)->peers) {
    inet_peer_addr a{};
    memcpy(a.a4, &ipv6_hdr(skb)->saddr, 16);
    a.family = AF_INET6;
    inet_peer *peer = inet_getpeer(ip6_route_net(net)->peers, &a, 1);
    ok = inet_peer_xrlim_allow(peer, 1 * HZ);
    if (peer) inet_putpeer(peer);
  }
  if (!ok) {
    dst_release(dst);
    return;
  }

  u8 ha_buf[MAX_ADDR_LEN];
  u8 *ha = nullptr;
  int optlen = 0;
  if (dev->addr_len) {
    // The entry is made here when the target has none yet: the packet
    // being redirected has not reached the output path that would make it,
    // and the first packet to a new destination must draw its redirect too.
    neighbour *neigh = neigh_lookup(&nd_tbl, target, dev);
    if (!neigh) neigh = __neigh_create(&nd_tbl, target, dev, true);
    if (IS_ERR_OR_NULL(neigh)) {
      dst_release(dst);
      return;
    }
    {
      bh_guard bh;
      // The link address can change at any time, so it is copied under the lock. Until it is
      // known, the redirect goes out without it.
      spin_lock_guard l(&neigh->lock);
      if (neigh->nud_state & NUD_VALID) {
        memcpy(ha_buf, neigh->ha, dev->addr_len);
        ha = ha_buf;
        optlen += ndisc_opt_addr_space(dev);
      }
    }
    neigh_release(neigh);
  }
  // Keeps the whole packet within 1280 bytes, the least any IPv6 link carries. With an 8-byte
  // address option at most 1280 - 40 - 40 - 8 = 1192 bytes remain; a 100-byte packet gives 108,
  // rounded down to 104: 8 of option header and 96 quoted.
  int rd_len = 1280 - 40 - (int)sizeof(rd_msg) - optlen;
  if ((int)skb->len + 8 < rd_len) rd_len = (int)skb->len + 8;
  rd_len &= ~7;
  optlen += rd_len;

  u8 *m;
  skbuff *buff = ndisc_start_msg(dev, (int)sizeof(rd_msg), optlen, &m);
  if (!buff) {
    dst_release(dst);
    return;
  }
  auto *msg = (rd_msg *)m;
  msg->type = NDISC_REDIRECT;
  msg->target = *target;
  msg->dest = ipv6_hdr(skb)->daddr;
  if (ha) ndisc_option_put_lladdr(buff, ND_OPT_TARGET_LL_ADDR, ha);
  if (rd_len) {
    u8 *opt = skb_put(buff, (unsigned)rd_len);
    memset(opt, 0, 8);
    opt[0] = ND_OPT_REDIRECT_HDR;
    opt[1] = (u8)(rd_len >> 3);
    if (skb_copy_bits(skb, skb_network_offset(skb), opt + 8, rd_len - 8) < 0) {
      kfree_skb(buff);
      dst_release(dst);
      return;
    }
  }
  // The route reference passes to buff here, which is why every earlier exit releases it and none
  // after this does.
  skb_dst_set(buff, dst);
  in6_addr dest = ipv6_hdr(skb)->saddr;
  ndisc_transmit(buff, &dest, &saddr_buf);
}

// --- receiving ---------------------------------------------------------------------------------

void ndisc_ns_receive(skbuff *skb) {
  // Answers solicitations for our own, anycast and proxied addresses, and spots duplicate checks
  // that clash with ours. The packet stays with the caller, while ifp and neigh are references to
  // be dropped on the way out.
  auto *msg = (nd_msg *)skb_transport_header(skb);
  const in6_addr *saddr = &ipv6_hdr(skb)->saddr;
  const in6_addr *daddr = &ipv6_hdr(skb)->daddr;
  net_device *dev = skb->dev;
  net_namespace *net = dev_net(dev);
  int optlen = (int)((skb->tail - skb_transport_header(skb)) - (int)offsetof(nd_msg, opt));
  if (skb->len < sizeof(nd_msg)) return;
  if (ipv6_addr_is_multicast(&msg->target)) return;
  // A source of :: means the sender is checking whether the target is free. Such a probe must go
  // to the solicited-node group.
  bool dad = ipv6_addr_any(saddr);
  if (dad && !ipv6_addr_is_solict_mult(daddr)) return;

  ndisc_option_set ndopts;
  if (!ndisc_options_parse(msg->opt, optlen, &ndopts)) return;
  u8 *lladdr = nullptr;
  if (ndopts.opt[ND_OPTSET_SRC_LL]) {
    lladdr = ndisc_opt_addr_data(ndopts.opt[ND_OPTSET_SRC_LL], dev);
    if (!lladdr) return;
    if (dad) return;
  }
  bool inc = ipv6_addr_is_multicast(daddr);
  bool is_router = false;
  inet6_device *idev = nullptr;
  inet6_address *ifp = inet6_address_find(net, &msg->target, dev, 1);
  if (ifp) {
    // Somebody else probing an address we are still checking is a conflict, and dad_conflict gets
    // the reference. An ordinary question about a tentative address goes unanswered, as it is not
    // ours yet; optimistic ones are answered.
    if (ifp->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
      if (dad) {
        dad_conflict(ifp);
        return;
      }
      if (!(ifp->flags & IFA_F_OPTIMISTIC)) {
        in6_ifa_put(ifp);
        return;
      }
    }
    idev = ifp->idev;
    is_router = idev->cnf.forwarding;
  } else {
    idev = in6_dev(dev);
    if (!idev) return;
    bool anycast = anycast_address_check(net, dev, &msg->target);
    pneigh_entry *pn = nullptr;
    const inet6_device_config *all = ipv6_devconf_all(net);
    // Proxying needs forwarding on this device, plus proxy_ndp either here or for all devices.
    if (!anycast && idev->cnf.forwarding && ((all && all->proxy_ndp) || idev->cnf.proxy_ndp))
      pn = pneigh_lookup(&nd_tbl, net, &msg->target, dev, 0);
    if (!anycast && !pn) return;
    is_router = pn ? (pn->flags & NTF_ROUTER) != 0 : idev->cnf.forwarding != 0;
    // Multicast questions about anycast or proxied targets are queued for a delay, which lets the
    // real owner or another node answer first. The clone goes to the queue because the caller
    // keeps skb. When it returns through ndisc_proxy_replay, the REDONE flag stops it from being
    // queued again.
    if (!(NEIGH_CB(skb)->flags & NEIGH_CB_PROXY_REDONE) && skb->packet_class != PACKET_HOST && inc &&
        NEIGH_VAR(idev->nd_parms ? idev->nd_parms : &nd_tbl.parms, NEIGH_VAR_PROXY_DELAY) != 0) {
      skbuff *n = skb_clone(skb, GFP_ATOMIC);
      if (n) pneigh_enqueue(&nd_tbl, idev->nd_parms ? idev->nd_parms : &nd_tbl.parms, n);
      return;
    }
  }

  if (dad) {
    // The prober has no address to reply to, so all nodes are told that the target is taken.
    ndisc_na_send(dev, &all_nodes, &msg->target, is_router, false, ifp != nullptr, true);
    if (ifp) in6_ifa_put(ifp);
    return;
  }

  if (inc)
    nd_tbl.stats->rcv_probes_mcast++;
  else
    nd_tbl.stats->rcv_probes_ucast++;
  // A multicast question without a link address teaches nothing new, so only an existing entry is
  // looked up. In the other cases one is created, as the reply will need it.
  neighbour *neigh = (lladdr || !inc || !dev->addr_len) ? __neigh_create(&nd_tbl, saddr, dev, true)
                                                         : neigh_lookup(&nd_tbl, saddr, dev);
  if (IS_ERR(neigh)) neigh = nullptr;
  if (neigh)
    (void)neigh_update(neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE);
  // Without an entry the reply could not be addressed, except on devices that need no link header.
  if (neigh || !dev->header_ops)
    ndisc_na_send(dev, saddr, &msg->target, is_router, true, ifp != nullptr && inc, inc);
  if (ifp) in6_ifa_put(ifp);
  if (neigh) neigh_release(neigh);
}

// Common entry for received messages: runs the checks they share and picks the handler. The result
// is 0 even for dropped messages.
int ndisc_receive(skbuff *skb) {
  inet6_device *idev = in6_dev(skb->dev);
  if (!idev) return 0;
  if ((IP6CB(skb)->flags & IP6SKB_FRAGMENTED) && idev->cnf.suppress_frag_ndisc) {
    if (net_ratelimit())
      pr_warn("ICMPv6: Received fragmented ndisc packet. Carefully consider disabling suppress_frag_ndisc.\n");
    return 0;
  }
  // The handlers read options through plain pointers up to skb->tail, so the data must lie in one
  // piece.
  if (skb_linearize(skb)) return 0;
  // The ICMPv6 header was pulled by the caller: look at it from the
  // transport header on.
  auto *msg = (icmp6hdr *)skb_transport_header(skb);
  // Moves data back to the ICMPv6 header, so that skb->len counts the whole message in the
  // handlers' size checks.
  skb_push(skb, (unsigned)(skb->data - skb_transport_header(skb)));
  if (ipv6_hdr(skb)->hop_limit != 255) return 0;
  if (msg->icmp6_code != 0) return 0;
  // Comes after the fragment test, because both control blocks share the same bytes. It also
  // clears the REDONE flag on a fresh packet.
  memset(NEIGH_CB(skb), 0, sizeof(neighbour_cb));
  switch (msg->icmp6_type) {
  case NDISC_NEIGHBOUR_SOLICITATION:
    ndisc_ns_receive(skb);
    break;
  case NDISC_NEIGHBOUR_ADVERTISEMENT:
    ndisc_na_receive(skb);
    break;
  case NDISC_ROUTER_SOLICITATION:
    ndisc_rs_receive(skb);
    break;
  case NDISC_ROUTER_ADVERTISEMENT:
    ndisc_router_discovery(skb);
    break;
  case NDISC_REDIRECT:
    ndisc_redirect_receive(skb);
    break;
  default:
    break;
  }
  return 0;
}

// --- device events and settings ----------------------------------------------------------

int ndisc_device_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  net_namespace *net = dev_net(dev);
  inet6_device *idev;
  switch (event) {
  case NETDEV_CHANGEADDR:
    // Entries tied to the old address go first; only then are neighbours told the new one, if
    // ndisc_notify asks for it.
    neigh_changeaddr(&nd_tbl, dev);
    fib6_collect_garbage(0, net, false);
    idev = in6_dev(dev);
    if (idev && idev->cnf.ndisc_notify) ndisc_unsolicited_na_send(dev);
    break;
  case NETDEV_CHANGE: {
    auto *info = (const netdev_notifier_change_info *)ptr;
    // A change of IFF_NOARP alters how entries are built, so the existing ones are flushed.
    if (info->flags_changed & IFF_NOARP) neigh_changeaddr(&nd_tbl, dev);
    break;
  }
  case NETDEV_DOWN:
    (void)neigh_ifdown(&nd_tbl, dev);
    fib6_collect_garbage(0, net, false);
    break;
  case NETDEV_NOTIFY_PEERS:
    ndisc_unsolicited_na_send(dev);
    break;
  default:
    break;
  }
  return NOTIFY_DONE;
}

int ndisc_sysctl_handler(sysctl_table *ctl, int write, char *buffer, size_t *lenp, loff_t *ppos) {
  // Null for the default settings, which belong to no device.
  auto *dev = (net_device *)ctl->extra1;
  const char *dev_name = dev ? dev->name : "default";
  // The file name selects the unit: retrans_time is stored as written, base_reachable_time is
  // given in seconds, and the _ms names in milliseconds.
  bool plain = !strcmp(ctl->procname, "retrans_time");
  bool base = !strcmp(ctl->procname, "base_reachable_time");
  if (plain || base) ndisc_warn_deprecated_sysctl(ctl, "syscall", dev_name);
  int ret;
  if (plain)
    ret = neigh_proc_dointvec(ctl, write, buffer, lenp, ppos);
  else if (base)
    ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
  else if (!strcmp(ctl->procname, "retrans_time_ms") || !strcmp(ctl->procname, "base_reachable_time_ms"))
    ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
  else
    ret = -EPERM;
  inet6_device *idev = dev ? in6_dev(dev) : nullptr;
  // A successful write to a device's settings takes effect at once: a new base draws a new
  // randomised reachable time now, and listeners are notified.
  if (write && ret == 0 && idev && idev->nd_parms) {
    if (ctl->data == &idev->nd_parms->data[NEIGH_VAR_BASE_REACHABLE_TIME])
      idev->nd_parms->reachable_time =
          (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(idev->nd_parms, NEIGH_VAR_BASE_REACHABLE_TIME));
    idev->tstamp = jiffies;
    inet6_link_notify(16 /* RTM_NEWLINK */, idev);
  }
  return ret;
}

// --- start-up ------------------------------------------------------------------------------

int ndisc_namespace_init(net_namespace *net) {
  // Gives the namespace the socket that outgoing messages are charged to. A missing socket family
  // is no error and leaves ndisc_sk as it was.
  sock *sk = nullptr;
  int err = inet_ctl_sock_create(&sk, 10, 3 /* raw */, NEXTHDR_ICMP, net);
  // Without the family's socket layer the messages go out uncharged.
  if (err == -EAFNOSUPPORT) return 0;
  if (err < 0) {
    if (net_ratelimit()) pr_err("ICMPv6: NDISC: Failed to initialize the control socket (err %d)\n", err);
    return err;
  }
  net->ipv6.ndisc_sk = sk;
  return 0;
}

// Sockets come before the table, and the table before its settings, which refer to it. A failure
// undoes the finished steps in reverse.
int ndisc_start() {
  int err = register_pernet_subsys(&ndisc_net_ops);
  if (err) return err;
  neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
  err = neigh_sysctl_register(nullptr, &nd_tbl.parms, ndisc_sysctl_handler);
  if (err) {
    (void)neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
    unregister_pernet_subsys(&ndisc_net_ops);
    return err;
  }
  return 0;
}

// Kept apart from ndisc_start, so the caller decides when device events begin to arrive.
int ndisc_notifier_register() { return register_netdevice_notifier(&ndisc_netdev_notifier); }
void ndisc_notifier_unregister() { (void)unregister_netdevice_notifier(&ndisc_netdev_notifier); }

// Takes down what ndisc_start set up, in reverse order: the settings must go before the table they
// point into.
void ndisc_shutdown() {
  neigh_sysctl_unregister(&nd_tbl.parms);
  (void)neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
  unregister_pernet_subsys(&ndisc_net_ops);
}
