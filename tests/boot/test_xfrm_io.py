"""The IPsec packet path as the self-test image runs it: registries, IPv4
flow decoding and protocol handlers, security paths, output lookups and
bundles, nested input, the output pop and the inbound check."""
import unittest

from veska_boot import BootTestCase, selftests

SUITES = "xfrm_io"


class XfrmIo(BootTestCase):
    def test_suites_pass(self):
        b, r = selftests(SUITES, timeout=300)
        self.assertSelftestsPass(b, r)
        self.assertTrue(any(k.startswith("xfrm_io.") for k in r))


if __name__ == "__main__":
    unittest.main()
