// What IPsec needs of IPv6 on the output side: flow keys decoded through
// the extension headers, tunnel route lookups and source choice, bundle
// entries with their IPv6 device state, the "xfrm6_gc_thresh" setting, and
// the family's start-up and teardown.
#include <veska/errno.h>
#include <veska/flow6.h>
#include <veska/ipv6.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/addrconf.h>
#include <veska/ip6_route.h>
#include <veska/ipv6.h>
#include <veska/netdevice.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/xfrm.h>
#include <veska/xfrm6.h>


namespace {

int xfrm6_bundle_gc(dst_ops *ops) {
  net_namespace *net = container_of(ops, net_namespace, xfrm.xfrm6_dst_ops);
  xfrm_policy_family_ops *afinfo = xfrm_policy_family_get(AF_INET6);
  if (afinfo && afinfo->garbage_collect) afinfo->garbage_collect(net);
  return (u32)dst_entries_get_fast(ops) > ops->gc_thresh * 2;
}

void xfrm6_bundle_destroy(dst_entry *dst) {
  xfrm_dst *xdst = dst_to_xfrm_dst(dst);
  xfrm6_route_part(xdst)->idev = nullptr;
  if (!(dst->_metrics & DST_METRICS_READ_ONLY)) __dst_destroy_metrics_generic(dst, dst->_metrics);
  for (int i = 0; i < xdst->num_pols; i++) xfrm_pol_put(xdst->pols[i]);
  xdst->num_pols = 0;
  dst_release(xdst->route);
  xdst->route = nullptr;
  if (dst->xfrm) xfrm_state_put((xfrm_state *)dst->xfrm);
  dst->xfrm = nullptr;
}

void xfrm6_bundle_ifdown(dst_entry *dst, net_device *dev, int unregister) {
  if (!unregister) return;
  xfrm_dst *xdst = dst_to_xfrm_dst(dst);
  if (xfrm6_route_part(xdst)->idev == __in6_dev_get(dev)) {
    inet6_device *loopback_idev = __in6_dev_get(loopback_dev);
    if (loopback_idev) {
      for (dst_entry *e = dst; e && e->xfrm; e = e->child) xfrm6_route_part(dst_to_xfrm_dst(e))->idev = loopback_idev;
    }
  }
  xfrm_dst_ifdown(dst, dev);
}

void xfrm6_bundle_update_pmtu(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu) {
  dst_entry *path = dst_to_xfrm_dst(dst)->route;
  if (path && path->ops->update_pmtu) path->ops->update_pmtu(path, sk, skb, mtu);
}

void xfrm6_bundle_redirect(dst_entry *dst, sock *sk, skbuff *skb) {
  dst_entry *path = dst_to_xfrm_dst(dst)->route;
  if (path && path->ops->redirect) path->ops->redirect(path, sk, skb);
}

int local_out6(net_namespace *net, sock *sk, skbuff *skb) {
  return __ip6_local_out(net, sk, skb);
}

constinit dst_ops xfrm6_dst_ops_template = {
    .family = AF_INET6,
    .gc_thresh = 2147483647u,
    .gc = xfrm6_bundle_gc,
    .check = nullptr,
    .default_advmss = nullptr,
    .mtu = nullptr,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm6_bundle_destroy,
    .ifdown = xfrm6_bundle_ifdown,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = xfrm6_bundle_update_pmtu,
    .redirect = xfrm6_bundle_redirect,
    .local_out = local_out6,
    .neigh_lookup = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

dst_entry *xfrm6_route_lookup(net_namespace *net, int, int oif, const xfrm_address *saddr,
                              const xfrm_address *daddr) {
  flow6 fl6 = {};
  fl6.flowi6_oif = oif;
  fl6.flowi6_flags = FLOWI_FLAG_SKIP_NH_OIF;
  memcpy(&fl6.daddr, daddr->bytes, 16);
  if (saddr) memcpy(&fl6.saddr, saddr->bytes, 16);
  dst_entry *dst = ip6_route_output_flags(net, nullptr, &fl6, 0);
  if (IS_ERR(dst)) return dst;
  if (dst->error) {
    int err = dst->error;
    dst_release(dst);
    return (dst_entry *)ERR_PTR(err);
  }
  return dst;
}

int xfrm6_source_for(net_namespace *net, int oif, xfrm_address *saddr, const xfrm_address *daddr) {
  dst_entry *dst = xfrm6_route_lookup(net, 0, oif, nullptr, daddr);
  if (IS_ERR(dst)) return -EHOSTUNREACH;
  int err = ipv6_dev_get_saddr(net, dst->dev, (const in6_addr *)daddr->bytes, 0,
                                                    (in6_addr *)saddr->bytes);
  dst_release(dst);
  return err ? -EHOSTUNREACH : 0;
}

int xfrm6_flow_tos(const void *) { return 0; }

int xfrm6_path_init(xfrm_dst *path, dst_entry *, int nfheader_len) {
  // The route tree's serial numbers come with IPv6 routes; until then the
  // path cookie stays 0.
  path->path_cookie = 0;
  xfrm6_route_part(path)->nfheader_len = (u32)nfheader_len;
  return 0;
}

dst_entry *blackhole6(net_namespace *net, dst_entry *orig) {
  return ip6_blackhole_route_make(net, orig);
}

xfrm_policy_family_ops xfrm6_policy_afinfo = {
    .family = AF_INET6,
    .dst_ops = &xfrm6_dst_ops_template,
    .garbage_collect = nullptr,
    .dst_lookup = xfrm6_route_lookup,
    .get_saddr = xfrm6_source_for,
    .decode_session = xfrm6_flow_from_packet,
    .get_tos = xfrm6_flow_tos,
    .init_path = xfrm6_path_init,
    .fill_dst = xfrm6_bundle_fill,
    .blackhole_route = blackhole6,
};

sysctl_table xfrm6_table[] = {
    {.procname = "xfrm6_gc_thresh", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {},
};

int xfrm6_netns_setup(net_namespace *net) {
  net->xfrm.xfrm6_dst_ops = xfrm6_dst_ops_template;
  atomic64_set(&net->xfrm.xfrm6_dst_ops.pcpuc_entries, 0);
  auto *table = (sysctl_table *)kmemdup(xfrm6_table, sizeof(xfrm6_table), GFP_KERNEL);
  if (!table) return -ENOMEM;
  table[0].data = &net->xfrm.xfrm6_dst_ops.gc_thresh;
  net->xfrm.xfrm6_hdr = register_net_sysctl(net, "net/ipv6", table);
  if (!net->xfrm.xfrm6_hdr) {
    kfree(table);
    return -ENOMEM;
  }
  return 0;
}

void xfrm6_netns_teardown(net_namespace *net) {
  if (net->xfrm.xfrm6_hdr) unregister_net_sysctl_table(net->xfrm.xfrm6_hdr);
  net->xfrm.xfrm6_hdr = nullptr;
}

pernet_ops xfrm6_net_ops = {.init = xfrm6_netns_setup, .exit = xfrm6_netns_teardown};

bool readable(skbuff *skb, unsigned off, unsigned n) {
  long need = (long)(skb_network_header(skb) + off + n - skb->data);
  return need <= 0 || pskb_may_pull(skb, (unsigned)need);
}

}  // namespace

void xfrm6_flow_from_packet(skbuff *skb, void *fl, int reverse) {
  auto *fl6 = (flow6 *)fl;
  unsigned nhoff = IP6CB(skb)->nhoff ? IP6CB(skb)->nhoff : 6;
  dst_entry *dst = skb_dst(skb);
  int oif = dst && dst->dev ? dst->dev->ifindex : 0;
  memset(fl6, 0, sizeof(*fl6));
  fl6->flowi6_mark = skb->mark;
  fl6->flowi6_oif = reverse ? skb->input_ifindex : oif;
  const ipv6hdr *h = ipv6_hdr(skb);
  fl6->daddr = reverse ? h->saddr : h->daddr;
  fl6->saddr = reverse ? h->daddr : h->saddr;
  unsigned offset = sizeof(ipv6hdr);
  u8 nexthdr = skb_network_header(skb)[nhoff];
  bool onlyproto = false;
  while (readable(skb, offset, 1)) {
    const u8 *nh = skb_network_header(skb);
    switch (nexthdr) {
      case 44:
        onlyproto = true;
        [[fallthrough]];
      case 0:
      case 43:
      case 60:
        if (!readable(skb, offset, 2)) return;
        nh = skb_network_header(skb);
        nexthdr = nh[offset];
        offset += (nh[offset + 1] + 1u) << 3;
        break;
      case 6:
      case 17:
      case 33:
      case 132:
      case 136:
        if (!onlyproto && readable(skb, offset, 4)) {
          nh = skb_network_header(skb);
          be16 ports[2];
          memcpy(ports, nh + offset, 4);
          fl6->fl6_sport = ports[reverse ? 1 : 0];
          fl6->fl6_dport = ports[reverse ? 0 : 1];
        }
        fl6->flowi6_proto = nexthdr;
        return;
      case 58:
        if (!onlyproto && readable(skb, offset, 2)) {
          nh = skb_network_header(skb);
          fl6->fl6_icmp_type = nh[offset];
          fl6->fl6_icmp_code = nh[offset + 1];
        }
        fl6->flowi6_proto = nexthdr;
        return;
      default:
        fl6->uli.gre_key = be32{0};
        fl6->flowi6_proto = nexthdr;
        return;
    }
  }
}

int xfrm6_bundle_fill(xfrm_dst *xdst, net_device *dev, const void *) {
  xdst->u.dst.dev = dev;
  dev_hold(dev);
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) {
    dev_put(dev);
    xdst->u.dst.dev = nullptr;
    return -ENODEV;
  }
  xfrm6_route_part(xdst)->idev = idev;
  xdst->route_cookie = 0;
  return 0;
}

int xfrm6_setup() {
  int err = xfrm_policy_register_afinfo(&xfrm6_policy_afinfo);
  if (err) return err;
  err = xfrm6_state_family_register();
  if (err) goto out_policy;
  err = xfrm6_input_family_register();
  if (err) goto out_state;
  err = register_pernet_subsys(&xfrm6_net_ops);
  if (err) goto out_input;
  return 0;
out_input:
  xfrm6_input_family_unregister();
out_state:
  xfrm6_state_family_unregister();
out_policy:
  (void)xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
  return err;
}

void xfrm6_teardown() {
  unregister_pernet_subsys(&xfrm6_net_ops);
  xfrm6_input_family_unregister();
  (void)xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
  xfrm6_state_family_unregister();
}
