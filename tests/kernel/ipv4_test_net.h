// IPv4 test networks for self-tests: Ethernet test devices with an address
// (so that the FIB holds their local and subnet routes), frames captured on
// them, and builders of the IPv4 and ARP packets the cases send or inject.
#pragma once
#include <veska/byteorder.h>
#include <veska/ip.h>
#include <veska/netdevice.h>
#include <veska/skbuff.h>

// Whether the IPv4 layer and ARP were started in this boot.
bool ipv4_stack_started();

// A registered, opened Ethernet test device with MAC 02:00:00:00:<id>:01
// and one address; everything goes with it.
struct ipv4_test_dev {
  net_device *dev = nullptr;
  ipv4_test_dev(const char *name, u8 id, const char *addr, int prefix);
  ~ipv4_test_dev();
  ipv4_test_dev(const ipv4_test_dev &) = delete;
  ipv4_test_dev &operator=(const ipv4_test_dev &) = delete;
  // Captured frames: their count, one (link header first), and a reset.
  int sent() const;
  skbuff *frame(int i) const;
  void clear();
};

// An IPv4 packet of `total` bytes (header `hlen` bytes, options after 20
// zero-padded from `opts`), payload bytes counting up from 0; its network
// header at data, checksum set.
skbuff *ipv4_test_packet(be32 saddr, be32 daddr, unsigned total, u16 frag_off, u8 ttl, const u8 *opts = nullptr,
                         unsigned optlen = 0);
// Whether an IPv4 header's checksum verifies.
bool ipv4_header_ok(const iphdr *iph);

// An ARP packet as received on `dev` (network header at data, packet class
// set), from sender (mac, ip) for target (mac, ip).
skbuff *arp_test_packet(net_device *dev, u16 op, const u8 *sha, be32 sip, const u8 *tha, be32 tip, u8 pkt_class);

// The ARP body of a captured frame (after its 14-byte Ethernet header), or
// none when the frame is no ARP packet.
struct arp_view {
  u16 op;
  const u8 *sha, *tha;
  be32 sip, tip;
};
bool arp_frame(const skbuff *frame, arp_view *out);
