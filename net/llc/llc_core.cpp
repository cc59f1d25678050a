// 802.2 service access points and the receive handler that hands 802.2
// frames to their SAP's owner and the type handlers.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/init.h>
#include <veska/llc.h>
#include <veska/sch_generic.h>
#include <veska/slab.h>
#include <veska/string.h>

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/llc/llc_core"

// Receives 802.2 frames, strips their LLC header and hands them to whoever opened the destination
// SAP, and sends UI frames from a SAP. SAPs sit on one RCU list: opening adds an entry with one
// reference, a lookup takes another, and the put that drops the last unlinks the SAP and frees it
// after a grace period. A received frame runs through llc_rcv, which holds a SAP reference while
// the SAP's own function and the type handler see the frame. The 8022 clients at the end wrap a
// SAP and the UI send in a datalink_client.
static LIST_HEAD(llc_sap_list);
// Handlers for destination types 1 (connectionless) and 2 (connection
// oriented), and for DSAP 0: plain pointer stores, cleared ones waited for.
static void (*llc_type_handlers[2])(llc_sap *sap, skbuff *skb);
static void (*llc_station_handler)(skbuff *skb);

// Takes no reference, so the result holds only while the caller's RCU read section or bottom-half
// guard lasts.
static llc_sap *__llc_sap_find(u8 sap_value) {
  llc_sap *sap;
  list_for_each_entry_rcu (sap, &llc_sap_list, node)
    if (sap->laddr.lsap == sap_value) return sap;
  return nullptr;
}

llc_sap *llc_sap_find(u8 sap_value) {
  rcu_read_guard r;
  llc_sap *sap = __llc_sap_find(sap_value);
  // A SAP whose last reference is gone is on its way out.
  if (sap && __atomic_load_n(&sap->refcnt, __ATOMIC_ACQUIRE) == 0) sap = nullptr;
  if (sap) __atomic_add_fetch(&sap->refcnt, 1, __ATOMIC_ACQ_REL);
  return sap;
}

// Dropping the last reference closes the SAP, so the caller must not touch it afterwards.
void llc_sap_put(llc_sap *sap) {
  if (__atomic_sub_fetch(&sap->refcnt, 1, __ATOMIC_ACQ_REL) == 0) llc_sap_close(sap);
}

llc_sap *llc_sap_open(u8 lsap, llc_rcv_fn func) {
  bh_guard g;
  // One owner per SAP value. The caller gets nullptr both for a taken value and for failed memory,
  // and cannot tell them apart.
  if (__llc_sap_find(lsap)) return nullptr;
  auto *sap = (llc_sap *)kzalloc(sizeof(llc_sap), GFP_ATOMIC);
  if (!sap) return nullptr;
  sap->state = LLC_SAP_STATE_ACTIVE;
  sap->refcnt = 1;
  sap->rcv_func = func;
  sap->laddr.lsap = lsap;
  for (auto &h : sap->sk_laddr_hash) INIT_HLIST_HEAD(&h);
  // Linked last, so a receive path that finds the SAP sees every field already set.
  list_add_tail_rcu(&sap->node, &llc_sap_list);
  return sap;
}

static void llc_sap_free(deferred_callback *head) { kfree(container_of(head, llc_sap, rcu)); }

void llc_sap_close(llc_sap *sap) {
  WARN_ON(sap->sk_count);
  {
    bh_guard g;
    list_del_rcu(&sap->node);
  }
  // A reader may still be standing on the unlinked entry, so the free waits for a grace period.
  // The callback form does not sleep, which lets llc_rcv drop a last reference.
  call_rcu_sched(&sap->rcu, llc_sap_free);
}

void llc_add_pack(int type, void (*handler)(llc_sap *sap, skbuff *skb)) {
  if (type == LLC_DEST_SAP || type == LLC_DEST_CONN) WRITE_ONCE(llc_type_handlers[type - 1], handler);
}

