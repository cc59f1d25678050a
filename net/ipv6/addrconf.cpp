// Stateless autoconfiguration of a device: interface identifiers, the
// link-local address, duplicate address detection, router solicitation,
// the small route and group operations addresses need, and the reaction
// to device events (creating, configuring, restarting and removing a
// device's IPv6 state).
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/cryptohash.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/inetdevice.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/sch_generic.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "addrconf_internal.h"

// Brings up IPv6 addresses on a device, from forming an interface identifier to asking for
// routers. link_local_generate adds an address and requests detection; the rest runs in dad_run,
// which begins, probes, and finally confirms or abandons the address according to its state.
// Confirming the first usable link-local address starts router solicitation, which a timer
// continues. A conflict sets an error state and leaves the clean-up to dad_run, where the
// routing-netlink lock is held. Pending work and the pending timer each own a reference on their
// object. Address state and flags are mostly changed with bottom halves disabled.
addrconf_tx_counters addrconf_tx;
// While positive, this many identifiers in a row are treated as reserved, which forces the retry
// path of ipv6_stable_address_make.
int addrconf_stable_force_reserved;

namespace {

// The link-local all-routers group, ff02::2.
const in6_addr all_routers_link = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

// The stable-privacy block, digest and work area: one set for the system,
// used under bottom halves disabled.
struct stable_block {
  u8 secret[16];
  u8 prefix[8];
  u8 hwaddr[32];
  u8 dad_count;
  u8 pad[7];
};
// One SHA-1 transform consumes exactly 64 bytes, and any change of layout would change every
// generated address.
static_assert(sizeof(stable_block) == 64);
static_assert(__builtin_offsetof(stable_block, dad_count) == 56);
stable_block stable_data;
u32 stable_digest[SHA_DIGEST_WORDS];
u32 stable_ws[SHA_WORKSPACE_WORDS];

// Refuses identifiers set aside by standard, including zero, the subnet-router anycast one. The
// second mask keeps seven bits, so every w1 from 0xFE000000 up matches; the third covers the last
// 128 values.
bool stable_id_reserved(u32 w0, u32 w1) {
  if (!w0 && !w1) return true;
  if (w0 == 0x02005EFFu && (w1 & 0xFE000000u) == 0xFE000000u) return true;
  if (w0 == 0xFDFFFFFFu && (w1 & 0xFFFFFF80u) == 0xFFFFFF80u) return true;
  return false;
}

// Wider than the name says: loopback, link-local, test, multicast and broadcast ranges count too.
// The shift sets the prefix length, so 0xAC140001 >> 20 is 0xAC1 and matches, while 0xAC200001
// gives 0xAC2 and does not.
bool ipv4_private_for_isatap(u32 v) {
  return (v >> 24) == 0 || (v >> 24) == 10 || (v >> 24) == 127 || (v >> 16) == 0xA9FE ||
         (v >> 20) == 0xAC1 || (v >> 8) == 0xC00002 || (v >> 8) == 0xC05863 || (v >> 16) == 0xC0A8 ||
         (v >> 17) == (0xC612 >> 1) || (v >> 28) == 0xE || v == 0xFFFFFFFFu;
}

// A forwarding device is itself a router and listens to others only with accept_ra set to 2;
// elsewhere any nonzero value will do.
bool ipv6_accept_ra(const inet6_device *idev) {
  return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
}

void addrconf_rs_send(inet6_device *idev, const in6_addr *saddr) {
  addrconf_tx.rs_sent++;
  ndisc_rs_send(idev->dev, saddr, &all_routers_link);
}

// The DAD work of one address: the begin, abort and process steps, with
// the routing-netlink lock held throughout.
void dad_begin(inet6_address *ifp) {
  inet6_device *idev = ifp->idev;
  net_device *dev = idev->dev;
  // Joined before the first probe, so that answers and rival probes sent to the group are
  // received.
  solicited_node_join(dev, &ifp->addr);
  addrconf_dad_seed(be32_to_cpu(ifp->addr.s6_addr32[3]));
  bool confirm = false;
  {
    bh_guard g;
    if (ifp->state == INET6_IFADDR_STATE_DEAD) return;
    // Where detection is impossible, switched off or not needed, the address is usable at once and
    // goes straight to dad_confirm.
    if ((dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || idev->cnf.accept_dad < 1 || !(ifp->flags & IFA_F_TENTATIVE) ||
        (ifp->flags & IFA_F_NODAD)) {
      ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
      confirm = true;
    } else if (!(idev->if_flags & IF_READY)) {
      // dad_abandon uses up one reference, and the one dad_run drops at its end must remain.
      in6_ifa_hold(ifp);
    }
  }
  if (confirm) {
    dad_confirm(ifp);
    return;
  }
  if (!(idev->if_flags & IF_READY)) {
    dad_abandon(ifp, 0);
    return;
  }
  // An optimistic address may be used while detection is still running, so its route cannot wait
  // for the result.
  if (ifp->flags & IFA_F_OPTIMISTIC) addrconf_host_route_insert(ifp);
  dad_arm(ifp);
}

}  // namespace

bool inet6_device_accepts_ra(const inet6_device *idev) { return ipv6_accept_ra(idev); }

// The wait between two probes, in jiffies; one second if the device has no neighbour parameters.
unsigned long addrconf_retrans_time(const inet6_device *idev) {
  if (idev->nd_parms) return (unsigned long)NEIGH_VAR(idev->nd_parms, NEIGH_VAR_RETRANS_TIME);
  return HZ;
}

// One queue with a real discipline is enough. A device without queues is never ready.
bool addrconf_link_ready(const net_device *dev) {
  for (unsigned i = 0; i < dev->num_tx_queues; i++) {
    const netdev_tx_queue *q = netdev_get_tx_queue(dev, i);
    // The active discipline: a device without carrier keeps the no-op one
    // until the link comes.
    if (q->qdisc && q->qdisc != &noop_qdisc) return true;
  }
  return false;
}

// Each probe mixes its address into the shared generator behind the DAD
// delays and never restarts its sequence, so two devices probing the same
// address at once still draw different delays.
void addrconf_dad_seed(u32 v) { prandom_seed(v); }

// ---------------------------------------------------------------------------
// Interface identifiers.

int ipv6_isatap_interface_id(u8 *eui, u32 v) {
  // Zero means the tunnel has no local address yet, so no identifier can be formed.
  if (!v) return -1;
  // The universal bit is set only for globally unique IPv4 addresses. For 0x0A000001 the result is
  // 00 00 5E FE 0A 00 00 01.
  eui[0] = ipv4_private_for_isatap(v) ? 0x00 : 0x02;
  eui[1] = 0;
  eui[2] = 0x5E;
  eui[3] = 0xFE;
  eui[4] = (u8)(v >> 24);
  eui[5] = (u8)(v >> 16);
  eui[6] = (u8)(v >> 8);
  eui[7] = (u8)v;
  return 0;
}

// Reads the first four bytes of the hardware address, where these tunnels keep their IPv4 address,
// into host order.
static u32 dev_ipv4_addr(const net_device *dev) {
  return ((u32)dev->dev_addr[0] << 24) | ((u32)dev->dev_addr[1] << 16) | ((u32)dev->dev_addr[2] << 8) |
         dev->dev_addr[3];
}

// Writes the eight bytes of eui and returns 0, or returns -1 when the type is unknown or the
// address length does not fit it. Lengths are checked before copying.
int ipv6_interface_id_make(u8 *eui, net_device *dev) {
  const u8 *a = dev->dev_addr;
  switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
      if (dev->addr_len != 6) return -1;
      memcpy(eui, a, 3);
      memcpy(eui + 5, a + 3, 3);
      if (dev->dev_port) {
        eui[3] = (u8)(dev->dev_port >> 8);
        eui[4] = (u8)dev->dev_port;
      } else {
        // FF FE is put in the middle and the universal bit flipped: 00 11 22 33 44 55 becomes 02
        // 11 22 FF FE 33 44 55.
        eui[3] = 0xFF;
        eui[4] = 0xFE;
        eui[0] ^= 2;
      }
      return 0;
    case ARPHRD_ARCNET:
      if (dev->addr_len != 1) return -1;
      memset(eui, 0, 7);
      eui[7] = a[0];
      return 0;
    case ARPHRD_IEEE1394:
      if (dev->addr_len != 16) return -1;
      memcpy(eui, a, 8);
      eui[0] ^= 2;
      return 0;
    case ARPHRD_INFINIBAND:
      if (dev->addr_len != 20) return -1;
      // The last eight of the twenty bytes are the port's identifier; the first twelve are not
      // used.
      memcpy(eui, a + 12, 8);
      eui[0] |= 2;
      return 0;
    case ARPHRD_SIT:
      if (!(dev->priv_flags & IFF_ISATAP)) return -1;
      return ipv6_isatap_interface_id(eui, dev_ipv4_addr(dev));
    case ARPHRD_IPGRE:
      return ipv6_isatap_interface_id(eui, dev_ipv4_addr(dev));
    case ARPHRD_TUNNEL6: {
      // Taken from the permanent address, unlike the other cases, which read dev_addr.
      const u8 *p = dev->perm_addr;
      memcpy(eui, p, 3);
      eui[3] = 0xFF;
      eui[4] = 0xFE;
      memcpy(eui + 5, p + 3, 3);
      eui[0] ^= 2;
      return 0;
    }
    case ARPHRD_IEEE802154:
    case ARPHRD_6LOWPAN:
      if (dev->addr_len != 8) return -1;
      memcpy(eui, a, 8);
      eui[0] ^= 2;
      return 0;
    default:
      return -1;
  }
}

