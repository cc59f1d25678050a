"""The host's iperf3 (Debian iperf3 3.12) against the board's iperf3
endpoint in tcp_tool (port 5201), TCP with one stream: the host as client
sending 20 MB to the board, and the board as client of a host
`iperf3 -s -1` sending for 2 s and receiving 4 MiB; and UDP at 2 Mbit/s both ways with the
board as server and as client, where the board's count of datagrams and
losses is the host's. Every run completes without an error on
either side and moves its bytes; rates are not asserted. The board's
sending runs once through eth0's default FQ-CoDel root and once through a
pfifo root put in its place, and each root's counters show the bytes. Three
parallel streams (-P 3), TCP and UDP, each way and with the board as
client (TCP for 3 MiB): the per-stream counts add up to the totals on
both sides. Skipped like the other namespace tests, and without
iperf3."""
import json
import re
import shutil
import unittest

from netlib import iperf3_server
from tcp_board import BOARD, HOST, TAP, TcpBoardCase, in_ns
import veska_parts

# The ctest entries this file runs as (see veska_parts).
PARTS = ("tcp", "udp", "queues")


class TcpIperf(TcpBoardCase):
    def setUp(self):
        if not shutil.which("iperf3"):
            self.skipTest("no iperf3")
        super().setUp()

    def fifo_tap(self):
        """The host's tap as one first-in first-out queue: the host's end
        message then reaches the board behind the datagrams before it, as
        on a wire, however long the queue grows on a busy host."""
        r = in_ns("tc", "qdisc", "replace", "dev", TAP, "root", "pfifo", "limit", "10000", timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)

    def host_client(self, *args):
        r = in_ns("iperf3", "-c", BOARD, "-J", "--connect-timeout", "20000", *args, timeout=300, text=True)
        self.assertEqual(r.returncode, 0, r.stdout[-2000:] + r.stderr + self.console()[-3000:])
        res = json.loads(r.stdout)
        self.assertNotIn("error", res, r.stdout[-2000:])
        return res

    def board_client(self, command, want):
        server = iperf3_server(self, self.ns, HOST, "-J")
        self.nc(5000, command)
        out = server.output(timeout=300)
        err = server.stderr()
        self.assertEqual(server.p.returncode, 0, out[-2000:] + err + self.console()[-3000:])
        res = json.loads(out)
        self.assertNotIn("error", res, out[-2000:])
        self.assertTrue(self.wait_console(want), self.console()[-3000:])
        return res

    def test_iperf3_both_ways(self):
        self.boot()
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x", self.console())

        res = self.host_client("-n", "20M")
        self.assertGreaterEqual(res["end"]["sum_sent"]["bytes"], 20 * 1024 * 1024)
        self.assertTrue(self.wait_console(r"tcp_tool: iperf server received \d+ bytes .*done 16"), self.console())

        # The host's server ends a timed test by its own clock some 40 s past
        # its time, with an error: the board's timed run is short enough to
        # end well inside that on a loaded emulator, and its other runs as
        # client go for a count of bytes, which arms no such timer.
        res = self.board_client(b"iperf %s time 2\n" % HOST.encode(), r"tcp_tool: iperf client sent \d+ bytes")
        self.assertGreater(res["end"]["sum_received"]["bytes"], 0)

        # Reversed: the board sends to the host's client, and receives as client.
        res = self.host_client("-R", "-t", "5")
        self.assertGreater(res["end"]["sum_received"]["bytes"], 0)
        self.assertTrue(self.wait_console(r"tcp_tool: iperf server sent \d+ bytes .*done 16"), self.console())

        res = self.board_client(b"iperf %s bytes 4194304 reverse\n" % HOST.encode(),
                                r"tcp_tool: iperf client received 4194304 bytes")
        # The board's count is exact (its line above). The host's sender
        # writes whole 16 KiB blocks, up to ten a turn, and learns only
        # afterwards that the count is reached, so its own count may run
        # past the board's by whole blocks of that last turn.
        over = res["end"]["sum_sent"]["bytes"] - 4194304
        self.assertTrue(0 <= over < 10 * 16384 and over % 16384 == 0, res["end"]["sum_sent"])

        self.finish()

    @veska_parts.part("udp")
    def test_iperf3_udp_both_ways(self):
        self.boot()
        self.fifo_tap()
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
        self.finish()

    @veska_parts.part("udp")
    def test_iperf3_udp_board_as_client(self):
        self.boot()
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x", self.console())
        # The board sends 3 s at 2 Mbit/s to the host's server.
        res = self.board_client(b"iperf %s time 3 udp\n" % HOST.encode(),
                                r"tcp_tool: iperf udp client sent (\d+) bytes, (\d+) datagrams")
        got = res["end"]["sum"]
        m = self.wait_console(r"tcp_tool: iperf udp client sent (\d+) bytes, (\d+) datagrams")
        # The host's server counts what reached it: a datagram may be lost
        # on a loaded host (one of 536 was, once), and a loss after the last
        # one to arrive leaves no gap in the numbers to count.
        sent_packets = int(m.group(2))
        self.assertLessEqual(got["packets"], sent_packets, (got, m.group(0)))
        self.assertGreaterEqual(got["packets"], sent_packets - sent_packets // 20, (got, m.group(0)))
        self.assertLessEqual(got["lost_packets"], sent_packets // 20, got)
        self.assertGreater(int(m.group(1)), 500000)
        # Reversed: the host's server sends, the board counts.
        res = self.board_client(b"iperf %s time 3 reverse udp\n" % HOST.encode(),
                                r"tcp_tool: iperf udp client received (\d+) bytes, (\d+) datagrams, (\d+) lost")
        sent = res["end"]["sum"]
        m = self.wait_console(r"tcp_tool: iperf udp client received (\d+) bytes, (\d+) datagrams, (\d+) lost")
        self.assertGreater(int(m.group(2)), 100, m.group(0))
        self.assertLessEqual(int(m.group(3)), int(m.group(2)) // 20, m.group(0))
        self.assertGreater(sent["packets"], 100, sent)
        self.finish()

    def console_after(self, start, pattern, timeout=120):
        """The first match of pattern in the console past offset start."""
        return self.board.wait_for(pattern, timeout, start)

    def board_streams(self, start, who):
        """The board's per-stream byte counts printed since offset start."""
        return [int(b) for b in re.findall(r"tcp_tool: iperf %s stream \d+ (\d+) bytes" % who, self.console()[start:])]

    def check_parallel(self, res, n, key):
        """The host's report of an n-stream TCP run: every stream there, and
        its per-stream sender and receiver counts adding up to the totals."""
        end = res["end"]
        self.assertEqual(len(end["streams"]), n, end)
        for side, total in (("sender", "sum_sent"), ("receiver", "sum_received")):
            self.assertEqual(sum(st[side]["bytes"] for st in end["streams"]), end[total]["bytes"], (side, end))
        for st in end["streams"]:
            self.assertGreater(st[key]["bytes"], 0, end)

    def test_iperf3_parallel_streams(self):
        self.boot()
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x", self.console())
        total = r"tcp_tool: iperf server %s (\d+) bytes in \d+ ms, 3 streams, done 16"

        # Three streams from the host; the board's per-stream counts are the
        # host's receiver side, and add up to the board's total.
        at = len(self.console())
        res = self.host_client("-P", "3", "-n", "4M")
        self.check_parallel(res, 3, "receiver")
        self.assertGreaterEqual(res["end"]["sum_sent"]["bytes"], 4 * 1024 * 1024)
        m = self.console_after(at, total % "received")
        self.assertTrue(m, self.console()[-3000:])
        per = self.board_streams(at, "server")
        self.assertEqual(len(per), 3, per)
        self.assertEqual(sum(per), int(m.group(1)))
        self.assertEqual(int(m.group(1)), res["end"]["sum_received"]["bytes"])

        # Reversed: the board sends on three streams.
        at = len(self.console())
        res = self.host_client("-P", "3", "-R", "-t", "3")
        self.check_parallel(res, 3, "receiver")
        m = self.console_after(at, total % "sent")
        self.assertTrue(m, self.console()[-3000:])
        per = self.board_streams(at, "server")
        self.assertEqual(sum(per), int(m.group(1)))
        self.assertEqual(int(m.group(1)), res["end"]["sum_sent"]["bytes"])

        # The board as client of the host's server, each way, for a count of
        # bytes (three streams can keep a loaded emulator's board in a 3 s
        # run past the host server's own end of it). 3 MiB is a whole number
        # of 16 KiB blocks, so a sender of whole blocks stops there.
        for extra, key, what in ((b"", "sum_received", "sent"), (b" reverse", "sum_sent", "received")):
            at = len(self.console())
            want = r"tcp_tool: iperf client %s (\d+) bytes in \d+ ms, 3 streams" % what
            res = self.board_client(b"iperf %s bytes 3145728%s parallel 3\n" % (HOST.encode(), extra), want)
            m = self.console_after(at, want)
            self.assertTrue(m, self.console()[-3000:])
            self.assertEqual(len(res["end"]["streams"]), 3, res["end"])
            self.assertEqual(sum(st["receiver"]["bytes"] for st in res["end"]["streams"]),
                             res["end"]["sum_received"]["bytes"], res["end"])
            per = self.board_streams(at, "client")
            self.assertEqual(len(per), 3, per)
            self.assertEqual(sum(per), int(m.group(1)))
            self.assertEqual(int(m.group(1)), 3145728)
            self.assertGreater(res["end"][key]["bytes"], 0)
        self.finish()

    @veska_parts.part("udp")
    def test_iperf3_udp_parallel_streams(self):
        self.boot()
        self.fifo_tap()
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x", self.console())
        udp_total = r"tcp_tool: iperf udp server %s (\d+) bytes, (\d+) datagrams, (\d+) lost, in \d+ ms, 3 streams"
        # Three streams of 1 Mbit/s from the host: the board counts each.
        at = len(self.console())
        res = self.host_client("-u", "-P", "3", "-b", "1M", "-t", "3")
        end = res["end"]
        self.assertEqual(len(end["streams"]), 3, end)
        self.assertEqual(sum(st["udp"]["packets"] for st in end["streams"]), end["sum"]["packets"], end)
        self.assertEqual(sum(st["udp"]["bytes"] for st in end["streams"]), end["sum"]["bytes"], end)
        m = self.console_after(at, udp_total % "received")
        self.assertTrue(m, self.console()[-3000:])
        self.assertEqual(int(m.group(2)) + int(m.group(3)), end["sum"]["packets"], (end["sum"], m.group(0)))
        self.assertEqual(end["sum"]["lost_packets"], int(m.group(3)), end["sum"])
        per = self.board_streams(at, "udp server")
        self.assertEqual(len(per), 3, per)
        self.assertEqual(sum(per), int(m.group(1)))
        self.assertTrue(all(b > 0 for b in per), per)
        # Reversed: the board paces each of three streams.
        at = len(self.console())
        res = self.host_client("-u", "-R", "-P", "3", "-b", "1M", "-t", "3")
        end = res["end"]
        self.assertEqual(len(end["streams"]), 3, end)
        self.assertTrue(all(st["udp"]["packets"] > 50 for st in end["streams"]), end)
        m = self.console_after(at, udp_total % "sent")
        self.assertTrue(m, self.console()[-3000:])
        self.assertEqual(sum(self.board_streams(at, "udp server")), int(m.group(1)))
        self.assertLessEqual(end["sum"]["lost_packets"], end["sum"]["packets"] // 20, end["sum"])
        # The board as UDP client on three streams.
        at = len(self.console())
        want = r"tcp_tool: iperf udp client sent (\d+) bytes, (\d+) datagrams, \d+ lost, in \d+ ms, 3 streams"
        res = self.board_client(b"iperf %s time 3 udp parallel 3\n" % HOST.encode(), want)
        m = self.console_after(at, want)
        self.assertTrue(m, self.console()[-3000:])
        self.assertEqual(len(res["end"]["streams"]), 3, res["end"])
        # The host's server counts what reached it, as with one stream: the
        # board's own count decides, the host's may fall short by a loss
        # after the last datagram it took (no gap to count).
        sent_packets, got = int(m.group(2)), res["end"]["sum"]
        self.assertLessEqual(got["packets"], sent_packets, (got, m.group(0)))
        self.assertGreaterEqual(got["packets"], sent_packets - sent_packets // 20, (got, m.group(0)))
        self.finish()

    def qdisc(self):
        """eth0's root queue on the board: (kind, bytes, packets, drops)."""
        out = self.nc(5000, b"qdisc\n", timeout=60).decode(errors="replace")
        m = re.match(r"(\w+) bytes (\d+) packets (\d+) drops (\d+)", out)
        self.assertTrue(m, out + self.console()[-2000:])
        return m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))

    @veska_parts.part("queues")
    def test_iperf3_through_each_root_queue(self):
        self.boot()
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
        self.finish()


if __name__ == "__main__":
    veska_parts.main(PARTS)
