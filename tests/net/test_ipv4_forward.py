"""The PB42 board as an IPv4 router between two namespaces of the test's
own: A (10.231.1.2) on eth0 (10.231.1.1/24), B (10.231.2.2) on eth1
(10.231.2.1/24). The board's /init is the routing daemon of the multicast
test, serving its control port, with ip_forward on and its neighbours
kept reachable for the whole test. For each size, 60 and 1,514 bytes
before the check sequence (64-byte frames and 1,500-byte packets), A sends
FRAMES (10,000) UDP frames to B and B as many to A at the same time, raw
frames in bursts of 8 every 8 ms, a rate the emulated board keeps up with. Each receiving host gets every frame once, intact, with its
TTL one lower. The board's eth0 and eth1 rx_packets and tx_packets in
/sys/class/net/*/statistics, read before and after each size, grew by
exactly the frames the hosts' taps carried between the two reads (the
forwarded frames, the control exchanges, any ARP or other frame of the
board's or the hosts' own), the same counters in /proc/net/dev agree with
sysfs, and nothing was dropped or in error. The taps are watched from
before the first reading to after the last, and each frame is placed
before or after a reading by the host kernel's time stamps: readings
during which a frame of another kind crossed a tap (it could fall either
side of one) are taken again.
The board's counters decide: where a watcher on a tap lost frames by its
own count (its socket's drops, the tap's rx_dropped: a busy host), the
frames it missed are the host's, and the board's counters must show every
frame of both streams in and out (VESKA_WATCH_RCVBUF makes the watchers'
buffers small, to see that side).
IPv4's own counters are not compared: this kernel has no /proc/net/snmp.
Skipped without namespaces or /dev/net/tun; the namespaces are always
removed."""
import os
import re
import sys
import time
import unittest

from netlib import PY, Peer, send_closing, start_peer, wait_until
from netlib.loss import judge_count
from router_board import BOARD_MAC0, PEER, TAP_A, TAP_B, A, B, RouterBoardCase, proc_net_dev

# Frames per size and direction, and their pace: BURST frames every GAP_MS.
FRAMES = int(os.environ.get("VESKA_FWD_FRAMES", "10000"))
BURST, GAP_MS = 8, 8.0
SIZES = (60, 1514)
COUNTERS = ("rx_packets", "tx_packets", "rx_dropped", "tx_dropped", "rx_errors", "tx_errors")
# The frames a counter counts, as the watcher on the device's tap names
# their direction: received by the board is sent by the host.
DIRECTION = {"rx_packets": "o", "tx_packets": "i"}
TAPS = {"eth0": "a", "eth1": "b"}


class Watcher:
    """fwd_peer.py's watch on one tap: the frames outside the streams as
    they come, (time, direction, kind, text), and once it is closed its
    counts and the streams' time spans."""

    def __init__(self, case, ns, tap, source):
        self.peer = start_peer(case, ns, "fwd_peer.py", "watch", tap, source, ready="watching")
        self.case = case

    def seen(self):
        out = []
        for line in list(self.peer.lines):
            f = line.split()
            if f and f[0] == "seen":
                out.append((float(f[1]), f[2], f[3], f[4]))
        return out

    def caught_up(self, when):
        """Whether every frame of the tap up to host time `when` is printed."""
        return any(l.startswith("idle ") and float(l.split()[1]) > when for l in list(self.peer.lines))

    def drops(self):
        """The frames the host lost on this tap so far, by the watcher's own
        count."""
        return max([int(l.split()[2]) for l in list(self.peer.lines) if l.startswith("idle ")] or [0])

    def results(self):
        out = self.peer.output(timeout=60)
        self.case.assertEqual(self.peer.p.returncode, 0, self.peer.stderr())
        got = {"frames": {}, "span": {}}
        for line in out.splitlines():
            f = line.split()
            if not f or f[0] in ("watching", "seen", "idle"):
                continue
            if f[0] == "frames":
                got["frames"][int(f[1])] = int(f[2])
            elif f[0] == "span":
                got["span"][f[1]] = (float(f[2]), float(f[3]))
            else:
                got[f[0]] = int(f[1])
        got["seen"] = self.seen()
        return got


