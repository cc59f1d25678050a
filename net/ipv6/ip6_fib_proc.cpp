// /proc/net/ipv6_route and /proc/net/rt6_stats. The route file walks each
// table with a walker that stays on the walker list between reads, so a
// route removed meanwhile moves it on; a changed root serial restarts the
// walk at the root passing over the routes already shown.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/ip6_route.h>
#include <veska/net_namespace.h>
#include <veska/proc_fs.h>
#include <veska/proc_net.h>
#include <veska/seq_file.h>

#include "ip6_route_internal.h"

namespace {

struct ipv6_route_iter {
  seq_net_state p;
  fib6_tree_walker w;
  loff_t skip;
  fib6_table *tbl;
  int sernum;
  bool linked;
};

int route_show(seq_file *m, void *v) {
  auto *rt = (ip6_dst *)v;
  seq_printf(m, "%pi6 %02x ", &rt->dst_key.addr, rt->dst_key.plen);
  seq_printf(m, "%pi6 %02x ", &rt->src_key.addr, rt->src_key.plen);
  if (rt->flags & RTF_GATEWAY) seq_printf(m, "%pi6", &rt->gateway);
  else seq_puts(m, "00000000000000000000000000000000");
  seq_printf(m, " %08x %08x %08x %08x %8s\n", rt->metric, (unsigned)dst_refcnt(&rt->dst), (unsigned)rt->dst.__use,
             rt->flags, rt->dst.dev ? rt->dst.dev->name : "");
  return 0;
}

int route_walk_node(fib6_tree_walker *w) {
  auto *iter = (ipv6_route_iter *)w->args;
  if (!iter->skip) return 1;
  do {
    iter->w.leaf = rt6_next(iter->w.leaf);
    iter->skip--;
    if (!iter->skip && iter->w.leaf) return 1;
  } while (iter->w.leaf);
  return 0;
}

void route_walker_drop(ipv6_route_iter *iter) {
  if (!iter->linked) return;
  bh_guard g;
  list_del(&iter->w.lh);
  iter->linked = false;
}

void route_iter_reset(ipv6_route_iter *iter) {
  route_walker_drop(iter);
  memset(&iter->w, 0, sizeof(iter->w));
  iter->w.func = route_walk_node;
  iter->w.args = iter;
  iter->w.root = &iter->tbl->tb6_root;
  iter->w.node = iter->w.root;
  iter->w.state = FWS_S;
  iter->sernum = iter->w.root->fn_sernum;
  {
    bh_guard g;
    list_add(&iter->w.lh, &fib6_walkers);
  }
  iter->linked = true;
}

fib6_table *next_table(net_namespace *net, fib6_table *tbl) {
  netns_ip6_route *r = ip6_route_net(net);
  unsigned h;
  if (tbl) {
    hlist_node *n = tbl->tb6_hlist.next;
    if (n) return hlist_entry(n, fib6_table, tb6_hlist);
    h = (tbl->tb6_id & (FIB6_TABLE_HASHSZ - 1)) + 1;
  } else {
    h = 0;
  }
  for (; h < FIB6_TABLE_HASHSZ; h++) {
    hlist_node *n = r->fib_table_hash[h].first;
    if (n) return hlist_entry(n, fib6_table, tb6_hlist);
  }
  return nullptr;
}

// The next route to show: within the node through the next links, else by
// resuming the walker, table after table.
ip6_dst *route_iter_advance(ipv6_route_iter *iter) {
  net_namespace *net = &init_net;
  while (iter->tbl) {
    if (iter->sernum != iter->w.root->fn_sernum) {
      iter->sernum = iter->w.root->fn_sernum;
      iter->w.state = FWS_S;
      iter->w.node = iter->w.root;
      WARN_ON(iter->w.skip);
      iter->w.skip = iter->w.count;
    }
    int r = fib6_walk_resume(&iter->w);
    if (r > 0) {
      ip6_dst *rt = iter->w.leaf;
      // Shown: the walker moves on to the next node when resumed.
      iter->w.leaf = nullptr;
      return rt;
    }
    route_walker_drop(iter);
    iter->tbl = next_table(net, iter->tbl);
    if (iter->tbl) route_iter_reset(iter);
  }
  return nullptr;
}

void *route_seq_start(seq_file *m, loff_t *pos) {
  auto *iter = (ipv6_route_iter *)m->private_;
  local_bh_disable();
  route_walker_drop(iter);
  iter->tbl = next_table(&init_net, nullptr);
  iter->skip = *pos;
  if (!iter->tbl) return nullptr;
  route_iter_reset(iter);
  ip6_dst *rt = route_iter_advance(iter);
  return rt;
}

void *route_seq_next(seq_file *m, void *v, loff_t *pos) {
  auto *iter = (ipv6_route_iter *)m->private_;
  auto *rt = (ip6_dst *)v;
  ++*pos;
  if (rt6_next(rt) && rt->node) return rt6_next(rt);
  return route_iter_advance(iter);
}

void route_seq_stop(seq_file *m, void *) {
  auto *iter = (ipv6_route_iter *)m->private_;
  route_walker_drop(iter);
  local_bh_enable();
}

constinit const seq_operations ipv6_route_seq_ops = {
    .start = route_seq_start, .stop = route_seq_stop, .next = route_seq_next, .show = route_show};

int ipv6_route_open(inode *ino, file *f) { return seq_open_net(ino, f, &ipv6_route_seq_ops, sizeof(ipv6_route_iter)); }

constinit const file_operations ipv6_route_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = ipv6_route_open, .release = seq_release_net};

int rt6_stats_show(seq_file *seq, void *) {
  netns_ip6_route *r = ip6_route_net(&init_net);
  const rt6_stats *s = r->rt6_stats;
  seq_printf(seq, "%04x %04x %04x %04x %04x %04x %04x\n", s->fib_nodes, s->fib_route_nodes, s->fib_rt_alloc,
             s->fib_rt_entries, s->fib_rt_cache, (unsigned)dst_entries_get_fast(&r->ip6_dst_ops),
             s->fib_discarded_routes);
  return 0;
}

int rt6_stats_open(inode *ino, file *f) { return single_open_net(ino, f, rt6_stats_show); }

constinit const file_operations rt6_stats_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = rt6_stats_open, .release = single_release_net};

}  // namespace

int fib6_proc_init(net_namespace *net) {
  if (!proc_create("ipv6_route", 0444, net->proc_net, &ipv6_route_fops)) return -ENOMEM;
  if (!proc_create("rt6_stats", 0444, net->proc_net, &rt6_stats_fops)) {
    remove_proc_entry("ipv6_route", net->proc_net);
    return -ENOMEM;
  }
  return 0;
}

void fib6_proc_exit(net_namespace *net) {
  remove_proc_entry("ipv6_route", net->proc_net);
  remove_proc_entry("rt6_stats", net->proc_net);
}
