"""TCP between the host's nc (netcat-openbsd) and the PB42 board: GE0 is a
host TAP device in a namespace of the test's own holding 10.231.1.2/24; the
board's /init (tcp_tool) gives eth0 10.231.1.1/24 and serves echo (7), sink
(9), source (19) and a control port (5000). The host echoes through the
board, the board connects to a host `nc -l` both to say hello and to send
10 MB, and 10 MB go host to board and board to host, each with equal
SHA-256 at both ends. The sink half-closes: after the host's `nc -N` shut
its sending side the board reads 0, polls 0x2041|0x4 (readable, read
hang-up, still writable), sends its reply and closes; tcpdump, when
installed, sees both FINs acknowledged. Traffic is bounded; the namespace is
always removed. Without the right to make namespaces, /dev/net/tun or nc the
test is skipped."""
import hashlib
import os
import re
import shutil
import subprocess
import unittest

from netlib import Capture, nc_listener, wait_until
from tcp_board import BIG, BOARD, HOST, TAP, TcpBoardCase, source_stream


class TcpNc(TcpBoardCase):
    def test_nc_both_ways(self):
        self.boot()
        dump = None
        if shutil.which("tcpdump"):
            dump = Capture(self, self.ns, TAP, "tcp port 9 and (tcp[tcpflags] & tcp-fin != 0 or len < 120)",
                           closing=BOARD)

        # Echo through the board (the first connection may wait for ARP).
        got = wait_until(lambda: self.nc(7, b"hello board\n", timeout=60), 300, step=0)
        self.assertEqual(got, b"hello board\n", self.console())
        block = bytes((i * 7 + 3) % 251 for i in range(65536))
        self.assertEqual(self.nc(7, block), block, self.console())

        # The board connects to the host's listener and says hello.
        listener = nc_listener(self, self.ns, "-N", HOST, "7100", port=7100, stdin=True)
        self.nc(5000, b"connect %s 7100 hello\n" % HOST.encode())
        listener.p.stdin.write(b"welcome\n")
        listener.p.stdin.close()
        self.assertEqual(listener.output(timeout=60), b"board calling\n", self.console())
        self.assertTrue(self.wait_console(r"tcp_tool: hello sent 14, read 8"), self.console())

        # 10 MB host to board: the sink's reply carries its count and digest,
        # after the host's half-close.
        data = os.urandom(BIG)
        want = hashlib.sha256(data).hexdigest()
        reply = self.nc(9, data, timeout=600)
        self.assertEqual(reply.decode(errors="replace").strip(), "%d %s" % (BIG, want), self.console())
        self.assertTrue(self.wait_console(r"tcp_tool: sink read %d, poll 0x2045" % BIG), self.console())

        # 10 MB board to host from the source.
        got = self.nc(19, b"%d\n" % BIG, timeout=600)
        self.assertEqual(len(got), BIG, self.console())
        digest = hashlib.sha256(got).hexdigest()
        m = self.wait_console(r"tcp_tool: source %d bytes sha256 ([0-9a-f]{64})" % BIG)
        self.assertTrue(m, self.console())
        self.assertEqual(m.group(1), digest)
        self.assertEqual(got, source_stream(BIG))

        # 10 MB from the board as client to a host listener.
        out_path = os.path.join(self.dir, "client.bin")
        with open(out_path, "wb") as out:
            listener = nc_listener(self, self.ns, "-N", HOST, "7101", port=7101, stdout=out)
            self.nc(5000, b"connect %s 7101 source %d\n" % (HOST.encode(), BIG))
            try:
                listener.p.wait(timeout=600)
            except subprocess.TimeoutExpired:
                listener.end()
        with open(out_path, "rb") as f:
            got = f.read()
        m = self.wait_console(r"tcp_tool: client-source %d bytes sha256 ([0-9a-f]{64})" % BIG)
        self.assertTrue(m, self.console())
        self.assertEqual(len(got), BIG)
        self.assertEqual(hashlib.sha256(got).hexdigest(), m.group(1))

        if dump:
            dump.stop()
            lines = dump.text("-S")
            r = subprocess.CompletedProcess((), 0, "\n".join(lines))
            fins = [line for line in lines if re.search(r"Flags \[F[^\]]*\]", line)]
            self.assertGreaterEqual(len(fins), 2, r.stdout)
            # Each FIN (on its own or ending data) is acknowledged by the other side.
            for line in fins:
                m = re.search(r"(\S+) > (\S+): Flags \[F[^\]]*\], seq (?:\d+:)?(\d+)", line)
                self.assertTrue(m, line)
                src, dst, end = m.group(1), m.group(2).rstrip(":"), int(m.group(3))
                ack = re.compile(r"%s > %s: Flags \[[^\]]*\.[^\]]*\].* ack %d," % (re.escape(dst), re.escape(src), end + 1))
                self.assertTrue(any(ack.search(x) for x in lines),
                                "FIN %s -> %s ending at %d not acknowledged\n%s" % (src, dst, end, r.stdout[-3000:]))
        self.finish()


if __name__ == "__main__":
    unittest.main()
