"""The board and namespaces of the IPv6 host tests.

Each namespace is the test's own, with IPv6 on, one TAP device of a fixed
MAC (accept_dad 0 and accept_ra 0 unless asked) and its addresses without
DAD. Sockets are made inside a namespace by switching this thread into it
for the socket call only (setns), so the test talks to the board with
Python's own sockets; the host's tools run under "ip netns exec". The board
is the PB42 with the IPv6 host archive as /init (see
tests/user/progs/ipv6_host.cpp): echo services and a UDP control port."""
import functools
import socket
import struct
import time
import unittest

import netlib
from netlib import archive, ip, ns_socket, run_in, why_not  # noqa: F401 (the tests' names)
from netlib.clock import SO_TIMESTAMPNS, BoardClock, kernel_time

ARCHIVE = archive("ipv6-host.cpio")
BOARD_MAC0 = "02:00:00:00:00:10"
BOARD_LL0 = "fe80::ff:fe00:10"
CONTROL_PORT, UDP_ECHO_PORT, TCP_ECHO_PORT, TCP_SINK_PORT = 5000, 7777, 7, 9
BAD = ("Kernel panic", "Oops", "WARNING:", "BUG:")

in_ns = functools.partial(run_in, text=True, timeout=120)


def stream(n, start=0):
    """The board's fixed pseudo-random stream, bytes start .. start + n."""
    return bytes((((i * 2654435761) & 0xffffffff) >> 13) & 0xff for i in range(start, start + n))


class Namespace(netlib.Namespace):
    def __init__(self, name, tap, mac, addr, dad=False):
        super().__init__(None, name=name, ipv6=True)
        self.tap, self.mac = tap, mac
        self.ip("link", "set", "lo", "up")
        self.ip("tuntap", "add", "dev", tap, "mode", "tap")
        self.ip("link", "set", tap, "address", mac)
        self.sysctl("net.ipv6.conf.%s.accept_dad=%d" % (tap, dad), "net.ipv6.conf.%s.accept_ra=0" % tap)
        self.ip("addr", "add", addr, "dev", tap, "nodad")

    def up(self):
        self.ip("link", "set", self.tap, "up")

    def index(self):
        return int(self.run("cat", "/sys/class/net/%s/ifindex" % self.tap).stdout)


class Board(netlib.Board):
    """The emulator in the first namespace, its taps given as (namespace, tap);
    `extra` are further emulator options (a memory size, say)."""

    def __init__(self, ports, icount=8_000_000_000_000, extra=()):
        super().__init__(ports[0][0], ARCHIVE, ports=[tap for _, tap in ports], icount=icount, extra=extra)
        self.peer = None  # (address, scope) the control requests go to
        self.uptime_source = lambda: self.ask("read /proc/uptime").split()[0]

    def ask(self, command, timeout=30):
        """One control request, sent once; the answer's text."""
        return self.exchange(command, timeout)[0]

    def exchange(self, command, timeout=30):
        """ask(), with the local port the answer came to."""
        s = ns_socket(str(self.ns), socket.AF_INET6, socket.SOCK_DGRAM)
        try:
            s.settimeout(timeout)
            addr, scope = self.peer
            s.bind(("::", 0))
            s.sendto(command.encode(), (addr, CONTROL_PORT, 0, scope))
            parts = []
            while True:
                part = s.recv(4096)
                parts.append(part)
                if len(part) < 1024:
                    return b"".join(parts).decode("latin-1"), s.getsockname()[1]
        finally:
            s.close()

    def ask_until(self, command, done, seconds=120, timeout=3):
        """The first answer `done` takes, asking again while the board is
        silent (its link-local address answers once its probe is done)."""
        deadline = time.monotonic() + seconds
        answer = None
        while time.monotonic() < deadline:
            try:
                answer = self.ask(command, timeout=timeout)
            except TimeoutError:
                continue
            if done(answer):
                return answer
            time.sleep(0.2)
        raise AssertionError("%s: no answer that will do: %r" % (command, answer))

    def clock(self):
        """A BoardClock on this board's control port."""
        return BoardClock(lambda: float(self.ask("read /proc/uptime", timeout=5).split()[0]))

    def stop(self, timeout=30):
        if self.alive():
            try:
                self.ask("quit", timeout=5)
            except OSError:
                pass
        super().stop(timeout)