// The caller puts the prefix in the first eight bytes of addr; the identifier is written behind it
// only on success, so a failure leaves addr unchanged. The same secret, prefix, hardware address
// and count give the same address each time.
int ipv6_stable_address_make(in6_addr *addr, u8 dad_count, const inet6_device *idev) {
  const inet6_device_config *dflt = ipv6_devconf_dflt(dev_net(idev->dev));
  const in6_addr *secret;
  // The device's own secret comes before the namespace default. Without either there is no
  // address, since a guessable identifier would defeat the purpose.
  if (idev->cnf.stable_secret.initialized)
    secret = &idev->cnf.stable_secret.secret;
  else if (dflt->stable_secret.initialized)
    secret = &dflt->stable_secret.secret;
  else
    return -1;
  // The block, digest and work area are shared by the whole system, so they are held until the
  // result has been copied out.
  bh_guard g;
  for (;;) {
    // Cleared on each round so that a hardware address shorter than 32 bytes is followed by zeros
    // rather than earlier data.
    memset(&stable_data, 0, sizeof(stable_data));
    memcpy(stable_data.secret, secret->s6_addr, 16);
    memcpy(stable_data.prefix, addr->s6_addr, 8);
    unsigned n = idev->dev->addr_len < 32 ? idev->dev->addr_len : 32;
    memcpy(stable_data.hwaddr, idev->dev->perm_addr, n);
    stable_data.dad_count = dad_count;
    sha_init(stable_digest);
    sha_transform(stable_digest, &stable_data, stable_ws);
    // The work area held values derived from the secret.
    memset(stable_ws, 0, sizeof(stable_ws));
    u32 w0 = stable_digest[0], w1 = stable_digest[1];
    if (addrconf_stable_force_reserved > 0) {
      addrconf_stable_force_reserved--;
      w0 = w1 = 0;
    }
    if (!stable_id_reserved(w0, w1)) {
      addr->s6_addr32[2] = cpu_to_be32(w0);
      addr->s6_addr32[3] = cpu_to_be32(w1);
      return 0;
    }
    // A reserved result is hashed again with the next count. With idgen_retries at 3 and a start
    // at 0, counts 0 to 3 are tried before giving up.
    dad_count++;
    if (dad_count > dev_net(idev->dev)->ipv6.sysctl.idgen_retries) return -1;
  }
}

