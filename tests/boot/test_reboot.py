"""Reboot, halt and power-off from user mode: the call's magic numbers and
commands, the "reboot=" items, and the two ends of the boot: power-off halts
the board (the emulator exits 0) and restart resets it (exit 3 with
-no-reboot)."""
import unittest

from veska_boot import EXIT_HALT, EXIT_RESET, BootTestCase, selftests


class Reboot(BootTestCase):
    def test_selftests(self):
        b, r = selftests("reboot")
        self.assertSelftestsPass(b, r)
        self.assertIn("reboot.magic_numbers_and_commands", r)
        self.assertIn("ok 3 - reboot.power_off # SKIP", b.out)

    def test_power_off_halts_the_board(self):
        b, _ = selftests("reboot.power_off")
        self.assertIn("reboot: Power down", b.lines())
        self.assertEqual(b.rc, EXIT_HALT, b.out + b.err)
        self.assertNotIn("passed,", b.out)

    def test_restart_resets_the_board(self):
        b, _ = selftests("reboot.restart")
        self.assertIn("reboot: Restarting system with command 'bootloader'", b.lines())
        self.assertEqual(b.rc, EXIT_RESET, b.out + b.err)


if __name__ == "__main__":
    unittest.main()
