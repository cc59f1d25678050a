"""The PB42 board as an IPv6 router between two namespaces of the test's
own: A (2001:db8:1::2/64, MAC 02:00:00:00:00:aa) on eth0, B
(2001:db8:2::2/64, MAC 02:00:00:00:00:bb) on eth1; the board takes
2001:db8:1::1/64 and 2001:db8:2::1/64 through the address ioctl and
forwarding 1 through its setting. Its /init is the IPv6 host archive's
(tests/user/progs/ipv6_host.cpp).

- ping -6 both ways through the board; the hosts' neighbour tables hold the
  board's two MACs, marked as a router.
- Datagrams from A reach B with the hop limit one lower (64 -> 63, 2 -> 1);
  hop limit 1 draws time exceeded code 0 from 2001:db8:1::1.
- With eth1's "mtu" 1280, a 1400-byte datagram A sends with don't-fragment
  draws packet too big with MTU 1280 from 2001:db8:1::1 quoting it; A's
  retry leaves in fragments, which the board forwards and B rebuilds.
- 4000-byte echoes pass in fragments both ways.
- A link-local source bound for B draws destination unreachable code 2
  (beyond scope); unspecified, loopback and IPv4-mapped sources are dropped:
  B sees none of them.
- A datagram routed back out of eth0 draws a redirect from the board's
  link-local address whose target is the destination (on-link), with the
  redirected header; eight within 0.4 s draw six. About a 1500-byte
  datagram to a resolved destination: an 8-byte target option and 1192
  bytes of redirected header. A route through a global gateway draws none.
- An echo to the subnet routers' anycast address 2001:db8:1:: is answered
  from it only with anycast_src_echo_reply 1.
- A proxy entry for 2001:db8:1::50 joins its solicited-node group; its
  multicast solicitations are answered (R = the entry's router flag, S)
  after a random delay up to 0.8 s, at once with proxy_delay 0.
- With forwarding 0 nothing passes and nothing is answered.

Traffic is bounded in count and time; the board is stopped and both
namespaces removed in every case. Skipped without ping or the right to make
namespaces."""
import os
import re
import socket
import struct
import time
import unittest

from ipv6_host_board import BoardClassCase
from ipv6_host_board import (BOARD_LL0, BOARD_MAC0, Board, Capture, Namespace, checksum, ether, in_ns, ip, ip6_header,
                             ns_socket, pseudo, stream, why_not)
import veska_parts

# The ctest entries this file runs as (see veska_parts): the test_3_*
# cases, each of which puts back what it changed, on a board of their own.
PARTS = ("routing", "three")

NS_A = "veska-v6fA-%d" % os.getpid()
NS_B = "veska-v6fB-%d" % os.getpid()
TAP_A, TAP_B = "vf6a0", "vf6b0"
A, B = "2001:db8:1::2", "2001:db8:2::2"
BOARD_A, BOARD_B = "2001:db8:1::1", "2001:db8:2::1"
PORT = 9999
BOUND = 120  # ends only a run that is stuck


