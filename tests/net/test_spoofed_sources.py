"""Requests and errors the PB42 board owes to on-link sources nobody answers
for must not silence its ICMP towards the hosts it can reach. Its eth0 tap
is a port of a bridge in namespace A (02:00:00:00:00:aa, 2001:db8:1::2/64,
10.231.1.2/24, the flooding host); a veth on the same bridge is namespace C
(02:00:00:00:00:bb, 2001:db8:1::3/64, 10.231.1.3/24). The board's eth1 tap
stays in A, up, with nothing behind it. The board takes 2001:db8:1::1/64 on
eth0 and 2001:db8:2::1/64 on eth1 through the address ioctl; its /init (the
IPv6 host archive's, tests/user/progs/ipv6_host.cpp) gives eth0
10.231.1.1/24.

Each flood goes out of A's tap as raw frames whose sources are addresses of
the link that nobody owns, so every answer the board owes them waits on a
neighbour entry that never resolves:

- echo6: echo requests from 2,000 IPv6 sources at about 500 a second, with
  forwarding on and eth1's IPv6 MTU at 1280; beside them A sends a
  1,400-byte datagram from its own address to 2001:db8:2::2 every 0.1 s.
  Each of them draws a packet too big (MTU 1280) quoting it, short only of
  as many as the tap or the board's eth0 lost on the way in (by their
  counters), and at least 9 in 10 do (tcpdump on A's tap counts them);
  the family's total of waiting replies was reached (unresolved_discards
  in /proc/net/stat/ndisc_cache grew).
- echo4: echo requests from 240 IPv4 sources at about 500 a second; the
  total was reached (arp_cache's unresolved_discards).
- errors4: UDP to a closed port from 200 IPv4 sources at about 1,000 a
  second: the errors the rate limits let through wait on entries that
  fail (res_failed grows by more than 100).
- errors6: hop limit 1 through the board (forwarding on) from 2,000 IPv6
  sources at about 500 a second: time exceeded for each (res_failed grows
  by more than 1,000).
- memory: on 32 MiB, 1,400-byte echo requests from 4,000 IPv6 sources at
  about 500 a second: MemFree stays above 3 MiB below where it stood before
  the flood (about 25 of the 27 MiB the kernel manages; the waiting replies
  are bounded at 128 KiB, where without a bound they alone take some 4 MiB),
  and 10 s of the board's clock after it is back within 5 %.

Throughout each flood C pings the board (the flood's family) every 0.2 s:
at least 9 in 10 answered within ping's 2 s wait. The console shows no allocation failure and no call trace. Traffic
is bounded in count; the board is stopped and the namespaces removed in
every case. Skipped without ping, tcpdump or the right to make namespaces."""
import os
import re
import socket
import struct
import subprocess
import threading
import time

from ipv6_host_board import (BOARD_MAC0, BridgedBoardCase, bridged_board, bridged_hosts, checksum, ether,
                             echo_request, ip6_header, mac_bytes, pseudo)
from netlib import Capture, why_not
import veska_parts

# The ctest entries this file runs as (see veska_parts).
PARTS = ("echo6", "echo4", "errors4", "errors6", "memory")

PID = os.getpid()
TAP0, TAP1, BR, VA, VC = "vsp0t%d" % (PID % 10000), "vsp1t%d" % (PID % 10000), "vspbr", "vspva", "vspvc"
MAC_A, MAC_C = "02:00:00:00:00:aa", "02:00:00:00:00:bb"
A, C, BOARD, BOARD1, BEHIND = "2001:db8:1::2", "2001:db8:1::3", "2001:db8:1::1", "2001:db8:2::1", "2001:db8:2::2"
A4, C4, BOARD4 = "10.231.1.2", "10.231.1.3", "10.231.1.1"
CLOSED_PORT = 33434
FAILURE = re.compile(r"allocation failure|Call Trace|Oops|BUG:|WARNING:|out of memory", re.I)
PINGS = 40  # 8 s at 0.2 s
MEM_FLOOR = 3 << 20  # how far below its level before the flood MemFree may go


