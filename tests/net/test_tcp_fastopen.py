"""Fast open between the host's own TCP (Python sockets with TCP_FASTOPEN
and MSG_FASTOPEN in the test's namespace, net.ipv4.tcp_fastopen 3 there)
and the PB42 board running the TCP tool, board "tcp_fastopen" 3.

Board as server (port 10, a sink listener with TCP_FASTOPEN): the host's
first connection asks for a cookie and gets one in the board's SYN-ACK;
its second SYN carries that cookie and the data, and the board's sink
reads every byte of both.

Board as client of a host fast-open server, through the fault relay: the
first MSG_FASTOPEN send asks for a cookie and sends its data after the
handshake; the next connection's SYN carries the cached cookie and the
data; the relay drops the third connection's SYN, and its resend carries
neither cookie nor data; after the fourth connection's SYN is lost too,
the fifth sends a plain SYN (fast open pauses after more than one loss).

Skipped like the other namespace tests, and without tcpdump."""
import re
import shutil
import unittest

from netlib import Peer
from tcp_board import BOARD, HOST, PY, TcpBoardCase, in_ns

HOST_PORT = 7100

CLIENT = r"""
import socket, sys
for i in range(2):
    s = socket.socket()
    # Blocking: with a time-out the socket is non-blocking underneath, and
    # a fast-open send without a cookie answers "in progress".
    s.sendto(b"host fast open %d\n" % i, socket.MSG_FASTOPEN, (sys.argv[1], 10))
    s.settimeout(60)
    s.shutdown(socket.SHUT_WR)
    print(s.makefile().readline().strip(), flush=True)
    s.close()
"""

SERVER = r"""
import socket, sys
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.setsockopt(socket.IPPROTO_TCP, socket.TCP_FASTOPEN, 8)
l.bind((sys.argv[1], int(sys.argv[2])))
l.listen(8)
print("listening", flush=True)
for i in range(int(sys.argv[3])):
    c, _ = l.accept()
    c.settimeout(60)
    got = b""
    while not got.endswith(b"\n"):
        d = c.recv(100)
        if not d:
            break
        got += d
    print("got %r" % got, flush=True)
    c.sendall(b"host reply\n")
    c.close()
"""


def syns(dump, dst_port):
    """The SYNs (no ACK) to dst_port in the capture: (src port, seq, length, options)."""
    out = []
    for line in dump:
        m = re.search(r"\.(\d+) > [\d.]+\.%d: Flags \[S\], seq (\d+)(?::\d+)?,.*options \[([^\]]*)\], length (\d+)" %
                      dst_port, line)
        if m:
            out.append((int(m.group(1)), int(m.group(2)), int(m.group(4)), m.group(3)))
    return out


class TcpFastOpen(TcpBoardCase):
    def setUp(self):
        if not shutil.which("tcpdump"):
            self.skipTest("no tcpdump")
        super().setUp()
        in_ns("sysctl", "-qw", "net.ipv4.tcp_fastopen=3")

    def test_board_server_takes_data_in_the_second_syn(self):
        self.boot()
        self.assertIn("sysctl 1", self.control("sysctl tcp_fastopen 3"))
        stop = self.capture([10])
        r = in_ns(PY, "-c", CLIENT, BOARD, timeout=120, text=True)
        dump = stop()
        self.finish()
        self.assertEqual(r.returncode, 0, r.stderr + self.console()[-2000:])
        self.assertIn("tcp_tool: fast open on 10: 0", self.console())
        # The sink answers "<bytes> <sha256>" for each greeting.
        self.assertEqual([x.split()[0] for x in r.stdout.split("\n") if x], ["17", "17"], r.stdout)
        first, second = syns(dump, 10)[:2]
        self.assertRegex(first[3], r"tfo\s+cookiereq", dump)
        self.assertEqual(first[2], 0)
        self.assertRegex(second[3], r"tfo\s+cookie [0-9a-f]{16}", dump)
        self.assertEqual(second[2], 17, "the second SYN carries the data")
        # The board's SYN-ACK to the second acknowledges the data with it.
        synack = [x for x in dump if re.search(r"%s\.10 > [\d.]+\.%d: Flags \[S\.\]" % (BOARD, second[0]), x)]
        self.assertTrue(synack, dump)
        self.assertIn("ack %d," % (second[1] + 18), synack[0])

    def test_board_client_caches_cookies_and_pauses_after_losses(self):
        # The board's third and fourth fast-open SYNs (data segments 3 and 5
        # of the flow: the first connection's data follows its handshake,
        # and the third's is resent after it) are dropped.
        self.boot(relay={"from_board": [{"flows": [HOST_PORT], "drop": [3, 5]}]})
        self.assertIn("sysctl 1", self.control("sysctl tcp_fastopen 3"))
        server = Peer(self, self.ns, PY, "-c", SERVER, HOST, str(HOST_PORT), "5")
        self.assertTrue(server.wait_line("listening"), server.stderr())
        stop = self.capture([HOST_PORT])
        for i in range(5):
            self.control("connect %s %d fastopen" % (HOST, HOST_PORT))
            self.assertTrue(self.wait_console(r"(?s)(tcp_tool: fastopen sent.*){%d}" % (i + 1), timeout=60),
                            self.console()[-2000:])
        out, err = server.output(timeout=60), server.stderr()
        dump = stop()
        self.finish()
        log = self.stop_relay()
        got = re.findall(r"tcp_tool: fastopen sent (-?\d+), read (-?\d+)", self.console())
        self.assertEqual(got, [("16", "11")] * 5, self.console()[-3000:])
        self.assertEqual(out.count("got b'board fast open\\n'"), 5, out + err)

        dropped = [line for line in log if " drop " in line]
        self.assertEqual(len(dropped), 2, "\n".join(log))
        self.assertTrue(all(line.split()[-1] == "16" for line in (d.rsplit(" #", 1)[0] for d in dropped)), dropped)
        seen = syns(dump, HOST_PORT)
        # Connections 1, 2, 3 (its resend), 4 (its resend), 5.
        ports = []
        for s in seen:
            if s[0] not in ports:
                ports.append(s[0])
        self.assertEqual(len(ports), 5, "\n".join(x for x in dump if "Flags [S]" in x) + "\n".join(log))
        first = [s for s in seen if s[0] == ports[0]][0]
        self.assertRegex(first[3], r"tfo\s+cookiereq")
        self.assertEqual(first[2], 0)
        second = [s for s in seen if s[0] == ports[1]][0]
        self.assertRegex(second[3], r"tfo\s+cookie [0-9a-f]+")
        self.assertEqual(second[2], 16)
        for p in ports[2:4]:
            resent = [s for s in seen if s[0] == p]
            self.assertEqual(len(resent), 1, "only the resend reaches the host")
            self.assertNotIn("tfo", resent[0][3])
            self.assertEqual(resent[0][2], 0)
        fifth = [s for s in seen if s[0] == ports[4]][0]
        self.assertNotIn("tfo", fifth[3], "fast open pauses after two SYN losses")
        self.assertEqual(fifth[2], 0)


if __name__ == "__main__":
    unittest.main()
