"""The architecture's per-task queries and reports on the emulated board:
wait channels, the stack top, the FP mode and exception, the page copies,
and the task-stack and TLB dumps as they reach the console."""
import re
import subprocess
import unittest

from veska_boot import SELFTEST_ELF, BootTestCase, selftests

TRACE_LINE = r"\[<8[0-9a-f]{7}>\] \S+\n"


class ArchTask(BootTestCase):
    @classmethod
    def setUpClass(cls):
        cls.b, cls.r = selftests("arch_task")

    def test_selftests_pass(self):
        self.assertSelftestsPass(self.b, self.r)
        self.assertEqual(len([k for k in self.r if k.startswith("arch_task.")]), 7, self.r)

    def test_task_stacks(self):
        for who in ("a sleeping thread", "the running thread"):
            m = re.search(r"^# task stack of " + who + r":\nStack :( [0-9a-f]{8})+\n(\t (( [0-9a-f]{8})+| \.\.\.)\n)*"
                          r"Call Trace:\n(" + TRACE_LINE + ")+", self.b.out, re.M)
            self.assertIsNotNone(m, self.b.out)

    def test_tlb_dump(self):
        m = re.search(r"^# TLB dump:\nIndex    : [0-9a-f]+\nPageMask : 0\nEntryHi  : [0-9a-f]{8}\n"
                      r"EntryLo0 : [0-9a-f]{8}\nEntryLo1 : [0-9a-f]{8}\nWired    : [0-9a-f]+\n"
                      r"((?:Index: .*\n\t\[.*\n)*)\n", self.b.out, re.M)
        self.assertIsNotNone(m, self.b.out)
        self.assertRegex(m.group(1), r"Index: +\d+ pgmask=4kb va=fffd2000 asid=[0-9a-f]{2}\n"
                                     r"\t\[pa=[0-9a-f]{8} c=\d d=1 v=1 g=1\] \[pa=[0-9a-f]{8} c=\d d=1 v=1 g=1\]\n")
        # A flushed TLB shows nothing but the closing empty line.
        self.assertIn("# TLB dump after a flush:\n\n# end of TLB dump\n", self.b.out)



class SaveFp(unittest.TestCase):
    """The boards have no FPU to run the FP save on: its stores are checked
    in the image against the FP context's layout instead."""

    def test_stores_match_the_context(self):
        out = subprocess.run(["llvm-objdump", "-d", "--no-show-raw-insn", "--disassemble-symbols=_save_fp",
                              SELFTEST_ELF], capture_output=True, check=True, text=True).stdout
        insns = [l.split(":", 1)[1].split("<")[0].strip() for l in out.splitlines() if re.match(r"^\s*8[0-9a-f]{7}:", l)]
        base = next(re.match(r"addiu\s+(\$\d+), \$4, (\d+)", i) for i in insns if re.match(r"addiu\s+\$\d+, \$4,", i))
        reg, off = base.group(1), int(base.group(2))
        stores = [(int(m.group(1)), int(m.group(2))) for m in
                  (re.match(r"sdc1\s+\$f(\d+), (\d+)\(" + re.escape(reg) + r"\)", i) for i in insns) if m]
        self.assertEqual(sorted(stores), [(n, 8 * n) for n in range(32)], insns)
        # The odd registers first, behind the test of Status.FR (bit 26).
        self.assertTrue(all(n % 2 for n, _ in stores[:16]), stores)
        self.assertTrue(any(i.startswith("lui") and i.endswith(", 1024") for i in insns), insns)
        first_store = next(k for k, i in enumerate(insns) if i.startswith("sdc1"))
        self.assertTrue(any(i.startswith("beqz") for i in insns[:first_store]), insns)
        # The control/status word right behind the 32 registers.
        cfc = next(re.match(r"cfc1\s+(\$\d+), \$31", i) for i in insns if i.startswith("cfc1"))
        store = r"sw\s+" + re.escape(cfc.group(1)) + r", %d\(\$4\)$" % (off + 256)
        self.assertTrue(any(re.match(store, i) for i in insns), insns)


if __name__ == "__main__":
    unittest.main()
