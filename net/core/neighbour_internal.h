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

// Control-socket packets waiting on incomplete entries (neigh_wait.cpp).
// take: moves a control socket's packet about to be queued on n from the
// socket's send buffer to the table's total; whether it did. shed: drops
// the oldest waiting packets while the total is exceeded. free: the
// destructor of a waiting packet, which takes it out of the total.
bool neigh_wait_take(neighbour *n, skbuff *skb);
void neigh_wait_shed(neigh_table *tbl);
void neigh_wait_free(skbuff *skb);

// The route cache is the device services'.
static inline void neigh_skb_dst_force(skbuff *skb) { skb_dst_force(skb); }

// The true size of one full Ethernet frame's buffer: the unit of the
// queue-length settings given in packets.
constexpr int SKB_TRUESIZE_ETH_FRAME = 1898;
