"""Futexes from user programs: the futex archive's /init checks wait and
wake (stale values, timeouts, bitsets, bad arguments), requeue and
cmp-requeue, wake with an operation, a robust futex released when its
holder dies, and priority-inheriting locks (a FIFO waiter raises the normal
holder's effective priority in /proc/PID/stat until the unlock; timed
locks; a dead holder's lock handed to its waiter), with threads sharing the
address space, then powers the board off. A failed check makes init exit with its number instead."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "futex.cpio")


class Futexes(BootTestCase):
    def test_futex_checks_pass(self):
        b = boot(extra=["-initrd", ARCHIVE])
        self.assertNotIn("Kernel panic", b.out)
        self.assertIn("reboot: Power down", b.lines(), b.out)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_rtmutex_selftests_pass(self):
        # Boosting along lock chains, deadlock detection, the depth limit,
        # timed locks and trylock, from the kernel's side.
        b, r = selftests("rtmutex")
        self.assertSelftestsPass(b, r)
        self.assertIn("rtmutex.chain_of_two_locks_boosts_the_last_owner", r)


if __name__ == "__main__":
    unittest.main()
