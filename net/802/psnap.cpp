// The SNAP demultiplexer on SAP 0xAA: frames go to the client that
// registered their 5-byte protocol identifier.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/llc.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

// Routes frames between the 802.2 SNAP access point and the clients on snap_list, each keyed by a
// 5-byte identifier. snap_init opens the access point with snap_rcv as its handler, which looks
// the client up inside an RCU read section. Registration and removal change the list with bottom
// halves off. Sending goes the other way, through the request hook that register_snap_client sets
// to snap_request.
static LIST_HEAD(snap_list);
static llc_sap *snap_sap;

static datalink_client *find_snap_client(const u8 *desc) {
  datalink_client *p;
  list_for_each_entry_rcu (p, &snap_list, node)
    if (!memcmp(p->type, desc, 5)) return p;
  return nullptr;
}

static int snap_rcv(skbuff *skb, net_device *dev, packet_handler *, net_device *orig_dev) {
  static packet_handler snap_packet_type = {
      .type = cpu_to_be16(ETH_P_SNAP), .dev = nullptr, .func = nullptr, .id_match = nullptr,
      .af_packet_priv = nullptr, .list = {}};
  if (!pskb_may_pull(skb, 5)) goto drop;
  {
    rcu_read_guard r;
    datalink_client *proto = find_snap_client(skb->head + skb->transport_header);
    if (proto) {
      // The transport offset and the data start move together, so the client finds its own header
      // at both.
      skb->transport_header = (u16)(skb->transport_header + 5);
      skb_pull_rcsum(skb, 5);
      return proto->rcvfunc(skb, dev, &snap_packet_type, orig_dev);
    }
  }
drop:
  kfree_skb(skb);
  return 1;
}

static int snap_request(datalink_client *dl, skbuff *skb, const u8 *dest) {
  memcpy(skb_push(skb, 5), dl->type, 5);
  llc_build_and_send_ui_pkt(snap_sap, skb, dest, snap_sap->laddr.lsap);
  return 0;
}

static int snap_init() {
  snap_sap = llc_sap_open(LLC_SAP_SNAP, snap_rcv);
  if (!snap_sap) {
    printk(KERN_CRIT "SNAP - unable to register with 802.2\n");
    return -EBUSY;
  }
  return 0;
}
device_initcall(snap_init);

datalink_client *register_snap_client(const u8 *desc, llc_rcv_fn rcvfunc) {
  bh_guard g;
  if (find_snap_client(desc)) return nullptr;
  // Bottom halves are off here, so the allocation must not sleep.
  auto *proto = (datalink_client *)kmalloc(sizeof(datalink_client), GFP_ATOMIC);
  if (!proto) return nullptr;
  memset(proto, 0, sizeof(*proto));
  memcpy(proto->type, desc, 5);
  proto->rcvfunc = rcvfunc;
  proto->header_length = 5 + 3;
  proto->request = snap_request;
  list_add_rcu(&proto->node, &snap_list);
  return proto;
}

void unregister_snap_client(datalink_client *proto) {
  {
    bh_guard g;
    list_del_rcu(&proto->node);
  }
  // A receiver may still hold the record inside its read section; it can be freed only once those
  // sections have ended.
  synchronize_net();
  kfree(proto);
}
