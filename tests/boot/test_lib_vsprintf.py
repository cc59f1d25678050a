"""Formatting and number parsing where the target decides the answer: 32-bit
long, size_t and pointers, and big-endian byte order, checked inside the
self-test image."""
import unittest

from veska_boot import BootTestCase, selftests

CASES = (
    "vsprintf.long_and_size_are_32_bits",
    "vsprintf.pointers_are_eight_digits",
    "vsprintf.big_endian_words",
    "kstrtox.long_is_32_bits",
    "kstrtox.sscanf_stores_by_width",
)


class LibVsprintf(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests("vsprintf,kstrtox")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertTrue(r.get(name), name + " did not run or failed:\n" + b.out)


if __name__ == "__main__":
    unittest.main()
