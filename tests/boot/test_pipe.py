"""Pipes from user programs: the pipe archive's /init checks both call
forms of pipe, the full ring and merged writes, end of file, EPIPE with
SIGPIPE, packet mode, FIFO opens with their non-blocking rules, reads and
writes whose buffers run into an inaccessible page or whose wait a signal
ends, and pipes between processes, and poll, ppoll, select and pselect6 on pipes (readiness,
timeouts, EBADF and POLLNVAL, EINTR, the p-forms' masks), fcntl (close-on-exec,
status flags, pipe sizes, owners and SIGIO on a readable pipe), and eventfds
(counter and semaphore modes, the top of the range, a faulting read that
keeps its value, wakes from another process), then powers the
board off. A failed check makes init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "pipe.cpio")


class Pipes(BootTestCase):
    def test_pipe_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertNotIn("not ok", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


    def test_pipe_selftests_pass(self):
        # The resize rules and FIONREAD from the kernel's side.
        b, r = selftests("pipe")
        self.assertSelftestsPass(b, r)
        for name in ("pipe.resize_rounds_and_refuses", "pipe.fionread_sums_the_slots"):
            self.assertIn(name, r)


if __name__ == "__main__":
    unittest.main()
