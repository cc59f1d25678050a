// What IPsec needs of IPv4 on the output side: flow keys decoded from
// packets, tunnel route lookups and source choice, bundle entries filled as
// IPv4 routes, their route operations, the "xfrm4_gc_thresh" setting, and
// the start-up order of the family's registrations.
#include <veska/errno.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ip_output.h>
#include <veska/ip_tunnels.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/netdevice.h>
#include <veska/panic.h>
#include <veska/route.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/xfrm.h>


namespace {

// Supplies the IPv4 operations the IPsec core calls on output: decoding a packet into a flow key,
// looking up the tunnel's route and source address, and filling a bundle as an IPv4 route. The
// core reaches them through xfrm4_policy_afinfo, while the bundles' own route operations start as
// a template that is copied into each namespace, so entry counts and thresholds are separate and
// the sysctl points into the copy. Path MTU and redirect news is handed to the route beneath a
// bundle. xfrm4_setup registers everything and must run before a namespace can use it.
int xfrm4_bundle_gc(dst_ops *ops) {
  net_namespace *net = container_of(ops, net_namespace, xfrm.xfrm4_dst_ops);
  // The hook starts out null in this file's table, so both the family record and the hook are
  // tested before the call.
  xfrm_policy_family_ops *afinfo = xfrm_policy_family_get(2);
  if (afinfo && afinfo->garbage_collect) afinfo->garbage_collect(net);
  // Nonzero means that entries still exceed twice the threshold after collecting. A threshold of
  // 1024 allows 2048 entries, and the 2049th fails; the template's 2147483647 doubles to
  // 4294967294, which still fits in 32 unsigned bits.
  return (u32)dst_entries_get_fast(ops) > ops->gc_thresh * 2;
}

void xfrm4_bundle_destroy(dst_entry *dst) {
  xfrm_dst *xdst = dst_to_xfrm_dst(dst);
  // Read-only metrics are shared and outlive this entry, so only a private, writable copy is
  // freed.
  if (!(dst->_metrics & DST_METRICS_READ_ONLY)) __dst_destroy_metrics_generic(dst, dst->_metrics);
  for (int i = 0; i < xdst->num_pols; i++) xfrm_pol_put(xdst->pols[i]);
  xdst->num_pols = 0;
  dst_release(xdst->route);
  xdst->route = nullptr;
  if (dst->xfrm) xfrm_state_put((xfrm_state *)dst->xfrm);
  dst->xfrm = nullptr;
}

void xfrm4_bundle_ifdown(dst_entry *dst, net_device *dev, int unregister) {
  // Going down alone needs nothing here; only an unregistered device has to be let go by its
  // bundles.
  if (unregister) xfrm_dst_ifdown(dst, dev);
}

void xfrm4_bundle_update_pmtu(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu) {
  // The new value is recorded by the route beneath, and only if that route has an operation for
  // it.
  dst_entry *path = dst_to_xfrm_dst(dst)->route;
  if (path && path->ops->update_pmtu) path->ops->update_pmtu(path, sk, skb, mtu);
}

void xfrm4_bundle_redirect(dst_entry *dst, sock *sk, skbuff *skb) {
  dst_entry *path = dst_to_xfrm_dst(dst)->route;
  if (path && path->ops->redirect) path->ops->redirect(path, sk, skb);
}

// Only copies of this are usable with xfrm4_bundle_gc: its container_of needs the operations to
// sit inside a net_namespace.
constinit dst_ops xfrm4_dst_ops_template = {
    .family = 2,
    .gc_thresh = 2147483647u,
    .gc = xfrm4_bundle_gc,
    .check = nullptr,
    .default_advmss = nullptr,
    .mtu = nullptr,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm4_bundle_destroy,
    .ifdown = xfrm4_bundle_ifdown,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = xfrm4_bundle_update_pmtu,
    .redirect = xfrm4_bundle_redirect,
    .local_out = ip_local_out_hook,
    .neigh_lookup = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

// Returns the route with a reference that the caller must drop, or the lookup's error encoded as a
// pointer, so test with IS_ERR. A null saddr leaves the source zero for the lookup to choose.
dst_entry *xfrm4_route_lookup(net_namespace *net, int tos, int oif, const xfrm_address *saddr,
                              const xfrm_address *daddr) {
  flow4 fl4 = {};
  fl4.daddr.raw = daddr->a4;
  fl4.flowi4_tos = (u8)tos;
  fl4.flowi4_oif = oif;
  if (saddr) fl4.saddr.raw = saddr->a4;
  fl4.flowi4_flags = FLOWI_FLAG_SKIP_NH_OIF;
  ip_dst *rt = __ip_route_output_key_hash(net, &fl4, -1);
  if (IS_ERR(rt)) return (dst_entry *)rt;
  return &rt->dst;
}

// The lookup is run for what it writes into fl4: the source address it chose, copied out before
// the route is released. On failure saddr stays untouched, and every lookup error becomes
// -EHOSTUNREACH.
int xfrm4_source_for(net_namespace *net, int oif, xfrm_address *saddr, const xfrm_address *daddr) {
  flow4 fl4 = {};
  fl4.daddr.raw = daddr->a4;
  fl4.flowi4_oif = oif;
  fl4.flowi4_flags = FLOWI_FLAG_SKIP_NH_OIF;
  ip_dst *rt = __ip_route_output_key_hash(net, &fl4, -1);
  if (IS_ERR(rt)) return -EHOSTUNREACH;
  saddr->a4 = fl4.saddr.raw;
  dst_release(&rt->dst);
  return 0;
}

int xfrm4_path_init(xfrm_dst *, dst_entry *, int) { return 0; }

// xdst->route must be set beforehand, since nearly all the IPv4 fields are copied from it; only
// the input interface comes from the flow.
int xfrm4_bundle_fill(xfrm_dst *xdst, net_device *dev, const void *fl) {
  const flow4 *fl4 = (const flow4 *)fl;
  ip_dst *rt = dst_to_ip_dst(xdst->route);
  xdst->u.dst.dev = dev;
  // The bundle stores the device pointer, so it takes a reference of its own.
  dev_hold(dev);
  ip_dst *x = &xdst->u.rt;
  x->input_ifindex = fl4->flowi4_iif;
  x->is_input = rt->is_input;
  x->type = rt->type;
  x->gateway = rt->gateway;
  x->uses_gateway = rt->uses_gateway;
  x->pmtu = rt->pmtu;
  x->table_id = rt->table_id;
  x->flags = rt->flags & (RTCF_LOCAL | RTCF_BROADCAST | RTCF_MULTICAST);
  INIT_LIST_HEAD(&x->uncached);
  x->uncached_list = nullptr;
  return 0;
}

xfrm_policy_family_ops xfrm4_policy_afinfo = {
    .family = 2,
    .dst_ops = &xfrm4_dst_ops_template,
    .garbage_collect = nullptr,
    .dst_lookup = xfrm4_route_lookup,
    .get_saddr = xfrm4_source_for,
    .decode_session = xfrm4_flow_from_packet,
    .get_tos = xfrm4_flow_tos,
    .init_path = xfrm4_path_init,
    .fill_dst = xfrm4_bundle_fill,
    .blackhole_route = ip_route_blackhole,
};

// The data pointer is absent because it differs per namespace; set-up fills it in on a copy. The
// empty entry ends the table.
sysctl_table xfrm4_table[] = {
    {.procname = "xfrm4_gc_thresh", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {},
};

int xfrm4_netns_setup(net_namespace *net) {
  // The copy comes first because table[0].data points into it; copying later would overwrite a
  // threshold already exposed to user space.
  net->xfrm.xfrm4_dst_ops = xfrm4_dst_ops_template;
  atomic64_set(&net->xfrm.xfrm4_dst_ops.pcpuc_entries, 0);
  auto *table = (sysctl_table *)kmemdup(xfrm4_table, sizeof(xfrm4_table), GFP_KERNEL);
  if (!table) return -ENOMEM;
  table[0].data = &net->xfrm.xfrm4_dst_ops.gc_thresh;
  net->xfrm.xfrm4_hdr = register_net_sysctl(net, "net/ipv4", table);
  if (!net->xfrm.xfrm4_hdr) {
    kfree(table);
    return -ENOMEM;
  }
  return 0;
}

void xfrm4_netns_teardown(net_namespace *net) {
  if (net->xfrm.xfrm4_hdr) unregister_net_sysctl_table(net->xfrm.xfrm4_hdr);
  net->xfrm.xfrm4_hdr = nullptr;
}

pernet_ops xfrm4_net_ops = {.init = xfrm4_netns_setup, .exit = xfrm4_netns_teardown};

// A header of n bytes at p (n counted from the data start) that can be read
// linearly.
bool linear(skbuff *skb, const u8 *p, unsigned n) {
  // Counts from skb->data, wherever that stands. With data at the transport header, four bytes
  // there need 4; with data still at a 20-byte IP header, they need 24. Zero or less means the
  // bytes lie before data and are already linear.
  long need = (long)(p + n - skb->data);
  return need <= 0 || pskb_may_pull(skb, (unsigned)need);
}

}  // namespace

// With reverse set, addresses and ports are swapped and the input interface is used as the output
// one, giving the key of the opposite direction.
void xfrm4_flow_from_packet(skbuff *skb, void *fl, int reverse) {
  auto *fl4 = (flow4 *)fl;
  const iphdr *iph = ip_hdr(skb);
  // Kept as an offset from data because it stays valid when a pull reallocates the header, which a
  // pointer would not.
  int noff = skb_network_offset(skb);
  dst_entry *dst = skb_dst(skb);
  int oif = dst && dst->dev ? dst->dev->ifindex : 0;
  // Cleared by words: the flow cache compares the whole key.
  static_assert(sizeof(flow4) % sizeof(u32) == 0);
  u32 *w = (u32 *)fl4;
  for (unsigned i = 0; i < sizeof(flow4) / sizeof(u32); i++) w[i] = 0;
  fl4->flowi4_mark = skb->mark;
  fl4->flowi4_oif = reverse ? skb->input_ifindex : oif;
  // Later fragments have no transport header, so every fragment, the first included, leaves these
  // fields zero.
  if (!ip_is_fragment(iph)) {
    unsigned ihl = ip_hdr_len(iph);
    u8 proto = iph->protocol;
    const u8 *xprth = skb_network_header(skb) + ihl;
    switch (proto) {
      case 6:
      case 17:
      case 33:
      case 132:
      case 136:
        // These protocols all open with source and destination port, two bytes each. A packet too
        // short for them keeps zero ports.
        if (linear(skb, xprth, 4)) {
          // The pull may have moved the data, so the pointer is rebuilt.
          xprth = skb->data + noff + ihl;
          be16 ports[2];
          __builtin_memcpy(ports, xprth, 4);
          fl4->fl4_sport = ports[reverse ? 1 : 0];
          fl4->fl4_dport = ports[reverse ? 0 : 1];
        }
        break;
      case 1:
        if (linear(skb, xprth, 2)) {
          xprth = skb->data + noff + ihl;
          fl4->fl4_icmp_type = xprth[0];
          fl4->fl4_icmp_code = xprth[1];
        }
        break;
      case 50:
        if (linear(skb, xprth, 4)) {
          xprth = skb->data + noff + ihl;
          __builtin_memcpy(&fl4->uli.spi, xprth, 4);
        }
        break;
      case 51:
        if (linear(skb, xprth, 8)) {
          xprth = skb->data + noff + ihl;
          // The SPI is the second word of an AH header, hence the eight bytes asked for.
          __builtin_memcpy(&fl4->uli.spi, xprth + 4, 4);
        }
        break;
      case 108:
        if (linear(skb, xprth, 4)) {
          xprth = skb->data + noff + ihl;
          be16 idx;
          __builtin_memcpy(&idx, xprth + 2, 2);
          // IP compression has a 16-bit index; widening it in host order turns 0x1234 into the SPI
          // 0x00001234.
          fl4->uli.spi = cpu_to_be32(be16_to_cpu(idx));
        }
        break;
      case 47:
        if (linear(skb, xprth, 12)) {
          xprth = skb->data + noff + ihl;
          be16 flags;
          __builtin_memcpy(&flags, xprth, 2);
          u16 f = be16_to_cpu(flags);
          // The key follows an optional checksum word: it lies at offset 4 without one and at 8
          // with one, so twelve bytes cover both cases.
          if (f & GRE_KEY) __builtin_memcpy(&fl4->fl4_gre_key, xprth + ((f & GRE_CSUM) ? 8 : 4), 4);
        }
        break;
      default:
        fl4->uli.spi = be32{0};
        break;
    }
  }
  // Read again, since a pull above may have moved the header.
  iph = ip_hdr(skb);
  fl4->flowi4_proto = iph->protocol;
  fl4->daddr = reverse ? iph->saddr : iph->daddr;
  fl4->saddr = reverse ? iph->daddr : iph->saddr;
  fl4->flowi4_tos = iph->tos;
}

int xfrm4_flow_tos(const void *fl) { return ((const flow4 *)fl)->flowi4_tos & IPTOS_RT_MASK; }

// A failed state, policy or namespace registration stops the system, whereas xfrm4_protocol_init
// only logs its own failure.
void xfrm4_setup() {
  xfrm4_state_family_register();
  if (xfrm_policy_register_afinfo(&xfrm4_policy_afinfo)) panic("IPsec: IPv4 policy family not registered\n");
  xfrm4_protocol_init();
  if (register_pernet_subsys(&xfrm4_net_ops)) panic("IPsec: IPv4 set-up failed\n");
}
