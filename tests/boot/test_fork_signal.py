"""A signal handler in a forked child returns through the vDSO trampoline
of the address space the child inherited."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))


class ForkSignal(BootTestCase):
    def test_child_handler_returns(self):
        b = boot(extra=["-initrd", os.path.join(TARGET, "fork-signal.cpio")])
        self.assertIn("ok 1 - the child's handler ran", b.out)
        self.assertNotIn("SIGSEGV", b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
