"""AF_INET sockets from a user program: the archive's /init checks the
socket switch's type and protocol cases, binding and name errors, a table
of IPv4 socket options set and read back, the router-alert rules and the
raw ICMP filter, then powers the board off. A failed check makes init exit
with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "inet.cpio")


class InetSockets(BootTestCase):
    def test_inet_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("WARNING:", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_inet_selftests_pass(self):
        b, results = selftests("inet_sock")
        self.assertNotIn("WARNING:", b.out)
        self.assertSelftestsPass(b, results)


if __name__ == "__main__":
    unittest.main()
