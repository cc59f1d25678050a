"""CPU-time clocks from user programs: the CPU-time archive's /init checks
that the clocks of a process and of a thread advance only while they run,
timers and interval timers on CPU time, and RLIMIT_CPU (SIGXCPU at the
soft limit and each second after, SIGKILL at the hard limit), then powers
the board off. A failed check makes init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "cputime.cpio")


class CpuTime(BootTestCase):
    def test_cputime_checks_pass(self):
        # Three seconds of CPU time for the limit alone.
        b = boot(extra=["-initrd", ARCHIVE], icount_limit=4_000_000_000, timeout=300)
        self.assertNotIn("Kernel panic", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
