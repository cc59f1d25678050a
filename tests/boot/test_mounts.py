"""Mounts from user programs: the mount archive's /init compares
/proc/mounts, mountinfo and mountstats with golden texts for a known
mount set and polls a listing across a change, mounts, remounts,
binds, moves and unmounts (lazy, forced, expiring, busy), checks the
nosuid, nodev and noexec rules and the capability, propagation between
shared, slave, private and unbindable mounts, a private mount namespace
from unshare, pivot_root, the sync calls and extended attributes on
kernfs, then powers the board off. A failed check
makes init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "mount.cpio")


class Mounts(BootTestCase):
    def test_mount_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
