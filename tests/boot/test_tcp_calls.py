"""TCP sockets from a user program: the archive's /init connects over "lo"
and checks data and the end of the stream, half-close with its poll mask,
peeking, urgent data, the queue ioctls, send errors, resets from close,
a full non-blocking send, the level-6 options and TCP_INFO, the saved
SYN, disconnect and reconnect, splice and sendfile, a fast-open send,
corking, /proc/net/tcp and 1,000 connections that give their send pages
back, then powers the board off. A failed check makes
init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "tcp.cpio")


class TcpSocketCalls(BootTestCase):
    def test_tcp_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertNotIn("Oops", b.out)
        self.assertNotIn("WARNING:", b.out)
        # A route or a page released once too often.
        self.assertNotIn("dst_release", b.out)
        self.assertNotIn("Bad page state", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
