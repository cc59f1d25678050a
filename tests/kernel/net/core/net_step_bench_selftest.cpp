// Emulated instructions of two steps of the packet path, measured with the
// cycle counter: the checksum of a full TCP segment's payload (1,460 bytes)
// from an odd and from an even start, and a neighbour resolved by an ARP
// reply, from arp_receive until the packet that waited in the entry reaches
// the device's transmit.
#include <veska/arp.h>
#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/inet.h>
#include <veska/ip_output.h>
#include <veska/neighbour.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/mipsregs.h>
#include <mips/uaccess.h>

#include "bench_window.h"
#include "ipv4_test_net.h"

namespace {

// The folded sum of 16-bit big-endian units counted from the buffer's
// first byte, whatever its address: what csum_partial must come to.
u16 reference_sum(const u8 *p, unsigned n) {
  u32 s = 0;
  for (unsigned i = 0; i < n; i++) s += (u32)p[i] << ((i & 1) ? 0 : 8);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return (u16)s;
}

}  // namespace

// Every start within a word and every length across the word loop's
// thresholds (8 for the aligned path, 32 for a round of eight words, with
// tails of each size), against the reference, with a caller's sum added.
SELFTEST(csum, every_start_and_length_matches_the_reference) {
  static u8 buf[200 + 4] __attribute__((aligned(4)));
  for (unsigned i = 0; i < sizeof buf; i++) buf[i] = (u8)(0xff - i * 13);
  int bad = 0;
  for (unsigned start = 0; start < 4; start++)
    for (unsigned n = 0; n <= 200; n++) {
      u32 got = csum_fold_raw(csum_partial(buf + start, n, 0x1234));
      u32 want = csum_fold_raw(csum_add(reference_sum(buf + start, n), 0x1234));
      if (got != want && !bad++)
        printk("# csum_partial(start %u, %u bytes): %#x, want %#x\n", start, n, got, want);
    }
  EXPECT_EQ(bad, 0);
  // The three bytes "abc" at either parity: the tail alone.
  static const char abc[9] __attribute__((aligned(4))) = "abcxxabc";
  EXPECT_EQ(csum_partial(abc, 3, 0), 0x61626300u);
  EXPECT_EQ(csum_partial(abc + 5, 3, 0), 0x61626300u);
}

SELFTEST(csum_bench, csum_partial_1460) {
  constexpr unsigned ROUNDS = 64, LEN = 1460;
  static u8 buf[LEN + 8] __attribute__((aligned(4)));
  for (unsigned i = 0; i < sizeof buf; i++) buf[i] = (u8)(i * 7 + 3);
  const u8 *even = buf + 2, *odd = buf + 3;
  // Worth timing only when right: both starts against the reference.
  EXPECT_EQ(csum_fold_raw(csum_partial(even, LEN, 0)), reference_sum(even, LEN));
  EXPECT_EQ(csum_fold_raw(csum_partial(odd, LEN, 0)), reference_sum(odd, LEN));
  volatile u32 sink = 0;
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (unsigned r = 0; r < ROUNDS; r++) {
    sink = csum_partial(even, LEN, sink);
    sink = csum_partial(odd, LEN, sink);
  }
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  // The figure is a call's cost, the two starts averaged.
  printk("csum_partial_1460 %u instructions\n", ticks * 2 / (2 * ROUNDS));
}

namespace {

const u8 peer_mac[6] = {0x02, 0xaa, 0, 0, 0, 0x12};

}  // namespace

SELFTEST(arp_bench, arp_resolve) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  constexpr unsigned ROUNDS = 32;
  ipv4_test_dev a("arpbench%d", 12, "10.231.12.1", 24);
  ASSERT_TRUE(a.dev);
  flow4 fl4 = {};
  fl4.daddr = in_aton("10.231.12.10");
  ip_dst *rt = ip_route_output_key(&init_net, &fl4);
  ASSERT_TRUE(!IS_ERR_OR_NULL(rt));
  EXPECT_EQ(rt->dst.dev, a.dev);
  u32 ticks = 0;
  int requests = 0, resolved = 0;
  for (unsigned r = 0; r < ROUNDS; r++) {
    // A packet for a new neighbour: the entry is made incomplete, holds the
    // packet and asks with a request.
    be32 peer = cpu_to_be32(be32_to_cpu(in_aton("10.231.12.10")) + r);
    a.clear();
    skbuff *skb = ipv4_test_packet(fl4.saddr, peer, 100, 0, 64);
    ASSERT_TRUE(skb);
    dst_hold(&rt->dst);
    skb_dst_set(skb, &rt->dst);
    EXPECT_EQ(ip_local_out(&init_net, nullptr, skb), 0);
    requests += a.sent();
    a.clear();
    skbuff *reply =
        arp_test_packet(a.dev, ARPOP_REPLY, peer_mac, peer, a.dev->dev_addr, fl4.saddr, PACKET_HOST);
    ASSERT_TRUE(reply);
    {
      bh_guard g;
      selftest_bench_begin();
      u32 start = read_c0_count();
      (void)arp_receive(reply, a.dev, nullptr, a.dev);
      ticks += read_c0_count() - start;
      selftest_bench_end();
    }
    // The waiting packet went out, to the answer's address.
    if (a.sent() == 1 && memcmp(a.frame(0)->data, peer_mac, 6) == 0) resolved++;
    a.clear();
    neighbour *n = neigh_lookup(&arp_tbl, &peer, a.dev);
    if (n) {
      (void)neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
      neigh_release(n);
    }
  }
  dst_release(&rt->dst);
  EXPECT_EQ(requests, (int)ROUNDS);
  EXPECT_EQ(resolved, (int)ROUNDS);
  printk("arp_resolve %u instructions\n", ticks * 2 / ROUNDS);
}
