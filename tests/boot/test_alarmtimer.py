"""Alarm timers in the kernel: forwarding, cancelling, a function that
fires again at its forwarded expiry, and the POSIX alarm clocks refusing
every user operation."""
import unittest

from veska_boot import BootTestCase, selftests


class AlarmTimers(BootTestCase):
    def test_selftests(self):
        b, r = selftests("alarmtimer")
        self.assertSelftestsPass(b, r)
        for name in ("alarmtimer.forward_counts_whole_intervals", "alarmtimer.function_restarts_at_forwarded_expiry",
                     "alarmtimer.posix_alarm_clocks_refuse"):
            self.assertIn(name, r)


if __name__ == "__main__":
    unittest.main()
