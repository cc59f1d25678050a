"""Interrupt requests beyond plain actions on the emulated board: a per-CPU
action on the CPU's timer line, disabling a line while its thread runs,
wake-up counting and the controller's line state, and the autoprobe over
the CPU's software lines."""
import unittest

from veska_boot import BootTestCase, selftests


class IrqRequest(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.b, cls.r = selftests("irq_request")

    def test_selftests_pass(self):
        self.assertSelftestsPass(self.b, self.r)
        for name in ("percpu_action_on_timer_line", "disable_hardirq_leaves_threads_running",
                     "wake_depth_and_chip_state", "autoprobe_finds_the_line_that_fired"):
            self.assertIn("irq_request." + name, self.r)

    def test_refusals_are_reported(self):
        lines = self.b.lines()
        timer = [l for l in lines if l.startswith("percpu IRQ ") and l.endswith(" still enabled on CPU0!")]
        self.assertEqual(len(timer), 1, self.b.out)
        irq = timer[0].split()[2]
        self.assertIn("Trying to free already-free IRQ " + irq, lines)
        self.assertTrue(any(l.startswith("Unbalanced IRQ ") and l.endswith(" wake disable") for l in lines))


if __name__ == "__main__":
    unittest.main()
