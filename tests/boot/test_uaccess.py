"""The kernel's user-access routines inside the self-test image: copies,
clears, strings and checksum copies stop at the first unmapped byte with
the results their callers count on."""
import unittest

from veska_boot import BootTestCase, selftests

CASES = (
    "uaccess.copies_stop_at_unmapped_page",
    "uaccess.kernel_addresses_refused",
    "uaccess.strings_and_sums_in_kernel_memory",
    "uaccess.user_text_numbers_bitmaps_and_fifos",
)


class Uaccess(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests("uaccess")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertTrue(r.get(name), name + " did not run or failed:\n" + b.out)


if __name__ == "__main__":
    unittest.main()
