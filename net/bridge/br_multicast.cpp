// Multicast snooping: the bridge listens to IGMP and MLD, keeps for each
// group the ports with members behind them, the ports where multicast
// routers live, and can be the segment's querier itself. The frame path
// then sends group traffic to members and routers only, once a querier is
// known.
//
// Every change runs under the multicast lock; the frame path reads the
// table, its entries, their port groups and the router list under RCU, and
// all of them are freed after a grace period. A table is rebuilt beside
// the old one: each entry has two chain links and a table's version says
// which one it uses, so readers of the old table keep walking it.
#include <veska/addrconf.h>
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/icmpv6.h>
#include <veska/igmp.h>
#include <veska/inet.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/ipv6.h>
#include <veska/mcast6.h>
#include <veska/netfilter.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/route.h>
#include <veska/slab.h>
#include <veska/string.h>
#include "br_private.h"


// Learns from IGMP and MLD which ports want which group and answers the frame path from that
// table. br_multicast_rcv sorts a frame: reports end in add_group, leaves in leave_group, queries
// in query_received or group_query, and marks in the skb control block steer the later lookup.
// Timers undo what was learned, first the port groups and then, through group_expired, an entry
// without members. The bridge's own queries pause while another querier is heard. This counter is
// raised at each table rebuild, so that a dump can notice one.
u32 br_mdb_rehash_seq;

