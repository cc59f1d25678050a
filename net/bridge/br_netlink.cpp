// Bridges over routing netlink: the "bridge" link type with its bridge
// and port attributes, and the family-7 link messages (set, get, delete
// and the notification sent for port changes).
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_bridge.h>
#include <veska/rtnl_link.h>
#include <veska/string.h>
#include <veska/switchdev.h>
#include "br_private.h"

namespace {

enum {
  IFLA_BR_FORWARD_DELAY = 1,
  IFLA_BR_HELLO_TIME,
  IFLA_BR_MAX_AGE,
  IFLA_BR_AGEING_TIME,
  IFLA_BR_STP_STATE,
  IFLA_BR_PRIORITY,
  IFLA_BR_VLAN_FILTERING,
  IFLA_BR_VLAN_PROTOCOL,
  IFLA_BR_GROUP_FWD_MASK,
  IFLA_BR_ROOT_ID,
  IFLA_BR_BRIDGE_ID,
  IFLA_BR_ROOT_PORT,
  IFLA_BR_ROOT_PATH_COST,
  IFLA_BR_TOPOLOGY_CHANGE,
  IFLA_BR_TOPOLOGY_CHANGE_DETECTED,
  IFLA_BR_HELLO_TIMER,
  IFLA_BR_TCN_TIMER,
  IFLA_BR_TOPOLOGY_CHANGE_TIMER,
  IFLA_BR_GC_TIMER,
  IFLA_BR_GROUP_ADDR,
  IFLA_BR_FDB_FLUSH,
  IFLA_BR_MCAST_ROUTER,
  IFLA_BR_MCAST_SNOOPING,
  IFLA_BR_MCAST_QUERY_USE_IFADDR,
  IFLA_BR_MCAST_QUERIER,
  IFLA_BR_MCAST_HASH_ELASTICITY,
  IFLA_BR_MCAST_HASH_MAX,
  IFLA_BR_MCAST_LAST_MEMBER_CNT,
  IFLA_BR_MCAST_STARTUP_QUERY_CNT,
  IFLA_BR_MCAST_LAST_MEMBER_INTVL,
  IFLA_BR_MCAST_MEMBERSHIP_INTVL,
  IFLA_BR_MCAST_QUERIER_INTVL,
  IFLA_BR_MCAST_QUERY_INTVL,
  IFLA_BR_MCAST_QUERY_RESPONSE_INTVL,
  IFLA_BR_MCAST_STARTUP_QUERY_INTVL,
  IFLA_BR_NF_CALL_IPTABLES,
  IFLA_BR_NF_CALL_IP6TABLES,
  IFLA_BR_NF_CALL_ARPTABLES,
  IFLA_BR_VLAN_DEFAULT_PVID,
  IFLA_BR_MAX = IFLA_BR_VLAN_DEFAULT_PVID
};
static_assert(IFLA_BR_MAX == 39);

constexpr netlink_attr_policy br_policy[IFLA_BR_MAX + 1] = {
    [0] = {},
    [IFLA_BR_FORWARD_DELAY] = {NLA_U32, 0},
    [IFLA_BR_HELLO_TIME] = {NLA_U32, 0},
    [IFLA_BR_MAX_AGE] = {NLA_U32, 0},
    [IFLA_BR_AGEING_TIME] = {NLA_U32, 0},
    [IFLA_BR_STP_STATE] = {NLA_U32, 0},
    [IFLA_BR_PRIORITY] = {NLA_U16, 0},
    [IFLA_BR_VLAN_FILTERING] = {NLA_U8, 0},
    [IFLA_BR_VLAN_PROTOCOL] = {NLA_U16, 0},
    [IFLA_BR_GROUP_FWD_MASK] = {NLA_U16, 0},
    [IFLA_BR_ROOT_ID] = {},
    [IFLA_BR_BRIDGE_ID] = {},
    [IFLA_BR_ROOT_PORT] = {},
    [IFLA_BR_ROOT_PATH_COST] = {},
    [IFLA_BR_TOPOLOGY_CHANGE] = {},
    [IFLA_BR_TOPOLOGY_CHANGE_DETECTED] = {},
    [IFLA_BR_HELLO_TIMER] = {},
    [IFLA_BR_TCN_TIMER] = {},
    [IFLA_BR_TOPOLOGY_CHANGE_TIMER] = {},
    [IFLA_BR_GC_TIMER] = {},
    [IFLA_BR_GROUP_ADDR] = {NLA_BINARY, 6},
    [IFLA_BR_FDB_FLUSH] = {},
    [IFLA_BR_MCAST_ROUTER] = {NLA_U8, 0},
    [IFLA_BR_MCAST_SNOOPING] = {NLA_U8, 0},
    [IFLA_BR_MCAST_QUERY_USE_IFADDR] = {NLA_U8, 0},
    [IFLA_BR_MCAST_QUERIER] = {NLA_U8, 0},
    [IFLA_BR_MCAST_HASH_ELASTICITY] = {NLA_U32, 0},
    [IFLA_BR_MCAST_HASH_MAX] = {NLA_U32, 0},
    [IFLA_BR_MCAST_LAST_MEMBER_CNT] = {NLA_U32, 0},
    [IFLA_BR_MCAST_STARTUP_QUERY_CNT] = {NLA_U32, 0},
    [IFLA_BR_MCAST_LAST_MEMBER_INTVL] = {NLA_U64, 0},
    [IFLA_BR_MCAST_MEMBERSHIP_INTVL] = {NLA_U64, 0},
    [IFLA_BR_MCAST_QUERIER_INTVL] = {NLA_U64, 0},
    [IFLA_BR_MCAST_QUERY_INTVL] = {NLA_U64, 0},
    [IFLA_BR_MCAST_QUERY_RESPONSE_INTVL] = {NLA_U64, 0},
    [IFLA_BR_MCAST_STARTUP_QUERY_INTVL] = {NLA_U64, 0},
    [IFLA_BR_NF_CALL_IPTABLES] = {NLA_U8, 0},
    [IFLA_BR_NF_CALL_IP6TABLES] = {NLA_U8, 0},
    [IFLA_BR_NF_CALL_ARPTABLES] = {NLA_U8, 0},
    [IFLA_BR_VLAN_DEFAULT_PVID] = {NLA_U16, 0},
};

constexpr netlink_attr_policy br_port_policy[IFLA_BRPORT_MAX + 1] = {
    [0] = {},
    [IFLA_BRPORT_STATE] = {NLA_U8, 0},
    [IFLA_BRPORT_PRIORITY] = {NLA_U16, 0},
    [IFLA_BRPORT_COST] = {NLA_U32, 0},
    [IFLA_BRPORT_MODE] = {NLA_U8, 0},
    [IFLA_BRPORT_GUARD] = {NLA_U8, 0},
    [IFLA_BRPORT_PROTECT] = {NLA_U8, 0},
    [IFLA_BRPORT_FAST_LEAVE] = {NLA_U8, 0},
    [IFLA_BRPORT_LEARNING] = {NLA_U8, 0},
    [IFLA_BRPORT_UNICAST_FLOOD] = {NLA_U8, 0},
    [IFLA_BRPORT_PROXYARP] = {NLA_U8, 0},
    [IFLA_BRPORT_LEARNING_SYNC] = {},
    [IFLA_BRPORT_PROXYARP_WIFI] = {NLA_U8, 0},
    [IFLA_BRPORT_ROOT_ID] = {},
    [IFLA_BRPORT_BRIDGE_ID] = {},
    [IFLA_BRPORT_DESIGNATED_PORT] = {},
    [IFLA_BRPORT_DESIGNATED_COST] = {},
    [IFLA_BRPORT_ID] = {},
    [IFLA_BRPORT_NO] = {},
    [IFLA_BRPORT_TOPOLOGY_CHANGE_ACK] = {},
    [IFLA_BRPORT_CONFIG_PENDING] = {},
    [IFLA_BRPORT_MESSAGE_AGE_TIMER] = {},
    [IFLA_BRPORT_FORWARD_DELAY_TIMER] = {},
    [IFLA_BRPORT_HOLD_TIMER] = {},
    [IFLA_BRPORT_FLUSH] = {},
    [IFLA_BRPORT_MULTICAST_ROUTER] = {NLA_U8, 0},
};

netlink_attr *find_attr(const nlmsghdr *nlh, int type) {
  return nla_find(nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)), type);
}

