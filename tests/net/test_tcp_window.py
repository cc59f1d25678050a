"""A host reader with a small SO_RCVBUF in front of the board's source
(tcp_tool, port 19): the reader takes 64 KiB, then stops for 6 s. Its
window closes, and the board's zero-window probes (segments without data)
back off from at least 200 ms, each wait about twice the one
before; the host answers them, the connection lives, and once the reader
resumes every byte arrives intact. With TCP_USER_TIMEOUT 1500 ms on the
board's side and a reader that never resumes, the board's send fails with
-145 (timed out) once the head has waited longer than that, not before,
and at the first probe due after it, not later: all on the board's clock
(its TCP timestamps and the time since its last data it reports).
The board's own reader stops for 5 s while the host sends 1 MiB: the
board answers the host's probes with window 0 and, once it reads again,
sends the window update itself; the stream's SHA-256 is right.
Skipped like the other namespace tests, and without tcpdump."""
import hashlib
import os
import re
import shutil
import subprocess
import unittest

from netlib import nc_listener
from tcp_board import BOARD, HOST, NS, PY, TcpBoardCase, in_ns, source_stream

READER = r"""
import socket, sys, time
board, n, stall, then = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
s.connect((board, 19))
s.sendall(sys.argv[5].encode() + b"\n")
got = bytearray()
while len(got) < 65536:
    d = s.recv(4096)
    if not d:
        break
    got += d
time.sleep(stall)
if then == "read":
    s.settimeout(60)
    while True:
        d = s.recv(65536)
        if not d:
            break
        got += d
    sys.stdout.buffer.write(bytes(got))
else:
    s.close()
"""

N = 512 * 1024
MS_PER_TICK = 10  # the board's clock ticks, and its TCP timestamps with it
USER_TIMEOUT_TICKS = 1500 // MS_PER_TICK


