"""Resource limits from a user program: the limit archive's /init sets the
process and nice limits to 0x80000000, 0xfffffffe and 0xffffffff by
setrlimit and by prlimit64, reads them back, and as uid 1000 forks, execs
and takes nice -20 under each; a real-time task spins 100 ms under a
run-time limit of 0xffffffff us; then checks that a process limit of 1 still
refuses the user's second process, one of 0 the exec after a uid change,
and a nice limit of 30 nice -11. It powers the board off when every check
passed; a failed check makes init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))


class ResourceLimits(BootTestCase):
    def test_limit_checks_pass(self):
        b = boot(extra=["-initrd", os.path.join(TARGET, "rlimit.cpio")])
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("# FAILED", b.out)
        self.assertIn("ok 10 - nice limit 30 refuses nice -11", b.lines(), b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
