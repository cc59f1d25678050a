"""kernfs and sysfs on the emulated board: the node tree's rules, attribute
files with their page bounds, groups, binary files and links read through
the VFS, and the device directories under /sys/devices/platform."""
import unittest

from veska_boot import BootTestCase, selftests


class Sysfs(BootTestCase):
    def test_kernfs_selftests(self):
        b, r = selftests("kernfs")
        self.assertSelftestsPass(b, r)
        for name in ("kernfs.names_order_and_namespace_rule", "kernfs.inode_numbers_lowest_free",
                     "kernfs.active_references_and_self_removal"):
            self.assertIn(name, r)
        # Both namespace-rule violations are reported with their wording.
        self.assertIn("kernfs: ns invalid in 'a' for 't'", b.out)
        self.assertIn("kernfs: ns required in 'net' for 'lo'", b.out)

    def test_sysfs_selftests(self):
        b, r = selftests("sysfs")
        self.assertSelftestsPass(b, r)
        for name in ("sysfs.attribute_reads_and_writes", "sysfs.groups_binary_files_and_links",
                     "sysfs.devices_platform_is_shown", "sysfs.attribute_poll_after_notify",
                     "sysfs.binary_attribute_mapping"):
            self.assertIn(name, r)
        # The duplicate report names the directory's path from the sysfs root.
        self.assertIn("sysfs: cannot create duplicate filename '/veska_test/big'", b.out)
        self.assertRegex(b.out, r"sysfs: /sys/devices/platform: \. \.\. .*uevent .*veska-sysfs\.3")


if __name__ == "__main__":
    unittest.main()
