"""Interrupt flow handlers and the spurious-interrupt detector on the
emulated board: the self-tests that drive the CPU's software interrupt
lines and a stuck GPIO input, the detector's reports as they reach the
console, and its boot options."""
import re
import unittest

from veska_boot import STACK_DUMP, BootTestCase, boot, selftests

# The option messages come before the memory set-up; nothing later matters.
EARLY = 150_000_000

HANDLER = r"\[<[0-9a-f]{8}>\] \S+"
# Every report carries the stack dump between its headline and the handlers.
STACK = STACK_DUMP


class IrqFlow(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.b, cls.r = selftests("irq_flow,irq_spurious")

    def test_selftests_pass(self):
        self.assertSelftestsPass(self.b, self.r)
        for name in ("irq_flow.edge_acked_first_and_replayed_while_running",
                     "irq_flow.edge_while_disabled_resent_on_last_enable",
                     "irq_flow.per_cpu_flow_acks_runs_and_ends",
                     "irq_spurious.stuck_gpio_switched_off_then_polled",
                     "irq_spurious.window_of_100000_decides"):
            self.assertIn(name, self.r)

    def test_stuck_line_report(self):
        # The GPIO line (10): headline, the handler list, then the switch-off.
        m = re.search(r'^irq 10: nobody cared \(try booting with the "irqpoll" option\)\n'
                      + STACK + r'handlers:\n' + HANDLER + r'\nDisabling IRQ #10$', self.b.out, re.M)
        self.assertIsNotNone(m, self.b.out)
        # Three lines switched off in all: the GPIO line and the test lines
        # with 99901 and 100000 unclaimed; none for 99900.
        off = re.findall(r"^Disabling IRQ #(\d+)$", self.b.out, re.M)
        self.assertEqual(len(off), 3, off)

    def test_bogus_results_reported_100_times(self):
        m = re.search(r'^# expect: 100 reports "(irq event \d+: bogus return value 17)"$', self.b.out, re.M)
        self.assertIsNotNone(m, self.b.out)
        headline = m.group(1)
        self.assertEqual(self.b.lines().count(headline), 100)
        # Every report names the handler and its thread function.
        reports = re.findall("^" + re.escape(headline) + r"\n" + STACK + r"handlers:\n(" + HANDLER + ".*)$", self.b.out, re.M)
        self.assertEqual(len(reports), 100)
        for line in reports:
            self.assertRegex(line, "^" + HANDLER + " threaded " + HANDLER + "$")

    def test_unbalanced_enable_warns(self):
        self.assertIn("Unbalanced enable for IRQ 0", self.b.lines())


class Options(BootTestCase):
    def test_option_messages(self):
        b = boot(append="noirqdebug irqfixup irqpoll", icount_limit=EARLY)
        lines = b.lines()
        want = ["IRQ lockup detection disabled",
                "Misrouted IRQ fixup support enabled.",
                "This may impact system performance.",
                "Misrouted IRQ fixup and polling support enabled",
                "This may significantly impact system performance"]
        at = [lines.index(w) if w in lines else -1 for w in want]
        self.assertNotIn(-1, at, b.out)
        self.assertEqual(at, sorted(at), b.out)
        # Handled by their owner, not reported as obsolete.
        self.assertNotRegex(b.out, r"Parameter (noirqdebug|irqfixup|irqpoll) is obsolete")


if __name__ == "__main__":
    unittest.main()
