"""The whole self-test run, "selftest=all", on every machine the emulator
offers, at its default RAM and at the sizes these boards are sold with.
Every run must end with the closing line and no failed case; a case that
cannot run under the boot's options or memory size reports TAP's "# SKIP"
form and counts as passed. Each machine's runs are a part of their own
(a ctest entry "boot.selftest_all.MACHINE"), its boots three at a time;
the part "options" holds the runs under other options and checks that the
list below is the emulator's."""
import concurrent.futures
import re
import unittest

import veska_parts
from veska_boot import EXIT_HALT, machines, selftests

# Every machine the emulator offers, one part each.
PARTS = ("ar7130", "ar7141", "ar7161", "ar7240", "ar7241", "ar7242", "ar9130", "ar9132", "ar9330", "ar9331",
         "ar9341", "ar9342", "ar9344", "qca9533", "qca9556", "qca9558", "tp9343", "qca9563", "options")
MACHINES = PARTS[:-1]
# Boots of one part at a time (the ctest entry reserves as many cores).
WORKERS = 3

# One machine of each SoC family: the smallest boards never skip fewer
# cases than the largest ones.
FAMILY_MACHINES = ("ar7161", "ar7242", "ar9132", "ar9331", "ar9344", "qca9533", "qca9558", "qca9563")
MEMORY_SIZES = ("16M", "32M", "64M", "256M")

# The workqueue cases wait five emulated minutes; waiting costs no
# instructions, so a whole run must stay below this on every machine.
ICOUNT_LIMIT = 20_000_000_000

CLOSING = re.compile(r"^(\d+) passed, (\d+) failed(?:, (\d+) skipped)?$", re.M)
CASE = re.compile(r"^(not )?ok (\d+) - (\S+)( # SKIP .+)?$", re.M)


def failure_lines(out):
    """The diagnostic lines each failed case printed before its "not ok"."""
    lines, keep, pending = out.splitlines(), [], []
    for line in lines:
        if CASE.match(line):
            if line.startswith("not ok"):
                keep += pending[-12:] + [line]
            pending = []
        else:
            pending.append(line)
    return "\n".join(keep)


def full_run(machine, memory):
    extra = ["-m", memory] if memory else []
    b, _ = selftests("all", machine=machine, extra=extra, icount_limit=ICOUNT_LIMIT, timeout=900)
    return machine, memory, b


class SelftestAll(unittest.TestCase):
    def check(self, machine, memory, b):
        where = "%s%s" % (machine, " -m " + memory if memory else "")
        closing = CLOSING.search(b.out)
        tail = "\n".join(b.lines()[-40:]) + "\n" + b.err
        self.assertIsNotNone(closing, "%s: no closing line (status %d):\n%s" % (where, b.rc, tail))
        self.assertEqual(b.rc, EXIT_HALT, "%s: %s" % (where, b.err))
        failed = [m.group(3) for m in CASE.finditer(b.out) if m.group(1)]
        self.assertEqual(failed, [], "%s:\n%s" % (where, failure_lines(b.out)))
        self.assertEqual(int(closing.group(2)), 0, where)
        cases = CASE.findall(b.out)
        planned = int(re.search(r"^1\.\.(\d+)$", b.out, re.M).group(1))
        self.assertEqual(len(cases), planned, where)
        skipped = sum(1 for c in cases if c[3])
        self.assertEqual(int(closing.group(3) or 0), skipped, where)
        self.assertEqual(int(closing.group(1)), planned, where)
        self.assertNotIn("Oops", b.out, where)
        return skipped

    def machine_runs(self, machine):
        runs = [(machine, s) for s in (None,) + MEMORY_SIZES]
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(lambda r: full_run(*r), runs))
        skips = {}
        for machine, memory, b in results:
            with self.subTest(machine=machine, memory=memory):
                skips[memory] = self.check(machine, memory, b)
                # Without "highres=off" and "clocksource=jiffies" the cases
                # written for those options step aside, naming the option.
                self.assertRegex(b.out, r"ok \d+ - hrtimer_off\.stays_periodic # SKIP needs highres=off")
                self.assertRegex(b.out, r"ok \d+ - time_override\.jiffies_kept # SKIP needs clocksource=jiffies")
        # The smallest boards skip more, never fewer, cases than the big ones.
        if machine in FAMILY_MACHINES and skips.get("16M") is not None and skips.get("256M") is not None:
            self.assertGreaterEqual(skips["16M"], skips["256M"], machine)

    @veska_parts.part("options")
    def test_machines_are_the_emulators(self):
        names = machines()
        self.assertEqual(sorted(names), sorted(MACHINES), "the parts above must list every machine")
        self.assertTrue(set(FAMILY_MACHINES) <= set(names), names)

    @veska_parts.part("options")
    def test_smallest_memory_reaches_the_end(self):
        # The smallest board that holds the self-test image with room for
        # its cases (16 MiB once the image passed 6 MiB with its data): many
        # cases lack memory; each one reports that and stops, none takes
        # the board down, and the run reaches its end.
        b, _ = selftests("all", extra=["-m", "16M"], icount_limit=ICOUNT_LIMIT, timeout=900)
        closing = CLOSING.search(b.out)
        self.assertIsNotNone(closing, "no closing line (status %d):\n%s" % (b.rc, "\n".join(b.lines()[-40:]) + b.err))
        self.assertEqual(b.rc, EXIT_HALT, b.err)
        planned = int(re.search(r"^1\.\.(\d+)$", b.out, re.M).group(1))
        self.assertEqual(len(CASE.findall(b.out)), planned)
        self.assertNotIn("Unable to handle kernel paging request", b.out)
        self.assertNotIn("cannot be delivered", b.out)
        self.assertEqual(int(closing.group(2)), 0, b.out)
        self.assertGreater(int(closing.group(3) or 0), 0)  # the cases short of memory say so

    @veska_parts.part("options")
    def test_options_cases_run_when_asked(self):
        # The skipped cases still run, and pass, under their options.
        for option, suites in (("highres=off", "hrtimer_off,hrsleep_off"),
                               ("clocksource=jiffies", "time_override")):
            with self.subTest(option=option):
                b, r = selftests(suites, append=option, icount_limit=ICOUNT_LIMIT)
                self.assertTrue(r, b.out)
                self.assertTrue(all(r.values()), b.out)
                self.assertNotIn("# SKIP", b.out)


def machine_test(machine):
    return veska_parts.part(machine)(lambda self: self.machine_runs(machine))


for _m in MACHINES:
    setattr(SelftestAll, "test_" + _m, machine_test(_m))

if __name__ == "__main__":
    veska_parts.main(PARTS)
