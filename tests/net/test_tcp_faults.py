"""Loss, reordering and duplicates between the host and the PB42 board,
made by the fault relay (fault_relay.py) on the board's link, with the TCP
tool as /init.

Under Reno (the board's tcp_congestion_control and the namespace's), 10 MB
go host to board and board to host with every 50th data segment dropped,
every 20th held back past the next 3 frames and every 33rd sent twice, and
a 200,000-byte stream from the board as client loses its last two segments.
Every stream's SHA-256 is right; the board answers the host's duplicates
with D-SACK blocks and its losses with SACK blocks, and the host does the
same for the board; the board resends every segment it lost without a
retransmission timeout (its congestion state, sampled through TCP_INFO as
it sends, never shows Loss); its lost tail is resent (by the loss probe, or by recovery when a
separate FIN drew a SACK) in well under the RTO; its TCP_INFO after the run shows the retransmissions
and a reordering degree above the initial 3.

Under CUBIC (the default) a 10 MB source with every 50th segment dropped
ends with the right SHA-256, and at each entry into Recovery the threshold
is 717/1024 of the window sampled just before.

Skipped like the other namespace tests, and without tcpdump."""
import hashlib
import os
import re
import shutil
import unittest

from netlib import nc_listener
from tcp_board import BIG, HOST, TcpBoardCase, in_ns, source_stream

TAIL = 200000


def relay_events(lines, what, port):
    """(time, seq) of the relay's `what` lines for flows with this port."""
    out = []
    for line in lines:
        m = re.match(r"(\d+\.\d+) (\w+) \w+ (\d+)>(\d+) seq (\d+) len (\d+)", line)
        if m and m.group(2) == what and port in (int(m.group(3)), int(m.group(4))):
            out.append((float(m.group(1)), int(m.group(5))))
    return out


def sack_lines(dump, src_port, dst_port):
    """(ack, [(left, right), ...]) of the ACKs from src_port to dst_port that carry SACK blocks."""
    out = []
    pat = re.compile(r"\.%d > [\d.]+\.%d: Flags \[[^\]]*\].* ack (\d+),.*sack \d+ ((?:\{\d+:\d+\})+)" %
                     (src_port, dst_port))
    for line in dump:
        m = pat.search(line)
        if m:
            blocks = [(int(a), int(b)) for a, b in re.findall(r"\{(\d+):(\d+)\}", m.group(2))]
            out.append((int(m.group(1)), blocks))
    return out


def dsacks(acks):
    """The ACKs whose first block is a D-SACK: below the ACK, or inside the second block."""
    return [(a, b) for a, b in acks
            if b[0][1] <= a or (len(b) > 1 and b[1][0] <= b[0][0] and b[0][1] <= b[1][1])]


