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
  prefix routes on eth0, says it ignored the rest, and keeps answering and
  sending as above.

In every case B pings the board (IPv4 and IPv6) once a second throughout,
at most one in ten lost, and the console shows no allocation failure and
no call trace. The frames come from route_flood_frames.py (scapy). Traffic
is bounded in count; the board is stopped and the namespaces removed in
every case. Skipped without ping, scapy or the right to make namespaces."""
import os
import re
import socket
import subprocess
import sys
import time
import unittest

from ipv6_host_board import (BOARD_LL0, BOARD_MAC0, Board, Capture, fragment, hex6, if_inet6, in_ns, ip,
                             ipv6_route, ns_socket, why_not)

PID = os.getpid()
NS_A, NS_B = "veska-v6rfA-%d" % PID, "veska-v6rfB-%d" % PID
TAP, BR, VA, VB = "vrf6t%d" % (PID % 10000), "vrf6br", "vrf6va", "vrf6vb"
MAC_A, MAC_B = "02:00:00:00:00:aa", "02:00:00:00:00:bb"
A, B, BOARD = "2001:db8:1::2", "2001:db8:1::3", "2001:db8:1::1"
A4, B4, BOARD4 = "10.231.1.2", "10.231.1.3", "10.231.1.1"
RTF_ADDRCONF, RTF_PREFIX_RT, RTF_CACHE = 0x40000, 0x80000, 0x01000000
# Debian's Python, which has scapy, makes the frames (route_flood_frames.py).
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
FRAMES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "route_flood_frames.py")
FAILURE = re.compile(r"allocation failure|Call Trace|Oops|BUG:|out of memory", re.I)


class Pinger:
    """ping and ping -6 from B to the board, once a second, until stopped."""

    def __init__(self):
        self.procs = [subprocess.Popen(["ip", "netns", "exec", NS_B, "ping", flag, "-i", "1", "-W", "2", dst],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                      for flag, dst in (("-4", BOARD4), ("-6", BOARD))]

    def stop(self):
        """[(sent, received)] for IPv4 and IPv6."""
        out = []
        for p in self.procs:
            p.send_signal(2)
            text = p.communicate(timeout=30)[0]
            m = re.search(r"(\d+) packets transmitted, (\d+) received", text)
            out.append((int(m.group(1)), int(m.group(2))) if m else (0, 0))
        return out


class Ipv6RouteFloods(unittest.TestCase):
    def setUp(self):
        why = why_not("ping")
        if why:
            self.skipTest(why)
        if subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode:
            self.skipTest("no scapy")
        self.cleanups = []
        try:
            for ns in (NS_A, NS_B):
                ip("netns", "add", ns)
                self.cleanups.append(lambda ns=ns: ip("netns", "del", ns, check=False))
                ip("-n", ns, "link", "set", "lo", "up")
                in_ns(ns, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=0", "net.ipv6.conf.default.disable_ipv6=0",
                      "net.ipv6.conf.all.accept_ra=0", "net.ipv6.conf.default.accept_ra=0",
                      "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0")
            ip("-n", NS_A, "tuntap", "add", "dev", TAP, "mode", "tap")
            ip("-n", NS_A, "link", "add", BR, "type", "bridge", "forward_delay", "0", "stp_state", "0",
               "mcast_snooping", "0")
            ip("-n", NS_A, "link", "set", BR, "address", MAC_A)
            ip("-n", NS_A, "link", "add", VA, "type", "veth", "peer", "name", VB)
            ip("-n", NS_A, "link", "set", VB, "netns", NS_B)
            ip("-n", NS_B, "link", "set", VB, "address", MAC_B)
            for dev in (TAP, VA):
                ip("-n", NS_A, "link", "set", dev, "master", BR)
                ip("-n", NS_A, "link", "set", dev, "up")
            for ns, dev, a6, a4 in ((NS_A, BR, A, A4), (NS_B, VB, B, B4)):
                ip("-n", ns, "addr", "add", a6 + "/64", "dev", dev, "nodad")
                ip("-n", ns, "addr", "add", a4 + "/24", "dev", dev)
                ip("-n", ns, "link", "set", dev, "up")
            self.board = Board([(NS_A, TAP)])
            self.cleanups.append(self.board.stop)
            self.board.peer = (BOARD_LL0, int(in_ns(NS_A, "cat", "/sys/class/net/%s/ifindex" % BR).stdout))
            self.assertTrue(self.board.wait_for("ipv6_host: ready", 240), "no ready line")
            # The control requests go once: first the board's link-local
            # address must answer (its link comes up, its probe ends).
            self.wait("the board's link-local address", lambda: in_ns(
                NS_A, "ping", "-6", "-c", "1", "-W", "1", "%s%%%s" % (BOARD_LL0, BR)).returncode == 0, 120)
            self.assertEqual(self.board.ask("addr eth0 %s/64" % BOARD), "ok")
            self.wait("the end of the board's probe", lambda: self.settled(BOARD), 60)
            self.ask_until("ping %s 56" % A, "reply")
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        while self.cleanups:
            try:
                self.cleanups.pop()()
            except Exception:  # noqa: BLE001 - teardown goes on
                pass

    # --- the board -------------------------------------------------------

    def ask_until(self, command, want, seconds=60):
        deadline, answer = time.time() + seconds, ""
        while time.time() < deadline:
            try:
                answer = self.board.ask(command, timeout=5)
            except OSError:
                continue
            if answer.startswith(want):
                return answer
        self.fail("%r never gave %r (last %r)" % (command, want, answer))

    def read(self, path):
        return self.board.ask("read " + path)

    def write(self, path, value):
        self.assertEqual(self.board.ask("write %s %s" % (path, value)), "ok", path)

    def settled(self, addr):
        """Whether eth0 holds addr, no longer tentative."""
        found = if_inet6(self.read("/proc/net/if_inet6")).get((hex6(addr), "eth0"))
        return found is not None and not found[3] & 0x40

    def uptime(self):
        return float(self.read("/proc/uptime").split()[0])

    def rt6_stats(self):
        """/proc/net/rt6_stats: (routes in the tree, counted entries)."""
        f = self.read("/proc/net/rt6_stats").split()
        return int(f[3], 16), int(f[5], 16)

    def routes(self):
        """The head of /proc/net/ipv6_route (what one answer holds)."""
        return ipv6_route(self.read("/proc/net/ipv6_route"))

    def wait(self, what, test, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            value = test()
            if value:
                return value
            time.sleep(0.2)
        self.fail("waited %d s for %s" % (seconds, what))

    def clone_to(self, addr):
        return [r for r in self.routes() if r[0] == hex6(addr) and r[1] == 128 and r[4] & RTF_CACHE]

    def echo_fragments(self, size, to=A, ns=NS_A, dev=BR):
        """The board pings to (an address of ns on dev) with size bytes:
        (the largest packet ns saw, whether it came in fragments)."""
        cap = Capture(ns, dev, BOARD_MAC0)
        try:
            self.assertTrue(self.board.ask("ping %s %d" % (to, size)).startswith("reply"))
            pkts = [p for p in cap.packets(1.0) if p[24:40] == socket.inet_pton(socket.AF_INET6, to)]
        finally:
            cap.close()
        self.assertTrue(pkts)
        return max(len(p) for p in pkts), any(fragment(p) for p in pkts)

    # --- the flood -------------------------------------------------------

    @staticmethod
    def frames(*args):
        r = subprocess.run([PY, FRAMES, *map(str, args)], capture_output=True, text=True, check=True)
        return [bytes.fromhex(line) for line in r.stdout.split()]

    def send_frames(self, frames):
        """The frames out of the tap back to back."""
        s = ns_socket(NS_A, socket.AF_PACKET, socket.SOCK_RAW)
        try:
            s.bind((TAP, 0))
            for f in frames:
                s.send(f)
        finally:
            s.close()

    def under_flood(self, frames, chunk, fresh):
        """Sends the frames while B pings the board: chunk frames at a time,
        each chunk followed by one of the board's own pings to B, which it
        takes after the chunk (so the flood goes as fast as the board can
        take it, not faster than its receive ring). Then checks B's pings,
        the board's own, and a neighbour the board has not met before (fresh,
        an address added to B)."""
        pinger = Pinger()
        try:
            self.wait("B's first replies", lambda: "reply" in self.board.ask("ping %s 56" % B), 30)
            began = self.uptime()
            own = []
            for i in range(0, len(frames), chunk):
                self.send_frames(frames[i:i + chunk])
                try:
                    own.append(self.board.ask("ping %s 56" % B, timeout=10))
                except OSError as e:
                    own.append(repr(e))
            ip("-n", NS_B, "addr", "add", fresh + "/64", "dev", VB, "nodad")
            r = in_ns(NS_B, "ping", "-6", "-c", "3", "-W", "2", "-I", fresh, BOARD)
            self.assertIn(" 0% packet loss", r.stdout, "a new neighbour got no reply:\n" + r.stdout)
            self.assertTrue(self.board.ask("ping %s 56" % A).startswith("reply"))
            # B's pings go on past the flood, 15 s on the board's clock in all.
            self.wait("the board's clock", lambda: self.uptime() > began + 15, 60)
        finally:
            results = pinger.stop()
        for (sent, got), what in zip(results, ("ping", "ping -6")):
            self.assertGreaterEqual(sent, 10, what)
            self.assertLessEqual(sent - got, sent // 10, "%s from B: %d of %d answered" % (what, got, sent))
        lost = [a for a in own if not a.startswith("reply")]
        self.assertLessEqual(len(lost), len(own) // 10, "the board's own pings: %r" % own)
        self.assertIsNone(FAILURE.search(self.board.console()), self.board.console()[-3000:])

    # --- the cases -------------------------------------------------------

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
            ip("-n", NS_B, "addr", "add", addr + "/64", "dev", VB, "nodad")
        self.assertTrue(self.echo_fragments(1400, last, NS_B, VB)[1])
        self.assertFalse(self.echo_fragments(1400, first, NS_B, VB)[1])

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
        # A default route a router, and prefix routes up to 256 on eth0.
        routes, counted = self.rt6_stats()
        self.assertEqual(routes - before, routers + 256 - 2)
        self.assertIn("too many advertised prefix routes", self.board.console())
        self.assertLessEqual(counted, 1024)
        # The first advertisement's addresses are still there.
        for pfx in first:
            self.assertTrue(self.settled(pfx + "ff:fe00:10"))


if __name__ == "__main__":
    unittest.main()
