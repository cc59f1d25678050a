// The FIB front end: the namespace's tables by id (the local table sharing
// the main table's trie until policy rules are customised), the lookups the
// IPv4 layer calls, the source check of received packets, route messages
// and ioctls turned into route requests, the FIB lookup socket and
// /proc/net/route, and the per-namespace set-up and start-up.
#include <veska/capability.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inetdevice.h>
#include <veska/init.h>
#include <veska/ip.h>
#include <veska/ipv4_rules.h>
#include <veska/kernel.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/proc_net.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>

#include "fib_internal.h"

// Keeps each namespace's routing tables in 256 hash buckets, with direct pointers to main, local
// and default, and answers route lookups from them. Route messages and ioctls are both turned into
// one fib_route_config, which the trie's insert and delete take. Without custom rules a lookup
// tries main and then default, and a remembering variant first consults a small array of slots
// checked by a generation and a sequence count. Tables are created under the RTNL while readers
// walk the buckets under RCU. Set-up builds the hash, the rules, the lookup socket and the proc
// entry in that order.
static constexpr unsigned FIB_TABLE_HASHSZ = 256;

// A null device, or one without IPv4 configuration, counts as not ignoring such routes. The caller
// must be inside an RCU read section, because the in_device is fetched without a reference.
bool fib_dev_ignores_linkdown(const net_device *dev) {
  if (!dev) return false;
  in_device *in_dev = __in_dev_get_rcu(dev);
  return in_dev && in_dev_ignore_routes_with_linkdown(in_dev);
}

void fib_flush_route_cache(net_namespace *net) { ip_route_flush_cache(net); }

// --- tables -----------------------------------------------------------------------

fib_table *fib_table_by_id(net_namespace *net, u32 id) {
  // Id 0 stands for the main table here and in fib_table_get_or_create. The ioctl path relies on
  // both, since it leaves fc_table at 0.
  if (id == 0) id = RT_TABLE_MAIN;
  hlist_head *hash = net->ipv4.fib_table_hash;
  // Without a hash array, before set-up or after teardown, no table is found and nothing is
  // dereferenced.
  if (!hash) return nullptr;
  fib_table *tb;
  // Ids can be larger than the bucket count: 254 and 510 both fall into bucket 254, so the full id
  // is compared on the way.
  hlist_for_each_entry_rcu(tb, &hash[id & (FIB_TABLE_HASHSZ - 1)], tb_hlist) {
    if (tb->tb_id == id) return tb;
  }
  return nullptr;
}

// The RTNL keeps the search and the insertion together; without it two callers could both miss the
// id and link two tables for it. Asking for the local table may first create the main one through
// a recursion that goes one level deep. Null means that the allocation failed.
fib_table *fib_table_get_or_create(net_namespace *net, u32 id) {
  ASSERT_RTNL();
  if (id == 0) id = RT_TABLE_MAIN;
  fib_table *tb = fib_table_by_id(net, id);
  if (tb) return tb;
  fib_table *share = nullptr;
  // Without custom rules the lookup consults only the main and default
  // tables: the local routes must live in the main table's trie.
  if (id == RT_TABLE_LOCAL && !net->ipv4.fib_has_custom_rules) share = fib_table_get_or_create(net, RT_TABLE_MAIN);
  tb = fib_table_alloc(id, share);
  if (!tb) return nullptr;
  // These pointers spare fib_lookup_flow the bucket search. Tables with other ids are reached
  // through the hash alone.
  switch (id) {
    case RT_TABLE_MAIN: rcu_assign_pointer(net->ipv4.fib_main, tb); break;
    case RT_TABLE_DEFAULT: rcu_assign_pointer(net->ipv4.fib_default, tb); break;
    case RT_TABLE_LOCAL: rcu_assign_pointer(net->ipv4.fib_local, tb); break;
    default: break;
  }
  // Linking comes after the allocation, with the RCU form of the insertion, because readers walk
  // the bucket without taking the RTNL.
  hlist_add_head_rcu(&tb->tb_hlist, &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASHSZ - 1)]);
  return tb;
}

// Swaps a local table that shares the main trie for one with its own. It returns 0 when there is
// no local table or when the trie code hands back the same table, as nothing needs replacing then.
// On -ENOMEM the old table stays linked and in use.
int fib_local_table_unmerge(net_namespace *net) {
  fib_table *old = fib_table_by_id(net, RT_TABLE_LOCAL);
  if (!old) return 0;
  fib_table *tb = fib_trie_unmerge_local(old);
  if (!tb) return -ENOMEM;
  if (tb == old) return 0;
  rcu_assign_pointer(net->ipv4.fib_local, tb);
  // The new table takes the old one's place in its bucket.
  hlist_node *o = &old->tb_hlist, *n = &tb->tb_hlist;
  // The new node's own links are filled in before the pointer to it is published, so a reader
  // walking the bucket meets either the old table or the new one and can go on to the same
  // successor. The old node's next pointer is left alone for a reader still standing on it.
  n->next = o->next;
  n->pprev = o->pprev;
  rcu_assign_pointer(*n->pprev, n);
  if (n->next) n->next->pprev = &n->next;
  fib_table_free(old);
  return 0;
}

// --- lookups ------------------------------------------------------------------------

