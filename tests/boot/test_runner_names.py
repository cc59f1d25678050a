"""A name that matches nothing fails, naming it, whichever runner is given
it: the self-test runner's `selftest=` list (a whole list of misspelt
names, one misspelt name beside a real one, a list that selects nothing),
tools/run-bench's and tools/profile-bench's figures, tools/run-tests'
arguments, check_road.py's --only, and VESKA_BOARDS for the board tests.
Each would otherwise run less than it was asked to, or nothing, and pass."""
import os
import re
import subprocess
import sys
import unittest

import veska_parts
from veska_boot import TOOLS, BootTestCase, selftests
from veska_parts import part

PARTS = ("selftest", "tools")
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.path.dirname(os.path.abspath(TOOLS))
REAL_CASE = "kstrtox.long_is_32_bits"


def closing(b):
    m = re.search(r"^(\d+) passed, (\d+) failed$", b.out, re.M)
    return (int(m.group(1)), int(m.group(2))) if m else None


@part("selftest")
class SelftestNames(BootTestCase):
    def test_lists_that_match_nothing_fail(self):
        # (the list, the lines naming what matched nothing, the closing counts)
        cases = [
            ("no_such_case", ["not ok 1 - no case matches 'no_such_case'"], (0, 1)),
            ("kstrtox.long_is_32_bitz", ["not ok 1 - no case matches 'kstrtox.long_is_32_bitz'"], (0, 1)),
            (REAL_CASE + ",no_such.case,-nor_this",
             ["not ok 1 - no case matches 'no_such.case'", "not ok 2 - no case matches '-nor_this'"], (1, 2)),
            # Every entry names a case, but the list selects none of them.
            ("-" + REAL_CASE, ["not ok 1 - no case matches '-%s'" % REAL_CASE], (0, 1)),
        ]
        for names, lines, counts in cases:
            with self.subTest(names=names):
                b, results = selftests(names)
                for line in lines:
                    self.assertIn(line, b.lines(), b.out)
                self.assertIn("1..%d" % sum(counts), b.lines(), b.out)
                self.assertEqual(closing(b), counts, b.out)
                if counts[0]:
                    self.assertTrue(results[REAL_CASE], b.out)
                # A harness that runs cases by name fails on it.
                with self.assertRaises(AssertionError):
                    self.assertSelftestsPass(b, results)

    def test_a_real_name_still_passes(self):
        b, results = selftests(REAL_CASE)
        self.assertSelftestsPass(b, results)
        self.assertEqual(closing(b), (1, 0), b.out)


def run(args, env=None):
    return subprocess.run(args, cwd=ROOT, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=300,
                          env=dict(os.environ, **(env or {})))


@part("tools")
class ToolNames(unittest.TestCase):
    def assertFailsNaming(self, p, name):
        self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn(name, p.stdout + p.stderr)

    def test_runners_fail_on_a_misspelt_name(self):
        cases = [
            ("run-bench", ["tools/run-bench", BUILD, "skb_alloc_fre"], "'skb_alloc_fre'"),
            ("profile-bench", [sys.executable, "tools/profile-bench", "skb_alloc_fre"], "'skb_alloc_fre'"),
            ("run-tests", ["tools/run-tests", TOOLS, "boot.no_such_test"], "'boot.no_such_test'"),
            ("run-tests", ["tools/run-tests", TOOLS, "4", "boot.no_such_test"], "'boot.no_such_test'"),
            ("check_road.py --only", [sys.executable, "tests/docs/check_road.py", "--only", "No such road"],
             "'No such road'"),
        ]
        for what, args, name in cases:
            with self.subTest(runner=what, args=args[1:]):
                self.assertFailsNaming(run(args), name)

    def test_board_tests_fail_on_a_misspelt_board(self):
        env = {"VESKA_BOARDS": "TL-WDR4300,TL-WDR430"}
        cases = [
            ("test_mkflash_boards.py", []),
            ("test_board_rows.py", ["-k", "test_every_board_has_expectations"]),
            ("test_board_table.py", ["-k", "test_lists_match_the_machine_table"]),
        ]
        for script, args in cases:
            with self.subTest(test=script):
                p = run([sys.executable, os.path.join(HERE, script)] + args, env)
                self.assertFailsNaming(p, "TL-WDR430\n")


if __name__ == "__main__":
    veska_parts.main(PARTS)