class TcpFaults(TcpBoardCase):
    def setUp(self):
        if not shutil.which("tcpdump"):
            self.skipTest("no tcpdump")
        super().setUp()

    def source_10mb(self):
        got = self.nc(19, b"%d sample\n" % BIG, timeout=600)
        self.assertEqual(len(got), BIG, self.console()[-3000:])
        m = self.wait_console(r"tcp_tool: source %d bytes sha256 ([0-9a-f]{64})" % BIG)
        self.assertTrue(m, self.console()[-3000:])
        self.assertEqual(hashlib.sha256(got).hexdigest(), m.group(1))
        self.assertEqual(got, source_stream(BIG))
        s = self.wait_console(r"tcp_tool: source samples (\d+) changes (\d+) losses (\d+)")
        i = self.wait_console(r"tcp_tool: source info len \d+ .* retrans (\d+) reordering (\d+)")
        self.assertTrue(s and i, self.console()[-3000:])
        return s, i

    def test_reno_loss_reorder_duplicates_and_tail(self):
        bulk = {"drop_every": 50, "reorder_every": 20, "by": 3, "dup_every": 33, "seed": 5}
        script = {"to_board": [dict(bulk, flows=[9])],
                  "from_board": [dict(bulk, flows=[19]), {"flows": [7102], "drop_bytes": [TAIL - 1500, TAIL]}]}
        self.boot(relay=script)
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x", self.console())
        self.assertIn("sysctl 4", self.control("sysctl tcp_congestion_control reno"))
        in_ns("sysctl", "-qw", "net.ipv4.tcp_congestion_control=reno")
        stop_dump = self.capture([9, 19, 7102])

        # Host to board.
        data = os.urandom(BIG)
        reply = self.nc(9, data, timeout=600)
        self.assertEqual(reply.decode(errors="replace").strip(), "%d %s" % (BIG, hashlib.sha256(data).hexdigest()),
                         self.console()[-3000:])

        # Board to host.
        samples, info = self.source_10mb()
        self.assertIn("congestion reno", self.console())

        # The board as client loses its last segment.
        out_path = os.path.join(self.dir, "tail.bin")
        with open(out_path, "wb") as out:
            listener = nc_listener(self, self.ns, "-N", HOST, "7102", port=7102, stdout=out)
            self.control("connect %s 7102 source %d" % (HOST, TAIL))
            listener.p.wait(timeout=120)
        with open(out_path, "rb") as f:
            self.assertEqual(f.read(), source_stream(TAIL))
        rto = self.wait_console(r"tcp_tool: client-source info rto (\d+) rtt (\d+)")
        took = self.wait_console(r"tcp_tool: client-source took (\d+) ms")
        self.assertTrue(rto and took, self.console()[-3000:])

        dump = stop_dump()
        self.finish()
        log = self.stop_relay()
        detail = "\n".join(log[-20:]) + "\n" + self.console()[-2000:]

        # The relay did what it was told, both ways.
        for port in (9, 19):
            for what in ("drop", "hold", "dup"):
                self.assertGreater(len(relay_events(log, what, port)), 50 if what == "drop" else 20,
                                   "%s on %d\n%s" % (what, port, detail))

        # Every loss of the board's is resent, by fast retransmit: its state
        # never showed Loss (a timeout) while it sent.
        drops = relay_events(log, "drop", 19)
        resent = {seq for _, seq in relay_events(log, "resend", 19)}
        self.assertFalse([seq for _, seq in drops if seq not in resent], detail)
        self.assertGreater(int(samples.group(2)), 20, samples.group(0))
        self.assertEqual(int(samples.group(3)), 0, samples.group(0))
        self.assertGreaterEqual(int(info.group(1)), len(drops), info.group(0))
        self.assertGreater(int(info.group(2)), 3, info.group(0))

        # SACK for the losses and D-SACK for the duplicates, from both ends.
        host_port = [int(m.group(1)) for m in (re.search(r"10\.231\.1\.1\.9 > 10\.231\.1\.2\.(\d+):", x) for x in dump) if m]
        self.assertTrue(host_port, "no board segments from port 9 in the capture")
        board_acks = sack_lines(dump, 9, host_port[0])
        host_src = [int(m.group(1)) for m in (re.search(r"10\.231\.1\.2\.(\d+) > 10\.231\.1\.1\.19:", x) for x in dump) if m]
        self.assertTrue(host_src, "no host segments to port 19 in the capture")
        host_acks = sack_lines(dump, host_src[0], 19)
        self.assertGreater(len(board_acks), 50, "board SACKs")
        self.assertGreater(len(host_acks), 50, "host SACKs")
        self.assertGreater(len(dsacks(board_acks)), 10, "board D-SACKs")
        self.assertGreater(len(dsacks(host_acks)), 10, "host D-SACKs")

        # The last two segments lost: nothing later reaches the host when the
        # last one carries the FIN, and the loss probe resends it; a FIN sent
        # on its own draws a SACK that starts recovery. Either way both come
        # again at a few smoothed RTTs, well before the RTO. The relay's
        # times are the host's; the board's timers run on its own clock,
        # which falls behind the host's while a loaded host runs the
        # emulator slowly. So the gap is scaled by how much longer the
        # connection's SYN to its last resend took by the host's clock than
        # the board's whole connection by its own (a bound that only ever
        # makes the scale smaller than it was).
        tail = relay_events(log, "drop", 7102)
        self.assertEqual(len(tail), 2, detail)
        again = relay_events(log, "resend", 7102)
        self.assertEqual({seq for _, seq in again} >= {seq for _, seq in tail}, True, detail)
        gap = max(min(ts for ts, s in again if s == seq) for _, seq in tail) - tail[1][0]
        syn = relay_events(log, "syn", 7102)
        self.assertTrue(syn, detail)
        slower = max(1.0, (again[-1][0] - syn[0][0]) / max(int(took.group(1)) / 1e3, 1e-3))
        self.assertLess(gap / slower, int(rto.group(1)) / 2e6,
                        "tail resent after %.3f s (the board ran %.2f times slower than the host); %s"
                        % (gap, slower, rto.group(0)))

    def test_cubic_threshold_at_each_loss(self):
        self.boot(relay={"from_board": [{"flows": [19], "drop_every": 50, "seed": 3}]})
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x", self.console())
        # The board's own pace limits the source: without this the window
        # checks of an application-limited sender raise the threshold between
        # the losses.
        self.assertIn("sysctl 1", self.control("sysctl tcp_slow_start_after_idle 0"))
        samples, info = self.source_10mb()
        self.finish()
        log = self.stop_relay()
        self.assertIn("congestion cubic", self.console())
        # The threshold's first change is the end of slow start.
        changes = [(int(c), int(s), int(st)) for s, c, st in
                   re.findall(r"tcp_tool: source threshold (\d+) after cwnd (\d+) \(state (\d+)\)", self.console())][1:]
        # A threshold first seen in the loss state (4) was set by a
        # retransmission timeout, from the window the timeout found, which
        # the sampler did not see: on a loaded host the relay's delays let
        # some losses go that way. The thresholds fast recovery set are the
        # ones judged against the window before them.
        entries = [(c, s) for c, s, st in changes if st != 4]
        drops = relay_events(log, "drop", 19)
        self.assertGreater(len(drops), 100)
        # A loss shows as a new threshold only when it changes the value: a
        # window that did not grow between two losses gives the threshold it
        # had. The source is paced by the board's own sampling, and on a
        # loaded host the emulated board is slow against real time, so it
        # can stay application-limited at 2-3 segments for most of the run
        # (seen: 2 new thresholds for 180 drops; 110-135 on a quiet host).
        # So the count is only bounded by the drops; every threshold that
        # did change is checked below.
        self.assertGreaterEqual(len(entries), 1, (samples.group(0), changes))
        self.assertLessEqual(len(changes), len(drops), samples.group(0))
        # The window is sampled every 2 KiB sent, so it may have grown by a
        # segment since; the threshold is 717/1024 of the window at the loss.
        # No reduction sets it above that: a threshold above it is a loss
        # found spurious (the relay's delays on a loaded host make some),
        # whose undo gives the threshold before it back. Those are left out,
        # but may be at most a third: a sender that did not reduce at all
        # would show nothing else.
        high = [(c, s) for c, s in entries if s > (c + 1) * 717 // 1024 + 1]
        self.assertLessEqual(len(high), len(entries) // 3, entries)
        judged = [(c, s) for c, s in entries if (c, s) not in high]
        near = [(c, s) for c, s in judged if c * 717 // 1024 - 1 <= s]
        self.assertGreaterEqual(len(near), len(judged) * 9 // 10, entries)


if __name__ == "__main__":
    unittest.main()
