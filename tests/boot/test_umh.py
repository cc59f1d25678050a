"""User-mode helpers and module requests on the emulated board, with the
project's initramfs for the programs they start: waiting for the exec or
the end, the refusals, module requests with no /sbin/modprobe, and an
orderly power-off whose program is missing."""
import os
import unittest

import veska_boot
from veska_boot import BootTestCase, selftests

TARGET = os.path.dirname(os.path.realpath(veska_boot.ELF))


class UserModeHelpers(BootTestCase):
    def test_selftests(self):
        b, r = selftests("umh", extra=["-initrd", os.path.join(TARGET, "initramfs.cpio")])
        self.assertSelftestsPass(b, r)
        self.assertIn("ok 1 - umh.waits_for_the_program", b.lines())

    def test_without_the_programs_the_helper_cases_skip(self):
        b, r = selftests("umh")
        self.assertSelftestsPass(b, r)
        self.assertIn("ok 1 - umh.waits_for_the_program # SKIP", b.out)


if __name__ == "__main__":
    unittest.main()
