"""A host reader with a small SO_RCVBUF in front of the board's source
(tcp_tool, port 19): the reader takes 64 KiB, then stops for 6 s. Its
window closes, and the board's zero-window probes (segments without data)
back off from at least 200 ms, each wait about twice the one
before; the host answers them, the connection lives, and once the reader
resumes every byte arrives intact. With TCP_USER_TIMEOUT 1500 ms on the
board's side and a reader that never resumes, the board's send fails with
-145 (timed out) once the head has waited longer than that, and not before.
The board's own reader stops for 5 s while the host sends 1 MiB: the
board answers the host's probes with window 0 and, once it reads again,
sends the window update itself; the stream's SHA-256 is right.
Skipped like the other namespace tests, and without tcpdump."""
import hashlib
import os
import re
import shutil
import subprocess
import time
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
        started = time.time()
        stalled = subprocess.Popen(["ip", "netns", "exec", NS, PY, "-c", READER, BOARD, str(N), "20", "close",
                                    "%d utimeout 1500" % N], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: stalled.poll() is None and stalled.kill())
        m = self.wait_console(r"tcp_tool: source sent: -\d+", timeout=60)
        waited = time.time() - started
        self.assertTrue(m, self.console()[-2000:])
        self.assertIn("source user timeout 1500: 0", self.console())
        self.assertIn("source sent: -145", self.console())
        self.assertGreater(waited, 1.5)
        self.assertLess(waited, 15)
        stalled.kill()

        lines = stop_dump()

        # The first connection's window closes; the board's probes follow.
        first = None
        for line in lines:
            m = re.search(r"10\.231\.1\.2\.(\d+) > 10\.231\.1\.1\.19: Flags \[S\]", line)
            if m:
                first = m.group(1)
                break
        self.assertTrue(first, "\n".join(lines[:20]))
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
