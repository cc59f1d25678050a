"""The file layer's permission self-tests inside the self-test image: every case runs
on the ramfs root and passes."""
import unittest

from veska_boot import BootTestCase, selftests


class Suite(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests("permission")
        self.assertSelftestsPass(b, r)
        self.assertTrue(r, "no permission case ran:\n" + b.out)


if __name__ == "__main__":
    unittest.main()