void llc_remove_pack(int type) {
  if (type == LLC_DEST_SAP || type == LLC_DEST_CONN) WRITE_ONCE(llc_type_handlers[type - 1], nullptr);
  // Sleeps until receive paths that may have loaded the old pointer are done, so this must not be
  // called from one of them.
  synchronize_net();
}

void llc_set_station_handler(void (*handler)(skbuff *skb)) {
  WRITE_ONCE(llc_station_handler, handler);
  // Only clearing waits. After swapping one handler for another, the old one may still be running
  // on return.
  if (!handler) synchronize_net();
}

// The destination type a control byte asks for.
static int llc_pdu_type(u8 ctrl) {
  if ((ctrl & 0x03) != 0x03) return LLC_DEST_CONN;  // I and S frames
  // The mask drops the two low bits, already known to be set, and the poll/final bit 0x10. SABME
  // thus matches with or without poll: 0x7F and 0x6F both give 0x6C.
  switch (ctrl & 0xEC) {
    case 0x00:  // UI
    case 0xAC:  // XID
    case 0xE0:  // TEST
      return LLC_DEST_SAP;
    case 0x6C:  // SABME
    case 0x40:  // DISC
    case 0x60:  // UA
    case 0x0C:  // DM
    case 0x84:  // FRMR
      return LLC_DEST_CONN;
    default:
      return LLC_DEST_INVALID;
  }
}

// Pulls the LLC header and trims the padding an 802.3 length field tells
// apart from the payload; false drops the frame.
static bool llc_fixup_skb(skbuff *skb) {
  if (!pskb_may_pull(skb, 3)) return false;
  u8 ctrl = skb->data[2];
  unsigned llc_len = (ctrl & 0x03) == 0x03 ? 3 : 4;
  if (!pskb_may_pull(skb, llc_len)) return false;
  skb->transport_header = (u16)(skb->transport_header + llc_len);
  skb_pull(skb, llc_len);
  if (skb->protocol == cpu_to_be16(ETH_P_802_2)) {
    // The length field follows the two 6-byte MAC addresses and counts the LLC header too. A
    // length of 38 with a 3-byte header leaves 35 bytes, so a frame padded to 46 is cut from 43 to
    // 35 after the pull.
    u16 eth_len = get_unaligned_be16(skb->head + skb->mac_header + 12);
    int data_size = (int)eth_len - (int)llc_len;
    if (data_size < 0 || !pskb_may_pull(skb, (unsigned)data_size)) return false;
    if (skb->len > (unsigned)data_size) {
      // The hardware's sum covered the padding about to go, so it no longer fits the data.
      if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
      if (pskb_trim(skb, (unsigned)data_size)) return false;
    }
  }
  return true;
}

int llc_rcv(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev) {
  // Frames addressed to another host arrive here only because the device is listening to
  // everything.
  if (skb->packet_class == PACKET_OTHERHOST) goto drop;
  skb = skb_share_check(skb, GFP_ATOMIC);
  // skb_share_check has already released the frame when it fails, so there is nothing left to
  // drop.
  if (!skb) return 1;
  {
    // The header stays readable below data after the pull.
    skb->transport_header = (u16)(skb->data - skb->head);
    if (!pskb_may_pull(skb, 3)) goto drop;
    // Both bytes are copied out now, because the fixup moves data past the header and may
    // reallocate the buffer.
    u8 dsap = skb->data[0];
    u8 ctrl = skb->data[2];
    if (!llc_fixup_skb(skb)) goto drop;
    if (dsap == LLC_SAP_NULL) {
      auto sta = READ_ONCE(llc_station_handler);
      if (!sta) goto drop;
      sta(skb);
      return 0;
    }
    llc_sap *sap = llc_sap_find(dsap);
    if (!sap) goto drop;
    int dest = llc_pdu_type(ctrl);
    // Destination types 1 and 2 map to slots 0 and 1; zero has no slot, so such a frame can only
    // go to rcv_func.
    auto rcv = dest ? READ_ONCE(llc_type_handlers[dest - 1]) : nullptr;
    if (!rcv) {
      if (sap->rcv_func) sap->rcv_func(skb, dev, pt, orig_dev);
      else kfree_skb(skb);
    } else {
      if (sap->rcv_func) {
        // Each receiver consumes its frame, so two receivers need two. If the clone fails, only
        // the type handler gets the frame.
        skbuff *cskb = skb_clone(skb, GFP_ATOMIC);
        if (cskb) sap->rcv_func(cskb, dev, pt, orig_dev);
      }
      rcv(sap, skb);
    }
    llc_sap_put(sap);
    return 0;
  }
drop:
  kfree_skb(skb);
  return 1;
}

