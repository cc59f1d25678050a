// 802.2 logical link control: service access points, the receive handler
// for 802.2 frames, UI sends, and the users built on it (802.2 and SNAP
// clients, the spanning-tree service).
//
// The SAP list and the SNAP client list change with bottom halves off and
// are read under RCU by the receive path; removals wait a grace period.
#pragma once
#include <veska/list.h>
#include <veska/netdevice.h>
#include <veska/rcupdate.h>
#include <veska/skbuff.h>

constexpr u8 LLC_SAP_NULL = 0x00, LLC_SAP_BSPAN = 0x42, LLC_SAP_SNAP = 0xAA;
constexpr u8 LLC_SAP_STATE_ACTIVE = 2;
constexpr u8 LLC_PDU_TYPE_TEST_UI = 0x03;
constexpr int LLC_DEST_INVALID = 0, LLC_DEST_SAP = 1, LLC_DEST_CONN = 2;
constexpr unsigned LLC_SK_LADDR_HASH_ENTRIES = 64;
constexpr u16 ETH_P_TR_802_2 = 0x0011, ETH_P_SNAP = 0x0005;

typedef int (*llc_rcv_fn)(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);

struct llc_addr {
  u8 lsap;
  u8 mac[6];
};

struct llc_sap {
  u8 state;
  int refcnt;  // atomic
  llc_rcv_fn rcv_func;
  llc_addr laddr;
  list_head node;
  int sk_count;
  hlist_head sk_laddr_hash[LLC_SK_LADDR_HASH_ENTRIES];
  deferred_callback rcu;
};

llc_sap *llc_sap_open(u8 lsap, llc_rcv_fn func);
void llc_sap_close(llc_sap *sap);
llc_sap *llc_sap_find(u8 sap_value);
void llc_sap_put(llc_sap *sap);
void llc_add_pack(int type, void (*handler)(llc_sap *sap, skbuff *skb));
void llc_remove_pack(int type);
void llc_set_station_handler(void (*handler)(skbuff *skb));
int llc_rcv(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);
[[nodiscard]] int llc_mac_hdr_init(skbuff *skb, const u8 *sa, const u8 *da);
int llc_build_and_send_ui_pkt(llc_sap *sap, skbuff *skb, const u8 *dmac, u8 dsap);

// 802.2 and SNAP clients.
struct datalink_client {
  u8 type[8];
  llc_sap *sap;
  u16 header_length;
  llc_rcv_fn rcvfunc;
  int (*request)(datalink_client *dl, skbuff *skb, const u8 *dest);
  list_head node;
};
datalink_client *register_8022_client(u8 type, llc_rcv_fn func);
void unregister_8022_client(datalink_client *proto);
datalink_client *register_snap_client(const u8 *desc, llc_rcv_fn rcvfunc);
void unregister_snap_client(datalink_client *proto);

// A spanning-tree service user: all-zero group address for STP, else a
// GARP application's group address (01:80:c2:00:00:2x).
struct stp_proto {
  u8 group_address[6];
  void (*rcv)(const stp_proto *proto, skbuff *skb, net_device *dev);
  void *data;
};
[[nodiscard]] int stp_proto_register(const stp_proto *proto);
void stp_proto_unregister(const stp_proto *proto);
