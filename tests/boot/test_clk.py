"""The clock framework on every emulated machine: the SoC's "ref", "cpu",
"ddr" and "ahb" clocks and the "wdt" and "uart" lookups carry the rates the
architecture set-up prints, and the framework's own cases (lookups, counts,
orphans, basic types, the divider, rate changes and reparenting with
listeners, unused clocks, the summary files) pass."""
import concurrent.futures
import re
import unittest

from veska_boot import BootTestCase, machines, selftests

OLD_FAMILIES = ("ar71", "ar72", "ar913")  # "wdt" and "uart" on the AHB clock


def mhz(hz):
    return "%d.%03d" % (hz // 1000000, (hz // 1000) % 1000)


class Clocks(BootTestCase):
    def check(self, machine, b, r):
        self.assertSelftestsPass(b, r)
        printed = re.search(r"^Clocks: CPU:(\S+)MHz, DDR:(\S+)MHz, AHB:(\S+)MHz, Ref:(\S+)MHz$", b.out, re.M)
        self.assertIsNotNone(printed, machine)
        m = re.search(r"^# clk cpu=(\d+) ddr=(\d+) ahb=(\d+) ref=(\d+) wdt=(\d+) uart=(\d+)$", b.out, re.M)
        self.assertIsNotNone(m, machine)
        cpu, ddr, ahb, ref, wdt, uart = (int(x) for x in m.groups())
        self.assertEqual(printed.groups(), (mhz(cpu), mhz(ddr), mhz(ahb), mhz(ref)), machine)
        old = machine.startswith(OLD_FAMILIES)
        self.assertEqual(wdt, ahb if old or machine.startswith("ar933") else ref, machine)
        self.assertEqual(uart, ahb if old else ref, machine)

    def test_every_machine(self):
        names = machines()
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            runs = list(pool.map(lambda m: (m,) + selftests("clk", machine=m), names))
        for machine, b, r in runs:
            self.check(machine, b, r)
        # The cases that show the framework's behaviour ran.
        for name in ("clk.divider_encodings_and_rounding", "clk.reparenting_keeps_a_running_clock_on",
                     "clk.rate_changes_with_listeners_and_parent_passing", "clk.summary_and_dump_of_the_tree"):
            self.assertIn(name, runs[0][2])
        self.assertIn("of_clk_src_onecell_get: invalid clock index 3", runs[0][1].out)

    def test_clk_ignore_unused_is_an_option(self):
        b, r = selftests("clk.unused_clocks_are_switched_off_unless_asked", append="clk_ignore_unused")
        self.assertSelftestsPass(b, r)
        self.assertIn("clk: Not disabling unused clocks", b.out)
        self.assertNotIn("obsolete", b.out)


if __name__ == "__main__":
    unittest.main()
