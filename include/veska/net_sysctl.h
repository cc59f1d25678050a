// /proc/sys/net: per-namespace sysctl tables with administrator-friendly
// permissions, and the net.core settings.
#pragma once
#include <veska/net_namespace.h>
#include <veska/ratelimit.h>
#include <veska/sysctl.h>

[[nodiscard]] sysctl_table_header *register_net_sysctl(net_namespace *net, const char *path, sysctl_table *table);
void unregister_net_sysctl_table(sysctl_table_header *header);
int net_ctl_permissions(sysctl_table_header *head, sysctl_table *table);
// Called by the socket layer's start-up: /proc/sys/net and its root.
[[nodiscard]] int net_sysctl_init();
extern sysctl_root net_sysctl_root;

int set_default_qdisc(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
int proc_do_rss_key(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);

// The settings of net.core, read by their owners.
extern int sysctl_wmem_max, sysctl_rmem_max, sysctl_wmem_default, sysctl_rmem_default;
// (dev_weight, netdev_budget, netdev_max_backlog, netdev_tstamp_prequeue,
// sysctl_max_skb_frags and the socket buffer limits are the device, buffer
// and socket code's own.)
extern int sysctl_tstamp_allow_data, sysctl_net_busy_poll;
extern int net_msg_warn;
// The listen backlog limit of the caller's namespace.
int sysctl_somaxconn_get();
extern ratelimit_window net_ratelimit_state;
