"""Namespace files from user programs: the namespace archive's /init reads
and stats /proc/<pid>/ns links and the namespace files behind them,
enters another mount namespace with setns through an open file and a
bind mount of one after the namespace's last process exited, checks
setns's errors and the ptrace rule of the links, then powers the board
off. A failed check makes init exit with its number instead. The
self-tests look at the one live dentry per namespace, the copy refusal
for namespace files and a lookup inside a detached mount."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "ns.cpio")


class NamespaceFiles(BootTestCase):
    def test_ns_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("WARNING", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_nsfs_selftests_pass(self):
        b, r = selftests("nsfs")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 5, r)


if __name__ == "__main__":
    unittest.main()
