"""The board lists the kernel applies against the emulator's machine table
(emu/board/machines.txt):
the self-test image prints, for every row of its table, the addresses its
list reads MAC addresses from (stored, or written as text), its radios'
calibration blocks, its ports in their order and whether the boot loader's
"ethaddr=" addresses any port.
A row whose set-up is a list must have the same in the machine table; a
row whose list has steps of its own (`call`) may read more than the list
says, so only what the list says is checked. The two tables hold the rows
in one order.

VESKA_BOARDS=ID[,ID...] checks only those rows' lists (the order is
checked whatever the filter); addresses print in hex, as the tables
write them."""
import importlib.machinery
import os
import re
import types
import unittest

from veska_boot import BootTestCase, selftests

HERE = os.path.dirname(os.path.abspath(__file__))
MKFLASH = os.path.join(HERE, "..", "..", "tools", "mkflash")
ONLY = tuple(b for b in os.environ.get("VESKA_BOARDS", "").replace(" ", ",").split(",") if b)


def machine_table():
    mod = types.ModuleType("mkflash")
    mod.__file__ = MKFLASH
    importlib.machinery.SourceFileLoader("mkflash", MKFLASH).exec_module(mod)
    return mod.board_rows()


def numbers(text):
    """The set of addresses of a list, in hex ("0xbfff1000") so that a
    failure shows them as the tables write them."""
    return {"0x%08x" % int(x, 16) for x in text.split(",") if x}


def hexes(values):
    return {"0x%08x" % v for v in values}


class BoardTable(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.boot, cls.results = selftests("board_table.row_facts", machine="ar9344")
        cls.rows = []
        for line in cls.boot.lines():
            m = re.match(r"^# row (\S+) (.*)$", line)
            if m:
                cls.rows.append((m.group(1), dict(w.split("=", 1) for w in m.group(2).split()) if m.group(2) != "code"
                                 else None))
        cls.table = machine_table()

    def test_case_passes(self):
        self.assertSelftestsPass(self.boot, self.results)

    def test_rows_in_one_order(self):
        # The kernel's table (past its device-tree and generic rows, which
        # have no machine) and the machine table list the boards in one order.
        self.assertEqual([r for r, _ in self.rows], sorted(self.table, key=lambda r: self.table[r]["index"]))

    def test_lists_match_the_machine_table(self):
        lists = [(row, facts) for row, facts in self.rows if facts is not None and (not ONLY or row in ONLY)]
        unknown = [b for b in ONLY if b not in self.table]
        self.assertFalse(unknown, "VESKA_BOARDS names rows the machine table does not have: %s" % " ".join(unknown))
        if ONLY and not lists:
            self.skipTest("the rows VESKA_BOARDS picks have set-ups of their own code")
        self.assertTrue(lists, "no row's set-up is a list")
        for row, facts in lists:
            with self.subTest(row=row):
                t = self.table[row]
                eth = t.get("eth", "0,1")
                want_eth = [] if eth == "none" else [int(p.split(":")[0]) for p in eth.split(",")]
                self.assertEqual([int(p) for p in facts["eth"].split(",") if p], want_eth, "MAC order")
                exact = facts["calls"] == "0"
                for key in ("mac", "cal", "pcical", "mactext"):
                    got, want = numbers(facts[key]), hexes(t[key])
                    if exact:
                        self.assertEqual(got, want, key)
                    else:
                        self.assertLessEqual(got, want, key)
                if facts["cmdline"] != "0":
                    self.assertTrue("ethaddr" in t or "myloader" in t, "a port on \"ethaddr=\", none in the row")


if __name__ == "__main__":
    unittest.main()
