"""POSIX timers from user programs: the timer archive's /init creates
timers on every clock that takes them, checks their signals, records and
overrun counts and the errors of the other clocks and of bad arguments,
then powers the board off. A failed check makes init exit with its number
instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "timer.cpio")


class PosixTimers(BootTestCase):
    def test_timer_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
