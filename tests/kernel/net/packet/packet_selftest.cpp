// Packet sockets where no program can reach: hardware receive times, the
// order of data-cache write-backs against the status words, queue choices
// out of range, the direct transmit's results, segmented buffers through
// the virtual-net header, ring requests too large to allocate, transmit
// frames needing too many fragments, unicast memberships, and a device
// unregistered under a bound socket.
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/net.h>
#include <veska/net_sysctl.h>
#include <veska/netdevice.h>
#include <veska/rtnetlink.h>
#include <veska/sch_generic.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/sprintf.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/uio.h>
#include <mips/cacheflush.h>

#include "../../net/packet/af_packet.h"
#include "log_search.h"
#include "netdev_test_dev.h"

namespace {

// Runs packet-socket code on in-kernel sockets and checks what it leaves in ring memory, private
// socket state, the log and test devices. Received frames are built by rx_frame and handed
// straight to tpacket_rcv or packet_receive with bottom halves held off, so no real traffic is
// needed. The write-back test swaps the global flush_data_cache_page pointer for recording_flush,
// which shares the records, their counter, the watched word and the saved pointer with the test.
// These must be set before the swap, and the pointer put back afterwards.
socket *packet_socket(int type, u16 proto) {
  socket *s = nullptr;
  if (sock_create_kern(&init_net, AF_PACKET, type, (int)cpu_to_be16(proto).raw, &s)) return nullptr;
  return s;
}

// A received frame on dev: Ethernet header, then n - 14 bytes.
skbuff *rx_frame(net_device *dev, unsigned n) {
  skbuff *skb = alloc_skb(n + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  u8 *p = skb_put(skb, n);
  memset(p, 0, 6);
  const u8 src[6] = {2, 1, 2, 3, 4, 5};
  memcpy(p + 6, src, 6);
  // Type 0x88b6 in network order, the protocol that the receive tests open their sockets with.
  p[12] = 0x88;
  p[13] = 0xb6;
  for (unsigned i = 14; i < n; i++) p[i] = (u8)i;
  skb->dev = dev;
  // eth_type_trans moves data past the 14-byte Ethernet header, so the network header can be set
  // only after it.
  skb->protocol = eth_type_trans(skb, dev);
  skb_reset_network_header(skb);
  return skb;
}

// Stores the ring version straight into the socket, then asks for a receive ring; the version
// comes first because it decides the frame layout. The last argument of packet_ring_setup picks
// the ring: false here fills rx_ring, true in the transmit test fills tx_ring.
int ring(socket *s, u32 version, u32 bsize, u32 bnr, u32 fsize, u32 fnr) {
  packet_sock_info *po = pkt_sk(s->sk);
  po->tp_version = version;
  packet_ring_request req = {bsize, bnr, fsize, fnr, 20, 0, 0};
  return packet_ring_setup(s->sk, &req, false, false);
}

// Records each data-cache write-back with the status word it found.
struct flush_record {
  unsigned long addr;
  u32 status;
};
flush_record flushes[16];
// Entries filled in flushes. It stops at 16; later write-backs still happen but go unrecorded.
int nflushes;
const volatile u32 *watched_status;
void (*saved_flush)(unsigned long);
// Rounds the address down to its page and reads the watched word before passing the call on, so
// the record shows the status as it stood when that page's write-back was asked for.
void recording_flush(unsigned long addr) {
  if (nflushes < 16) flushes[nflushes++] = {addr & ~(PAGE_SIZE - 1), *watched_status};
  saved_flush(addr);
}

}  // namespace

SELFTEST(packet, hardware_receive_time_in_microseconds) {
  socket *s = packet_socket(SOCK_RAW, 0x88b6);
  ASSERT_TRUE(s);
  packet_sock_info *po = pkt_sk(s->sk);
  EXPECT_EQ(ring(s, TPACKET_V1, 4096, 1, 2048, 2), 0);
  po->tp_tstamp = SOF_TIMESTAMPING_RAW_HARDWARE;
  skbuff *skb = rx_frame(loopback_dev, 60);
  ASSERT_TRUE(skb);
  // 1234567891234 ns is 1234 s and 567891234 ns. The version 1 header holds microseconds, so the
  // rest becomes 567891 and the last 234 ns are cut off.
  skb_shinfo(skb)->hw_timestamp = 1234567891234ll;
  {
    bh_guard b;
    tpacket_rcv(skb, loopback_dev, &po->prot_hook, loopback_dev);
  }
  auto *h = (tpacket_hdr *)po->rx_ring.pg_vec[0];
  EXPECT_EQ(h->tp_status & (TP_STATUS_USER | TP_STATUS_TS_RAW_HARDWARE),
            TP_STATUS_USER | TP_STATUS_TS_RAW_HARDWARE);
  EXPECT_EQ(h->tp_sec, 1234u);
  EXPECT_EQ(h->tp_usec, 567891u);
  sock_release(s);
}

SELFTEST(packet, pages_written_back_before_status) {
  // One frame over two pages: the second is written back while the status
  // is still the kernel's, then the status page (with the frame's start)
  // once the status is published.
  socket *s = packet_socket(SOCK_RAW, 0x88b6);
  ASSERT_TRUE(s);
  packet_sock_info *po = pkt_sk(s->sk);
  ASSERT_TRUE(ring(s, TPACKET_V2, 8192, 1, 8192, 1) == 0);
  char *blk = po->rx_ring.pg_vec[0];
  watched_status = (const volatile u32 *)blk;
  nflushes = 0;
  saved_flush = flush_data_cache_page;
  flush_data_cache_page = recording_flush;
  // 6000 bytes run past the first 4096-byte page but stay inside the single 8192-byte frame, so
  // both pages need a write-back.
  skbuff *skb = rx_frame(loopback_dev, 6000);
  {
    bh_guard b;
    // A failed allocation skips the receive instead of leaving the test, so the global pointer is
    // put back either way; the count of 2 below then fails.
    if (skb) tpacket_rcv(skb, loopback_dev, &po->prot_hook, loopback_dev);
  }
  flush_data_cache_page = saved_flush;
  unsigned long p0 = (unsigned long)(uintptr_t)blk & ~(PAGE_SIZE - 1);
  EXPECT_EQ(nflushes, 2);
  EXPECT_EQ(flushes[0].addr, p0 + PAGE_SIZE);
  EXPECT_EQ(flushes[0].status, 0u);
  EXPECT_EQ(flushes[1].addr, p0);
  EXPECT_EQ(flushes[1].status & TP_STATUS_USER, TP_STATUS_USER);
  sock_release(s);

  // A block: its later pages, then the status, then its first page.
  s = packet_socket(SOCK_RAW, 0x88b6);
  ASSERT_TRUE(s);
  po = pkt_sk(s->sk);
  ASSERT_TRUE(ring(s, TPACKET_V3, 8192, 2, 4096, 4) == 0);
  blk = po->rx_ring.pg_vec[0];
  auto *bd = (tpacket_block_desc *)blk;
  watched_status = &bd->block_status;
  // A small frame opens the first block. Its write-backs happen before the recorder is installed
  // and stay out of the records.
  skb = rx_frame(loopback_dev, 100);
  {
    bh_guard b;
    if (skb) tpacket_rcv(skb, loopback_dev, &po->prot_hook, loopback_dev);
  }
  nflushes = 0;
  saved_flush = flush_data_cache_page;
  flush_data_cache_page = recording_flush;
  // A frame that does not fit closes the first block.
  skb = rx_frame(loopback_dev, 8000);
  {
    bh_guard b;
    if (skb) tpacket_rcv(skb, loopback_dev, &po->prot_hook, loopback_dev);
  }
  flush_data_cache_page = saved_flush;
  p0 = (unsigned long)(uintptr_t)blk & ~(PAGE_SIZE - 1);
  // The large frame's own handling may add further write-backs, so only the first two records are
  // checked.
  ASSERT_TRUE(nflushes >= 2);
  EXPECT_EQ(flushes[0].addr, p0 + PAGE_SIZE);
  EXPECT_EQ(flushes[0].status, 0u);
  EXPECT_EQ(flushes[1].addr, p0);
  EXPECT_EQ(flushes[1].status & TP_STATUS_USER, TP_STATUS_USER);
  sock_release(s);
}

SELFTEST(packet, queue_choice_out_of_range) {
  net_device *dev = test_netdev_register("pkq%d", true, true, 2, &test_netdev_ops_wd);
  ASSERT_TRUE(dev);
  test_priv(dev)->select_queue = 5;
  // The warning goes through the shared network limiter: leave its window
  // as it was for the cases that count on it.
  ratelimit_window saved = net_ratelimit_state;
  u64 seq = log_seq_now();
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  ASSERT_TRUE(skb);
  // 5 is not below the device's 2 queues, so the choice falls back to 0 and is logged. The later
  // choice of 1 is in range and is kept.
  EXPECT_EQ(packet_choose_tx_queue(dev, skb), 0);
  EXPECT_EQ(skb->queue_index, 0);
  char want[80];
  snprintf(want, sizeof want, "%s selects TX queue 5, but real number of TX queues is 2", dev->name);
  EXPECT_TRUE(logged_since(seq, want));
  test_priv(dev)->select_queue = 1;
  EXPECT_EQ(packet_choose_tx_queue(dev, skb), 1);
  net_ratelimit_state = saved;
  kfree_skb(skb);
  test_netdev_destroy(dev);
}

SELFTEST(packet, direct_transmit_results) {
  net_device *dev = test_netdev_register("pkd%d", true);
  ASSERT_TRUE(dev);
  auto frame = [dev] {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    if (skb) {
      skb_reserve(skb, 32);
      memset(skb_put(skb, 60), 0x5a, 60);
      skb->dev = dev;
      skb->queue_index = 0;
    }
    return skb;
  };
  EXPECT_EQ(packet_xmit_direct(frame()), NETDEV_TX_OK);
  EXPECT_EQ(test_priv(dev)->nsent, 1);
  // A stopped queue gives NETDEV_TX_BUSY without reaching the driver, so nsent stays at 1.
  netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
  EXPECT_EQ(packet_xmit_direct(frame()), NETDEV_TX_BUSY);
  EXPECT_EQ(test_priv(dev)->nsent, 1);
  netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
  // No carrier: dropped and counted.
  set_bit(__LINK_STATE_NOCARRIER, &dev->state);
  int before = dev->tx_dropped;
  EXPECT_EQ(packet_xmit_direct(frame()), 1);
  EXPECT_EQ(dev->tx_dropped, before + 1);
  clear_bit(__LINK_STATE_NOCARRIER, &dev->state);
  test_netdev_sent_free(dev);
  test_netdev_destroy(dev);
}

SELFTEST(packet, segmented_buffers_through_the_vnet_header) {
  socket *s = packet_socket(SOCK_RAW, 0x88b6);
  ASSERT_TRUE(s);
  packet_sock_info *po = pkt_sk(s->sk);
  po->has_vnet_hdr = 1;
  // Expected lengths are the 10-byte virtual-net header plus the 100-byte frame. FCoE and GRE
  // segmentation have no type in that header, so the read fails with -EINVAL. The ECN bit is
  // carried beside the TCP type.
  struct {
    u16 gso_type;
    int result;
    u8 vnet_type;
  } cases[] = {{SKB_GSO_TCPV4, 10 + 100, VNET_HDR_GSO_TCPV4},
               {SKB_GSO_TCPV6 | SKB_GSO_TCP_ECN, 10 + 100, VNET_HDR_GSO_TCPV6 | VNET_HDR_GSO_ECN},
               {SKB_GSO_UDP, 10 + 100, VNET_HDR_GSO_UDP},
               {SKB_GSO_FCOE, -EINVAL, 0},
               {SKB_GSO_GRE, -EINVAL, 0}};
  for (auto &c : cases) {
    skbuff *skb = rx_frame(loopback_dev, 100);
    ASSERT_TRUE(skb);
    skb_shinfo(skb)->gso_size = 1400;
    skb_shinfo(skb)->gso_type = c.gso_type;
    {
      bh_guard b;
      packet_receive(skb, loopback_dev, &po->prot_hook, loopback_dev);
    }
    u8 out[200];
    kvec v = {out, sizeof out};
    sock_msg m{};
    int r = kernel_recvmsg(s, &m, &v, 1, sizeof out, (int)MSG_DONTWAIT);
    EXPECT_EQ(r, c.result);
    if (r > 0) {
      packet_vnet_hdr vh;
      memcpy(&vh, out, sizeof vh);
      EXPECT_EQ(vh.gso_type, c.vnet_type);
      EXPECT_EQ(vh.gso_size, 1400);
      // The whole frame lies in the linear part, so the header length covers all 100 bytes,
      // Ethernet header included.
      EXPECT_EQ(vh.hdr_len, 100);
    }
  }
  sock_release(s);
}

SELFTEST(packet, block_count_too_large) {
  socket *s = packet_socket(SOCK_RAW, 0x88b6);
  ASSERT_TRUE(s);
  // The numbers agree with each other: 4096 / 2048 gives 2 frames a block, and 2 * 2^30 is the
  // 2^31 frames asked for. The request therefore fails with -ENOMEM on the table of 2^30 block
  // pointers and not with -EINVAL.
  EXPECT_EQ(ring(s, TPACKET_V1, 4096, 1u << 30, 2048, 1u << 31), -ENOMEM);
  EXPECT_TRUE(pkt_sk(s->sk)->rx_ring.pg_vec == nullptr);
  sock_release(s);
}

SELFTEST(packet, transmit_frame_with_too_many_fragments) {
  net_device *dev = test_netdev_register("pkf%d", true);
  ASSERT_TRUE(dev);
  // Raised above the 100000-byte frame, so that the fragment limit and not the length check is
  // what stops it.
  dev->mtu = 120000;
  socket *s = packet_socket(SOCK_RAW, 0);
  ASSERT_TRUE(s);
  packet_sock_info *po = pkt_sk(s->sk);
  po->tp_version = TPACKET_V1;
  packet_ring_request req = {131072, 1, 131072, 1, 0, 0, 0};
  ASSERT_TRUE(packet_ring_setup(s->sk, &req, false, true) == 0);
  po->cached_dev = dev;
  po->ifindex = dev->ifindex;
  auto *h = (tpacket_hdr *)po->tx_ring.pg_vec[0];
  // 100000 / 4096 is over 24, so the data touches at least 25 pages, more than the 17 fragments a
  // buffer can hold.
  h->tp_len = 100000;
  h->tp_status = TP_STATUS_SEND_REQUEST;
  u64 seq = log_seq_now();
  sock_msg m{};
  m.msg_flags = MSG_DONTWAIT;
  EXPECT_EQ(tpacket_send(po, &m), -EFAULT);
  EXPECT_TRUE(logged_since(seq, "Packet exceed the number of skb frags(17)"));
  EXPECT_EQ(h->tp_status, TP_STATUS_WRONG_FORMAT);
  po->cached_dev = nullptr;
  sock_release(s);
  test_netdev_sent_free(dev);
  test_netdev_destroy(dev);
}

SELFTEST(packet, unicast_membership_and_unregister) {
  net_device *dev = test_netdev_register("pku%d", true);
  ASSERT_TRUE(dev);
  const u8 addr[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
  dev->dev_addr[0] = 2;
  socket *s = packet_socket(SOCK_RAW, 0x88b6);
  ASSERT_TRUE(s);
  packet_sock_info *po = pkt_sk(s->sk);
  packet_mreq mr{};
  mr.mr_ifindex = dev->ifindex;
  mr.mr_type = PACKET_MR_UNICAST;
  mr.mr_alen = 6;
  memcpy(mr.mr_address, addr, 6);
  int uc_before = dev->uc.count;
  EXPECT_EQ(packet_membership_add(s->sk, &mr), 0);
  EXPECT_EQ(dev->uc.count, uc_before + 1);
  EXPECT_EQ(packet_membership_drop(s->sk, &mr), 0);
  EXPECT_EQ(dev->uc.count, uc_before);
  // Bound, with a membership and in a fanout group, when the device goes.
  packet_link_addr sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = cpu_to_be16(0x88b6);
  sll.sll_ifindex = dev->ifindex;
  EXPECT_EQ(kernel_bind(s, (sockaddr *)&sll, sizeof sll), 0);
  // Binding again to the same device and protocol must not leave an extra device reference behind,
  // or test_netdev_destroy below would never return.
  EXPECT_EQ(kernel_bind(s, (sockaddr *)&sll, sizeof sll), 0);
  mr.mr_type = PACKET_MR_PROMISC;
  EXPECT_EQ(packet_membership_add(s->sk, &mr), 0);
  EXPECT_EQ(dev->promiscuity, 1u);
  EXPECT_EQ(fanout_join(s->sk, 77, PACKET_FANOUT_ROLLOVER), 0);
  test_netdev_destroy(dev);  // waits until the last reference is gone
  // Unregistering leaves -1 in place of the old index and clears the membership list, the group
  // and the hook's device, so the release below has no pointer to the freed device.
  EXPECT_EQ(po->ifindex, -1);
  EXPECT_TRUE(po->mclist == nullptr);
  EXPECT_TRUE(po->fanout == nullptr);
  EXPECT_TRUE(po->prot_hook.dev == nullptr);
  sock_release(s);
}
