"""Watchdogs: the core with a test device (magic close, no-way-out, the
ioctls and their limits), and the SoC watchdog as /dev/watchdog on the
emulated reset block, written and closed from kernel and user mode; then,
on each family, a program that opens it, writes without the magic
character and stops writing: the board resets and the emulator exits with
its reset status."""
import concurrent.futures
import re
import unittest

from veska_boot import EXIT_RESET, BootTestCase, selftests

FAMILY_MACHINES = ("ar7161", "ar7242", "ar9132", "ar9331", "ar9344", "qca9533", "qca9558", "qca9563")


class Watchdog(BootTestCase):
    def test_core_and_soc_watchdog(self):
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda m: (m,) + selftests("watchdog,ath79_wdt", machine=m), FAMILY_MACHINES))
        for machine, b, r in runs:
            self.assertSelftestsPass(b, r)
            self.assertTrue(r.get("ath79_wdt.arms_feeds_and_stops_on_the_reset_block"), machine)
            m = re.search(r"^# ath79_wdt rate=(\d+) max_timeout=(\d+)$", b.out, re.M)
            self.assertIsNotNone(m, machine)
            self.assertEqual(int(m.group(2)), 0xffffffff // int(m.group(1)), machine)
            self.assertIn("ath79_wdt: device closed unexpectedly, watchdog timer will not stop!", b.out)
        b = runs[0][1]
        self.assertIn("nowayout prevents watchdog being stopped!", b.out)
        self.assertIn("watchdog did not stop!", b.out)
        self.assertIn("watchdog: Invalid min and max timeout values, resetting to 0!", b.out)

    def test_a_program_that_stops_writing_resets_the_board(self):
        case = "ath79_wdt.unfed_timer_resets_the_board"
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda m: (m,) + selftests(case, machine=m), FAMILY_MACHINES))
        for machine, b, _ in runs:
            self.assertEqual(b.rc, EXIT_RESET, "%s: %s\n%s" % (machine, b.err, b.out[-2000:]))
            self.assertIn("# ath79_wdt: waiting for the reset", b.out)
            self.assertNotIn("still running", b.out)


if __name__ == "__main__":
    unittest.main()