// fib_lookup_flow_remembered: the last successful lookups of the main and
// default tables, by the keys the trie walk reads (destination, TOS, scope, output interface, whether
// the next hop may be on another interface, and the lookup's flags). A
// forwarded packet looks its destination and its source up once each, a
// sent one (a reply among them) its destination; a flow's next packets find
// the same answers here. Every change that can
// change an answer (a route, a table, a rule, a next hop's state, a
// device's configuration, the route generation) advances the generation
// and so forgets them all. An entry is written between two steps of its
// sequence, so a lookup that interrupts the write, or is interrupted by
// one, takes the trie instead.
namespace {

// A slot is a cache line: one shift finds it.
struct alignas(64) fib_lookup_memo {
  // Even while the entry is whole and odd while it is being written: one write takes it from 6 to
  // 7 and then to 8.
  u32 seq;
  // The value of fib_memo_generation from before the lookup that filled the entry; the entry
  // counts only while the two are equal.
  u32 generation;
  net_namespace *net;
  be32 daddr;
  int oif;
  u32 shape;  // TOS, scope, flow flag and lookup flags
  // Found with FIB_LOOKUP_NOREF_FLAG, so the pointers inside hold no reference. That is why an
  // entry must not be used once the generation has moved on.
  fib_result res;
};
// The alignment rounds the size up to a multiple of 64, so a fib_result that outgrew the line
// would make this 128 and stop the build.
static_assert(sizeof(fib_lookup_memo) == 64);

// Must stay a power of two, because the slot is chosen by masking with this number less one. Flows
// that fall into the same slot simply replace each other.
constexpr unsigned FIB_MEMO_SLOTS = 16;
fib_lookup_memo fib_memo[FIB_MEMO_SLOTS];

// Packs the smaller keys into one word so that a single comparison covers them. TOS 0x10, scope
// 253, the flow flag clear and lookup flags 1 give 0x0100fd10.
inline u32 fib_memo_shape(const flow4 *flp, int flags) {
  return (u32)flp->flowi4_tos | (u32)flp->flowi4_scope << 8 | (u32)(flp->flowi4_flags & FLOWI_FLAG_SKIP_NH_OIF) << 16 |
         (u32)flags << 24;
}

// Folds the upper bytes down so that all of the address reaches the four index bits. A raw address
// of 0x0100000a with interface 2 gives 0x01000008, then 0x01000108, then 0x01010109, which is slot
// 9.
inline fib_lookup_memo *fib_memo_slot(be32 daddr, int oif) {
  u32 h = daddr.raw ^ (u32)oif;
  h ^= h >> 16;
  h ^= h >> 8;
  return &fib_memo[h & (FIB_MEMO_SLOTS - 1)];
}

}  // namespace

// Starts at 1 because the static slots start with generation 0, so a slot never written cannot
// match.
u32 fib_memo_generation = 1;

// Drops the entries by making their stored generation out of date; the slots themselves are not
// touched and are refilled as lookups miss.
void fib_lookup_memo_flush() { WRITE_ONCE(fib_memo_generation, fib_memo_generation + 1); }

// Uses the rule-driven lookup once custom rules exist, and otherwise asks the two fixed tables
// directly. It takes no RCU read lock itself, so the caller must hold one for the lookup and for
// as long as it uses the result, which carries no reference.
int fib_lookup_flow(net_namespace *net, const flow4 *flp, fib_result *res, int flags) {
  flags |= FIB_LOOKUP_NOREF_FLAG;
  if (net->ipv4.fib_has_custom_rules) return __fib_lookup(net, flp, res, (unsigned)flags);
  res->tclassid = 0;
  int err = -ENETUNREACH;
  fib_table *tb = rcu_dereference(net->ipv4.fib_main);
  if (tb) err = fib_table_lookup(tb, flp, res, flags);
  // Whatever error main gives leads on to the default table, whose result then replaces it. If
  // there is no default table, main's error stands.
  if (err) {
    tb = rcu_dereference(net->ipv4.fib_default);
    if (tb) err = fib_table_lookup(tb, flp, res, flags);
  }
  // -EAGAIN tells a rule walk to go on to the next table; here no table is left, so the caller
  // sees an unreachable network.
  return err == -EAGAIN ? -ENETUNREACH : err;
}

namespace {

// The lookup a slot did not answer, and the slot's new answer.
noinline int fib_lookup_memo_miss(net_namespace *net, const flow4 *flp, fib_result *res, int flags, fib_lookup_memo *m,
                                  u32 generation, u32 shape) {
  int err = fib_lookup_flow(net, flp, res, flags);
  // Failures are not remembered, so a destination without a route walks the tables on every
  // lookup.
  if (err) return err;
  u32 seq = READ_ONCE(m->seq);
  if (seq & 1) return 0;  // this lookup interrupted the slot's writer
  WRITE_ONCE(m->seq, seq + 1);
  // Keeps the compiler from moving the field writes ahead of the odd sequence number; the barrier
  // further down likewise keeps them ahead of the even one.
  barrier();
  // Stores the generation read before the tables were walked, not the present one. If a route
  // changed during the walk, the entry is already out of date when written and the next lookup
  // misses it.
  m->generation = generation;
  m->net = net;
  m->daddr = flp->daddr;
  m->oif = flp->flowi4_oif;
  m->shape = shape;
  m->res = *res;
  barrier();
  WRITE_ONCE(m->seq, seq + 2);
  return 0;
}

}  // namespace

