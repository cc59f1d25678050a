// The spanning-tree service on the bridge SAP 0x42: BPDUs to the STP user,
// GARP frames (01:80:c2:00:00:20-2f) to the application of their address.
#include <veska/errno.h>
#include <veska/llc.h>
#include <veska/mutex.h>
#include <veska/netdevice.h>
#include <veska/string.h>

// Shares one SAP among a single STP user and up to sixteen GARP applications, told apart by the
// last byte of the destination address. Registering the first user opens the SAP and unregistering
// the last releases it, with the mutex guarding the count. Receivers read the slots under RCU
// without the mutex.
constexpr unsigned GARP_ADDR_MIN = 0x20, GARP_ADDR_MAX = 0x2F, GARP_ADDR_RANGE = GARP_ADDR_MAX - GARP_ADDR_MIN;

static const stp_proto *garp_protos[GARP_ADDR_RANGE + 1];
static const stp_proto *stp_proto_single;
static DEFINE_MUTEX(stp_proto_mutex);
static llc_sap *stp_sap;
static unsigned stp_users;

static int stp_pdu_rcv(skbuff *skb, net_device *dev, packet_handler *, net_device *) {
  // llc_rcv leaves transport_header just past the LLC header, so a 3-byte header starts three
  // bytes back.
  const u8 *llc = skb->head + skb->transport_header - 3;
  const u8 *dest = skb->head + skb->mac_header;
  if (llc[0] != LLC_SAP_BSPAN || llc[1] != LLC_SAP_BSPAN || llc[2] != LLC_PDU_TYPE_TEST_UI) goto err;
  {
    rcu_read_guard r;
    const stp_proto *proto;
    if (dest[5] >= GARP_ADDR_MIN && dest[5] <= GARP_ADDR_MAX) {
      proto = READ_ONCE(garp_protos[dest[5] - GARP_ADDR_MIN]);
      // The last byte only picks the slot; the other five must match too.
      if (proto && memcmp(dest, proto->group_address, 6)) goto err;
    } else {
      proto = READ_ONCE(stp_proto_single);
    }
    if (!proto) goto err;
    proto->rcv(proto, skb, dev);
    return 0;
  }
err:
  kfree_skb(skb);
  return 0;
}

static bool is_zero(const u8 *a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }

int stp_proto_register(const stp_proto *proto) {
  mutex_guard g(&stp_proto_mutex);
  if (stp_users == 0) {
    stp_sap = llc_sap_open(LLC_SAP_BSPAN, stp_pdu_rcv);
    if (!stp_sap) return -ENOMEM;
  }
  stp_users++;
  // An all-zero address marks the STP user. Any other must end in 0x20 to 0x2F, as that byte picks
  // the slot: 0x21 is slot 1.
  if (is_zero(proto->group_address)) WRITE_ONCE(stp_proto_single, proto);
  else WRITE_ONCE(garp_protos[proto->group_address[5] - GARP_ADDR_MIN], proto);
  return 0;
}

void stp_proto_unregister(const stp_proto *proto) {
  mutex_guard g(&stp_proto_mutex);
  if (is_zero(proto->group_address)) WRITE_ONCE(stp_proto_single, nullptr);
  else WRITE_ONCE(garp_protos[proto->group_address[5] - GARP_ADDR_MIN], nullptr);
  // After this wait no receiver still uses proto, so the caller may free it.
  synchronize_net();
  if (--stp_users == 0) llc_sap_put(stp_sap);
}
