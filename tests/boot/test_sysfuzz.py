"""Random system calls from user space: the fuzzing archive's /init runs
four workers making 10,000 seeded calls each (the whole o32 table with
argument mixes and descriptors of every kind) while it watches the kernel
log, and powers the board off when nothing was found. A few seeds over two
processors and two memory sizes, the AR9344's also at a 40 MHz CPU clock;
the same seed replays the same calls.
Seeds 1 and 2 are the ones that found a vectored write retrying an empty
segment for ever and a pty's input work outliving its port."""
import os
import re
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "sysfuzz.cpio")
CALLS, WORKERS = 10000, 4
CPU_40MHZ = ("-reg", "0x18050008=0x1c")
# The AR9344's runs also at its slowest CPU clock, where a call that runs
# long in the kernel keeps the others and a kill waiting fourteen times as
# long.
RUNS = (("ar9344", "32M", 1, ()), ("ar9344", "16M", 2, ()), ("ar9331", "32M", 3, ()), ("ar9331", "16M", 4, ()),
        ("ar9344", "32M", 1, CPU_40MHZ), ("ar9344", "16M", 2, CPU_40MHZ))


class SysFuzz(BootTestCase):
    def test_no_finding(self):
        for machine, memory, seed, clock in RUNS:
            with self.subTest(machine=machine, memory=memory, seed=seed, clock=" ".join(clock)):
                b = boot(machine=machine, append="fuzzseed=%d fuzzcalls=%d fuzzworkers=%d" % (seed, CALLS, WORKERS),
                         extra=["-m", memory, "-initrd", ARCHIVE] + list(clock), icount_limit=8_000_000_000,
                         timeout=300)
                findings = [l for l in b.lines() if l.startswith("fuzz: FINDING") or l.startswith("fuzz: replay")]
                self.assertEqual(findings, [], b.out[-4000:])
                self.assertIn("fuzz: no finding", b.lines(), b.out[-4000:])
                m = re.search(r"^fuzz: seed %d: (\d+) calls, (\d+) restarts, (\d+) killed$" % seed, b.out, re.M)
                self.assertIsNotNone(m, b.out[-4000:])
                self.assertGreaterEqual(int(m.group(1)), CALLS * WORKERS)
                for bad in ("Oops", "Kernel panic", "Unable to handle kernel", "BUG:"):
                    self.assertNotIn(bad, b.out)
                self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
