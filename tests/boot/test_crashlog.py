"""The crash log across reboots: a report written before a full-chip reset
is found by the warm boot that follows (the emulator keeps RAM when it is
run without -no-reboot), and a cold start finds none."""
import re
import unittest

import veska_boot
from veska_boot import ENDED, EXIT_HALT, Boot, BootTestCase, boot, selftests

CASE = "crashlog_boot.report_survives_warm_reset"
BANNER = re.compile(r"^Veska version ", re.M)


def boot_with_reboot(append, extra=(), icount_limit=600_000_000):
    """Like veska_boot.boot, but a reset restarts the board instead of
    ending the run."""
    args = [veska_boot.EMU, "-nographic", "-kernel", veska_boot.SELFTEST_ELF, "-append", append,
            "-strict", "-icount-limit", str(icount_limit)] + list(extra)
    p = veska_boot.run_bounded(args, 300)
    return Boot(p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1"))


class Crashlog(BootTestCase):
    def test_report_survives_warm_reset(self):
        b = boot_with_reboot("selftest=crashlog_boot crashlog_reboot")
        # Exactly two boots: the one that crashed and the one that found it.
        self.assertEqual(len(BANNER.findall(b.out)), 2, b.out)
        first, second = BANNER.split(b.out)[1:]
        self.assertIn("Crashlog allocated RAM at address 0x3f00000\n", first)
        self.assertIn("crashlog marker 5eed\n", first)
        self.assertIn("# crashlog: report written, resetting the board\n", first)
        self.assertNotIn("previous report", first)
        self.assertIn("Crashlog allocated RAM at address 0x3f00000\n", second)
        m = re.search(r"^# crashlog: previous report of (\d+) bytes$", second, re.M)
        self.assertIsNotNone(m, second)
        self.assertGreater(int(m.group(1)), 0)
        self.assertIn("ok 1 - %s\n" % CASE, second)
        self.assertIn("1 passed, 0 failed\n", second)
        self.assertEqual(b.rc, EXIT_HALT, b.err)

    def test_cold_start_finds_no_report(self):
        b, r = selftests("crashlog_boot")
        self.assertSelftestsPass(b, r)
        self.assertIn(CASE, r)
        self.assertIn("Crashlog allocated RAM at address 0x3f00000\n", b.out)
        self.assertNotIn("previous report", b.out)

    def test_area_follows_ram_size(self):
        # 32 MiB of RAM: 1 MiB below its end.
        b, r = selftests("crashlog_boot", extra=["-m", "32"])
        self.assertSelftestsPass(b, r)
        self.assertIn("Crashlog allocated RAM at address 0x1f00000\n", b.out)

    def test_area_never_on_the_image(self):
        # 2 MiB: 1 MiB below the end lies inside the image, which the area
        # must not overwrite; the board goes without a crash log.
        # (What the drivers start with no longer fits in the 268K that 2 MiB
        # leave: start-up may end in the out-of-memory panic before the crash
        # log's late step says it has no area.)
        b = boot(extra=["-m", "2M"])
        if "does not fit in 2048 KiB of RAM" in b.err:
            self.skipTest("the image no longer fits in 2 MiB of RAM")
        self.assertIn("Crashlog failed to allocate RAM at address 0x100000\n", b.out)
        self.assertNotIn("Crashlog allocated RAM", b.out)
        # Memory may even run out before the kernel-thread daemon starts, or
        # before the page records are placed.
        early_end = ("Out of memory and no killable processes", "Could not start kthreadd",
                     "page allocation failure", "Failed to allocate", "bootmem alloc of")
        if not any(e in b.out for e in early_end):
            self.assertIn("No memory allocated for crashlog\n", b.out)
        self.assertIn(b.rc, ENDED, b.err)


if __name__ == "__main__":
    unittest.main()