constexpr size_t BR_LINK_INFO_SIZE = 340, BR_PORT_INFO_SIZE = 204, BR_PORT_NOTIFY_SIZE = 332;

int put_bool_flag(skbuff *skb, int type, const br_port *p, u32 mask) {
  return nla_put_u8(skb, type, (p->flags & mask) ? 1 : 0);
}

int br_port_put_attrs(skbuff *skb, const br_port *p) {
  if (nla_put_u8(skb, IFLA_BRPORT_STATE, p->state) || nla_put_u16(skb, IFLA_BRPORT_PRIORITY, p->priority) ||
      nla_put_u32(skb, IFLA_BRPORT_COST, p->path_cost) || put_bool_flag(skb, IFLA_BRPORT_MODE, p, BR_HAIRPIN_MODE) ||
      put_bool_flag(skb, IFLA_BRPORT_GUARD, p, BR_BPDU_GUARD) ||
      put_bool_flag(skb, IFLA_BRPORT_PROTECT, p, BR_ROOT_BLOCK) ||
      put_bool_flag(skb, IFLA_BRPORT_FAST_LEAVE, p, BR_MULTICAST_FAST_LEAVE) ||
      put_bool_flag(skb, IFLA_BRPORT_LEARNING, p, BR_LEARNING) ||
      put_bool_flag(skb, IFLA_BRPORT_UNICAST_FLOOD, p, BR_FLOOD) ||
      put_bool_flag(skb, IFLA_BRPORT_PROXYARP, p, BR_PROXYARP) ||
      put_bool_flag(skb, IFLA_BRPORT_PROXYARP_WIFI, p, BR_PROXYARP_WIFI) ||
      nla_put(skb, IFLA_BRPORT_ROOT_ID, 8, &p->designated_root) ||
      nla_put(skb, IFLA_BRPORT_BRIDGE_ID, 8, &p->designated_bridge) ||
      nla_put_u16(skb, IFLA_BRPORT_DESIGNATED_PORT, p->designated_port) ||
      nla_put_u16(skb, IFLA_BRPORT_DESIGNATED_COST, (u16)p->designated_cost) ||
      nla_put_u16(skb, IFLA_BRPORT_ID, p->port_id_) || nla_put_u16(skb, IFLA_BRPORT_NO, p->port_no) ||
      nla_put_u8(skb, IFLA_BRPORT_TOPOLOGY_CHANGE_ACK, p->topology_change_ack) ||
      nla_put_u8(skb, IFLA_BRPORT_CONFIG_PENDING, p->config_pending) ||
      nla_put_u64(skb, IFLA_BRPORT_MESSAGE_AGE_TIMER, br_timer_remaining(&p->message_age_timer)) ||
      nla_put_u64(skb, IFLA_BRPORT_FORWARD_DELAY_TIMER, br_timer_remaining(&p->forward_delay_timer)) ||
      nla_put_u64(skb, IFLA_BRPORT_HOLD_TIMER, br_timer_remaining(&p->hold_timer)) ||
      nla_put_u8(skb, IFLA_BRPORT_MULTICAST_ROUTER, p->multicast_router))
    return -EMSGSIZE;
  return 0;
}

