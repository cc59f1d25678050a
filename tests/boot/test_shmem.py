"""Shared memory from user programs: the shared-memory archive's /init
checks memfd files and their seals, sparse files, shared anonymous and
shared file mappings across fork, and System V segments through the ipc()
call, then powers the board off. A failed check makes init exit with its
number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "shmem.cpio")


class SharedMemory(BootTestCase):
    def test_shmem_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("WARNING", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
