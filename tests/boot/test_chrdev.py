"""Character-device numbers and the memory devices of major 1 inside the
self-test image: the number map, the region table, the open switch, and
the sink, zero, full and port devices from the kernel and a user program,
and the miscellaneous devices of major 10."""
import unittest

from veska_boot import BootTestCase, selftests


class Suite(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests("chrdev,memdev,misc")
        self.assertSelftestsPass(b, r)
        for name in ("chrdev.number_map_prefers_shorter_ranges", "chrdev.regions_dynamic_majors_and_overlaps",
                     "chrdev.open_reaches_the_driver_and_holds_the_record",
                     "memdev.null_zero_full_and_empty_minors", "memdev.port_needs_raw_io_and_ends_at_64k",
                     "memdev.calls_from_user_mode", "memdev.kmsg_records_injection_and_positions",
                     "misc.dynamic_minors_and_fixed_clashes",
                     "misc.open_reaches_the_registered_minor"):
            self.assertIn(name, r)
        self.assertNotIn("unable to get major", b.out)
        self.assertNotIn("WARNING", b.out)
        # Messages written to /dev/kmsg reach the console as log lines.
        self.assertRegex(b.out, r"(?m)^tkmsg one$")


if __name__ == "__main__":
    unittest.main()
