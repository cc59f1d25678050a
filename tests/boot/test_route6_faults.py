"""IPv6 route and unregistration regressions from a user program, one boot
a case: a refused source-keyed route freed once (no double free, no
collector going round for ever), the same refusal on a down bridge's route
before the bridge is deleted (the device event ends), and a bridge deleted
while a socket's route went through its address and the loopback device had
no IPv6 (the deletion returns). Each case ends with the device gone and the
routing-netlink lock free; a hang runs into the instruction limit."""
import concurrent.futures
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "route6-faults.cpio")
CASES = ("refused", "bridge", "unreg")
FINDINGS = ("Oops", "Unable to handle kernel", "Kernel bug", "Kernel panic", "WARNING:", "BUG", "double free",
            "to become free", "not ok")


def run(case):
    return case, boot(machine="ar9344", append="case=%s" % case, extra=["-m", "64", "-initrd", ARCHIVE],
                      icount_limit=1_500_000_000, timeout=300)


class Route6Faults(BootTestCase):
    def test_cases_end_clean(self):
        with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
            for case, b in pool.map(run, CASES):
                with self.subTest(case=case):
                    tail = "\n".join(b.lines()[-40:])
                    for bad in FINDINGS:
                        self.assertFalse(bad in b.out, "%s: %r\n%s" % (case, bad, tail))
                    self.assertIn("reboot: Power down", b.lines(), tail)
                    self.assertEqual(b.rc, EXIT_HALT, "%s: %s\n%s" % (case, b.err, tail))


if __name__ == "__main__":
    unittest.main()
