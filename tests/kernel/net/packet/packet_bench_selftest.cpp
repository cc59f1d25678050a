// Packet-socket benchmarks, run with "packet_bench=run" (tests/bench/packet.py):
//  - ring_rx: the 64-byte frames the emulator replays into PB42's eth0 land
//    in a version 1 receive ring; the cycle counter (one count per two
//    instructions) measures the packet handler alone, write-back and
//    status included, averaged over every frame;
//  - recv_64: a 64-byte frame through a raw socket's packet handler and
//    the receive call, averaged over 1,000 frames.
// Each prints "packet bench: NAME INSTRUCTIONS".
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/net.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/uio.h>
#include <mips/mipsregs.h>

#include "../../net/packet/af_packet.h"
#include "bench_window.h"

namespace {

u64 handler_counts;
u32 handler_calls;

int timed_tpacket_rcv(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev) {
  u32 t0 = read_c0_count();
  int r = tpacket_rcv(skb, dev, pt, orig_dev);
  handler_counts += read_c0_count() - t0;
  handler_calls++;
  return r;
}

socket *bench_socket(u16 proto) {
  socket *s = nullptr;
  if (sock_create_kern(&init_net, AF_PACKET, SOCK_RAW, (int)cpu_to_be16(proto).raw, &s)) return nullptr;
  return s;
}

}  // namespace

SELFTEST(packet_bench, ring_rx) {
  if (!selftest_boot_option("packet_bench=run"))
    SELFTEST_SKIP("needs frames from the emulator (packet_bench=run)");
  net_device *eth0 = dev_get_by_name(&init_net, "eth0");
  if (!eth0) SELFTEST_SKIP("no eth0 on this board (machtype=PB42 has it)");
  socket *s = bench_socket(0x88b5);
  ASSERT_TRUE(s);
  packet_sock_info *po = pkt_sk(s->sk);
  po->tp_version = TPACKET_V2;
  // 1,120 slots of 144 bytes: every replayed frame finds one.
  packet_ring_request req = {4096, 40, 144, 1120, 0, 0, 0};
  ASSERT_TRUE(packet_ring_setup(s->sk, &req, false, false) == 0);
  po->prot_hook.func = timed_tpacket_rcv;
  {
    rtnl_guard g;
    EXPECT_EQ(netif_running(eth0) ? 0 : dev_open(eth0), 0);
  }
  for (int i = 0; i < 800 && po->stats.tp_packets == 0; i++) msleep(10);
  u32 last = po->stats.tp_packets;
  for (int quiet = 0; quiet < 100;) {
    msleep(10);
    quiet = po->stats.tp_packets == last ? quiet + 1 : 0;
    last = po->stats.tp_packets;
  }
  EXPECT_TRUE(handler_calls >= 1000);
  EXPECT_EQ(po->stats.tp_drops, 0u);
  auto *h = (tpacket2_hdr *)po->rx_ring.pg_vec[0];
  EXPECT_EQ(h->tp_status & TP_STATUS_USER, TP_STATUS_USER);
  EXPECT_EQ(h->tp_snaplen, 64u);
  if (handler_calls)
    pr_info("packet bench: ring_rx_frame %llu\n", (unsigned long long)(2 * handler_counts / handler_calls));
  po->prot_hook.func = tpacket_rcv;
  sock_release(s);
  dev_put(eth0);
}

SELFTEST(packet_bench, recv_64) {
  if (!selftest_boot_option("packet_bench=run")) SELFTEST_SKIP("a benchmark (packet_bench=run)");
  socket *s = bench_socket(0x88b6);
  ASSERT_TRUE(s);
  packet_sock_info *po = pkt_sk(s->sk);
  u64 counts = 0;
  int got = 0;
  selftest_bench_begin();
  for (int i = 0; i < 1000; i++) {
    skbuff *skb = alloc_skb(64 + 64, GFP_KERNEL);
    if (!skb) break;
    skb_reserve(skb, 32);
    u8 *p = skb_put(skb, 64);
    memset(p, 0, 6);
    memset(p + 6, 2, 6);
    p[12] = 0x88;
    p[13] = 0xb6;
    memset(p + 14, (u8)i, 50);
    skb->dev = loopback_dev;
    skb->protocol = eth_type_trans(skb, loopback_dev);
    skb_reset_network_header(skb);
    u8 out[128];
    kvec v = {out, sizeof out};
    sock_msg m{};
    packet_link_addr from;
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    u32 t0 = read_c0_count();
    {
      bh_guard b;
      packet_receive(skb, loopback_dev, &po->prot_hook, loopback_dev);
    }
    int r = kernel_recvmsg(s, &m, &v, 1, sizeof out, (int)MSG_DONTWAIT);
    counts += read_c0_count() - t0;
    got += r == 64;
  }
  selftest_bench_end();
  EXPECT_EQ(got, 1000);
  if (got) pr_info("packet bench: recv_64 %llu\n", (unsigned long long)(2 * counts / (u64)got));
  sock_release(s);
}
