"""The terminal layer's self-tests inside the self-test image."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "tty_termios"


class Suite(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests(SUITES)
        self.assertSelftestsPass(b, r)
        for name in ("tty_termios.default_settings_golden_bytes", "tty_termios.speed_encoding",
                     "tty_termios.hardware_change_and_copy"):
            self.assertIn(name, r)


if __name__ == "__main__":
    unittest.main()
