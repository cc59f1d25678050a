"""Socket multicast memberships of the PB42 board seen from host A: GE0 is
a host TAP device in a namespace of the test's own holding 10.231.1.2/24
and 10.231.1.4/24. The board's /init (mcast_check with "mcast=host") gives
eth0 10.231.1.1/24; its socket R1 joins 239.1.2.3 blocking 10.231.1.4, and
R2, on the same port without a membership, relies on its receive-all-groups
flag (a third socket's unfiltered membership keeps both senders wanted by
the device). A sends UDP to 239.1.2.3 from both addresses: R1 gets only
10.231.1.2's, R2 both until the flag is cleared, then none. Then, with A
capturing IGMPv3 reports on the TAP device, the board blocks a source
(BLOCK_OLD_SOURCES), joins a group for one source only (ALLOW_NEW_SOURCES or
CHANGE_TO_INCLUDE listing it), and of two sockets excluding a source one
unblocks it: the source is announced as allowed once per robustness count
(2). Traffic is bounded in count and time; the namespace is always
removed. Without the right to make namespaces, or without /dev/net/tun, the
test is skipped."""
import json
import os
import re
import unittest

from netlib import archive, boot, scapy_run, start_peer, tap_namespace, wait_until, why_not

TAP = "vtap0"
BOARD = "10.231.1.1"
A, A2 = "10.231.1.2", "10.231.1.4"
GROUP = "239.1.2.3"
BLOCK_OLD, ALLOW_NEW, TO_INCLUDE = 6, 5, 3
COUNTS = re.compile(r"^r1 a=(\d+) b=(\d+) r2 a=(\d+) b=(\d+)$")


class MulticastMembership(unittest.TestCase):
    def setUp(self):
        self.ns = tap_namespace(self, "mcast", addr=[A + "/24", A2 + "/24"], why=why_not())

    def ctl(self, cmd):
        return scapy_run(self.ns, "mcast_peer.py", "ctl", BOARD, *cmd.split(), timeout=60).stdout.strip()

    def counts(self, total):
        """Both senders' datagrams, once the board has counted `total` of
        them (reading the counts clears them: they are summed)."""
        got = [0, 0, 0, 0]

        def more():
            m = COUNTS.match(self.ctl("counts"))
            self.assertTrue(m, self.board.console())
            for i in range(4):
                got[i] += int(m.group(i + 1))
            return sum(got) >= total

        wait_until(more, 60, step=0.2)
        return "r1 a=%d b=%d r2 a=%d b=%d" % tuple(got)

    def send_both(self):
        for src in (A, A2):
            r = scapy_run(self.ns, "mcast_peer.py", "send", src, GROUP, "5000", "3", timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)

    def test_delivery_and_source_announcements(self):
        self.board = board = boot(self, self.ns, archive("mcast.cpio"), "mcast_check: ready", ports=[TAP],
                                  append="mcast=host", icount=200_000_000_000,
                                  uptime=lambda: self.ctl("proc uptime").split()[0])
        log = board.console

        # The first command waits for ARP; it also clears the counts.
        self.assertRegex(self.ctl("counts"), COUNTS, log())

        # Delivery: R1's exclude filter, R2's receive-all-groups flag.
        self.send_both()
        self.assertEqual(self.counts(9), "r1 a=3 b=0 r2 a=3 b=3", log())
        self.assertEqual(self.ctl("mcall 0"), "0")
        self.send_both()
        self.assertEqual(self.counts(3), "r1 a=3 b=0 r2 a=0 b=0", log())

        # Source-filter announcements, captured by A: each step's report
        # is waited for before the next step starts.
        cap = start_peer(self, self.ns, "mcast_peer.py", "capture", TAP, "600")

        def reports():
            return [json.loads(l) for l in list(cap.lines) if l.startswith("{")]

        def seen(rs, rtypes, group, source=None):
            return [r for r in rs if any(rec[0] in rtypes and rec[1] == group and (source is None or source in rec[2])
                                         for rec in r["records"])]

        self.assertEqual(self.ctl("join 239.1.2.9"), "0")
        self.assertTrue(wait_until(lambda: seen(reports(), range(1, 7), "239.1.2.9"), 60), log())
        for cmd, rtypes, group, source, what in (
                ("block 239.1.2.9 10.231.1.7", (BLOCK_OLD,), "239.1.2.9", "10.231.1.7", "BLOCK_OLD_SOURCES"),
                ("include 239.1.2.10 10.231.1.8", (ALLOW_NEW, TO_INCLUDE), "239.1.2.10", "10.231.1.8",
                 "ALLOW_NEW_SOURCES/CHANGE_TO_INCLUDE"),
                ("exclude2 239.1.2.11 10.231.1.9", range(1, 7), "239.1.2.11", None, "a report"),
                ("unblock1 239.1.2.11 10.231.1.9", (ALLOW_NEW,), "239.1.2.11", "10.231.1.9", "ALLOW_NEW_SOURCES")):
            mark = len(reports())
            self.assertEqual(self.ctl(cmd), "0", "%s\n%s" % (cmd, log()))
            got = wait_until(lambda: seen(reports()[mark:], rtypes, group, source), 60)
            self.assertTrue(got, "no %s for %s: %s" % (what, source or group, reports()))
        # Once per robustness count: the second within the unsolicited
        # report interval, and no third in two seconds of the board's clock.
        wait_until(lambda: len(seen(reports()[mark:], (ALLOW_NEW,), "239.1.2.11", "10.231.1.9")) >= 2, 60)
        board.wait_board_clock(board.board_uptime() + 2.0)
        filters = self.ctl("proc mcfilter")
        allowed = seen(reports()[mark:], (ALLOW_NEW,), "239.1.2.11", "10.231.1.9")
        cap.end()
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(reports(), filters, sep="\n")
        self.assertTrue(all(r["src"] == BOARD for r in reports()), reports())
        self.assertEqual(len(allowed), 2, "ALLOW_NEW_SOURCES for 10.231.1.9 once per robustness count: %s" % reports())
        self.assertLess(allowed[1]["t"] - allowed[0]["t"], 1.5, allowed)

        # One socket still blocks 10.231.1.9; R1 blocks 10.231.1.4; the
        # include membership lists 10.231.1.8.
        self.assertIn("  2   eth0 0xef01020b 0x0ae70109      0      1", filters, filters)
        self.assertIn("  2   eth0 0xef010203 0x0ae70104      0      1", filters, filters)
        self.assertIn("  2   eth0 0xef01020a 0x0ae70108      1      0", filters, filters)

        self.ctl("quit")
        board.stop()
        board.assert_clean(self)


if __name__ == "__main__":
    unittest.main()
