"""The library's target-dependent behaviour, checked inside the self-test
image: digests and CRCs on big-endian, 32-bit long, the unaligned copy paths
and the compiler's 64-bit helper routines."""
import unittest

from veska_boot import BootTestCase, selftests

CASES = (
    "lib_target.machine_model",
    "lib_target.crc_check_values",
    "lib_target.md5_and_sha1_vectors",
    "lib_target.compiler_64bit_helpers",
    "lib_target.copies_at_every_alignment",
    "lib_target.machine_order_output",
)


class LibTarget(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests("lib_target")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertTrue(r.get(name), name + " did not run or failed:\n" + b.out)


if __name__ == "__main__":
    unittest.main()