int br_fill_ifinfo(skbuff *skb, const br_port *port, u32 pid, u32 seq, int event, unsigned flags,
                   const net_device *dev) {
  if (skb_tailroom(skb) < 32) return -EMSGSIZE;
  const br_bridge *br = port ? port->br : br_of(dev);
  nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(ifinfomsg), (int)flags);
  if (!nlh) return -EMSGSIZE;
  ifinfomsg *hdr = (ifinfomsg *)nlmsg_data(nlh);
  hdr->ifi_family = PF_BRIDGE;
  hdr->__ifi_pad = 0;
  hdr->ifi_type = dev->type;
  hdr->ifi_index = dev->ifindex;
  hdr->ifi_flags = dev_get_flags(dev);
  hdr->ifi_change = 0;
  u8 operstate = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
  int iflink = dev_get_iflink(dev);
  if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MASTER, (u32)br->dev->ifindex) ||
      nla_put_u32(skb, IFLA_MTU, dev->mtu) || nla_put_u8(skb, IFLA_OPERSTATE, operstate) ||
      (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
      (dev->ifindex != iflink && nla_put_u32(skb, IFLA_LINK, (u32)iflink)))
    goto fail;
  if (event == RTM_NEWLINK && port) {
    netlink_attr *nest = nla_nest_start(skb, IFLA_PROTINFO | NLA_F_NESTED);
    if (!nest || br_port_put_attrs(skb, port) < 0) goto fail;
    nla_nest_end(skb, nest);
  }
  nlmsg_end(skb, nlh);
  return 0;
