"""The crypto registry with test algorithms: best match by name and exact
match by driver name, one larval for concurrent lookups of a missing name,
the registration checks, a failed test hiding an algorithm, templates and
the instances a better algorithm retires, transforms, queues, and the
default random-number generator."""
import unittest

from veska_boot import BootTestCase, selftests


class Crypto(BootTestCase):
    def test_crypto_selftests_pass(self):
        b, r = selftests("crypto")
        self.assertSelftestsPass(b, r)
        for name in ("crypto.concurrent_lookups_share_one_larval", "crypto.templates_instances_and_retiring",
                     "crypto.default_generator"):
            self.assertIn(name, r)
        # A test result that matches no pending registration is reported.
        self.assertIn("alg: Unexpected test result for vnobody-generic: 0", b.out)


if __name__ == "__main__":
    unittest.main()
