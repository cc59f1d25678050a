"""Signals from user programs: the signal archive's /init checks handlers
with their siginfo and context, legacy and real-time frames, masks, merged
and queued signals, sigsuspend, rt_sigtimedwait, the alternate stack,
SA_RESTART and EINTR, a stopped and continued nanosleep resumed through
restart_syscall, the fatal cases, ITIMER_REAL with alarm's rounding and a
periodic SIGALRM, and job control as the parent sees it (wait4 with
WUNTRACED and WCONTINUED, SIGCHLD with the child codes, SIGCHLD ignored),
then powers the board off. A failed check makes init exit with its number
instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "signal.cpio")


class Signals(BootTestCase):
    def test_signal_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