fail:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

void set_flag(br_port *p, netlink_attr *tb[], int attr, u32 mask) {
  if (!tb[attr]) return;
  if (nla_get_u8(tb[attr])) p->flags |= mask;
  else p->flags &= ~mask;
}

int br_port_set_attrs(br_port *p, netlink_attr *tb[]) {
  u32 old_flags = p->flags;
  set_flag(p, tb, IFLA_BRPORT_MODE, BR_HAIRPIN_MODE);
  set_flag(p, tb, IFLA_BRPORT_GUARD, BR_BPDU_GUARD);
  set_flag(p, tb, IFLA_BRPORT_FAST_LEAVE, BR_MULTICAST_FAST_LEAVE);
  set_flag(p, tb, IFLA_BRPORT_PROTECT, BR_ROOT_BLOCK);
  set_flag(p, tb, IFLA_BRPORT_LEARNING, BR_LEARNING);
  set_flag(p, tb, IFLA_BRPORT_UNICAST_FLOOD, BR_FLOOD);
  set_flag(p, tb, IFLA_BRPORT_PROXYARP, BR_PROXYARP);
  set_flag(p, tb, IFLA_BRPORT_PROXYARP_WIFI, BR_PROXYARP_WIFI);
  int err;
  if (tb[IFLA_BRPORT_COST] && (err = br_set_port_path_cost(p, nla_get_u32(tb[IFLA_BRPORT_COST])))) return err;
  if (tb[IFLA_BRPORT_PRIORITY] && (err = br_set_port_priority(p, nla_get_u16(tb[IFLA_BRPORT_PRIORITY]))))
    return err;
  if (tb[IFLA_BRPORT_STATE] && (err = br_port_request_state(p, nla_get_u8(tb[IFLA_BRPORT_STATE])))) return err;
  if (tb[IFLA_BRPORT_FLUSH]) br_fdb_delete_port_entries(p->br, p, 0, false);
  if (tb[IFLA_BRPORT_MULTICAST_ROUTER] &&
      (err = br_multicast_set_port_router(p, nla_get_u8(tb[IFLA_BRPORT_MULTICAST_ROUTER]))))
    return err;
  br_port_flags_changed(p, old_flags ^ p->flags);
  return 0;
}

enum afspec_cmd { RTM_SETLINK_CMD, RTM_DELLINK_CMD };

int br_vlan_entry_request(afspec_cmd cmd) { return cmd == RTM_SETLINK_CMD ? -EOPNOTSUPP : 0; }

int br_afspec_walk(const netlink_attr *af_spec, afspec_cmd cmd) {
  const netlink_attr *attr;
  int rem;
  bool have_begin = false;
  u16 begin_vid = 0, begin_flags = 0;
  nla_for_each_attr (attr, (const netlink_attr *)nla_data(af_spec), nla_len(af_spec), rem) {
    if (nla_type(attr) != IFLA_BRIDGE_VLAN_INFO) continue;
    if (nla_len(attr) != 4) return -EINVAL;
    u16 flags, vid16;
    memcpy(&flags, nla_data(attr), 2);
    memcpy(&vid16, (const u8 *)nla_data(attr) + 2, 2);
    s16 vid = (s16)vid16;
    if (vid < 1 || vid > 4094) return -EINVAL;
    if (flags & BRIDGE_VLAN_INFO_RANGE_BEGIN) {
      if (have_begin || (flags & BRIDGE_VLAN_INFO_PVID)) return -EINVAL;
      have_begin = true;
      begin_vid = (u16)vid;
      begin_flags = flags;
      continue;
    }
    if (have_begin) {
      if (!(flags & BRIDGE_VLAN_INFO_RANGE_END) || (u16)vid <= begin_vid) return -EINVAL;
      (void)begin_flags;
      for (unsigned v = begin_vid; v <= (unsigned)vid; v++) {
        int err = br_vlan_entry_request(cmd);
        if (err) return err;
      }
      have_begin = false;
      continue;
    }
    int err = br_vlan_entry_request(cmd);
    if (err) return err;
  }
  return 0;
}

