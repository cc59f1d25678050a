"""File locks from user programs: the lock archive's /init checks POSIX
record locks (merge and split on overlapping ranges, F_GETLK's report of
the blocker, F_SETLKW woken by the unlock, EDEADLK between two processes,
locks dropped on any close by the owner), open-file-description locks
through fcntl64, flock with its upgrade rule, a read lease broken by a
writing open (the holder's SIGIO and the opener's wait of the break
time), mandatory locks, and the lock lines of /proc/self/fdinfo, then
powers the board off. A failed check makes init exit with its number
instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "lock.cpio")


class Locks(BootTestCase):
    def test_lock_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
