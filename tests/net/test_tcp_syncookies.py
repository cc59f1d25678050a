"""SYN cookies under a flood from the host (syn_flood.py), against the PB42
board running the TCP tool. The namespace owns 200 more addresses
(10.231.1.50-249) and an nftables rule drops the board's answers to them,
so the host's TCP sends no resets.

- 2,000 SYNs at 1,000 a second at the sink (backlog 8): the console gives
  the flood notice once, the board answers far more SYNs than its backlog
  (with cookies), /proc/net/tcp never holds more requests than the backlog,
  and an nc client that connects during the flood is served.
- 500 ACKs with random numbers make no connection.
- With "tcp_syncookies" 2 every SYN at the fast-open listener gets an
  answer and nothing is logged; with 0 the source's listener drops what
  its backlog cannot hold and says "Dropping request".

The same over IPv6 against the IPv6 host board (its [::]:7 echo, backlog
8; the board 2001:db8:1::1/64 on eth0, A 2001:db8:1::2/64 and 100 forged
addresses of its prefix whose answers nftables drops):

- With "tcp_syncookies" 2 a SYN left half-open (MSS 1419) leaves no request
  line (03) in /proc/net/tcp6; the handshake completed by hand from the
  cookie SYN-ACK makes a child whose segments carry at most 1220 bytes, and
  nc -6 echoes. With 1 the half-open SYN is a request line.
- 2,000 SYNs from the forged addresses in 4 s at the echo: the request
  queue is full, the flood is answered with cookies and noticed once, and a
  new connection from A then echoes within 30 s; ping -6 is answered.

Skipped like the other namespace tests, and without tcpdump, nft or scapy."""
import hashlib
import ipaddress
import os
import re
import shutil
import subprocess
import time
import unittest

import socket
import struct
import tempfile

from ipv6_host_board import BoardClassCase
from ipv6_host_board import BOARD_LL0, BOARD_MAC0, Board, Capture, Namespace, checksum, ether, ip6_header
from ipv6_host_board import in_ns as in_ns6
from ipv6_host_board import ns_socket, pseudo, why_not
from netlib import wait_until
from tcp_board import BOARD, NS, PY, TAP, TcpBoardCase, in_ns, tcpdump_capture

HERE = os.path.dirname(os.path.abspath(__file__))
BOARD_MAC = "02:00:00:00:00:10"
FIRST, ADDRESSES = "10.231.1.50", 200
LAST = "10.231.1.249"
NOTICE = "TCP: request_sock_TCP: Possible SYN flooding on port %d. %s.  Check SNMP counters."


def have_scapy():
    return subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode == 0