int br_link_validate(netlink_attr *tb[], netlink_attr *[]) {
  if (tb[IFLA_ADDRESS]) {
    if (nla_len(tb[IFLA_ADDRESS]) != 6) return -EINVAL;
    if (!is_valid_ether_addr((const u8 *)nla_data(tb[IFLA_ADDRESS]))) return -EADDRNOTAVAIL;
  }
  return 0;
}

int br_link_change(net_device *dev, netlink_attr *[], netlink_attr *data[]) {
  br_bridge *br = br_of(dev);
  if (!data) return 0;
  int err;
  if (data[IFLA_BR_FORWARD_DELAY] && (err = br_set_forward_delay(br, nla_get_u32(data[IFLA_BR_FORWARD_DELAY]))))
    return err;
  if (data[IFLA_BR_HELLO_TIME] && (err = br_set_hello_time(br, nla_get_u32(data[IFLA_BR_HELLO_TIME])))) return err;
  if (data[IFLA_BR_MAX_AGE] && (err = br_set_max_age(br, nla_get_u32(data[IFLA_BR_MAX_AGE])))) return err;
  if (data[IFLA_BR_AGEING_TIME] && (err = br_set_ageing_time(br, nla_get_u32(data[IFLA_BR_AGEING_TIME]))))
    return err;
  if (data[IFLA_BR_STP_STATE]) br_stp_set_mode(br, nla_get_u32(data[IFLA_BR_STP_STATE]));
  if (data[IFLA_BR_PRIORITY]) br_set_bridge_priority(br, nla_get_u16(data[IFLA_BR_PRIORITY]));
  if (data[IFLA_BR_VLAN_FILTERING]) return -EOPNOTSUPP;
  if (data[IFLA_BR_GROUP_FWD_MASK]) {
    u16 mask = nla_get_u16(data[IFLA_BR_GROUP_FWD_MASK]);
    if (mask & 0x7) return -EINVAL;
    br->group_fwd_mask = mask;
  }
  if (data[IFLA_BR_GROUP_ADDR]) {
    if (nla_len(data[IFLA_BR_GROUP_ADDR]) != 6) return -EINVAL;
    const u8 *a = (const u8 *)nla_data(data[IFLA_BR_GROUP_ADDR]);
    if (!br_is_link_local(a)) return -EINVAL;
    if (a[5] == 1 || a[5] == 2 || a[5] == 3) return -EINVAL;
    {
      br_lock_guard g(br);
      memcpy(br->group_addr, a, 6);
    }
    br->group_addr_set = true;
  }
  if (data[IFLA_BR_FDB_FLUSH]) br_fdb_flush(br);
  if (data[IFLA_BR_MCAST_ROUTER] && (err = br_multicast_set_router(br, nla_get_u8(data[IFLA_BR_MCAST_ROUTER]))))
    return err;
  if (data[IFLA_BR_MCAST_SNOOPING] && (err = br_multicast_toggle(br, nla_get_u8(data[IFLA_BR_MCAST_SNOOPING]))))
    return err;
  if (data[IFLA_BR_MCAST_QUERY_USE_IFADDR]) {
    if (nla_get_u8(data[IFLA_BR_MCAST_QUERY_USE_IFADDR])) br->mc_flags |= BR_MC_QUERY_USE_IFADDR;
    else br->mc_flags &= (u8)~BR_MC_QUERY_USE_IFADDR;
  }
  if (data[IFLA_BR_MCAST_QUERIER] &&
      (err = br_multicast_set_querier(br, nla_get_u8(data[IFLA_BR_MCAST_QUERIER]))))
    return err;
  if (data[IFLA_BR_MCAST_HASH_ELASTICITY])
    br->hash_elasticity = nla_get_u32(data[IFLA_BR_MCAST_HASH_ELASTICITY]);
  if (data[IFLA_BR_MCAST_HASH_MAX] &&
      (err = br_multicast_set_hash_max(br, nla_get_u32(data[IFLA_BR_MCAST_HASH_MAX]))))
    return err;
  if (data[IFLA_BR_MCAST_LAST_MEMBER_CNT])
    br->multicast_last_member_count = nla_get_u32(data[IFLA_BR_MCAST_LAST_MEMBER_CNT]);
  if (data[IFLA_BR_MCAST_STARTUP_QUERY_CNT])
    br->multicast_startup_query_count = nla_get_u32(data[IFLA_BR_MCAST_STARTUP_QUERY_CNT]);
  unsigned long *intervals[] = {&br->multicast_last_member_interval,    &br->multicast_membership_interval,
                                &br->multicast_querier_interval,        &br->multicast_query_interval,
                                &br->multicast_query_response_interval, &br->multicast_startup_query_interval};
  for (int i = 0; i < 6; i++) {
    netlink_attr *a = data[IFLA_BR_MCAST_LAST_MEMBER_INTVL + i];
    if (!a) continue;
    u32 words[2];
    memcpy(words, nla_data(a), 8);
    // The low half of the big-endian 64-bit value is the second word.
    *intervals[i] = words[1];
  }
  if (data[IFLA_BR_NF_CALL_IPTABLES]) br->nf_call_iptables = nla_get_u8(data[IFLA_BR_NF_CALL_IPTABLES]) != 0;
  if (data[IFLA_BR_NF_CALL_IP6TABLES]) br->nf_call_ip6tables = nla_get_u8(data[IFLA_BR_NF_CALL_IP6TABLES]) != 0;
  if (data[IFLA_BR_NF_CALL_ARPTABLES]) br->nf_call_arptables = nla_get_u8(data[IFLA_BR_NF_CALL_ARPTABLES]) != 0;
  return 0;
}

