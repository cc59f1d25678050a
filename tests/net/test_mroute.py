"""Multicast forwarding on the PB42 board between two namespaces of the
test's own, for IPv4 here and IPv6 in test_mroute6.py, by the same steps.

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

from netlib import Namespace, archive, boot, scapy_run, start_peer, wait_until, why_not


class Family:
    def __init__(self, **kw):
        self.__dict__.update(kw)


IPV4 = Family(tag="mr", taps=("vmra0", "vmrb0"), board_a="10.231.1.1", a="10.231.1.2", b="10.231.2.2", plen=24,
              group="239.5.5.5", archive="mroute.cpio", daemon="mroute_daemon", peer="mroute_peer.py",
              ipv6=False, hops="3", upcall="upcall 28 bytes")
IPV6 = Family(tag="m6", taps=("vm6a0", "vm6b0"), board_a="2001:db8:1::1", a="2001:db8:1::2", b="2001:db8:2::2",
              plen=64, group="ff0e::1:2", archive="mroute6.cpio", daemon="mroute6_daemon", peer="mroute6_peer.py",
              ipv6=True, hops="5", upcall="upcall 40 bytes")


class ForwardingSteps:
    """The steps both families share; each family's class adds its own in
    the hooks."""
    F = None

    def setUp(self):
        f = self.F
        why = why_not(scapy=not f.ipv6)
        if why:
            self.skipTest(why)
        self.ns_a = Namespace(f.tag + "A", self, ipv6=f.ipv6)
        self.ns_b = Namespace(f.tag + "B", self, ipv6=f.ipv6)
        if f.ipv6:
            # Only the test's own packets: no router solicitations or DAD.
            for ns in (self.ns_a, self.ns_b):
                ns.sysctl("net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0",
                          "net.ipv6.conf.default.router_solicitations=0")
        # Both TAPs start in A, where the emulator runs; B's moves to B once
        # the emulator holds it.
        self.ns_a.tap(f.taps[0], "%s/%d" % (f.a, f.plen), nodad=f.ipv6)
        self.ns_a.tap(f.taps[1], up=False)

    def peer(self, ns, *args, timeout=30):
        r = scapy_run(ns, self.F.peer, *args, timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.board.console())
        return r.stdout

    def ask(self, command):
        self.assertIn("ok", self.peer(self.ns_a, "ask", self.F.board_a, command))

    def send(self, *payloads, hops=None):
        f = self.F
        self.peer(self.ns_a, "send", f.a if not f.ipv6 else f.taps[0], f.group, hops or f.hops, *payloads)

    def rows(self, prefix):
        d = self.F.daemon + ": "
        return [l.split(d, 1)[1].rstrip() for l in self.board.lines() if d + prefix in l]

    def expect_rows(self, prefix, want):
        """The daemon's lines of this prefix, once they are `want` (the
        console reader may be behind the daemon's answer)."""
        wait_until(lambda: self.rows(prefix) == want, 60, step=0.1)
        self.assertEqual(self.rows(prefix), want, self.board.console())

    def expect_row(self, prefix, row):
        wait_until(lambda: row in self.rows(prefix), 60, step=0.1)
        self.assertIn(row, self.rows(prefix), self.board.console())

    def test_forwarding_from_a_to_b(self):
        f = self.F
        self.board = boot(self, self.ns_a, archive(f.archive), f.daemon + ": ready", ports=f.taps, append="serve",
                          icount=400_000_000_000)
        # Frames that come before the PHY reports its link are lost.
        self.board.expect(self, "eth0: link up", 60)
        self.ns_a.move(f.taps[1], self.ns_b, "%s/%d" % (f.b, f.plen), nodad=f.ipv6)
        if not f.ipv6:
            self.ns_b.ip("route", "add", "224.0.0.0/4", "dev", f.taps[1])
        listener = start_peer(self, self.ns_b, f.peer, "listen", f.b if not f.ipv6 else f.taps[1], f.group, "120",
                              ready="listening")

        # Before the entry: one upcall, four packets waiting, the fifth lost.
        # The entry comes well within the 10 s they may wait.
        self.before_entry()
        self.send("q1", "q2", "q3", "q4", "q5")
        self.board.expect(self, f.upcall, 60)
        self.waiting()
        # The entry: the waiting packets go out, then the later ones.
        self.ask("install")
        self.expect_rows("installed", ["installed: 0"])
        self.after_entry()
        out = listener.output(timeout=60)
        got = [l for l in out.splitlines() if l.startswith("got ")]
        self.assertEqual(got, self.GOT, out + self.board.console())
        self.counters()

        # The daemon leaves: multicast forwarding is off again.
        self.peer(self.ns_a, "ask", f.board_a, "quit")
        self.board.expect(self, f.daemon + ": done", 60)
        self.expect_rows("quit", ["quit: 201 0"])
        self.expect_rows("conf/all", ["conf/all/mc_forwarding = 0"])
        self.board.stop()
        self.board.assert_clean(self)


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