// Gives the same answers as fib_lookup_flow, from a slot when one matches. Custom rules bypass the
// slots, because a rule may decide on things the slot does not record, such as the mark or the
// source address.
int fib_lookup_flow_remembered(net_namespace *net, const flow4 *flp, fib_result *res, int flags) {
  flags |= FIB_LOOKUP_NOREF_FLAG;
  if (net->ipv4.fib_has_custom_rules) return __fib_lookup(net, flp, res, (unsigned)flags);
  u32 generation = READ_ONCE(fib_memo_generation), shape = fib_memo_shape(flp, flags);
  fib_lookup_memo *m = fib_memo_slot(flp->daddr, flp->flowi4_oif);
  u32 seq = READ_ONCE(m->seq);
  barrier();
  // The hash only picks the slot, so every key is compared in full. An odd sequence number means
  // that this lookup interrupted a write, and the fields may be half old and half new.
  if (!(seq & 1) && m->generation == generation && m->net == net && m->daddr == flp->daddr &&
      m->oif == flp->flowi4_oif && m->shape == shape) {
    // Copied straight out; a writer that came in meanwhile sends the
    // lookup to the trie, which writes the whole answer again.
    *res = m->res;
    barrier();
    // An unchanged number proves that no write came in during the copy. Otherwise the copied
    // result is discarded and the miss path fills it again.
    if (READ_ONCE(m->seq) == seq) return 0;
  }
  return fib_lookup_memo_miss(net, flp, res, flags, m, generation, shape);
}


// Classifies an address by the type of the route that covers it in the given table. Zeronet,
// limited broadcast and multicast addresses are decided without a lookup. With a device given, the
// route's type counts only if its first nexthop is on that device.
static u8 __inet_dev_addr_type(net_namespace *net, const net_device *dev, be32 addr, u32 tb_id) {
  if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr)) return RTN_BROADCAST;
  if (ipv4_is_multicast(addr)) return RTN_MULTICAST;
  // This answer stands only if the table does not exist. Once it does, an address that no route
  // covers, or whose route is on another device, is reported as unicast.
  u8 ret = RTN_BROADCAST;
  rcu_read_guard rcu;
  fib_table *table = fib_table_by_id(net, tb_id);
  if (table) {
    flow4 fl4 = {};
    fl4.daddr = addr;
    fib_result res;
    ret = RTN_UNICAST;
    if (!fib_table_lookup(table, &fl4, &res, FIB_LOOKUP_NOREF_FLAG))
      if (!dev || dev == res.fi->fib_nh[0].nh_dev) ret = res.type;
  }
  return ret;
}

u8 inet_addr_type_table(net_namespace *net, be32 addr, u32 tb_id) {
  return __inet_dev_addr_type(net, nullptr, addr, tb_id);
}
u8 inet_addr_type(net_namespace *net, be32 addr) { return __inet_dev_addr_type(net, nullptr, addr, RT_TABLE_LOCAL); }
u8 inet_dev_addr_type(net_namespace *net, const net_device *dev, be32 addr) {
  return __inet_dev_addr_type(net, dev, addr, RT_TABLE_LOCAL);
}
u8 inet_addr_type_dev_table(net_namespace *net, const net_device *dev, be32 addr) {
  return __inet_dev_addr_type(net, nullptr, addr, RT_TABLE_LOCAL);
}

// Looks up the way back to the packet's source and compares it with the device the packet came in
// on. A negative result rejects the packet. Otherwise 1 means that the chosen nexthop has host
// scope or narrower, as for a directly connected source, and 0 any other accepted case.
static int fib_check_source_slow(skbuff *skb, be32 src, be32 dst, u8 tos, int oif, net_device *dev, int rpf,
                                 in_device *idev, u32 *itag) {
  net_namespace *net = dev_net(dev);
  flow4 fl4 = {};
  fib_result res;
  bool no_addr;

  fl4.flowi4_oif = 0;
  // Source and destination are exchanged to ask for the reverse path, so the packet's output
  // interface becomes the input one. When there is none, the loopback index stands in, as for
  // locally sent traffic.
  fl4.flowi4_iif = oif ? oif : LOOPBACK_IFINDEX;
  fl4.daddr = src;
  fl4.saddr = dst;
  fl4.flowi4_tos = tos;
  fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
  // The mark takes part only if the device asks for it; otherwise mark-based rules could send the
  // reverse lookup to another table.
  fl4.flowi4_mark = in_dev_src_vmark(idev) ? skb->mark : 0;
  no_addr = idev->ifa_list == nullptr;

  if (fib_lookup_flow_remembered(net, &fl4, &res, 0)) goto last_resort;
  // A source that resolves to a broadcast, multicast or unreachable route is refused even with the
  // filter off. One of the host's own addresses passes only if the device accepts local sources.
  if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !in_dev_accept_local(idev))) return -EINVAL;
  // With no filter, no class tags in use and no redirect to consider, the route's nexthops do not
  // matter, so the search below is skipped.
  if (!rpf && !net->ipv4.fib_num_tclassid_users && (dev->ifindex != oif || !in_dev_tx_redirects(idev)))
    goto last_resort;
  {
    // The tag's halves trade places because the route was looked up in reverse. A result tag of
    // 0x00020005 with no nexthop tag gives 0x00050002; a nexthop tag of 7 gives 0x00070002.
    u32 nh_tag = fib_result_nexthop(&res)->nh_tclassid;
    *itag = (nh_tag ? nh_tag : res.tclassid) << 16;
    *itag |= res.tclassid >> 16;
  }
  // For a multipath route it is enough that one of the nexthops uses the device, though the scope
  // is still read from the selected one.
  for (int i = 0; i < res.fi->fib_nhs; i++)
    if (res.fi->fib_nh[i].nh_dev == dev) return fib_result_nexthop(&res)->nh_scope >= RT_SCOPE_HOST;
  // A device without addresses has no subnet routes to match, so only the filter setting decides.
  if (no_addr) goto last_resort;
  // Mode 1 is strict: the best route back must use the arrival device, and here it does not.
  if (rpf == 1) return -EXDEV;
  // Loose mode: any route back through this device will do.
  fl4.flowi4_oif = dev->ifindex;
  // The source is already known to be routable, so a failure of this second lookup still accepts
  // the packet, with 0. Success only refines the result by the nexthop's scope.
  if (fib_lookup_flow(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE) == 0 && res.type == RTN_UNICAST)
    return fib_result_nexthop(&res)->nh_scope >= RT_SCOPE_HOST;
  return 0;

