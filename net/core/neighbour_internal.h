// What the neighbour files share among themselves.
#pragma once
#include <veska/dst.h>
#include <veska/neighbour.h>
#include <veska/rtnetlink.h>

struct proc_dir_entry;




void neigh_timer_fire(unsigned long arg);
void neigh_proxy_timer_fire(unsigned long arg);
void neigh_update_notify(neighbour *n);
void neigh_parms_put(neigh_parms *p);
void pneigh_ifdown(neigh_table *tbl, net_device *dev);
void pneigh_queue_purge(skb_queue *list);

void neigh_notify_msg(neighbour *n, int type, int flags);
// The table's statistics file in /proc/net/stat.
int neigh_stat_proc_create(neigh_table *tbl);
void neigh_stat_proc_remove(neigh_table *tbl);

// The route cache is the device services'.
static inline void neigh_skb_dst_force(skbuff *skb) { skb_dst_force(skb); }

// The true size of one full Ethernet frame's buffer: the unit of the
// queue-length settings given in packets.
constexpr int SKB_TRUESIZE_ETH_FRAME = 1898;
