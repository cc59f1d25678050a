"""The overlay file system from a user program: the overlay archive's /init
mounts overlays of tmpfs directories and checks the mount options and
their failures, lookup through whiteouts and opaque directories,
attributes, copy-up, merged listings and changes over lower names, then
powers the board off. A failed check makes init exit with the number of
failed checks instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "overlay.cpio")


class Overlay(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = boot(extra=["-initrd", ARCHIVE])

    def test_checks_pass(self):
        b = self.b
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("WARNING", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_mount_messages(self):
        out = self.b.out
        for msg in (
            "overlayfs: at least 2 lowerdir are needed while upperdir nonexistent",
            "overlayfs: missing 'lowerdir'",
            "overlayfs: missing 'workdir'",
            "overlayfs: workdir and upperdir must be separate subtrees",
            "overlayfs: workdir and upperdir must reside under the same mount",
            'overlayfs: unrecognized mount option "bogus=1" or missing value',
            "overlayfs: upper fs is r/o, try multi-lower layers mount",
            "overlayfs: too many lower directries, limit is 500",
            "overlayfs: failed to create directory /t/w2/work (errno: 17); mounting read-only",
        ):
            self.assertIn(msg, out)


if __name__ == "__main__":
    unittest.main()