last_resort:
  if (rpf) return -EXDEV;
  *itag = 0;
  return 0;
}

int fib_check_source(skbuff *skb, be32 src, be32 dst, u8 tos, int oif, net_device *dev, in_device *idev, u32 *itag) {
  // IPsec is not part of this system: no packet carries a security path.
  int r = in_dev_rpfilter(idev);
  // Accepts without any lookup when no setting needs the route. With accept_local off the full
  // check must run even if the filter is off, because only the lookup can tell that the source is
  // one of the host's own addresses.
  if (!r && !dev_net(dev)->ipv4.fib_num_tclassid_users && in_dev_accept_local(idev) &&
      (dev->ifindex != oif || !in_dev_tx_redirects(idev))) {
    *itag = 0;
    return 0;
  }
  return fib_check_source_slow(skb, src, dst, tos, oif, dev, r, idev, itag);
}

// Chooses the source address for an answer to this packet. A packet sent to one of the host's own
// addresses is answered from that address; broadcast and multicast destinations cannot serve as a
// source, so for them the route back to the sender decides.
be32 fib_reply_source_address(skbuff *skb) {
  net_device *dev = skb->dev;
  in_device *in_dev = __in_dev_get_rcu(dev);
  ip_dst *rt = skb_ip_dst(skb);
  const iphdr *iph = ip_hdr(skb);
  net_namespace *net = dev_net(dev);

  if ((rt->flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL)) == RTCF_LOCAL) return iph->daddr;
  // A sender without an address yet cannot be looked up, so an address of the receiving device
  // with link scope is chosen.
  if (ipv4_is_zeronet(iph->saddr)) return inet_select_addr(dev, iph->saddr, RT_SCOPE_LINK);

  flow4 fl4 = {};
  fl4.flowi4_iif = LOOPBACK_IFINDEX;
  fl4.daddr = iph->saddr;
  fl4.flowi4_tos = RT_TOS(iph->tos);
  fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
  fl4.flowi4_mark = in_dev && in_dev_src_vmark(in_dev) ? skb->mark : 0;
  fib_result res;
  rcu_read_guard rcu;
  if (fib_lookup_flow(net, &fl4, &res, 0) == 0) return fib_result_prefsrc(net, &res);
  // Without a route back, any suitable address of the receiving device has to do.
  return inet_select_addr(dev, iph->saddr, RT_SCOPE_UNIVERSE);
}

// --- route messages -------------------------------------------------------------------

static constinit const netlink_attr_policy rtm_ipv4_policy[RTA_FIB_MAX + 1] = {
    [RTA_UNSPEC] = {},
    [RTA_DST] = {NLA_U32, 0},
    [RTA_SRC] = {NLA_U32, 0},
    [RTA_IIF] = {NLA_U32, 0},
    [RTA_OIF] = {NLA_U32, 0},
    [RTA_GATEWAY] = {NLA_U32, 0},
    [RTA_PRIORITY] = {NLA_U32, 0},
    [RTA_PREFSRC] = {NLA_U32, 0},
    [RTA_METRICS] = {NLA_NESTED, 0},
    [RTA_MULTIPATH] = {NLA_UNSPEC, 8},
    [10] = {},
    [RTA_FLOW] = {NLA_U32, 0},
    [12] = {}, [13] = {}, [14] = {}, [15] = {}, [16] = {}, [17] = {}, [18] = {}, [19] = {}, [20] = {},
    [RTA_ENCAP_TYPE] = {NLA_U16, 0},
    [RTA_ENCAP] = {NLA_NESTED, 0},
};

