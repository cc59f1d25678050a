"""The PB42 board's IPv6 stack against the host's own, on eth0's tap in a
namespace of the test's own (A: MAC 02:00:00:00:00:aa, 2001:db8:1::2/64
without DAD, radvd advertising 2001:db8:1::/64 on-link and autonomous).
The board's /init serves UDP and TCP echoes, a TCP sink and a control port
on [::] (tests/user/progs/ipv6_host.cpp).

- Link-local and SLAAC: eth0 holds fe80::ff:fe00:10 and, after its probe,
  2001:db8:1::ff:fe00:10/64; /proc/net/if_inet6 and /proc/net/ipv6_route
  agree (each address a local route on lo, each prefix a route on eth0), with
  the default route via radvd's link-local address.
- ICMPv6 echo both ways for both addresses (2000 bytes too: fragments both
  ways), the board's requests leaving from its global address; neighbour
  discovery both ways (A's neighbour table holds the board's MAC).
- Duplicate addresses both ways: an address A holds is refused by the board's
  DAD and reported on its console; A's own DAD of the board's address fails.
- UDP over IPv6: echoes of 1 to 4000 bytes, the board as client, and a
  closed port refusing A's connected socket.
- TCP over IPv6: echo and a 1 MiB sink with SHA-256 from A, a refused port
  (RST), and the board connecting to A: 1 MiB sent and checked, and -146
  from a closed port.

Traffic is bounded in count and time; radvd and the board are stopped and
the namespace removed in every case. Skipped without radvd, ping or the
right to make namespaces."""
import hashlib
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from ipv6_host_board import (BOARD_LL0, BOARD_MAC0, TCP_ECHO_PORT, TCP_SINK_PORT, UDP_ECHO_PORT, Board, Namespace,
                             hex6, if_inet6, in_ns, ip, ipv6_route, ns_socket, stream, why_not)

NS = "veska-v6h-%d" % os.getpid()
TAP = "vh6tap0"
HOST = "2001:db8:1::2"
HOST_LL = "fe80::ff:fe00:aa"
BOARD = "2001:db8:1::ff:fe00:10"
DUP = "2001:db8:1::77"
RADVD_CONF = """interface %s {
    AdvSendAdvert on;
    MinRtrAdvInterval 3;
    MaxRtrAdvInterval 4;
    AdvDefaultLifetime 600;
    prefix 2001:db8:1::/64 {
        AdvOnLink on;
        AdvAutonomous on;
        AdvValidLifetime 3600;
        AdvPreferredLifetime 1800;
    };
};
""" % TAP
RTF_UP, RTF_GATEWAY = 0x1, 0x2
ECONNREFUSED = 146  # the board's (MIPS) number