namespace {

constexpr int SCOPE_LINK = 253;
constexpr u32 BR_MDB_FIRST_CHAINS = 256;

// MLD messages as snooping reads and writes them (network order).
struct mld_msg {
  u8 type, code;
  be16 csum;
  be16 maxdelay;
  be16 reserved;
  in6_addr mca;
};
static_assert(sizeof(mld_msg) == 24);
// Begins with the same 24 bytes as a version 1 query; ip6_query tells the two apart by length.
struct mld2_query {
  mld_msg m;
  u8 resv_s_qrv, qqic;
  be16 nsrcs;
};
static_assert(sizeof(mld2_query) == 28);
struct mld2_report {
  u8 type, resv1;
  be16 csum;
  be16 resv2;
  be16 ngrec;
};
static_assert(sizeof(mld2_report) == 8);
// The fixed part of a group record. Its source addresses follow at 16 bytes each, so a record with
// two sources takes 20 + 2 * 16 = 52 bytes.
struct mld2_grec {
  u8 type, auxwords;
  be16 nsrcs;
  in6_addr mca;
};
static_assert(sizeof(mld2_grec) == 20);

constexpr in6_addr all_nodes() {
  in6_addr a{};
  a.s6_addr[0] = 0xff;
  a.s6_addr[1] = 0x02;
  a.s6_addr[15] = 1;
  return a;
}
bool is_ll_all_nodes(const in6_addr *a) {
  static constexpr in6_addr all = all_nodes();
  return ipv6_addr_equal(a, &all);
}

bool running(const br_bridge *br) { return netif_running(br->dev); }
bool snooping_off(const br_bridge *br) { return br->mc_flags & BR_MC_DISABLED; }
bool port_disabled(const br_port *p) { return p && p->state == BR_STATE_DISABLED; }
const char *dev_name_of(br_bridge *br, br_port *p) { return p ? p->dev->name : br->dev->name; }

// The vid takes part, so one address in two VLANs makes two groups. A protocol other than IPv4 or
// IPv6 equals nothing, not even itself.
bool group_equal(const br_group_addr *a, const br_group_addr *b) {
  if (a->proto != b->proto || a->vid != b->vid) return false;
  if (a->proto == cpu_to_be16(ETH_P_IP)) return a->u.ip4 == b->u.ip4;
  if (a->proto == cpu_to_be16(ETH_P_IPV6)) return ipv6_addr_equal(&a->u.ip6, &b->u.ip6);
  return false;
}

// The mask replaces a modulo and needs max to be a power of two: the first table has 256 chains,
// growth doubles them, and br_multicast_set_hash_max refuses other values. The result depends on
// the table's secret, so it holds for that table alone.
u32 chain_of(const br_mdb_table *mdb, const br_group_addr *g) {
  u32 word;
  if (g->proto == cpu_to_be16(ETH_P_IP))
    word = g->u.ip4.raw;
  else if (g->proto == cpu_to_be16(ETH_P_IPV6))
    word = g->u.ip6.s6_addr32[0].raw ^ g->u.ip6.s6_addr32[1].raw ^ g->u.ip6.s6_addr32[2].raw ^
           g->u.ip6.s6_addr32[3].raw;
  else
    return 0;
  return jhash_2words(word, g->vid, mdb->secret) & (mdb->max - 1);
}

// The walk follows the link that this table's version selects; the entry's other link may belong
// to a table being replaced.
br_mdb_entry *find_in_chain(br_mdb_table *mdb, hlist_head *head, const br_group_addr *g) {
  br_mdb_entry *mp;
  hlist_for_each_entry_rcu(mp, head, hlist[mdb->ver]) if (group_equal(&mp->addr, g)) return mp;
  return nullptr;
}

// Restarts a timer at `when` unless it already runs out sooner.
void lower_timer(wheel_timer *t, unsigned long when) {
  // A timer that is not running is started too. For a deadline 200 ticks away, an expiry 900 ticks
  // away is pulled in and one 50 ticks away is kept.
  if (!timer_pending(t) || time_after(t->expires, when)) mod_timer(t, when);
}

// Ports are ordered by address. A null pointer gives 0 and sorts below real ports, which
// br_multicast_flood relies on when one of its lists has run out.
uintptr_t port_key(const br_port *p) { return (uintptr_t)p; }

// ---------------------------------------------------------------------------
// The table.

void free_table(deferred_callback *head) {
  br_mdb_table *mdb = container_of(head, br_mdb_table, rcu);
  kfree(mdb->mhash);
  kfree(mdb);
}

// The replaced table is freed after readers left it; only then may the
// next rebuild begin.
void free_old_table(deferred_callback *head) {
  // The callback record lies inside the new table, which is why br_multicast_dev_del must wait for
  // this function before it frees that table.
  br_mdb_table *mdb = container_of(head, br_mdb_table, rcu);
  br_mdb_table *old = mdb->old;
  mdb->old = nullptr;
  kfree(old->mhash);
  kfree(old);
}

// Links the entries into the new chains through the link that the old table does not use, so its
// readers are undisturbed. A nonzero elasticity is the longest chain accepted: with 4, a fifth
// entry in one chain gives -EINVAL. Zero accepts chains of any length.
int copy_entries(br_mdb_table *nw, br_mdb_table *old, u32 elasticity) {
  for (u32 i = 0; i < old->max; i++) {
    br_mdb_entry *mp;
    hlist_for_each_entry(mp, &old->mhash[i], hlist[old->ver])
        hlist_add_head(&mp->hlist[nw->ver], &nw->mhash[chain_of(nw, &mp->addr)]);
  }
  if (!elasticity) return 0;
  for (u32 i = 0; i < nw->max; i++) {
    u32 len = 0;
    hlist_node *n;
    hlist_for_each(n, &nw->mhash[i]) if (++len > elasticity) return -EINVAL;
  }
  return 0;
}

// Fills the new table completely and publishes it with one pointer store; on failure the old one
// stays in use. The caller must have seen that the old table's own rebuild is finished, since two
// links per entry serve two tables and not three.
int br_mdb_rehash(br_mdb_table **mdbp, u32 max, u32 elasticity) {
  br_mdb_table *old = *mdbp;
  br_mdb_table *mdb = (br_mdb_table *)kzalloc(sizeof(*mdb), GFP_ATOMIC);
  if (!mdb) return -ENOMEM;
  mdb->mhash = (hlist_head *)kzalloc(max * sizeof(hlist_head), GFP_ATOMIC);
  if (!mdb->mhash) {
    kfree(mdb);
    return -ENOMEM;
  }
  mdb->size = old ? old->size : 0;
  // Flips between 0 and 1 and so selects the link that the old table leaves free.
  mdb->ver = old ? old->ver ^ 1 : 0;
  mdb->max = max;
  // A new secret spreads the entries differently, which is the remedy for an overlong chain.
  // Growth alone keeps the old secret.
  if (!old || elasticity)
    get_random_bytes(&mdb->secret, sizeof(mdb->secret));
  else
    mdb->secret = old->secret;
  if (old) {
    int err = copy_entries(mdb, old, elasticity);
    if (err) {
      kfree(mdb->mhash);
      kfree(mdb);
      return err;
    }
  }
  rcu_assign_pointer(*mdbp, mdb);
  br_mdb_rehash_seq++;
  if (old) {
    // While old is set, callers refuse to start another rebuild; free_old_table clears it.
    mdb->old = old;
    call_rcu(&mdb->rcu, free_old_table);
  }
  return 0;
}

void group_expired(unsigned long data);
void port_group_expired(unsigned long data);

// The entry is complete before it is linked, because readers may find it at once. Its timer is set
// up but not started, which is left to whoever adds a member.
br_mdb_entry *new_entry(br_bridge *br, br_mdb_table *mdb, const br_group_addr *g) {
  br_mdb_entry *mp = (br_mdb_entry *)kzalloc(sizeof(*mp), GFP_ATOMIC);
  if (!mp) return (br_mdb_entry *)ERR_PTR(-ENOMEM);
  mp->br = br;
  mp->addr = *g;
  setup_timer(&mp->timer, group_expired, (unsigned long)mp);
  hlist_add_head_rcu(&mp->hlist[mdb->ver], &mdb->mhash[chain_of(mdb, g)]);
  mdb->size++;
  return mp;
}

void disable_snooping(br_bridge *br) { br->mc_flags |= BR_MC_DISABLED; }

// ---------------------------------------------------------------------------
// Expiry and removal.

void group_expired(unsigned long data) {
  br_mdb_entry *mp = (br_mdb_entry *)data;
  br_bridge *br = mp->br;
  spin_lock(&br->multicast_lock);
  // The handler may have waited for the lock while another path restarted the timer. A pending
  // timer means that this expiry is out of date.
  if (running(br) && !timer_pending(&mp->timer)) {
    mp->host_joined = false;
    br_mdb_table *mdb = br->mdb;
    // Ports can still be members after the host's membership ran out. The entry then stays, and
    // removal of the last port group starts this timer again through entry_maybe_empty.
    if (!mp->ports && mdb) {
      hlist_del_rcu(&mp->hlist[mdb->ver]);
      mdb->size--;
      kfree_rcu(mp, rcu);
    }
  }
  spin_unlock(&br->multicast_lock);
}

void free_pg(deferred_callback *head) { kfree(container_of(head, br_port_group, rcu)); }

// The group has neither ports nor the bridge as member: the entry goes now.
void entry_maybe_empty(br_bridge *br, br_mdb_entry *mp) {
  // Setting the timer to the present leaves the unlinking to group_expired, which checks the same
  // conditions again under the lock.
  if (!mp->ports && !mp->host_joined && running(br)) mod_timer(&mp->timer, jiffies);
}

// The port list is singly linked, so it is walked from the entry to find the pointer that leads to
// pg, which br_multicast_del_pg needs.
void del_port_group(br_port_group *pg) {
  br_bridge *br = pg->port->br;
  br_mdb_entry *mp = br_mdb_ip_get(br->mdb, &pg->addr);
  if (WARN_ON(!mp)) return;
  for (br_port_group **pp = &mp->ports; *pp; pp = &(*pp)->next) {
    if (*pp != pg) continue;
    br_multicast_del_pg(mp, pg, pp);
    return;
  }
  WARN_ON(1);
}

void port_group_expired(unsigned long data) {
  br_port_group *pg = (br_port_group *)data;
  br_bridge *br = pg->port->br;
  spin_lock(&br->multicast_lock);
  // An unhashed mglist means that the group was removed while this handler waited for the lock. A
  // permanent group stays whatever its timer does.
  if (running(br) && !timer_pending(&pg->timer) && !hlist_unhashed(&pg->mglist) && pg->state != MDB_PERMANENT)
    del_port_group(pg);
  spin_unlock(&br->multicast_lock);
}

// ---------------------------------------------------------------------------
// Queries.

skbuff *alloc_query_ip4(br_bridge *br, const br_group_addr *group) {
  // Ethernet header, IPv4 header with one option, and IGMP message: 46 bytes. A zero group makes a
  // general query, another value a group-specific one.
  constexpr unsigned LEN = 14 + 24 + 8;
  skbuff *skb = __netdev_alloc_skb_ip_align(br->dev, LEN, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb_reset_mac_header(skb);
  ethhdr *eth = (ethhdr *)skb_put(skb, 14);
  static constexpr u8 all_hosts[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
  memcpy(eth->h_dest, all_hosts, 6);
  memcpy(eth->h_source, br->dev->dev_addr, 6);
  eth->h_proto = cpu_to_be16(ETH_P_IP);
  skb_set_network_header(skb, (int)skb->len);
  iphdr *iph = (iphdr *)skb_put(skb, 24);
  // Version 4 and a header of six 32-bit words, 24 bytes, to make room for the four option bytes
  // below.
  iph->version_ihl = 0x46;
  iph->tos = 0xc0;
  iph->tot_len = cpu_to_be16(24 + 8);
  iph->id = be16{};
  iph->frag_off = cpu_to_be16(IP_DF);
  // A TTL of 1 keeps the query on this segment.
  iph->ttl = 1;
  iph->protocol = IPPROTO_IGMP;
  iph->saddr =
      (br->mc_flags & BR_MC_QUERY_USE_IFADDR) ? inet_select_addr(br->dev, be32{}, SCOPE_LINK) : be32{};
  iph->daddr = cpu_to_be32(IGMP_ALL_HOSTS);
  u8 *opt = (u8 *)(iph + 1);
  // The Router Alert option, which asks routers to look at the packet even if it is not addressed
  // to them.
  opt[0] = 0x94;
  opt[1] = 4;
  opt[2] = 0;
  opt[3] = 0;
  // The field must be zero while the sum is taken, and the option must already be in place because
  // all six words are summed.
  iph->check = be16{};
  iph->check = cpu_to_be16(ip_fast_csum(iph, 6));
  skb_set_transport_header(skb, (int)skb->len);
  igmphdr *ih = (igmphdr *)skb_put(skb, sizeof(igmphdr));
  ih->type = IGMP_HOST_MEMBERSHIP_QUERY;
  // The field counts tenths of a second: with HZ at 100, a response interval of 1000 ticks gives
  // 1000 / 10 = 100, which is 10 seconds. A group-specific query uses the shorter last-member
  // interval, so that a leave is settled quickly.
  ih->code =
      (u8)((group->u.ip4.raw ? br->multicast_last_member_interval : br->multicast_query_response_interval) /
           (HZ / 10));
  ih->group = group->u.ip4;
  ih->csum = be16{};
  ih->csum = cpu_to_be16(csum_fold(csum_partial(ih, sizeof(*ih), 0)));
  // Moves the data start to the network header. The Ethernet header stays in the buffer in front
  // of it and is still found through the MAC offset set above.
  __skb_pull(skb, 14);
  return skb;
}

skbuff *alloc_query_ip6(br_bridge *br, const br_group_addr *group) {
  constexpr unsigned LEN = 14 + 40 + 8 + sizeof(mld_msg);
  static_assert(LEN == 86);
  skbuff *skb = __netdev_alloc_skb_ip_align(br->dev, LEN, GFP_ATOMIC);
  if (!skb) return nullptr;
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb_reset_mac_header(skb);
  ethhdr *eth = (ethhdr *)skb_put(skb, 14);
  memcpy(eth->h_source, br->dev->dev_addr, 6);
  eth->h_proto = cpu_to_be16(ETH_P_IPV6);
  skb_set_network_header(skb, (int)skb->len);
  ipv6hdr *ip6h = (ipv6hdr *)skb_put(skb, sizeof(ipv6hdr));
  ip6h->vtc_flow = cpu_to_be32(0x60000000);
  // The hop-by-hop header counts as payload: 8 + 24 = 32 bytes.
  ip6h->payload_len = cpu_to_be16(8 + sizeof(mld_msg));
  ip6h->nexthdr = NEXTHDR_HOP;
  ip6h->hop_limit = 1;
  ip6h->daddr = all_nodes();
  // The source is chosen to suit the destination, so daddr is set first. Without a usable address
  // there is no query, and clearing the flag makes querier_exists stop counting the bridge as an
  // IPv6 querier until a later attempt succeeds.
  if (ipv6_dev_get_saddr(dev_net(br->dev), br->dev, &ip6h->daddr, 0, &ip6h->saddr)) {
    kfree_skb(skb);
    br->mc_flags &= (u8)~BR_MC_HAS_IPV6;
    return nullptr;
  }
  br->mc_flags |= BR_MC_HAS_IPV6;
  // The Ethernet address of an IPv6 group is 33:33 followed by the last four bytes of the group
  // address.
  eth->h_dest[0] = 0x33;
  eth->h_dest[1] = 0x33;
  memcpy(eth->h_dest + 2, &ip6h->daddr.s6_addr[12], 4);
  u8 *hop = skb_put(skb, 8);
  hop[0] = NEXTHDR_ICMP;
  // The length counts units of 8 bytes beyond the first 8, so it is zero; the two pad bytes at the
  // end fill the header up to that size.
  hop[1] = 0;
  hop[2] = IPV6_TLV_ROUTERALERT;
  hop[3] = 2;
  hop[4] = 0;
  hop[5] = 0;
  hop[6] = IPV6_TLV_PAD1;
  hop[7] = IPV6_TLV_PAD1;
  skb_set_transport_header(skb, (int)skb->len);
  mld_msg *mld = (mld_msg *)skb_put(skb, sizeof(mld_msg));
  unsigned long interval = ipv6_addr_any(&group->u.ip6) ? br->multicast_query_response_interval
                                                        : br->multicast_last_member_interval;
  mld->type = ICMPV6_MGM_QUERY;
  mld->code = 0;
  mld->csum = be16{};
  // MLD counts in milliseconds, unlike the tenths of a second in IGMP: 1000 ticks at HZ 100 become
  // 10000.
  mld->maxdelay = cpu_to_be16((u16)jiffies_to_msecs(interval));
  mld->reserved = be16{};
  mld->mca = group->u.ip6;
  // The checksum also covers both IPv6 addresses and the 24-byte length of the MLD part without
  // the hop-by-hop header, so saddr has to be final by now.
  u32 sum = csum_partial(mld, sizeof(*mld), 0);
  mld->csum =
      cpu_to_be16(csum_ipv6_magic(ip6h->saddr.s6_addr, ip6h->daddr.s6_addr, sizeof(*mld), NEXTHDR_ICMP, sum));
  __skb_pull(skb, 14);
  return skb;
}

// With a port the query leaves there through the local-out hook. Without one it is given to the
// host as if received on the bridge, and its source is recorded as the querier address that
// select_querier4 and select_querier6 compare others with.
void xmit_query(br_bridge *br, br_port *port, const br_group_addr *group) {
  skbuff *skb =
      group->proto == cpu_to_be16(ETH_P_IP) ? alloc_query_ip4(br, group) : alloc_query_ip6(br, group);
  if (!skb) return;
  if (port) {
    skb->dev = port->dev;
    (void)NF_HOOK(NFPROTO_BRIDGE, NF_BR_LOCAL_OUT, dev_net(port->dev), nullptr, skb, nullptr, skb->dev,
                  br_dev_queue_push_xmit);
    return;
  }
  // To the host: the bridge itself is the querier.
  if (group->proto == cpu_to_be16(ETH_P_IP)) {
    br->ip4_querier.addr.u.ip4 = ip_hdr(skb)->saddr;
  } else {
    br->ip6_querier.addr.u.ip6 = ipv6_hdr(skb)->saddr;
  }
  skb->dev = br->dev;
  (void)netif_rx(skb);
}

// Sends a general query and arms the own timer for the next. The early returns do not arm it;
// start_querier or enabling the port sets it going again.
void send_query(br_bridge *br, br_port *port, br_own_query *own, bool ip4) {
  if (!running(br) || snooping_off(br) || !(br->mc_flags & BR_MC_QUERIER)) return;
  br_other_query *other = ip4 ? &br->ip4_other_query : &br->ip6_other_query;
  // Another querier is active, so this bridge keeps silent until that one's timer runs out.
  if (timer_pending(&other->timer)) return;
  br_group_addr g = {};
  g.proto = cpu_to_be16(ip4 ? ETH_P_IP : ETH_P_IPV6);
  xmit_query(br, port, &g);
  // The timer handlers raise startup_sent before calling: with a count of 2, the first query sees
  // 1 and is followed after the short interval, the second sees 2 and the normal interval applies.
  unsigned long t =
      jiffies + (own->startup_sent < br->multicast_startup_query_count ? br->multicast_startup_query_interval
                                                                       : br->multicast_query_interval);
  mod_timer(&own->timer, t);
}

// Own-query timers of a port: the data is the port, the family is fixed
// by the handler.
void port_query_expired(br_port *port, br_own_query *own, bool ip4) {
  br_bridge *br = port->br;
  spin_lock(&br->multicast_lock);
  // A disabled or blocking port neither sends nor arms its timer again.
  if (port->state != BR_STATE_DISABLED && port->state != BR_STATE_BLOCKING) {
    if (own->startup_sent < br->multicast_startup_query_count) own->startup_sent++;
    send_query(br, port, own, ip4);
  }
  spin_unlock(&br->multicast_lock);
}
void ip4_port_query_expired(unsigned long data) {
  br_port *p = (br_port *)data;
  port_query_expired(p, &p->ip4_own_query, true);
}
void ip6_port_query_expired(unsigned long data) {
  br_port *p = (br_port *)data;
  port_query_expired(p, &p->ip6_own_query, false);
}

void query_expired(br_bridge *br, br_own_query *own, br_querier *querier, bool ip4) {
  spin_lock(&br->multicast_lock);
  if (own->startup_sent < br->multicast_startup_query_count) own->startup_sent++;
  // Null means that the querier is not known to be behind a port;
  // br_multicast_has_querier_adjacent compares its port with this pointer.
  rcu_assign_pointer(querier->port, (br_port *)nullptr);
  send_query(br, nullptr, own, ip4);
  spin_unlock(&br->multicast_lock);
}
void ip4_query_expired(unsigned long data) {
  br_bridge *br = (br_bridge *)data;
  query_expired(br, &br->ip4_own_query, &br->ip4_querier, true);
}
void ip6_query_expired(unsigned long data) {
  br_bridge *br = (br_bridge *)data;
  query_expired(br, &br->ip6_own_query, &br->ip6_querier, false);
}

void own_query_restart(br_own_query *own) {
  own->startup_sent = 0;
  // The callers hold the multicast lock, so waiting here for a handler that wants the same lock
  // would never end. A negative result means the handler is running right now, and the timer is
  // then left to it.
  if (try_to_del_timer_sync(&own->timer) >= 0) mod_timer(&own->timer, jiffies);
}

// Makes the bridge's own query timer and those of the ports able to send expire at once, with the
// startup count back at zero. Whether a query goes out is decided in send_query, which looks at
// BR_MC_QUERIER.
void start_querier(br_bridge *br, bool ip4) {
  br_own_query *own = ip4 ? &br->ip4_own_query : &br->ip6_own_query;
  own->startup_sent = 0;
  if (!snooping_off(br)) mod_timer(&own->timer, jiffies);
  br_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (p->state == BR_STATE_DISABLED || p->state == BR_STATE_BLOCKING) continue;
    own_query_restart(ip4 ? &p->ip4_own_query : &p->ip6_own_query);
  }
}

// The other querier was silent for the whole querier interval, so the own queries are started
// again.
void querier_expired(br_bridge *br, bool ip4) {
  spin_lock(&br->multicast_lock);
  if (running(br) && !snooping_off(br)) start_querier(br, ip4);
  spin_unlock(&br->multicast_lock);
}
void ip4_querier_expired(unsigned long data) { querier_expired((br_bridge *)data, true); }
void ip6_querier_expired(unsigned long data) { querier_expired((br_bridge *)data, false); }

// Nothing has to be done on expiry, because br_multicast_is_router asks whether the timer is still
// pending.
void local_router_expired(unsigned long) {}

// ---------------------------------------------------------------------------
// Router ports.

void add_router(br_bridge *br, br_port *port) {
  // A port already listed causes no second entry and no second notification.
  if (!hlist_unhashed(&port->rlist)) return;
  br_port *p;
  hlist_node *slot = nullptr;
  // Leaves slot at the last port with a higher address, which keeps the list in the descending
  // order br_multicast_flood merges by. A null slot means that the new port goes first.
  hlist_for_each_entry(p, &br->router_list, rlist) {
    if (port_key(p) < port_key(port)) break;
    slot = &p->rlist;
  }
  if (slot) {
    // Behind `slot`, published last for readers walking the list.
    hlist_node *n = &port->rlist;
    n->next = slot->next;
    n->pprev = &slot->next;
    if (n->next) n->next->pprev = &n->next;
    rcu_assign_pointer(slot->next, n);
  } else {
    hlist_add_head_rcu(&port->rlist, &br->router_list);
  }
  br_rtr_notify(br->dev, port, RTM_NEWMDB);
}

void del_router(br_port *p) {
  if (hlist_unhashed(&p->rlist)) return;
  // Readers standing on the node can still move on, and the node counts as unhashed afterwards, so
  // a repeated call returns at the test above.
  hlist_del_init_rcu(&p->rlist);
  br_rtr_notify(p->br->dev, p, RTM_DELMDB);
}

void router_expired(unsigned long data) {
  br_port *port = (br_port *)data;
  br_bridge *br = port->br;
  spin_lock(&br->multicast_lock);
  // Under mode 2 the port is a router by setting and must outlive its timer. The pending test
  // catches a query that renewed the timer while this handler waited for the lock.
  if (port->multicast_router == 1 && !timer_pending(&port->multicast_router_timer)) del_router(port);
  spin_unlock(&br->multicast_lock);
}

// Mode 1 learns: a query makes its port a router until the querier interval passes without
// another. Modes 0 and 2 are fixed and ignore queries. A null port means that the query came from
// the bridge device itself, which has a timer but no place in the list.
void mark_router(br_bridge *br, br_port *port) {
  unsigned long now = jiffies;
  if (!port) {
    if (br->multicast_router == 1)
      mod_timer(&br->multicast_router_timer, now + br->multicast_querier_interval);
    return;
  }
  if (port->multicast_router != 1) return;
  add_router(br, port);
  mod_timer(&port->multicast_router_timer, now + br->multicast_querier_interval);
}

// Elects the querier by lowest address, an equal one renewing the present holder. If neither the
// own nor the other query timer runs, the record is stale and the newcomer is taken. Against a
// recorded address ending in 9, one on the same net ending in 5 takes over and one ending in 20 is
// refused.
bool select_querier4(br_bridge *br, br_port *port, be32 saddr) {
  if (!timer_pending(&br->ip4_own_query.timer) && !timer_pending(&br->ip4_other_query.timer)) goto update;
  if (!br->ip4_querier.addr.u.ip4.raw) goto update;
  // Converted to host order, since the raw network-order words would not compare by numeric value
  // on a little-endian machine.
  if (be32_to_cpu(saddr) <= be32_to_cpu(br->ip4_querier.addr.u.ip4)) goto update;
  return false;
update:
  br->ip4_querier.addr.u.ip4 = saddr;
  rcu_assign_pointer(br->ip4_querier.port, port);
  return true;
}

bool select_querier6(br_bridge *br, br_port *port, const in6_addr *saddr) {
  if (!timer_pending(&br->ip6_own_query.timer) && !timer_pending(&br->ip6_other_query.timer)) goto update;
  // The addresses are stored in network order, so comparing bytes from the front orders them as
  // numbers.
  if (memcmp(saddr, &br->ip6_querier.addr.u.ip6, 16) <= 0) goto update;
  return false;
update:
  br->ip6_querier.addr.u.ip6 = *saddr;
  rcu_assign_pointer(br->ip6_querier.port, port);
  return true;
}

void query_received(br_bridge *br, br_port *port, br_other_query *other, const br_group_addr *saddr,
                    unsigned long max_delay) {
  bool ip4 = saddr->proto == cpu_to_be16(ETH_P_IP);
  if (ip4 ? !select_querier4(br, port, saddr->u.ip4) : !select_querier6(br, port, &saddr->u.ip6)) return;
  // Set when a querier appears, not at its later queries. Hosts have max_delay to report, and the
  // table may lack members until then; querier_exists stays false for that time, so groups are
  // flooded and not cut off.
  if (!timer_pending(&other->timer)) other->delay_time = jiffies + max_delay;
  mod_timer(&other->timer, jiffies + br->multicast_querier_interval);
  mark_router(br, port);
}

// ---------------------------------------------------------------------------
// Reports and leaves.

bool pg_matches(const br_port_group *p, const br_port *port, const u8 *src) {
  // In multicast-to-unicast mode a membership belongs to one host, so the reporter's address has
  // to match as well. Otherwise the port alone decides.
  if (p->port != port) return false;
  if (!(p->flags & MDB_PG_FLAGS_MCAST_TO_UNICAST)) return true;
  return src && ether_addr_equal(src, p->eth_addr);
}

// Records a membership or gives a known one more time; a null port stands for the bridge itself. A
// repeated report neither lengthens the list nor sends a notification.
int add_group(br_bridge *br, br_port *port, const br_group_addr *group, const u8 *src) {
  br_mc_guard g(br);
  if (!running(br) || port_disabled(port)) return 0;
  br_mdb_entry *mp = br_multicast_get_entry(br, port, group);
  if (IS_ERR(mp)) return (int)PTR_ERR(mp);
  unsigned long now = jiffies;
  if (!port) {
    mp->host_joined = true;
    mod_timer(&mp->timer, now + br->multicast_membership_interval);
    return 0;
  }
  br_port_group *p, **pp;
  for (pp = &mp->ports; (p = *pp) != nullptr; pp = &p->next) {
    if (pg_matches(p, port, src)) goto found;
    // The list runs from high to low addresses, so at the first lower one no match can follow and
    // the new group is linked in front of it.
    if (port_key(p->port) < port_key(port)) break;
  }
  p = br_multicast_new_port_group(port, group, *pp, MDB_TEMPORARY, src);
  if (!p) return -ENOMEM;
  rcu_assign_pointer(*pp, p);
  br_mdb_notify(br->dev, port, group, RTM_NEWMDB, MDB_TEMPORARY);
found:
  // Reached by new and known groups alike. On a permanent group the timer may run but has no
  // effect, since port_group_expired passes over it.
  mod_timer(&p->timer, now + br->multicast_membership_interval);
  return 0;
}

int add_group4(br_bridge *br, br_port *port, be32 group, u16 vid, const u8 *src) {
  // Frames to link-local groups are flooded whoever joined, as ip4_rcv leaves them unmarked, so no
  // entry is kept.
  if (ipv4_is_local_multicast(group)) return 0;
  br_group_addr g = {};
  g.u.ip4 = group;
  g.proto = cpu_to_be16(ETH_P_IP);
  g.vid = vid;
  return add_group(br, port, &g, src);
}

int add_group6(br_bridge *br, br_port *port, const in6_addr *group, u16 vid, const u8 *src) {
  if (is_ll_all_nodes(group)) return 0;
  br_group_addr g = {};
  g.u.ip6 = *group;
  g.proto = cpu_to_be16(ETH_P_IPV6);
  g.vid = vid;
  return add_group(br, port, &g, src);
}

void leave_group(br_bridge *br, br_port *port, const br_group_addr *group, br_other_query *other,
                 br_own_query *own, const u8 *src) {
  br_mc_guard g(br);
  if (!running(br) || port_disabled(port)) return;
  br_mdb_entry *mp = br_mdb_ip_get(br->mdb, group);
  if (!mp) return;
  // Fast leave drops the membership at once, without asking whether another listener remains
  // behind the port.
  if (port && (port->flags & BR_MULTICAST_FAST_LEAVE)) {
    br_port_group *p, **pp;
    // pp moves on just when nothing was removed; after a removal *pp already names the next group.
    for (pp = &mp->ports; (p = *pp) != nullptr;) {
      if (pg_matches(p, port, src))
        br_multicast_del_pg(mp, p, pp);
      else
        pp = &p->next;
    }
    return;
  }
  // The other querier will ask the segment itself, and group_query shortens the timers when its
  // question arrives here.
  if (timer_pending(&other->timer)) return;
  unsigned long now = jiffies;
  if (br->mc_flags & BR_MC_QUERIER) {
    xmit_query(br, port, &mp->addr);
    // With the defaults this is 2 * 100 = 200 ticks, the time a remaining member has to answer
    // before the membership runs out.
    unsigned long t = now + br->multicast_last_member_count * br->multicast_last_member_interval;
    mod_timer(&own->timer, t);
    for (br_port_group *p = mp->ports; p; p = p->next) {
      if (p->port != port) continue;
      if (!hlist_unhashed(&p->mglist)) lower_timer(&p->timer, t);
      break;
    }
  }
  unsigned long t = now + br->multicast_last_member_count * br->multicast_last_member_interval;
  if (!port) {
    if (mp->host_joined) lower_timer(&mp->timer, t);
    return;
  }
  for (br_port_group *p = mp->ports; p; p = p->next) {
    if (!pg_matches(p, port, src)) continue;
    // The membership is shortened and not removed: a report that arrives in time raises the timer
    // again through add_group.
    lower_timer(&p->timer, t);
    break;
  }
}

void leave_group4(br_bridge *br, br_port *port, be32 group, u16 vid, const u8 *src) {
  if (ipv4_is_local_multicast(group)) return;
  br_group_addr g = {};
  g.u.ip4 = group;
  g.proto = cpu_to_be16(ETH_P_IP);
  g.vid = vid;
  leave_group(br, port, &g, &br->ip4_other_query, port ? &port->ip4_own_query : &br->ip4_own_query, src);
}

void leave_group6(br_bridge *br, br_port *port, const in6_addr *group, u16 vid, const u8 *src) {
  if (is_ll_all_nodes(group)) return;
  br_group_addr g = {};
  g.u.ip6 = *group;
  g.proto = cpu_to_be16(ETH_P_IPV6);
  g.vid = vid;
  leave_group(br, port, &g, &br->ip6_other_query, port ? &port->ip6_own_query : &br->ip6_own_query, src);
}

int igmp3_report(br_bridge *br, br_port *port, skbuff *skb, u16 vid) {
  const u8 *src = eth_hdr(skb)->h_source;
  const igmpv3_report *ih = (const igmpv3_report *)skb_transport_header(skb);
  unsigned num = be16_to_cpu(ih->ngrec);
  // len is an offset from skb->data and marks the end of what has been checked. With the IGMP
  // header at 24 it starts at 24 + 8 = 32; a record with two sources moves it to 40 and then to
  // 48.
  unsigned len = (unsigned)skb_transport_offset(skb) + sizeof(*ih);
  int err = 0;
  for (unsigned i = 0; i < num; i++) {
    len += sizeof(igmpv3_grec);
    if (!pskb_may_pull(skb, len)) return -EINVAL;
    const igmpv3_grec *grec = (const igmpv3_grec *)(skb->data + len - sizeof(*grec));
    be32 group = grec->grec_mca;
    int type = grec->grec_type;
    unsigned nsrcs = be16_to_cpu(grec->grec_nsrcs);
    // The record's fields were copied out above, because the pull for its sources may move the
    // data that grec points to.
    len += nsrcs * 4;
    if (!pskb_may_pull(skb, len)) return -EINVAL;
    // An unknown record type is skipped and not treated as an error; len already stands behind it.
    if (type < IGMPV3_MODE_IS_INCLUDE || type > IGMPV3_BLOCK_OLD_SOURCES) continue;
    // Including no sources means wanting nothing from the group, which is a leave. Other records
    // count as joins whatever their sources, which are not tracked.
    if ((type == IGMPV3_CHANGE_TO_INCLUDE || type == IGMPV3_MODE_IS_INCLUDE) && nsrcs == 0) {
      leave_group4(br, port, group, vid, src);
    } else {
      err = add_group4(br, port, group, vid, src);
      if (err) break;
    }
  }
  return err;
}

int mld2_report_rcv(br_bridge *br, br_port *port, skbuff *skb, u16 vid) {
  const u8 *src = eth_hdr(skb)->h_source;
  unsigned off = (unsigned)skb_transport_offset(skb);
  if (!pskb_may_pull(skb, off + sizeof(mld2_report))) return -EINVAL;
  const mld2_report *rep = (const mld2_report *)(skb->data + off);
  unsigned num = be16_to_cpu(rep->ngrec);
  unsigned len = off + sizeof(*rep);
  int err = 0;
  for (unsigned i = 0; i < num; i++) {
    // Four bytes are enough to read the source count at offset 2. It gives the full record length,
    // which is pulled next, before the record is used.
    if (!pskb_may_pull(skb, len + 4)) return -EINVAL;
    unsigned nsrcs = get_unaligned_be16(skb->data + len + 2);
    if (!pskb_may_pull(skb, len + sizeof(mld2_grec) + 16 * nsrcs)) return -EINVAL;
    const mld2_grec *grec = (const mld2_grec *)(skb->data + len);
    len += sizeof(mld2_grec) + 16 * nsrcs;
    if (grec->type < MLD2_MODE_IS_INCLUDE || grec->type > MLD2_BLOCK_OLD_SOURCES) continue;
    in6_addr group;
    memcpy(&group, &grec->mca, 16);
    if ((grec->type == MLD2_CHANGE_TO_INCLUDE || grec->type == MLD2_MODE_IS_INCLUDE) && nsrcs == 0) {
      leave_group6(br, port, &group, vid, src);
    } else {
      err = add_group6(br, port, &group, vid, src);
      if (err) break;
    }
  }
  return err;
}

// A group-specific query: the group's members must answer within the
// last-member time or go.
void group_query(br_bridge *br, const br_group_addr *g, unsigned long max_delay) {
  br_mdb_entry *mp = br_mdb_ip_get(br->mdb, g);
  if (!mp) return;
  // With a delay of 100 ticks and the default count of 2, memberships have at most 200 ticks left.
  // Those that end sooner keep their time.
  max_delay *= br->multicast_last_member_count;
  unsigned long t = jiffies + max_delay;
  if (mp->host_joined) lower_timer(&mp->timer, t);
  for (br_port_group *p = mp->ports; p; p = p->next) lower_timer(&p->timer, t);
}

void ip4_query(br_bridge *br, br_port *port, skbuff *skb, u16 vid) {
  br_mc_guard lock(br);
  if (!running(br) || port_disabled(port)) return;
  const iphdr *iph = ip_hdr(skb);
  const igmphdr *ih = (const igmphdr *)skb_transport_header(skb);
  be32 group = ih->group;
  unsigned transport_len = skb->len - (unsigned)skb_transport_offset(skb);
  unsigned long max_delay;
  // Eight bytes are a version 1 or 2 query. A zero code marks version 1, which carries no delay,
  // so 10 seconds are assumed and the query is taken as a general one.
  if (transport_len == sizeof(igmphdr)) {
    max_delay = ih->code * (HZ / 10);
    if (!max_delay) {
      max_delay = 10 * HZ;
      group = be32{};
    }
  } else if (transport_len >= sizeof(igmpv3_query)) {
    const igmpv3_query *ih3 = (const igmpv3_query *)ih;
    // A query about particular sources does not ask about the group as a whole, so it changes no
    // timers.
    if (ih3->nsrcs.raw) return;
    max_delay = ih3->code ? igmpv3_mrc(ih3->code) * (HZ / 10) : 1;
  } else {
    return;
  }
  // A general query feeds the querier election and the router marking; it leaves the memberships'
  // timers as they are.
  if (!group.raw) {
    br_group_addr saddr = {};
    saddr.proto = cpu_to_be16(ETH_P_IP);
    saddr.u.ip4 = iph->saddr;
    query_received(br, port, &br->ip4_other_query, &saddr, max_delay);
    return;
  }
  br_group_addr g = {};
  g.u.ip4 = group;
  g.proto = cpu_to_be16(ETH_P_IP);
  g.vid = vid;
  group_query(br, &g, max_delay);
}

int ip6_query(br_bridge *br, br_port *port, skbuff *skb, u16 vid) {
  br_mc_guard lock(br);
  if (!running(br) || port_disabled(port)) return 0;
  unsigned off = (unsigned)skb_transport_offset(skb);
  unsigned len = skb->len - off;
  const in6_addr *group = nullptr;
  unsigned long max_delay;
  in6_addr mca;
  // The length tells version 1 from version 2, which has at least 28 bytes. group stays null when
  // there is nothing to do: for a version 1 query without a delay, or a version 2 query that lists
  // sources.
  if (len == sizeof(mld_msg)) {
    if (!pskb_may_pull(skb, off + len)) return -EINVAL;
    const mld_msg *mld = (const mld_msg *)(skb->data + off);
    max_delay = msecs_to_jiffies(be16_to_cpu(mld->maxdelay));
    if (max_delay) {
      memcpy(&mca, &mld->mca, 16);
      group = &mca;
    }
  } else {
    if (!pskb_may_pull(skb, off + sizeof(mld2_query))) return -EINVAL;
    const mld2_query *q = (const mld2_query *)(skb->data + off);
    if (!q->nsrcs.raw) {
      memcpy(&mca, &q->m.mca, 16);
      group = &mca;
    }
    unsigned m = be16_to_cpu(q->m.maxdelay);
    // Values below 32768 are plain milliseconds. Above that, twelve mantissa bits get a leading
    // one and three exponent bits the shift: 0x9001 gives 0x1001 << 4 = 65552.
    unsigned ms = m < 32768 ? m : ((m & 0x0fff) | 0x1000) << (((m >> 12) & 7) + 3);
    max_delay = msecs_to_jiffies(ms);
    // A delay that rounds down to nothing still becomes one tick.
    if (max_delay < 1) max_delay = 1;
  }
  if (!group) return 0;
  if (ipv6_addr_any(group)) {
    br_group_addr saddr = {};
    saddr.proto = cpu_to_be16(ETH_P_IPV6);
    saddr.u.ip6 = ipv6_hdr(skb)->saddr;
    query_received(br, port, &br->ip6_other_query, &saddr, max_delay);
    return 0;
  }
  br_group_addr g = {};
  g.u.ip6 = *group;
  g.proto = cpu_to_be16(ETH_P_IPV6);
  g.vid = vid;
  group_query(br, &g, max_delay);
  return 0;
}

int ip4_rcv(br_bridge *br, br_port *port, skbuff *skb, u16 vid) {
  skbuff *trimmed = nullptr;
  int err = ip_mc_check_igmp(skb, &trimmed);
  if (err == -ENOMSG) {
    // This is group data, not IGMP. With the mark, a group without an entry goes to the router
    // ports alone once a querier is known; link-local groups stay unmarked and are flooded.
    if (!ipv4_is_local_multicast(ip_hdr(skb)->daddr)) BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
    return 0;
  }
  // The error travels up through br_multicast_rcv and makes frame_finish drop the frame.
  if (err < 0) return err;
  const igmphdr *ih = (const igmphdr *)skb_transport_header(trimmed);
  // With a type recorded, br_mdb_get skips its lookup, so control messages are not steered by the
  // memberships they are about.
  BR_INPUT_SKB_CB(skb)->igmp = ih->type;
  const u8 *src = eth_hdr(skb)->h_source;
  switch (ih->type) {
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
      // Once a querier is known, these reports go to routers and not to other ports. A member that
      // heard one could hold back its own report, and its port would then be missed.
      BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
      err = add_group4(br, port, ih->group, vid, src);
      break;
    case IGMPV3_HOST_MEMBERSHIP_REPORT:
      err = igmp3_report(br, port, trimmed, vid);
      break;
    case IGMP_HOST_MEMBERSHIP_QUERY:
      ip4_query(br, port, trimmed, vid);
      break;
    case IGMP_HOST_LEAVE_MESSAGE:
      leave_group4(br, port, ih->group, vid, src);
      break;
  }
  // The check may have made a separate buffer. ih points into trimmed, so it is freed after the
  // last use of ih.
  if (trimmed != skb) kfree_skb(trimmed);
  return err;
}

// Follows the same path as ip4_rcv with the MLD message types, except that a failed query check is
// returned as an error too and so drops the frame.
int ip6_rcv(br_bridge *br, br_port *port, skbuff *skb, u16 vid) {
  skbuff *trimmed = nullptr;
  int err = ipv6_mc_check_mld(skb, &trimmed);
  if (err == -ENOMSG) {
    // The all-nodes group stays unmarked, so its frames are flooded and reach hosts that never
    // reported it.
    if (!is_ll_all_nodes(&ipv6_hdr(skb)->daddr)) BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
    return 0;
  }
  if (err < 0) return err;
  const u8 *src = eth_hdr(skb)->h_source;
  unsigned off = (unsigned)skb_transport_offset(trimmed);
  u8 type = trimmed->data[off];
  BR_INPUT_SKB_CB(skb)->igmp = type;
  switch (type) {
    case ICMPV6_MGM_REPORT: {
      const mld_msg *mld = (const mld_msg *)(trimmed->data + off);
      in6_addr group;
      // The address is copied into an aligned local, as its place in the frame need not be
      // aligned.
      memcpy(&group, &mld->mca, 16);
      BR_INPUT_SKB_CB(skb)->mrouters_only = 1;
      err = add_group6(br, port, &group, vid, src);
      break;
    }
    case ICMPV6_MLD2_REPORT:
      err = mld2_report_rcv(br, port, trimmed, vid);
      break;
    case ICMPV6_MGM_QUERY:
      err = ip6_query(br, port, trimmed, vid);
      break;
    case ICMPV6_MGM_REDUCTION: {
      const mld_msg *mld = (const mld_msg *)(trimmed->data + off);
      in6_addr group;
      memcpy(&group, &mld->mca, 16);
      leave_group6(br, port, &group, vid, src);
      break;
    }
  }
  if (trimmed != skb) kfree_skb(trimmed);
  return err;
}

// Tells whether the table can be relied on: somebody must be asking, the bridge or another
// querier, and the first response time must be over. Without queries memberships run out although
// listeners remain. The bridge counts for IPv6 just while it has an address to send from.
bool querier_exists(br_bridge *br, const br_other_query *other, bool ip6) {
  bool own = (br->mc_flags & BR_MC_QUERIER) && (!ip6 || (br->mc_flags & BR_MC_HAS_IPV6));
  return time_before(other->delay_time, jiffies) && (own || timer_pending(&other->timer));
}

void del_pg_of_port(br_port *port, bool permanent_too) {
  br_port_group *pg;
  hlist_node *n;
  // The safe form of the walk is needed because del_port_group takes pg off this very list.
  hlist_for_each_entry_safe(pg, n, &port->mglist, mglist) if (permanent_too || pg->state == MDB_TEMPORARY)
      del_port_group(pg);
}

// Expects the multicast lock to be held. Disabling took the port off the router list, so a port
// fixed as a router is put back here.
void enable_port_locked(br_port *port) {
  br_bridge *br = port->br;
  if (snooping_off(br) || !running(br)) return;
  own_query_restart(&port->ip4_own_query);
  own_query_restart(&port->ip6_own_query);
  if (port->multicast_router == 2 && hlist_unhashed(&port->rlist)) add_router(br, port);
}

}  // namespace

// ---------------------------------------------------------------------------
// The frame path's calls.

int br_multicast_rcv(br_bridge *br, br_port *port, skbuff *skb, u16 vid) {
  // Both marks are cleared before the snooping test, so that later readers do not mistake old
  // control block contents for them.
  BR_INPUT_SKB_CB(skb)->igmp = 0;
  BR_INPUT_SKB_CB(skb)->mrouters_only = 0;
  if (snooping_off(br)) return 0;
  if (skb->protocol == cpu_to_be16(ETH_P_IP)) return ip4_rcv(br, port, skb, vid);
  if (skb->protocol == cpu_to_be16(ETH_P_IPV6)) return ip6_rcv(br, port, skb, vid);
  return 0;
}

// Accepts a null table, as there is none before the first group is added. Callers need either the
// multicast lock or an RCU read section to keep the result valid.
br_mdb_entry *br_mdb_ip_get(br_mdb_table *mdb, const br_group_addr *dst) {
  if (!mdb) return nullptr;
  return find_in_chain(mdb, &mdb->mhash[chain_of(mdb, dst)], dst);
}

br_mdb_entry *br_mdb_get(br_bridge *br, skbuff *skb, u16 vid) {
  // Null is not an error here: the caller floods the frame, or sends it to the routers if
  // mrouters_only is set and a querier is known.
  if (snooping_off(br) || BR_INPUT_SKB_CB(skb)->igmp) return nullptr;
  br_mdb_table *mdb = rcu_dereference(br->mdb);
  if (!mdb) return nullptr;
  br_group_addr g = {};
  g.proto = skb->protocol;
  g.vid = vid;
  // Without a validating check before (IPv6 until MLD lands) the header
  // may not be in the linear part yet.
  unsigned need = (unsigned)skb_network_offset(skb);
  if (skb->protocol == cpu_to_be16(ETH_P_IP)) {
    if (!pskb_may_pull(skb, need + sizeof(iphdr))) return nullptr;
    g.u.ip4 = ip_hdr(skb)->daddr;
  } else if (skb->protocol == cpu_to_be16(ETH_P_IPV6)) {
    if (!pskb_may_pull(skb, need + sizeof(ipv6hdr))) return nullptr;
    g.u.ip6 = ipv6_hdr(skb)->daddr;
  } else {
    return nullptr;
  }
  return br_mdb_ip_get(mdb, &g);
}

bool br_multicast_querier_exists(br_bridge *br, const skbuff *skb) {
  if (skb->protocol == cpu_to_be16(ETH_P_IP)) return querier_exists(br, &br->ip4_other_query, false);
  if (skb->protocol == cpu_to_be16(ETH_P_IPV6)) return querier_exists(br, &br->ip6_other_query, true);
  return false;
}

bool br_multicast_is_router(br_bridge *br) {
  // Mode 2 is fixed. Mode 1 holds while mark_router's timer runs, which a query from the bridge
  // device itself starts.
  return br->multicast_router == 2 ||
         (br->multicast_router == 1 && timer_pending(&br->multicast_router_timer));
}

// ---------------------------------------------------------------------------
// The table's entries and port groups (also used by the database requests).

br_mdb_entry *br_multicast_get_entry(br_bridge *br, br_port *port, const br_group_addr *group) {
  // Finds the group's entry or makes one, enlarging the table or changing its secret first if
  // needed. Failures come back through ERR_PTR, so callers test with IS_ERR and not for null. The
  // multicast lock must be held.
  br_mdb_table *mdb = br->mdb;
  if (!mdb) {
    int err = br_mdb_rehash(&br->mdb, BR_MDB_FIRST_CHAINS, 0);
    if (err) return (br_mdb_entry *)ERR_PTR(err);
    return new_entry(br, br->mdb, group);
  }
  u32 elasticity = 0, max = mdb->max, count = 0;
  br_mdb_entry *mp;
  hlist_for_each_entry(mp, &mdb->mhash[chain_of(mdb, group)], hlist[mdb->ver]) {
    count++;
    if (group_equal(group, &mp->addr)) return mp;
  }
  // No match ended the walk, so count is the full chain length. More than the default of 4 asks
  // for a rebuild with a new secret.
  if (count > br->hash_elasticity) {
    if (net_ratelimit())
      pr_info("%s: Multicast hash table chain limit reached: %s\n", br->dev->name, dev_name_of(br, port));
    elasticity = br->hash_elasticity;
  }
  // The table holds at most as many entries as chains. By default it grows from 256 to 512, and a
  // 513th group would need 1024, which is over hash_max and turns snooping off.
  if (mdb->size >= max) {
    max *= 2;
    if (max > br->hash_max) {
      pr_warn("%s: Multicast hash table maximum of %d reached, disabling snooping: %s\n", br->dev->name,
              (int)br->hash_max, dev_name_of(br, port));
      disable_snooping(br);
      return (br_mdb_entry *)ERR_PTR(-E2BIG);
    }
  }
  if (max > mdb->max || elasticity) {
    // Readers of the last replaced table may still walk the entries' second link. The group is
    // refused for now, and a later report can try again.
    if (mdb->old) {
      if (net_ratelimit())
        pr_info("%s: Multicast hash table on fire: %s\n", br->dev->name, dev_name_of(br, port));
      return (br_mdb_entry *)ERR_PTR(-EEXIST);
    }
    int err = br_mdb_rehash(&br->mdb, max, elasticity);
    if (err) {
      pr_warn("%s: Cannot rehash multicast hash table, disabling snooping: %s, %d, %d\n", br->dev->name,
              dev_name_of(br, port), (int)mdb->size, err);
      disable_snooping(br);
      return (br_mdb_entry *)ERR_PTR(err);
    }
  }
  // br->mdb is read again because a rebuild may have replaced the table that mdb points to.
  return new_entry(br, br->mdb, group);
}

br_port_group *br_multicast_new_port_group(br_port *port, const br_group_addr *group, br_port_group *next,
                                           u8 state, const u8 *src) {
  br_port_group *p = (br_port_group *)kzalloc(sizeof(*p), GFP_ATOMIC);
  // The timer is set up below but not started, and the caller still has to link the group in front
  // of next and start the timer if it is to expire.
  if (!p) return nullptr;
  p->addr = *group;
  p->port = port;
  p->state = state;
  rcu_assign_pointer(p->next, next);
  hlist_add_head(&p->mglist, &port->mglist);
  setup_timer(&p->timer, port_group_expired, (unsigned long)p);
  // With the reporter's address kept, br_multicast_flood can send that host its own copy. The
  // filler in the other case is not compared, since pg_matches looks at the flag first.
  if (src && (port->flags & BR_MULTICAST_TO_UNICAST)) {
    memcpy(p->eth_addr, src, 6);
    p->flags |= MDB_PG_FLAGS_MCAST_TO_UNICAST;
  } else {
    memset(p->eth_addr, 0xff, 6);
  }
  return p;
}

// pp must be the pointer that leads to pg. pg->next stays intact for readers still standing on the
// group, and the memory is freed after a grace period. A caller walking the list can go on from
// *pp.
void br_multicast_del_pg(br_mdb_entry *mp, br_port_group *pg, br_port_group **pp) {
  br_bridge *br = mp->br;
  rcu_assign_pointer(*pp, pg->next);
  hlist_del_init(&pg->mglist);
  del_timer(&pg->timer);
  br_mdb_notify(br->dev, pg->port, &pg->addr, RTM_DELMDB, pg->state);
  call_rcu(&pg->rcu, free_pg);
  entry_maybe_empty(br, mp);
}

// ---------------------------------------------------------------------------
// Group delivery: members and routers in one walk of the two lists.

void br_multicast_flood(br_mdb_entry *mdst, skbuff *skb, skbuff *skb0,
                        void (*deliver)(const br_port *to, skbuff *skb)) {
  br_bridge *br = br_of(BR_INPUT_SKB_CB(skb)->brdev);
  const br_port *prev = nullptr;
  br_port_group *p = mdst ? rcu_dereference(mdst->ports) : nullptr;
  hlist_node *rp = rcu_dereference(br->router_list.first);
  bool failed = false;
  auto may_deliver = [](const br_port *to, const skbuff *f) {
    // The port a frame came from is left out unless it is in hairpin mode, and a port that is not
    // forwarding gets nothing in either case.
    return ((to->flags & BR_HAIRPIN_MODE) || f->dev != to->dev) && to->state == BR_STATE_FORWARDING;
  };
  // Merges two lists sorted by descending port address: members at 30 and 10 with routers at 20
  // and 10 give 30, 20 and 10, the last one once. If either list lost that order, a port could be
  // served twice.
  while (p || rp) {
    br_port *lport = p ? p->port : nullptr;
    br_port *rport = rp ? hlist_entry(rp, br_port, rlist) : nullptr;
    br_port *port;
    if (port_key(lport) > port_key(rport)) {
      port = lport;
      if (p->flags & MDB_PG_FLAGS_MCAST_TO_UNICAST) {
        // One private copy per reporter, addressed to it; never back to
        // the host it came from.
        if (may_deliver(port, skb) &&
            !(skb->dev == port->dev && ether_addr_equal(p->eth_addr, eth_hdr(skb)->h_source))) {
          // A full copy, because the destination address is rewritten and a clone would share
          // those bytes with the other receivers.
          skbuff *c = skb_copy(skb, GFP_ATOMIC);
          if (!c) {
            __atomic_fetch_add(&br->dev->tx_dropped, 1, __ATOMIC_RELAXED);
          } else {
            memcpy(eth_hdr(c)->h_dest, p->eth_addr, 6);
            deliver(port, c);
          }
        }
        goto advance;
      }
    } else {
      port = rport;
    }
    if (may_deliver(port, skb)) {
      // Delivery runs one port behind: a port gets its clone when a further one is found. The last
      // port can then have the original, so a single receiver costs no clone.
      if (prev) {
        skbuff *c = skb_clone(skb, GFP_ATOMIC);
        if (!c) {
          __atomic_fetch_add(&br->dev->tx_dropped, 1, __ATOMIC_RELAXED);
          failed = true;
          break;
        }
        deliver(prev, c);
      }
      prev = port;
    }
  advance:
    // The list that supplied the port steps on, and both do when they stand at the same port.
    if (port_key(lport) >= port_key(port)) p = rcu_dereference(p->next);
    if (port_key(rport) >= port_key(port)) rp = rcu_dereference(rp->next);
  }
  if (prev && !failed) {
    // A set skb0 means the caller still needs the frame, as br_mcast_received does for the host,
    // so the last port gets a clone as well.
    if (skb0) {
      skbuff *c = skb_clone(skb, GFP_ATOMIC);
      if (c)
        deliver(prev, c);
      else
        __atomic_fetch_add(&br->dev->tx_dropped, 1, __ATOMIC_RELAXED);
    } else {
      deliver(prev, skb);
    }
    return;
  }
  // No port took the original, so it is freed here unless the caller keeps it.
  if (!skb0) kfree_skb(skb);
}

// ---------------------------------------------------------------------------
// Bridge and port life.

void br_multicast_init(br_bridge *br) {
  // Gives a bridge its defaults and prepares the timers without starting any. The table is made
  // later, when the first group is added.
  spin_lock_init(&br->multicast_lock);
  br->multicast_router = 1;
  // IPv6 is taken as available until alloc_query_ip6 finds no source address.
  br->mc_flags = BR_MC_HAS_IPV6;
  br->hash_elasticity = 4;
  br->hash_max = 512;
  br->multicast_last_member_count = 2;
  br->multicast_startup_query_count = 2;
  // Intervals are in ticks. Membership lasts two query intervals and one response interval, 2 *
  // 12500 + 1000 = 26000; the querier interval is two query intervals and half a response
  // interval, 25000 + 500 = 25500; the startup interval is a quarter of 12500.
  br->multicast_last_member_interval = 100;
  br->multicast_membership_interval = 26000;
  br->multicast_querier_interval = 25500;
  br->multicast_query_interval = 12500;
  br->multicast_query_response_interval = 1000;
  br->multicast_startup_query_interval = 3125;
  br->ip4_other_query.delay_time = 0;
  br->ip6_other_query.delay_time = 0;
  br->ip4_querier.port = nullptr;
  br->ip6_querier.port = nullptr;
  br->mdb = nullptr;
  INIT_HLIST_HEAD(&br->router_list);
  setup_timer(&br->multicast_router_timer, local_router_expired, 0);
  setup_timer(&br->ip4_other_query.timer, ip4_querier_expired, (unsigned long)br);
  setup_timer(&br->ip4_own_query.timer, ip4_query_expired, (unsigned long)br);
  setup_timer(&br->ip6_other_query.timer, ip6_querier_expired, (unsigned long)br);
  setup_timer(&br->ip6_own_query.timer, ip6_query_expired, (unsigned long)br);
}

// Both timers are set to expire at once, and the handlers then send the first queries. The count
// goes back to zero so that the short startup interval applies again.
void br_multicast_open(br_bridge *br) {
  br_own_query *own[2] = {&br->ip4_own_query, &br->ip6_own_query};
  for (br_own_query *q : own) {
    q->startup_sent = 0;
    if (!snooping_off(br)) mod_timer(&q->timer, jiffies);
  }
}

// Waits for handlers that are still running, so it must not be called with the multicast lock
// held, which the query handlers take.
void br_multicast_stop(br_bridge *br) {
  del_timer_sync(&br->multicast_router_timer);
  del_timer_sync(&br->ip4_other_query.timer);
  del_timer_sync(&br->ip4_own_query.timer);
  del_timer_sync(&br->ip6_other_query.timer);
  del_timer_sync(&br->ip6_own_query.timer);
}

void br_multicast_dev_del(br_bridge *br) {
  br_mdb_table *mdb;
  {
    br_mc_guard g(br);
    mdb = br->mdb;
    if (!mdb) return;
    // From here on lookups find nothing, and a group timer that had already fired sees a null
    // table and leaves its entry alone.
    rcu_assign_pointer(br->mdb, (br_mdb_table *)nullptr);
    for (u32 i = 0; i < mdb->max; i++) {
      br_mdb_entry *mp;
      hlist_node *n;
      hlist_for_each_entry_safe(mp, n, &mdb->mhash[i], hlist[mdb->ver]) {
        del_timer(&mp->timer);
        hlist_del_rcu(&mp->hlist[mdb->ver]);
        // Readers that took the old pointer may still walk the chains, so entries, like the table
        // itself, outlive them by a grace period.
        kfree_rcu(mp, rcu);
      }
    }
  }
  // The replaced table's free uses this table's record: it runs first.
  if (mdb->old) {
    // This call sleeps, so it comes after the block that holds the lock.
    rcu_barrier();
    WARN_ON(mdb->old);
  }
  call_rcu(&mdb->rcu, free_table);
}

void br_multicast_add_port(br_port *port) {
  // Mode 1: the port becomes a router when a query is heard on it. No timer is started here;
  // br_multicast_enable_port starts the queries.
  port->multicast_router = 1;
  INIT_HLIST_HEAD(&port->mglist);
  INIT_HLIST_NODE(&port->rlist);
  setup_timer(&port->multicast_router_timer, router_expired, (unsigned long)port);
  setup_timer(&port->ip4_own_query.timer, ip4_port_query_expired, (unsigned long)port);
  setup_timer(&port->ip6_own_query.timer, ip6_port_query_expired, (unsigned long)port);
}

void br_multicast_del_port(br_port *port) {
  br_bridge *br = port->br;
  {
    br_mc_guard g(br);
    del_pg_of_port(port, true);
  }
  // Done after the lock is released, because it waits for router_expired, which takes that lock.
  del_timer_sync(&port->multicast_router_timer);
}

void br_multicast_enable_port(br_port *port) {
  br_mc_guard g(port->br);
  enable_port_locked(port);
}

// Permanent groups survive a disabled port, while learned ones are dropped. The lock is held, so
// the timers are stopped without waiting; a handler that already waits for the lock checks its
// conditions again once it has it.
void br_multicast_disable_port(br_port *port) {
  br_mc_guard g(port->br);
  del_pg_of_port(port, false);
  del_router(port);
  del_timer(&port->multicast_router_timer);
  del_timer(&port->ip4_own_query.timer);
  del_timer(&port->ip6_own_query.timer);
}

// ---------------------------------------------------------------------------
// Settings.

int br_multicast_set_router(br_bridge *br, unsigned long val) {
  br_mc_guard g(br);
  switch (val) {
    case 0:
    case 2:
      // Modes 0 and 2 are fixed, so the learning timer serves no purpose in them. Mode 1 leaves it
      // as it is.
      del_timer(&br->multicast_router_timer);
      [[fallthrough]];
    case 1:
      br->multicast_router = (u8)val;
      return 0;
    default:
      return -EINVAL;
  }
}

int br_multicast_set_port_router(br_port *p, unsigned long val) {
  br_bridge *br = p->br;
  br_mc_guard g(br);
  if (val > 2) return -EINVAL;
  p->multicast_router = (u8)val;
  // Choosing mode 1 also takes the port off the list; it has to be learned again from the next
  // query.
  if (val == 0 || val == 1) del_router(p);
  if (val == 0 || val == 2) del_timer(&p->multicast_router_timer);
  if (val == 2) add_router(br, p);
  return 0;
}

int br_multicast_toggle(br_bridge *br, unsigned long val) {
  br_mc_guard g(br);
  bool off = val == 0;
  // Already in the wanted state, so neither the table nor the timers are disturbed.
  if (snooping_off(br) == off) return 0;
  if (off)
    br->mc_flags |= BR_MC_DISABLED;
  else
    br->mc_flags &= (u8)~BR_MC_DISABLED;
  // Turning snooping off changes just the flag and keeps the table. On a bridge that is down the
  // queries wait for br_multicast_open.
  if (off || !running(br)) return 0;
  br_mdb_table *mdb = br->mdb;
  if (mdb) {
    // A nonzero elasticity gives the kept table a new secret and tests its chains again. If that
    // fails, the flag is put back so that an error leaves snooping off as it was.
    int err = mdb->old ? -EEXIST : br_mdb_rehash(&br->mdb, mdb->max, br->hash_elasticity);
    if (err) {
      br->mc_flags |= BR_MC_DISABLED;
      return err;
    }
  }
  br_multicast_open(br);
  br_port *p;
  list_for_each_entry(p, &br->port_list, list) enable_port_locked(p);
  return 0;
}

int br_multicast_set_querier(br_bridge *br, unsigned long val) {
  br_mc_guard g(br);
  bool on = val != 0;
  if (on)
    br->mc_flags |= BR_MC_QUERIER;
  else
    br->mc_flags &= (u8)~BR_MC_QUERIER;
  // Opening starts the queries of a bridge that is down.
  if (!on || !running(br)) return 0;
  unsigned long max_delay = br->multicast_query_response_interval;
  // Members get one response interval to answer before querier_exists lets the table decide. If
  // another querier is active, its own delay stands.
  if (!timer_pending(&br->ip4_other_query.timer)) br->ip4_other_query.delay_time = jiffies + max_delay;
  start_querier(br, true);
  if (!timer_pending(&br->ip6_other_query.timer)) br->ip6_other_query.delay_time = jiffies + max_delay;
  start_querier(br, false);
  return 0;
}

int br_multicast_set_hash_max(br_bridge *br, unsigned long val) {
  br_mc_guard g(br);
  // val & (val - 1) is zero just for powers of two: 1024 & 1023 is 0, while 1000 & 999 is 992.
  // chain_of needs this for its mask.
  if (val == 0 || (val & (val - 1)) || val > 0xffffffffu) return -EINVAL;
  br_mdb_table *mdb = br->mdb;
  if (mdb && val < mdb->size) return -EINVAL;
  u32 old = br->hash_max;
  br->hash_max = (u32)val;
  if (mdb) {
    // The table takes the new size at once and not when it fills up. On failure the old limit is
    // restored, so limit and table still agree.
    int err = mdb->old ? -EEXIST : br_mdb_rehash(&br->mdb, br->hash_max, br->hash_elasticity);
    if (err) {
      br->hash_max = old;
      return err;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Questions other subsystems ask about the segment behind a port.

int br_multicast_list_adjacent(net_device *dev, list_head *list) {
  if (!list || !br_port_exists(dev)) return 0;
  rcu_read_guard r;
  br_port *port = br_port_get_rcu(dev);
  if (!port || !port->br) return 0;
  br_bridge *br = port->br;
  int count = 0;
  br_port *p;
  list_for_each_entry_rcu(p, &br->port_list, list) {
    // Groups behind the asking port itself are left out. A group with members on two other ports
    // appears twice.
    if (!p->dev || p == port) continue;
    br_port_group *pg;
    hlist_for_each_entry_rcu(pg, &p->mglist, mglist) {
      br_ip_list *e = (br_ip_list *)kzalloc(sizeof(*e), GFP_ATOMIC);
      // Running out of memory ends the collection early. The entries already added stay on the
      // list, count says how many there are, and the caller has to free them.
      if (!e) return count;
      e->addr = pg->addr;
      list_add(&e->list, list);
      count++;
    }
  }
  return count;
}

// True when another querier has been heard and is not behind the asking port itself. proto is
// compared in host order, unlike skb->protocol.
bool br_multicast_has_querier_adjacent(net_device *dev, int proto) {
  if (!br_port_exists(dev)) return false;
  rcu_read_guard r;
  br_port *port = br_port_get_rcu(dev);
  if (!port || !port->br) return false;
  br_bridge *br = port->br;
  switch (proto) {
    case ETH_P_IP:
      return timer_pending(&br->ip4_other_query.timer) && rcu_dereference(br->ip4_querier.port) != port;
    case ETH_P_IPV6:
      return timer_pending(&br->ip6_other_query.timer) && rcu_dereference(br->ip6_querier.port) != port;
    default:
      return false;
  }
}

// Here the bridge's own querier role counts too, and so does a querier behind the asking port, but
// the first response time must be over.
bool br_multicast_has_querier_anywhere(net_device *dev, int proto) {
  if (!br_port_exists(dev)) return false;
  rcu_read_guard r;
  br_port *port = br_port_get_rcu(dev);
  if (!port || !port->br) return false;
  br_bridge *br = port->br;
  if (proto == ETH_P_IP) return querier_exists(br, &br->ip4_other_query, false);
  if (proto == ETH_P_IPV6) return querier_exists(br, &br->ip6_other_query, true);
  return false;
}