// Translates a route message into the request used by insert and delete. The metrics, multipath
// and encapsulation fields point into the message instead of being copied, so cfg must not outlive
// nlh.
int fib_rtm_to_config(net_namespace *net, skbuff *skb, nlmsghdr *nlh, fib_route_config *cfg) {
  netlink_attr *tb[RTA_FIB_MAX + 1];
  if (nlh->nlmsg_len < NLMSG_HDRLEN + sizeof(rtmsg)) return -EINVAL;
  int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_FIB_MAX, rtm_ipv4_policy);
  if (err < 0) return err;

  // Attributes that are absent leave their fields at zero, so the request cannot pick up stack
  // contents.
  memset(cfg, 0, sizeof(*cfg));
  rtmsg *rtm = (rtmsg *)nlmsg_data(nlh);
  cfg->fc_dst_len = rtm->rtm_dst_len;
  cfg->fc_tos = rtm->rtm_tos;
  cfg->fc_table = rtm->rtm_table;
  cfg->fc_protocol = rtm->rtm_protocol;
  cfg->fc_scope = rtm->rtm_scope;
  cfg->fc_type = rtm->rtm_type;
  cfg->fc_flags = rtm->rtm_flags;
  cfg->fc_nlflags = nlh->nlmsg_flags;
  cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
  cfg->fc_nlinfo.nlh = nlh;
  cfg->fc_nlinfo.nl_net = net;
  if (cfg->fc_type > RTN_MAX) return -EINVAL;

  // Runs after the header has been copied, so a table attribute replaces the eight-bit rtm_table
  // and can name ids above 255.
  for (int i = 1; i <= RTA_FIB_MAX; i++) {
    netlink_attr *attr = tb[i];
    if (!attr) continue;
    switch (i) {
      case RTA_DST: cfg->fc_dst.raw = nla_get_u32(attr); break;
      case RTA_OIF: cfg->fc_oif = (int)nla_get_u32(attr); break;
      case RTA_GATEWAY: cfg->fc_gw.raw = nla_get_u32(attr); break;
      case RTA_PRIORITY: cfg->fc_priority = nla_get_u32(attr); break;
      case RTA_PREFSRC: cfg->fc_prefsrc.raw = nla_get_u32(attr); break;
      case RTA_METRICS:
        cfg->fc_mx = (netlink_attr *)nla_data(attr);
        cfg->fc_mx_len = nla_len(attr);
        break;
      case RTA_MULTIPATH:
        cfg->fc_mp = (netlink_attr *)nla_data(attr);
        cfg->fc_mp_len = nla_len(attr);
        break;
      case RTA_FLOW: cfg->fc_flow = nla_get_u32(attr); break;
      case RTA_TABLE: cfg->fc_table = nla_get_u32(attr); break;
      case RTA_ENCAP_TYPE: cfg->fc_encap_type = nla_get_u16(attr); break;
      case RTA_ENCAP: cfg->fc_encap = attr; break;
      default: break;
    }
  }
  return 0;
}

int fib_rtm_newroute(skbuff *skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  fib_route_config cfg;
  int err = fib_rtm_to_config(net, skb, nlh, &cfg);
  if (err < 0) return err;
  // Needs the RTNL, which the creation asserts. A table comes into being with its first route, and
  // the insertion then reports its own result.
  fib_table *tb = fib_table_get_or_create(net, cfg.fc_table);
  if (!tb) return -ENOBUFS;
  return fib_trie_insert_route(tb, &cfg);
}

int fib_rtm_delroute(skbuff *skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  fib_route_config cfg;
  int err = fib_rtm_to_config(net, skb, nlh, &cfg);
  if (err < 0) return err;
  fib_table *tb = fib_table_by_id(net, cfg.fc_table);
  // Deleting never creates a table; a missing one means that the route cannot exist.
  if (!tb) return -ESRCH;
  return fib_trie_delete_route(tb, &cfg);
}

