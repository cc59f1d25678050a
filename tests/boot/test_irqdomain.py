"""Interrupt domains and generic chips on the emulated board: the domain and
generic-chip self-tests on boards with different sets of free interrupt
numbers, and the messages their refusals print."""
import re
import unittest

from veska_boot import BootTestCase, selftests


class IrqDomains(BootTestCase):
    def run_suites(self, machine=None):
        b, r = selftests("irqdomain,irq_gc", machine=machine)
        self.assertSelftestsPass(b, r)
        return b, r

    def test_domains_and_generic_chips(self):
        b, r = self.run_suites()
        for name in ("irqdomain.linear_and_tree_reverse_maps", "irqdomain.allocation_hint",
                     "irqdomain.fwspec_and_device_tree_mappings", "irq_gc.domain_chip_registers",
                     "irq_gc.shutdown_hook", "irq_gc.soc_interrupt_enable_register"):
            self.assertIn(name, r)
        out = b.out
        # A map refusal is reported unless the controller said the line is
        # reserved (-1).
        self.assertRegex(out, re.compile(r"^irq: selftest didn't like hwirq-0x7 to VIRQ\d+ mapping \(rc=-22\)$", re.M))
        self.assertNotRegex(out, re.compile(r"^irq: selftest didn't like hwirq-0x6 ", re.M))
        self.assertRegex(out, re.compile(r"^irq: selftest-gc didn't like hwirq-0x6 to VIRQ\d+ mapping \(rc=-524\)$",
                                         re.M))
        for line in ("irq: no irq domain found for /ahb/missing-intc !",
                     "irq: no irq domain found for <no-node> !",
                     "error: hwirq 0x10000 is too large for selftest",
                     "error: virq51 is not allocated",
                     "irq_create_mapping(, 5) called with NULL domain"):
            self.assertIn(line, b.lines(), out)
        self.assertRegex(out, re.compile(r"^error: virq\d+ is already associated$", re.M))
        self.assertRegex(out, re.compile(r"^irq: ERROR: no free irqs available below \d+ maximum$", re.M))
        # Warnings come with their frame and source location.
        self.assertRegex(out, re.compile(r"^WARNING: CPU: 0 PID: 1 at kernel/irq/irqdomain:\d+ ", re.M))

    def test_shutdown_hooks_named_with_initcall_debug(self):
        b, r = selftests("irq_gc.shutdown_hook", append="initcall_debug")
        self.assertSelftestsPass(b, r)
        # The other record, then the generic chips' hook (twice: the case
        # walks the list before and after removing its chips).
        self.assertEqual(len(re.findall(r"(?m)^PM: Calling \S+$", b.out)), 3, b.out)
        b, r = selftests("irq_gc.shutdown_hook")
        self.assertNotIn("PM: Calling", b.out)

    def test_other_boards(self):
        # Other SoCs leave other interrupt numbers free.
        for machine in ("qca9558", "ar7161"):
            with self.subTest(machine=machine):
                self.run_suites(machine)


if __name__ == "__main__":
    unittest.main()
