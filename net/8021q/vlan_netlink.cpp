// The "vlan" link kind: VLAN devices made, changed and described through
// routing-netlink link messages.
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/if_vlan.h>
#include <veska/netlink_attr.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>

namespace {

// Lets routing netlink make, alter and describe VLAN devices, with vlan_link_ops as the table
// through which requests arrive. vlan_link_validate checks the attributes of a request.
// vlan_link_new then fills the private record, checks the pair of real device and id, hands flags
// and priority maps to vlan_link_change, and registers the device last. vlan_link_change also
// serves later changes by itself. For the way back, vlan_link_info_size reckons the room that
// vlan_link_fill needs, so the two must be kept in step.
constinit const netlink_attr_policy vlan_policy[IFLA_VLAN_MAX + 1] = {
    {NLA_UNSPEC, 0},
    {NLA_U16, 0},                              // id
    {NLA_UNSPEC, sizeof(ifla_vlan_flags)},     // flags and mask
    {NLA_NESTED, 0},                           // egress map
    {NLA_NESTED, 0},                           // ingress map
    {NLA_U16, 0},                              // tag protocol
};

constinit const netlink_attr_policy vlan_map_policy[IFLA_VLAN_QOS_MAPPING + 1] = {
    {NLA_UNSPEC, 0},
    {NLA_UNSPEC, sizeof(ifla_vlan_qos_mapping)},
};

// Each entry of a map must be a whole mapping.
int vlan_validate_qos_map(const netlink_attr *attr) {
  // A request without the map is valid, so the caller can pass both map attributes without testing
  // them first.
  if (!attr) return 0;
  return nla_validate((const netlink_attr *)nla_data(attr), nla_len(attr), IFLA_VLAN_QOS_MAPPING, vlan_map_policy);
}

}  // namespace

int vlan_link_validate(netlink_attr *tb[], netlink_attr *data[]) {
  if (tb[IFLA_ADDRESS]) {
    // The length is tested before the address is read, so a short attribute is never read past its
    // end.
    if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN) return -EINVAL;
    if (!is_valid_ether_addr((const u8 *)nla_data(tb[IFLA_ADDRESS]))) return -EADDRNOTAVAIL;
  }
  if (!data) return -EINVAL;
  if (data[IFLA_VLAN_PROTOCOL]) {
    // The attribute carries the protocol in network byte order. It is turned to host order here
    // only to compare it with the ETH_P constants.
    u16 proto = be16_to_cpu(be16{nla_get_u16(data[IFLA_VLAN_PROTOCOL])});
    if (proto != ETH_P_8021Q && proto != ETH_P_8021AD) return -EPROTONOSUPPORT;
  }
  // The highest id is refused along with anything above it: with VLAN_N_VID at 4096 the bound is
  // 4095, so 4094 passes and 4095 gives -ERANGE. Id 0 passes, and a missing id is left for
  // vlan_link_new to refuse.
  if (data[IFLA_VLAN_ID] && nla_get_u16(data[IFLA_VLAN_ID]) >= VLAN_N_VID - 1) return -ERANGE;
  if (data[IFLA_VLAN_FLAGS]) {
    auto *f = (const ifla_vlan_flags *)nla_data(data[IFLA_VLAN_FLAGS]);
    // Only bits set in both flags and mask are judged. An unknown bit that is set in flags but
    // clear in mask does not fail the request.
    if ((f->flags & f->mask) & ~(u32)(VLAN_FLAG_REORDER_HDR | VLAN_FLAG_GVRP | VLAN_FLAG_LOOSE_BINDING | VLAN_FLAG_MVRP))
      return -EINVAL;
  }
  int err = vlan_validate_qos_map(data[IFLA_VLAN_INGRESS_QOS]);
  if (err < 0) return err;
  return vlan_validate_qos_map(data[IFLA_VLAN_EGRESS_QOS]);
}

