"""The time calls from user mode on the emulated board: time, gettimeofday,
settimeofday with the time zone, every fixed POSIX clock, adjtimex and the
NTP state behind it, the leap-second machine and the shared time-data page."""
import unittest

from veska_boot import BootTestCase, selftests


class TimeCalls(BootTestCase):
    def test_selftests(self):
        b, r = selftests("time_calls")
        self.assertSelftestsPass(b, r)
        for name in ("time_calls.every_posix_clock", "time_calls.adjtimex_modes",
                     "time_calls.adjtime_slew_per_second", "time_calls.leap_second_insertion"):
            self.assertIn(name, r)
        self.assertIn("Clock: inserting leap second 23:59:60 UTC", b.lines())


if __name__ == "__main__":
    unittest.main()
