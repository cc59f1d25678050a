"""The deadline scheduling class from user programs: the deadline archive's
/init checks the parameter errors of sched_setattr, admission of deadline
tasks up to the bandwidth limit and EBUSY beyond it, the fork rules, a
woken deadline task preempting real-time and normal spinners, throttling
at the end of the budget and yielding the rest of it, then powers the
board off. A failed check makes init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "deadline.cpio")


class Deadline(BootTestCase):
    def test_deadline_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("WARNING", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