int vlan_link_change(net_device *dev, netlink_attr *tb[], netlink_attr *data[]) {
  // A change without kind attributes has nothing to do and succeeds. Of those attributes only the
  // flags and the two maps are read here; an id or protocol in a change request has no effect.
  if (!data) return 0;
  if (data[IFLA_VLAN_FLAGS]) {
    auto *f = (const ifla_vlan_flags *)nla_data(data[IFLA_VLAN_FLAGS]);
    (void)vlan_set_flags(dev, f->flags, f->mask);
  }
  static constexpr int maps[] = {IFLA_VLAN_INGRESS_QOS, IFLA_VLAN_EGRESS_QOS};
  for (int which : maps) {
    netlink_attr *map = data[which];
    if (!map) continue;
    const netlink_attr *a = (const netlink_attr *)nla_data(map);
    int rem = nla_len(map);
    // nla_next takes each entry's length off rem, and nla_ok ends the walk once the rest cannot
    // hold a whole attribute. An empty map runs the loop zero times.
    for (; nla_ok(a, rem); a = nla_next(a, &rem)) {
      if (nla_type(a) != IFLA_VLAN_QOS_MAPPING || nla_len(a) < (int)sizeof(ifla_vlan_qos_mapping)) continue;
      auto *m = (const ifla_vlan_qos_mapping *)nla_data(a);
      // The argument order differs on purpose: the packet's own priority goes first in both calls.
      // For ingress that is "to", for egress it is "from", the same pairing that vlan_link_fill
      // reports.
      if (which == IFLA_VLAN_INGRESS_QOS) (void)vlan_set_ingress_map(dev, m->to, m->from);
      else (void)vlan_set_egress_map(dev, m->from, m->to);  // a failed allocation loses one mapping only
    }
  }
  return 0;
}

int vlan_link_new(net_namespace *src_net, net_device *dev, netlink_attr *tb[], netlink_attr *data[]) {
  if (!data || !data[IFLA_VLAN_ID]) return -EINVAL;
  if (!tb[IFLA_LINK]) return -EINVAL;
  // The index in IFLA_LINK is looked up in src_net, the namespace passed in by the caller, not in
  // that of the new device.
  net_device *real = __dev_get_by_index(src_net, (int)nla_get_u32(tb[IFLA_LINK]));
  if (!real) return -ENODEV;
  // The attribute is already in network order and is stored as it came; only the 802.1Q default
  // needs converting.
  be16 proto = data[IFLA_VLAN_PROTOCOL] ? be16{nla_get_u16(data[IFLA_VLAN_PROTOCOL])} : cpu_to_be16(ETH_P_8021Q);
  vlan_dev *vd = vlan_dev_priv(dev);
  vd->vlan_proto = proto;
  vd->vlan_id = nla_get_u16(data[IFLA_VLAN_ID]);
  vd->real_dev = real;
  // This default must be in place before vlan_link_change runs, because the request's flags are
  // applied on top of it through a mask.
  vd->flags = VLAN_FLAG_REORDER_HDR;
  int err = vlan_real_dev_check(real, proto, vd->vlan_id);
  if (err < 0) return err;
  // Without a requested MTU the device takes that of the real device. A requested one may equal it
  // but not exceed it: over a real MTU of 1500, 1500 passes and 1501 gives -EINVAL.
  if (!tb[IFLA_MTU]) dev->mtu = real->mtu;
  else if (dev->mtu > real->mtu) return -EINVAL;
  err = vlan_link_change(dev, tb, data);
  if (err < 0) return err;
  return vlan_register_dev(dev);
}

namespace {

// An empty map costs nothing, since vlan_link_fill then opens no nest. Otherwise each 8-byte
// mapping takes 12 bytes with its header: 3 mappings are reckoned as 8 + 3 * 12 = 44 bytes, a
// little above the 40 that are written.
size_t vlan_qos_map_size(unsigned n) {
  if (n == 0) return 0;
  return (size_t)nla_total_size(4) + (size_t)n * (size_t)nla_total_size(sizeof(ifla_vlan_qos_mapping));
}

}  // namespace