int br_link_create(net_namespace *, net_device *dev, netlink_attr *tb[], netlink_attr *data[]) {
  br_bridge *br = br_of(dev);
  if (tb[IFLA_ADDRESS]) {
    br_lock_guard g(br);
    br_set_bridge_addr(br, (const u8 *)nla_data(tb[IFLA_ADDRESS]));
  }
  int err = br_link_change(dev, tb, data);
  if (!err) err = register_netdevice(dev);
  if (err) br_dev_unwind(dev);
  return err;
}

size_t br_link_info_size(const net_device *) { return BR_LINK_INFO_SIZE; }

int br_link_fill_info(skbuff *skb, const net_device *dev) {
  const br_bridge *br = br_of(dev);
  u16 priority = (u16)(br->bridge_id_.prio[0] << 8 | br->bridge_id_.prio[1]);
  auto interval = [](unsigned long v) { return (u64)(s64)(s32)v; };
  if (nla_put_u64(skb, IFLA_BR_HELLO_TIMER, br_timer_remaining(&br->hello_timer)) ||
      nla_put_u64(skb, IFLA_BR_TCN_TIMER, br_timer_remaining(&br->tcn_timer)) ||
      nla_put_u64(skb, IFLA_BR_TOPOLOGY_CHANGE_TIMER, br_timer_remaining(&br->topology_change_timer)) ||
      nla_put_u64(skb, IFLA_BR_GC_TIMER, br_timer_remaining(&br->gc_timer)) ||
      nla_put_u32(skb, IFLA_BR_FORWARD_DELAY, (u32)br->forward_delay) ||
      nla_put_u32(skb, IFLA_BR_HELLO_TIME, (u32)br->hello_time) ||
      nla_put_u32(skb, IFLA_BR_MAX_AGE, (u32)br->max_age) ||
      nla_put_u32(skb, IFLA_BR_AGEING_TIME, (u32)br->ageing_time) ||
      nla_put_u32(skb, IFLA_BR_STP_STATE, br->stp_enabled) || nla_put_u16(skb, IFLA_BR_PRIORITY, priority) ||
      nla_put_u8(skb, IFLA_BR_VLAN_FILTERING, 0) || nla_put_u16(skb, IFLA_BR_GROUP_FWD_MASK, br->group_fwd_mask) ||
      nla_put(skb, IFLA_BR_BRIDGE_ID, 8, &br->bridge_id_) ||
      nla_put(skb, IFLA_BR_ROOT_ID, 8, &br->designated_root) ||
      nla_put_u16(skb, IFLA_BR_ROOT_PORT, br->root_port) ||
      nla_put_u32(skb, IFLA_BR_ROOT_PATH_COST, br->root_path_cost) ||
      nla_put_u8(skb, IFLA_BR_TOPOLOGY_CHANGE, br->topology_change) ||
      nla_put_u8(skb, IFLA_BR_TOPOLOGY_CHANGE_DETECTED, br->topology_change_detected) ||
      nla_put(skb, IFLA_BR_GROUP_ADDR, 6, br->group_addr) ||
      nla_put_u8(skb, IFLA_BR_MCAST_ROUTER, br->multicast_router) ||
      nla_put_u8(skb, IFLA_BR_MCAST_SNOOPING, !(br->mc_flags & BR_MC_DISABLED)) ||
      nla_put_u8(skb, IFLA_BR_MCAST_QUERY_USE_IFADDR, (br->mc_flags & BR_MC_QUERY_USE_IFADDR) ? 1 : 0) ||
      nla_put_u8(skb, IFLA_BR_MCAST_QUERIER, (br->mc_flags & BR_MC_QUERIER) ? 1 : 0) ||
      nla_put_u32(skb, IFLA_BR_MCAST_HASH_ELASTICITY, br->hash_elasticity) ||
      nla_put_u32(skb, IFLA_BR_MCAST_HASH_MAX, br->hash_max) ||
      nla_put_u32(skb, IFLA_BR_MCAST_LAST_MEMBER_CNT, br->multicast_last_member_count) ||
      nla_put_u32(skb, IFLA_BR_MCAST_STARTUP_QUERY_CNT, br->multicast_startup_query_count) ||
      nla_put_u64(skb, IFLA_BR_MCAST_LAST_MEMBER_INTVL, interval(br->multicast_last_member_interval)) ||
      nla_put_u64(skb, IFLA_BR_MCAST_MEMBERSHIP_INTVL, interval(br->multicast_membership_interval)) ||
      nla_put_u64(skb, IFLA_BR_MCAST_QUERIER_INTVL, interval(br->multicast_querier_interval)) ||
      nla_put_u64(skb, IFLA_BR_MCAST_QUERY_INTVL, interval(br->multicast_query_interval)) ||
      nla_put_u64(skb, IFLA_BR_MCAST_QUERY_RESPONSE_INTVL, interval(br->multicast_query_response_interval)) ||
      nla_put_u64(skb, IFLA_BR_MCAST_STARTUP_QUERY_INTVL, interval(br->multicast_startup_query_interval)) ||
      nla_put_u8(skb, IFLA_BR_NF_CALL_IPTABLES, br->nf_call_iptables) ||
      nla_put_u8(skb, IFLA_BR_NF_CALL_IP6TABLES, br->nf_call_ip6tables) ||
      nla_put_u8(skb, IFLA_BR_NF_CALL_ARPTABLES, br->nf_call_arptables))
    return -EMSGSIZE;
  return 0;
}

