"""Poll, select and epoll on terminals wake when input arrives and when
output room comes back: pty slaves and masters, the console and the serial
port (in its loop-back mode, so input comes through the UART's receive
interrupt), in canonical and raw mode, timed by the board's own clock. On
AR933x the console is the SoC's own UART."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "tty-poll.cpio")


class TerminalWakeups(BootTestCase):
    def check(self, machine):
        b = boot(machine=machine, extra=["-initrd", ARCHIVE])
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Kernel panic", b.out)
        self.assertRegex(b.out, r"ok \d+ - pty slave, raw: epoll wakes on input")
        self.assertRegex(b.out, r"ok \d+ - console, canonical: poll wakes on input")
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)
        return b

    def test_16550_soc(self):
        b = self.check("ar9344")
        self.assertRegex(b.out, r"ok \d+ - serial loop-back, raw: select wakes on input")
        self.assertRegex(b.out, r"ok \d+ - serial, output stopped and restarted: epoll wakes on output room")

    def test_ar933x(self):
        b = self.check("ar9331")
        self.assertRegex(b.out, r"ok \d+ - console, output stopped and restarted: select wakes on output room")


if __name__ == "__main__":
    unittest.main()
