"""The host's iperf3 (Debian iperf3 3.12) against the board's iperf3
endpoint in tcp_tool (port 5201), TCP with one stream: the host as client
sending 20 MB to the board, and the board as client of a host
`iperf3 -s -1` sending for 5 s; and UDP at 2 Mbit/s both ways with the
board as server and as client, where the board's count of datagrams and
losses is the host's. Every run completes without an error on
either side and moves its bytes; rates are not asserted. The board's
sending runs once through eth0's default FQ-CoDel root and once through a
pfifo root put in its place, and each root's counters show the bytes. Skipped like the
other namespace tests, and without iperf3."""
import json
import re
import shutil
import subprocess
import time
import unittest

from tcp_board import BOARD, HOST, NS, TcpBoardCase, in_ns


class TcpIperf(TcpBoardCase):
    def setUp(self):
        if not shutil.which("iperf3"):
            self.skipTest("no iperf3")
        super().setUp()

    def host_client(self, *args):
        r = in_ns("iperf3", "-c", BOARD, "-J", "--connect-timeout", "20000", *args, timeout=300, text=True)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr + self.console()[-3000:])
        res = json.loads(r.stdout)
        self.assertNotIn("error", res, r.stdout[-2000:])
        return res

    def board_client(self, command, want):
        server = subprocess.Popen(["ip", "netns", "exec", NS, "iperf3", "-s", "-1", "-J", "-B", HOST],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: server.poll() is None and server.kill())
        time.sleep(1)
        self.nc(5000, command)
        try:
            out, err = server.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            server.kill()
            out, err = server.communicate()
        self.assertEqual(server.returncode, 0, out[-2000:] + err + self.console()[-3000:])
        res = json.loads(out)
        self.assertNotIn("error", res, out[-2000:])
        self.assertTrue(self.wait_console(want), self.console()[-3000:])
        return res

    def test_iperf3_both_ways(self):
        emu, t = self.boot()
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x", self.console())

        res = self.host_client("-n", "20M")
        self.assertGreaterEqual(res["end"]["sum_sent"]["bytes"], 20 * 1024 * 1024)
        self.assertTrue(self.wait_console(r"tcp_tool: iperf server received \d+ bytes .*done 16"), self.console())

        res = self.board_client(b"iperf %s time 5\n" % HOST.encode(), r"tcp_tool: iperf client sent \d+ bytes")
        self.assertGreater(res["end"]["sum_received"]["bytes"], 0)

        # Reversed: the board sends to the host's client, and receives as client.
        res = self.host_client("-R", "-t", "5")
        self.assertGreater(res["end"]["sum_received"]["bytes"], 0)
        self.assertTrue(self.wait_console(r"tcp_tool: iperf server sent \d+ bytes .*done 16"), self.console())

        res = self.board_client(b"iperf %s time 5 reverse\n" % HOST.encode(), r"tcp_tool: iperf client received \d+ bytes")
        self.assertGreater(res["end"]["sum_sent"]["bytes"], 0)

        self.finish(emu, t)

    def test_iperf3_udp_both_ways(self):
        emu, t = self.boot()
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x", self.console())
        # The host sends 3 s at 2 Mbit/s; the board counts every datagram.
        res = self.host_client("-u", "-b", "2M", "-t", "3")
        sent = res["end"]["sum"]
        self.assertGreater(sent["packets"], 100, sent)
        m = self.wait_console(r"tcp_tool: iperf udp server received (\d+) bytes, (\d+) datagrams, (\d+) lost")
        self.assertTrue(m, self.console()[-3000:])
        self.assertGreater(int(m.group(1)), 100000)
        # The host's own report is the board's count.
        self.assertEqual(sent["lost_packets"], int(m.group(3)), sent)
        self.assertEqual(int(m.group(2)) + int(m.group(3)), sent["packets"], (sent, m.group(0)))
        self.assertLessEqual(int(m.group(3)), sent["packets"] // 20)
        # Reversed: the board paces 3 s at 2 Mbit/s to the host's client.
        res = self.host_client("-u", "-R", "-b", "2M", "-t", "3")
        got = res["end"]["sum"]
        m = self.wait_console(r"tcp_tool: iperf udp server sent (\d+) bytes, (\d+) datagrams")
        self.assertTrue(m, self.console()[-3000:])
        self.assertGreater(got["packets"], 100, got)
        self.assertLessEqual(got["lost_packets"], got["packets"] // 20, got)
        # About the asked rate: 3 s at 2 Mbit/s is 750,000 bytes.
        self.assertGreater(int(m.group(1)), 500000)
        self.assertLess(int(m.group(1)), 1000000)
        self.finish(emu, t)

    def test_iperf3_udp_board_as_client(self):
        emu, t = self.boot()
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x", self.console())
        # The board sends 3 s at 2 Mbit/s to the host's server.
        res = self.board_client(b"iperf %s time 3 udp\n" % HOST.encode(),
                                r"tcp_tool: iperf udp client sent (\d+) bytes, (\d+) datagrams")
        got = res["end"]["sum"]
        m = self.wait_console(r"tcp_tool: iperf udp client sent (\d+) bytes, (\d+) datagrams")
        self.assertEqual(got["packets"], int(m.group(2)), (got, m.group(0)))
        self.assertEqual(got["lost_packets"], 0, got)
        self.assertGreater(int(m.group(1)), 500000)
        # Reversed: the host's server sends, the board counts.
        res = self.board_client(b"iperf %s time 3 reverse udp\n" % HOST.encode(),
                                r"tcp_tool: iperf udp client received (\d+) bytes, (\d+) datagrams, (\d+) lost")
        sent = res["end"]["sum"]
        m = self.wait_console(r"tcp_tool: iperf udp client received (\d+) bytes, (\d+) datagrams, (\d+) lost")
        self.assertGreater(int(m.group(2)), 100, m.group(0))
        self.assertLessEqual(int(m.group(3)), int(m.group(2)) // 20, m.group(0))
        self.assertGreater(sent["packets"], 100, sent)
        self.finish(emu, t)

    def qdisc(self):
        """eth0's root queue on the board: (kind, bytes, packets, drops)."""
        out = self.nc(5000, b"qdisc\n", timeout=60).decode(errors="replace")
        m = re.match(r"(\w+) bytes (\d+) packets (\d+) drops (\d+)", out)
        self.assertTrue(m, out + self.console()[-2000:])
        return m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))

    def test_iperf3_through_each_root_queue(self):
        emu, t = self.boot()
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x", self.console())
        kind, before, _, _ = self.qdisc()
        self.assertEqual(kind, "fq_codel")
        res = self.host_client("-R", "-t", "3")
        sent = res["end"]["sum_sent"]["bytes"]
        self.assertGreater(sent, 100000)
        kind, after, packets, _ = self.qdisc()
        self.assertEqual(kind, "fq_codel")
        # Every data segment the board sent left through the root queue.
        self.assertGreaterEqual(after - before, sent)
        self.assertGreater(packets, sent // 1514)

        self.assertEqual(self.nc(5000, b"qdisc pfifo\n", timeout=60), b"qdisc 0\n", self.console()[-2000:])
        kind, before, _, _ = self.qdisc()
        self.assertEqual(kind, "pfifo")
        res = self.host_client("-R", "-t", "3")
        sent = res["end"]["sum_sent"]["bytes"]
        self.assertGreater(sent, 100000)
        kind, after, _, _ = self.qdisc()
        self.assertEqual(kind, "pfifo")
        self.assertGreaterEqual(after - before, sent)
        # And the host's sending, answered by ACKs through the same queue.
        res = self.host_client("-n", "4M")
        self.assertGreaterEqual(res["end"]["sum_sent"]["bytes"], 4 * 1024 * 1024)
        self.assertGreater(self.qdisc()[1], after)
        self.assertEqual(self.nc(5000, b"qdisc nosuch\n", timeout=60), b"qdisc -22\n")
        self.finish(emu, t)


if __name__ == "__main__":
    unittest.main()
