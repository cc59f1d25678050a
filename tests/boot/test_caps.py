"""Capabilities from user programs: the capability archive's /init checks
that mapping the page at 0, setting or removing "security.capability" and
other "security." attributes, and writing vm.mmap_min_addr each need their
capability, as root, as root without it and as an ordinary user, then
powers the board off. A failed check makes init exit with its number
instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "caps.cpio")


class Capabilities(BootTestCase):
    def test_caps_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
