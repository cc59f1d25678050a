"""Multicast forwarding on the PB42 board between two namespaces of the
test's own: the steps IPv4 (tests/net/test_mroute.py) and IPv6
(tests/net/test_mroute6.py) share, and each family's addresses, groups,
daemon and peer. A family's test class sets `F` and `GOT` and adds its own
steps in the hooks `before_entry`, `waiting`, `after_entry` and
`counters`."""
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