int llc_mac_hdr_init(skbuff *skb, const u8 *sa, const u8 *da) {
  net_device *dev = skb->dev;
  if (dev->type != 1 && dev->type != 772) return -EINVAL;
  if (!dev->header_ops || !dev->header_ops->create) return 0;
  int rc = dev->header_ops->create(skb, dev, ETH_P_802_2, da, sa, skb->len);
  // A header builder returns the header length on success, which becomes 0 here; negative errors
  // pass through.
  return rc > 0 ? 0 : rc;
}

int llc_build_and_send_ui_pkt(llc_sap *sap, skbuff *skb, const u8 *dmac, u8 dsap) {
  // Pushed before the MAC header is built, so the length handed to create includes these 3 bytes:
  // 35 bytes of payload give 38. The skb is consumed on success and on failure.
  u8 *h = skb_push(skb, 3);
  skb->network_header = (u16)(h - skb->head);
  h[0] = dsap;
  h[1] = sap->laddr.lsap;
  h[2] = LLC_PDU_TYPE_TEST_UI;
  int rc = llc_mac_hdr_init(skb, skb->dev->dev_addr, dmac);
  if (rc) {
    kfree_skb(skb);
    return rc;
  }
  return dev_queue_xmit(skb);
}

static packet_handler llc_packet_type = {
    .type = cpu_to_be16(ETH_P_802_2), .dev = nullptr, .func = llc_rcv, .id_match = nullptr,
    .af_packet_priv = nullptr, .list = {}};
static packet_handler llc_tr_packet_type = {
    .type = cpu_to_be16(ETH_P_TR_802_2), .dev = nullptr, .func = llc_rcv, .id_match = nullptr,
    .af_packet_priv = nullptr, .list = {}};

static int llc_init() {
  // Both packet types share llc_rcv, but only ETH_P_802_2 frames are trimmed to a length field.
  dev_add_pack(&llc_packet_type);
  dev_add_pack(&llc_tr_packet_type);
  return 0;
}
device_initcall(llc_init);

// 802.2 clients: a SAP with a UI send operation.
static int p8022_request(datalink_client *dl, skbuff *skb, const u8 *dest) {
  // The client's own SAP value serves as both source and destination.
  llc_build_and_send_ui_pkt(dl->sap, skb, dest, dl->sap->laddr.lsap);
  return 0;
}

datalink_client *register_8022_client(u8 type, llc_rcv_fn func) {
  auto *proto = (datalink_client *)kzalloc(sizeof(datalink_client), GFP_ATOMIC);
  if (!proto) return nullptr;
  proto->type[0] = type;
  proto->header_length = 3;
  proto->request = p8022_request;
  proto->sap = llc_sap_open(type, func);
  if (!proto->sap) {
    // A SAP value already in use also ends here, so registering the same type twice yields
    // nullptr.
    kfree(proto);
    return nullptr;
  }
  return proto;
}

void unregister_8022_client(datalink_client *proto) {
  // Drops the reference taken by llc_sap_open; frames in flight may hold the SAP a little longer.
  llc_sap_put(proto->sap);
  kfree(proto);
}