class BoardClassCase(unittest.TestCase):
    """Tests that share one board for the whole class: setUpClass calls
    cls.set_up(); cls.cleanups end it, whatever happened, and the board's
    console must then hold no panic, oops, warning or bug."""

    @classmethod
    def set_up(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.cleanups = []
        try:
            cls.set_up()
        except unittest.SkipTest:
            cls.tearDownClass()
            raise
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
        text = cls.board.console() if getattr(cls, "board", None) else ""
        for bad in BAD:
            if bad in text:
                raise AssertionError("%s on the board's console:\n%s" % (bad, text[-4000:]))

    @classmethod
    def start_board(cls, ports, peer_ns):
        """The board on these (namespace, tap) ports, its control requests
        to its link-local address on peer_ns's tap, once it is ready."""
        cls.board = Board(ports)
        cls.cleanups.append(cls.board.stop)
        cls.board.peer = (BOARD_LL0, peer_ns.index())
        if not cls.board.wait_text("ipv6_host: ready", 240):
            raise AssertionError("no ready line:\n" + cls.board.console())
        return cls.board

    def console(self):
        return self.board.console()[-3000:]


def if_inet6(text):
    """{(address hex, device): (index, plen, scope, flags)} from /proc/net/if_inet6."""
    out = {}
    for line in text.splitlines():
        f = line.split()
        if len(f) == 6:
            out[f[0], f[5]] = (int(f[1], 16), int(f[2], 16), int(f[3], 16), int(f[4], 16))
    return out


def ipv6_route(text):
    """[(dest hex, plen, nexthop hex, metric, flags, device)] from /proc/net/ipv6_route."""
    out = []
    for line in text.splitlines():
        f = line.split()
        if len(f) == 10:
            out.append((f[0], int(f[1], 16), f[4], int(f[5], 16), int(f[8], 16), f[9]))
    return out


def hex6(addr):
    return socket.inet_pton(socket.AF_INET6, addr).hex()


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def pseudo(src, dst, proto, length):
    return (socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) +
            struct.pack("!IxxxB", length, proto))


class Capture:
    """The IPv6 frames a namespace's tap receives from one MAC, in order:
    [(IPv6 packet bytes)]. Opened before the traffic, read after it. With
    the board (whose control requests go out of this tap) a read is a
    window on the board's clock, closed by a control exchange: the board
    takes its link's frames in order and sends what it answers them with
    at once, before its answer to the exchange, so once that answer is in,
    so is all it sent before. The control port's answers are left out."""

    def __init__(self, ns, tap, mac, board=None):
        self.s = ns_socket(str(ns), socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
        self.s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.s.bind((tap, 0))
        self.mac = bytes.fromhex(mac.replace(":", ""))
        self.board = board
        self.arrived = None  # the host kernel's time of the packet first() returned

    def packets(self, seconds=1.0):
        """What came in the next `seconds` (of the board's clock, with the
        board; else of the host's)."""
        if self.board is None:
            return self._read(lambda p: False, time.time() + seconds)
        self.board.wait_board_clock(self.board.board_uptime() + seconds)
        return self.through()

    def through(self):
        """What came in up to the answer of a control exchange made now."""
        _, port = self.board.exchange("read /proc/uptime")
        closing = lambda p: p[6] == 17 and struct.unpack("!HH", p[40:44]) == (CONTROL_PORT, port)
        got = self._read(closing, time.time() + 120)
        if not self._closed:
            raise AssertionError("the control exchange's answer never came by on the capture")
        return got

    def drain(self):
        """Passes over every packet that came so far."""
        self._read(lambda p: False, 0)

    def first(self, want, timeout=60):
        """The first packet that comes for which want(packet) holds, waiting
        for it (no control exchange: the board may be busy); None past the
        bound."""
        self._read(want, time.time() + timeout)
        return self._last if self._closed else None

    def _read(self, closing, end):
        """Packets until one for which closing() holds (not among them) or
        host time `end` (0: only those already in)."""
        out = []
        self._closed = False
        self.s.settimeout(0.1 if end else 0)
        while not end or time.time() < end:
            try:
                data, anc, _, addr = self.s.recvmsg(65536, 64)
            except (socket.timeout, BlockingIOError):
                if end:
                    continue
                break
            if addr[2] == socket.PACKET_OUTGOING or data[6:12] != self.mac:
                continue
            p = data[14:]
            if closing(p):
                self._closed, self._last = True, p
                self.arrived = kernel_time(anc) or time.time()
                break
            if not (p[6] == 17 and p[40:42] == struct.pack("!H", CONTROL_PORT)):
                out.append(p)
        return out

    def close(self):
        self.s.close()


def fragment(pkt):
    """(offset, more, identification, length of the packet) of a fragment
    right behind the fixed header, or None."""
    if pkt[6] != 44:
        return None
    off_flags, ident = struct.unpack("!HI", pkt[42:48])
    return (off_flags & ~7, off_flags & 1, ident, len(pkt))


def ip6_header(src, dst, nh, plen, hops=64, version=6, tclass=0):
    return (struct.pack("!IHBB", version << 28 | tclass << 20, plen, nh, hops) +
            socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst))