def start_flood(ns, tap, dst, port, first, addresses, count, rate, flags="S", seed=1):
    return subprocess.Popen(["ip", "netns", "exec", ns, PY, os.path.join(HERE, "syn_flood.py"),
                             "--iface", tap, "--dst-mac", BOARD_MAC, "--dst", dst, "--port", str(port),
                             "--first", first, "--addresses", str(addresses), "--count", str(count),
                             "--rate", str(rate), "--flags", flags, "--seed", str(seed)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def answered(dump, board, port, forged):
    """The (address, port) pairs answered by a SYN-ACK from the board's port
    in tcpdump's lines, of the addresses forged(address) accepts."""
    pat = re.compile(r" %s\.%d > ([0-9a-f.:]+)\.(\d+): Flags \[S\.\]" % (re.escape(board), port))
    return {(m.group(1), int(m.group(2))) for m in map(pat.search, dump) if m and forged(m.group(1))}


class TcpSynCookies(TcpBoardCase):
    def setUp(self):
        for tool in ("tcpdump", "nft"):
            if not shutil.which(tool):
                self.skipTest("no " + tool)
        if not have_scapy():
            self.skipTest("no scapy")
        super().setUp()
        batch = "".join("addr add 10.231.1.%d/32 dev %s\n" % (50 + i, TAP) for i in range(ADDRESSES))
        r = subprocess.run(["ip", "-n", NS, "-batch", "-"], input=batch, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        rules = ("table ip flood {\n chain answers {\n  type filter hook input priority 0;\n"
                 "  ip daddr %s-%s tcp sport { 9, 10, 19 } drop\n }\n}\n" % (FIRST, LAST))
        r = in_ns("nft", "-f", "-", input=rules, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def flood(self, port, count, rate, flags="S", seed=1):
        return start_flood(NS, TAP, BOARD, port, FIRST, ADDRESSES, count, rate, flags, seed)

    def done(self, flood):
        out, err = flood.communicate(timeout=120)
        self.assertEqual(flood.returncode, 0, err)
        self.assertIn("sent", out)

    def states(self):
        """/proc/net/tcp's entries on the board by state, as the TCP tool counts them."""
        out = self.control("proc")
        return {int(s, 16): int(n) for s, n in re.findall(r" ([0-9A-F]{2}):(\d+)", out)}

    def synacks(self, dump, port):
        """The flood addresses' ports answered by a SYN-ACK from the board's port."""
        return answered(dump, BOARD, port, lambda a: a.startswith("10.231.1.") and 50 <= int(a.split(".")[3]) <= 249)

    def test_cookies_under_a_flood(self):
        self.boot()
        stop = self.capture([9, 10, 19])
        flood = self.flood(9, 2000, 1000)
        # Served during the flood: once the board holds requests of it.
        self.assertTrue(wait_until(lambda: self.states().get(0x03, 0) > 0, 60), self.console()[-2000:])
        data = b"served during the flood\n" * 40
        got = self.nc(9, data, timeout=60).decode(errors="replace")
        self.assertEqual(got.split(), [str(len(data)), hashlib.sha256(data).hexdigest()], self.console()[-2000:])
        self.done(flood)
        held = self.states()
        self.assertLessEqual(held.get(0x03, 0), 8, held)

        # The query's own connection is counted too, established or, when
        # the host's FIN came first, in CLOSE_WAIT: count both.
        def connected():
            st = self.states()
            return st.get(0x01, 0) + st.get(0x08, 0)
        before = connected()
        acks = self.flood(9, 500, 1000, flags="A", seed=2)
        self.done(acks)
        # The board takes frames in order: once it echoes, it has had the ACKs.
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x")
        self.assertEqual(connected(), before, "an ACK flood made connections")

        self.assertIn("sysctl 1", self.control("sysctl tcp_syncookies 2"))
        self.done(self.flood(10, 20, 100, seed=3))
        self.assertIn("sysctl 1", self.control("sysctl tcp_syncookies 0"))
        self.done(self.flood(19, 40, 100, seed=4))
        dump = stop()
        self.finish()
        text = self.console()

        self.assertEqual(text.count(NOTICE % (9, "Sending cookies")), 1, text[-3000:])
        self.assertGreater(len(self.synacks(dump, 9)), 1000, "the flood's SYNs are answered with cookies")
        # Only the nc client's connection reached the sink.
        self.assertEqual(text.count("tcp_tool: sink replied"), 1, text[-3000:])
        self.assertEqual(len(self.synacks(dump, 10)), 20, "tcp_syncookies 2 answers every SYN")
        self.assertNotIn("flooding on port 10", text)
        self.assertEqual(text.count(NOTICE % (19, "Dropping request")), 1, text[-3000:])
        self.assertLessEqual(len(self.synacks(dump, 19)), 8, "without cookies only the backlog is answered")

NS6, TAP6 = "veska-tcp6c-%d" % os.getpid(), "vc6tap0"
HOST6_MAC = "02:00:00:00:00:aa"
HOST6, BOARD6 = "2001:db8:1::2", "2001:db8:1::1"
FIRST6, ADDRESSES6 = "2001:db8:1::1:0", 100  # the forged addresses
HALF6 = "2001:db8:1::2:1"  # the hand-made handshakes' own address
ECHO = 7
NOTICE6 = "TCP: request_sock_TCPv6: Possible SYN flooding on port %d. %s.  Check SNMP counters."


def forged6(addr):
    return ipaddress.ip_address(FIRST6) <= ipaddress.ip_address(addr) < ipaddress.ip_address(FIRST6) + ADDRESSES6


class Tcp6SynCookies(BoardClassCase):
    @classmethod
    def set_up(cls):
        why = why_not("tcpdump", "nft", "nc", "ping")
        if why:
            raise unittest.SkipTest(why)
        if not have_scapy():
            raise unittest.SkipTest("no scapy")
        cls.dir = tempfile.mkdtemp(prefix="veska-tcp6c-")
        cls.cleanups.append(lambda: shutil.rmtree(cls.dir, True))
        cls.ns = Namespace(NS6, TAP6, HOST6_MAC, HOST6 + "/64")
        cls.cleanups.append(cls.ns.remove)
        first = ipaddress.ip_address(FIRST6)
        batch = "".join("addr add %s/128 dev %s nodad\n" % (first + i, TAP6) for i in range(ADDRESSES6))
        batch += "addr add %s/128 dev %s nodad\n" % (HALF6, TAP6)
        r = subprocess.run(["ip", "-n", NS6, "-batch", "-"], input=batch, capture_output=True, text=True)
        if r.returncode:
            raise AssertionError(r.stderr)
        # The host's TCP knows nothing of the forged and hand-made
        # connections: the board's answers to them never reach it.
        rules = ("table ip6 flood {\n chain answers {\n  type filter hook input priority 0;\n"
                 "  ip6 saddr %s ip6 daddr { %s-%s, %s } tcp sport %d drop\n }\n}\n" %
                 (BOARD6, first, first + ADDRESSES6 - 1, HALF6, ECHO))
        r = subprocess.run(["ip", "netns", "exec", NS6, "nft", "-f", "-"], input=rules, capture_output=True,
                           text=True)
        if r.returncode:
            raise AssertionError(r.stderr)
        cls.ns.up()
        cls.board = Board([(NS6, TAP6)])
        cls.cleanups.append(cls.board.stop)
        cls.board.peer = (BOARD_LL0, cls.ns.index())
        if not cls.board.wait_text("ipv6_host: ready", 240):
            raise AssertionError("no ready line")
        deadline = time.time() + 120
        answer = ""
        while time.time() < deadline and answer != "ok":
            try:  # the link-local address answers once its own probe is done
                answer = cls.board.ask("addr eth0 %s/64" % BOARD6, timeout=3)
            except TimeoutError:
                continue
        if answer != "ok":
            raise AssertionError("the board's address: " + answer)
        # Its probe done, the address answers.
        for _ in range(60):
            if in_ns6(NS6, "ping", "-6", "-c", "1", "-W", "1", BOARD6).returncode == 0:
                break
        else:
            raise AssertionError("the board's address does not answer")

    def setting(self, value):
        self.assertEqual(self.board.ask("write /proc/sys/net/ipv4/tcp_syncookies %d" % value), "ok")

    def rows(self):
        """/proc/net/tcp6's entries: (remote port, state)."""
        out = []
        for line in self.board.ask("read /proc/net/tcp6").splitlines()[1:]:
            f = line.split()
            out.append((int(f[2].split(":")[1], 16), int(f[3], 16)))
        return out

    def nc_echo(self, data, timeout=30):
        # From A's own address: the namespace's /128 ones would win the
        # source selection, and their answers are dropped.
        r = subprocess.run(["ip", "netns", "exec", NS6, "nc", "-6", "-N", "-w", "10", "-s", HOST6, BOARD6, str(ECHO)],
                           input=data, capture_output=True, timeout=timeout)
        return r.stdout

    def send(self, raw, sport, seq, ack, flags, opts=b"", data=b""):
        """A segment from HALF6:sport to the echo, as a whole frame."""
        seg = struct.pack("!HHIIBBHHH", sport, ECHO, seq, ack, (20 + len(opts)) // 4 << 4, flags, 65535, 0, 0)
        seg += opts + data
        seg = seg[:16] + struct.pack("!H", checksum(pseudo(HALF6, BOARD6, 6, len(seg)) + seg)) + seg[18:]
        raw.send(ether(BOARD_MAC0, HOST6_MAC, ip6_header(HALF6, BOARD6, 6, len(seg)) + seg))

    def segments(self, cap, sport, seconds):
        """The board's segments to HALF6:sport: [(seq, ack, flags, payload)]."""
        out = []
        for p in cap.packets(seconds):
            plen = struct.unpack("!H", p[4:6])[0]
            if p[6] != 6 or socket.inet_ntop(socket.AF_INET6, p[24:40]) != HALF6:
                continue
            t = p[40:40 + plen]
            src, dst, seq, ack, off, flags = struct.unpack("!HHIIBB", t[:14])
            if (src, dst) == (ECHO, sport):
                out.append((seq, ack, flags, t[(off >> 4) * 4:]))
        return out

    def raw_socket(self):
        raw = ns_socket(NS6, socket.AF_PACKET, socket.SOCK_RAW)
        raw.bind((TAP6, 0))
        self.addCleanup(raw.close)
        return raw

    def test_1_forced_cookies_keep_no_request(self):
        raw = self.raw_socket()
        cap = Capture(NS6, TAP6, BOARD_MAC0, self.board)
        self.addCleanup(cap.close)
        self.setting(2)
        mss1419 = b"\x02\x04\x05\x8b"
        self.send(raw, 30001, 1000, 0, 0x02, mss1419)
        synack = [s for s in self.segments(cap, 30001, 2) if s[2] == 0x12]
        self.assertTrue(synack, self.console())
        isn = synack[0][0]
        self.assertEqual(synack[0][1], 1001)
        rows = self.rows()
        self.assertNotIn(0x03, [st for _, st in rows], rows)
        self.assertNotIn(30001, [port for port, _ in rows], rows)

        # The handshake completed from the cookie: the child's MSS is 1220.
        self.send(raw, 30001, 1001, isn + 1, 0x10)
        data = bytes(range(256)) * 11 + bytes(2)  # two full 1419-byte segments
        self.send(raw, 30001, 1001, isn + 1, 0x10, data=data[:1419])
        self.send(raw, 30001, 1001 + 1419, isn + 1, 0x18, data=data[1419:])
        # Read until every byte has come back (the board's pace under load
        # is not the host's), bounded only for a board that is stuck.
        got = {}
        deadline = time.time() + 60
        while sum(len(p) for p in got.values()) < len(data) and time.time() < deadline:
            for seq, _, _, payload in self.segments(cap, 30001, 1):
                if payload:
                    got[seq] = payload
        self.assertEqual(b"".join(got[k] for k in sorted(got)), data, self.console())
        self.assertEqual(max(len(p) for p in got.values()), 1220)
        self.assertIn((30001, 0x01), self.rows())
        self.send(raw, 30001, 1001 + len(data), 0, 0x04)

        text = b"echoed with cookies forced\n" * 30
        self.assertEqual(self.nc_echo(text), text, self.console())

        # Without forcing, the half-open SYN is a request.
        self.setting(1)
        self.send(raw, 30002, 5000, 0, 0x02, mss1419)
        self.assertTrue([s for s in self.segments(cap, 30002, 2) if s[2] == 0x12], self.console())
        self.assertIn((30002, 0x03), self.rows())
        self.send(raw, 30002, 5001, 0, 0x04)
        wait_until(lambda: (30002, 0x03) not in self.rows(), 60, step=0.2)
        self.assertNotIn((30002, 0x03), self.rows())

    def test_2_flood_answered_with_cookies(self):
        self.setting(1)
        stop = tcpdump_capture(self, NS6, TAP6, os.path.join(self.dir, "flood.pcap"), [ECHO], closing=BOARD6)
        flood = start_flood(NS6, TAP6, BOARD6, ECHO, FIRST6, ADDRESSES6, 2000, 500)
        out, err = flood.communicate(timeout=120)
        self.assertEqual(flood.returncode, 0, err)
        self.assertIn("sent 2000", out)
        # The request queue holds its backlog, so the next connection goes
        # through a cookie. The board may still be taking the flood in when
        # the host is through sending it: its table is asked until it
        # holds the backlog.
        wait_until(lambda: [st for _, st in self.rows()].count(0x03) == 8, 60, step=0.2)
        held = [st for _, st in self.rows()].count(0x03)
        self.assertEqual(held, 8, self.console())
        text = b"served after the flood\n" * 40
        self.assertEqual(self.nc_echo(text, timeout=40), text, self.console())
        r = in_ns6(NS6, "ping", "-6", "-c", "3", "-W", "5", "-I", HOST6, BOARD6)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        dump = stop()
        # It went through at its first SYN, not at one sent again once the
        # queue had room: a SYN-ACK echoes the first SYN's timestamp,
        # however long the host took to send it again.
        syns = [m for m in (re.search(r" %s\.(\d+) > %s\.%d: Flags \[S\],.*TS val (\d+) " % (
            re.escape(HOST6), re.escape(BOARD6), ECHO), line) for line in dump) if m]
        self.assertTrue(syns, "\n".join(dump[-20:]))
        port, val = syns[0].groups()
        self.assertTrue([line for line in dump if re.search(r" %s\.%d > %s\.%s: Flags \[S\.\],.*TS val \d+ ecr %s\b" % (
            re.escape(BOARD6), ECHO, re.escape(HOST6), port, val), line)],
            [line for line in dump if ".%s:" % port in line or ".%s " % port in line][:10])
        self.assertGreater(len(answered(dump, BOARD6, ECHO, forged6)), 100, "the flood is answered with cookies")
        self.assertEqual(self.board.console().count(NOTICE6 % (ECHO, "Sending cookies")), 1, self.console())


if __name__ == "__main__":
    unittest.main()
