"""Floods that must not take the PB42 board's IPv6 routing down. The board's
eth0 tap is a port of a bridge in namespace A (02:00:00:00:00:aa,
2001:db8:1::2/64, 10.231.1.2/24, the flooding host); a veth on the same
bridge is namespace B (02:00:00:00:00:bb, 2001:db8:1::3/64, 10.231.1.3/24,
the second host). The board takes 2001:db8:1::1/64 through the address
ioctl; its /init is the IPv6 host archive's (tests/user/progs/ipv6_host.cpp).

- Packet too big: one message (MTU 1280) about A makes the board's 1400-byte
  echo requests to A leave in fragments; with gc_interval 1 s that clone
  outlives several collection horizons idle and goes only after its
  mtu_expires (20 s, on the board's clock), the requests then leaving whole.
  Then, with max_size lowered to 1024, 1500 messages each quoting a packet
  to a destination of its own: the counted entries stay at or below
  max_size, the clones make way least recently used first, and the board
  keeps answering B's ping and ping -6, reaches new neighbours and pings
  out itself.
- Router advertisements: one from a router with two on-link, autonomous
  prefixes gives both routes and both addresses; then 300 from routers of
  their own, ten on-link prefixes each: the board keeps 256 advertised
  prefix routes and 32 default routers on eth0, says it ignored the rest,
  and keeps answering and sending as above.

In every case B pings the board (IPv4 and IPv6) once a second throughout,
at most one in ten lost, and the console shows no allocation failure and
no call trace. The frames come from route_flood_frames.py (scapy). Traffic
is bounded in count; the board is stopped and the namespaces removed in
every case. Skipped without ping, scapy or the right to make namespaces."""
from ipv6_flood_board import A, BOARD, MAC_A, RTF_ADDRCONF, RTF_PREFIX_RT, VB, FloodBoard
from ipv6_host_board import BOARD_MAC0, hex6
import veska_parts

# The ctest entries this file runs as (see veska_parts).
PARTS = ("packet_too_big", "router_advertisements")


class Ipv6RouteFloods(FloodBoard):
    def test_packet_too_big(self):
        ptb = lambda first, count: self.frames("ptb", MAC_A, BOARD_MAC0, A, BOARD, first, count)

        # Below max_size a learnt path MTU lives out its mtu_expires, idle
        # past several collection horizons or not.
        self.write("/proc/sys/net/ipv6/route/gc_interval", "1")
        self.write("/proc/sys/net/ipv6/route/mtu_expires", "20")
        self.assertFalse(self.echo_fragments(1400)[1])
        self.send_frames(ptb(A, 1))
        self.wait("A's clone", lambda: self.clone_to(A), 30)
        learnt = self.uptime()
        self.wait("six horizons idle", lambda: self.uptime() > learnt + 6, 60)
        self.assertTrue(self.clone_to(A))
        biggest, fragmented = self.echo_fragments(1400)
        self.assertTrue(fragmented)
        self.assertLessEqual(biggest, 1280)
        self.wait("the clone's expiry", lambda: not self.clone_to(A), 60)
        self.assertGreaterEqual(self.uptime(), learnt + 19)
        self.assertFalse(self.echo_fragments(1400)[1])

        # A flood of them, each about a destination of its own.
        self.write("/proc/sys/net/ipv6/route/mtu_expires", "600")
        self.write("/proc/sys/net/ipv6/route/max_size", "1024")
        before = self.rt6_stats()[0]
        frames = ptb("2001:db8:1:0:1::1", 1500)
        self.under_flood(frames, 64, "2001:db8:1::33")
        routes, counted = self.rt6_stats()
        self.assertLessEqual(counted, 1024)
        self.assertGreater(routes - before, 900, "the clones made room by going all at once")
        # The latest learnt path MTU is kept, the oldest made way: B answers
        # for both destinations.
        first, last = "2001:db8:1:0:1::1", "2001:db8:1:0:1::%x" % len(frames)
        for addr in (first, last):
            self.ns_b.ip("addr", "add", addr + "/64", "dev", VB, "nodad")
        self.assertTrue(self.echo_fragments(1400, last, self.ns_b, VB)[1])
        self.assertFalse(self.echo_fragments(1400, first, self.ns_b, VB)[1])

    @veska_parts.part("router_advertisements")
    def test_router_advertisements(self):
        def prefix_routes():
            return [r for r in self.routes() if r[5] == "eth0" and r[4] & (RTF_ADDRCONF | RTF_PREFIX_RT) ==
                    RTF_ADDRCONF | RTF_PREFIX_RT]

        # Below the bound an advertisement's prefixes make routes and addresses.
        first = ("2001:db8:100::", "2001:db8:100:1::")
        self.send_frames(self.frames("ra", "33:33:00:00:00:01", 0, 1, 2, "LA"))
        for pfx in first:
            addr = pfx + "ff:fe00:10"
            self.wait(addr + " past its probe", lambda: self.settled(addr), 30)
            self.assertTrue([r for r in prefix_routes() if r[0] == hex6(pfx) and r[1] == 64])

        self.write("/proc/sys/net/ipv6/route/max_size", "1024")
        before = self.rt6_stats()[0]
        routers = 300
        frames = self.frames("ra", "33:33:00:00:00:01", 1, routers, 10, "L")
        self.under_flood(frames, 16, "2001:db8:1::44")
        # A default route a router up to 32 on eth0 (the first advertisement's
        # among them), and prefix routes up to 256.
        routes, counted = self.rt6_stats()
        self.assertEqual(routes - before, 32 - 1 + 256 - 2)
        self.assertIn("too many advertised prefix routes", self.board.console())
        self.assertLessEqual(counted, 1024)
        # The first advertisement's addresses are still there.
        for pfx in first:
            self.assertTrue(self.settled(pfx + "ff:fe00:10"))


if __name__ == "__main__":
    veska_parts.main(PARTS)
