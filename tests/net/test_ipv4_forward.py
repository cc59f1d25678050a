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
exactly the frames the hosts' taps carried in that time (the forwarded
frames, the control exchanges, any ARP), the same counters in
/proc/net/dev agree with sysfs, and nothing was dropped or in error.
IPv4's own counters are not compared: this kernel has no /proc/net/snmp.
Skipped without namespaces or /dev/net/tun; the namespaces are always
removed."""
import os
import re
import sys
import time
import unittest

from netlib import NET, PY, Board, Namespace, Peer, archive, scapy_run, send_closing, start_peer, wait_until
from netlib import ip, why_not  # noqa: F401 (ip: also for router_board.py)

TAP_A, TAP_B = "vfwa0", "vfwb0"
BOARD_A, BOARD_B = "10.231.1.1", "10.231.2.1"
A, B = "10.231.1.2", "10.231.2.2"
BOARD_MAC0 = "02:00:00:00:00:10"
# The board and its peer, also for router_board.py.
ARCHIVE = archive("mroute.cpio")
PEER = os.path.join(NET, "fwd_peer.py")
# Frames per size and direction, and their pace: BURST frames every GAP_MS.
FRAMES = int(os.environ.get("VESKA_FWD_FRAMES", "10000"))
BURST, GAP_MS = 8, 8.0
SIZES = (60, 1514)
COUNTERS = ("rx_packets", "tx_packets", "rx_dropped", "tx_dropped", "rx_errors", "tx_errors")


def proc_net_dev(text):
    """{device: (rx_packets, rx_errs, rx_drop, tx_packets, tx_errs, tx_drop)} from /proc/net/dev."""
    out = {}
    for line in text.splitlines()[2:]:
        name, _, rest = line.partition(":")
        f = [int(x) for x in rest.split()]
        out[name.strip()] = (f[1], f[2], f[3], f[9], f[10], f[11])
    return out


class Ipv4Forward(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        self.ns_a, self.ns_b = Namespace("fwA", self), Namespace("fwB", self)
        # Both taps start in A, where the emulator runs; B's moves to B once
        # the emulator holds it.
        self.ns_a.tap(TAP_A, A + "/24")
        self.ns_a.tap(TAP_B, up=False)

    def console(self):
        return self.board.console()

    def ask(self, command):
        r = scapy_run(self.ns_a, "fwd_peer.py", "ask", BOARD_A, command, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console()[-2000:])
        return r.stdout

    def counter(self, dev, c):
        return int(self.ask("read /sys/class/net/%s/statistics/%s" % (dev, c)).strip())

    def snapshot(self):
        """The board's counters of eth0 and eth1: sysfs, then /proc/net/dev."""
        sysfs = {}
        for dev in ("eth0", "eth1"):
            for c in COUNTERS:
                text = self.ask("read /sys/class/net/%s/statistics/%s" % (dev, c)).strip()
                self.assertTrue(text.isdigit(), "%s %s: %r" % (dev, c, text))
                sysfs[dev, c] = int(text)
        return sysfs, proc_net_dev(self.ask("read /proc/net/dev"))

    def watcher(self, ns, tap, source):
        return start_peer(self, ns, "fwd_peer.py", "watch", tap, source, ready="watching")

    def results(self, w):
        out = w.output(timeout=60)
        self.assertEqual(w.p.returncode, 0, w.stderr())
        got = {"frames": {}}
        for line in out.splitlines()[1:]:  # past "watching"
            f = line.split()
            if f[0] == "frames":
                got["frames"][int(f[1])] = int(f[2])
            else:
                got[f[0]] = int(f[1])
        return got

    def test_forwarding_both_ways(self):
        self.board = Board(self.ns_a, ARCHIVE, ports=(TAP_A, TAP_B), append="serve",
                           icount=4_000_000_000_000, extra=("-report-icount",))
        self.addCleanup(self.board.kill)
        self.board.expect(self, "mroute_daemon: ready", 240)
        self.ns_a.move(TAP_B, self.ns_b, B + "/24")
        self.ns_a.ip("route", "add", "10.231.2.0/24", "via", BOARD_A)
        self.ns_b.ip("route", "add", "10.231.1.0/24", "via", BOARD_B)

        self.assertEqual(self.ask("write /proc/sys/net/ipv4/ip_forward 1"), "ok")
        self.assertEqual(self.ask("read /proc/sys/net/ipv4/ip_forward"), "1\n")
        # IPv4 only: the board's IPv6 is off on both ports, so no report or
        # solicitation of its own crosses a tap between the counters' reads.
        for dev in ("eth0", "eth1"):
            path = "/proc/sys/net/ipv6/conf/%s/disable_ipv6" % dev
            self.assertEqual(self.ask("write %s 1" % path), "ok")
            self.assertEqual(self.ask("read " + path), "1\n")
        # The board's neighbours stay reachable for the whole test: no probe
        # of its own lands in the middle of a reading of the counters.
        for dev in ("eth0", "eth1"):
            path = "/proc/sys/net/ipv4/neigh/%s/base_reachable_time_ms" % dev
            self.assertEqual(self.ask("write %s 600000" % path), "ok")
            self.assertEqual(self.ask("read " + path), "600000\n")
        mac1 = self.ask("read /sys/class/net/eth1/address").strip()
        self.assertRegex(mac1, r"^[0-9a-f]{2}(:[0-9a-f]{2}){5}$")
        # The hosts know the board's addresses for good, and the board learns
        # theirs from the pings, so no frame of the runs waits on a neighbour.
        self.ns_a.ip("neigh", "replace", BOARD_A, "lladdr", BOARD_MAC0, "nud", "permanent", "dev", TAP_A)
        self.ns_b.ip("neigh", "replace", BOARD_B, "lladdr", mac1, "nud", "permanent", "dev", TAP_B)
        for ns, target in ((self.ns_a, B), (self.ns_b, A)):
            r = ns.run("ping", "-c", "2", "-W", "3", target, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + self.console()[-2000:])

        for size in SIZES:
            with self.subTest(size=size):
                before, dev_before = self.snapshot()
                wa, wb = self.watcher(self.ns_a, TAP_A, B), self.watcher(self.ns_b, TAP_B, A)
                t0 = time.time()
                senders = [Peer(self, ns, PY, PEER, "send", tap, mac, src, dst,
                                str(size), str(FRAMES), str(BURST), str(GAP_MS))
                           for ns, tap, mac, src, dst in ((self.ns_a, TAP_A, BOARD_MAC0, A, B),
                                                          (self.ns_b, TAP_B, mac1, B, A))]
                for s in senders:
                    self.assertEqual(s.output(timeout=300).strip(), "sent %d" % FRAMES, s.stderr())
                sent_in = time.time() - t0
                # The board is through with both streams once eth1 (where no
                # control exchange goes) has taken in B's and sent A's: it
                # forwards a frame as it takes it in.
                for c in ("rx_packets", "tx_packets"):
                    self.assertTrue(wait_until(lambda c=c: self.counter("eth1", c) >= before["eth1", c] + FRAMES,
                                               120, step=0.2), c)
                after, dev_after = self.snapshot()
                for ns, tap in ((self.ns_a, TAP_A), (self.ns_b, TAP_B)):
                    send_closing(ns, tap)
                at_a, at_b = self.results(wa), self.results(wb)
                sys.stderr.write("%d-byte frames: %d each way in %.1f s\n" % (size, FRAMES, sent_in))

                # Every frame crossed once, intact and one hop on.
                for got in (at_a, at_b):
                    self.assertEqual(got["frames"], {size: FRAMES}, got)
                    self.assertEqual((got["duplicates"], got["damaged"]), (0, 0), got)

                # The board counted what the taps carried: the forwarded
                # frames, and beside them the control exchanges and ARP.
                def grew(dev, c):
                    return after[dev, c] - before[dev, c]
                for dev, got in (("eth0", at_a), ("eth1", at_b)):
                    self.assertEqual(got["sent_out"], FRAMES, got)
                    self.assertEqual(grew(dev, "rx_packets"), FRAMES + got["other_out"] + got["arp_out"], got)
                    self.assertEqual(grew(dev, "tx_packets"), FRAMES + got["other_in"] + got["arp_in"], got)
                # B's tap carries nothing of the control exchanges.
                self.assertEqual((at_b["other_in"], at_b["other_out"]), (0, 0), at_b)
                for dev in ("eth0", "eth1"):
                    for c in COUNTERS[2:]:
                        self.assertEqual(grew(dev, c), 0, "%s %s" % (dev, c))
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

        self.assertEqual(self.ask("quit"), "bye")
        self.board.expect(self, "mroute_daemon: done", 60)
        self.board.stop()
        # What the whole run cost the board, for the log.
        m = re.search(r"^icount: (\d+)$", self.console(), re.M)
        if m:
            sys.stderr.write("board: %s emulated instructions\n" % m.group(1))
        for bad in ("Kernel panic", "Oops", "WARNING:"):
            self.assertNotIn(bad, self.console())


if __name__ == "__main__":
    unittest.main()
