"""Routing netlink from a user program: the archive's /init is a client of
protocol 0 that checks the dispatcher's rules, the capability rule, the
namespace-id messages with their group and random requests, then powers
the board off. A failed check makes init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "rtnl.cpio")


class RoutingNetlink(BootTestCase):
    def test_rtnl_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
