"""Link messages and link requests in the self-test image: devices of a
link type made by kind with numbered names, the type's attributes in the
message and its size bound, deletion by name and by group, dumps that
resume across passes and flag a changed list, and a type unregistered with
its devices."""
import unittest

from veska_boot import BootTestCase, selftests


class RtnlLink(BootTestCase):
    def test_suite_passes(self):
        b, r = selftests("rtnl_link")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 2, b.out)


if __name__ == "__main__":
    unittest.main()
