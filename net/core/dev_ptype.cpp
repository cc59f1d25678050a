// The registry of packet handlers: taps (every protocol) and protocol
// handlers, each either global or bound to one device. Lists are read by
// the receive and transmit paths without locks; removal waits a grace
// period before the handler may go.
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>

LIST_HEAD(ptype_all);
list_head ptype_base[16];

static list_head *ptype_head(const packet_handler *pt) {
  if (pt->type == cpu_to_be16(ETH_P_ALL)) return pt->dev ? &pt->dev->ptype_all : &ptype_all;
  return pt->dev ? &pt->dev->ptype_specific : &ptype_base[be16_to_cpu(pt->type) & 15];
}

void dev_add_pack(packet_handler *pt) { list_add_rcu(&pt->list, ptype_head(pt)); }

void __dev_remove_pack(packet_handler *pt) {
  list_head *head = ptype_head(pt);
  packet_handler *p;
  list_for_each_entry (p, head, list) {
    if (p == pt) {
      list_del_rcu(&pt->list);
      return;
    }
  }
  pr_warn("dev_remove_pack: %p not found\n", pt);
}

void dev_remove_pack(packet_handler *pt) {
  __dev_remove_pack(pt);
  synchronize_net();
}