// Overwrites addr even when it returns false, leaving fe80:: with an unusable identifier.
bool addrconf_eui64_linklocal(inet6_device *idev, in6_addr *addr) {
  *addr = in6_addr{};
  addr->s6_addr32[0] = cpu_to_be32(0xFE800000u);
  return ipv6_interface_id_make(addr->s6_addr + 8, idev->dev) == 0;
}

// Tells whether the address derives from this device's own hardware address; dad_conflict uses it
// to recognise a cloned one.
bool addrconf_is_own_eui64(inet6_device *idev, const in6_addr *addr) {
  in6_addr ll;
  return addrconf_eui64_linklocal(idev, &ll) && ipv6_addr_equal(&ll, addr);
}

// ---------------------------------------------------------------------------
// Link-local addresses.

void link_local_add(inet6_device *idev, const in6_addr *addr, u32 flags) {
  inet6_address *ifp = inet6_address_add(idev, addr, nullptr, 64, IFA_LINK, flags | IFA_F_PERMANENT,
                                         INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  if (IS_ERR(ifp)) return;
  prefix_route_add(&ifp->addr, 64, idev->dev, 0, 0);
  // Detection takes its own reference for the pending work, so the one from adding the address can
  // be dropped next.
  dad_request(ifp);
  in6_ifa_put(ifp);
}

// When no address can be formed, prefix_route asks for the fe80::/64 route alone, so the link
// stays reachable. Modes other than the two listed add nothing.
void link_local_generate(inet6_device *idev, bool prefix_route) {
  if (idev->dev->priv_flags & IFF_L3MDEV_MASTER) return;
  in6_addr addr{};
  addr.s6_addr32[0] = cpu_to_be32(0xFE800000u);
  switch (idev->addr_gen_mode) {
    case IN6_ADDR_GEN_MODE_STABLE_PRIVACY:
      if (!ipv6_stable_address_make(&addr, 0, idev))
        link_local_add(idev, &addr, IFA_F_STABLE_PRIVACY);
      else if (prefix_route)
        prefix_route_add(&addr, 64, idev->dev, 0, 0);
      break;
    case IN6_ADDR_GEN_MODE_EUI64:
      if (!ipv6_interface_id_make(addr.s6_addr + 8, idev->dev))
        link_local_add(idev, &addr, 0);
      else if (prefix_route)
        prefix_route_add(&addr, 64, idev->dev, 0, 0);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Duplicate address detection.

void dad_schedule(inet6_address *ifp, unsigned long delay) {
  // A pending work item owns one reference, dropped at the end of dad_run. Rescheduling a pending
  // item reuses its reference, so a second hold would leak.
  if (!delayed_work_pending(&ifp->dad_work)) in6_ifa_hold(ifp);
  (void)mod_delayed_work(addrconf_wq, &ifp->dad_work, delay);
}

void dad_request(inet6_address *ifp) {
  bh_guard g;
  // An address being removed must not be brought back by a late request.
  if (ifp->state == INET6_IFADDR_STATE_DEAD) return;
  ifp->state = INET6_IFADDR_STATE_PREDAD;
  dad_schedule(ifp, 0);
}

void dad_arm(inet6_address *ifp) {
  inet6_device *idev = ifp->idev;
  unsigned long delay = 0;
  if (!(ifp->flags & IFA_F_OPTIMISTIC)) {
    u32 mod = idev->cnf.router_solicitation_delay ? (u32)idev->cnf.router_solicitation_delay : 1;
    // A random delay keeps hosts that start together from probing at the same moment. A zero
    // setting becomes a modulus of 1, giving no delay and no division by zero.
    delay = prandom_u32() % mod;
  }
  // With dad_transmits at 1, the next run sends one probe and lowers this to 0, and the run after
  // that confirms the address.
  ifp->dad_probes = (u8)idev->cnf.dad_transmits;
  dad_schedule(ifp, delay);
}

void dad_cancel_work(inet6_address *ifp) {
  // Only a cancel that really removed pending work gives its reference back; a running item drops
  // its own.
  if (cancel_delayed_work(&ifp->dad_work)) in6_ifa_put(ifp);
}

// Runs as queued work because its steps need the routing-netlink lock. The state picks the step
// and is advanced in the same guarded section, so a begin or an abort is carried out once per
// request.
void dad_run(work_item *w) {
  inet6_address *ifp = container_of(container_of(w, delayed_work_item, item), inet6_address, dad_work);
  inet6_device *idev = ifp->idev;
  rtnl_lock();
  enum { BEGIN, ABORT, PROCESS } action;
  {
    bh_guard g;
    if (ifp->state == INET6_IFADDR_STATE_PREDAD) {
      ifp->state = INET6_IFADDR_STATE_DAD;
      action = BEGIN;
    } else if (ifp->state == INET6_IFADDR_STATE_ERRDAD) {
      ifp->state = INET6_IFADDR_STATE_POSTDAD;
      action = ABORT;
    } else {
      action = PROCESS;
    }
  }
  if (action == BEGIN) {
    dad_begin(ifp);
  } else if (action == ABORT) {
    // dad_abandon consumes a reference, and the one owned by this work is still dropped below.
    in6_ifa_hold(ifp);
    dad_abandon(ifp, 1);
  } else {
    bool done = false;
    if (!ifp->dad_probes) {
      bh_guard g;
      // With no probes left the address leaves the DAD state first; if a conflict report got there
      // earlier, this run must not confirm it.
      if (ifp->state != INET6_IFADDR_STATE_DAD) goto out;
      ifp->state = INET6_IFADDR_STATE_POSTDAD;
    }
    {
      bh_guard g;
      if (idev->dead || !(idev->if_flags & IF_READY) || ifp->state == INET6_IFADDR_STATE_DEAD) goto out;
      if (!ifp->dad_probes) {
        ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
        done = true;
      } else {
        ifp->dad_probes--;
        // Rescheduled before the probe goes out; the next run, one retransmission interval later,
        // either probes again or finds no conflict and confirms.
        dad_schedule(ifp, addrconf_retrans_time(idev));
      }
    }
    if (done) {
      dad_confirm(ifp);
    } else {
      in6_addr mcaddr;
      addrconf_addr_solict_mult(&ifp->addr, &mcaddr);
      addrconf_tx.ns_sent++;
      // The probe's source is the unspecified address, because the address under test may not be
      // used yet.
      static const in6_addr any{};
      ndisc_ns_send(idev->dev, &ifp->addr, &mcaddr, &any);
    }
  }
out:
  in6_ifa_put(ifp);
  rtnl_unlock();
}

void dad_confirm(inet6_address *ifp) {
  inet6_device *idev = ifp->idev;
  net_device *dev = idev->dev;
  // Needed for addresses confirmed without probing, which may still have work pending.
  dad_cancel_work(ifp);
  inet6_address_announce(INET6_EVENT_NEW, ifp);
  bool send_mld = ifp->scope == IFA_LINK, send_rs;
  {
    bh_guard g;
    inet6_address *ifa;
    list_for_each_entry_reverse (ifa, &idev->addr_list, if_list) {
      // Walks from the tail, where the narrowest scopes are expected, and can stop at the first
      // address wider than link scope.
      if (ifa->scope > IFA_LINK) break;
      if (ifa != ifp && ifa->scope == IFA_LINK && (ifa->flags & IFA_F_PERMANENT) &&
          !(ifa->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED))) {
        // Another usable permanent link-local address exists, so multicast reports and router
        // solicitation were already started by it.
        send_mld = false;
        break;
      }
    }
    send_rs = send_mld && ipv6_accept_ra(idev) && idev->cnf.router_solicitations > 0 && !(dev->flags & IFF_LOOPBACK);
  }
  if (send_mld) mld_dad_complete(idev);
  if (!send_rs) return;
  in6_addr lladdr;
  if (ipv6_link_local_get(dev, &lladdr, IFA_F_TENTATIVE)) return;
  addrconf_rs_send(idev, &lladdr);
  bh_guard g;
  // The solicitation just sent counts as the first, so the timer continues from 1.
  idev->rs_probes = 1;
  idev->if_flags |= IF_RS_SENT;
  router_solicit_timer_arm(idev, (unsigned long)idev->cnf.router_solicitation_interval);
}

// Consumes the caller's reference on every path.
void dad_conflict(inet6_address *ifp) {
  inet6_device *idev = ifp->idev;
  local_bh_disable();
  // Only an address under detection can lose to a duplicate; this also makes the second of two
  // reports for the same address do nothing.
  if (ifp->state != INET6_IFADDR_STATE_DAD) {
    local_bh_enable();
    in6_ifa_put(ifp);
    return;
  }
  ifp->state = INET6_IFADDR_STATE_POSTDAD;
  local_bh_enable();
  if (net_ratelimit()) pr_info("IPv6: %s: IPv6 duplicate address %pI6c detected!\n", idev->dev->name, &ifp->addr);
  if (ifp->flags & IFA_F_STABLE_PRIVACY) {
    int retries = ifp->stable_privacy_retry + 1;
    // With a limit of 3, an address made on retry 3 reaches 4 here and is given up.
    if (retries > dev_net(idev->dev)->ipv6.sysctl.idgen_retries) {
      if (net_ratelimit())
        pr_info("IPv6: %s: privacy stable address generation failed because of DAD conflicts!\n",
                idev->dev->name);
      goto errdad;
    }
    in6_addr copy = ifp->addr;
    if (ipv6_stable_address_make(&copy, (u8)retries, idev)) goto errdad;
    if (idev->cnf.max_addresses && inet6_device_addr_count(idev) >= idev->cnf.max_addresses) goto errdad;
    if (net_ratelimit()) pr_info("IPv6: %s: generating new stable privacy address because of DAD conflict\n",
                                 idev->dev->name);
    inet6_address *ifp2 = inet6_address_add(idev, &copy, nullptr, (int)ifp->prefix_len, ifp->scope, ifp->flags,
                                            ifp->valid_lft, ifp->prefered_lft);
    if (IS_ERR(ifp2)) goto errdad;
    {
      bh_guard g;
      // Remembering the count makes the replacement's own conflict move on to the next hash input
      // instead of repeating this one.
      ifp2->stable_privacy_retry = (u8)retries;
      ifp2->state = INET6_IFADDR_STATE_PREDAD;
    }
    dad_schedule(ifp2, (unsigned long)dev_net(idev->dev)->ipv6.sysctl.idgen_delay);
    // The scheduled work holds the new address from here on.
    in6_ifa_put(ifp2);
  } else if (idev->cnf.accept_dad > 1 && !idev->cnf.disable_ipv6 && addrconf_is_own_eui64(idev, &ifp->addr)) {
    // The address comes from the hardware address, so a duplicate suggests that the hardware
    // address itself is duplicated and other addresses would clash too.
    idev->cnf.disable_ipv6 = 1;
    pr_info("IPv6: %s: IPv6 being disabled!\n", idev->dev->name);
  }
errdad:
  {
    bh_guard g;
    // The failed address is not removed here: dad_run sees this state and calls dad_abandon under
    // the routing-netlink lock.
    ifp->state = INET6_IFADDR_STATE_ERRDAD;
    dad_schedule(ifp, 0);
  }
  in6_ifa_put(ifp);
}

// Consumes one reference. A permanent address stays but is tentative and so unusable; a temporary
// one is replaced from its public address if that still exists, and then deleted; others are
// simply deleted.
void dad_abandon(inet6_address *ifp, int failed) {
  if (ifp->flags & IFA_F_PERMANENT) {
    {
      bh_guard g;
      dad_cancel_work(ifp);
      ifp->flags |= IFA_F_TENTATIVE;
      if (failed) ifp->flags |= IFA_F_DADFAILED;
    }
    if (failed) inet6_address_announce(INET6_EVENT_REFRESH, ifp);
    in6_ifa_put(ifp);
  } else if (ifp->flags & IFA_F_TEMPORARY) {
    inet6_address *ifpub;
    {
      bh_guard g;
      ifpub = ifp->ifpub;
      // Held so that the public address cannot vanish while the replacement is created.
      if (ifpub) in6_ifa_hold(ifpub);
    }
    if (ifpub) {
      (void)ipv6_create_tempaddr(ifpub, ifp);
      in6_ifa_put(ifpub);
    }
    inet6_address_delete(ifp);
  } else {
    inet6_address_delete(ifp);
  }
}

// ---------------------------------------------------------------------------
// Router solicitation.

void router_solicit_timer(unsigned long data) {
  auto *idev = (inet6_device *)data;
  local_bh_disable();
  // Once a router has answered, or the device can no longer use an answer, the timer is not armed
  // again.
  if (idev->dead || !(idev->if_flags & IF_READY) || !ipv6_accept_ra(idev) || (idev->if_flags & IF_RA_RCVD)) {
    local_bh_enable();
    goto put;
  }
  {
    int n = idev->rs_probes++;
    local_bh_enable();
    // With three solicitations allowed, dad_confirm sends the first, the timer sends at counts 1
    // and 2, and at count 3 it only ends.
    if (n < idev->cnf.router_solicitations) {
      in6_addr lladdr;
      if (ipv6_link_local_get(idev->dev, &lladdr, IFA_F_TENTATIVE)) goto put;
      addrconf_rs_send(idev, &lladdr);
      bh_guard g;
      // After the last solicitation only the shorter delay is waited, as no further one follows.
      router_solicit_timer_arm(idev, idev->rs_probes == idev->cnf.router_solicitations
                                         ? (unsigned long)idev->cnf.router_solicitation_delay
                                         : (unsigned long)idev->cnf.router_solicitation_interval);
    }
  }
put:
  // Drops the reference of the timer that fired; arming it again above took a new one.
  in6_dev_put(idev);
}

void router_solicit_timer_arm(inet6_device *idev, unsigned long delay) {
  // One reference per pending timer, as with the detection work; moving a pending timer takes no
  // other.
  if (!timer_pending(&idev->rs_timer)) in6_dev_hold(idev);
  (void)mod_timer(&idev->rs_timer, jiffies + delay);
}

// ---------------------------------------------------------------------------
// Routes and groups for addresses.

void prefix_route_add(const in6_addr *pfx, int plen, net_device *dev, unsigned long expires, u32 flags) {
  ip6_route_config cfg{};
  cfg.fc_table = RT6_TABLE_MAIN;
  cfg.fc_metric = IP6_RT_PRIO_ADDRCONF;
  cfg.fc_ifindex = dev->ifindex;
  cfg.fc_expires = expires;
  cfg.fc_dst_len = plen;
  cfg.fc_flags = RTF_UP | flags;
  cfg.fc_nlinfo.nl_net = dev_net(dev);
  cfg.fc_protocol = RTPROT_KERNEL;
  // Host bits are masked off, so callers may pass a full address as the prefix.
  ipv6_addr_prefix(&cfg.fc_dst, pfx, (unsigned)plen);
  if (dev->type == ARPHRD_SIT && (dev->flags & IFF_POINTOPOINT)) cfg.fc_flags |= RTF_NONEXTHOP;
  (void)ip6_route_config_add(&cfg);
}

// Returns a route with a reference the caller must drop, or null. All bits of flags must be set
// and none of noflags; cached clones are skipped because they are not the prefix route itself.
ip6_dst *prefix_route_find(const in6_addr *pfx, int plen, const net_device *dev, u32 flags, u32 noflags) {
  fib6_table *table = fib6_get_table(dev_net(dev), RT6_TABLE_MAIN);
  if (!table) return nullptr;
  bh_guard g;
  fib6_node *fn = fib6_node_locate(&table->tb6_root, pfx, plen, nullptr, 0);
  if (!fn) return nullptr;
  for (ip6_dst *rt = fn->leaf; rt; rt = to_ip6_dst(rt->dst.next)) {
    if (rt->dst.dev->ifindex != dev->ifindex) continue;
    if ((rt->flags & flags) != flags) continue;
    if (rt->flags & (noflags | RTF_CACHE)) continue;
    dst_hold(&rt->dst);
    return rt;
  }
  return nullptr;
}

// Covers all multicast, ff00::/8, on this device: the first byte is 0xff and only eight bits are
// compared.
void multicast_route_add(net_device *dev) {
  ip6_route_config cfg{};
  cfg.fc_table = RT6_TABLE_LOCAL;
  cfg.fc_metric = IP6_RT_PRIO_ADDRCONF;
  cfg.fc_ifindex = dev->ifindex;
  cfg.fc_dst_len = 8;
  cfg.fc_flags = RTF_UP;
  cfg.fc_nlinfo.nl_net = dev_net(dev);
  cfg.fc_dst.s6_addr[0] = 0xff;
  (void)ip6_route_config_add(&cfg);
}

void solicited_node_join(net_device *dev, const in6_addr *addr) {
  // These devices do no neighbour discovery, so the group has no use. solicited_node_leave makes
  // the same test, so that joins and leaves stay paired.
  if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) return;
  in6_addr maddr;
  addrconf_addr_solict_mult(addr, &maddr);
  (void)ipv6_dev_mc_add(dev, &maddr);
}

void solicited_node_leave(inet6_device *idev, const in6_addr *addr) {
  if (idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP)) return;
  in6_addr maddr;
  addrconf_addr_solict_mult(addr, &maddr);
  (void)inet6_device_mc_del(idev, &maddr);
}

void subnet_anycast_join(inet6_address *ifp) {
  // With 127 or 128 bits there is no spare address for the routers' anycast one; on a two-address
  // link it would be a host's own.
  if (ifp->prefix_len >= 127) return;
  in6_addr addr;
  ipv6_addr_prefix(&addr, &ifp->addr, ifp->prefix_len);
  // A prefix of all zeros would yield the unspecified address, which cannot be joined.
  if (ipv6_addr_any(&addr)) return;
  (void)anycast_device_add(ifp->idev, &addr);
}

void subnet_anycast_leave(inet6_address *ifp) {
  // The tests must match subnet_anycast_join, or a membership would be dropped that was never
  // taken.
  if (ifp->prefix_len >= 127) return;
  in6_addr addr;
  ipv6_addr_prefix(&addr, &ifp->addr, ifp->prefix_len);
  if (ipv6_addr_any(&addr)) return;
  (void)anycast_device_remove(ifp->idev, &addr);
}
