"""System V IPC from user programs: the IPC archive's /init checks
identifiers, get-or-create and permissions, message queues and semaphore
sets through the ipc() call, then powers the board off. A failed check
makes init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "ipc.cpio")


class SysvIpc(BootTestCase):
    def test_ipc_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
