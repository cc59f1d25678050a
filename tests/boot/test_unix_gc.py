"""The local-socket collector against an unprivileged user: the archive's
/init passes unconnected, connected and listening sockets of each type
inside messages queued on pairs, bound datagram sockets and pending
connections, in chains, cycles and carriers that hold themselves, ends
each case by exit, closes in either order, receiving or a collection, and
after each one makes the collector run its consistency checks, then sees
every socket freed and nothing left in flight for the user. Before them,
one message carrying every count from 1 to 253 copies of a pair's end
into that end's own queue, for each type, and one copy past the limit."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "unix-gc.cpio")


class UnixCollector(BootTestCase):
    def test_every_pass_and_ending_stays_consistent(self):
        b = boot(machine="ar9344", extra=["-m", "64", "-initrd", ARCHIVE])
        for bad in ("Kernel bug", "Kernel panic", "Oops", "WARNING:", "not ok"):
            self.assertNotIn(bad, b.out)
        self.assertRegex(b.out, r"ok 966 - ")
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