// The result is an upper bound: the flags are counted even when they are zero and vlan_link_fill
// leaves them out.
size_t vlan_link_info_size(const net_device *dev) {
  const vlan_dev *vd = vlan_dev_priv(dev);
  return (size_t)nla_total_size(2) +                          // protocol
         (size_t)nla_total_size(2) +                          // id
         (size_t)nla_total_size(sizeof(ifla_vlan_flags)) +    // flags
         vlan_qos_map_size(vd->nr_ingress_mappings) + vlan_qos_map_size(vd->nr_egress_mappings);
}

int vlan_link_fill(skbuff *skb, const net_device *dev) {
  const vlan_dev *vd = vlan_dev_priv(dev);
  if (nla_put(skb, IFLA_VLAN_PROTOCOL, 2, &vd->vlan_proto) || nla_put_u16(skb, IFLA_VLAN_ID, vd->vlan_id))
    return -EMSGSIZE;
  if (vd->flags) {
    // The full mask tells the reader that every bit of flags is meaningful, the clear ones
    // included.
    ifla_vlan_flags f = {vd->flags, ~0u};
    if (nla_put(skb, IFLA_VLAN_FLAGS, sizeof(f), &f)) return -EMSGSIZE;
  }
  if (vd->nr_ingress_mappings) {
    netlink_attr *nest = nla_nest_start(skb, IFLA_VLAN_INGRESS_QOS);
    if (!nest) return -EMSGSIZE;
    for (u32 i = 0; i < 8; i++) {
      // Zero stands for "no mapping" in this array, so such slots are not reported.
      if (!vd->ingress_priority_map[i]) continue;
      ifla_vlan_qos_mapping m = {i, vd->ingress_priority_map[i]};
      if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof(m), &m)) return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
  }
  if (vd->nr_egress_mappings) {
    netlink_attr *nest = nla_nest_start(skb, IFLA_VLAN_EGRESS_QOS);
    if (!nest) return -EMSGSIZE;
    for (const vlan_egress_map_entry *chain : vd->egress_priority_map)
      for (const vlan_egress_map_entry *pm = chain; pm; pm = pm->next) {
        if (!pm->vlan_qos) continue;
        // vlan_qos holds the priority already shifted to its place in the tag. Priority 5 is
        // stored as 0xA000, and 0xA000 >> 13 gives 5 again.
        ifla_vlan_qos_mapping m = {pm->skb_priority, (u32)((pm->vlan_qos >> VLAN_PRIO_SHIFT) & 7)};
        if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof(m), &m)) return -EMSGSIZE;
      }
    nla_nest_end(skb, nest);
  }
  return 0;
}

net_namespace *vlan_link_net(const net_device *) { return &init_net; }

// maxtype and policy belong together: vlan_policy has IFLA_VLAN_MAX + 1 entries, indexed by
// attribute type. priv_size reserves the room for the vlan_dev record that the handlers fill and
// read.
rtnl_link_ops vlan_link_ops = {
    .list = {},
    .kind = "vlan",
    .priv_size = sizeof(vlan_dev),
    .setup = vlan_netdev_setup,
    .maxtype = IFLA_VLAN_MAX,
    .policy = vlan_policy,
    .validate = vlan_link_validate,
    .newlink = vlan_link_new,
    .changelink = vlan_link_change,
    .dellink = vlan_unregister_dev,
    .get_size = vlan_link_info_size,
    .fill_info = vlan_link_fill,
    .get_xstats_size = nullptr,
    .fill_xstats = nullptr,
    .get_num_tx_queues = nullptr,
    .get_num_rx_queues = nullptr,
    .slave_maxtype = 0,
    .slave_policy = nullptr,
    .slave_validate = nullptr,
    .slave_changelink = nullptr,
    .get_slave_size = nullptr,
    .fill_slave_info = nullptr,
    .get_link_net = vlan_link_net,
};

int vlan_link_register() { return rtnl_link_register(&vlan_link_ops); }
void vlan_link_unregister() { rtnl_link_unregister(&vlan_link_ops); }
