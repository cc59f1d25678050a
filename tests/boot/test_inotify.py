"""inotify from user programs: the inotify archive's /init watches a
directory of a ramfs and checks the create, modify, access, attrib, paired
move, delete, delete-self and unmount records, one-shot and mask-add
watches, watch removal, FIONREAD, a queue overflow and short reads that
leave the event queued, then powers the board off. A failed check makes
init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "inotify.cpio")


class Inotify(BootTestCase):
    def test_inotify_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("WARNING", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
