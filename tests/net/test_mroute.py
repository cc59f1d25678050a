"""Multicast forwarding on the PB42 board between two namespaces of the
test's own, for IPv4 here and IPv6 in test_mroute6.py, by the same steps
(tests/netlib/mroute.py).

IPv4: A (10.231.1.2) on the board's eth0 (10.231.1.1) and B (10.231.2.2)
on eth1 (10.231.2.1). The board's /init is the routing daemon (VIF 0 eth0,
VIF 1 eth1, wrong-interface reports on). A sends UDP to 239.5.5.5 with TTL
3 before any entry exists: the daemon reads one 28-byte upcall naming VIF 0
and the (S,G), four packets wait and the fifth is dropped; a router-alert
packet to another group gives a 32-byte upcall. Once the daemon installs
the entry (parent 0, threshold 1 on VIF 1) B's listener gets the four
waiting packets and the later ones, all with TTL 2, and not the one sent
with TTL 1. A packet of the (S,G) sent by scapy from B counts as
wrong-interface and gives one wrong-VIF upcall for two packets. With the
test tunnel driver loaded, a tunnel VIF 5 to B adds a copy that B sees as
protocol 4 from 10.231.2.1 to 10.231.2.2.

IPv6: A (2001:db8:1::2) on eth0 (2001:db8:1::1) and B (2001:db8:2::2) on
eth1 (2001:db8:2::1); the small routing daemon (interface 0 eth0, 1 eth1).
A sends UDP to ff0e::1:2 with hop limit 5 before any entry exists: one
type-1 upcall naming interface 0 and the pair, four packets wait and the
fifth is dropped; once the entry (from 0 to 1) is in, B gets the four and
the later ones, all with hop limit 4.

The counters, /proc files and the daemon's exit are checked on the board's
lines. Without the right to make namespaces, /dev/net/tun or scapy the test
is skipped; the namespaces are always removed."""
import unittest

from netlib import start_peer
from netlib.mroute import IPV4, ForwardingSteps


class MulticastForwarding(ForwardingSteps, unittest.TestCase):
    F = IPV4
    GOT = ["got q1 ttl 2", "got q2 ttl 2", "got q3 ttl 2", "got q4 ttl 2", "got d1 ttl 2", "got d2 ttl 2",
           "got d3 ttl 2", "got tun1 ttl 2", "got end ttl 2"]

    def before_entry(self):
        # A 24-byte header (router alert) gives a 32-byte upcall.
        self.peer(self.ns_a, "raw", self.F.taps[0], self.F.a, "239.5.5.7", "3", "alert", "ra")
        self.board.expect(self, "upcall 32 bytes", 60)

    def waiting(self):
        self.expect_rows("upcall", [
            "upcall 32 bytes: total 32 type 1 proto 0 vif 0 src 10.231.1.2 grp 239.5.5.7 trailer 1",
            "upcall 28 bytes: total 28 type 1 proto 0 vif 0 src 10.231.1.2 grp 239.5.5.5 trailer 1"])
        self.ask("cache")
        self.expect_row("ip_mr_cache|", "ip_mr_cache| EF050505 0AE70102 -1         0        0        0")

    def after_entry(self):
        f = self.F
        self.send("d1", "d2", "d3")
        self.send("t1", hops="1")  # TTL 1 stays
        # From B the entry's (S,G) arrives on VIF 1: wrong interface, one
        # report for two packets sent back to back (well within 3 s).
        self.peer(self.ns_b, "raw", f.taps[1], f.a, f.group, "5", "w1,w2")
        self.board.expect(self, "type 2", 60)
        self.ask("counts")
        # The entry counts all it saw: q1-q4, d1-d3 and t1 from A (30 bytes
        # each) and the two from the wrong side; VIF 0 counts what came in
        # on it, VIF 1 the seven copies sent.
        self.expect_rows("entry counters", ["entry counters: packets 10 bytes 300 wrong 2"])
        self.expect_rows("vif ", ["vif 0 counters: in 8/240 out 0/0", "vif 1 counters: in 0/0 out 7/210"])
        self.ask("cache")
        self.expect_row("ip_mr_cache|", "ip_mr_cache| EF050505 0AE70102 0         10      300        2  1:1")
        self.expect_row("ip_mr_vif|", "ip_mr_vif|  1 eth1              0       0       210       7 00008 00000003 "
                        "00000000")
        self.assertEqual(self.rows("upcall")[2:], ["upcall 28 bytes: total 28 type 2 proto 0 vif 1 src 10.231.1.2 "
                                                   "grp 239.5.5.5 trailer 2"], self.board.console())

        # A tunnel VIF to B through the test driver's tunl0: B sees the copy
        # as protocol 4 from the VIF's local address to its remote one.
        tunnel = start_peer(self, self.ns_b, f.peer, "ipip", "60", ready="listening")
        self.ask("tunnel")
        self.expect_rows("tunnel:", ["tunnel: driver 0, vif 5 0, entry 0"])
        self.send("tun1")
        tout = tunnel.output(timeout=60)
        self.assertEqual([l for l in tout.splitlines() if l != "listening"],
                         ["ipip 10.231.2.1 > 10.231.2.2 inner 10.231.1.2 > 239.5.5.5 ttl 2"],
                         tout + self.board.console())
        self.send("end")

    def counters(self):
        pass


if __name__ == "__main__":
    unittest.main()
