// net.core: the global settings of the network core and the per-namespace
// listen backlog limit.
#include <veska/ethtool.h>
#include <veska/pkt_sched.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/net_sysctl.h>
#include <veska/netdevice.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/nsproxy.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>

// Serves the net/core sysctl directory from two tables. net_core_table points at global variables
// and is registered once at start-up; netns_core_table holds the listen backlog limit, whose value
// lives in each net_namespace. The namespace init hook sets the default and registers a table
// aimed at that value, and the exit hook undoes this. Two entries have handlers of their own,
// which pass a string in a stack buffer through proc_dostring().
int sysctl_tstamp_allow_data = 1;
int sysctl_net_busy_poll;
int net_msg_warn;

// Bounds are passed by address in extra1 and extra2, so they must be objects that live as long as
// the tables.
static int zero;
static int one = 1;
static int max_skb_frags = 17;
// Below these a socket could not hold one full-sized segment.
static int min_sndbuf = 4480;
static int min_rcvbuf = 2240;

// Works through a temporary table whose data is the local id. The current name is filled in first,
// which serves reads; a write replaces it, and only a successful copy is passed to
// qdisc_set_default(), so a failed one leaves the default alone.
int set_default_qdisc(sysctl_table *, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  char id[16];
  sysctl_table tbl = {.procname = nullptr, .data = id, .maxlen = sizeof(id), .mode = 0, .child = nullptr,
                      .proc_handler = nullptr, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr};
  qdisc_get_default(id, sizeof(id));
  int ret = proc_dostring(&tbl, write, ubuf, lenp, ppos);
  if (write && ret == 0) ret = qdisc_set_default(id);
  return ret;
}

int proc_do_rss_key(sysctl_table *, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  constexpr int key_len = NETDEV_RSS_KEY_LEN;
  // Three characters for each byte: two hex digits and a colon, with the terminating zero in place
  // of the last colon. A byte 0x3f in the middle becomes "3f:".
  char buf[key_len * 3];
  static constexpr char hex[] = "0123456789abcdef";
  u8 key[key_len];
  netdev_rss_key_fill(key, sizeof key);
  for (int i = 0; i < key_len; i++) {
    u8 b = key[i];
    buf[i * 3] = hex[b >> 4];
    buf[i * 3 + 1] = hex[b & 15];
    buf[i * 3 + 2] = i == key_len - 1 ? 0 : ':';
  }
  sysctl_table fake = {.procname = nullptr, .data = buf, .maxlen = sizeof(buf), .mode = 0, .child = nullptr,
                       .proc_handler = nullptr, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr};
  return proc_dostring(&fake, write, ubuf, lenp, ppos);
}

#define NET_INT(n, d, h) \
  {.procname = n, .data = &d, .maxlen = sizeof(int), .mode = 0644, .child = nullptr, .proc_handler = h, \
   .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr}
#define NET_INT_MINMAX(n, d, lo, hi)                                                                      \
  {.procname = n, .data = &d, .maxlen = sizeof(int), .mode = 0644, .child = nullptr,                       \
   .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = lo, .extra2 = hi}

// message_cost is written in seconds and stored in jiffies, so 5 becomes 5 * HZ. The empty last
// entry ends the table.
static sysctl_table net_core_table[] = {
    NET_INT_MINMAX("wmem_max", sysctl_wmem_max, &min_sndbuf, nullptr),
    NET_INT_MINMAX("rmem_max", sysctl_rmem_max, &min_rcvbuf, nullptr),
    NET_INT_MINMAX("wmem_default", sysctl_wmem_default, &min_sndbuf, nullptr),
    NET_INT_MINMAX("rmem_default", sysctl_rmem_default, &min_rcvbuf, nullptr),
    NET_INT("dev_weight", dev_weight, proc_dointvec),
    NET_INT("netdev_max_backlog", netdev_max_backlog, proc_dointvec),
    {.procname = "netdev_rss_key", .data = nullptr, .maxlen = 0, .mode = 0444, .child = nullptr,
     .proc_handler = proc_do_rss_key, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    NET_INT("netdev_tstamp_prequeue", netdev_tstamp_prequeue, proc_dointvec),
    NET_INT("message_cost", net_ratelimit_state.interval, proc_dointvec_jiffies),
    NET_INT("message_burst", net_ratelimit_state.burst, proc_dointvec),
    NET_INT("optmem_max", sysctl_optmem_max, proc_dointvec),
    NET_INT_MINMAX("tstamp_allow_data", sysctl_tstamp_allow_data, &zero, &one),
    NET_INT("busy_poll", sysctl_net_busy_poll, proc_dointvec),
    NET_INT("busy_read", sysctl_net_busy_read, proc_dointvec),
    {.procname = "default_qdisc", .data = nullptr, .maxlen = 16, .mode = 0644, .child = nullptr,
     .proc_handler = set_default_qdisc, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    NET_INT("netdev_budget", netdev_budget, proc_dointvec),
    NET_INT("warnings", net_msg_warn, proc_dointvec),
    NET_INT_MINMAX("max_skb_frags", sysctl_max_skb_frags, &one, &max_skb_frags),
    {},
};

static sysctl_table netns_core_table[] = {
    {.procname = "somaxconn", .data = &init_net.core.sysctl_somaxconn, .maxlen = sizeof(int), .mode = 0644,
     .child = nullptr, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &zero, .extra2 = nullptr},
    {},
};

// A sysctl write can change the limit at any moment, hence the single marked read.
int sysctl_somaxconn_get() { return READ_ONCE(current->nsproxy->net_ns->core.sysctl_somaxconn); }

static int sysctl_core_net_init(net_namespace *net) {
  net->core.sysctl_somaxconn = 128;
  sysctl_table *tbl = netns_core_table;
  // Only the initial namespace uses the static table; others get a copy
  // pointing at their own value.
  if (net != &init_net) {
    tbl = (sysctl_table *)kmemdup(netns_core_table, sizeof(netns_core_table), GFP_KERNEL);
    if (!tbl) return -ENOMEM;
    // somaxconn must stay entry 0, because the copy is redirected by index.
    tbl[0].data = &net->core.sysctl_somaxconn;
  }
  net->core.sysctl_hdr = register_net_sysctl(net, "net/core", tbl);
  if (!net->core.sysctl_hdr) {
    if (tbl != netns_core_table) kfree(tbl);
    return -ENOMEM;
  }
  return 0;
}

static void sysctl_core_net_exit(net_namespace *net) {
  // The table pointer is read before unregistering gives up the header. A copy is freed only
  // afterwards, when the header no longer refers to it; the static table is never freed.
  sysctl_table *tbl = net->core.sysctl_hdr->ctl_table_arg;
  unregister_net_sysctl_table(net->core.sysctl_hdr);
  if (tbl && tbl != netns_core_table) kfree(tbl);
}

static pernet_ops sysctl_core_ops = {
    .list = {},
    .init = sysctl_core_net_init,
    .exit = sysctl_core_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

static int sysctl_core_init() {
  if (!register_net_sysctl(&init_net, "net/core", net_core_table)) return -ENOMEM;
  // Registration also runs the init hook for namespaces that already exist, so init_net gets its
  // default limit here.
  return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);
