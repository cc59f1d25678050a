"""IPv6 on the PB42 board's eth0 against a host TAP device in a namespace of
the test's own (MAC 02:00:00:00:00:aa, IPv6 on, accept_dad 0 and accept_ra
0, 2001:db8:1::2/64 without DAD). The board starts with its cable pulled
and gets it at about 8 s: it logs that the link is not ready, then that it
becomes ready, and gets fe80::ff:fe00:10. /proc/net/if_inet6 shows that
address and lo's ::1 in the fixed format.

On the wire the host then sees one 24-byte neighbour solicitation from ::
to ff02::1:ff00:10 for the address (hop limit 255, no option), a router
solicitation about a second later from the address to ff02::2 with the
source link-layer option, two more 4 s and 8 s later, then none. Traffic is bounded in time; the namespace is always
removed. Without the right to make namespaces the test is skipped."""
import struct
import unittest

from netlib import Board, Namespace, Sniffer, archive, why_not

TAP = "vtap0"
BOARD_MAC = "02:00:00:00:00:10"
# Emulated instructions per second at the PB42's 320 MHz.
SECOND = 320_000_000


def icmp6_rows(frames):
    """The board's ICMPv6 frames: time from the first, type, payload length,
    hop limit, source, destination and message, in hex."""
    out, t0 = [], None
    for t, data in frames:
        if data[6:12] != bytes.fromhex(BOARD_MAC.replace(":", "")) or data[12:14] != b"\x86\xdd":
            continue
        t0 = t if t0 is None else t0
        ip6 = data[14:]
        if len(ip6) < 41 or ip6[6] != 58:
            continue
        out.append("%.2f %d %d %s %s %s" % (t - t0, ip6[40], struct.unpack(">H", ip6[4:6])[0], ip6[7],
                                            ip6[8:24].hex(), ip6[24:40].hex() + " " + ip6[40:].hex()))
    return out


class Ipv6LinkLocal(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        self.ns = Namespace("ll6", self, ipv6=True)
        self.ns.tap(TAP, mac="02:00:00:00:00:aa", up=False)
        self.ns.sysctl("net.ipv6.conf.%s.accept_dad=0" % TAP, "net.ipv6.conf.%s.accept_ra=0" % TAP)
        self.ns.address(TAP, "2001:db8:1::2/64", nodad=True)

    def test_link_local_address_dad_and_solicitations(self):
        cap = Sniffer(self, self.ns, TAP)
        board = Board(self.ns, archive("ipv6-link.cpio"), ports=[TAP], icount=400_000_000_000,
                      extra=("-at", "1,set_link t0 off", "-at", "%d,set_link t0 on" % (8 * SECOND)))
        self.addCleanup(board.kill)
        # The board's program ends by its own clock, well after the last
        # solicitation it may send.
        board.expect(self, r"(?s)ipv6_link: if_inet6 late.*ipv6_link: end", 300)
        out = "\n".join(icmp6_rows(cap.stop()))
        board.kill()
        text = board.console()
        self.assertIn("IPv6: ADDRCONF(NETDEV_UP): eth0: link is not ready", text, text)
        self.assertIn("IPv6: ADDRCONF(NETDEV_CHANGE): eth0: link becomes ready", text, text)
        late = text[text.rfind("ipv6_link: if_inet6 late"):]
        self.assertIn("fe80000000000000000000fffe000010 02 40 20 80     eth0\n", late, text)
        self.assertIn("00000000000000000000000000000001 01 80 10 80       lo\n", late, text)
        self.assertNotIn("Kernel panic", text)
        self.assertNotIn("Oops", text)

        frames = [l.split() for l in out.splitlines()]
        ns = [f for f in frames if f[1] == "135"]
        rs = [f for f in frames if f[1] == "133"]
        self.assertEqual(len(ns), 1, out)
        # payload 24, hop limit 255, from ::, to ff02::1:ff00:10, target
        self.assertEqual(ns[0][2:5], ["24", "255", "00" * 16], out)
        self.assertEqual(ns[0][5], "ff0200000000000000000001ff000010", out)
        self.assertEqual(ns[0][6][16:48], "fe80000000000000000000fffe000010", out)
        self.assertEqual(len(rs), 3, out)
        for f in rs:
            self.assertEqual(f[4], "fe80000000000000000000fffe000010", out)
            self.assertEqual(f[5], "ff020000000000000000000000000002", out)
            self.assertEqual(f[6][16:20], "0101", out)  # source link-layer option
        # The host's clock and the board's emulated one run at different
        # rates: the gaps are compared with each other (about 1 s, 4 s, 4 s).
        t_ns, t_rs = float(ns[0][0]), [float(f[0]) for f in rs]
        gap1, gap2, gap3 = t_rs[0] - t_ns, t_rs[1] - t_rs[0], t_rs[2] - t_rs[1]
        self.assertAlmostEqual(gap3 / gap2, 1.0, delta=0.25, msg=out)
        self.assertGreater(gap2, 2 * gap1, out)


if __name__ == "__main__":
    unittest.main()
