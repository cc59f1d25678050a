"""Bitmaps and radix-tree tag words with the image's 32-bit longs on the
big-endian processor, checked inside the self-test image."""
import unittest

from veska_boot import BootTestCase, selftests

CASES = (
    "lib_bitmap.word_size",
    "lib_bitmap.shifts_cross_words",
    "lib_bitmap.text_forms_by_word",
    "lib_bitmap.little_endian_forms",
    "lib_bitmap.regions_of_whole_words",
    "lib_bitmap.radix_chunks_take_two_tag_words",
)


class LibBitmap(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests("lib_bitmap")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertTrue(r.get(name), name + " did not run or failed:\n" + b.out)


if __name__ == "__main__":
    unittest.main()