// Fills one buffer per call and resumes from the callback state: args[0] is the bucket, args[1]
// the table within it, and the rest belongs to the trie's dump. An empty buffer on return ends the
// dump.
int fib_rtm_dump(skbuff *skb, netlink_dump_state *cb) {
  net_namespace *net = &init_net;
  if (nlmsg_len(cb->nlh) >= (int)sizeof(rtmsg) && (((rtmsg *)nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED))
    return (int)skb->len;

  unsigned h, s_h = (unsigned)cb->args[0];
  long e = 0, s_e = cb->args[1];
  bool dumped = false;
  rcu_read_guard rcu;
  // Only the first bucket visited resumes in the middle; for later ones the table offset goes back
  // to zero.
  for (h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
    e = 0;
    fib_table *tb;
    hlist_for_each_entry_rcu(tb, &net->ipv4.fib_table_hash[h], tb_hlist) {
      if (e < s_e) {
        e++;
        continue;
      }
      // The trie's resume state belongs to the table it stopped in, so it is cleared before
      // another table is dumped in the same call.
      if (dumped) memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
      // A full buffer leaves h and e at the unfinished table, which the next call enters again.
      if (fib_trie_dump(tb, skb, cb) < 0) goto out;
      dumped = true;
      e++;
    }
  }
out:
  cb->args[1] = e;
  cb->args[0] = h;
  return (int)skb->len;
}

// --- route ioctls ----------------------------------------------------------------------

static int fib_rtentry_to_config(net_namespace *net, unsigned cmd, const rtentry_ioctl *rt, fib_route_config *cfg) {
  be32 addr;
  int plen;

  // Leaves fc_table at 0, which the table functions read as the main table.
  memset(cfg, 0, sizeof(*cfg));
  cfg->fc_nlinfo.nl_net = net;

  u16 dst_family;
  memcpy(&dst_family, rt->rt_dst, 2);
  if (dst_family != 2) return -EAFNOSUPPORT;
  memcpy(&addr, rt->rt_dst + 4, 4);

  plen = 32;
  if (!(rt->rt_flags & RTF_HOST)) {
    u16 mask_family;
    be32 mask;
    memcpy(&mask_family, rt->rt_genmask, 2);
    memcpy(&mask, rt->rt_genmask + 4, 4);
    // Programs may leave the mask wholly unset, family and address both zero, which yields prefix
    // length 0. Anything else of a foreign family is refused.
    if (mask_family != 2) {
      if (mask.raw || mask_family) return -EAFNOSUPPORT;
    }
    // Refuses masks with holes and destinations with bits set outside the mask.
    if (bad_mask(mask, addr)) return -EINVAL;
    plen = inet_mask_len(mask);
  }
  cfg->fc_dst_len = (u8)plen;
  cfg->fc_dst = addr;

  if (cmd != SIOCDELRT) {
    cfg->fc_nlflags = NLM_F_CREATE;
    cfg->fc_protocol = 3;  // boot: set by a program at start-up
  }
  // The ioctl's metric is one higher than the priority: metric 1 becomes priority 0, and metric 0
  // means that none was given.
  if (rt->rt_metric) cfg->fc_priority = (u32)(rt->rt_metric - 1);

  if (rt->rt_flags & RTF_REJECT) {
    cfg->fc_scope = RT_SCOPE_HOST;
    cfg->fc_type = RTN_UNREACHABLE;
    return 0;
  }
  // A placeholder until the gateway is examined. An add turns it into link scope if no gateway
  // raised it to universe, while a delete passes it on unchanged.
  cfg->fc_scope = RT_SCOPE_NOWHERE;
  cfg->fc_type = RTN_UNICAST;

  if (rt->rt_dev) {
    char devname[IFNAMSIZ];
    long n = strncpy_from_user(devname, rt->rt_dev, IFNAMSIZ - 1);
    if (n < 0) return -EFAULT;
    devname[IFNAMSIZ - 1] = 0;
    // A name such as eth0:1 is an address label. The device is looked up by the part before the
    // colon, then the colon is restored so that the whole label can be compared, and the matching
    // address becomes the preferred source.
    char *colon = strchr(devname, ':');
    if (colon) *colon = 0;
    net_device *dev = __dev_get_by_name(net, devname);
    if (!dev) return -ENODEV;
    cfg->fc_oif = dev->ifindex;
    if (colon) {
      in_device *in_dev = __in_dev_get_rtnl(dev);
      if (!in_dev) return -ENODEV;
      *colon = ':';
      inet_ifaddr *found = nullptr;
      for_ifa(in_dev) {
        if (strcmp(ifa->ifa_label, devname) == 0) {
          found = ifa;
          break;
        }
      }
      if (!found) return -ENODEV;
      cfg->fc_prefsrc = found->ifa_local;
    }
  }

  u16 gw_family;
  memcpy(&gw_family, rt->rt_gateway, 2);
  memcpy(&addr, rt->rt_gateway + 4, 4);
  if (gw_family == 2 && addr.raw) {
    cfg->fc_gw = addr;
    // Only a gateway that is itself a unicast address gives the route universe scope.
    if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type_table(net, addr, cfg->fc_table) == RTN_UNICAST)
      cfg->fc_scope = RT_SCOPE_UNIVERSE;
  }

  if (cmd == SIOCDELRT) return 0;
  if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw.raw) return -EINVAL;
  if (cfg->fc_scope == RT_SCOPE_NOWHERE) cfg->fc_scope = RT_SCOPE_LINK;

  if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
    // Room for three attributes of four bytes each, zeroed so that padding is clean. This is the
    // last step that can fail, so an error leaves nothing for the caller to free.
    netlink_attr *mx = (netlink_attr *)kzalloc(3 * nla_total_size(4), GFP_KERNEL);
    if (!mx) return -ENOMEM;
    int len = 0;
    auto put = [&](int type, u32 value) {
      netlink_attr *nla = (netlink_attr *)((u8 *)mx + len);
      nla->nla_type = (u16)type;
      nla->nla_len = (u16)nla_attr_size(4);
      memcpy(nla_data(nla), &value, 4);
      len += nla_total_size(4);
    };
    // The segment size is the MTU less 40 bytes of IP and TCP headers: 1500 is stored as 1460. The
    // round-trip time is kept in eighths, hence the shift. /proc/net/route undoes both.
    if (rt->rt_flags & RTF_MTU) put(RTAX_ADVMSS, rt->rt_mtu - 40);
    if (rt->rt_flags & RTF_WINDOW) put(RTAX_WINDOW, rt->rt_window);
    if (rt->rt_flags & RTF_IRTT) put(RTAX_RTT, (u32)rt->rt_irtt << 3);
    cfg->fc_mx = mx;
    cfg->fc_mx_len = len;
  }
  return 0;
}

// Needs CAP_NET_ADMIN in the user namespace that owns the network namespace. The RTNL covers both
// the translation and the change, so a device found by name keeps its index until the route is in
// place.
int fib_route_ioctl(net_namespace *net, unsigned cmd, u32 arg) {
  if (cmd != SIOCADDRT && cmd != SIOCDELRT) return -EINVAL;
  if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  rtentry_ioctl rt;
  if (copy_from_user(&rt, arg, sizeof(rt))) return -EFAULT;

  fib_route_config cfg;
  int err;
  {
    rtnl_guard lock;
    err = fib_rtentry_to_config(net, cmd, &rt, &cfg);
    if (err == 0) {
      if (cmd == SIOCDELRT) {
        fib_table *tb = fib_table_by_id(net, cfg.fc_table);
        err = tb ? fib_trie_delete_route(tb, &cfg) : -ESRCH;
      } else {
        fib_table *tb = fib_table_get_or_create(net, cfg.fc_table);
        err = tb ? fib_trie_insert_route(tb, &cfg) : -ENOBUFS;
      }
      // Frees the metrics built for an add; for a delete or a route without metrics the pointer is
      // null and this does nothing.
      kfree(cfg.fc_mx);
    }
  }
  return err;
}

// --- the FIB lookup socket ---------------------------------------------------------------

void fib_lookup_answer(net_namespace *net, fib_lookup_request *frn) {
  fib_table *tb = fib_table_by_id(net, frn->tb_id_in);
  // Stays in the answer if the requested table does not exist; otherwise the lookup's own result
  // replaces it.
  frn->err = -ENOENT;
  if (!tb) return;
  flow4 fl4 = {};
  fl4.daddr = frn->fl_addr;
  fl4.flowi4_mark = frn->fl_mark;
  fl4.flowi4_tos = frn->fl_tos;
  fl4.flowi4_scope = frn->fl_scope;
  fib_result res;
  bh_guard bh;
  rcu_read_guard rcu;
  frn->tb_id = (u8)tb->tb_id;
  frn->err = fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF_FLAG);
  if (!frn->err) {
    frn->prefixlen = res.prefixlen;
    frn->nh_sel = res.nh_sel;
    frn->type = res.type;
    frn->scope = res.scope;
  }
}

