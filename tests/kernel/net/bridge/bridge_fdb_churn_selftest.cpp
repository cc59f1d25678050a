// The forwarding table under set-up churn: two bridges with test ports and
// a seeded random mix of learning, user adds and deletes, flushes, port
// flushes, ports going down, leaving and joining (also the other bridge),
// address changes, external entries, ageing times, bridges going down and
// being remade, and ageing itself (the timer's runs and direct ones), with
// both tables' consistency checked after every step. And bridges made by a
// link request that fails: the core frees such a record at once, so
// nothing may stay queued on a timer or hashed in its table.
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/delay.h>
#include <veska/jiffies.h>
#include <veska/neighbour.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_bridge.h>
#include <veska/rtnl_link.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "../../net/bridge/br_private.h"
#include "netdev_test_dev.h"

namespace {

// Bridge link attributes (their wire numbers).
constexpr u16 BR_ATTR_AGEING_TIME = 4, BR_ATTR_VLAN_FILTERING = 7, BR_ATTR_MCAST_QUERIER = 25;

constexpr int HOSTS = 40, PORT_ADDRS = 6, PORTS = 6;
constexpr unsigned MAX_ENTRIES = HOSTS + PORT_ADDRS;

// Learnt and user addresses 02:00:00:78:00:xx; port and bridge addresses
// 02:00:00:77:00:xx, few enough that two ports often share one.
void host_addr(u8 *a, unsigned i) {
  const u8 h[6] = {0x02, 0, 0, 0x78, 0, (u8)i};
  memcpy(a, h, 6);
}
void port_addr(u8 *a, unsigned i) {
  const u8 h[6] = {0x02, 0, 0, 0x77, 0, (u8)(i + 1)};
  memcpy(a, h, 6);
}
bool in_pools(const u8 *a) {
  return a[0] == 0x02 && !a[1] && !a[2] && !a[4] &&
         ((a[3] == 0x78 && a[5] < HOSTS) || (a[3] == 0x77 && a[5] >= 1 && a[5] <= PORT_ADDRS));
}

struct rng {
  u32 s;
  u32 next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  unsigned below(unsigned n) { return next() % n; }
};

bool port_of(br_bridge *br, const br_port *p) {
  br_port *q;
  list_for_each_entry (q, &br->port_list, list)
    if (q == p) return true;
  return false;
}

// What is wrong with a bridge's table, or null. Walked under the table
// lock, as ageing walks it: the chains' links, each entry in the chain its
// key hashes to and only once, its port one of the bridge's own, its flags
// consistent, no address the test never used, every entry found again by
// lookup and as many found as walked; then the timers a bridge that is
// down must not have queued.
const char *table_fault(br_bridge *br) {
  unsigned walked = 0;
  {
    br_hash_guard g(br);
    for (unsigned i = 0; i < BR_HASH_SIZE; i++) {
      hlist_head *h = &br->hash[i];
      hlist_node **pprev = &h->first;
      for (hlist_node *n = h->first; n; pprev = &n->next, n = n->next) {
        if (++walked > MAX_ENTRIES) return "more entries than addresses (a cycle?)";
        if (n->pprev != pprev) return "chain back-link broken";
        br_fdb_entry *f = hlist_entry(n, br_fdb_entry, hlist);
        if (!in_pools(f->addr)) return "an address nobody used";
        if (f->vlan_id) return "a VLAN entry";
        if (br_fdb_chain(br, f->addr, f->vlan_id) != h) return "entry in the wrong chain";
        for (hlist_node *m = n->next; m; m = m->next)
          if (ether_addr_equal(hlist_entry(m, br_fdb_entry, hlist)->addr, f->addr)) return "duplicate entry";
        if (f->dst && !port_of(br, f->dst)) return "entry on a port the bridge does not have";
        if (!f->dst && !(f->flags & BR_FDB_LOCAL)) return "non-local entry without a port";
        if ((f->flags & BR_FDB_LOCAL) && !(f->flags & BR_FDB_STATIC)) return "local entry not static";
        if (f->flags & 0x0f) return "unknown flags";
      }
    }
  }
  unsigned found = 0;
  {
    rcu_read_guard r;
    u8 a[6];
    for (unsigned i = 0; i < HOSTS + PORT_ADDRS; i++) {
      if (i < HOSTS) host_addr(a, i);
      else port_addr(a, i - HOSTS);
      if (br_fdb_find(br_fdb_chain(br, a, 0), a, 0)) found++;
    }
  }
  if (found != walked) return "lookups find a different number of entries than the walk";
  if (!netif_running(br->dev)) {
    if (timer_pending(&br->gc_timer)) return "ageing timer queued on a bridge that is down";
    if (timer_pending(&br->ip4_own_query.timer) || timer_pending(&br->ip6_own_query.timer))
      return "query timer queued on a bridge that is down";
  } else if (!timer_pending(&br->gc_timer)) {
    return "running bridge without its ageing timer";
  }
  return nullptr;
}

// No entry of the bridge still names a port that left it.
bool names_port(br_bridge *br, const br_port *p) {
  br_hash_guard g(br);
  for (hlist_head &h : br->hash) {
    br_fdb_entry *f;
    hlist_for_each_entry (f, &h, hlist)
      if (f->dst == p) return true;
  }
  return false;
}

// No learnt entry older than the hold time is left after ageing ran.
bool aged_out(br_bridge *br) {
  br_hash_guard g(br);
  for (hlist_head &h : br->hash) {
    br_fdb_entry *f;
    hlist_for_each_entry (f, &h, hlist)
      if (!(f->flags & (BR_FDB_STATIC | BR_FDB_EXT)) && br_fdb_expired(br, f)) return false;
  }
  return true;
}

// Attributes laid out as a request carries them.
struct attr_u32 {
  netlink_attr h;
  u32 v;
};
struct attr_u8 {
  netlink_attr h;
  u8 v, pad[3];
};
struct attr_mac {
  netlink_attr h;
  u8 a[6], pad[2];
};

// A bridge made as a new-link request makes it, with an address, an
// ageing time and the querier on, and the request failing after them:
// by a refused attribute, or at registration under a name in use. What
// the core is about to free must hold no queued timer and no entry.
// Whatever is found is undone first, so a failure here leaves the boot's
// timer wheel sound.
const char *failed_new_bridge(rng &r, bool name_taken) {
  attr_u32 ageing = {{8, BR_ATTR_AGEING_TIME}, 1 + r.below(500)};
  attr_u8 querier = {{5, BR_ATTR_MCAST_QUERIER}, 1, {}};
  attr_u8 vlan = {{5, BR_ATTR_VLAN_FILTERING}, 1, {}};
  attr_mac mac = {{10, IFLA_ADDRESS}, {}, {}};
  host_addr(mac.a, r.below(HOSTS));
  netlink_attr *tb[IFLA_MAX + 1] = {}, *data[40] = {};
  tb[IFLA_ADDRESS] = &mac.h;
  data[BR_ATTR_AGEING_TIME] = &ageing.h;
  data[BR_ATTR_MCAST_QUERIER] = &querier.h;
  if (!name_taken) data[BR_ATTR_VLAN_FILTERING] = &vlan.h;
  rtnl_guard g;
  net_device *dev = rtnl_create_link(&init_net, name_taken ? "lo" : "brfail%d", NET_NAME_ENUM, &br_link_ops, tb);
  if (IS_ERR(dev)) return "no device";
  int err = br_link_ops.newlink(&init_net, dev, tb, data);
  const char *fault = nullptr;
  if (err != (name_taken ? -EEXIST : -EOPNOTSUPP)) fault = "the request did not fail as it should";
  if (dev->reg_state != NETREG_UNINITIALIZED) return "a failed bridge was registered";
  br_bridge *br = br_of(dev);
  wheel_timer *timers[] = {&br->gc_timer,           &br->hello_timer,           &br->tcn_timer,
                           &br->topology_change_timer, &br->ip4_own_query.timer, &br->ip6_own_query.timer,
                           &br->ip4_other_query.timer, &br->ip6_other_query.timer, &br->multicast_router_timer};
  for (wheel_timer *t : timers)
    if (del_timer(t) && !fault) fault = "a failed bridge left a timer queued";
  for (hlist_head &h : br->hash)
    if (!hlist_empty(&h) && !fault) fault = "a failed bridge left entries in its table";
  br_fdb_delete_port_entries(br, nullptr, 0, true);
  free_netdev(dev);
  return fault;
}

struct churn {
  rng r;
  net_device *br[2] = {};
  net_device *dev[PORTS] = {};
  int where[PORTS];  // the bridge a device is a port of, or -1
  int made = 0;
  const char *op = "";

