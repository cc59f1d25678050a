"""The PB42 board on the two-host link of the IPv6 flood tests: its eth0 tap
a port of a bridge in namespace A (02:00:00:00:00:aa, 2001:db8:1::2/64,
10.231.1.2/24, the flooding host), a veth on the same bridge namespace B
(02:00:00:00:00:bb, 2001:db8:1::3/64, 10.231.1.3/24, the second host); the
board takes 2001:db8:1::1/64 and runs the IPv6 host archive's /init. What
the flood cases ask of it: B's pings throughout (Pinger), frames out of A's
tap, and the checks after a flood (FloodBoard.under_flood)."""
import os
import re
import socket
import subprocess

from ipv6_host_board import BOARD_MAC0, BridgedBoardCase, bridged_board, bridged_hosts, fragment, hex6, ipv6_route
from netlib import PY, NET, Sniffer, why_not

PID = os.getpid()
TAP, BR, VA, VB = "vrf6t%d" % (PID % 10000), "vrf6br", "vrf6va", "vrf6vb"
MAC_A, MAC_B = "02:00:00:00:00:aa", "02:00:00:00:00:bb"
A, B, BOARD = "2001:db8:1::2", "2001:db8:1::3", "2001:db8:1::1"
A4, B4, BOARD4 = "10.231.1.2", "10.231.1.3", "10.231.1.1"
RTF_ADDRCONF, RTF_PREFIX_RT, RTF_CACHE = 0x40000, 0x80000, 0x01000000
FRAMES = os.path.join(NET, "route_flood_frames.py")
FAILURE = re.compile(r"allocation failure|Call Trace|Oops|BUG:|out of memory", re.I)


class Pinger:
    """ping and ping -6 from B to the board, once a second, until stopped."""

    def __init__(self, ns_b):
        self.procs = [ns_b.popen("ping", flag, "-i", "1", "-W", "2", dst, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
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


class FloodBoard(BridgedBoardCase):
    """The board on the two-host link and what the flood cases ask of it."""
    EXTRA = ()  # further emulator options (a memory size)

    def setUp(self):
        why = why_not("ping", scapy=True)
        if why:
            self.skipTest(why)
        super().setUp()
        self.ns_a, self.ns_b = bridged_hosts(self.cleanups, "v6rf", TAP, BR, (VA, VB), (A, A4), (B, B4),
                                             (MAC_A, MAC_B))
        self.board = bridged_board(self.cleanups, self.ns_a, TAP, BR, extra=self.EXTRA)
        self.assertEqual(self.board.ask("addr eth0 %s/64" % BOARD), "ok")
        self.wait("the end of the board's probe", lambda: self.settled(BOARD), 60)
        self.ask_until("ping %s 56" % A, "reply")

    # --- the board -------------------------------------------------------

    def ask_until(self, command, want, seconds=60):
        return self.board.ask_until(command, lambda answer: answer.startswith(want), seconds, timeout=5)

    def rt6_stats(self):
        """/proc/net/rt6_stats: (routes in the tree, counted entries)."""
        f = self.read("/proc/net/rt6_stats").split()
        return int(f[3], 16), int(f[5], 16)

    def routes(self):
        """/proc/net/ipv6_route (up to what one answer holds, 64 KiB)."""
        return ipv6_route(self.read("/proc/net/ipv6_route"))

    def clone_to(self, addr):
        return [r for r in self.routes() if r[0] == hex6(addr) and r[1] == 128 and r[4] & RTF_CACHE]

    def echo_fragments(self, size, to=A, ns=None, dev=BR):
        """The board pings to (an address of ns on dev) with size bytes:
        (the largest packet ns saw, whether it came in fragments). The
        board answers once the echo reply is in, so its requests are all
        out before the capture's closing frame."""
        cap = Sniffer(self, ns or self.ns_a, dev)
        self.assertTrue(self.board.ask("ping %s %d" % (to, size)).startswith("reply"))
        mac = bytes.fromhex(BOARD_MAC0.replace(":", ""))
        pkts = [f[14:] for _, f in cap.stop() if f[6:12] == mac and f[12:14] == b"\x86\xdd"
                and f[14 + 24:14 + 40] == socket.inet_pton(socket.AF_INET6, to)]
        self.assertTrue(pkts)
        return max(len(p) for p in pkts), any(fragment(p) for p in pkts)

    # --- the flood -------------------------------------------------------

    @staticmethod
    def frames(*args):
        r = subprocess.run([PY, FRAMES, *map(str, args)], capture_output=True, text=True, check=True)
        return [bytes.fromhex(line) for line in r.stdout.split()]

    def send_frames(self, frames):
        """The frames out of the tap back to back."""
        s = self.ns_a.socket(socket.AF_PACKET, socket.SOCK_RAW)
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
        pinger = Pinger(self.ns_b)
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
            self.ns_b.ip("addr", "add", fresh + "/64", "dev", VB, "nodad")
            r = self.ns_b.run("ping", "-6", "-c", "3", "-W", "2", "-I", fresh, BOARD)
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
