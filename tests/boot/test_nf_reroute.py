"""Re-routing of a local packet after a hook changed its addresses, in the
self-test image: the new destination's route, the head grown for a longer
link header, and the lookup's error when no route exists."""
import unittest

from veska_boot import BootTestCase, selftests


class NfReroute(BootTestCase):
    def test_suite_passes(self):
        b, r = selftests("nf_reroute")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 1, b.out)


if __name__ == "__main__":
    unittest.main()
