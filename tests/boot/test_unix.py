"""Local sockets from a user program: the archive's /init checks creation,
automatic, abstract and path names, connect, listen and accept with their
waits, shutdown, /proc/net/unix and net/unix/max_dgram_qlen, data of the
three types with credentials, the peek offset, the queue ioctls, splice,
sendfile and poll, descriptors passed in messages with their limits, the
cycle collector and malformed input, with forked and setuid children,
then powers the board off. A failed check makes init exit with its
number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "unix.cpio")


class UnixSockets(BootTestCase):
    def test_unix_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("WARNING:", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
