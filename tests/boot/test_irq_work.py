"""Interrupt work and cross-calls on the emulated board: items run from the
tick in hard-interrupt context, the kernel log's deferred flush and reader
wake-up ride on them, and cross-calls run at once on the one processor."""
import unittest

from veska_boot import BootTestCase, selftests


class IrqWork(BootTestCase):
    def test_selftests(self):
        b, r = selftests("irq_work,up_call")
        self.assertSelftestsPass(b, r)
        for name in ("irq_work.queue_twice_runs_once_from_tick", "irq_work.requeue_from_function_runs_next_tick",
                     "irq_work.sync_waits_for_busy", "irq_work.printk_defer_flushes_on_next_tick",
                     "irq_work.printk_wakes_readers_from_tick", "up_call.runs_here_with_irqs_off"):
            self.assertIn(name, r)
        # The record printk_defer left was printed by the tick, not lost.
        self.assertIn("# deferred by irq_work selftest", b.lines())
        # Waiting with interrupts off and calling CPU 1 are each reported once.
        self.assertEqual(b.out.count("WARNING: CPU: 0 PID: 1 at kernel/irq_work:"), 1, b.out)
        self.assertEqual(b.out.count("WARNING: CPU: 0 PID: 1 at kernel/up:"), 1, b.out)


if __name__ == "__main__":
    unittest.main()