void fib_lookup_sock_input(skbuff *skb) {
  net_namespace *net = &init_net;
  nlmsghdr *nlh = nlmsg_hdr(skb);
  // The message must be whole and large enough for the request, because the answer is written over
  // it in place. Shorter ones are dropped without a reply.
  if (skb->len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len || nlmsg_len(nlh) < (int)sizeof(fib_lookup_request))
    return;
  // The answer goes back in a private copy: the request may be shared.
  skb = skb_copy(skb, GFP_KERNEL);
  if (!skb) return;
  nlh = nlmsg_hdr(skb);
  fib_lookup_answer(net, (fib_lookup_request *)nlmsg_data(nlh));
  // The sender's port is taken before the control block is reset to show the kernel as the origin.
  // MSG_DONTWAIT keeps a reader with a full queue from blocking this handler.
  u32 portid = NETLINK_CB(skb).portid;
  NETLINK_CB(skb).portid = 0;
  NETLINK_CB(skb).dst_group = 0;
  netlink_unicast(net->ipv4.fibnl, skb, portid, MSG_DONTWAIT);
}

// --- /proc/net/route ----------------------------------------------------------------------

namespace {

// Where a reader of /proc/net/route stands, kept between reads so that each one need not count
// leaves from the beginning. The namespace state comes first, where the seq_file helpers expect
// it.
struct fib_route_iter {
  seq_net_state p;
  fib_table *main_tb;
  fib_trie_node *tnode;
  // The position of the leaf with this key, counted from 1 because position 0 is the header; 0
  // means that nothing is remembered.
  loff_t pos;
  u32 key;
};

fib_trie_node *fib_route_get_idx(fib_route_iter *iter, loff_t pos) {
  fib_trie_node *l;
  u32 key;
  // Go on from the remembered key when the reader did not move back.
  if (iter->pos > 0 && pos >= iter->pos) {
    key = iter->key;
  } else {
    iter->pos = 1;
    key = 0;
  }
  // What remains is the number of leaves to skip. Position 3 on a fresh iterator leaves 2: two
  // leaves are passed, the third is returned, and iter->pos has reached 3.
  pos -= iter->pos;
  while ((l = trie_leaf_walk(&iter->tnode, key)) && pos-- > 0) {
    key = l->key + 1;
    iter->pos++;
    l = nullptr;
    // The key after 0xffffffff wraps to 0, which would start the walk over; stopping with no leaf
    // ends it.
    if (!key) break;
  }
  if (l)
    iter->key = l->key;
  else
    iter->pos = 0;
  return l;
}

void *fib_route_proc_start(seq_file *seq, loff_t *pos) {
  fib_route_iter *iter = (fib_route_iter *)seq->private_;
  // Held across the whole pass and released in stop, which seq_file calls even when start returns
  // null.
  rcu_read_lock();
  fib_table *tb = fib_table_by_id(seq_file_net(seq), RT_TABLE_MAIN);
  if (!tb) return nullptr;
  iter->main_tb = tb;
  iter->tnode = tb->tb_trie;
  if (*pos != 0) return fib_route_get_idx(iter, *pos);
  iter->pos = 0;
  // The next step adds one to the key, which wraps to 0, the first key of the walk.
  iter->key = 0xffffffff;
  return seq_header_token;
}

void *fib_route_proc_next(seq_file *seq, void *v, loff_t *pos) {
  fib_route_iter *iter = (fib_route_iter *)seq->private_;
  fib_trie_node *l = nullptr;
  u32 key = iter->key + 1;
  ++*pos;
  // A key of 0 is only the start of the walk, never a wrap.
  if (v == seq_header_token || key) l = trie_leaf_walk(&iter->tnode, key);
  if (l) {
    iter->key = l->key;
    iter->pos++;
  } else {
    iter->pos = 0;
  }
  return l;
}

void fib_route_proc_stop(seq_file *, void *) { rcu_read_unlock(); }

unsigned fib_flag_trans(u8 type, be32 mask, const fib_info *fi) {
  unsigned flags = RTF_UP;
  if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT) flags |= RTF_REJECT;
  if (fi && fi->fib_nh[0].nh_gw.raw) flags |= RTF_GATEWAY;
  if (mask.raw == 0xffffffff) flags |= RTF_HOST;
  return flags;
}

int fib_route_proc_show(seq_file *seq, void *v) {
  fib_route_iter *iter = (fib_route_iter *)seq->private_;
  if (v == seq_header_token) {
    seq_printf(seq, "%-127s\n", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
    return 0;
  }
  fib_trie_node *l = (fib_trie_node *)v;
  fib_table *tb = iter->main_tb;
  be32 prefix = cpu_to_be32(l->key);
  fib_alias *fa;
  hlist_for_each_entry_rcu(fa, &l->leaf, fa_list) {
    const fib_info *fi = fa->fa_info;
    be32 mask = inet_make_mask(32 - fa->fa_slen);
    if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST) continue;
    // The main trie may also hold local-table routes, so entries of other tables are left out.
    if (fa->tb_id != tb->tb_id) continue;
    unsigned flags = fib_flag_trans(fa->fa_type, mask, fi);
    // Every route is padded to 127 characters plus the newline, the same width as the header,
    // which gives lines of fixed length.
    seq->pad_target = seq->count + 127;
    if (fi) {
      u32 advmss = fib_info_metric(fi, RTAX_ADVMSS);
      const net_device *dev = fi->fib_nh[0].nh_dev;
      seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", dev ? dev->name : "*", prefix.raw,
                 fi->fib_nh[0].nh_gw.raw, flags, 0, 0, (int)fi->fib_priority, mask.raw,
                 advmss ? (int)advmss + 40 : 0, fib_info_metric(fi, RTAX_WINDOW), fib_info_metric(fi, RTAX_RTT) >> 3);
    } else {
      seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix.raw, 0, flags, 0, 0, 0, mask.raw,
                 0, 0, 0);
    }
    seq_pad(seq, '\n');
  }
  return 0;
}