class Ipv6Host(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = why_not("radvd", "ping")
        if why:
            raise unittest.SkipTest(why)
        cls.cleanups = []
        try:
            cls.ns = Namespace(NS, TAP, "02:00:00:00:00:aa", HOST + "/64")
            cls.cleanups.append(cls.ns.remove)
            cls.ns.sysctl("net.ipv6.conf.all.forwarding=1")  # radvd advertises only as a router
            cls.ns.up()
            cls.dir = tempfile.mkdtemp(prefix="veska-v6h-")
            cls.board = Board([(NS, TAP)])
            cls.cleanups.append(cls.board.stop)
            conf, pid = os.path.join(cls.dir, "radvd.conf"), os.path.join(cls.dir, "radvd.pid")
            with open(conf, "w") as f:
                f.write(RADVD_CONF)
            radvd = subprocess.Popen(["ip", "netns", "exec", NS, "radvd", "-n", "-C", conf, "-p", pid],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cls.cleanups.append(lambda: (radvd.poll() is None and radvd.terminate(), radvd.wait(timeout=30)))
            cls.board.peer = (BOARD_LL0, cls.ns.index())
            if not cls.board.wait_for("ipv6_host: ready", 240):
                raise AssertionError("no ready line:\n" + cls.board.console())
            # The advertised prefix becomes the board's address after its probe.
            deadline = time.time() + 120
            cls.addrs = {}
            while time.time() < deadline:
                try:  # the link-local address answers once its own probe is done
                    cls.addrs = if_inet6(cls.board.ask("read /proc/net/if_inet6", timeout=3))
                except TimeoutError:
                    continue
                got = cls.addrs.get((hex6(BOARD), "eth0"))
                if got and not got[3] & 0x08:
                    break
                time.sleep(1)
        except BaseException as e:
            text = cls.board.console() if getattr(cls, "board", None) else ""
            cls.tearDownClass()
            raise AssertionError("set-up failed: %r\n%s" % (e, text[-4000:])) from e

    @classmethod
    def tearDownClass(cls):
        for c in reversed(cls.cleanups):
            try:
                c()
            except Exception:  # the rest still runs
                pass
        if getattr(cls, "dir", None):
            subprocess.run(["rm", "-rf", cls.dir])
        text = cls.board.console() if getattr(cls, "board", None) else ""
        for bad in ("Kernel panic", "Oops", "WARNING:", "BUG:"):
            if bad in text:
                raise AssertionError("%s on the board's console:\n%s" % (bad, text[-4000:]))

    def console(self):
        return self.board.console()[-3000:]

    def ask(self, command, timeout=30):
        return self.board.ask(command, timeout)

    def socket(self, kind, proto=0):
        s = ns_socket(NS, socket.AF_INET6, kind, proto)
        self.addCleanup(s.close)
        return s

    # --- addresses and routes --------------------------------------------------------------

    def test_1_link_local_slaac_and_routes(self):
        addrs = if_inet6(self.ask("read /proc/net/if_inet6"))
        # index 2, /64, link scope, permanent; the SLAAC address global with no low flags.
        self.assertEqual(addrs.get((hex6(BOARD_LL0), "eth0")), (2, 64, 0x20, 0x80), addrs)
        self.assertEqual(addrs.get((hex6(BOARD), "eth0")), (2, 64, 0x00, 0x00), addrs)
        self.assertEqual(addrs.get((hex6("::1"), "lo")), (1, 128, 0x10, 0x80), addrs)
        routes = ipv6_route(self.ask("read /proc/net/ipv6_route"))
        zero = "0" * 32
        table = {(d, p, dev): (gw, metric, flags) for d, p, gw, metric, flags, dev in routes}
        self.assertEqual(table.get((hex6("fe80::"), 64, "eth0")), (zero, 0x100, 0x00000001), routes)
        self.assertEqual(table.get((hex6("2001:db8:1::"), 64, "eth0")), (zero, 0x100, 0x004c0001), routes)
        self.assertEqual(table.get((zero, 0, "eth0")), (hex6(HOST_LL), 0x400, 0x00450003), routes)
        # Every address the board holds has its local route on lo; every
        # address's prefix but ::1's a route on its device.
        for (addr, dev), (_, plen, _, _) in addrs.items():
            self.assertIn((addr, 128, "lo"), table, routes)
            self.assertEqual(table[addr, 128, "lo"][1:], (0, 0x80200001), (addr, routes))
            if dev != "lo":
                prefix = int(addr, 16) >> (128 - plen) << (128 - plen)
                self.assertIn(("%032x" % prefix, plen, dev), table, (addr, routes))
        # The host's side: the board's MAC and A's route over the prefix.
        r = in_ns(NS, "ping", "-6", "-c", "1", "-W", "5", BOARD)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console())
        neigh = in_ns(NS, "ip", "-6", "neigh", "show", "dev", TAP).stdout
        self.assertRegex(neigh, r"(?m)^%s lladdr %s .*(REACHABLE|STALE|DELAY|PROBE)" % (re.escape(BOARD), BOARD_MAC0))

    # --- ICMPv6 echo and neighbour discovery ---------------------------------------------

    def test_2_ping_both_ways(self):
        for target in ("%s%%%s" % (BOARD_LL0, TAP), BOARD):
            for size in (56, 2000):
                with self.subTest(target=target, size=size):
                    r = in_ns(NS, "ping", "-6", "-c", "3", "-i", "0.3", "-W", "5", "-s", str(size), target)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console())
                    self.assertIn("3 received", r.stdout, r.stdout)
                    self.assertNotIn("DUP", r.stdout)
        neigh = in_ns(NS, "ip", "-6", "neigh", "show", "dev", TAP).stdout
        self.assertRegex(neigh, r"(?m)^%s lladdr %s " % (re.escape(BOARD_LL0), BOARD_MAC0), neigh)
        # The board's requests, seen by a raw ICMPv6 socket of A.
        raw = self.socket(socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        raw.settimeout(0.2)
        for target, size, dev in ((HOST, 56, ""), (HOST, 2000, ""), (HOST_LL, 56, " eth0")):
            with self.subTest(board_to=target, size=size):
                self.assertEqual(self.ask("ping %s %d%s" % (target, size, dev)),
                                 "reply %d from %s" % (size, target), self.console())
        sources = set()
        try:
            while True:
                data, (src, *_rest) = raw.recvfrom(4096)
                if data[0] == 128:
                    sources.add(src.split("%")[0])
        except socket.timeout:
            pass
        # Global destinations are answered from the SLAAC address, link-local
        # ones from the link-local address.
        self.assertEqual(sources, {BOARD, BOARD_LL0})

    def test_3_duplicate_addresses_both_ways(self):
        # A holds DUP: the board's probe for it draws A's advertisement.
        ip("-n", NS, "addr", "add", DUP + "/64", "dev", TAP, "nodad")
        self.addCleanup(lambda: ip("-n", NS, "addr", "del", DUP + "/64", "dev", TAP, check=False))
        self.assertEqual(self.ask("addr eth0 %s/64" % DUP), "ok")
        self.assertTrue(self.board.wait_for("IPv6: eth0: IPv6 duplicate address %s detected!" % DUP, 30),
                        self.console())
        addrs = if_inet6(self.ask("read /proc/net/if_inet6"))
        # dadfailed and tentative stay on the permanent address, which is never used
        self.assertEqual(addrs.get((hex6(DUP), "eth0")), (2, 64, 0x00, 0xc8), addrs)
        r = in_ns(NS, "ping", "-6", "-c", "1", "-W", "2", "-I", HOST, DUP)
        self.assertIn("1 received", r.stdout)  # A answers itself: the board never took it
        # A probes the board's own address: the board defends it.
        self.ns.sysctl("net.ipv6.conf.%s.accept_dad=1" % TAP)
        self.addCleanup(self.ns.sysctl, "net.ipv6.conf.%s.accept_dad=0" % TAP)
        ip("-n", NS, "addr", "add", BOARD + "/128", "dev", TAP)
        self.addCleanup(lambda: ip("-n", NS, "addr", "del", BOARD + "/128", "dev", TAP, check=False))
        deadline, shown = time.time() + 15, ""
        while time.time() < deadline and "dadfailed" not in shown:
            time.sleep(0.5)
            shown = in_ns(NS, "ip", "-6", "addr", "show", "dev", TAP).stdout
        self.assertRegex(shown, r"inet6 %s/128 .*dadfailed" % re.escape(BOARD), shown)

    # --- UDP ------------------------------------------------------------------------------

    def test_4_udp_both_ways(self):
        s = self.socket(socket.SOCK_DGRAM)
        s.settimeout(10)
        for size in (1, 1452, 1453, 4000):
            with self.subTest(size=size):
                data = os.urandom(size)
                s.sendto(data, (BOARD, UDP_ECHO_PORT))
                got, src = s.recvfrom(65536)
                self.assertEqual(got, data)
                self.assertEqual(src[:2], (BOARD, UDP_ECHO_PORT))
        s.sendto(b"over link-local", (BOARD_LL0, UDP_ECHO_PORT, 0, self.ns.index()))
        self.assertEqual(s.recv(100), b"over link-local")
        # The board as client: A's server answers from its port.
        server = self.socket(socket.SOCK_DGRAM)
        server.bind(("::", 7778))
        server.settimeout(10)

        def answer():
            try:
                data, peer = server.recvfrom(2048)
                server.sendto(b"pong " + data + (" %s" % peer[0]).encode(), peer)
            except OSError:
                pass
        t = threading.Thread(target=answer, daemon=True)
        t.start()
        self.assertEqual(self.ask("udp %s 7778 hello" % HOST), "got pong hello %s" % BOARD, self.console())
        t.join(10)
        # A closed board port: ICMPv6 port unreachable refuses A's connected socket.
        c = self.socket(socket.SOCK_DGRAM)
        c.settimeout(10)
        c.connect((BOARD, 7790))
        c.send(b"anyone?")
        with self.assertRaises(ConnectionRefusedError):
            c.recv(100)

    # --- TCP ------------------------------------------------------------------------------

    def test_5_tcp_from_host(self):
        s = self.socket(socket.SOCK_STREAM)
        s.settimeout(60)
        s.connect((BOARD, TCP_ECHO_PORT))
        data = os.urandom(100_000)
        sender = threading.Thread(target=lambda: (s.sendall(data), s.shutdown(socket.SHUT_WR)), daemon=True)
        sender.start()
        got = bytearray()
        while True:
            part = s.recv(65536)
            if not part:
                break
            got += part
        sender.join(60)
        self.assertEqual(bytes(got), data)
        # 1 MiB into the sink, checked by its SHA-256.
        data = os.urandom(1 << 20)
        t0 = time.time()
        k = self.socket(socket.SOCK_STREAM)
        k.settimeout(120)
        k.connect((BOARD, TCP_SINK_PORT))
        k.sendall(data)
        k.shutdown(socket.SHUT_WR)
        answer = b""
        while not answer.endswith(b"\n"):
            part = k.recv(200)
            if not part:
                break
            answer += part
        self.assertEqual(answer.decode(), "%d %s\n" % (len(data), hashlib.sha256(data).hexdigest()))
        print("1 MiB host to board in %.1f s" % (time.time() - t0))
        # A port nobody listens on answers the SYN with a reset.
        r = self.socket(socket.SOCK_STREAM)
        r.settimeout(10)
        with self.assertRaises(ConnectionRefusedError):
            r.connect((BOARD, 8))

    def test_6_tcp_from_board(self):
        listener = self.socket(socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("::", 7000))
        listener.listen(1)
        listener.settimeout(60)
        seen = {}

        def sink():
            try:
                c, peer = listener.accept()
            except OSError:
                return
            with c:
                c.settimeout(60)
                h, n = hashlib.sha256(), 0
                while True:
                    part = c.recv(65536)
                    if not part:
                        break
                    h.update(part)
                    n += len(part)
                seen["peer"] = peer[0]
                c.sendall(b"%d %s\n" % (n, h.hexdigest().encode()))
        t = threading.Thread(target=sink, daemon=True)
        t.start()
        size = 1 << 20
        want = hashlib.sha256(stream(size)).hexdigest()
        self.assertEqual(self.ask("tcp %s 7000 %d" % (HOST, size), timeout=180),
                         "sent %d answer %d %s" % (size, size, want), self.console())
        t.join(10)
        self.assertEqual(seen.get("peer"), BOARD)
        # A closed port of A: its reset ends the board's connect.
        self.assertEqual(self.ask("tcp %s 7001 10" % HOST), "err -%d" % ECONNREFUSED, self.console())


if __name__ == "__main__":
    unittest.main()
