"""The TCP metrics store from a user program: the archive's /init resolves
"tcp_metrics" through nlctrl, makes one loopback connection that echoes a few greetings, and gets,
dumps and deletes its record and checks the errors; the record's
attributes, printed one by one, match the golden form."""
import os
import re
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "tcp-metrics.cpio")

# Destination and source, the age, then the values the connection left:
# the RTT pair (6 then 1) and the variance pair (7 then 2) first, then
# threshold, window and reordering with their values.
GOLDEN = re.compile(r"^tcp_metrics: record 1=127\.0\.0\.1 11=127\.0\.0\.1 3=age 6=\{ 6 1 7 2( [345]=\d+)* \}$")


class TcpMetrics(BootTestCase):
    def test_metrics_over_generic_netlink(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        records = [l.split("] ")[-1] for l in b.lines() if "tcp_metrics: record" in l]
        self.assertEqual(len(records), 2, b.out)
        for r in records:
            self.assertRegex(r, GOLDEN)
        self.assertEqual(records[0], records[1], "get and dump show the same record")
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
