// The offload handler registry: per link-layer protocol, in ascending
// priority. Read without locks; changed at start-up, removals wait for the
// readers.
#include <veska/dev_offload.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>

LIST_HEAD(offload_base);

void dev_add_offload(packet_offload_handler *po) {
  packet_offload_handler *elem;
  list_for_each_entry (elem, &offload_base, list)
    if (po->priority < elem->priority) break;
  list_add_rcu(&po->list, elem->list.prev);
}

void dev_remove_offload(packet_offload_handler *po) {
  bool found = false;
  packet_offload_handler *p;
  list_for_each_entry (p, &offload_base, list)
    if (p == po) {
      list_del_rcu(&po->list);
      found = true;
      break;
    }
  if (!found) pr_warn("dev_remove_offload: %p not found\n", (void *)po);
  synchronize_net();
}
