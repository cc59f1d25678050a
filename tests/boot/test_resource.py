"""The resource tree on the emulated board: allocation within a constraint,
claims inside windows, the muxed wait, the classification against the
named RAM node, and the split reservation with its messages."""
import unittest

from veska_boot import BootTestCase, selftests


class Resource(BootTestCase):
    def test_selftests(self):
        b, r = selftests("resource")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len([k for k in r if k.startswith("resource.")]), 6, r)
        lines = b.lines()
        self.assertIn("Trying to free nonexistent resource <0000000000001000-00000000000017ff>", lines)
        self.assertIn("resource: requested range [0xff00-0x1ffff] not in root [io  0x0000-0xffff flags 0x100]",
                      lines)
        self.assertIn("resource: fixing request to [0xff00-0xffff]", lines)
        self.assertIn("resource: requested range [0x10000-0x1ffff] not in root [io  0x0000-0xffff flags 0x100]",
                      lines)


if __name__ == "__main__":
    unittest.main()
