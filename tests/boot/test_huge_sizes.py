"""Sizes a program picks: init_module with lengths of 4 GiB - 1, 2 GiB and
64 MiB, finit_module of a 2 GiB file and BPF maps too large for memory are
refused with -ENOMEM, and the console shows no allocation-failure report
and no stack dump for them, on both memory sizes."""
import os
import unittest

import veska_boot
from veska_boot import EXIT_HALT, BootTestCase, boot

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))
ARCHIVE = os.path.join(TARGET, "huge-size.cpio")


class HugeSizes(BootTestCase):
    def test_refused_quietly(self):
        for memory in ("32M", "16M"):
            with self.subTest(memory=memory):
                b = boot(machine="ar9344", extra=["-m", memory, "-initrd", ARCHIVE])
                self.assertNotIn("not ok", b.out)
                self.assertRegex(b.out, r"ok \d+ - init_module, length 0xffffffff is refused")
                self.assertRegex(b.out, r"ok \d+ - bpf hash map of 2\^24 entries \(64 MiB of buckets\) is refused")
                for bad in ("allocation failure", "Call Trace", "Mem-Info"):
                    self.assertNotIn(bad, b.out)
                self.assertIn("reboot: Power down", b.lines(), b.out)
                self.assertEqual(b.rc, EXIT_HALT, b.err)


if __name__ == "__main__":
    unittest.main()
