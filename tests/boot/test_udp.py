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


if __name__ == "__main__":
    unittest.main()
