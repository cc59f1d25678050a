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
  loff_t skip;  // routes still to pass over after a fresh start
  loff_t pos;   // the file position the walker stands at
  ip6_dst *cur;  // the route handed out there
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

// The walker stops on each route to show (its current route, which
// removals move on); a node whose routes are all passed over counts as
// visited.
int route_walk_node(fib6_tree_walker *w) {
  auto *iter = (ipv6_route_iter *)w->args;
  while (iter->skip && w->leaf) {
    w->leaf = rt6_next(w->leaf);
    iter->skip--;
  }
  return w->leaf ? 1 : 0;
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

// The route the walker stands on, walking on (table after table) when it
// stands on none. A tree change that took a new serial restarts the table's
// walk, passing over the nodes already finished.
ip6_dst *route_iter_current(ipv6_route_iter *iter) {
  net_namespace *net = &init_net;
  while (iter->tbl) {
    if (iter->sernum != iter->w.root->fn_sernum) {
      iter->sernum = iter->w.root->fn_sernum;
      iter->w.state = FWS_S;
      iter->w.node = iter->w.root;
      iter->w.leaf = nullptr;
      WARN_ON(iter->w.skip);
      iter->w.skip = iter->w.count;
    }
    if (fib6_walk_resume(&iter->w) > 0) return iter->w.leaf;
    route_walker_drop(iter);
    iter->tbl = next_table(net, iter->tbl);
    if (iter->tbl) route_iter_reset(iter);
  }
  return nullptr;
}

void *route_seq_start(seq_file *m, loff_t *pos) {
  auto *iter = (ipv6_route_iter *)m->private_;
  local_bh_disable();
  // A read that continues where the last one stopped resumes the walker;
  // any other starts afresh, passing over as many routes as the position.
  if (iter->linked && *pos >= iter->pos) {
    // The walker stands on the last route handed out; the reader may have
    // taken it (and those after it the buffer held) already.
    // When that route went meanwhile, the walker was moved past it.
    if (iter->pos < *pos && iter->w.leaf != iter->cur) iter->pos++;
    ip6_dst *rt = route_iter_current(iter);
    while (rt && iter->pos < *pos) {
      iter->pos++;
      iter->w.leaf = rt6_next(iter->w.leaf);
      rt = route_iter_current(iter);
    }
    iter->cur = rt;
    return rt;
  }
  route_walker_drop(iter);
  iter->tbl = next_table(&init_net, nullptr);
  iter->skip = *pos;
  iter->pos = *pos;
  if (!iter->tbl) return nullptr;
  route_iter_reset(iter);
  iter->cur = route_iter_current(iter);
  return iter->cur;
}

void *route_seq_next(seq_file *m, void *, loff_t *pos) {
  auto *iter = (ipv6_route_iter *)m->private_;
  ++*pos;
  iter->pos = *pos;
  if (iter->w.leaf) iter->w.leaf = rt6_next(iter->w.leaf);
  iter->cur = route_iter_current(iter);
  return iter->cur;
}

void route_seq_stop(seq_file *, void *) { local_bh_enable(); }

constinit const seq_operations ipv6_route_seq_ops = {
    .start = route_seq_start, .stop = route_seq_stop, .next = route_seq_next, .show = route_show};

int ipv6_route_open(inode *ino, file *f) { return seq_open_net(ino, f, &ipv6_route_seq_ops, sizeof(ipv6_route_iter)); }

// The walker stays on the walker list between reads; it leaves with the file.
int ipv6_route_release(inode *ino, file *f) {
  auto *seq = (seq_file *)f->private_data;
  route_walker_drop((ipv6_route_iter *)seq->private_);
  return seq_release_net(ino, f);
}

constinit const file_operations ipv6_route_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = ipv6_route_open, .release = ipv6_route_release};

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