  net_device *make_bridge() {
    char name[IFNAMSIZ] = "brfc";
    name[4] = (char)('0' + made / 10 % 10);
    name[5] = (char)('0' + made % 10);
    name[6] = 0;
    made++;
    if (br_bridge_create(&init_net, name)) return nullptr;
    rtnl_guard g;
    net_device *b = __dev_get_by_name(&init_net, name);
    if (b) {
      test_netdev_ipv6_off(b);
      br_of(b)->ageing_time = 1 + r.below(4);
      if (r.below(4) && dev_open(b)) return nullptr;
    }
    return b;
  }

  void drop_bridge(int i) {
    {
      rtnl_guard g;
      br_bridge_delete(br[i], nullptr);
    }
    for (int d = 0; d < PORTS; d++)
      if (where[d] == i) where[d] = -1;
    br[i] = nullptr;
  }

  br_port *port(int d) { return br_port_get_rtnl(dev[d]); }

  // A device that is a port (any bridge), or -1.
  int some_port() {
    int d = (int)r.below(PORTS);
    for (int k = 0; k < PORTS; k++, d = (d + 1) % PORTS)
      if (where[d] >= 0) return d;
    return -1;
  }

  int fdb_request(bool add, net_device *target, const u8 *a, u16 state, u8 flags, u16 nlflags) {
    ndmsg ndm = {};
    ndm.ndm_family = PF_BRIDGE;
    ndm.ndm_state = state;
    ndm.ndm_flags = flags;
    rtnl_guard g;
    return add ? br_fdb_add_request(&ndm, nullptr, target, a, 0, nlflags)
               : br_fdb_del_request(&ndm, nullptr, target, a, 0);
  }