int br_port_link_change(net_device *, net_device *dev, netlink_attr *[], netlink_attr *data[]) {
  if (!data) return 0;
  br_port *p = br_port_get_rtnl(dev);
  if (!p) return -EINVAL;
  br_lock_guard g(p->br);
  return br_port_set_attrs(p, data);
}

size_t br_port_info_size(const net_device *, const net_device *) { return BR_PORT_INFO_SIZE; }

int br_port_link_fill(skbuff *skb, const net_device *, const net_device *dev) {
  const br_port *p = br_port_get_rtnl(dev);
  return p ? br_port_put_attrs(skb, p) : 0;
}

size_t br_af_info_size(const net_device *, u32) { return 0; }

rtnl_af_ops br_af_ops = {.family = PF_BRIDGE, .get_link_af_size = br_af_info_size};

}  // namespace

rtnl_link_ops br_link_ops = {
    .kind = "bridge",
    .priv_size = sizeof(br_bridge),
    .setup = br_dev_setup,
    .maxtype = IFLA_BR_MAX,
    .policy = br_policy,
    .validate = br_link_validate,
    .newlink = br_link_create,
    .changelink = br_link_change,
    .dellink = br_bridge_delete,
    .get_size = br_link_info_size,
    .fill_info = br_link_fill_info,
    .slave_maxtype = IFLA_BRPORT_MAX,
    .slave_policy = br_port_policy,
    .slave_changelink = br_port_link_change,
    .get_slave_size = br_port_info_size,
    .fill_slave_info = br_port_link_fill,
};

