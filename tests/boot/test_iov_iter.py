"""I/O iterators inside the self-test image, against a user page whose
successor is unmapped: user vectors end short at a fault, kernel and page
vectors never do, vector import keeps its limits."""
import unittest

from veska_boot import BootTestCase, selftests

CASES = (
    "iov_iter.user_vectors_end_short_at_a_fault",
    "iov_iter.kernel_and_page_vectors",
    "iov_iter.kernel_vector_page_copies_move_like_the_walk",
)


class IovIter(BootTestCase):
    def test_all_cases_pass(self):
        b, r = selftests("iov_iter")
        self.assertSelftestsPass(b, r)
        for name in CASES:
            self.assertTrue(r.get(name), name + " did not run or failed:\n" + b.out)


if __name__ == "__main__":
    unittest.main()
