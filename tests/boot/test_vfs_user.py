"""The file layer's vfs_user self-tests inside the self-test image: every case runs
on the ramfs root and passes."""
import unittest

from veska_boot import BootTestCase, selftests


class Suite(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests("vfs_user")
        self.assertSelftestsPass(b, r)
        self.assertTrue(r, "no vfs_user case ran:\n" + b.out)


if __name__ == "__main__":
    unittest.main()
