"""Capabilities from user programs: the capability archive's /init checks
that mapping the page at 0, setting or removing "security.capability" and
other "security." attributes, and writing vm.mmap_min_addr each need their
capability, as root, as root without it and as an ordinary user; who
sees a listener's kernel address in /proc/net/tcp at each kptr_restrict
level (at 1 only root entitled to the kernel log under its own effective
user and group); then it gives tmpfs copies of a reporting program file capabilities and checks
what an ordinary user executing them gets. It powers the board off when
every check passed; a failed check makes init exit with its number
instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "caps.cpio")

BAD_ATTRIBUTE = "get_file_caps: get_vfs_caps_from_disk returned -22 for /mnt/fc/short"
SETUID_AND_CAPS = ("warning: `/mnt/fc/suid-caps' has both setuid-root and effective capabilities. "
                   "Therefore not raising all capabilities.")


class Capabilities(BootTestCase):
    def assert_passed(self, b):
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        # The child that mapped the page at 0 frees a page table in the
        # first directory slot when it exits.
        self.assertNotIn("BUG:", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_caps_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assert_passed(b)
        # The malformed attribute is logged; the set-uid warning comes once
        # however many such programs run.
        self.assertEqual(b.lines().count(BAD_ATTRIBUTE), 1, b.out)
        self.assertEqual(b.lines().count(SETUID_AND_CAPS), 1, b.out)

    def test_file_caps_switched_off(self):
        b = boot(append="no_file_caps -- no-file-caps", extra=["-initrd", ARCHIVE])
        self.assert_passed(b)
        self.assertNotIn("get_vfs_caps_from_disk", b.out)
        self.assertNotIn("has both setuid-root", b.out)


if __name__ == "__main__":
    unittest.main()
