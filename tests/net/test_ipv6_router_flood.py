"""Router advertisements from thousands of routers must not starve the PB42
board (32 MiB), on the two-host link of the route flood tests
(test_ipv6_route_floods.py: A floods from the board's link, B pings it).

5000 advertisements, each from a router the board has not met (lifetime
1800 s, ten on-link /64 prefixes), go out of A's tap at about 480 a second
while B pings the board (IPv4 and IPv6) once a second, and on for 30 s of
the board's clock after the last (a board that had taken them all once went
silent from 13 s to 29 s after). B's pings lose at most one in ten in
every ten, a reply later than ping's 2 s wait counted lost. The board keeps
32 default routers on eth0 (the first 32 routers) and says it ignored the
rest; a router past that bound makes no default route, and its prefixes
find the prefix bound full: the tree grows by the 32 routes and 256 prefix
routes (the prefix bound), all of them the first 32 routers'. A known
router still counts: its advertisement of lifetime 0 takes its route away,
and the next new router takes the room.

Past the bound a new router's advertisement still gives its prefix: with
32 rogue routers (no prefixes) in the places, the user's own router,
advertising 2001:db8:77::/64 every 4 s, gives the board its address from
that prefix within two advertisements, and no default route.

The console shows no allocation failure and no call trace. Traffic is
bounded in count; the board is stopped and the namespaces removed in every
case. Skipped without ping, scapy or the right to make namespaces."""
import re
import struct
import time

from ipv6_host_board import checksum, hex6
from ipv6_flood_board import A, FAILURE, FloodBoard, Pinger
import veska_parts

# The ctest entries this file runs as (see veska_parts).
PARTS = ("flood", "user_router")

ROUTERS, RATE, CHUNK = 5000, 480, 24
BOUND, PREFIX_BOUND = 32, 256
# The user's own router, met after the bound is full, and its prefix.
USER_ROUTER, USER_PREFIX = 0x7777, "2001:db8:77::"
ICMP = 14 + 40  # where an advertisement frame's ICMPv6 message begins
RTF_PREFIX_RT = 0x80000
RTF_GATEWAY, RTF_DEFAULT, RTF_ADDRCONF = 0x2, 0x10000, 0x40000
LEARNT_ROUTER = RTF_GATEWAY | RTF_DEFAULT | RTF_ADDRCONF


def router(n):
    return "fe80::1:%x" % n


