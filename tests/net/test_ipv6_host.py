"""The PB42 board's IPv6 stack against the host's own, on eth0's tap in a
namespace of the test's own (A: MAC 02:00:00:00:00:aa, 2001:db8:1::2/64
without DAD, radvd advertising 2001:db8:1::/64 on-link and autonomous).
The board's /init serves UDP and TCP echoes, a TCP sink and a control port
on [::] (tests/user/progs/ipv6_host.cpp).

- Link-local and SLAAC: eth0 holds fe80::ff:fe00:10 and, after its probe,
  2001:db8:1::ff:fe00:10/64; /proc/net/if_inet6 and /proc/net/ipv6_route
  agree (each address a local route on lo, each prefix a route on eth0), with
  the default route via radvd's link-local address.
- The IPv6 part of eth0's link message after SLAAC: flags 0x80000030, the
  cache information in milliseconds.
- ICMPv6 echo both ways for both addresses (2000 bytes too: fragments both
  ways), the board's requests leaving from its global address; neighbour
  discovery both ways (A's neighbour table holds the board's MAC).
- Duplicate addresses both ways: an address A holds is refused by the board's
  DAD and reported on its console; A's own DAD of the board's address fails.
- IPv4 peers of the board's [::] sockets (eth0 also has 10.231.1.1/24): a
  UDP echo and a TCP echo child, the peers seen as ::ffff:10.231.1.2. An
  IPV6_V6ONLY port echoes over IPv6 and draws port unreachable over IPv4;
  the board sends to ::ffff:10.231.1.2 as IPv4 (-128 on a V6ONLY socket).
- An ICMPv6 ping socket (once ping_group_range admits root; -13 before)
  pings A 3/3, its requests carrying the bound identifier and good sums;
  with IPV6_RECVERR, errors A sends about its request reach it (port
  unreachable -146, time exceeded -148).
- use_tempaddr 2: one temporary address from the next advertisement, its
  identifier's bit 0x02 clear, the board's pings leaving from it; with 0
  again from the public address.
- The time-stamp ioctls 0x8906/0x8907: -2 before any datagram, then one
  stamp in both forms.
- UDP over IPv6: echoes of 1 to 16384 bytes, the board as client, and a
  closed port refusing A's connected socket.
- TCP over IPv6: echo and a 1 MiB sink with SHA-256 from A (a child of
  A's link-local address bound to eth0, its names scoped), 10 MB
  through the echo with a half-close and 10 MB from the board, a refused port
  (RST), hand-made segments' resets, packet too big lowering a live
  connection's segments to 1280 bytes (and one quoting a sequence outside
  the window ignored), /proc/net/tcp6, and the board connecting to A over
  global and link-local addresses: 1 MiB sent and checked, its names, and
  -146 from a closed port.
- Hand-made packets: malformed headers, extension headers, UDP checksums,
  fragments (orders, overlap, errors, time-outs), neighbour solicitations,
  MLD queries and router advertisements, each with the board's answers; a
  fragmented solicitation dropped with its warning; the default router's NA
  without R removing its route; DNS options passed to group 20 as
  user-option messages; accept_ra_defrtr 0.
- A redirect from the default router quoting the board's echo request sends
  its next request to the new router's MAC.

Traffic is bounded in count and time; radvd and the board are stopped and
the namespace removed in every case. Skipped without radvd, ping or the
right to make namespaces; the ndisc6 lookups need ndisc6."""
import hashlib
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from ipv6_host_board import BoardClassCase
from ipv6_host_board import (BOARD_LL0, BOARD_MAC0, TCP_ECHO_PORT, TCP_SINK_PORT, UDP_ECHO_PORT, Board, Capture,
                             Namespace, checksum, echo_request, ether, fragment, hex6, if_inet6, in_ns, ip, ip6_header,
                             ipv6_route, mac_bytes, ns_socket, pseudo, stream, why_not)
from netlib import sources_of_board_pings
from netlib.clock import BOUND
import veska_parts

# The ctest entries this file runs as (see veska_parts): the receiving
# cases (test_8_*, but the time-wait one, which needs test_6's connections)
# on boards of their own, in two parts of a similar length.
PARTS = ("sockets", "receiving", "errors")

NS = "veska-v6h-%d" % os.getpid()
TAP = "vh6tap0"
HOST = "2001:db8:1::2"
HOST_LL = "fe80::ff:fe00:aa"
BOARD = "2001:db8:1::ff:fe00:10"
DUP = "2001:db8:1::77"
HOST4, BOARD4 = "10.231.1.2", "10.231.1.1"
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


