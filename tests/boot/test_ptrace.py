"""Process tracing from user programs: the tracing archive's /init traces
its children (TRACEME, ATTACH, SEIZE), reads and writes their memory and
registers, sees system-call stops and fork, exec and exit events, and is
refused where it must be, then powers the board off. A failed check makes
init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "ptrace.cpio")


class Tracing(BootTestCase):
    def test_ptrace_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
