"""Sleeps on high-resolution timers on the emulated board: usleep_range,
schedule_hrtimeout and nanosleep (in the kernel and through system call
4166 from user mode), after the switch to one-shot operation on boards with
two counter rates, and with "highres=off" keeping the periodic tick."""
import unittest

from veska_boot import BootTestCase, selftests


class HrtimerSleep(BootTestCase):
    def test_sleeps_in_high_resolution_mode(self):
        for machine in (None, "ar9331"):
            with self.subTest(machine=machine):
                b, r = selftests("hrsleep", machine=machine)
                self.assertSelftestsPass(b, r)
                self.assertIn("hrsleep.nanosleep_system_call_interrupted", r)

    def test_sleeps_on_ticks_with_highres_off(self):
        b, r = selftests("hrsleep_off", append="highres=off")
        self.assertSelftestsPass(b, r)
        self.assertIn("hrsleep_off.sleeps_end_on_ticks", r)


if __name__ == "__main__":
    unittest.main()