class TcpWindow(TcpBoardCase):
    def setUp(self):
        if not shutil.which("tcpdump"):
            self.skipTest("no tcpdump")
        super().setUp()

    def test_zero_window_probes_and_user_timeout(self):
        self.boot()
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x", self.console())
        stop_dump = self.capture([19])

        r = in_ns(PY, "-c", READER, BOARD, str(N), "6", "read", "%d" % N, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout), N, self.console()[-2000:])
        self.assertEqual(r.stdout, source_stream(N))
        m = self.wait_console(r"tcp_tool: source %d bytes sha256 ([0-9a-f]{64})" % N)
        self.assertTrue(m, self.console()[-2000:])
        self.assertEqual(m.group(1), hashlib.sha256(r.stdout).hexdigest())

        # With a user timeout and a reader that never comes back.
        stalled = subprocess.Popen(["ip", "netns", "exec", NS, PY, "-c", READER, BOARD, str(N), "20", "close",
                                    "%d utimeout 1500" % N], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: stalled.poll() is None and stalled.kill())
        m = self.wait_console(r"tcp_tool: source sent: -\d+", timeout=60)
        self.assertTrue(m, self.console()[-2000:])
        self.assertIn("source user timeout 1500: 0", self.console())
        self.assertIn("source sent: -145", self.console())
        gave_up = re.search(r"tcp_tool: source gave up (\d+) ms after its last data", self.console())
        self.assertTrue(gave_up, self.console()[-2000:])
        stalled.kill()

        lines = stop_dump()
        # The two connections' ports, in order (a SYN sent again is the same port).
        conns = list(dict.fromkeys(m.group(1) for m in (
            re.search(r"10\.231\.1\.2\.(\d+) > 10\.231\.1\.1\.19: Flags \[S\]", l) for l in lines) if m))
        self.assertEqual(len(conns), 2, "\n".join(lines[:20]))
        self.check_user_timeout(lines, conns[1], int(gave_up.group(1)) // MS_PER_TICK)
        # The first connection's window closes; the board's probes follow.
        first = conns[0]
        zero = [i for i, line in enumerate(lines)
                if ("10.231.1.2.%s > 10.231.1.1.19:" % first) in line and re.search(r"win 0,", line)]
        self.assertTrue(zero, "the host's window never closed")
        probes = []
        # Each probe's time on the board's clock: its timestamp (ticks of
        # 10 ms), not the host's time of its arrival.
        for line in lines[zero[0]:]:
            m = re.match(r"(\d+\.\d+) IP 10\.231\.1\.1\.19 > 10\.231\.1\.2\.%s: .* length (\d+)" % first, line)
            if not m:
                continue
            if int(m.group(2)):  # data again: the window opened
                break
            ts = re.search(r"TS val (\d+)", line)
            self.assertTrue(ts, "a probe without the board's timestamp: " + line)
            probes.append(int(ts.group(1)) / 100.0)
        self.assertGreaterEqual(len(probes), 3, "\n".join(lines[zero[0]:zero[0] + 40]))
        gaps = [b - a for a, b in zip(probes, probes[1:])]
        self.assertGreater(gaps[0], 0.15, gaps)
        for a, b in zip(gaps, gaps[1:]):
            self.assertGreater(b, a * 1.5, gaps)
            self.assertLess(b, a * 2.6, gaps)

        self.finish()

    def check_user_timeout(self, lines, port, gave_up):
        """The stalled connection on the board's own clock: the timestamps
        of its segments (TS val, the board's tick counter) and the tick
        count from its last data to the moment it was given up, which the
        board read from the same counter. The user timeout counts from the
        first probe after the last data (the send head's wait starts when
        the first probe is due)."""
        seg = re.compile(r"\d+\.\d+ IP 10\.231\.1\.1\.19 > 10\.231\.1\.2\.%s: .*TS val (\d+) .* length (\d+)" % port)
        sent = [(int(m.group(1)), int(m.group(2))) for m in map(seg.match, lines) if m]
        last = max((i for i, (_, n) in enumerate(sent) if n), default=None)
        self.assertIsNotNone(last, "\n".join(lines[-40:]))
        data_ts = sent[last][0]
        probes = [ts for ts, _ in sent[last + 1:]]
        self.assertTrue(probes, "no probe on the stalled connection:\n" + "\n".join(lines[-40:]))

        def since(ts, start):  # ticks between two readings of the 32-bit counter
            return (ts - start) % (1 << 32)
        given_up = since(data_ts + gave_up, probes[0])
        # Not before: the board gives up only once more than 1500 ms (150
        # ticks) passed since the head's wait began, so at 151 ticks or
        # later. The moment it gave up is read after the sender woke, so it
        # can only be late; it reads a tick early where the last data's
        # timestamp was taken a tick before its send time was kept, and the
        # first probe can leave a tick after its wait's start was stamped:
        # 149 at the least.
        self.assertGreaterEqual(given_up, USER_TIMEOUT_TICKS - 1, (gave_up, probes, data_ts))
        # The board probes on while its wait is within the timeout...
        self.assertLessEqual(since(probes[-1], probes[0]), USER_TIMEOUT_TICKS + 1, probes)
        # ...and not long after: it gives up at the next probe it owes,
        # whose wait is at most the back-off's step (checked above, at most
        # 2.6 times the one before) over the last wait (before the first
        # probe: the time since the last data, which the first wait is
        # inside). Two ticks for the timer's rounding and the sender's wake-up.
        last_wait = since(probes[-1], probes[-2]) if len(probes) > 1 else since(probes[0], data_ts)
        self.assertLessEqual(since(data_ts + gave_up, probes[-1]), 2.6 * last_wait + 2, (gave_up, probes, data_ts))

    def test_board_reader_stops(self):
        self.boot()
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x", self.console())
        stop_dump = self.capture([7104])
        data = os.urandom(N * 2)
        path = os.path.join(self.dir, "send.bin")
        with open(path, "wb") as f:
            f.write(data)
        with open(path, "rb") as src:
            sender = nc_listener(self, self.ns, "-N", HOST, "7104", port=7104, stdin=src)
            self.nc(5000, b"connect %s 7104 sink pause 5\n" % HOST.encode())
            m = self.wait_console(r"tcp_tool: client-sink (\d+) bytes sha256 ([0-9a-f]{64})", timeout=90)
        self.assertTrue(m, self.console()[-2000:])
        self.assertEqual(int(m.group(1)), len(data))
        self.assertEqual(m.group(2), hashlib.sha256(data).hexdigest())
        sender.p.wait(timeout=30)
        lines = stop_dump()
        board = re.compile(r"(\d+\.\d+) IP 10\.231\.1\.1\.\d+ > 10\.231\.1\.2\.7104: .* win (\d+),")
        host = re.compile(r"(\d+\.\d+) IP 10\.231\.1\.2\.7104 > 10\.231\.1\.1\.\d+: ")
        zeros = [i for i, line in enumerate(lines) if board.match(line) and board.match(line).group(2) == "0"]
        # The host's probes during the pause are each answered with window 0.
        self.assertGreaterEqual(len(zeros), 3, "\n".join(lines[:60]))
        opened = next(i for i in range(zeros[0] + 1, len(lines))
                      if board.match(lines[i]) and board.match(lines[i]).group(2) != "0")
        zeros = [i for i in zeros if i < opened]
        before = [host.match(lines[i]) for i in range(zeros[0], opened) if host.match(lines[i])]
        self.assertGreaterEqual(len(before), 2, "no probes from the host")
        # The update comes when the board reads, not as the answer to a probe.
        last_host = float(before[-1].group(1))
        self.assertGreater(float(board.match(lines[opened]).group(1)) - last_host, 0.05,
                           "\n".join(lines[zeros[0]:opened + 3]))

        self.finish()


if __name__ == "__main__":
    unittest.main()
