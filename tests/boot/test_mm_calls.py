"""Memory calls from a user program: the memory-calls archive's /init locks
pages with mlock, mlock2 and mlockall and follows the Mlocked and
Unevictable counters of /proc/meminfo and /proc/vmstat through munlock,
munmap and munlockall; maps /dev/zero shared and private across fork;
sets, reads, lists and removes extended attributes on tmpfs as root and as
an unprivileged user; splices a tmpfs file into a pipe; and checks that
kernel.shm_rmid_forced destroys a segment at its last detach. A failed
check makes init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "mm-calls.cpio")


class MemoryCalls(BootTestCase):
    def test_mm_calls_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("BUG", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
