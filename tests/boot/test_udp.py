"""UDP sockets from a user program: the archive's /init sends and receives
datagrams over "lo" (with names, truncation and peeking), corks them,
passes IP options and control messages both ways, reads the error queue
after a port unreachable and a too-long datagram, connects, binds and
reads /proc/net/udp, then powers the board off. A failed check makes init
exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "udp.cpio")


class UdpSockets(BootTestCase):
    def test_udp_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("WARNING:", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_uhash_entries_sizes_the_table(self):
        # Values below 256 are raised to it; without the option the size
        # follows memory (one slot per 2 MiB, at least 256).
        for value, want in (("100", 256), ("1024", 1024), (None, 256)):
            b = boot(append="uhash_entries=%s" % value if value else "", icount_limit=2000000000)
            self.assertIn("UDP hash table entries: %d " % want, b.out, b.out)


if __name__ == "__main__":
    unittest.main()