class Ipv4Forward(RouterBoardCase):
    def read(self, path):
        """One reading through the control port: (its number among the
        requests A's watcher sees, the answer)."""
        k = len(self.asked) - self.watched_from
        return k, self.ask("read " + path)

    def rounds(self):
        """[(request time, answer time)] of the control exchanges A's
        watcher has seen so far, by request number."""
        ctl = [(t, d) for t, d, kind, _ in self.watchers["a"].seen() if kind == "ctl"]
        sent = [t for t, d in ctl if d == "o"]
        answered = [t for t, d in ctl if d == "i"]
        return list(zip(sent, answered))

    def snapshot(self):
        """The board's counters of eth0 and eth1, sysfs then /proc/net/dev,
        taken again until no frame but the readings' own crossed a tap while
        they went; with each sysfs reading the number of its request."""
        for _ in range(10):
            first = len(self.asked) - self.watched_from
            sysfs, at = {}, {}
            for dev in ("eth0", "eth1"):
                for c in COUNTERS:
                    at[dev, c], text = self.read("/sys/class/net/%s/statistics/%s" % (dev, c))
                    text = text.strip()
                    self.assertTrue(text.isdigit(), "%s %s: %r" % (dev, c, text))
                    sysfs[dev, c] = int(text)
            dev_counts = proc_net_dev(self.ask("read /proc/net/dev"))
            last = len(self.asked) - self.watched_from - 1
            if any(w.drops() for w in self.watchers.values()):
                # The host lost frames on a tap: the readings cannot be
                # placed among them; the board's counters alone are judged.
                return sysfs, dev_counts, None
            # Every frame of both taps up to the last answer is in.
            if not wait_until(lambda: len(self.rounds()) > last or any(w.drops() for w in self.watchers.values()), 60):
                self.fail("A's watcher missed an answer")
            if len(self.rounds()) <= last:
                return sysfs, dev_counts, None
            rounds = self.rounds()
            for w in self.watchers.values():
                self.assertTrue(wait_until(lambda w=w: w.caught_up(rounds[last][1]), 60), "a watcher fell behind")
            doubt = self.unsure(rounds[:last + 1], first)
            if not doubt:
                return sysfs, dev_counts, at
            sys.stderr.write("frames crossed the taps while the board read its counters, reading again: %r\n"
                             % doubt)
        self.fail("every reading of the counters had a frame in its round trip")

    def unsure(self, rounds, first):
        """Frames that might fall either side of a reading: any frame on
        either tap but the control exchanges themselves from the snapshot's
        first request to its last answer (eth1's tap is a queue of its own
        into the emulator, and /proc/net/dev is read after sysfs)."""
        lo, hi = rounds[first][0], rounds[-1][1]
        return [(tap, s) for tap, w in self.watchers.items() for s in w.seen()
                if lo <= s[0] <= hi and s[2] != "ctl"]

    def carried(self, dev, c, before, after, got, rounds):
        """The frames of the counter's direction the device's tap carried
        between the two readings: each after the first reading's request
        up to the second's (a request itself is in the count it asks for)."""
        lo, hi = rounds[before[dev, c]][0], rounds[after[dev, c]][0]
        d = DIRECTION[c]
        span = got["span"].get(d)
        # The streams went between the snapshots, and wholly.
        self.assertTrue(span and lo < span[0] and span[1] < hi, (dev, c, span, lo, hi))
        others = [s for s in got["seen"] if s[1] == d and lo < s[0] <= hi]
        return FRAMES + len(others), others

    def test_forwarding_both_ways(self):
        self.boot(monitor=False, hold=False, extra=("-report-icount",))
        for size in SIZES:
            with self.subTest(size=size):
                self.watchers = {"a": Watcher(self, self.ns_a, TAP_A, B), "b": Watcher(self, self.ns_b, TAP_B, A)}
                self.watched_from = len(self.asked)
                before, dev_before, read_before = self.snapshot()
                t0 = time.time()
                senders = [Peer(self, ns, PY, PEER, "send", tap, mac, src, dst,
                                str(size), str(FRAMES), str(BURST), str(GAP_MS))
                           for ns, tap, mac, src, dst in ((self.ns_a, TAP_A, BOARD_MAC0, A, B),
                                                          (self.ns_b, TAP_B, self.mac1, B, A))]
                for s in senders:
                    self.assertEqual(s.output(timeout=300).strip(), "sent %d" % FRAMES, s.stderr())
                sent_in = time.time() - t0
                # The board is through with both streams once eth1 (where no
                # control exchange goes) has taken in B's and sent A's: it
                # forwards a frame as it takes it in.
                for c in ("rx_packets", "tx_packets"):
                    self.assertTrue(wait_until(lambda c=c: int(self.read("/sys/class/net/eth1/statistics/" + c)[1])
                                               >= before["eth1", c] + FRAMES, 120, step=0.2), c)
                after, dev_after, read_after = self.snapshot()
                rounds = self.rounds()
                for ns, tap in ((self.ns_a, TAP_A), (self.ns_b, TAP_B)):
                    send_closing(ns, tap)
                at = {"eth0": self.watchers["a"].results(), "eth1": self.watchers["b"].results()}
                sys.stderr.write("%d-byte frames: %d each way in %.1f s\n" % (size, FRAMES, sent_in))

                # Every frame crossed once, intact and one hop on; what the
                # host's watchers lost by their own count is the host's, and
                # the board's counters of the same frames decide then.
                grew = {(dev, c): after[dev, c] - before[dev, c] for dev in TAPS for c in DIRECTION}
                whole = read_before is not None and read_after is not None and \
                    not any(got.get("host_drops", 0) for got in at.values())
                for dev, got in at.items():
                    self.assertEqual(set(got["frames"]) - {size}, set(), got)
                    self.assertEqual((got["duplicates"], got["damaged"]), (0, 0), got)
                    lost = got.get("host_drops", 0)
                    judge_count(self, "%s's tap, %d-byte frames in" % (dev, size),
                                got["frames"].get(size, 0), FRAMES, lost, grew[dev, "tx_packets"])
                    judge_count(self, "%s's tap, %d-byte frames out" % (dev, size),
                                got["sent_out"], FRAMES, lost, grew[dev, "rx_packets"])

                # The board counted what the taps carried: the forwarded
                # frames, and beside them the control exchanges and any
                # other frame between the readings. With frames the host
                # lost, the other frames it saw are not all there is: the
                # board's counters then show at least the streams, each way.
                for dev, got in at.items():
                    for c in DIRECTION:
                        if whole:
                            want, others = self.carried(dev, c, read_before, read_after, got, rounds)
                            self.assertEqual(grew[dev, c], want, (dev, c, others))
                        else:
                            self.assertGreaterEqual(grew[dev, c], FRAMES, (dev, c))
                # B's tap carries nothing of the control exchanges.
                self.assertEqual([s for s in at["eth1"]["seen"] if s[2] == "ctl"], [])
                for dev in ("eth0", "eth1"):
                    for c in COUNTERS[2:]:
                        self.assertEqual(after[dev, c] - before[dev, c], 0, "%s %s" % (dev, c))
                    # /proc/net/dev shows the counters sysfs showed, plus the
                    # control exchanges on eth0 between the two reads: the
                    # requests after rx_packets' read, the replies from
                    # tx_packets' read on.
                    later = (2 * len(COUNTERS), 2 * len(COUNTERS) - 1) if dev == "eth0" else (0, 0)
                    for dev_counts, sysfs in ((dev_before, before), (dev_after, after)):
                        rx, rx_errs, rx_drop, tx, tx_errs, tx_drop = dev_counts[dev]
                        self.assertEqual((rx - later[0], rx_errs, rx_drop, tx - later[1], tx_errs, tx_drop),
                                         tuple(sysfs[dev, c] for c in ("rx_packets", "rx_errors", "rx_dropped",
                                                                       "tx_packets", "tx_errors", "tx_dropped")),
                                         dev)

        self.finish()
        # What the whole run cost the board, for the log.
        m = re.search(r"^icount: (\d+)$", self.console(), re.M)
        if m:
            sys.stderr.write("board: %s emulated instructions\n" % m.group(1))


if __name__ == "__main__":
    unittest.main()