constinit const seq_operations fib_route_seq_ops = {fib_route_proc_start, fib_route_proc_stop, fib_route_proc_next,
                                                     fib_route_proc_show};

int fib_route_proc_open(inode *ino, file *f) {
  return seq_open_net(ino, f, &fib_route_seq_ops, sizeof(fib_route_iter));
}

constinit const file_operations fib_route_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = fib_route_proc_open, .release = seq_release_net};

int fib_proc_register(net_namespace *net) {
  return proc_create("route", 0444, net->proc_net, &fib_route_fops) ? 0 : -ENOMEM;
}

}  // namespace

// --- namespaces and start-up ----------------------------------------------------------------

void fib_net_teardown(net_namespace *net) {
  {
    rtnl_guard lock;
    net->ipv4.fib_local = nullptr;
    net->ipv4.fib_main = nullptr;
    net->ipv4.fib_default = nullptr;
    for (unsigned i = 0; i < FIB_TABLE_HASHSZ; i++) {
      fib_table *tb;
      hlist_node *tmp;
      hlist_for_each_entry_safe(tb, tmp, &net->ipv4.fib_table_hash[i], tb_hlist) {
        hlist_del_rcu(&tb->tb_hlist);
        fib_trie_flush(tb);
        fib_table_free(tb);
      }
    }
    if (net->ipv4.rules_ops) {
      fib_rules_unregister(net->ipv4.rules_ops);
      net->ipv4.rules_ops = nullptr;
    }
  }
  // Clearing the pointer makes fib_table_by_id report that no table exists.
  kfree(net->ipv4.fib_table_hash);
  net->ipv4.fib_table_hash = nullptr;
}

// Failures before the socket exists free the hash here; later ones release the socket if there is
// one and leave tables, rules and hash to fib_net_teardown. The zeroed array is a valid set of
// empty buckets.
int fib_net_setup(net_namespace *net) {
  net->ipv4.fib_num_tclassid_users = 0;
  net->ipv4.fib_table_hash = (hlist_head *)kzalloc(FIB_TABLE_HASHSZ * sizeof(hlist_head), GFP_KERNEL);
  if (!net->ipv4.fib_table_hash) return -ENOMEM;
  int err = ipv4_rules_init(net);
  if (err < 0) {
    kfree(net->ipv4.fib_table_hash);
    net->ipv4.fib_table_hash = nullptr;
    return err;
  }
  netlink_kernel_cfg cfg = {};
  cfg.input = fib_lookup_sock_input;
  net->ipv4.fibnl = netlink_kernel_create(net, NETLINK_FIB_LOOKUP, &cfg);
  if (!net->ipv4.fibnl) {
    err = -EAFNOSUPPORT;
    goto fail;
  }
  if (fib_proc_register(net)) {
    err = -ENOMEM;
    goto fail;
  }
  return 0;
fail:
  if (net->ipv4.fibnl) netlink_kernel_release(net->ipv4.fibnl);
  net->ipv4.fibnl = nullptr;
  fib_net_teardown(net);
  return err;
}

// The ways in from user space, the proc entry and the lookup socket, are closed before the tables
// they read are torn down.
static void fib_net_exit(net_namespace *net) {
  remove_proc_entry("route", net->proc_net);
  netlink_kernel_release(net->ipv4.fibnl);
  net->ipv4.fibnl = nullptr;
  fib_net_teardown(net);
}

static pernet_ops fib_net_ops = {{}, fib_net_setup, fib_net_exit, nullptr, nullptr, 0};

void fib_frontend_init() {
  // Caches first: registering the notifiers replays the existing devices'
  // events, which may already add routes.
  fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(fib_alias), 0, SLAB_PANIC, nullptr);
  trie_leaf_kmem = kmem_cache_create("ip_fib_trie", sizeof(fib_trie_node), 0, SLAB_PANIC, nullptr);
  rtnl_register(2, RTM_NEWROUTE, fib_rtm_newroute, nullptr, nullptr);
  rtnl_register(2, RTM_DELROUTE, fib_rtm_delroute, nullptr, nullptr);
  rtnl_register(2, RTM_GETROUTE, nullptr, fib_rtm_dump, nullptr);
  // Comes before the notifiers because their handlers create tables in the hash that fib_net_setup
  // allocates. Start-up cannot go on without any of these registrations, hence the panics.
  if (register_pernet_subsys(&fib_net_ops)) panic("IPv4 FIB: cannot register its namespace operations\n");
  if (register_netdevice_notifier(&fib_netdev_notifier)) panic("IPv4 FIB: cannot register its device notifier\n");
  if (register_inetaddr_notifier(&fib_inetaddr_notifier)) panic("IPv4 FIB: cannot register its address notifier\n");
}
