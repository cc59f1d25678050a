"""The root mount's options, from the self-test image's option table."""
import unittest

from veska_boot import BootTestCase, selftests

APPEND = "lpj=1000000"


class RootDev(BootTestCase):
    def test_option_table(self):
        b, r = selftests("root_dev", append=APPEND)
        self.assertSelftestsPass(b, r)
        self.assertTrue(r.get("root_dev.options_in_the_table"), b.out)


if __name__ == "__main__":
    unittest.main()