def echo_request(src, dst, ident, seq, data):
    """An ICMPv6 echo request's message with its checksum."""
    msg = struct.pack("!BBHHH", 128, 0, 0, ident, seq) + data
    return msg[:2] + struct.pack("!H", checksum(pseudo(src, dst, 58, len(msg)) + msg)) + msg[4:]


def mac_bytes(mac):
    return bytes.fromhex(mac.replace(":", ""))


def ether(dst_mac, src_mac, packet):
    return mac_bytes(dst_mac) + mac_bytes(src_mac) + b"\x86\xdd" + packet


def bridged_hosts(cleanups, tag, tap, bridge, veths, a, b, macs=(None, None)):
    """Two hosts on the board's eth0 link: namespace A ("veska-TAGA-PID")
    holds the board's tap and one end of a veth pair in a bridge (no
    spanning tree, no snooping: it forwards at once), A's addresses on the
    bridge; namespace B holds the pair's other end. a and b: (IPv6, IPv4)
    addresses; macs: the bridge's and B's, when given. IPv6 on, without
    DAD or advertisements taken. Both are removed by cleanups."""
    hosts = []
    for side in "AB":
        ns = netlib.Namespace(tag + side, ipv6=True)
        cleanups.append(ns.remove)
        ns.ip("link", "set", "lo", "up")
        ns.sysctl("net.ipv6.conf.all.accept_ra=0", "net.ipv6.conf.default.accept_ra=0",
                  "net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0")
        hosts.append(ns)
    ns_a, ns_b = hosts
    ns_a.ip("tuntap", "add", "dev", tap, "mode", "tap")
    ns_a.ip("link", "add", bridge, "type", "bridge", "forward_delay", "0", "stp_state", "0", "mcast_snooping", "0")
    ns_a.veth(veths[0], ns_b, veths[1], up=False)
    for dev in (tap, veths[0]):
        ns_a.ip("link", "set", dev, "master", bridge)
        ns_a.ip("link", "set", dev, "up")
    for ns, dev, (a6, a4), mac in ((ns_a, bridge, a, macs[0]), (ns_b, veths[1], b, macs[1])):
        ns.address(dev, [a6 + "/64"], mac, up=False, nodad=True)
        ns.address(dev, [a4 + "/24"])
    return ns_a, ns_b


def bridged_board(cleanups, ns_a, tap, bridge, extra=(), more_taps=()):
    """The board on the bridged tap (eth0; more_taps, further taps of A,
    are its next ports), its control requests to its link-local address
    over the bridge, once it answers them (its link is up and the probe of
    that address done)."""
    board = Board([(ns_a, t) for t in (tap,) + tuple(more_taps)], extra=extra)
    cleanups.append(board.stop)
    board.peer = (BOARD_LL0, int(ns_a.run("cat", "/sys/class/net/%s/ifindex" % bridge).stdout))
    if not board.wait_text("ipv6_host: ready", 240):
        raise AssertionError("no ready line:\n" + board.console())
    board.ask_until("read /proc/uptime", lambda answer: True)
    return board


class BridgedBoardCase(unittest.TestCase):
    """A case with its own board on the bridged link: self.cleanups end it
    and the namespaces in reverse, whatever happened; and what the cases
    read and set on the board."""

    def setUp(self):
        self.cleanups = []
        self.addCleanup(self.tear_down)

    def tear_down(self):
        while self.cleanups:
            try:
                self.cleanups.pop()()
            except Exception:  # noqa: BLE001 - teardown goes on
                pass

    def read(self, path):
        return self.board.ask("read " + path)

    def write(self, path, value):
        self.assertEqual(self.board.ask("write %s %s" % (path, value)), "ok", path)

    def settled(self, addr, dev="eth0"):
        """Whether dev holds addr, no longer tentative."""
        found = if_inet6(self.read("/proc/net/if_inet6")).get((hex6(addr), dev))
        return found is not None and not found[3] & 0x40

    def uptime(self):
        return float(self.read("/proc/uptime").split()[0])

    def wait(self, what, test, seconds):
        value = netlib.wait_until(test, seconds, step=0.2)
        if not value:
            self.fail("waited %d s for %s" % (seconds, what))
        return value