class Ipv6RouterFlood(FloodBoard):
    EXTRA = ("-m", "32M")

    def default_routers(self):
        """The gateways of eth0's default routes learnt from advertisements."""
        return sorted(r[2] for r in self.routes()
                      if r[0] == "0" * 32 and r[1] == 0 and r[5] == "eth0" and r[4] & LEARNT_ROUTER == LEARNT_ROUTER)

    def paced(self, frames):
        """The frames out of A's tap at RATE a second, CHUNK at a time; the
        pace is the sender's, not the board's: a slow board gets them as
        fast all the same."""
        start = time.monotonic()
        for i in range(0, len(frames), CHUNK):
            self.send_frames(frames[i:i + CHUNK])
            ahead = start + (i + CHUNK) / RATE - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)

    @staticmethod
    def losses(pinger_text):
        """How many requests ping sent, and the sequence numbers answered
        within its 2 s wait: a reply later than that is lost to B (a board
        busy with the flood answers its backlog late rather than never)."""
        sent = [int(m) for m in re.findall(r"(\d+) packets transmitted", pinger_text)]
        got = {int(seq) for seq, ms in re.findall(r"icmp_seq=(\d+) .*time=([\d.]+) ms", pinger_text)
               if float(ms) <= 2000}
        return (sent[0] if sent else 0), got

    def test_router_flood(self):
        before = self.rt6_stats()[0]
        frames = self.frames("ra", "33:33:00:00:00:01", 1, ROUTERS, 10, "L")
        self.assertEqual(len(frames), ROUTERS)
        pinger = Pinger(self.ns_b)
        texts = []
        try:
            self.wait("B's first replies", lambda: "reply" in self.board.ask("ping 2001:db8:1::3 56"), 30)
            self.paced(frames)
            sent_at = self.uptime()
            self.assertTrue(self.board.ask("ping %s 56" % A).startswith("reply"))
            self.wait("the board's clock", lambda: self.uptime() > sent_at + 30, 90)
        finally:
            for p in pinger.procs:
                p.send_signal(2)
                texts.append(p.communicate(timeout=30)[0])
        for text, what in zip(texts, ("ping", "ping -6")):
            sent, got = self.losses(text)
            self.assertGreaterEqual(sent, 20, what)
            for first in range(1, sent + 1, 10):
                block = range(first, min(first + 10, sent + 1))
                lost = [s for s in block if s not in got]
                self.assertLessEqual(len(lost), 1, "%s from B lost %r of %d:\n%s" % (what, lost, sent, text))

        # The first routers are kept, up to the bound; the rest made nothing.
        self.assertEqual(self.default_routers(), sorted(hex6(router(n)) for n in range(1, BOUND + 1)))
        self.assertIn("ICMPv6: RA: eth0: too many default routers, router ignored", self.board.console())
        self.assertEqual(self.rt6_stats()[0] - before, BOUND + PREFIX_BOUND)
        # 2001:db8:(0x100 + n):i::/64 is router n's.
        prefixes = [r for r in self.routes() if r[5] == "eth0" and r[4] & (RTF_ADDRCONF | RTF_PREFIX_RT) ==
                    RTF_ADDRCONF | RTF_PREFIX_RT]
        self.assertEqual(len(prefixes), PREFIX_BOUND)
        self.assertLessEqual(max(int(r[0][8:12], 16) for r in prefixes), 0x100 + BOUND)

        # A known router's lifetime 0 takes its route; a new router the room.
        self.send_frames([self.lifetime_zero(frames[0])])
        self.wait("router 1's route gone", lambda: len(self.default_routers()) == BOUND - 1, 30)
        self.send_frames(self.frames("ra", "33:33:00:00:00:01", ROUTERS + 1, 1, 1, "L"))
        self.wait("the new router", lambda: hex6(router(ROUTERS + 1)) in self.default_routers(), 30)
        self.assertEqual(len(self.default_routers()), BOUND)
        self.assertIsNone(FAILURE.search(self.board.console()), self.board.console()[-3000:])

    @veska_parts.part("user_router")
    def test_user_router_past_the_bound(self):
        """32 rogue routers (no prefixes) fill the bound; then the user's
        router advertises its prefix every 4 s of the board's clock: the
        board forms its address from the prefix within two advertisements
        and keeps the rogue routers' 32 default routes, none for it."""
        self.send_frames(self.frames("ra", "33:33:00:00:00:01", 1, BOUND, 0, "L"))
        rogue = sorted(hex6(router(n)) for n in range(1, BOUND + 1))
        self.wait("the rogue routers", lambda: self.default_routers() == rogue, 30)
        ra = self.patched(self.frames("ra", "33:33:00:00:00:01", USER_ROUTER, 1, 1, "LA")[0], ICMP + 24 + 16,
                          bytes.fromhex("20010db800770000"))
        addr = USER_PREFIX + "ff:fe00:10"
        for sent in (1, 2):
            self.send_frames([ra])
            at = self.uptime()
            self.wait("advertisement %d's 4 s" % sent, lambda: self.settled(addr) or self.uptime() > at + 4, 60)
            if self.settled(addr):
                break
        self.assertTrue(self.settled(addr), "no address from %s/64 after two advertisements:\n%s" %
                        (USER_PREFIX, self.board.console()[-3000:]))
        self.assertTrue([r for r in self.routes() if r[0] == hex6(USER_PREFIX) and r[1] == 64 and r[5] == "eth0"])
        self.assertEqual(self.default_routers(), rogue)
        self.assertIn("ICMPv6: RA: eth0: too many default routers, router ignored", self.board.console())
        self.assertIsNone(FAILURE.search(self.board.console()), self.board.console()[-3000:])

    @classmethod
    def lifetime_zero(cls, frame):
        """The advertisement with router lifetime 0."""
        return cls.patched(frame, ICMP + 6, b"\0\0")

    @staticmethod
    def patched(frame, at, data):
        """The frame with data written at offset at, its ICMPv6 checksum
        made again."""
        f = bytearray(frame)
        f[at:at + len(data)] = data
        f[ICMP + 2:ICMP + 4] = b"\0\0"
        msg = bytes(f[ICMP:])
        # The pseudo-header: the frame's source and destination addresses.
        f[ICMP + 2:ICMP + 4] = checksum(bytes(f[22:54]) + struct.pack("!IxxxB", len(msg), 58) + msg).to_bytes(2, "big")
        return bytes(f)


if __name__ == "__main__":
    veska_parts.main(PARTS)