int br_port_request_state(br_port *p, u8 state) {
  if (state > BR_STATE_BLOCKING) return -EINVAL;
  if (p->br->stp_enabled == BR_KERNEL_STP) return -EBUSY;
  if (!netif_running(p->dev) || (!br_oper_up(p->dev) && state != BR_STATE_DISABLED)) return -ENETDOWN;
  br_port_set_state(p, state);
  br_port_log_state(p);
  br_port_state_update(p->br);
  return 0;
}

void br_port_link_notify(int type, br_port *p) {
  if (!p) return;
  net_namespace *net = dev_net(p->dev);
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(BR_PORT_NOTIFY_SIZE - 16, GFP_ATOMIC);
  if (skb) {
    err = br_fill_ifinfo(skb, p, 0, 0, type, 0, p->dev);
    if (err >= 0) {
      rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
      return;
    }
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
  }
  rtnl_set_sk_err(net, RTNLGRP_LINK, err);
}

int br_af_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags) {
  br_port *p = br_port_get_rtnl(dev);
  if (!p && !(filter_mask & (RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED))) return 0;
  if (!p && !br_is_bridge(dev)) return 0;
  return br_fill_ifinfo(skb, p, pid, seq, RTM_NEWLINK, (unsigned)nlflags, dev);
}

int br_af_setlink(net_device *dev, nlmsghdr *nlh, u16) {
  netlink_attr *protinfo = find_attr(nlh, IFLA_PROTINFO);
  netlink_attr *afspec = find_attr(nlh, IFLA_AF_SPEC);
  if (!protinfo && !afspec) return 0;
  br_port *p = br_port_get_rtnl(dev);
  if (!p && !afspec) return -EINVAL;
  int err;
  if (p && protinfo) {
    if (protinfo->nla_type & NLA_F_NESTED) {
      netlink_attr *tb[IFLA_BRPORT_MAX + 1];
      err = nla_parse(tb, IFLA_BRPORT_MAX, (const netlink_attr *)nla_data(protinfo), nla_len(protinfo),
                      br_port_policy);
      if (err) return err;
      br_lock_guard g(p->br);
      err = br_port_set_attrs(p, tb);
    } else {
      if (nla_len(protinfo) < 1) return -EINVAL;
      br_lock_guard g(p->br);
      err = br_port_request_state(p, nla_get_u8(protinfo));
    }
    if (err) return err;
  }
  if (afspec) {
    err = br_afspec_walk(afspec, RTM_SETLINK_CMD);
    if (err) return err;
  }
  br_port_link_notify(RTM_NEWLINK, p);
  return 0;
}

int br_af_dellink(net_device *dev, nlmsghdr *nlh, u16) {
  netlink_attr *afspec = find_attr(nlh, IFLA_AF_SPEC);
  if (!afspec) return 0;
  br_port *p = br_port_get_rtnl(dev);
  if (!p && !br_is_bridge(dev)) return -EINVAL;
  int err = br_afspec_walk(afspec, RTM_DELLINK_CMD);
  if (err) return err;
  br_port_link_notify(RTM_NEWLINK, p);
  return 0;
}

int br_netlink_init() {
  br_mdb_init();
  int err = rtnl_af_register(&br_af_ops);
  if (err) goto out;
  err = rtnl_link_register(&br_link_ops);
  if (err) goto out_af;
  return 0;
out_af:
  rtnl_af_unregister(&br_af_ops);
out:
  br_mdb_uninit();
  return err;
}

void br_netlink_fini() {
  br_mdb_uninit();
  rtnl_link_unregister(&br_link_ops);
  rtnl_af_unregister(&br_af_ops);
}