def packet_too_big_for_a(captured):
    """The sequence of A's datagram a captured frame of the board's tells A
    is too big for 1280, or None."""
    _, f = captured
    p = f[14:]
    if f[6:12] != mac_bytes(BOARD_MAC0) or f[12:14] != b"\x86\xdd" or len(p) < 100 or p[6] != 58:
        return None
    if p[24:40] != socket.inet_pton(socket.AF_INET6, A) or p[40] != 2 or struct.unpack("!I", p[44:48])[0] != 1280:
        return None
    quoted = p[48:]
    if quoted[6] != 17 or quoted[8:24] != socket.inet_pton(socket.AF_INET6, A):
        return None
    return struct.unpack("!I", quoted[48:52])[0]


def spoofed6(n):
    """The nth unowned IPv6 source of the link (n from 1)."""
    return "2001:db8:1::a:%x" % n


def spoofed4(n):
    """The nth unowned IPv4 source of the link: 10.231.1.10 on."""
    return "10.231.1.%d" % (10 + n - 1)


def ip4_header(src, dst, proto, payload_len, ttl=64):
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + payload_len, 0, 0x4000, ttl, proto, 0,
                    socket.inet_aton(src), socket.inet_aton(dst))
    return h[:10] + struct.pack("!H", checksum(h)) + h[12:]


def ether4(packet, src_mac=MAC_A):
    return mac_bytes(BOARD_MAC0) + mac_bytes(src_mac) + b"\x08\x00" + packet


def echo6_frame(src, size=56, seq=1):
    msg = echo_request(src, BOARD, 0x5350, seq, bytes(size))
    return ether(BOARD_MAC0, MAC_A, ip6_header(src, BOARD, 58, len(msg)) + msg)


def echo4_frame(src, seq=1):
    msg = struct.pack("!BBHHH", 8, 0, 0, 0x5350, seq) + bytes(56)
    msg = msg[:2] + struct.pack("!H", checksum(msg)) + msg[4:]
    return ether4(ip4_header(src, BOARD4, 1, len(msg)) + msg)


def udp4_frame(src, port):
    msg = struct.pack("!HHHH", 40000, port, 8 + 32, 0) + bytes(32)  # no checksum: allowed in IPv4
    return ether4(ip4_header(src, BOARD4, 17, len(msg)) + msg)


def udp6_frame(src, dst, size, hops=64, seq=0):
    """A UDP datagram of size data bytes, the first four of them seq."""
    msg = struct.pack("!HHHHI", 40000, 9999, 8 + size, 0, seq) + bytes(size - 4)
    csum = checksum(pseudo(src, dst, 17, len(msg)) + msg) or 0xffff
    msg = msg[:6] + struct.pack("!H", csum) + msg[8:]
    return ether(BOARD_MAC0, MAC_A, ip6_header(src, dst, 17, len(msg), hops=hops) + msg)