class Ipv6HostForward(BoardClassCase):
    closing = 0  # the closing echo requests' sequence
    @classmethod
    def set_up(cls):
        why = why_not("ping")
        if why:
            raise unittest.SkipTest(why)
        cls.a = Namespace(NS_A, TAP_A, "02:00:00:00:00:aa", A + "/64")
        cls.cleanups.append(cls.a.remove)
        cls.b = Namespace(NS_B, TAP_B, "02:00:00:00:00:bb", B + "/64")
        cls.cleanups.append(cls.b.remove)
        # Both taps start in A, where the emulator runs; B's moves to B
        # once the emulator holds it.
        ip("-n", NS_B, "link", "del", TAP_B)
        ip("-n", NS_A, "tuntap", "add", "dev", TAP_B, "mode", "tap")
        cls.a.up()
        cls.board = Board([(NS_A, TAP_A), (NS_A, TAP_B)])
        cls.cleanups.append(cls.board.stop)
        cls.board.peer = (BOARD_LL0, cls.a.index())
        if not cls.board.wait_text("ipv6_host: ready", 240):
            raise AssertionError("no ready line")
        ip("-n", NS_A, "link", "set", TAP_B, "netns", NS_B)
        ip("-n", NS_B, "link", "set", TAP_B, "address", "02:00:00:00:00:bb")
        cls.b.sysctl("net.ipv6.conf.%s.accept_dad=0" % TAP_B, "net.ipv6.conf.%s.accept_ra=0" % TAP_B)
        ip("-n", NS_B, "addr", "add", B + "/64", "dev", TAP_B, "nodad")
        cls.b.up()
        ip("-n", NS_A, "-6", "route", "add", "2001:db8:2::/64", "via", BOARD_A)
        ip("-n", NS_B, "-6", "route", "add", "2001:db8:1::/64", "via", BOARD_B)
        deadline = time.time() + 60
        while True:  # the board's link-local address answers once its probe is done
            try:
                cls.board.ask("read /proc/net/if_inet6", timeout=3)
                break
            except TimeoutError:
                if time.time() > deadline:
                    raise
        for dev, addr in (("eth0", BOARD_A), ("eth1", BOARD_B)):
            answer = cls.board.ask("addr %s %s/64" % (dev, addr))
            if answer != "ok":
                raise AssertionError("addr %s: %s" % (dev, answer))
        cls.mac1 = cls.board.ask("read /sys/class/net/eth1/address").strip()
        cls.forwarding(1)
        # Both addresses pass their probes before the tests start.
        deadline = time.time() + 30
        while time.time() < deadline:
            text = cls.board.ask("read /proc/net/if_inet6")
            lines = [l.split() for l in text.splitlines()]
            if all(any(f[0] == socket.inet_pton(socket.AF_INET6, addr).hex() and not int(f[4], 16) & 0x08
                       for f in lines) for addr in (BOARD_A, BOARD_B)):
                break
            time.sleep(0.5)

    @classmethod
    def forwarding(cls, on):
        answer = cls.board.ask("write /proc/sys/net/ipv6/conf/all/forwarding %d" % on)
        if answer != "ok":
            raise AssertionError("forwarding %d: %s" % (on, answer))

    def refill(self):
        """A second of the board's clock: a token back in its error buckets."""
        self.board.wait_board_clock(self.board.board_uptime() + 1.1)

    def socket(self, ns, kind, proto=0):
        s = ns_socket(ns, socket.AF_INET6, kind, proto)
        self.addCleanup(s.close)
        return s

    def receiver(self):
        """B's datagram socket on PORT, reporting each datagram's hop limit."""
        r = self.socket(NS_B, socket.SOCK_DGRAM)
        r.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)
        r.bind(("::", PORT))
        r.settimeout(5)
        return r

    def received(self, r):
        data, anc, _, src = r.recvmsg(65536, socket.CMSG_SPACE(4))
        hops = [struct.unpack("i", d[:4])[0] for lvl, kind, d in anc
                if lvl == socket.IPPROTO_IPV6 and kind == socket.IPV6_HOPLIMIT]
        return data, hops, src[0]

    def icmp_errors(self, raw, about=B):
        """[(type, code, source, body)] A's raw ICMPv6 socket got about
        packets for `about`, echo traffic left out: all the board sent about
        what A sent before this call. An echo request to the board closes
        the watch: the board takes A's packets in order and answers the
        echo after whatever error those before it caused, on the same
        link, so however slow the board runs nothing is missed."""
        Ipv6HostForward.closing += 1
        closing = struct.pack("!HH", 0x636c, Ipv6HostForward.closing)
        out, end, asked = [], time.monotonic() + BOUND, 0.0
        raw.settimeout(0.2)
        while time.monotonic() < end:
            if time.monotonic() - asked > 5:  # asked again only were it lost
                raw.sendto(b"\x80\0\0\0" + closing + b"closing", (BOARD_A, 0))
                asked = time.monotonic()
            try:
                data, src = raw.recvfrom(65536)
            except socket.timeout:
                continue
            if data[0] == 129 and data[4:8] == closing:
                return out
            if data[0] < 128 and data[8 + 24:8 + 40] == socket.inet_pton(socket.AF_INET6, about):
                out.append((data[0], data[1], src[0], data[4:]))
        self.fail("the board never answered the closing echo request")

    def test_1_ping_both_ways(self):
        for ns, target in ((NS_A, B), (NS_B, A)):
            with self.subTest(frm=ns, to=target):
                r = in_ns(ns, "ping", "-6", "-c", "3", "-i", "0.3", "-W", "5", target)
                self.assertIn("3 received", r.stdout, r.stdout + r.stderr + self.console())
            with self.subTest(frm=ns, to=target, size=4000):
                r = in_ns(ns, "ping", "-6", "-c", "2", "-i", "0.3", "-W", "5", "-s", "4000", target)
                self.assertIn("2 received", r.stdout, r.stdout + r.stderr + self.console())
        for ns, tap, mac in ((NS_A, TAP_A, BOARD_MAC0), (NS_B, TAP_B, self.mac1)):
            neigh = in_ns(ns, "ip", "-6", "neigh", "show", "dev", tap).stdout
            self.assertRegex(neigh, r"(?m)^\S+ lladdr %s router" % re.escape(mac), neigh)

    def test_2_hop_limit(self):
        r = self.receiver()
        raw = self.socket(NS_A, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        for hops, seen in ((64, 63), (2, 1)):
            with self.subTest(hops=hops):
                s = self.socket(NS_A, socket.SOCK_DGRAM)
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, hops)
                s.sendto(b"hops %d" % hops, (B, PORT))
                data, got, src = self.received(r)
                self.assertEqual((data, got, src), (b"hops %d" % hops, [seen], A))
        s = self.socket(NS_A, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_UNICAST_HOPS, 1)
        s.sendto(b"hops 1", (B, PORT))
        errors = self.icmp_errors(raw)
        # time exceeded, hop limit, from the address on A's side, quoting the datagram
        self.assertEqual([e[:3] for e in errors], [(3, 0, BOARD_A)], errors)
        quoted = errors[0][3][4:]
        self.assertEqual(quoted[7], 1)  # the quoted header's hop limit
        self.assertEqual(quoted[-6:], b"hops 1")
        with self.assertRaises(socket.timeout):
            r.recv(100)

    @veska_parts.part("three")
    def test_3_packet_too_big(self):
        self.assertEqual(self.board.ask("write /proc/sys/net/ipv6/conf/eth1/mtu 1280"), "ok")
        self.addCleanup(self.board.ask, "write /proc/sys/net/ipv6/conf/eth1/mtu 1500")
        r = self.receiver()
        raw = self.socket(NS_A, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        s = self.socket(NS_A, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_DONTFRAG, 1)
        data = os.urandom(1352)  # 1400 bytes with both headers
        s.sendto(data, (B, PORT))
        errors = self.icmp_errors(raw)
        self.assertEqual([e[:3] for e in errors], [(2, 0, BOARD_A)], errors)
        mtu, quoted = struct.unpack("!I", errors[0][3][:4])[0], errors[0][3][4:]
        self.assertEqual(mtu, 1280)
        self.assertEqual(struct.unpack("!H", quoted[4:6])[0], 1360)  # the offender's payload length
        self.assertLessEqual(len(quoted) + 48, 1280)
        with self.assertRaises(socket.timeout):
            r.recv(100)
        # A learnt the path's MTU: its retry leaves in fragments of at most 1280.
        route = in_ns(NS_A, "ip", "-6", "route", "get", B).stdout
        self.assertIn("mtu 1280", route)
        s2 = self.socket(NS_A, socket.SOCK_DGRAM)
        s2.sendto(data, (B, PORT))
        got, hops, src = self.received(r)
        self.assertEqual((got, hops, src), (data, [63], A))

    def udp_frame(self, src, dst, payload, mac=BOARD_MAC0, sport=4000):
        udp = struct.pack("!HHHH", sport, PORT, 8 + len(payload), 0) + payload
        csum = checksum(pseudo(src, dst, 17, len(udp)) + udp) or 0xffff
        udp = udp[:6] + struct.pack("!H", csum) + udp[8:]
        return ether(mac, self.a.mac, ip6_header(src, dst, 17, len(udp)) + udp)

    def send_frames(self, frames, gap=0.0):
        tx = ns_socket(NS_A, socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
        self.addCleanup(tx.close)
        tx.bind((TAP_A, 0))
        for f in frames:
            tx.send(f)
            time.sleep(gap)

    @veska_parts.part("three")
    def test_3_sources_not_forwarded(self):
        r = self.receiver()
        raw = self.socket(NS_A, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        raw.settimeout(0.2)
        self.send_frames([self.udp_frame(A, B, b"control")])
        self.assertEqual(self.received(r)[0], b"control")
        for what, src, errors in (("link-local", "fe80::ff:fe00:aa", [(1, 2, BOARD_LL0)]),
                                  ("unspecified", "::", []), ("loopback", "::1", []),
                                  ("IPv4-mapped", "::ffff:10.231.1.2", [])):
            with self.subTest(what):
                self.send_frames([self.udp_frame(src, B, what.encode())])
                got = self.icmp_errors(raw)
                self.assertEqual([e[:3] for e in got], errors, got)
                with self.assertRaises(socket.timeout):
                    r.recv(100)

    def test_1_redirect(self):
        other = "2001:db8:1::77"
        ip("-n", NS_A, "-6", "route", "add", other + "/128", "via", BOARD_A)
        self.addCleanup(lambda: ip("-n", NS_A, "-6", "route", "del", other + "/128", check=False))
        cap = Capture(NS_A, TAP_A, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        frames = [self.udp_frame(A, other, b"redirect me", sport=4000 + i) for i in range(8)]
        # (A's peer record also limits the errors sent to A: this runs before
        # any test draws one.)
        self.send_frames(frames, gap=0.05)
        redirects = []
        for p in cap.packets(1.5):
            if p[6] == 58 and p[40] == 137:
                redirects.append(p)
        self.assertEqual([struct.unpack("!H", p[80 + 8 + 40:80 + 8 + 42])[0] - 4000 for p in redirects],
                         list(range(6)), self.console())
        p = redirects[0]
        src, dst, target, dest = (socket.inet_ntop(socket.AF_INET6, p[o:o + 16]) for o in (8, 24, 48, 64))
        self.assertEqual((src, dst, target, dest, p[7]), (BOARD_LL0, A, other, other, 255))
        # options: no target link-layer address (::77 unresolved), the redirected header
        opts, kinds = p[80:], []
        while opts:
            kinds.append(opts[0])
            if opts[0] == 4:
                self.assertEqual(opts[8:8 + 40][24:40], socket.inet_pton(socket.AF_INET6, other))
            opts = opts[opts[1] * 8:]
        self.assertEqual(kinds, [4])

    def redirects(self, cap, seconds=1.5):
        return [p for p in cap.packets(seconds) if p[6] == 58 and p[40] == 137]

    @veska_parts.part("three")
    def test_3_redirect_options(self):
        # A holds ::78, so the board resolves it while forwarding the first
        # datagram; the redirect about a 1500-byte one then names its MAC.
        near = "2001:db8:1::78"
        ip("-n", NS_A, "addr", "add", near + "/128", "dev", TAP_A, "nodad")
        self.addCleanup(lambda: ip("-n", NS_A, "addr", "del", near + "/128", "dev", TAP_A, check=False))
        cap = Capture(NS_A, TAP_A, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        self.refill()  # a token for A back in the per-source bucket
        self.send_frames([self.udp_frame(A, near, b"resolve")])
        self.assertEqual(len(self.redirects(cap, 1.2)), 1, self.console())
        big = self.udp_frame(A, near, stream(1500 - 48))
        self.assertEqual(len(big), 14 + 1500)
        self.send_frames([big])
        got = self.redirects(cap)
        self.assertEqual(len(got), 1, self.console())
        opts, seen = got[0][80:], []
        while opts:
            seen.append((opts[0], opts[1] * 8))
            if opts[0] == 2:
                self.assertEqual(opts[2:8], bytes.fromhex(self.a.mac.replace(":", "")))
            if opts[0] == 4:
                self.assertEqual((opts[2:8], opts[8:opts[1] * 8]), (bytes(6), big[14:14 + 1184]))
            opts = opts[opts[1] * 8:]
        self.assertEqual(seen, [(2, 8), (4, 1192)])
        self.assertEqual(len(got[0]), 40 + 40 + 8 + 1192)
        # A route through a global gateway on eth0: forwarded back out, but no
        # redirect names a global target. A destination on the link after it
        # still draws one (the buckets were not what kept it back).
        self.assertEqual(self.board.ask("route6 2001:db8:5::/64 %s eth0" % A), "ok")
        self.refill()
        cap.packets(0.1)
        self.send_frames([self.udp_frame(A, "2001:db8:5::1", b"via A")])
        out = cap.packets(1.2)
        self.assertIn(b"via A", [p[-5:] for p in out if p[6] == 17])
        self.assertEqual([p for p in out if p[6] == 58 and p[40] == 137], [])
        self.refill()
        self.send_frames([self.udp_frame(A, "2001:db8:1::79", b"on the link")])
        self.assertEqual(len(self.redirects(cap, 1.2)), 1, self.console())

    @veska_parts.part("three")
    def test_3_anycast_echo_source(self):
        # Forwarding made 2001:db8:1:: the subnet routers' anycast address of
        # eth0: its echoes are answered from it only with
        # anycast_src_echo_reply 1.
        anycast = "2001:db8:1::"
        path = "/proc/sys/net/ipv6/anycast_src_echo_reply"
        self.addCleanup(self.board.ask, "write %s 0" % path)
        raw = self.socket(NS_A, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        raw.settimeout(0.3)
        for setting, source in ((0, BOARD_A), (1, anycast)):
            with self.subTest(anycast_src_echo_reply=setting):
                self.assertEqual(self.board.ask("write %s %d" % (path, setting)), "ok")
                replies, end = [], time.time() + 6
                while not replies and time.time() < end:
                    raw.sendto(struct.pack("!BBHHH", 128, 0, 0, 0x5151, setting) + b"anycast", (anycast, 0))
                    try:
                        while True:
                            data, src = raw.recvfrom(4096)
                            if data[0] == 129 and data[4:8] == struct.pack("!HH", 0x5151, setting):
                                replies.append(src[0])
                    except socket.timeout:
                        pass
                self.assertEqual(set(replies), {source}, self.console())

    @veska_parts.part("three")
    def test_3_proxy_neighbour(self):
        # A proxied address of eth0 (entry with the router flag): its group
        # joined, multicast solicitations answered after the random proxy
        # delay (up to 0.8 s), at once with proxy_delay 0.
        proxied, probe_ll, probe_mac = "2001:db8:1::50", "fe80::ff:fe00:ab", "02:00:00:00:00:ab"
        self.assertEqual(self.board.ask("write /proc/sys/net/ipv6/conf/eth0/proxy_ndp 1"), "ok")
        self.addCleanup(self.board.ask, "write /proc/sys/net/ipv6/conf/eth0/proxy_ndp 0")
        self.assertEqual(self.board.ask("proxy %s eth0 router" % proxied), "ok")
        igmp6 = self.board.ask("read /proc/net/igmp6")
        self.assertRegex(igmp6, r"(?m)^\d+\s+eth0\s+ff0200000000000000000001ff000050 ", igmp6)
        slla = bytes([1, 1]) + bytes.fromhex(probe_mac.replace(":", ""))
        cap = Capture(NS_A, TAP_A, BOARD_MAC0)
        self.addCleanup(cap.close)
        clock = self.board.clock()
        self.addCleanup(clock.stop)

        def delays(n, target=proxied):
            last = socket.inet_pton(socket.AF_INET6, target)[13:]
            snm = socket.inet_ntop(socket.AF_INET6, bytes.fromhex("ff0200000000000000000001ff") + last)
            msg = struct.pack("!BBHI", 135, 0, 0, 0) + socket.inet_pton(socket.AF_INET6, target) + slla
            msg = msg[:2] + struct.pack("!H", checksum(pseudo(probe_ll, snm, 58, len(msg)) + msg)) + msg[4:]
            frame = ether("33:33:ff:" + ":".join("%02x" % b for b in last), probe_mac,
                          ip6_header(probe_ll, snm, 58, len(msg), hops=255) + msg)
            # Each delay on the board's clock: (the shortest, the longest) it
            # can be, from the solicitation's arrival to the answer's leaving.
            out = []
            for _ in range(n):
                cap.drain()
                sent = time.time()
                self.send_frames([frame])
                handed = time.time()
                answer = cap.first(lambda p: p[6] == 58 and p[40] == 136 and
                                   p[48:64] == socket.inet_pton(socket.AF_INET6, target))
                self.assertIsNotNone(answer, self.console())
                (low, high), (s_low, s_high) = clock.bracket(cap.arrived), (clock.bracket(sent)[0],
                                                                             clock.bracket(handed)[1])
                out.append(((low - s_high, high - s_low), answer[44] >> 5,
                            socket.inet_ntop(socket.AF_INET6, answer[24:40])))
            return out
        delayed = delays(8)
        # router (the entry's flag) and solicited, to the probe's address
        self.assertEqual({(flags, dst) for _, flags, dst in delayed}, {(0b110, probe_ll)}, delayed)
        times = [t for t, _, _ in delayed]
        self.assertLess(max(high for _, high in times), 0.8 + 0.7, times)
        # drawn at random: apart by more than the readings' spread
        self.assertGreater(max(low for low, _ in times) - min(high for _, high in times), 0.15, times)
        path = "/proc/sys/net/ipv6/neigh/eth0/proxy_delay"
        old = self.board.ask("read " + path).strip()
        self.addCleanup(self.board.ask, "write %s %s" % (path, old))
        self.assertEqual(self.board.ask("write %s 0" % path), "ok")
        prompt = [t for t, _, _ in delays(4)]
        self.assertLess(max(high for _, high in prompt), 0.5, prompt)
        # An entry without the router flag answers without it.
        self.assertEqual(self.board.ask("proxy 2001:db8:1::51 eth0"), "ok")
        self.assertEqual([flags for _, flags, _ in delays(1, "2001:db8:1::51")], [0b010])

    def test_4_forwarding_off(self):
        self.forwarding(0)
        self.addCleanup(self.forwarding, 1)
        r = self.receiver()
        raw = self.socket(NS_A, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        s = self.socket(NS_A, socket.SOCK_DGRAM)
        s.sendto(b"not through", (B, PORT))
        with self.assertRaises(socket.timeout):
            r.recv(100)
        self.assertEqual(self.icmp_errors(raw), [])
        p = in_ns(NS_A, "ping", "-6", "-c", "1", "-W", "2", B)
        self.assertIn("0 received", p.stdout, p.stdout)


if __name__ == "__main__":
    veska_parts.main(PARTS)