  // One random step; the fault it exposed, or null.
  const char *step() {
    u8 a[6];
    host_addr(a, r.below(HOSTS));
    int b = (int)r.below(2);
    br_bridge *brr = br_of(br[b]);
    int d = some_port();
    unsigned pick = r.below(100);
    if (pick < 30) {
      op = "learn";
      if (d < 0) return nullptr;
      const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
      u8 dst[6];
      host_addr(dst, r.below(HOSTS));
      skbuff *skb = alloc_skb(128, GFP_KERNEL);
      if (!skb) return "no buffer";
      skb_reserve(skb, 16);
      u8 *f = skb_put(skb, 60);
      memset(f, 0, 60);
      memcpy(f, r.below(2) ? bcast : dst, 6);
      memcpy(f + 6, a, 6);
      f[12] = 0x88;
      f[13] = 0xb5;
      skb->dev = dev[d];
      skb->mac_header = (u16)(f - skb->head);
      skb_pull(skb, 14);
      skb->network_header = (u16)(skb->data - skb->head);
      skb->protocol = cpu_to_be16(0x88b5);
      skb->packet_class = is_multicast_ether_addr(f) ? PACKET_MULTICAST : PACKET_OTHERHOST;
      bh_guard bh;
      rcu_read_guard rc;
      if (br_rx_handler(&skb) == RX_HANDLER_PASS) kfree_skb(skb);
    } else if (pick < 42) {
      op = "user add";
      static constexpr u16 states[] = {NUD_PERMANENT, NUD_NOARP, NUD_REACHABLE};
      net_device *target = d >= 0 && r.below(4) ? dev[d] : br[b];
      u16 nlflags = (u16)(NLM_F_CREATE | (r.below(4) ? 0 : NLM_F_EXCL));
      (void)fdb_request(true, target, a, states[r.below(3)], r.below(6) ? 0 : NTF_USE, nlflags);
    } else if (pick < 52) {
      op = "user delete";
      net_device *target = d >= 0 && r.below(2) ? dev[d] : br[b];
      if (r.below(4) == 0) port_addr(a, r.below(PORT_ADDRS));
      (void)fdb_request(false, target, a, 0, 0, 0);
    } else if (pick < 55) {
      op = "flush";
      br_fdb_flush(brr);
    } else if (pick < 59) {
      op = "port flush";
      if (d < 0) return nullptr;
      rtnl_guard g;
      br_fdb_delete_port_entries(port(d)->br, port(d), 0, false);
    } else if (pick < 63) {
      op = "port down or up";
      if (d < 0) return nullptr;
      rtnl_guard g;
      if (dev[d]->flags & IFF_UP) (void)dev_close(dev[d]);
      else (void)dev_open(dev[d]);
    } else if (pick < 68) {
      op = "port removal";
      if (d < 0) return nullptr;
      br_port *p = port(d);
      {
        rtnl_guard g;
        if (br_port_del(p->br, dev[d])) return "port not removed";
      }
      where[d] = -1;
      for (net_device *x : br)
        if (names_port(br_of(x), p)) return "an entry names the removed port";
    } else if (pick < 75) {
      op = "port join";
      int free = (int)r.below(PORTS);
      for (int k = 0; k < PORTS && where[free] >= 0; k++) free = (free + 1) % PORTS;
      if (where[free] >= 0) return nullptr;
      rtnl_guard g;
      if (!(dev[free]->flags & IFF_UP)) (void)dev_open(dev[free]);
      if (br_port_add(brr, dev[free])) return "port not added";
      where[free] = b;
    } else if (pick < 79) {
      op = "port address";
      if (d < 0) return nullptr;
      sockaddr sa = {1, {}};
      port_addr((u8 *)sa.sa_data, r.below(PORT_ADDRS));
      rtnl_guard g;
      (void)dev_set_mac_address(dev[d], &sa);
    } else if (pick < 81) {
      op = "bridge address";
      sockaddr sa = {1, {}};
      port_addr((u8 *)sa.sa_data, r.below(PORT_ADDRS));
      rtnl_guard g;
      (void)dev_set_mac_address(br[b], &sa);
    } else if (pick < 88) {
      // As the switch-offload notifier reports them.
      bool add = pick < 85;
      op = add ? "external add" : "external delete";
      if (d < 0) return nullptr;
      if (r.below(3) == 0) port_addr(a, r.below(PORT_ADDRS));
      rtnl_guard g;
      if (add) (void)br_fdb_extern_add(port(d)->br, port(d), a, 0);
      else (void)br_fdb_extern_del(port(d)->br, port(d), a, 0);
    } else if (pick < 92) {
      op = "ageing run";
      // As the timer runs it: in a bottom half.
      {
        bh_guard bh;
        br_fdb_gc((unsigned long)brr);
      }
      if (!aged_out(brr)) return "an expired entry survived ageing";
      // Ageing of a bridge that is down re-arms nothing either.
      if (!netif_running(br[b])) (void)del_timer(&brr->gc_timer);
    } else if (pick < 94) {
      op = "ageing time";
      static constexpr unsigned long times[] = {0, 1, 2, 5, 30000};
      rtnl_guard g;
      (void)br_set_ageing_time(brr, times[r.below(5)]);
    } else if (pick < 95) {
      op = "querier";
      rtnl_guard g;
      (void)br_multicast_set_querier(brr, r.below(2));
    } else if (pick < 97) {
      op = "wait for the ageing timer";
      // Until the timer of a running bridge has run once, when it is due
      // within two seconds of the board's clock (it runs on whole seconds).
      unsigned long due = brr->gc_timer.expires, until = jiffies + 2 * HZ;
      if (!netif_running(br[b]) || time_after(due, until - 1)) return nullptr;
      while (time_before_eq(jiffies, due) && time_before(jiffies, until)) msleep(10);
      if (time_before_eq(jiffies, due)) return "the ageing timer did not run";
    } else if (pick < 98) {
      op = "bridge down or up";
      rtnl_guard g;
      if (br[b]->flags & IFF_UP) (void)dev_close(br[b]);
      else (void)dev_open(br[b]);
    } else if (pick < 99) {
      op = "bridge remade";
      drop_bridge(b);
      br[b] = make_bridge();
      if (!br[b]) return "no bridge";
    } else {
      op = "failed new bridge";
      return failed_new_bridge(r, r.below(2));
    }
    return nullptr;
  }
};

void run_churn(selftest_ctx *__st, u32 seed, int steps) {
  churn c;
  c.r.s = seed;
  for (int &w : c.where) w = -1;
  for (net_device *&b : c.br) b = c.make_bridge();
  ASSERT_TRUE(c.br[0] && c.br[1]);
  for (int d = 0; d < PORTS; d++) {
    c.dev[d] = test_netdev_register("brfp%d", true, true, 1, &test_netdev_ops, false);
    ASSERT_TRUE(c.dev[d]);
    test_priv(c.dev[d])->keep_none = true;
    u8 *a = c.dev[d]->dev_addr;
    port_addr(a, (unsigned)d % PORT_ADDRS);
    rtnl_guard g;
    if (br_port_add(br_of(c.br[d & 1]), c.dev[d]) == 0) c.where[d] = d & 1;
  }
  const char *fault = nullptr;
  int i = 0;
  for (; i < steps && !fault; i++) {
    fault = c.step();
    for (net_device *b : c.br)
      if (!fault) fault = table_fault(br_of(b));
  }
  if (fault) pr_err("bridge churn seed %#x step %d (%s): %s\n", seed, i, c.op, fault);
  EXPECT_TRUE(fault == nullptr);
  for (int b = 0; b < 2; b++)
    if (c.br[b]) c.drop_bridge(b);
  for (net_device *d : c.dev)
    if (d) test_netdev_destroy(d);
}

}  // namespace

SELFTEST(bridge_fdb, churn_keeps_tables_sound) {
  static constexpr u32 seeds[] = {0x5eed0001, 0x0badcafe, 0x13572468};
  for (u32 s : seeds) run_churn(__st, s, 250);
}

// The two ways a new-link request fails once the bridge's settings are
// applied, each a few times so that the record is reused.
SELFTEST(bridge_fdb, failed_new_link_leaves_nothing_queued) {
  rng r = {0x1e55};
  for (int i = 0; i < 8; i++) {
    const char *fault = failed_new_bridge(r, i & 1);
    if (fault) pr_err("failed new bridge %d: %s\n", i, fault);
    EXPECT_TRUE(fault == nullptr);
  }
}
