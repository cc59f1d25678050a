"""No kernel address reaches a program's registers: the register archive's
/init loads every register with its own values, makes each system call of
a table (errors, faults on kernel addresses, sleeps, arguments on the
stack, fork on both sides), takes the emulated rdhwr and page faults on
fresh pages, and has a signal handled, then checks all 31 registers and
hi/lo for a value of 0x80000000 or more that it did not put there."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "regs.cpio")


class Registers(BootTestCase):
    def test_no_kernel_address_in_registers(self):
        for machine in ("ar9344", "ar9331"):
            b = boot(machine=machine, extra=["-initrd", ARCHIVE])
            self.assertNotIn("not ok", b.out)
            self.assertIn("ok 1 - no kernel address in a register after getpid", b.lines())
            self.assertRegex(b.out, r"(?m)^1\.\.\d+$")
            self.assertIn("reboot: Power down", b.lines(), b.out)
            self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
