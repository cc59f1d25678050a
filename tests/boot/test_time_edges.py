"""Time at its edges, from user programs (the time-edge archive's /init).
Across the tick counter's 32-bit wrap 300 s after boot an ordinary user's
times() is a success at every reading, its value the clock's, those that
look like error numbers included; sleeps, a POSIX timer and a timerfd end
on time across it. Every tick length adjtimex accepts moves the monotonic
clock by what it asks, on a SoC whose counter leaves the multiplier little
room (ar9344) and on one that leaves more (qca9558), with a clean log."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "time_edge.cpio")


class TimeEdges(BootTestCase):
    def run_checks(self, mode, machine=None, timeout=120):
        b = boot(machine=machine, append="timecheck=" + mode, extra=["-initrd", ARCHIVE],
                 icount_limit=4_000_000_000, timeout=timeout)
        self.assertNotIn("not ok", b.out, b.out[-4000:])
        self.assertNotIn("# FAILED", b.out, b.out[-4000:])
        for bad in ("WARNING", "overflow", "more than 11%", "Oops", "BUG:", "Kernel panic"):
            self.assertNotIn(bad, b.out, b.out[-4000:])
        self.assertIn("reboot: Power down", b.lines(), b.out[-4000:])
        self.assertEqual(b.rc, EXIT_HALT, b.err)
        return b

    def test_times_and_timers_across_the_tick_wrap(self):
        self.run_checks("wrap")

    def test_every_tick_on_ar9344(self):
        self.run_checks("tick", "ar9344")

    def test_every_tick_on_qca9558(self):
        self.run_checks("tick", "qca9558")


if __name__ == "__main__":
    unittest.main()