class Ipv6Host(BoardClassCase):
    @classmethod
    def set_up(cls):
        why = why_not("radvd", "ping")
        if why:
            raise unittest.SkipTest(why)
        cls.ns = Namespace(NS, TAP, "02:00:00:00:00:aa", HOST + "/64")
        cls.cleanups.append(cls.ns.remove)
        ip("-n", NS, "addr", "add", HOST4 + "/24", "dev", TAP)
        cls.ns.sysctl("net.ipv6.conf.all.forwarding=1")  # radvd advertises only as a router
        cls.ns.up()
        cls.dir = tempfile.mkdtemp(prefix="veska-v6h-")
        cls.cleanups.append(lambda: shutil.rmtree(cls.dir, True))
        cls.board = Board([(NS, TAP)])
        cls.cleanups.append(cls.board.stop)
        conf, pid = os.path.join(cls.dir, "radvd.conf"), os.path.join(cls.dir, "radvd.pid")
        with open(conf, "w") as f:
            f.write(RADVD_CONF)
        radvd = subprocess.Popen(["ip", "netns", "exec", NS, "radvd", "-n", "-C", conf, "-p", pid],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.radvd = radvd
        cls.cleanups.append(lambda: (radvd.poll() is None and radvd.terminate(), radvd.wait(timeout=30)))
        cls.board.peer = (BOARD_LL0, cls.ns.index())
        if not cls.board.wait_text("ipv6_host: ready", 240):
            raise AssertionError("no ready line:\n" + cls.board.console())

        # The advertised prefix becomes the board's address after its probe.
        def probed(answer):
            got = if_inet6(answer).get((hex6(BOARD), "eth0"))
            return got and not got[3] & 0x48  # neither tentative nor failed: its probe is done
        cls.addrs = if_inet6(cls.board.ask_until("read /proc/net/if_inet6", probed))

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
        self.assertEqual(table.get((hex6("ff00::"), 8, "eth0")), (zero, 0x100, 0x00000001), routes)
        # The IPv6 part of eth0's link message: ready, solicited and advertised
        # to; the largest reassembly and the neighbour times in milliseconds.
        link = self.ask("link6 eth0").split()
        self.assertEqual(link[:2], ["flags", "0x80000030"], link)
        self.assertEqual((link[2], link[3], link[5]), ("cache", "65535", "1000"), link)
        self.assertTrue(15000 <= int(link[4]) <= 45000, link)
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
        # a host, not forwarding (A's own looped-back advertisements mark its own entry)
        self.assertNotIn("router", "".join(l for l in neigh.splitlines() if BOARD_MAC0 in l), neigh)
        # A's own solicitations, answered with the board's MAC for both addresses.
        for target in (BOARD_LL0, BOARD) if shutil.which("ndisc6") else ():
            r = in_ns(NS, "ndisc6", "-1", "-r", "3", target, TAP)
            self.assertIn(("Target link-layer address: %s" % BOARD_MAC0).upper(), r.stdout.upper(),
                          r.stdout + r.stderr)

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
        # The reply to 4000 bytes leaves in three fragments of one identification.
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        r = in_ns(NS, "ping", "-6", "-c", "1", "-W", "5", "-s", "4000", BOARD)
        self.assertIn("1 received", r.stdout, r.stdout + self.console())
        frags = [f for f in map(fragment, cap.packets(0.5)) if f]
        self.assertEqual([(off, more, size) for off, more, _, size in frags],
                         [(0, 1, 1496), (1448, 1, 1496), (2896, 0, 1160)], frags)
        self.assertEqual(len({f[2] for f in frags}), 1, frags)
        # An echo keeps its identifier, sequence, data and traffic class.
        echo = self.socket(socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        echo.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_TCLASS, 0x28)
        echo.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVTCLASS, 1)
        echo.settimeout(5)
        body = os.urandom(40)
        echo.sendto(struct.pack("!BBHHH", 128, 0, 0, 0x1234, 7) + body, (BOARD, 0))
        while True:
            data, anc, _, src = echo.recvmsg(4096, socket.CMSG_SPACE(4))
            if data[0] == 129:
                break
        tclass = [struct.unpack("i", d[:4])[0] for lvl, kind, d in anc if kind == socket.IPV6_TCLASS]
        self.assertEqual((data[4:], tclass, src[0]), (struct.pack("!HH", 0x1234, 7) + body, [0x28], BOARD))
        # The board's requests, seen by a raw ICMPv6 socket of A.
        sources = set()
        for target, size, dev in ((HOST, 56, ""), (HOST, 2000, ""), (HOST_LL, 56, "eth0")):
            with self.subTest(board_to=target, size=size):
                sources |= sources_of_board_pings(self.board, NS, target, size, dev)
        # Global destinations are answered from the SLAAC address, link-local
        # ones from the link-local address.
        self.assertEqual(sources, {BOARD, BOARD_LL0})

    def test_3_duplicate_addresses_both_ways(self):
        # A holds DUP: the board's probe for it draws A's advertisement.
        ip("-n", NS, "addr", "add", DUP + "/64", "dev", TAP, "nodad")
        self.addCleanup(lambda: ip("-n", NS, "addr", "del", DUP + "/64", "dev", TAP, check=False))
        self.assertEqual(self.ask("addr eth0 %s/64" % DUP), "ok")
        self.assertTrue(self.board.wait_text("IPv6: eth0: IPv6 duplicate address %s detected!" % DUP, 30),
                        self.console())
        addrs = if_inet6(self.ask("read /proc/net/if_inet6"))
        # dadfailed and tentative stay on the permanent address, which is never used
        self.assertEqual(addrs.get((hex6(DUP), "eth0")), (2, 64, 0x00, 0xc8), addrs)
        r = in_ns(NS, "ping", "-6", "-c", "1", "-W", "2", "-I", HOST, DUP)
        self.assertIn("1 received", r.stdout)  # A answers itself: the board never took it
        # A probes the board's own address: the board defends it.
        self.ns.sysctl("net.ipv6.conf.%s.accept_dad=1" % TAP)
        self.addCleanup(self.ns.sysctl, "net.ipv6.conf.%s.accept_dad=0" % TAP)
        # A's probe waits one retransmit time of its own clock for a
        # defence: made long, so that a loaded board still answers within
        # it. The probe fails at the answer, not at the wait's end.
        retrans = "net.ipv6.neigh.%s.retrans_time_ms" % TAP
        was = self.ns.run("sysctl", "-n", retrans).stdout.strip()
        self.ns.sysctl("%s=%d" % (retrans, BOUND * 1000))
        self.addCleanup(self.ns.sysctl, "%s=%s" % (retrans, was))
        ip("-n", NS, "addr", "add", BOARD + "/128", "dev", TAP)
        self.addCleanup(lambda: ip("-n", NS, "addr", "del", BOARD + "/128", "dev", TAP, check=False))
        deadline, shown = time.monotonic() + BOUND, ""
        while time.monotonic() < deadline and "dadfailed" not in shown:
            time.sleep(0.5)  # the readings' pace
            shown = in_ns(NS, "ip", "-6", "addr", "show", "dev", TAP).stdout
        self.assertRegex(shown, r"inet6 %s/128 .*dadfailed" % re.escape(BOARD), shown)

    # --- UDP ------------------------------------------------------------------------------

    def test_4_udp_both_ways(self):
        s = self.socket(socket.SOCK_DGRAM)
        s.settimeout(10)
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        for size in (1, 1452, 1453, 2000, 4000, 16384):
            with self.subTest(size=size):
                data = os.urandom(size)
                s.sendto(data, (BOARD, UDP_ECHO_PORT))
                got, src = s.recvfrom(65536)
                self.assertEqual(got, data)
                self.assertEqual(src[:2], (BOARD, UDP_ECHO_PORT))
        # 2000 bytes go back as fragments of 1496 and 608 bytes.
        sizes = [(f[0], f[3]) for f in map(fragment, cap.packets(0.3)) if f]
        self.assertIn([(0, 1496), (1448, 608)], [sizes[i:i + 2] for i in range(len(sizes))], sizes)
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
        raw = self.socket(socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        raw.settimeout(5)
        c.send(b"anyone?")
        with self.assertRaises(ConnectionRefusedError):
            c.recv(100)
        # port unreachable from the board, quoting the whole datagram
        while True:
            data, src = raw.recvfrom(4096)
            if data[0] < 128:
                break
        self.assertEqual((data[0], data[1], src[0]), (1, 4, BOARD))
        quoted = data[8:]
        self.assertEqual(len(quoted), 40 + 8 + 7)
        self.assertEqual((quoted[6], quoted[-7:]), (17, b"anyone?"))
        self.assertEqual(quoted[24:40], socket.inet_pton(socket.AF_INET6, BOARD))
        # A burst of 20 to the closed port within 0.2 s: the peer's full
        # bucket (six intervals of the /64 route's 25 ticks) answers the
        # first six at once; the next token comes 0.25 s after them.
        u = self.socket(socket.SOCK_DGRAM)
        start = self.board.wait_board_clock(self.board.board_uptime() + 2)  # the peer's bucket refills
        for i in range(20):
            u.sendto(b"burst %d" % i, (BOARD, 7791))
            time.sleep(0.01)
        # An echo request after the burst: its reply follows every error the
        # board sends for the burst, however late a loaded board takes them.
        raw.sendto(struct.pack("!BBHHH", 128, 0, 0, 0x7791, 1) + b"after the burst", (BOARD, 0))
        quoted, end = [], time.time() + 30
        raw.settimeout(0.1)
        while time.time() < end:
            try:
                data, src = raw.recvfrom(4096)
            except socket.timeout:
                continue
            if data[0] == 1:
                quoted.append(int(data[8 + 48 + 6:]))
            if data[:1] == b"\x81" and data[4:8] == struct.pack("!HH", 0x7791, 1):
                break
        else:
            self.fail("no echo reply after the burst: %s" % quoted)
        # The time the board took the burst in, on its clock: from before the
        # first datagram to after the echo that follows them all.
        window = self.board.board_uptime() - start
        self.assertEqual(quoted[:6], list(range(6)), quoted)
        # (the board takes them a little later than they leave: a token or
        # two more at most)
        self.assertLessEqual(len(quoted), 6 + int(window / 0.25) + 2, (quoted, window))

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
        # A global peer's child has no scope; one from A's link-local address
        # is bound to eth0 (index 2), its names carrying that scope.
        self.assertTrue(self.board.wait_text("ipv6_host: tcp echo from [%s]:%d at [%s]:%d\n" %
                                            (HOST, s.getsockname()[1], BOARD, TCP_ECHO_PORT), 10), self.console())
        ll = self.socket(socket.SOCK_STREAM)
        ll.settimeout(60)
        ll.connect((BOARD_LL0, TCP_ECHO_PORT, 0, self.ns.index()))
        ll.sendall(b"over link-local")
        ll.shutdown(socket.SHUT_WR)
        self.assertEqual(ll.recv(100), b"over link-local")
        self.assertTrue(self.board.wait_text("ipv6_host: tcp echo from [%s%%2]:%d at [%s%%2]:%d\n" %
                                            (HOST_LL, ll.getsockname()[1], BOARD_LL0, TCP_ECHO_PORT), 10),
                        self.console())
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

    def segment(self, raw, sport, dport, seq, ack, flags, dport_match=False):
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 8192, 0, 0)
        raw.sendto(tcp, (BOARD, 0))
        while True:
            data, src = raw.recvfrom(4096)
            if src[0] == BOARD and struct.unpack("!HH", data[:4]) == (dport, sport):
                return data

    def test_4_udp_path_mtu(self):
        # A packet too big about the board's reply to an address of its own
        # (the lower MTU stays on the board for "mtu_expires").
        peer = "2001:db8:1::4"
        ip("-n", NS, "addr", "add", peer + "/64", "dev", TAP, "nodad")
        self.addCleanup(lambda: ip("-n", NS, "addr", "del", peer + "/64", "dev", TAP, check=False))
        s = self.socket(socket.SOCK_DGRAM)
        s.bind((peer, 0))
        s.settimeout(10)
        data = os.urandom(1400)
        s.sendto(data, (BOARD, UDP_ECHO_PORT))
        self.assertEqual(s.recv(4096), data)
        mine = s.getsockname()[1]
        udp = struct.pack("!HHHH", UDP_ECHO_PORT, mine, 8 + len(data), 0) + data
        quoted = (ip6_header(BOARD, peer, 17, len(udp)) + udp)[:1232]
        msg = struct.pack("!BBHI", 2, 0, 0, 1280) + quoted
        msg = msg[:2] + struct.pack("!H", checksum(pseudo(peer, BOARD, 58, len(msg)) + msg)) + msg[4:]
        self.send_frames([ether(BOARD_MAC0, self.ns.mac, ip6_header(peer, BOARD, 58, len(msg)) + msg)])
        # The board takes the tap's frames in order: it has had this one when it answers.
        clones = [r for r in ipv6_route(self.ask("read /proc/net/ipv6_route"))
                  if r[0] == hex6(peer) and r[1] == 128 and r[5] == "eth0"]
        self.assertEqual(len(clones), 1, clones)
        self.assertEqual(clones[0][4] & 0x01400020, 0x01400020, "%08x" % clones[0][4])  # cache, modified, expires
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        s.sendto(data, (BOARD, UDP_ECHO_PORT))
        self.assertEqual(s.recv(4096), data)
        frags = [f for f in map(fragment, cap.packets(0.3)) if f]
        self.assertEqual([(off, size) for off, _, _, size in frags], [(0, 1280), (1232, 1408 - 1232 + 48)], frags)

    def test_5_ipv4_peers_of_the_ipv6_sockets(self):
        # The board's [::] sockets take IPv4 peers as mapped addresses.
        u = ns_socket(NS, socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        u.settimeout(10)
        u.sendto(b"over IPv4", (BOARD4, UDP_ECHO_PORT))
        data, src = u.recvfrom(100)
        self.assertEqual((data, src[0]), (b"over IPv4", BOARD4))
        self.assertTrue(self.board.wait_text("ipv6_host: udp 9 bytes from [::ffff:%s]:%d" %
                                            (HOST4, u.getsockname()[1]), 10), self.console())
        t = ns_socket(NS, socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(t.close)
        t.settimeout(30)
        t.connect((BOARD4, TCP_ECHO_PORT))
        t.sendall(b"mapped child")
        self.assertEqual(t.recv(100), b"mapped child")
        self.assertTrue(self.board.wait_text("ipv6_host: tcp echo from [::ffff:%s]:%d" % (HOST4, t.getsockname()[1]),
                                            10), self.console())

    def test_5_v6only_port(self):
        # [::]:7778 is IPV6_V6ONLY: it echoes over IPv6, and over IPv4 the
        # port is closed (ICMP port unreachable refuses the connected socket).
        s6 = self.socket(socket.SOCK_DGRAM)
        s6.settimeout(5)
        s6.sendto(b"six", (BOARD, 7778))
        self.assertEqual(s6.recvfrom(100)[0], b"six")
        s4 = ns_socket(NS, socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s4.close)
        s4.settimeout(5)
        s4.connect((BOARD4, 7778))
        s4.send(b"four")
        with self.assertRaises(ConnectionRefusedError):
            s4.recv(100)
        # the dual-stack echo on 7777 answers the same socket's family
        s4b = ns_socket(NS, socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s4b.close)
        s4b.settimeout(5)
        s4b.sendto(b"four", (BOARD4, 7777))
        self.assertEqual(s4b.recvfrom(100), (b"four", (BOARD4, 7777)))

    def test_5_board_sends_to_mapped_address(self):
        # An IPv4 server of A's: the board's [::] socket reaches it as
        # ::ffff:10.231.1.2 (written ::ffff:ae7:102) with an IPv4 datagram; a V6ONLY socket cannot.
        srv = ns_socket(NS, socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(srv.close)
        srv.bind((HOST4, 6100))
        srv.settimeout(10)
        seen = {}

        def serve():
            try:
                data, peer = srv.recvfrom(100)
                seen["peer"] = peer
                srv.sendto(data, peer)
            except OSError:
                pass
        t = threading.Thread(target=serve)
        t.start()
        self.assertEqual(self.ask("udp ::ffff:ae7:102 6100 mapped"), "got mapped")
        t.join(10)
        self.assertEqual(seen.get("peer", ("",))[0], BOARD4)
        self.assertEqual(self.ask("udp6only ::ffff:ae7:102 6100 mapped"), "err -128")

    def test_5_ping_socket(self):
        path = "/proc/sys/net/ipv4/ping_group_range"
        old = self.ask("read " + path).split()
        self.addCleanup(lambda: self.ask("write %s %s" % (path, " ".join(old))))
        self.assertEqual(old, ["1", "0"])
        self.assertEqual(self.ask("pingsock %s 1 0x4321" % HOST), "err -13")  # nobody admitted
        self.assertEqual(self.ask("write %s 0 0" % path), "ok")
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        cap.packets(0.2)
        answer = self.ask("pingsock %s 3 0x4321" % HOST)
        requests = [struct.unpack("!HH", p[44:48]) + (checksum(p[8:40] + struct.pack("!I", len(p) - 40) + b"\0\0\0:" +
                                                               p[40:]),)
                    for p in cap.packets(0.5)
                    if p[6] == 58 and p[40] == 128 and p[24:40] == socket.inet_pton(socket.AF_INET6, HOST)]
        # the program wrote identifier 0x1111; the bound one goes out
        self.assertEqual(requests, [(0x4321, 1, 0), (0x4321, 2, 0), (0x4321, 3, 0)])  # good checksums
        self.assertEqual(answer, "sent 3 got 3")

    def test_5_ping_socket_errors(self):
        # Errors quoting the ping socket's request reach it (IPV6_RECVERR):
        # A stays silent and answers the request with an error of its own.
        path = "/proc/sys/net/ipv4/ping_group_range"
        old = self.ask("read " + path).split()
        self.addCleanup(lambda: self.ask("write %s %s" % (path, " ".join(old))))
        self.assertEqual(self.ask("write %s 0 0" % path), "ok")
        self.ns.sysctl("net.ipv6.icmp.echo_ignore_all=1")
        self.addCleanup(self.ns.sysctl, "net.ipv6.icmp.echo_ignore_all=0")
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        for kind, code, errno in ((1, 4, 146), (3, 0, 148)):  # ECONNREFUSED, EHOSTUNREACH (the board's numbers)
            with self.subTest(kind=kind, code=code):
                cap.packets(0.1)
                result = {}
                t = threading.Thread(target=lambda: result.update(answer=self.ask("pingsock %s 1 0x4322 recverr" %
                                                                                  HOST)))
                t.start()
                request = cap.first(lambda p: p[6] == 58 and p[40] == 128 and
                                    p[24:40] == socket.inet_pton(socket.AF_INET6, HOST))
                self.assertIsNotNone(request, self.console())
                src = socket.inet_ntop(socket.AF_INET6, request[8:24])
                err = struct.pack("!BBHI", kind, code, 0, 0) + request
                err = err[:2] + struct.pack("!H", checksum(pseudo(HOST, src, 58, len(err)) + err)) + err[4:]
                self.send_frames([ether(BOARD_MAC0, self.ns.mac, ip6_header(HOST, src, 58, len(err)) + err)])
                t.join(15)
                self.assertTrue(result.get("answer", "").startswith("sent 1 got 0 last -%d " % errno), result)

    def test_5_time_stamp_ioctls(self):
        got = {}
        t = threading.Thread(target=lambda: got.setdefault("a", self.ask("stamp 7790", timeout=BOUND)))
        t.start()
        s = self.socket(socket.SOCK_DGRAM)
        # The board binds its socket only once it has the request, which a
        # loaded board may take a while to read: send until it answers.
        deadline = time.monotonic() + BOUND
        while t.is_alive() and time.monotonic() < deadline:
            s.sendto(b"stamp", (BOARD, 7790))
            t.join(0.5)
        t.join(BOUND)
        f = got.get("a", "").split()
        self.assertEqual(len(f), 9, got)
        self.assertEqual(f[:4:2], ["before", "after"])
        before, after, sec, usec, ns_r, ns_sec, nsec = map(int, f[1:2] + f[3:])
        self.assertEqual((before, after, ns_r), (-2, 0, 0), got)  # ENOENT before any datagram
        self.assertGreater(sec, 0)
        self.assertEqual(ns_sec, sec)
        self.assertTrue(0 <= usec < 1000000 and nsec // 1000 == usec, got)

    def test_5_tcp_resets(self):
        # Segments made by hand from a raw socket (the stack fills in the
        # checksum); the board's answers come back through it.
        raw = self.socket(socket.SOCK_RAW, socket.IPPROTO_TCP)
        raw.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_CHECKSUM, 16)
        raw.settimeout(5)
        RST, SYN, ACK = 0x04, 0x02, 0x10
        for what, seq, ack, flags, want in (("syn", 1000, 0, SYN, (0, 1001, RST | ACK)),
                                           ("ack", 1000, 5000, ACK, (5000, 0, RST))):
            with self.subTest(what):
                got = self.segment(raw, 40000, 8, seq, ack, flags)
                g_seq, g_ack = struct.unpack("!II", got[4:12])
                self.assertEqual((g_seq, g_ack if got[13] & ACK else 0, got[13]), want)
                self.assertEqual(checksum(pseudo(BOARD, HOST, 6, len(got)) + got), 0)

    def test_5_tcp_packet_too_big(self):
        # From an address of its own: the board keeps the lower path MTU
        # for this peer (for the route's "mtu_expires"), not for HOST.
        peer = "2001:db8:1::3"
        ip("-n", NS, "addr", "add", peer + "/64", "dev", TAP, "nodad")
        self.addCleanup(lambda: ip("-n", NS, "addr", "del", peer + "/64", "dev", TAP, check=False))
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        s = self.socket(socket.SOCK_STREAM)
        s.settimeout(30)
        s.bind((peer, 0))
        s.connect((BOARD, TCP_ECHO_PORT))
        mine = s.getsockname()[1]

        def board_segments():
            return [p for p in cap.packets(0.5)
                    if p[6] == 6 and struct.unpack("!HH", p[40:44]) == (TCP_ECHO_PORT, mine)]

        def echo(n):
            data = os.urandom(n)
            s.sendall(data)
            got = b""
            while len(got) < n:
                got += s.recv(65536)
            self.assertEqual(got, data)
            return board_segments()

        def too_big(seq):
            quoted = ip6_header(BOARD, peer, 6, 20) + struct.pack("!HHIIBBHHH", TCP_ECHO_PORT, mine, seq, 0,
                                                                  5 << 4, 0x10, 8192, 0, 0)
            msg = struct.pack("!BBHI", 2, 0, 0, 1280) + quoted
            msg = msg[:2] + struct.pack("!H", checksum(pseudo(peer, BOARD, 58, len(msg)) + msg)) + msg[4:]
            self.send_frames([ether(BOARD_MAC0, self.ns.mac, ip6_header(peer, BOARD, 58, len(msg)) + msg)])
        def next_seq(segments):  # SND.NXT after the board's segments
            return max(struct.unpack("!I", p[44:48])[0] + len(p) - 40 - (p[52] >> 4) * 4 for p in segments)
        snd_nxt = next_seq(echo(1))
        # A sequence outside the unacknowledged range is ignored.
        too_big(snd_nxt + 100000)
        self.assertEqual(max(len(p) for p in echo(20000)), 1500)
        # Quoting the next sequence the board sends lowers its MSS.
        too_big(next_seq(echo(1)))
        sizes = [len(p) for p in echo(20000)]
        self.assertEqual(max(sizes), 1280, sizes)

    def test_5_tcp_listing(self):
        s = self.socket(socket.SOCK_STREAM)
        s.settimeout(30)
        s.connect((BOARD, TCP_ECHO_PORT))
        s.sendall(b"x")
        self.assertEqual(s.recv(1), b"x")
        mine = s.getsockname()[1]
        text = self.ask("read /proc/net/tcp6")
        lines = text.splitlines()
        self.assertEqual(lines[0].split(), ["sl", "local_address", "remote_address", "st", "tx_queue", "rx_queue",
                                            "tr", "tm->when", "retrnsmt", "uid", "timeout", "inode"], text)
        rows = [l.split() for l in lines[1:]]
        words = lambda a: socket.inet_pton(socket.AF_INET6, a).hex().upper()
        self.assertIn(("0" * 32 + ":0007", "0" * 32 + ":0000", "0A"), [tuple(r[1:4]) for r in rows], text)
        self.assertIn(("%s:0007" % words(BOARD), "%s:%04X" % (words(HOST), mine), "01"),
                      [tuple(r[1:4]) for r in rows], text)
        stat = self.ask("read /proc/net/sockstat6")
        m = re.search(r"^TCP6: inuse (\d+)$", stat, re.M)
        self.assertTrue(m, stat)
        self.assertGreaterEqual(int(m.group(1)), 3, stat)  # two listeners and the child

    def test_6_tcp_from_board(self):
        self.board_to_host(HOST, "[%s]:7000" % HOST, BOARD)
        scope = 2  # the board's eth0
        self.board_to_host("%s%%eth0" % HOST_LL, "[%s%%%d]:7000" % (HOST_LL, scope), BOARD_LL0)
        self.assertRegex(self.board.console(), r"ipv6_host: tcp from \[%s%%%d\]:\d+ to \[%s%%%d\]:7000" %
                         (BOARD_LL0, scope, HOST_LL, scope))
        self.assertRegex(self.board.console(), r"ipv6_host: tcp from \[%s\]:\d+ to \[%s\]:7000" % (BOARD, HOST))
        # A closed port of A: its reset ends the board's connect.
        self.assertEqual(self.ask("tcp %s 7001 10" % HOST), "err -%d" % ECONNREFUSED, self.console())

    def test_6_ten_megabytes_with_half_close(self):
        # 10 MB through the echo at once both ways: after A's half-close the
        # board sends the rest and closes; then 10 MB from the board to A.
        size = 10_000_000
        data = os.urandom(size)
        s = self.socket(socket.SOCK_STREAM)
        s.settimeout(120)
        s.connect((BOARD, TCP_ECHO_PORT))
        sender = threading.Thread(target=lambda: (s.sendall(data), s.shutdown(socket.SHUT_WR)), daemon=True)
        sender.start()
        h, n = hashlib.sha256(), 0
        while True:
            part = s.recv(65536)
            if not part:
                break
            h.update(part)
            n += len(part)
        sender.join(120)
        self.assertEqual((n, h.hexdigest()), (size, hashlib.sha256(data).hexdigest()))
        # The board says so after its close, which can reach A before the line.
        self.assertTrue(self.board.wait_text("ipv6_host: tcp echo %d bytes" % size, 30), self.board.console())
        self.board_to_host(HOST, "[%s]:7000" % HOST, BOARD, size=size)

    def board_to_host(self, target, shown, source, size=1 << 20):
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
        want = hashlib.sha256(stream(size)).hexdigest()
        self.assertEqual(self.ask("tcp %s 7000 %d" % (target, size), timeout=180),
                         "sent %d answer %d %s" % (size, size, want), self.console())
        t.join(10)
        listener.close()
        self.assertEqual(seen.get("peer", "").split("%")[0], source)

    def test_6_redirect_followed(self):
        # The default router (A) redirects the board's echo request for a far
        # address to another router: the board's next request goes there.
        far, target_ll, target_mac = "2001:db8:9::1", "fe80::ff:fe00:ab", "02:00:00:00:00:ab"
        sniff = ns_socket(NS, socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
        self.addCleanup(sniff.close)
        sniff.bind((TAP, 0))
        sniff.settimeout(0.2)

        def requests(seconds):
            out, end = [], time.time() + seconds
            while time.time() < end:
                try:
                    f = sniff.recv(65536)
                except socket.timeout:
                    continue
                p = f[14:]
                if f[6:12] == mac_bytes(BOARD_MAC0) and p[6] == 58 and p[40] == 128 and \
                        p[24:40] == socket.inet_pton(socket.AF_INET6, far):
                    out.append((f[:6], p))
            return out
        result = {}
        t = threading.Thread(target=lambda: result.update(first=self.ask("ping %s 56" % far)))
        t.start()
        first = requests(2.5)
        t.join(10)
        self.assertEqual([mac for mac, _ in first], [mac_bytes(self.ns.mac)], self.console())
        request = first[0][1]
        src = socket.inet_ntop(socket.AF_INET6, request[8:24])
        quoted = request[:(len(request) // 8) * 8]
        rd = (struct.pack("!BBHI", 137, 0, 0, 0) + socket.inet_pton(socket.AF_INET6, target_ll) +
              socket.inet_pton(socket.AF_INET6, far) + bytes([2, 1]) + mac_bytes(target_mac) +
              bytes([4, 1 + len(quoted) // 8]) + bytes(6) + quoted)
        rd = rd[:2] + struct.pack("!H", checksum(pseudo(HOST_LL, src, 58, len(rd)) + rd)) + rd[4:]
        self.send_frames([ether(BOARD_MAC0, self.ns.mac, ip6_header(HOST_LL, src, 58, len(rd), hops=255) + rd)])
        # The board takes the tap's frames in order: it has had this one when it answers.
        t = threading.Thread(target=lambda: result.update(second=self.ask("ping %s 56" % far)))
        t.start()
        second = requests(2.5)
        t.join(10)
        routes = self.ask("read /proc/net/ipv6_route")
        self.assertEqual([mac for mac, _ in second], [mac_bytes(target_mac)], routes + self.console())

    def test_6_use_tempaddr_source(self):
        # use_tempaddr 2: the next advertisement makes one temporary address
        # in the prefix, and the board's pings leave from it.
        conf = "/proc/sys/net/ipv6/conf/eth0/use_tempaddr"
        self.addCleanup(self.ask, "write %s 0" % conf)
        self.assertEqual(self.ask("write %s 2" % conf), "ok")
        prefix = hex6("2001:db8:1::")[:16]
        deadline, temps, addrs = time.monotonic() + BOUND, [], {}
        while time.monotonic() < deadline and not temps:
            time.sleep(0.5)  # the readings' pace
            addrs = if_inet6(self.ask("read /proc/net/if_inet6"))
            temps = [a for (a, dev), (_, plen, scope, flags) in addrs.items()
                     if dev == "eth0" and a.startswith(prefix) and flags & 0x01 and not flags & 0x40]
        self.assertEqual(len(temps), 1, addrs)
        temp = temps[0]
        self.assertEqual(addrs[temp, "eth0"], (2, 64, 0x00, 0x01), addrs)
        self.assertEqual(int(temp[16:18], 16) & 0x02, 0, temp)
        temp_text = socket.inet_ntop(socket.AF_INET6, bytes.fromhex(temp))
        self.assertEqual(sources_of_board_pings(self.board, NS, HOST), {temp_text})
        # A answers the temporary address's neighbour solicitation too.
        r = in_ns(NS, "ping", "-6", "-c", "1", "-W", "5", temp_text)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console())
        # use_tempaddr 0: the public address is preferred again; the
        # temporary one stays for its lifetimes.
        self.assertEqual(self.ask("write %s 0" % conf), "ok")
        self.assertEqual(sources_of_board_pings(self.board, NS, HOST), {BOARD})
        self.assertIn((temp, "eth0"), if_inet6(self.ask("read /proc/net/if_inet6")))

    def test_7_last_advertisement(self):
        # radvd's SIGTERM sends router lifetime 0: the default route goes at once.
        self.radvd.send_signal(signal.SIGTERM)
        self.radvd.wait(timeout=30)
        # "At once" on the board's clock: within 5 s of a reading the board
        # answered after it took the advertisement (in order).
        last = self.board.board_uptime()
        while True:
            routes = ipv6_route(self.ask("read /proc/net/ipv6_route"))
            if not [r for r in routes if r[1] == 0 and r[5] == "eth0"] or self.board.board_uptime() > last + 5:
                break
            time.sleep(0.3)  # the readings' pace
        self.assertEqual([r for r in routes if r[1] == 0 and r[5] == "eth0"], [], routes)
        # the address and its prefix stay for their lifetimes
        self.assertIn((hex6("2001:db8:1::"), 64), [(r[0], r[1]) for r in routes])


    # --- packets made by hand -----------------------------------------------------------

    def answers(self, cap, seconds=0.6):
        """[(type, code, ident or pointer, payload length)] of the ICMPv6
        messages the board sent, neighbour discovery and MLD left out."""
        return [a[1:5] for a in self.everything(cap, seconds) if a[0] == "icmp"]

    def everything(self, cap, seconds=0.6):
        """What the board sent, one tuple a packet: ("icmp", type, code,
        ident or pointer, payload length, destination), ("nd", type, flags,
        destination, option types) or ("udp", port); MLD left out."""
        out = []
        for p in cap.packets(seconds):
            nh, off = p[6], 40
            dst = socket.inet_ntop(socket.AF_INET6, p[24:40])
            if nh == 44:
                if struct.unpack("!H", p[42:44])[0] & ~7:
                    continue
                nh, off = p[40], 48
            if nh == 17:
                out.append(("udp", struct.unpack("!H", p[off + 2:off + 4])[0]))
            elif nh == 58 and 133 <= p[off] <= 137:
                opts, kinds = p[off + 24:], []
                while len(opts) >= 8 and opts[1]:
                    kinds.append(opts[0])
                    opts = opts[opts[1] * 8:]
                out.append(("nd", p[off], p[off + 4] >> 5, dst, kinds))
            elif nh == 58 and not 130 <= p[off] <= 143:
                kind = p[off]
                val = struct.unpack("!I", p[off + 4:off + 8])[0] if kind < 128 else \
                    struct.unpack("!H", p[off + 4:off + 6])[0]
                out.append(("icmp", kind, p[off + 1], val, struct.unpack("!H", p[4:6])[0], dst))
        return out

    def send_frames(self, frames):
        tx = ns_socket(NS, socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
        self.addCleanup(tx.close)
        tx.bind((TAP, 0))
        for f in frames:
            tx.send(f)

    @veska_parts.part("receiving")
    def test_8_received_packets(self):
        def echo(ident, src=HOST, dst=BOARD, trailer=b"", plen_delta=0, version=6, mac=BOARD_MAC0):
            msg = echo_request(src, dst, ident, 1, b"veska" * 4)
            return ether(mac, self.ns.mac, ip6_header(src, dst, 58, len(msg) + plen_delta, version=version) +
                         msg + trailer)
        hbh = bytes([58, 0, 0x80, 4, 0, 0, 0, 0])
        cases = (
            ("a good echo", echo(0x101), [(129, 0, 0x101, 28)]),
            ("version 5", echo(0x102, version=5), []),
            ("a payload length past the frame", echo(0x103, plen_delta=100), []),
            ("30 bytes past the payload length: trimmed", echo(0x104, trailer=bytes(30)), [(129, 0, 0x104, 28)]),
            ("a frame for another MAC", echo(0x105, mac="02:00:00:00:00:99"), []),
            ("a multicast source", echo(0x106, src="ff02::1"), []),
            ("destination ::1", echo(0x107, dst="::1"), []),
            ("source ::1", echo(0x108, src="::1"), []),
            ("an IPv4-mapped source", echo(0x109, src="::ffff:10.0.0.1"), []),
            ("next header 253", ether(BOARD_MAC0, self.ns.mac, ip6_header(HOST, BOARD, 253, 8) + bytes(8)),
             [(4, 1, 6, 8 + 40 + 8)]),
            ("an unknown hop-by-hop option of action 10", ether(
                BOARD_MAC0, self.ns.mac, ip6_header(HOST, BOARD, 0, 8 + 28) + hbh +
                echo_request(HOST, BOARD, 0x10a, 1, b"veska" * 4)), [(4, 2, 42, 8 + 40 + 36)]),
        )
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        for what, frame, want in cases:
            with self.subTest(what):
                self.send_frames([frame])
                self.assertEqual(self.answers(cap), want)

    @veska_parts.part("receiving")
    def test_8_reassembly(self):
        data = stream(3000)
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)

        def pieces(ident, cuts):
            msg = echo_request(HOST, BOARD, ident, 1, data)
            out = []
            for start, end in cuts:
                more = end < len(msg)
                fh = struct.pack("!BBHI", 58, 0, start | more, 0x5000 + ident)
                out.append(ether(BOARD_MAC0, self.ns.mac,
                                 ip6_header(HOST, BOARD, 44, 8 + end - start) + fh + msg[start:end]))
            return out
        whole = [(0, 1232), (1232, 2464), (2464, 3008)]
        for what, ident, order, want in (("in order", 0x201, [0, 1, 2], True), ("reversed", 0x202, [2, 1, 0], True),
                                         ("shuffled", 0x203, [1, 2, 0], True)):
            with self.subTest(what):
                self.send_frames([pieces(ident, whole)[i] for i in order])
                self.assertEqual(self.answers(cap, 1.0), [(129, 0, ident, 1456)])
        # Eight bytes of overlap discard the queue: no reply even when the rest arrives.
        frames = pieces(0x204, [(0, 1232), (1224, 2464), (1232, 2464), (2464, 3008)])
        frag6 = lambda: re.search(r"FRAG6: inuse (\d+) memory (\d+)", self.ask("read /proc/net/sockstat6")).groups()
        before = frag6()
        self.send_frames(frames[:1])
        self.assertGreater(int(frag6()[1]), int(before[1]))
        self.send_frames(frames[1:2])
        self.assertEqual(frag6(), before)
        self.send_frames(frames[2:])
        self.assertEqual(self.answers(cap, 1.0), [])


    @veska_parts.part("receiving")
    def test_8_while_reassembly_memory_is_short(self):
        """300 first fragments under lowered marks: the queues' memory stays
        near the high mark, and a fragmented echo is answered afterwards."""
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        base = "/proc/sys/net/ipv6/"
        frag6 = lambda: [int(x) for x in re.search(r"FRAG6: inuse (\d+) memory (\d+)",
                                                     self.ask("read /proc/net/sockstat6")).groups()]

        def restore():
            self.ask("write %sip6frag_high_thresh 4194304" % base)
            self.ask("write %sip6frag_low_thresh 3145728" % base)
            self.ask("write %sip6frag_time 60" % base)
        self.addCleanup(restore)
        before = frag6()  # an earlier case's queue may still wait for its time-out
        for name, value in (("ip6frag_time", 3), ("ip6frag_low_thresh", 65536), ("ip6frag_high_thresh", 98304)):
            self.assertEqual(self.ask("write %s%s %d" % (base, name, value)), "ok")
        self.assertEqual(self.ask("read %sip6frag_high_thresh" % base).strip(), "98304")
        data = stream(3000)

        def first(ident):
            msg = echo_request(HOST, BOARD, ident, 1, data)
            fh = struct.pack("!BBHI", 58, 0, 1, 0x7000 + ident)
            return ether(BOARD_MAC0, self.ns.mac, ip6_header(HOST, BOARD, 44, 8 + 1232) + fh + msg[:1232])
        peak = 0
        for start in range(0, 300, 50):
            self.send_frames([first(i) for i in range(start, start + 50)])
            peak = max(peak, frag6()[1])
        # Refused past the mark: at most a few queues beyond it.
        self.assertGreater(peak, 65536)
        self.assertLess(peak, 98304 + 16384)
        # Later arrivals set the eviction going; a whole echo comes back.
        msg = echo_request(HOST, BOARD, 0x3ff, 1, data)
        pieces = []
        for start, end in ((0, 1232), (1232, 2464), (2464, 3008)):
            fh = struct.pack("!BBHI", 58, 0, start | (end < len(msg)), 0x6fff)
            pieces.append(ether(BOARD_MAC0, self.ns.mac, ip6_header(HOST, BOARD, 44, 8 + end - start) + fh +
                                msg[start:end]))
        got = []
        for _ in range(5):
            self.send_frames(pieces)
            got = [a for a in self.answers(cap, 0.5) if a[0] == 129]
            if got:
                break
        self.assertEqual(got[:1], [(129, 0, 0x3ff, 1456)])
        # What the eviction left expires within "ip6frag_time" (3 s) of the
        # board's clock: nothing stays. Every queue was made before this
        # reading (the board takes frames in order); half a second more for
        # the expiry timer to be run once due.
        made = self.board.board_uptime()
        self.board.wait_board_clock(made + 3.5)
        self.assertLessEqual(frag6()[0], before[0])

    @veska_parts.part("receiving")
    def test_8_with_automatic_flow_labels(self):
        """The board's echo replies carry a label of their own under
        "auto_flowlabels" 1 and 3, one per flow and with the stateless bit
        under "flowlabel_state_ranges"; none under 0; 4 is refused."""
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        path, ranges = "/proc/sys/net/ipv6/auto_flowlabels", "/proc/sys/net/ipv6/flowlabel_state_ranges"
        self.addCleanup(self.ask, "write %s 0" % ranges)
        self.addCleanup(self.ask, "write %s 1" % path)

        def labels(ident, src=HOST):
            msg = echo_request(src, BOARD, ident, 1, b"veska" * 4)
            self.send_frames([ether(BOARD_MAC0, self.ns.mac, ip6_header(src, BOARD, 58, len(msg)) + msg)] * 2)
            return [struct.unpack("!I", p[:4])[0] & 0xfffff for p in cap.packets(0.6)
                    if p[6] == 58 and p[40] == 129]
        for mode, state_ranges, labelled in ((1, 0, True), (0, 0, False), (3, 0, True), (1, 1, True)):
            with self.subTest(mode=mode, state_ranges=state_ranges):
                self.assertEqual(self.ask("write %s %d" % (path, mode)), "ok")
                self.assertEqual(self.ask("write %s %d" % (ranges, state_ranges)), "ok")
                got = labels(0x400 + mode)
                self.assertEqual(len(got), 2)
                if not labelled:
                    self.assertEqual(got, [0, 0])
                    continue
                self.assertNotEqual(got[0], 0)
                self.assertEqual(got[0], got[1])  # one flow, one label
                if state_ranges:
                    self.assertTrue(got[0] & 0x80000)
        self.assertNotEqual(self.ask("write %s 4" % path), "ok")
        self.assertEqual(self.ask("read %s" % path).strip(), "1")

    @veska_parts.part("errors")
    def test_8_extension_headers(self):
        def ext(nh, body):
            return bytes([nh, (2 + len(body)) // 8 - 1]) + body

        def pkt(first, headers, ident, dst=BOARD, mac=BOARD_MAC0, plen=None):
            msg = echo_request(HOST, dst, ident, 1, b"veska" * 4)
            body = b"".join(headers) + msg
            return ether(mac, self.ns.mac, ip6_header(HOST, dst, first, len(body) if plen is None else plen) + body)
        pad6 = b"\0" * 6
        opt = lambda kind: bytes([kind, 4]) + bytes(4)

        def reply(ident, dst=HOST):
            return [("icmp", 129, 0, ident, 28, dst)]

        def problem(code, pointer, length):
            return [("icmp", 4, code, pointer, 8 + length, HOST)]
        n = 28 + 8  # the echo behind one 8-byte header
        cases = (
            ("hop-by-hop, 6 Pad1", pkt(0, [ext(58, pad6)], 0x301), reply(0x301)),
            ("8 Pad1 in a row", pkt(0, [ext(58, b"\0" * 8 + b"\1\4" + bytes(4))], 0x302), []),
            ("PadN with a non-zero byte", pkt(0, [ext(58, b"\1\4\0\0\1\0")], 0x303), []),
            ("unknown option 0x80", pkt(0, [ext(58, opt(0x80))], 0x304), problem(2, 42, 40 + n)),
            ("unknown option 0xc5, unicast", pkt(0, [ext(58, opt(0xc5))], 0x305), problem(2, 42, 40 + n)),
            ("unknown option 0xc5 to ff02::1", pkt(0, [ext(58, opt(0xc5))], 0x306, dst="ff02::1",
                                                  mac="33:33:00:00:00:01"), []),
            ("unknown option 0x45", pkt(0, [ext(58, opt(0x45))], 0x307), []),
            ("router alert of length 4", pkt(0, [ext(58, opt(0x05))], 0x308), []),
            ("jumbo with a payload length", pkt(0, [ext(58, b"\xc2\x04\x00\x01\x00\x00")], 0x309),
             problem(0, 42, 40 + n)),
            ("destination option of action 00", pkt(60, [ext(58, opt(0x1e))], 0x30a), reply(0x30a)),
            ("destination option of action 10", pkt(60, [ext(58, opt(0x9e))], 0x30b), problem(2, 42, 40 + n)),
            ("routing header, segments left 0", pkt(43, [bytes([58, 0, 99, 0, 0, 0, 0, 0])], 0x30c),
             reply(0x30c)),
            ("routing header, segments left 1", pkt(43, [bytes([58, 0, 99, 1, 0, 0, 0, 0])], 0x30d),
             problem(0, 42, 40 + n)),
            ("next header 59", ether(BOARD_MAC0, self.ns.mac, ip6_header(HOST, BOARD, 59, 0)), []),
        )
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        for what, frame, want in cases:
            with self.subTest(what):
                self.send_frames([frame])
                self.assertEqual([a for a in self.everything(cap) if a[0] != "nd"], want)

    @veska_parts.part("receiving")
    def test_8_udp_checksums(self):
        def udp(dport, csum=None, plen_delta=0):
            data = b"checksum test"
            u = struct.pack("!HHHH", 4321, dport, 8 + len(data), 0) + data
            good = checksum(pseudo(HOST, BOARD, 17, len(u)) + u) or 0xffff
            u = u[:6] + struct.pack("!H", good if csum is None else csum) + u[8:]
            return ether(BOARD_MAC0, self.ns.mac, ip6_header(HOST, BOARD, 17, len(u) + plen_delta) + u)
        cases = (
            ("a good datagram", udp(UDP_ECHO_PORT), [("udp", 4321)]),
            ("a bad checksum", udp(UDP_ECHO_PORT, csum=0x1234), []),
            ("a zero checksum", udp(UDP_ECHO_PORT, csum=0), []),
            ("a bad checksum to a closed port", udp(7792, csum=0x1234), []),
            ("a zero checksum to a closed port", udp(7792, csum=0), []),
            ("a good one to a closed port", udp(7792), [("icmp", 1, 4, 0, 8 + 40 + 21, HOST)]),
        )
        # The peer's error bucket refills (asked before the capture: the
        # board's answers are not what it looks at).
        self.board.wait_board_clock(self.board.board_uptime() + 2)
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        for what, frame, want in cases:
            with self.subTest(what):
                self.send_frames([frame])
                self.assertEqual([a for a in self.everything(cap) if a[0] != "nd"], want)

    @veska_parts.part("receiving")
    def test_8_neighbour_solicitations(self):
        probe_ll, probe_mac = "fe80::ff:fe00:ab", "02:00:00:00:00:ab"
        snm = "ff02::1:ff00:10"
        slla = bytes([1, 1]) + bytes.fromhex(probe_mac.replace(":", ""))

        def ns(src, dst, target, options=b"", hops=255, code=0, mac="33:33:ff:00:00:10"):
            msg = struct.pack("!BBHI", 135, code, 0, 0) + socket.inet_pton(socket.AF_INET6, target) + options
            msg = msg[:2] + struct.pack("!H", checksum(pseudo(src, dst, 58, len(msg)) + msg)) + msg[4:]
            return ether(mac, probe_mac, ip6_header(src, dst, 58, len(msg), hops=hops) + msg)
        S, O = 0x2, 0x1  # the flags R, S, O as the top three bits give them
        cases = (
            ("multicast", ns(probe_ll, snm, BOARD, slla), [("nd", 136, S | O, probe_ll, [2])]),
            ("unicast", ns(probe_ll, BOARD, BOARD, slla, mac=BOARD_MAC0), [("nd", 136, S, probe_ll, [])]),
            ("hop limit 64", ns(probe_ll, snm, BOARD, slla, hops=64), []),
            ("code 1", ns(probe_ll, snm, BOARD, slla, code=1), []),
            ("an option of length 0", ns(probe_ll, snm, BOARD, bytes([1, 0]) + bytes(6)), []),
            ("a probe for a finished address", ns("::", snm, BOARD), [("nd", 136, O, "ff02::1", [2])]),
            ("a probe with a source option", ns("::", snm, BOARD, slla), []),
        )
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        for what, frame, want in cases:
            with self.subTest(what):
                self.send_frames([frame])
                # The namespace's own stack may confirm the board's address
                # meanwhile: the board's answers to it are not the probe's.
                got = [a for a in self.everything(cap) if a[0] == "nd" and a[1] == 136 and a[3] != HOST_LL]
                self.assertEqual(got, want)
        # The multicast solicitation in two fragments: rebuilt, then dropped
        # with the warning.
        body = ns(probe_ll, snm, BOARD, slla)[14 + 40:]

        def fragment(offset, more, chunk):
            fh = struct.pack("!BBHI", 58, 0, offset | more, 0x7100)
            return ether("33:33:ff:00:00:10", probe_mac, ip6_header(probe_ll, snm, 44, 8 + len(chunk), hops=255) +
                         fh + chunk)
        self.send_frames([fragment(0, 1, body[:16]), fragment(16, 0, body[16:])])
        got = [a for a in self.everything(cap) if a[0] == "nd" and a[1] == 136 and a[3] != HOST_LL]
        self.assertEqual(got, [])
        self.assertTrue(self.board.wait_text("ICMPv6: Received fragmented ndisc packet. Carefully consider disabling "
                                            "suppress_frag_ndisc.", 5), self.console())
        # An advertisement for the board's own address is reported.
        na = struct.pack("!BBHI", 136, 0, 0, 0x20000000) + socket.inet_pton(socket.AF_INET6, BOARD) + \
            bytes([2, 1]) + bytes.fromhex(probe_mac.replace(":", ""))
        na = na[:2] + struct.pack("!H", checksum(pseudo(probe_ll, "ff02::1", 58, len(na)) + na)) + na[4:]
        self.send_frames([ether("33:33:00:00:00:01", probe_mac, ip6_header(probe_ll, "ff02::1", 58, len(na), hops=255) +
                               na)])
        self.assertTrue(self.board.wait_text("ICMPv6: NA: someone advertises our address "
                                            "2001:0db8:0001:0000:0000:00ff:fe00:0010 on eth0!", 10), self.console())


    @veska_parts.part("errors")
    def test_8_fragment_errors(self):
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)

        def frag(ident, offset, more, chunk, nh=58):
            fh = struct.pack("!BBHI", nh, 0, offset | more, 0x6000 + ident)
            return ether(BOARD_MAC0, self.ns.mac, ip6_header(HOST, BOARD, 44, 8 + len(chunk)) + fh + chunk)
        msg = echo_request(HOST, BOARD, 0x401, 1, stream(2000))
        # Refused fragments leave their empty queues to expire: soon, here.
        self.assertEqual(self.ask("write /proc/sys/net/ipv6/ip6frag_time 3"), "ok")
        self.addCleanup(self.ask, "write /proc/sys/net/ipv6/ip6frag_time 60")
        cases = (
            ("an atomic fragment", [frag(0x400, 0, 0, echo_request(HOST, BOARD, 0x400, 1, b"atomic"))],
             [("icmp", 129, 0, 0x400, 14, HOST)]),
            ("a non-last fragment of 1001 bytes", [frag(0x401, 0, 1, msg[:1001])],
             [("icmp", 4, 0, 4, 8 + 40 + 8 + 1001, HOST)]),
            ("an end above 65535", [frag(0x402, 65528, 0, bytes(16), nh=58)], [("icmp", 4, 0, 42, 8 + 40 + 8 + 16,
                                                                                 HOST)]),
            # (the reply's first fragment: 1448 bytes behind the fragment header)
            ("a second last fragment with another end", [frag(0x403, 1232, 0, msg[1232:]),
                                                         frag(0x403, 1232, 0, msg[1232:1600]),
                                                         frag(0x403, 0, 1, msg[:1232])],
             [("icmp", 129, 0, 0x401, 8 + 1448, HOST)]),
        )
        for what, frames, want in cases:
            with self.subTest(what):
                self.send_frames(frames)
                self.assertEqual([a for a in self.everything(cap, 1.0) if a[0] == "icmp"], want)
        # A first fragment alone times out with time exceeded code 1; a
        # queue without its first fragment expires silently.
        self.send_frames([frag(0x404, 0, 1, msg[:1232]), frag(0x405, 1232, 0, msg[1232:])])
        # (inuse tells whether any queue holds memory)
        self.assertRegex(self.ask("read /proc/net/sockstat6"), r"FRAG6: inuse 1 memory [1-9]")
        got = [a for a in self.everything(cap, 8.0) if a[0] == "icmp"]
        # quoting the first fragment as far as 1280 bytes allow
        self.assertEqual(got, [("icmp", 3, 1, 0, 1280 - 40, HOST)])
        self.assertIn("FRAG6: inuse 0 memory 0", self.ask("read /proc/net/sockstat6"))

    @veska_parts.part("errors")
    def test_8_mld_queries(self):
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        alert = bytes.fromhex("3a00050200000100")

        def query(src=HOST_LL, hops=1, hbh=True):
            q = struct.pack("!BBHHH", 130, 0, 0, 1000, 0) + bytes(16) + struct.pack("!BBH", 2, 125, 0)
            q = q[:2] + struct.pack("!H", checksum(pseudo(src, "ff02::1", 58, len(q)) + q)) + q[4:]
            body = (alert if hbh else b"") + q
            return ether("33:33:00:00:00:01", self.ns.mac, ip6_header(src, "ff02::1", 0 if hbh else 58, len(body),
                                                                   hops=hops) + body)

        def reports(seconds):
            out = []
            for p in cap.packets(seconds):
                if p[6] == 0 and p[40] == 58 and p[48] == 143:
                    n, rec, recs = struct.unpack("!H", p[54:56])[0], p[56:], []
                    for _ in range(n):
                        aux, ns_ = rec[1], struct.unpack("!H", rec[2:4])[0]
                        recs.append((rec[0], socket.inet_ntop(socket.AF_INET6, rec[4:20])))
                        rec = rec[20 + 16 * ns_ + 4 * aux:]
                    out.append((p[7], socket.inet_ntop(socket.AF_INET6, p[24:40]), recs))
            return out
        cap.packets(0.5)  # anything earlier
        for what, frame, answered in (("a general query", query(), True), ("hop limit 255", query(hops=255), False),
                                      ("no router alert", query(hbh=False), False),
                                      ("a global source", query(src=HOST), False)):
            with self.subTest(what):
                self.send_frames([frame])
                got = reports(2.0)
                if not answered:
                    self.assertEqual(got, [])
                    continue
                records = sorted(r for _, _, recs in got for r in recs)
                self.assertEqual({(h, d) for h, d, _ in got}, {(1, "ff02::16")}, got)
                # IS_EX for each group but the all-nodes one
                self.assertIn((2, "ff02::1:ff00:10"), records, got)
                self.assertNotIn("ff02::1", [g for _, g in records])
        text = self.ask("read /proc/net/igmp6")
        rows = {(f[1], f[2]): f[4] for f in (l.split() for l in text.splitlines()) if len(f) == 6}
        self.assertEqual(rows.get(("eth0", "ff020000000000000000000000000001")), "0000000C", text)
        self.assertEqual(rows.get(("eth0", "ff0200000000000000000001ff000010")), "00000004", text)

    def test_8_time_wait(self):  # needs test_6's connections: in the first part
        # The board closed first in the connections it made (test_6): its
        # time-wait sockets answer a stray segment with their ACK.
        m = re.findall(r"ipv6_host: tcp from \[%s\]:(\d+) to \[%s\]:7000" % (BOARD, HOST), self.board.console())
        self.assertTrue(m, self.console())
        port = int(m[-1])
        rows = [l.split() for l in self.ask("read /proc/net/tcp6").splitlines()[1:]]
        self.assertIn("06", [r[3] for r in rows if r[1].endswith(":%04X" % port)], rows)
        raw = self.socket(socket.SOCK_RAW, socket.IPPROTO_TCP)
        raw.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_CHECKSUM, 16)
        raw.settimeout(5)
        got = self.segment(raw, 7000, port, 12345, 67890, 0x10, dport_match=True)
        self.assertEqual(got[13] & 0x17, 0x10, got)  # a bare ACK
        # A SYN to a multicast address draws no reset.
        tcp = struct.pack("!HHIIBBHHH", 40001, 8, 1, 0, 5 << 4, 0x02, 8192, 0, 0)
        tcp = tcp[:16] + struct.pack("!H", checksum(pseudo(HOST, "ff02::1", 6, len(tcp)) + tcp)) + tcp[18:]
        cap = Capture(NS, TAP, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        self.send_frames([ether("33:33:00:00:00:01", self.ns.mac, ip6_header(HOST, "ff02::1", 6, len(tcp)) + tcp)])
        self.assertEqual([p for p in cap.packets(1.0) if p[6] == 6], [])


    def test_9_router_advertisements(self):
        # After radvd's last advertisement (test_7): hand-made ones from a
        # router of the test's own.
        router_ll, router_mac = "fe80::ff:fe00:ab", "02:00:00:00:00:ab"
        slla = bytes([1, 1]) + bytes.fromhex(router_mac.replace(":", ""))

        def ra(lifetime, hops=0, reachable=0, retrans=0, mtu=None, src=router_ll):
            msg = struct.pack("!BBHBBHII", 134, 0, 0, hops, 0, lifetime, reachable, retrans) + slla
            if mtu is not None:
                msg += struct.pack("!BBHI", 5, 1, 0, mtu)
            msg = msg[:2] + struct.pack("!H", checksum(pseudo(src, "ff02::1", 58, len(msg)) + msg)) + msg[4:]
            return ether("33:33:00:00:00:01", router_mac, ip6_header(src, "ff02::1", 58, len(msg), hops=255) + msg)
        conf = "/proc/sys/net/ipv6/conf/eth0/"
        neigh = "/proc/sys/net/ipv6/neigh/eth0/"
        self.addCleanup(self.ask, "write %smtu 1500" % conf)
        self.addCleanup(self.ask, "write %shop_limit 64" % conf)

        # The board takes its link's frames in order: a request after a
        # frame sees what the frame did.
        def state():
            routes = [r for r in ipv6_route(self.ask("read /proc/net/ipv6_route")) if r[1] == 0 and r[5] == "eth0"]
            return ([(r[2], r[3], r[4]) for r in routes],
                    int(self.ask("read %shop_limit" % conf)), int(self.ask("read %smtu" % conf)),
                    int(self.ask("read %sretrans_time_ms" % neigh)),
                    int(self.ask("read %sbase_reachable_time_ms" % neigh)))
        _, _, _, retrans0, reach0 = state()
        router = [(hex6(router_ll), 0x400, 0x00450003)]
        for what, frame, want in (
                ("a full advertisement", ra(1800, hops=77, reachable=20000, retrans=2000, mtu=1400),
                 (router, 77, 1400, 2000, 20000)),
                ("an MTU below 1280 and hop limit 0", ra(1800, mtu=1200), (router, 77, 1400, 2000, 20000)),
                ("an MTU above the device's", ra(1800, mtu=9000), (router, 77, 1400, 2000, 20000)),
                ("a global source", ra(1800, hops=99, src="2001:db8:1::ab"), (router, 77, 1400, 2000, 20000)),
                ("router lifetime 0", ra(0), ([], 77, 1400, 2000, 20000))):
            with self.subTest(what):
                self.send_frames([frame])
                self.assertEqual(state(), want)

        def na(flags):
            msg = (struct.pack("!BBHI", 136, 0, 0, flags << 29) + socket.inet_pton(socket.AF_INET6, router_ll) +
                   bytes([2, 1]) + bytes.fromhex(router_mac.replace(":", "")))
            msg = msg[:2] + struct.pack("!H", checksum(pseudo(router_ll, "ff02::1", 58, len(msg)) + msg)) + msg[4:]
            return ether("33:33:00:00:00:01", router_mac, ip6_header(router_ll, "ff02::1", 58, len(msg), hops=255) +
                         msg)
        # The default router's unsolicited NA: with R it stays, without R its
        # default route goes.
        for what, frame, want in (
                ("the route back", ra(1800), (router, 77, 1400, 2000, 20000)),
                ("an NA with R and O", na(0b101), (router, 77, 1400, 2000, 20000)),
                ("an NA with O alone", na(0b001), ([], 77, 1400, 2000, 20000))):
            with self.subTest(what):
                self.send_frames([frame])
                self.assertEqual(state(), want)
        # DNS options go to group 20 as user-option messages: the body, the
        # option as it came, the advertisement's source.
        self.assertEqual(self.ask("ndopt listen"), "ok")
        rdnss = bytes([25, 3, 0, 0]) + struct.pack("!I", 600) + socket.inet_pton(socket.AF_INET6, "2001:db8:1::53")
        dnssl = bytes([31, 2, 0, 0]) + struct.pack("!I", 600) + b"\x03lan\x00\x00\x00\x00"
        msg = struct.pack("!BBHBBHII", 134, 0, 0, 0, 0, 0, 0, 0) + slla + rdnss + dnssl
        msg = msg[:2] + struct.pack("!H", checksum(pseudo(router_ll, "ff02::1", 58, len(msg)) + msg)) + msg[4:]
        self.send_frames([ether("33:33:00:00:00:01", router_mac, ip6_header(router_ll, "ff02::1", 58, len(msg),
                                                                           hops=255) + msg)])
        # The board takes the tap's frames in order: it has had this one when it answers.
        lines = [line for line in self.ask("ndopt read").splitlines() if line != "none"]
        got = []
        for line in lines:
            kind, length, data = line.split()
            data = bytes.fromhex(data)
            family, _, optlen, index, icmp_type, icmp_code = struct.unpack(">BBHiBB", data[:10])
            opt = data[16:16 + optlen]
            alen, atype = struct.unpack(">HH", data[16 + optlen:20 + optlen])
            got.append((int(kind), int(length), family, optlen, index, icmp_type, icmp_code, opt, alen, atype,
                        socket.inet_ntop(socket.AF_INET6, data[20 + optlen:36 + optlen])))
        self.assertEqual(got, [(68, 76, socket.AF_INET6, 24, 2, 134, 0, rdnss, 20, 1, router_ll),  # eth0 is index 2
                               (68, 68, socket.AF_INET6, 16, 2, 134, 0, dnssl, 20, 1, router_ll)], lines)
        # accept_ra_defrtr 0: no route and no hop limit, but the MTU and the
        # neighbour times still follow.
        self.addCleanup(self.ask, "write %saccept_ra_defrtr 1" % conf)
        self.assertEqual(self.ask("write %saccept_ra_defrtr 0" % conf), "ok")
        with self.subTest("accept_ra_defrtr 0"):
            self.send_frames([ra(1800, hops=88, reachable=25000, retrans=3000, mtu=1450)])
            self.assertEqual(state(), ([], 77, 1450, 3000, 25000))


if __name__ == "__main__":
    veska_parts.main(PARTS)