class Flood(threading.Thread):
    """Sends `frames` round and round out of A's tap at `rate` a second
    (the sender's pace, not the board's), up to `count` in all or until
    stopped; every `every`-th slot goes to extra(k) instead (A's own kth
    datagram). `extras` counts those sent."""

    def __init__(self, case, frames, rate, count, extra=None, every=0):
        super().__init__(daemon=True)
        self.case, self.frames, self.rate, self.count = case, frames, rate, count
        self.extra, self.every, self.extras, self.sent = extra, every, 0, 0
        self.done = threading.Event()
        self.error = None

    def run(self):
        s = self.case.ns_a.socket(socket.AF_PACKET, socket.SOCK_RAW)
        try:
            s.bind((TAP0, 0))
            start, chunk = time.monotonic(), max(1, self.rate // 50)
            while self.sent < self.count and not self.done.is_set():
                for _ in range(chunk):
                    if self.extra is not None and self.every and self.sent % self.every == 0:
                        s.send(self.extra(self.extras))
                        self.extras += 1
                    else:
                        s.send(self.frames[self.sent % len(self.frames)])
                    self.sent += 1
                ahead = start + self.sent / self.rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
        except OSError as e:  # the tap went with the board: reported by the case
            self.error = e
        finally:
            s.close()

    def stop(self):
        self.done.set()
        self.join(60)


class SpoofedBoard(BridgedBoardCase):
    """The board on the link and what the floods ask of it."""
    EXTRA = ()  # further emulator options (a memory size)

    def setUp(self):
        why = why_not("ping", "tcpdump")
        if why:
            self.skipTest(why)
        super().setUp()
        self.ns_a, self.ns_c = bridged_hosts(self.cleanups, "vsp", TAP0, BR, (VA, VC), (A, A4), (C, C4),
                                             (MAC_A, MAC_C))
        self.ns_a.ip("tuntap", "add", "dev", TAP1, "mode", "tap")
        self.ns_a.ip("link", "set", TAP1, "up")
        self.board = bridged_board(self.cleanups, self.ns_a, TAP0, BR, extra=self.EXTRA, more_taps=(TAP1,))
        addrs = (("eth0", BOARD), ("eth1", BOARD1))
        for dev, addr in addrs:
            self.assertEqual(self.board.ask("addr %s %s/64" % (dev, addr)), "ok")
        self.wait("the end of the board's probes", lambda: all(self.settled(a, dev) for dev, a in addrs), 60)
        self.ns_a.ip("-6", "route", "add", "2001:db8:2::/64", "via", BOARD)

    # --- the board -------------------------------------------------------

    def cache_stats(self, family):
        """The neighbour table's statistics (/proc/net/stat/arp_cache or
        ndisc_cache): {column: value}."""
        head, values = self.read("/proc/net/stat/%s" % ("ndisc_cache" if family == 6 else "arp_cache")).splitlines()
        return {k: int(v, 16) for k, v in zip(head.split(), values.split())}

    def rx_lost(self):
        """The frames eth0 dropped or overran on receive (/proc/net/dev)."""
        for line in self.read("/proc/net/dev").splitlines():
            if line.strip().startswith("eth0:"):
                f = line.split(":", 1)[1].split()
                return int(f[3]) + int(f[4])
        raise AssertionError("no eth0 in /proc/net/dev")

    def tap_lost(self):
        """The frames A's side of the board's eth0 tap dropped on their way
        to the emulator."""
        return int(self.ns_a.run("cat", "/sys/class/net/%s/statistics/tx_dropped" % TAP0).stdout)

    def mem_free(self, timeout=10):
        text = self.board.ask("read /proc/meminfo", timeout=timeout)
        return int(re.search(r"^MemFree:\s+(\d+) kB", text, re.M).group(1)) << 10

    # --- C's pings under a flood -----------------------------------------

    def under_flood(self, family, flood, during=None):
        """Runs the flood while C pings the board in `family` PINGS times;
        `during` is called now and then while they run. Checks that 9 in
        10 were answered within 2 s."""
        dst = BOARD if family == 6 else BOARD4
        self.wait("C's first reply", lambda: " 0% packet loss" in self.ns_c.run(
            "ping", "-%d" % family, "-c", "1", "-W", "2", dst).stdout, 30)
        pinger = self.ns_c.popen("ping", "-%d" % family, "-n", "-c", str(PINGS), "-i", "0.2", "-W", "2", dst,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        flood.start()
        try:
            while pinger.poll() is None:
                if during:
                    during()
                time.sleep(0.5)
        finally:
            flood.stop()
            text = pinger.communicate(timeout=60)[0]
        self.assertIsNone(flood.error)
        answered = {int(seq) for seq, ms in re.findall(r"icmp_seq=(\d+) .*time=([\d.]+) ms", text)
                    if float(ms) <= 2000}
        # A failure here leaves the case's own checks to run and report too.
        with self.subTest("C's pings"):
            self.assertGreaterEqual(len(answered), PINGS * 9 // 10,
                                    "C's ping -%d: %d of %d answered during a flood of %d frames:\n%s"
                                    % (family, len(answered), PINGS, flood.sent, text))
        self.assertIsNone(FAILURE.search(self.board.console()), self.board.console()[-3000:])


class SpoofedSources(SpoofedBoard):
    @veska_parts.part("echo6")
    def test_echo6_and_packet_too_big(self):
        self.write("/proc/sys/net/ipv6/conf/all/forwarding", "1")
        self.write("/proc/sys/net/ipv6/conf/eth1/mtu", "1280")
        before, lost = self.cache_stats(6), self.rx_lost() + self.tap_lost()
        capture = Capture(self, self.ns_a, TAP0, "icmp6 and ip6[40] == 2")
        flood = Flood(self, [echo6_frame(spoofed6(n)) for n in range(1, 2001)], 500, 20_000,
                      lambda k: udp6_frame(A, BEHIND, 1400, seq=k), 50)
        self.under_flood(6, flood)
        # The board answers a control request after all it took before.
        self.read("/proc/uptime")
        told = {seq for seq in map(packet_too_big_for_a, capture.stop()) if seq is not None}
        self.assertEqual(capture.dropped(), 0)
        lost = self.rx_lost() + self.tap_lost() - lost
        # Each datagram that reached the board drew its message; any
        # missing ones were among the frames the tap or the board's
        # receive ring lost.
        missing = sorted(set(range(flood.extras)) - told)
        self.assertLessEqual(len(missing), lost, "no packet too big for A's datagrams %r" % missing)
        self.assertGreaterEqual(len(told), flood.extras * 9 // 10, "of %d sent" % flood.extras)
        # The replies to the flood's sources filled the family's total.
        self.assertGreater(self.cache_stats(6)["unresolved_discards"] - before["unresolved_discards"], 0)

    @veska_parts.part("echo4")
    def test_echo4(self):
        before = self.cache_stats(4)
        self.under_flood(4, Flood(self, [echo4_frame(spoofed4(n)) for n in range(1, 241)], 500, 20_000))
        self.assertGreater(self.cache_stats(4)["unresolved_discards"] - before["unresolved_discards"], 0)

    @veska_parts.part("errors4")
    def test_port_unreachable4(self):
        before = self.cache_stats(4)
        self.under_flood(4, Flood(self, [udp4_frame(spoofed4(n), CLOSED_PORT) for n in range(1, 201)], 1000,
                                  20_000))
        # The board set out to tell most sources: their entries failed.
        self.assertGreater(self.cache_stats(4)["res_failed"] - before["res_failed"], 100)

    @veska_parts.part("errors6")
    def test_time_exceeded6(self):
        self.write("/proc/sys/net/ipv6/conf/all/forwarding", "1")
        before = self.cache_stats(6)
        self.under_flood(6, Flood(self, [udp6_frame(spoofed6(n), BEHIND, 32, hops=1) for n in range(1, 2001)],
                                  500, 20_000))
        self.assertGreater(self.cache_stats(6)["res_failed"] - before["res_failed"], 1000)


@veska_parts.part("memory")
class SpoofedSourcesMemory(SpoofedBoard):
    EXTRA = ("-m", "32M")

    def test_large_requests_memory(self):
        idle = self.mem_free()
        low = []

        def sample():
            try:
                low.append(self.mem_free(timeout=2))
            except (OSError, AttributeError):  # a busy board's answer lost: the next one counts
                pass

        flood = Flood(self, [echo6_frame(spoofed6(n), 1400) for n in range(1, 4001)], 500, 20_000)
        self.under_flood(6, flood, sample)
        ended = self.uptime()
        self.assertGreaterEqual(len(low), 10, "MemFree samples during the flood")
        self.assertGreater(min(low), idle - MEM_FLOOR, "MemFree %d before the flood, %d at least during, %d "
                           "samples" % (idle, min(low), len(low)))
        self.wait("the board's clock", lambda: self.uptime() > ended + 10, 60)
        after = self.mem_free()
        self.assertGreaterEqual(after, idle * 0.95, "MemFree %d before the flood, %d after" % (idle, after))


if __name__ == "__main__":
    veska_parts.main(PARTS)
