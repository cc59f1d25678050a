"""The MTD layer in the self-test image: the registry over RAM-backed
devices (numbers, references, users, the root-device choice, /proc/mtd and
the class attributes), the checked wrappers and the partitions."""
import unittest

from veska_boot import BootTestCase, selftests


class Mtd(BootTestCase):
    def test_registry_and_partitions(self):
        b, r = selftests("mtd,mtd_part")
        self.assertSelftestsPass(b, r)
        self.assertIn("mtd.proc_listing_and_class_attributes", r)
        # The refused second registration warns once, naming the core.
        self.assertEqual(b.out.count("MTD already registered"), 1)
        self.assertIn("drivers/mtd/mtdcore", b.out)


if __name__ == "__main__":
    unittest.main()
