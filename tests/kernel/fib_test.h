// Helpers of the FIB self-tests: tables of their own, route requests and
// lookups in a few lines.
#pragma once
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ip_fib.h>
#include <veska/net_namespace.h>
#include <veska/netlink.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>

#include "../../net/ipv4/fib_internal.h"

// The FIB is started by the IPv4 stack's start-up.
inline bool fib_started() { return fn_alias_kmem != nullptr && init_net.ipv4.fib_table_hash != nullptr; }

constexpr be32 ip4(u8 a, u8 b, u8 c, u8 d) { return be32{(u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d}; }

struct fib_route_desc {
  be32 dst;
  u8 plen;
  u8 tos = 0;
  u32 prio = 0;
  u8 type = RTN_UNICAST;
  u8 scope = RT_SCOPE_HOST;
  int oif = 0;
  be32 gw = {};
  u32 nlflags = NLM_F_CREATE;
  u32 table = 0;
};

inline fib_route_config fib_test_config(const fib_route_desc &s) {
  fib_route_config cfg = {};
  cfg.fc_dst = s.dst;
  cfg.fc_dst_len = s.plen;
  cfg.fc_tos = s.tos;
  cfg.fc_priority = s.prio;
  cfg.fc_type = s.type;
  cfg.fc_scope = s.scope;
  cfg.fc_oif = s.oif;
  cfg.fc_gw = s.gw;
  cfg.fc_nlflags = s.nlflags;
  cfg.fc_table = s.table;
  cfg.fc_protocol = 4;
  cfg.fc_nlinfo.nl_net = &init_net;
  return cfg;
}

inline int fib_test_add(fib_table *tb, const fib_route_desc &s) {
  fib_route_config cfg = fib_test_config(s);
  if (!cfg.fc_table) cfg.fc_table = tb->tb_id;
  rtnl_guard lock;
  return fib_trie_insert_route(tb, &cfg);
}

inline int fib_test_del(fib_table *tb, const fib_route_desc &s) {
  fib_route_config cfg = fib_test_config(s);
  if (!cfg.fc_table) cfg.fc_table = tb->tb_id;
  rtnl_guard lock;
  return fib_trie_delete_route(tb, &cfg);
}

inline int fib_test_lookup(fib_table *tb, be32 dst, fib_result *res, u8 tos = 0, int oif = 0) {
  flow4 fl4 = {};
  fl4.daddr = dst;
  fl4.flowi4_tos = tos;
  fl4.flowi4_oif = oif;
  rcu_read_guard rcu;
  return fib_table_lookup(tb, &fl4, res, FIB_LOOKUP_NOREF_FLAG);
}

// A table of the test's own, found by its id like any other.
inline fib_table *fib_test_table_new(u32 id) {
  rtnl_guard lock;
  return fib_table_get_or_create(&init_net, id);
}

// Removes every route of a table of the test's own and frees it.
inline void fib_test_table_destroy(fib_table *tb) {
  {
    rtnl_guard lock;
    if (tb->tb_hlist.pprev) hlist_del_rcu(&tb->tb_hlist);
    fib_trie_node *cursor = tb->tb_trie, *l;
    u32 key = 0;
    while ((l = trie_leaf_walk(&cursor, key)) != nullptr) {
      fib_alias *fa;
      hlist_for_each_entry (fa, &l->leaf, fa_list)
        if (fa->tb_id == tb->tb_id) fa->fa_info->fib_flags |= RTNH_F_DEAD;
      key = l->key + 1;
      if (!key) break;
    }
    fib_trie_flush(tb);
  }
  fib_table_free(tb);
}

#include <veska/inet.h>
#include <veska/inetdevice.h>
#include <veska/string.h>

// An address on a device, as the address layer adds it (with its routes).
inline int fib_test_add_addr(net_device *dev, const char *addr, int plen, const char *label = nullptr) {
  rtnl_guard g;
  in_device *in_dev = __in_dev_get_rtnl(dev);
  if (!in_dev) return -ENODEV;
  inet_ifaddr *ifa = inet_ifaddr_alloc();
  if (!ifa) return -ENOMEM;
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  ifa->ifa_local = ifa->ifa_address = in_aton(addr);
  ifa->ifa_prefixlen = (u8)plen;
  ifa->ifa_mask = inet_make_mask(plen);
  strscpy(ifa->ifa_label, label ? label : dev->name, IFNAMSIZ);
  inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  return inet_ifaddr_insert(ifa);
}
